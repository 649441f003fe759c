// The table of element-wise operations, shared by every way of computing
// them: one element alone, a block of an expression kept pending, a whole
// operation at once. Each operation's block kernel is its scalar kernel over
// the block (or the run-time's block function that the scalar kernel calls
// on one value), so any path gives the same bits.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "standin/runtime/expression/expression.h"

// A loop compiled a second time for wider vectors where the processor has
// them (GCC on x86-64 Linux, where the loader picks the clone): each
// operation is rounded alike at any width, and none is fused with another.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define WD_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define WD_WIDE_VECTORS
#endif

namespace wd::expression {

using cplx = std::complex<double>;

// When real operands give a complex result.
enum class Realness : std::uint8_t {
    Real,           // never
    NegativeBelow,  // log, sqrt: of a negative value
    NegativeBase,   // power: a negative base with an exponent that is not whole
};

// How complex operands are computed, one operation at a time.
enum class ComplexRule : std::uint8_t {
    PartByPart,  // plus, minus, times: the textbook formulas over real and imaginary parts
    Complex,     // the complex function (complex_kernel)
    Magnitude,   // abs: a real result
    RealParts,   // comparisons and conversions: the real parts, the imaginary ones dropped
    None,        // atan2 (phases), square (a power of 2): kept for real operands only
};

// The class of the result, from the operands' classes.
enum class ClassRule : std::uint8_t {
    Arithmetic,  // uint8 with uint8 or double gives uint8 (rounded, saturated), else double
    KeepsUint8,  // abs, floor, negation of uint8 stay uint8, else double
    Double,      // always double
    Logical,     // comparisons
    Conversion,  // the class converted into
};

using ScalarKernel = double (*)(double, double);
// out[i] = f(x[i], y[i]) for i < n; a scalar operand (xs, ys) is x[0] or
// y[0] for every i. out may be x or y.
using BlockKernel = void (*)(double* out, const double* x, bool xs, const double* y, bool ys, std::size_t n);
using ComplexKernel = cplx (*)(cplx, cplx);

struct Operation {
    const char* name;  // the host's name of it, in messages
    int arity;
    ScalarKernel scalar;
    BlockKernel block;
    Realness realness;
    ComplexRule complex_rule;
    ComplexKernel complex_kernel;  // with ComplexRule::Complex
    ClassRule class_rule;
    // Operands kept as bytes are read as bytes, a block at a time, by every
    // operation: their values are the whole numbers they hold.
};

const Operation& operation(Op op);

// The conversion into class cls (ToDouble for double itself).
Op conversion_to(mxClassID cls);

// Values kept as bytes: out[i] = x[i] for whole numbers 0..255, and
// out[i] = (x[i] != 0) for truth values.
void narrow_to_bytes(const double* x, std::uint8_t* out, std::size_t n);
void truth_bytes(const double* x, std::uint8_t* out, std::size_t n);

// Whether any of x[0..n) is below zero (so that its log or sqrt is complex).
bool any_negative(const double* x, std::size_t n);

}  // namespace wd::expression
