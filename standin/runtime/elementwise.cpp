// The host's element-wise entry points, over the expression engine
// (expression/), and the matrix operations with a scalar factor, divisor or
// base.
#include <cmath>
#include <vector>

#include "host/runtime.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/operands.h"

namespace wd {
namespace {

using expression::Op;

mxArray* binary(Op op, mxArray* a, mxArray* b) { return expression::apply(op, a, b); }
mxArray* unary(Op op, mxArray* a) { return expression::apply(op, a); }

// Matrix product of two-dimensional operands.
mxArray* matrix_product(mxArray* a, mxArray* b) {
    if (a->shape.ndims() > 2 || b->shape.ndims() > 2) raise(ErrorId::DimensionMismatch, "Input arguments must be 2-D.");
    const std::size_t m = a->shape.rows(), k = a->shape.cols(), n = b->shape.cols();
    if (b->shape.rows() != k) raise(ErrorId::DimensionMismatch, "Inner matrix dimensions must agree.");
    // The loops below read stored elements directly, so pending operands must be computed before
    // their planes are fetched.
    expression::evaluate(a);
    expression::evaluate(b);
    const bool cx = a->complex() || b->complex();
    // Starts from zeros because the loops accumulate. With an inner dimension of 0 they add
    // nothing, and the result is an m x n matrix of zeros.
    mxArray* out = create_zeros(mxDOUBLE_CLASS, Shape(m, n));
    if (cx) out->im = Buffer::zeros(m * n);
    const RealDoubles a_real(a), b_real(b);
    const double *ar = a_real.get(), *ai = a->imag_data(), *br = b_real.get(), *bi = b->imag_data();
    double* o = out->re->data();
    double* oi = cx ? out->im->data() : nullptr;
    // The innermost loop runs down a column of a and of the output, which are adjacent in
    // column-major storage.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t p = 0; p < k; ++p) {
            // A missing imaginary plane reads as 0, so one formula serves real, mixed and complex
            // operands.
            const double bre = br[p + j * k], bim = bi ? bi[p + j * k] : 0;
            for (std::size_t i = 0; i < m; ++i) {
                const double are = ar[i + p * m], aim = ai ? ai[i + p * m] : 0;
                o[i + j * m] += are * bre - aim * bim;
                if (cx) oi[i + j * m] += are * bim + aim * bre;
            }
        }
    out->drop_zero_imag();
    consume(a);
    consume(b);
    return out;
}

}  // namespace
}  // namespace wd

using wd::expression::Op;

extern "C" {

mxArray* mclPlus(mxArray* a, mxArray* b) { return wd::binary(Op::Plus, a, b); }
mxArray* mclMinus(mxArray* a, mxArray* b) { return wd::binary(Op::Minus, a, b); }
mxArray* mclTimes(mxArray* a, mxArray* b) { return wd::binary(Op::Times, a, b); }
mxArray* mclRdivide(mxArray* a, mxArray* b) { return wd::binary(Op::Rdivide, a, b); }
mxArray* mlfPower(mxArray* a, mxArray* b) { return wd::binary(Op::Power, a, b); }
mxArray* mclLt(mxArray* a, mxArray* b) { return wd::binary(Op::Lt, a, b); }
mxArray* mclLe(mxArray* a, mxArray* b) { return wd::binary(Op::Le, a, b); }
mxArray* mclGt(mxArray* a, mxArray* b) { return wd::binary(Op::Gt, a, b); }
mxArray* mclGe(mxArray* a, mxArray* b) { return wd::binary(Op::Ge, a, b); }
mxArray* mclUminus(mxArray* a) { return wd::unary(Op::Negate, a); }

// A one-element operand scales the other, whatever its shape: 1 x 1 times 3 x 4 would fail the
// inner dimension test of matrix_product. The operand checks come first because numel is read
// right after.
mxArray* mclMtimes(mxArray* a, mxArray* b) {
    wd::checked_operand(a, "mtimes");
    wd::checked_operand(b, "mtimes");
    if (a->numel() == 1 || b->numel() == 1) return wd::binary(Op::Times, a, b);
    return wd::matrix_product(a, b);
}

// The divisor is checked here because its size is read here; the dividend goes straight to the
// element-wise operation.
mxArray* mclMrdivide(mxArray* a, mxArray* b) {
    wd::checked_operand(b, "mrdivide");
    if (b->numel() != 1)
        wd::raise(wd::ErrorId::BadArgument, "Matrix right division is supported only with a scalar divisor.");
    return wd::binary(Op::Rdivide, a, b);
}

// For two scalars the matrix power and the element-wise power are the same, which is why the call
// can be passed on.
mxArray* mclMpower(mxArray* a, mxArray* b) {
    wd::numeric_operand(a, "mpower");
    wd::numeric_operand(b, "mpower");
    if (a->numel() != 1 || b->numel() != 1)
        wd::raise(wd::ErrorId::BadArgument, "Matrix power is supported only for a scalar base and exponent.");
    return wd::binary(Op::Power, a, b);
}

// True only for a non-empty array without zeros. [1 2] gives 1, while [1 0] and an empty array
// give 0.
int mlfTobool(mxArray* a) {
    wd::numeric_operand(a, "logical");
    const std::size_t n = a->numel();
    bool all = n > 0, nan = false;
    wd::with_real_values(a, [&](const auto* p) {
        for (std::size_t i = 0; i < n && !nan; ++i) {
            // NaN is the one value unequal to itself. A zero does not stop the scan, so [0 NaN]
            // still raises instead of returning 0.
            nan = p[i] != p[i];
            if (p[i] == 0) all = false;
        }
    });
    // Consumed before the raise, so the operand is dealt with on both ways out.
    wd::consume(a);
    if (nan) wd::raise(wd::ErrorId::BadArgument, "NaN's cannot be converted to logicals.");
    return all ? 1 : 0;
}

// The comparison result goes through mlfTobool, so one unequal element gives 0, and so does an
// empty comparison.
int mclEqBool(mxArray* a, mxArray* b) { return mlfTobool(wd::binary(Op::Eq, a, b)); }

mxArray* mlfAbs(mxArray* a) { return wd::unary(Op::Abs, a); }
mxArray* mlfCos(mxArray* a) { return wd::unary(Op::Cos, a); }
mxArray* mlfExp(mxArray* a) { return wd::unary(Op::Exp, a); }
mxArray* mlfLog(mxArray* a) { return wd::unary(Op::Log, a); }
mxArray* mlfSqrt(mxArray* a) { return wd::unary(Op::Sqrt, a); }
mxArray* mlfFloor(mxArray* a) { return wd::unary(Op::Floor, a); }
mxArray* mlfDouble(mxArray* a) { return wd::expression::convert(a, mxDOUBLE_CLASS); }
mxArray* mlfUint8(mxArray* a) { return wd::expression::convert(a, mxUINT8_CLASS); }

}  // extern "C"
