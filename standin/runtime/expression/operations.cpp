/*
 * Supplies the arithmetic behind every element-wise operation. A table indexed by Op pairs a
 * one-element kernel with a block kernel, and where an operation needs one, a function on complex
 * numbers, along with the rules for result class and complex results. Most block kernels are
 * templates instantiated with the scalar kernel itself; cos, exp, log and atan2 go the other way,
 * their scalar form being a call of the block function on one value. Callers reach a row through
 * operation() or pick a conversion with conversion_to(). The byte and sign helpers at the end work
 * on plain arrays of doubles and keep no state.
 */
#include "standin/runtime/expression/operations.h"

#include <algorithm>
#include <cmath>

#include "standin/runtime/vector_math.h"

namespace wd::expression {

namespace {

// Elements a block kernel is handed at most with a scalar operand spread
// over it (the evaluation's block).
constexpr std::size_t spread_max = 512;

// --- scalar kernels: one element

double plus(double p, double q) { return p + q; }
double minus(double p, double q) { return p - q; }
double times(double p, double q) { return p * q; }
double rdivide(double p, double q) { return p / q; }
// A negative base with a fractional exponent gives NaN here; the table marks the row NegativeBase
// because such a result is complex.
double power(double p, double q) { return std::pow(p, q); }
// Comparisons yield 1.0 or 0.0 as doubles, so a mask can feed further arithmetic nodes. With a NaN
// on either side all five give 0.
double lt(double p, double q) { return p < q ? 1.0 : 0.0; }
double le(double p, double q) { return p <= q ? 1.0 : 0.0; }
double gt(double p, double q) { return p > q ? 1.0 : 0.0; }
double ge(double p, double q) { return p >= q ? 1.0 : 0.0; }
double eq(double p, double q) { return p == q ? 1.0 : 0.0; }
// The operand order matters for NaN: the comparison fails and p is kept, whether p or q is the
// NaN, just as x(x < c) = c leaves such elements alone.
double raise_to(double p, double q) { return p < q ? q : p; }
double lower_to(double p, double q) { return p > q ? q : p; }
// The kernels of one operand ignore the second parameter, which is there to fit the ScalarKernel
// type.
double square(double v, double) { return v * v; }
double absolute(double v, double) { return std::fabs(v); }
double square_root(double v, double) { return std::sqrt(v); }
double round_down(double v, double) { return std::floor(v); }
double negate(double v, double) { return -v; }
double identity(double v, double) { return v; }

// Rounds to the nearest whole number, halves up, and saturates to 0..top
// (NaN becoming 0). v - floor(v) is exact for every double, unlike v + 0.5
// (which rounds 0.49999999999999994 up to 1); halves up is halves away from
// zero wherever the result is not saturated to 0. Written so that it
// vectorises: a NaN fails every comparison.
template <int top>
double to_whole(double v, double) {
    // With top 255: 2.5 has floor 2 and remainder 0.5, giving 3; -0.5 has floor -1 and remainder
    // 0.5, giving 0; 300 stays 300 and is cut to 255. For infinity the remainder is NaN, nothing
    // is added, and the result is top.
    double r = std::floor(v);
    const double up = v - r >= 0.5 ? 1.0 : 0.0;  // a selection, not a branch around an addition
    r = r + up;
    // This must come before the upper limit: a NaN becomes 0 here, whereas in the next comparison
    // it would fail and come out as top.
    r = r > 0 ? r : 0.0;
    return r < top ? r : static_cast<double>(top);
}
double to_logical(double v, double) { return v != 0 ? 1.0 : 0.0; }  // NaN is refused before

// The run-time's block functions, on one value.
template <void (*values)(const double*, double*, std::size_t)>
double math(double v, double) {
    double r;
    values(&v, &r, 1);
    return r;
}
double atan2_of(double y, double x) {
    double r;
    atan2_values(&y, &x, &r, 1);
    return r;
}

// --- block kernels: the scalar kernel over a block, in WD_WIDE_VECTORS loops

template <double (*f)(double, double)>
WD_WIDE_VECTORS void binary_block(double* out, const double* x, bool xs, const double* y, bool ys, std::size_t n) {
    // Which operands are scalar is decided once, outside the loops, so each loop body is f alone.
    if (!xs && !ys)
        for (std::size_t i = 0; i < n; ++i) out[i] = f(x[i], y[i]);
    else if (!xs) {
        // Copied out before the loop, so the scalar stays fixed whatever the writes to out touch.
        const double s = y[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = f(x[i], s);
    } else if (!ys) {
        const double s = x[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = f(s, y[i]);
    } else {
        const double v = f(x[0], y[0]);
        for (std::size_t i = 0; i < n; ++i) out[i] = v;
    }
}

template <double (*f)(double, double)>
WD_WIDE_VECTORS void unary_block(double* out, const double* x, bool xs, const double*, bool, std::size_t n) {
    if (xs) {
        const double v = f(x[0], 0);
        for (std::size_t i = 0; i < n; ++i) out[i] = v;
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = f(x[i], 0);
    }
}

template <void (*values)(const double*, double*, std::size_t)>
void math_block(double* out, const double* x, bool xs, const double*, bool, std::size_t n) {
    // A scalar operand costs one evaluation of the function, however long the block.
    if (xs) std::fill(out, out + n, math<values>(x[0], 0));
    else values(x, out, n);
}

// A scalar operand is spread over the block first.
void atan2_block(double* out, const double* y, bool ys, const double* x, bool xs, std::size_t n) {
    if (ys && xs) {
        std::fill(out, out + n, atan2_of(y[0], x[0]));
        return;
    }
    // One buffer is enough: the case of two scalar operands has returned above, so at most one
    // operand is spread. Longer inputs go in pieces; n = 1200 takes 512, 512 and 176 elements.
    double spread[spread_max];
    for (std::size_t first = 0; first < n; first += spread_max) {
        const std::size_t len = std::min(spread_max, n - first);
        const double* py = y + first;
        const double* px = x + first;
        if (ys) std::fill(spread, spread + len, y[0]), py = spread;
        if (xs) std::fill(spread, spread + len, x[0]), px = spread;
        atan2_values(py, px, out + first, len);
    }
}

// --- complex kernels, one operation at a time

cplx complex_rdivide(cplx p, cplx q) { return p / q; }
cplx complex_power(cplx p, cplx q) { return std::pow(p, q); }
cplx complex_cos(cplx z, cplx) { return std::cos(z); }
cplx complex_exp(cplx z, cplx) { return std::exp(z); }
cplx complex_log(cplx z, cplx) { return std::log(z); }
cplx complex_sqrt(cplx z, cplx) { return std::sqrt(z); }
// Rounds each part down separately, so 1.5 - 0.5i gives 1 - 1i.
cplx complex_floor(cplx z, cplx) { return {std::floor(z.real()), std::floor(z.imag())}; }
cplx complex_negate(cplx z, cplx) { return -z; }

using enum Realness;
using enum ComplexRule;
using enum ClassRule;

// In the order of Op.
const Operation table[] = {
    {"plus", 2, plus, binary_block<plus>, Real, PartByPart, nullptr, Arithmetic},
    {"minus", 2, minus, binary_block<minus>, Real, PartByPart, nullptr, Arithmetic},
    {"times", 2, times, binary_block<times>, Real, PartByPart, nullptr, Arithmetic},
    {"rdivide", 2, rdivide, binary_block<rdivide>, Real, Complex, complex_rdivide, Arithmetic},
    {"power", 2, power, binary_block<power>, NegativeBase, Complex, complex_power, Arithmetic},
    {"lt", 2, lt, binary_block<lt>, Real, RealParts, nullptr, Logical},
    {"le", 2, le, binary_block<le>, Real, RealParts, nullptr, Logical},
    {"gt", 2, gt, binary_block<gt>, Real, RealParts, nullptr, Logical},
    {"ge", 2, ge, binary_block<ge>, Real, RealParts, nullptr, Logical},
    {"eq", 2, eq, binary_block<eq>, Real, RealParts, nullptr, Logical},
    {"atan2", 2, atan2_of, atan2_block, Real, None, nullptr, Double},
    {"subsasgn", 2, raise_to, binary_block<raise_to>, Real, None, nullptr, Double},
    {"subsasgn", 2, lower_to, binary_block<lower_to>, Real, None, nullptr, Double},
    {"power", 1, square, unary_block<square>, Real, None, nullptr, Arithmetic},
    {"abs", 1, absolute, unary_block<absolute>, Real, Magnitude, nullptr, KeepsUint8},
    {"cos", 1, math<cos_values>, math_block<cos_values>, Real, Complex, complex_cos, Double},
    {"exp", 1, math<exp_values>, math_block<exp_values>, Real, Complex, complex_exp, Double},
    {"log", 1, math<log_values>, math_block<log_values>, NegativeBelow, Complex, complex_log, Double},
    {"sqrt", 1, square_root, unary_block<square_root>, NegativeBelow, Complex, complex_sqrt, Double},
    {"floor", 1, round_down, unary_block<round_down>, Real, Complex, complex_floor, KeepsUint8},
    {"uminus", 1, negate, unary_block<negate>, Real, Complex, complex_negate, KeepsUint8},
    {"double", 1, identity, unary_block<identity>, Real, RealParts, nullptr, Conversion},
    {"uint8", 1, to_whole<255>, unary_block<to_whole<255>>, Real, RealParts, nullptr, Conversion},
    {"char", 1, to_whole<65535>, unary_block<to_whole<65535>>, Real, RealParts, nullptr, Conversion},
    {"logical", 1, to_logical, unary_block<to_logical>, Real, RealParts, nullptr, Conversion},
};
// Catches a missing or extra row, but not two rows swapped: a new operation needs its row at the
// same position as its enumerator in Op.
static_assert(std::size(table) == static_cast<std::size_t>(Op::ToLogical) + 1);

}  // namespace

const Operation& operation(Op op) { return table[static_cast<std::size_t>(op)]; }

Op conversion_to(mxClassID cls) {
    switch (cls) {
        case mxUINT8_CLASS: return Op::ToUint8;
        case mxCHAR_CLASS: return Op::ToChar;
        case mxLOGICAL_CLASS: return Op::ToLogical;
        default: return Op::ToDouble;
    }
}

// The cast drops fractions and does not saturate, so x must already hold whole numbers 0..255, as
// to_whole<255> leaves them.
WD_WIDE_VECTORS void narrow_to_bytes(const double* x, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i]);
}

// Any nonzero value counts as true; -0.0 gives 0.
WD_WIDE_VECTORS void truth_bytes(const double* x, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] != 0 ? 1 : 0;
}

// A run of values at a time: a run without early exit vectorises.
WD_WIDE_VECTORS bool any_negative(const double* x, std::size_t n) {
    constexpr std::size_t run = 1024;
    for (std::size_t first = 0; first < n; first += run) {
        const std::size_t last = std::min(n, first + run);
        int negative = 0;
        // Accumulated with |= rather than a break, so the inner loop has no exit; the test after
        // it stops the scan at most 1024 elements late. NaN and -0.0 are not below zero and do not
        // count.
        for (std::size_t i = first; i < last; ++i) negative |= x[i] < 0;
        if (negative) return true;
    }
    return false;
}

}  // namespace wd::expression
