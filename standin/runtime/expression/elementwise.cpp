// Element-wise operations: the operands checked, the result's class and
// shape decided, then the result made as a pending value over the operands
// (computed at once when it is small) or, for complex operands other than in
// sums, differences and products, computed one operation at a time with the
// table's complex kernels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "standin/runtime/expression/pending.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/threads.h"

namespace wd {

Form storage_form(const mxArray* a) {
    if (!a || is_marker(a) || a->colon || a->cls == mxCELL_CLASS) return Form::None;
    if (a->pending) return Form::Pending;
    if (a->im) return Form::Complex;
    if (a->re && a->re->bytes()) return Form::Bytes;
    return Form::Doubles;
}

double convert_value(mxClassID cls, double v) {
    if (cls == mxLOGICAL_CLASS && std::isnan(v)) raise(ErrorId::BadArgument, "NaN's cannot be converted to logicals.");
    if (cls != mxUINT8_CLASS && cls != mxCHAR_CLASS && cls != mxLOGICAL_CLASS) return v;
    return expression::operation(expression::conversion_to(cls)).scalar(v, 0);
}

namespace expression {

namespace {

Shape result_shape(const mxArray* a, const mxArray* b) {
    if (a->shape == b->shape) return a->shape;
    if (a->numel() == 1) return b->shape;
    if (b->numel() == 1) return a->shape;
    raise(ErrorId::DimensionMismatch, "Matrix dimensions must agree.");
}

mxClassID result_class(const Operation& o, const mxArray* a, const mxArray* b) {
    switch (o.class_rule) {
        case ClassRule::Logical: return mxLOGICAL_CLASS;
        case ClassRule::Double:
        case ClassRule::Conversion: return mxDOUBLE_CLASS;
        case ClassRule::KeepsUint8: return a->cls == mxUINT8_CLASS ? mxUINT8_CLASS : mxDOUBLE_CLASS;
        case ClassRule::Arithmetic:
            if (!b) return a->cls == mxUINT8_CLASS ? mxUINT8_CLASS : mxDOUBLE_CLASS;
            if (a->cls == mxUINT8_CLASS || b->cls == mxUINT8_CLASS) {
                const mxArray* other = a->cls == mxUINT8_CLASS ? b : a;
                if (other->cls != mxUINT8_CLASS && other->cls != mxDOUBLE_CLASS)
                    raise(ErrorId::BadArgument,
                          "Integers can only be combined with integers of the same class, or doubles.");
                return mxUINT8_CLASS;
            }
            return mxDOUBLE_CLASS;
    }
    return mxDOUBLE_CLASS;
}

// Whether an operand is complex, pending or stored. A pending real one is
// not computed to find out: it is real.
bool complex_operand(const mxArray* x) { return x && (is_pending_complex(x) || (!is_pending(x) && x->im)); }

// The spent operands of an operation: each temporary released once.
void consume_operands(mxArray* a, mxArray* b) {
    consume(a);
    if (b != a) consume(b);
}

// A log or sqrt whose argument's signs are not known yet is computed first:
// it may be complex.
void settle(const mxArray* x) {
    if (is_sign_unchecked(x)) evaluate(x);
}

// Keeps an expression within max_nodes: the operand with more nodes is
// computed first until the operands and `extra` nodes fit.
void make_room(const mxArray* a, const mxArray* b, std::size_t extra) {
    for (;;) {
        const std::size_t na = node_count(a), nb = b && b != a ? node_count(b) : 0;
        if (na + nb + extra <= max_nodes) return;
        evaluate(na >= nb ? a : b);
    }
}

// Whether node k of a real expression is never below zero (a NaN is not
// below zero): squares, absolute values, exponentials, comparisons, and
// sums, products and square roots of such values (not quotients: a -0
// below a positive value gives -Inf).
bool never_negative(const Nodes& nodes, std::uint16_t k) {
    const Node& node = nodes[k];
    if (node.kind == Node::Constant) return !(node.constant < 0);
    if (node.kind == Node::Leaf) return false;
    switch (node.op) {
        case Op::Square:
        case Op::Abs:
        case Op::Exp:
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge:
        case Op::Eq:
        case Op::ToUint8:
        case Op::ToLogical: return true;
        case Op::Sqrt: return never_negative(nodes, node.a);
        case Op::Plus:
        case Op::Times: return never_negative(nodes, node.a) && never_negative(nodes, node.b);
        default: return false;
    }
}

// A real power with a negative base and a fractional exponent is complex.
bool power_needs_complex(const mxArray* a, const mxArray* b) {
    const RealDoubles xa(a), xb(b);
    const double* x = xa.get();
    const double* y = xb.get();
    if (b->numel() == 1 && y[0] == std::floor(y[0])) return false;  // an integer exponent never does
    const std::size_t na = a->numel(), nb = b->numel();
    const std::size_t n = na == 0 || nb == 0 ? 0 : std::max(na, nb);  // an empty operand gives an empty result
    for (std::size_t i = 0; i < n; ++i) {
        const double p = x[na == 1 ? 0 : i], q = y[nb == 1 ? 0 : i];
        if (p < 0 && q != std::floor(q)) return true;
    }
    return false;
}

// A uint8 result of complex operands: the real parts converted, the
// imaginary ones dropped.
mxArray* to_uint8_real_parts(mxArray* out) {
    evaluate(out);
    double* p = out->writable_real();
    const auto kernel = operation(Op::ToUint8).scalar;
    for (std::size_t i = 0, n = out->numel(); i < n; ++i) p[i] = kernel(p[i], 0);
    out->im.reset();
    out->cls = mxUINT8_CLASS;
    return out;
}

// Whether a temporary operand's doubles may take a result of that shape.
bool takes_result(const mxArray* t, const Shape& shape) {
    return t && t->temporary() && !t->pending && !t->im && t->shape == shape && !t->re->bytes() && exclusive(t->re);
}

// op(a, b) (b null for one operand), then the conversion `then` when it is
// not ToDouble, of stored operands whose result is too small to keep
// pending: computed now by the table's block kernels (those a pending value
// runs block by block), a temporary operand's doubles taking the result.
mxArray* computed_now(Op op, Op then, mxArray* a, mxArray* b, const Shape& shape, mxClassID cls) {
    const std::size_t n = shape.numel();
    const RealDoubles x(a);
    const RealDoubles y(b ? b : a);
    mxArray* out = takes_result(a, shape) ? a : takes_result(b, shape) ? b : create(mxDOUBLE_CLASS, shape);
    double* o = out->re->data();
    operation(op).block(o, x.get(), a->numel() == 1 && n != 1, y.get(), (b ? b : a)->numel() == 1 && n != 1, n);
    if (then != Op::ToDouble) operation(then).block(o, o, false, nullptr, true, n);
    out->cls = cls;
    if (out != a) consume(a);
    if (b && out != b && b != a) consume(b);
    return out;
}

// The real expression op(a, b) (b null for one operand) as a result of that
// class and shape: pending when large, else computed now.
mxArray* real_operation(Op op, mxArray* a, mxArray* b, const Shape& shape, mxClassID cls) {
    const bool to_uint8 = cls == mxUINT8_CLASS;
    if (shape.numel() < fuse_threshold) {
        evaluate(a);
        evaluate(b);
        return computed_now(op, to_uint8 ? Op::ToUint8 : Op::ToDouble, a, b, shape, cls);
    }
    make_room(a, b, 1 + (to_uint8 ? 1 : 0));
    auto p = std::make_shared<Pending>();
    p->n = shape.numel();
    const std::uint16_t x = append_real(p->nodes, *p, a);
    const std::uint16_t y = b ? (b == a ? x : append_real(p->nodes, *p, b)) : x;
    const std::uint16_t r = add_operation(p->nodes, op, x, y);
    if (to_uint8) add_operation(p->nodes, Op::ToUint8, r);
    p->sign_unchecked =
        operation(op).realness == Realness::NegativeBelow && is_pending(a) && !never_negative(p->nodes, x);
    consume_operands(a, b);
    mxArray* out = make_pending(cls, shape, std::move(p));
    if (shape.numel() < fuse_threshold) evaluate(out);
    return out;
}

// a + b, a - b or a .* b of complex operands (one at least): a chain step,
// pending when large.
mxArray* complex_step_operation(Op op, mxArray* a, mxArray* b, const Shape& shape, mxClassID cls) {
    for (;;) {
        std::shared_ptr<Pending> p = complex_step(op, a, b, shape.numel());
        if (!p) {
            // Too long to keep: the operand with more nodes is computed first.
            evaluate(node_count(a) >= node_count(b) ? a : b);
            continue;
        }
        consume_operands(a, b);
        mxArray* out = make_pending(mxDOUBLE_CLASS, shape, std::move(p));
        if (shape.numel() < fuse_threshold || cls != mxDOUBLE_CLASS) evaluate(out);
        return cls == mxUINT8_CLASS ? to_uint8_real_parts(out) : out;
    }
}

// op(a, b) (b null for one operand) one operation at a time with the
// table's complex kernel, the operands complex or becoming so.
mxArray* complex_operation(Op op, mxArray* a, mxArray* b, const Shape& shape, mxClassID cls) {
    const Operation& o = operation(op);
    evaluate(a);
    evaluate(b);
    const std::size_t n = shape.numel();
    const RealDoubles ra(a);
    const double* ar = ra.get();
    const double* ai = a->imag_data();
    mxArray* out;
    if (!b) {
        out = create(mxDOUBLE_CLASS, shape);
        double* re = out->re->data();
        if (o.complex_rule == ComplexRule::Magnitude) {
            for (std::size_t i = 0; i < n; ++i) re[i] = std::abs(cplx(ar[i], ai ? ai[i] : 0));
        } else {
            out->im = Buffer::uninitialized(n);
            double* im = out->im->data();
            for (std::size_t i = 0; i < n; ++i) {
                const cplx r = o.complex_kernel(cplx(ar[i], ai ? ai[i] : 0), cplx());
                re[i] = r.real();
                im[i] = r.imag();
            }
            out->drop_zero_imag();
        }
    } else {
        // A complex temporary operand of the result's shape takes the result.
        auto reusable_complex = [&](const mxArray* t) {
            return t->temporary() && t->im && t->shape == shape && exclusive(t->re) && exclusive(t->im) &&
                   !t->re->bytes();
        };
        const RealDoubles rb(b);
        const double* br = rb.get();
        const double* bi = b->imag_data();
        if (reusable_complex(a)) out = a;
        else if (reusable_complex(b)) out = b;
        else {
            out = create(mxDOUBLE_CLASS, shape);
            out->im = Buffer::uninitialized(n);
        }
        double* re = out->re->data();
        double* im = out->im->data();
        const std::size_t na = a->numel(), nb = b->numel();
        parallel_for(n, 2, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t ia = na == 1 ? 0 : i, ib = nb == 1 ? 0 : i;
                const cplx r = o.complex_kernel(cplx(ar[ia], ai ? ai[ia] : 0), cplx(br[ib], bi ? bi[ib] : 0));
                re[i] = r.real();
                im[i] = r.imag();
            }
        });
        out->drop_zero_imag();
    }
    if (out != a) consume(a);
    if (out != b && b != a) consume(b);
    return cls == mxUINT8_CLASS ? to_uint8_real_parts(out) : out;
}

}  // namespace

mxArray* complex_unary(Op op, mxArray* a) { return complex_operation(op, a, nullptr, a->shape, mxDOUBLE_CLASS); }

mxArray* apply(Op op, mxArray* a, mxArray* b) {
    switch (op) {
        case Op::ToDouble: return convert(a, mxDOUBLE_CLASS);
        case Op::ToUint8: return convert(a, mxUINT8_CLASS);
        case Op::ToChar: return convert(a, mxCHAR_CLASS);
        case Op::ToLogical: return convert(a, mxLOGICAL_CLASS);
        default: break;
    }
    const Operation& o = operation(op);
    checked_operand(a, o.name);
    if (b) checked_operand(b, o.name);
    const Shape shape = b ? result_shape(a, b) : a->shape;
    const mxClassID cls = result_class(o, a, b);
    settle(a);
    settle(b);
    // Only a sum, difference or product takes a pending complex operand in:
    // any other operation sees what it is once computed, which may be real.
    if ((is_pending_complex(a) || is_pending_complex(b)) && o.complex_rule != ComplexRule::PartByPart) {
        evaluate(a);
        evaluate(b);
    }
    if (complex_operand(a) || complex_operand(b)) {
        switch (o.complex_rule) {
            case ComplexRule::PartByPart: return complex_step_operation(op, a, b, shape, cls);
            case ComplexRule::RealParts:
                // Comparisons read the real parts of what is computed.
                evaluate(a);
                evaluate(b);
                return real_operation(op, a, b, shape, cls);
            default: return complex_operation(op, a, b, shape, cls);
        }
    }
    // Room for the operation and a conversion, before the signs are looked
    // at; a result too small to keep pending reads computed operands.
    make_room(a, b, 2);
    if (shape.numel() < fuse_threshold) {
        evaluate(a);
        evaluate(b);
    }
    if (op == Op::Power) {
        // A scalar whole exponent never makes a result complex; 2 squares.
        const bool whole = b->numel() == 1 && real_value(b, 0) == std::floor(real_value(b, 0));
        if (whole && real_value(b, 0) == 2) {
            mxArray* out = real_operation(Op::Square, a, nullptr, shape, cls);
            if (b != a) consume(b);
            return out;
        }
        if (!whole) {
            evaluate(a);
            evaluate(b);
            if (power_needs_complex(a, b)) return complex_operation(op, a, b, shape, cls);
        }
    }
    if (o.realness == Realness::NegativeBelow && !is_pending(a) && a->numel() > 0 && !a->re->bytes() &&
        any_negative(a->re->doubles(), a->numel()))
        return complex_operation(op, a, nullptr, shape, cls);
    return real_operation(op, a, b, shape, cls);
}

mxArray* convert(mxArray* a, mxClassID cls) {
    const Op op = conversion_to(cls);
    checked_operand(a, operation(op).name);
    if (a->cls == cls) return a->temporary() ? a : shallow_copy(a);  // already of the class: shares the values
    settle(a);
    if (is_pending_complex(a)) evaluate(a);
    if (a->im && cls == mxDOUBLE_CLASS) {
        // The values as they are, shared until one is written.
        mxArray* out = shallow_copy(a);
        out->cls = cls;
        consume(a);
        return out;
    }
    // Else the real parts are converted, the imaginary ones dropped.
    const Shape shape = a->shape;
    if (cls == mxLOGICAL_CLASS) {
        // NaN cannot be a truth value: refused here, before any value is made.
        with_real_values(a, [&](const auto* p) {
            for (std::size_t i = 0, n = a->numel(); i < n; ++i)
                if (p[i] != p[i]) raise(ErrorId::BadArgument, "NaN's cannot be converted to logicals.");
        });
    }
    if (shape.numel() < fuse_threshold) {
        evaluate(a);
        if (cls == mxDOUBLE_CLASS && !a->re->bytes()) {
            // The values as they are, shared until one is written.
            mxArray* out = shallow_copy(a);
            out->cls = cls;
            consume(a);
            return out;
        }
        return computed_now(Op::ToDouble, op, a, nullptr, shape, cls);
    }
    make_room(a, nullptr, 1);
    auto p = std::make_shared<Pending>();
    p->n = shape.numel();
    const std::uint16_t x = append_real(p->nodes, *p, a);
    // Into double the values are the operand's own: no operation.
    if (cls != mxDOUBLE_CLASS) add_operation(p->nodes, op, x);
    consume(a);
    mxArray* out = make_pending(cls, shape, std::move(p));
    if (shape.numel() < fuse_threshold) evaluate(out);
    return out;
}

namespace {

// Whether nodes[0..=k] of one value are `expr` (whose leaves read xp's
// buffers), node for node, the mask's leaves reading mp's.
bool same_expression(const Nodes& nodes, const Pending& mp, std::uint16_t k, const Nodes& expr, const Pending& xp) {
    if (std::size_t{k} + 1 != expr.size()) return false;
    for (std::size_t i = 0; i <= k; ++i) {
        const Node& m = nodes[i];
        const Node& x = expr[i];
        if (m.kind != x.kind) return false;
        if (m.kind == Node::Leaf && (mp.buffers[m.buffer] != xp.buffers[x.buffer] || m.offset != x.offset))
            return false;
        if (m.kind == Node::Constant && std::memcmp(&m.constant, &x.constant, sizeof(double)) != 0) return false;
        if (m.kind == Node::Operation && (m.op != x.op || m.a != x.a || m.b != x.b)) return false;
    }
    return true;
}

}  // namespace

mxArray* clamped(const mxArray* x, const mxArray* mask, const mxArray* c) {
    if (!is_pending(mask) || is_pending_complex(mask) || mask->cls != mxLOGICAL_CLASS || x->cls != mxDOUBLE_CLASS ||
        x->numel() < fuse_threshold || !(mask->shape == x->shape) || c->numel() != 1 || is_pending(c) || c->im ||
        c->cls != mxDOUBLE_CLASS || is_pending_complex(x) || is_sign_unchecked(x) || (!is_pending(x) && x->im))
        return nullptr;
    const Pending& mp = pending_of(mask);
    const Node& last = mp.nodes.back();
    if (last.kind != Node::Operation || (last.op != Op::Lt && last.op != Op::Gt)) return nullptr;
    const double v = real_value(c, 0);
    const Node& bound = mp.nodes[last.b];
    if (bound.kind != Node::Constant || std::memcmp(&bound.constant, &v, sizeof(double)) != 0) return nullptr;
    // x's own expression, as the mask took it in.
    auto p = std::make_shared<Pending>();
    p->n = x->numel();
    append_real(p->nodes, *p, x);
    if (!same_expression(mp.nodes, mp, last.a, p->nodes, *p) || p->nodes.size() + 2 > max_nodes) return nullptr;
    const std::uint16_t value = static_cast<std::uint16_t>(p->nodes.size() - 1);
    const std::uint16_t limit = add_constant(p->nodes, v);
    add_operation(p->nodes, last.op == Op::Lt ? Op::RaiseTo : Op::LowerTo, value, limit);
    return make_pending(mxDOUBLE_CLASS, x->shape, std::move(p));
}

mxArray* angle(mxArray* a) {
    if (!is_pending(a)) return nullptr;
    settle(a);
    std::shared_ptr<Pending> phases = phases_of(a);
    if (!phases) return nullptr;
    mxArray* out = make_pending(mxDOUBLE_CLASS, a->shape, std::move(phases));
    consume(a);
    return out;
}

}  // namespace expression
}  // namespace wd
