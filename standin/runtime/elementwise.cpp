// Element-wise arithmetic, comparisons and functions with scalar expansion.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "host/runtime.h"
#include "standin/runtime/fused.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/threads.h"
#include "standin/runtime/vector_math.h"

namespace wd {
namespace {

using cplx = std::complex<double>;

enum class Op { Plus, Minus, Times, Rdivide, Power, Lt, Le, Gt, Ge, Eq };

bool is_comparison(Op op) { return op >= Op::Lt; }

const char* op_name(Op op) {
    switch (op) {
        case Op::Plus: return "plus";
        case Op::Minus: return "minus";
        case Op::Times: return "times";
        case Op::Rdivide: return "rdivide";
        case Op::Power: return "power";
        case Op::Lt: return "lt";
        case Op::Le: return "le";
        case Op::Gt: return "gt";
        case Op::Ge: return "ge";
        case Op::Eq: return "eq";
    }
    return "op";
}

mxClassID result_class(Op op, const mxArray* a, const mxArray* b) {
    if (is_comparison(op)) return mxLOGICAL_CLASS;
    if (a->cls == mxUINT8_CLASS || b->cls == mxUINT8_CLASS) {
        const mxArray* other = a->cls == mxUINT8_CLASS ? b : a;
        if (other->cls != mxUINT8_CLASS && other->cls != mxDOUBLE_CLASS)
            raise(ErrorId::BadArgument, "Integers can only be combined with integers of the same class, or doubles.");
        return mxUINT8_CLASS;
    }
    return mxDOUBLE_CLASS;
}

template <class F>
void apply_real(double* out, const double* x, std::size_t nx, const double* y, std::size_t ny, std::size_t n, F f) {
    if (nx == n && ny == n) {
        parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) out[i] = f(x[i], y[i]);
        });
    } else if (nx == n) {
        const double s = y[0];
        parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) out[i] = f(x[i], s);
        });
    } else if (ny == n) {
        const double s = x[0];
        parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) out[i] = f(s, y[i]);
        });
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = f(x[0], y[0]);
    }
}

void real_kernel(Op op, double* out, const double* x, std::size_t nx, const double* y, std::size_t ny, std::size_t n) {
    switch (op) {
        case Op::Plus: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p + q; }); break;
        case Op::Minus: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p - q; }); break;
        case Op::Times: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p * q; }); break;
        case Op::Rdivide: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p / q; }); break;
        case Op::Power:
            if (ny == 1 && y[0] == 2) apply_real(out, x, nx, y, ny, n, [](double p, double) { return p * p; });
            else apply_real(out, x, nx, y, ny, n, [](double p, double q) { return std::pow(p, q); });
            break;
        case Op::Lt: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p < q ? 1.0 : 0.0; }); break;
        case Op::Le: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p <= q ? 1.0 : 0.0; }); break;
        case Op::Gt: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p > q ? 1.0 : 0.0; }); break;
        case Op::Ge: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p >= q ? 1.0 : 0.0; }); break;
        case Op::Eq: apply_real(out, x, nx, y, ny, n, [](double p, double q) { return p == q ? 1.0 : 0.0; }); break;
    }
}

// Division and power of complex operands (sums and products are done part by part).
cplx complex_op(Op op, cplx p, cplx q) { return op == Op::Rdivide ? p / q : std::pow(p, q); }

// A real power with a negative base and a fractional exponent is complex.
bool power_needs_complex(const mxArray* a, const mxArray* b) {
    const double* x = a->real_data();
    const double* y = b->real_data();
    if (b->numel() == 1 && y[0] == std::floor(y[0])) return false;  // an integer exponent never does
    const std::size_t na = a->numel(), nb = b->numel();
    const std::size_t n = na == 0 || nb == 0 ? 0 : std::max(na, nb);  // an empty operand gives an empty result
    for (std::size_t i = 0; i < n; ++i) {
        const double p = x[na == 1 ? 0 : i], q = y[nb == 1 ? 0 : i];
        if (p < 0 && q != std::floor(q)) return true;
    }
    return false;
}

Shape result_shape(const mxArray* a, const mxArray* b) {
    if (a->shape == b->shape) return a->shape;
    if (a->numel() == 1) return b->shape;
    if (b->numel() == 1) return a->shape;
    raise(ErrorId::DimensionMismatch, "Matrix dimensions must agree.");
}

std::size_t expression_size(const mxArray* a) { return is_pending(a) ? a->pending->nodes.size() : 1; }

FusedOp fused_op(Op op) {
    switch (op) {
        case Op::Plus: return FusedOp::Plus;
        case Op::Minus: return FusedOp::Minus;
        case Op::Times: return FusedOp::Times;
        case Op::Rdivide: return FusedOp::Rdivide;
        case Op::Power: return FusedOp::Power;
        case Op::Lt: return FusedOp::Lt;
        case Op::Le: return FusedOp::Le;
        case Op::Gt: return FusedOp::Gt;
        case Op::Ge: return FusedOp::Ge;
        case Op::Eq: return FusedOp::Eq;
    }
    return FusedOp::Plus;
}

// The spent operands of an operation: each temporary released once.
void consume_operands(mxArray* out, mxArray* a, mxArray* b) {
    if (out != a) consume(a);
    if (out != b && b != a) consume(b);
}

// A large real result of double or logical class stays pending. A power
// only with a scalar integer exponent, which never makes a result complex.
mxArray* pending_binary(Op op, mxArray* a, mxArray* b, const Shape& shape, mxClassID cls) {
    if (shape.numel() < fuse_threshold || cls == mxUINT8_CLASS || a->complex() || b->complex()) return nullptr;
    if (expression_size(a) + expression_size(b) + 1 > max_fused_nodes) return nullptr;
    std::shared_ptr<Fused> f;
    if (op == Op::Power) {
        if (b->numel() != 1) return nullptr;
        const double e = b->real_data()[0];
        if (e != std::floor(e)) return nullptr;
        if (e == 2) f = fused_unary(FusedOp::Square, operand_expression(a));
    }
    if (!f) f = fused_binary(fused_op(op), operand_expression(a), operand_expression(b));
    mxArray* out = create_pending(cls, shape, std::move(f));
    consume_operands(out, a, b);
    return out;
}

// A large complex sum, difference or product of real operands, complex
// scalars and such pending values stays pending as well.
mxArray* pending_complex(Op op, mxArray* a, mxArray* b, const Shape& shape, mxClassID cls) {
    if (shape.numel() < fuse_threshold || cls != mxDOUBLE_CLASS) return nullptr;
    if (op != Op::Plus && op != Op::Minus && op != Op::Times) return nullptr;
    std::shared_ptr<Fused> f = fused_complex(fused_op(op), a, b, shape.numel());
    if (!f) return nullptr;
    mxArray* out = create_pending(cls, shape, std::move(f));
    consume_operands(out, a, b);
    return out;
}

mxArray* binary(Op op, mxArray* a, mxArray* b) {
    checked_operand(a, op_name(op));
    checked_operand(b, op_name(op));
    const Shape shape = result_shape(a, b);
    const mxClassID cls = result_class(op, a, b);
    if (mxArray* out = pending_complex(op, a, b, shape, cls)) return out;
    if (mxArray* out = pending_binary(op, a, b, shape, cls)) return out;
    force(a);
    force(b);
    const std::size_t n = shape.numel();
    const bool cplx_path =
        !is_comparison(op) && (a->complex() || b->complex() || (op == Op::Power && power_needs_complex(a, b)));
    mxArray* out;
    if (cplx_path) {
        // A complex temporary operand of the result's shape takes the result.
        auto reusable_complex = [&](const mxArray* t) {
            return t->temporary() && t->complex() && t->shape == shape && exclusive(t->re) && exclusive(t->im);
        };
        if (reusable_complex(a)) out = a;
        else if (reusable_complex(b)) out = b;
        else {
            out = create(mxDOUBLE_CLASS, shape);
            out->im = Buffer::uninitialized(n);
        }
        double* re = out->re->data();
        double* im = out->im->data();
        const std::size_t na = a->numel(), nb = b->numel();
        const double *ar = a->real_data(), *ai = a->imag_data(), *br = b->real_data(), *bi = b->imag_data();
        if (op == Op::Plus || op == Op::Minus || op == Op::Times) {
            // The textbook formulas, part by part, as the host language computes them.
            const double sign = op == Op::Minus ? -1.0 : 1.0;
            parallel_for(n, 2, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i) {
                    const std::size_t ia = na == 1 ? 0 : i, ib = nb == 1 ? 0 : i;
                    const double p = ar[ia], q = ai ? ai[ia] : 0.0, u = br[ib], v = bi ? bi[ib] : 0.0;
                    if (op == Op::Times) {
                        re[i] = p * u - q * v;
                        im[i] = p * v + q * u;
                    } else {
                        re[i] = p + sign * u;
                        im[i] = q + sign * v;
                    }
                }
            });
        } else {
            parallel_for(n, 2, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i) {
                    const std::size_t ia = na == 1 ? 0 : i, ib = nb == 1 ? 0 : i;
                    const cplx r = complex_op(op, cplx(ar[ia], ai ? ai[ia] : 0), cplx(br[ib], bi ? bi[ib] : 0));
                    re[i] = r.real();
                    im[i] = r.imag();
                }
            });
        }
        out->drop_zero_imag();
    } else {
        if (reusable(a, shape)) out = a;
        else if (reusable(b, shape)) out = b;
        else out = create(mxDOUBLE_CLASS, shape);
        real_kernel(op, out->re->data(), a->real_data(), a->numel(), b->real_data(), b->numel(), n);
        out->cls = mxDOUBLE_CLASS;
    }
    if (cls != mxDOUBLE_CLASS) {
        double* p = out->writable_real();
        if (cls == mxUINT8_CLASS)
            for (std::size_t i = 0; i < n; ++i) p[i] = convert_value(mxUINT8_CLASS, p[i]);
        out->cls = cls;
        out->im.reset();
    }
    consume_operands(out, a, b);
    return out;
}

enum class Fn { Abs, Cos, Exp, Log, Sqrt, Floor, Uminus };

const char* fn_name(Fn f) {
    switch (f) {
        case Fn::Abs: return "abs";
        case Fn::Cos: return "cos";
        case Fn::Exp: return "exp";
        case Fn::Log: return "log";
        case Fn::Sqrt: return "sqrt";
        case Fn::Floor: return "floor";
        case Fn::Uminus: return "uminus";
    }
    return "fn";
}

template <class F>
void map_real(double* out, const double* x, std::size_t n, F f) {
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = f(x[i]);
    });
}

void map_values(double* out, const double* x, std::size_t n, void (*values)(const double*, double*, std::size_t)) {
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) { values(x + b, out + b, e - b); });
}

FusedOp fused_op(Fn f) {
    switch (f) {
        case Fn::Abs: return FusedOp::Abs;
        case Fn::Cos: return FusedOp::Cos;
        case Fn::Exp: return FusedOp::Exp;
        case Fn::Log: return FusedOp::Log;
        case Fn::Sqrt: return FusedOp::Sqrt;
        case Fn::Floor: return FusedOp::Floor;
        case Fn::Uminus: return FusedOp::Negate;
    }
    return FusedOp::Abs;
}

// A large real result stays pending. log and sqrt of stored values only
// when none is negative (a negative one makes the result complex); of a
// pending argument, with its signs looked at as it is computed.
mxArray* pending_unary(Fn f, mxArray* a) {
    const std::size_t n = a->numel();
    if (n < fuse_threshold || a->complex() || a->cls == mxUINT8_CLASS) return nullptr;
    const bool signed_argument = f == Fn::Log || f == Fn::Sqrt;
    if (signed_argument && !is_pending(a) && any_negative(a->real_data(), n)) return nullptr;
    if (expression_size(a) + 1 > max_fused_nodes) return nullptr;
    const bool unchecked = signed_argument && is_pending(a);
    std::shared_ptr<Fused> values = fused_unary(fused_op(f), operand_expression(a));
    values->sign_unchecked = unchecked;
    mxArray* out = create_pending(mxDOUBLE_CLASS, a->shape, std::move(values));
    out->pending_may_be_complex = unchecked;
    consume(a);
    return out;
}

mxArray* unary(Fn f, mxArray* a);

}  // namespace

mxArray* complex_unary(FusedOp op, const Shape& shape, std::shared_ptr<Buffer> values) {
    mxArray* x = create(mxDOUBLE_CLASS, Shape());
    x->shape = shape;
    x->re = std::move(values);
    return unary(op == FusedOp::Log ? Fn::Log : Fn::Sqrt, x);
}

namespace {

mxArray* unary(Fn f, mxArray* a) {
    checked_operand(a, fn_name(f));
    if (mxArray* out = pending_unary(f, a)) return out;
    force(a);
    const std::size_t n = a->numel();
    const double* x = a->real_data();
    bool to_complex = a->complex();
    if (!to_complex && (f == Fn::Log || f == Fn::Sqrt)) to_complex = any_negative(x, n);
    // Integer classes keep their class through abs, floor and negation.
    const bool keeps_class = a->cls == mxUINT8_CLASS && (f == Fn::Abs || f == Fn::Floor || f == Fn::Uminus);
    mxArray* out;
    if (to_complex) {
        out = create(mxDOUBLE_CLASS, a->shape);
        const double* xi = a->imag_data();
        double* re = out->re->data();
        if (f == Fn::Abs) {
            for (std::size_t i = 0; i < n; ++i) re[i] = std::abs(cplx(x[i], xi ? xi[i] : 0));
        } else {
            out->im = Buffer::uninitialized(n);
            double* im = out->im->data();
            for (std::size_t i = 0; i < n; ++i) {
                const cplx z(x[i], xi ? xi[i] : 0);
                cplx r;
                switch (f) {
                    case Fn::Cos: r = std::cos(z); break;
                    case Fn::Exp: r = std::exp(z); break;
                    case Fn::Log: r = std::log(z); break;
                    case Fn::Sqrt: r = std::sqrt(z); break;
                    case Fn::Floor: r = cplx(std::floor(z.real()), std::floor(z.imag())); break;
                    case Fn::Uminus: r = -z; break;
                    default: break;
                }
                re[i] = r.real();
                im[i] = r.imag();
            }
            out->drop_zero_imag();
        }
    } else {
        out = reusable(a, a->shape) ? a : create(mxDOUBLE_CLASS, a->shape);
        double* o = out->re->data();
        switch (f) {
            case Fn::Abs: map_real(o, x, n, [](double v) { return std::fabs(v); }); break;
            case Fn::Cos: map_values(o, x, n, cos_values); break;
            case Fn::Exp: map_values(o, x, n, exp_values); break;
            case Fn::Log: map_values(o, x, n, log_values); break;
            case Fn::Sqrt: map_real(o, x, n, [](double v) { return std::sqrt(v); }); break;
            case Fn::Floor: map_real(o, x, n, [](double v) { return std::floor(v); }); break;
            case Fn::Uminus: map_real(o, x, n, [](double v) { return -v; }); break;
        }
        out->cls = mxDOUBLE_CLASS;
        if (keeps_class) {
            for (std::size_t i = 0; i < n; ++i) o[i] = convert_value(mxUINT8_CLASS, o[i]);
            out->cls = mxUINT8_CLASS;
        }
    }
    if (out != a) consume(a);
    return out;
}

// uint8(x[i]) for i < n into bytes: convert_value's rounding half away from
// zero, saturation and NaN to 0, written so that it vectorises (a NaN fails
// both comparisons and so becomes 0).
WD_WIDE_VECTORS void uint8_bytes(const double* x, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        double r = std::floor(x[i] + 0.5);
        r = r > 0 ? r : 0.0;
        r = r < 255 ? r : 255.0;
        out[i] = static_cast<std::uint8_t>(r);
    }
}

mxArray* convert_class(mxArray* a, mxClassID cls, const char* name) {
    numeric_operand(a, name);
    if (a->cls == cls) return a->temporary() ? a : shallow_copy(a);  // already of the class: shares the values
    const std::size_t n = a->numel();
    force(a);
    if (cls == mxDOUBLE_CLASS && a->re && a->re->bytes()) {
        // Values kept as bytes, read as bytes.
        mxArray* out = create(cls, a->shape);
        const std::uint8_t* x = a->re->bytes();
        double* o = out->re->data();
        parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) o[i] = x[i];
        });
        consume(a);
        return out;
    }
    if (cls == mxUINT8_CLASS && n >= fuse_threshold && !a->complex()) {
        // A large uint8 result is kept as bytes.
        mxArray* out = create_bytes(cls, a->shape);
        std::uint8_t* o = out->re->bytes();
        const double* x = a->real_data();
        parallel_for(n, 1, [&](std::size_t b, std::size_t e) { uint8_bytes(x + b, o + b, e - b); });
        consume(a);
        return out;
    }
    mxArray* out = reusable(a, a->shape) ? a : create(cls, a->shape);
    const double* x = a->real_data();
    double* o = out->re->data();
    if (cls == mxDOUBLE_CLASS) {
        if (o != x) std::memcpy(o, x, n * sizeof(double));
        if (a->complex() && out != a) out->im = a->im;  // shared, copy-on-write
    } else {
        parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) o[i] = convert_value(cls, x[i]);
        });
        out->im.reset();
    }
    out->cls = cls;
    if (out != a) consume(a);
    return out;
}

// Matrix product of two-dimensional operands.
mxArray* matrix_product(mxArray* a, mxArray* b) {
    if (a->shape.ndims() > 2 || b->shape.ndims() > 2) raise(ErrorId::DimensionMismatch, "Input arguments must be 2-D.");
    const std::size_t m = a->shape.rows(), k = a->shape.cols(), n = b->shape.cols();
    if (b->shape.rows() != k) raise(ErrorId::DimensionMismatch, "Inner matrix dimensions must agree.");
    force(a);
    force(b);
    const bool cx = a->complex() || b->complex();
    mxArray* out = create_zeros(mxDOUBLE_CLASS, Shape(m, n));
    if (cx) out->im = Buffer::zeros(m * n);
    const double *ar = a->real_data(), *ai = a->imag_data(), *br = b->real_data(), *bi = b->imag_data();
    double* o = out->re->data();
    double* oi = cx ? out->im->data() : nullptr;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t p = 0; p < k; ++p) {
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

using wd::Fn;
using wd::Op;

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
mxArray* mclUminus(mxArray* a) { return wd::unary(Fn::Uminus, a); }

mxArray* mclMtimes(mxArray* a, mxArray* b) {
    wd::checked_operand(a, "mtimes");
    wd::checked_operand(b, "mtimes");
    if (a->numel() == 1 || b->numel() == 1) return wd::binary(Op::Times, a, b);
    return wd::matrix_product(a, b);
}

mxArray* mclMrdivide(mxArray* a, mxArray* b) {
    wd::checked_operand(b, "mrdivide");
    if (b->numel() != 1)
        wd::raise(wd::ErrorId::BadArgument, "Matrix right division is supported only with a scalar divisor.");
    return wd::binary(Op::Rdivide, a, b);
}

mxArray* mclMpower(mxArray* a, mxArray* b) {
    wd::numeric_operand(a, "mpower");
    wd::numeric_operand(b, "mpower");
    if (a->numel() != 1 || b->numel() != 1)
        wd::raise(wd::ErrorId::BadArgument, "Matrix power is supported only for a scalar base and exponent.");
    return wd::binary(Op::Power, a, b);
}

int mlfTobool(mxArray* a) {
    wd::numeric_operand(a, "logical");
    bool all = a->numel() > 0;
    const double* p = a->real_data();
    for (std::size_t i = 0; i < a->numel(); ++i) {
        if (std::isnan(p[i])) {
            wd::consume(a);
            wd::raise(wd::ErrorId::BadArgument, "NaN's cannot be converted to logicals.");
        }
        if (p[i] == 0) all = false;
    }
    wd::consume(a);
    return all ? 1 : 0;
}

int mclEqBool(mxArray* a, mxArray* b) { return mlfTobool(wd::binary(Op::Eq, a, b)); }

mxArray* mlfAbs(mxArray* a) { return wd::unary(Fn::Abs, a); }
mxArray* mlfCos(mxArray* a) { return wd::unary(Fn::Cos, a); }
mxArray* mlfExp(mxArray* a) { return wd::unary(Fn::Exp, a); }
mxArray* mlfLog(mxArray* a) { return wd::unary(Fn::Log, a); }
mxArray* mlfSqrt(mxArray* a) { return wd::unary(Fn::Sqrt, a); }
mxArray* mlfFloor(mxArray* a) { return wd::unary(Fn::Floor, a); }
mxArray* mlfDouble(mxArray* a) { return wd::convert_class(a, mxDOUBLE_CLASS, "double"); }
mxArray* mlfUint8(mxArray* a) { return wd::convert_class(a, mxUINT8_CLASS, "uint8"); }

}  // extern "C"
