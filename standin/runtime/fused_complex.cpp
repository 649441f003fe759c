// Pending complex sums, differences and products, and their phases.
//
// One operation at a time, a complex sum, difference or product takes the
// textbook formulas part by part, a real operand giving +0 as its imaginary
// part, and a result whose imaginary parts are all zero becomes real (so the
// next operation sees a real operand). Here the steps are kept and turned
// into real expressions over the same nodes only when the value is needed:
// step by step, in order, each step's imaginary parts computed a block at a
// time until the first that is not zero (a NaN is not zero) decide whether
// the step is complex, exactly as the one-at-a-time result would be.
#include <algorithm>
#include <vector>

#include "standin/runtime/fused.h"

namespace wd {

namespace {

using Part = FusedComplex::Part;

// Nodes a step may add: the scalars of two complex scalar parts, the sign of
// a sum or difference, and six operations.
constexpr std::size_t step_nodes = 11;
// Nodes angle adds: a zero imaginary part and the atan2.
constexpr std::size_t angle_nodes = 2;

std::size_t node_count(const mxArray* x) {
    if (is_pending_complex(x)) return x->pending->complex->nodes;
    return is_pending(x) ? x->pending->nodes.size() : 1;
}

// The part an operand gives a step; its values move into c.
Part take_part(FusedComplex& c, mxArray* x) {
    Part part;
    if (is_pending_complex(x)) {
        const std::shared_ptr<Fused> f = std::move(x->pending);
        x->pending.reset();
        FusedComplex& from = *f->complex;
        const std::size_t pieces = c.pieces.size(), steps = c.steps.size();
        for (Fused& p : from.pieces) c.pieces.push_back(std::move(p));
        for (FusedComplex::Step s : from.steps) {
            for (Part* q : {&s.a, &s.b}) {
                if (q->kind == Part::Real) q->index = static_cast<std::uint16_t>(q->index + pieces);
                if (q->kind == Part::Step) q->index = static_cast<std::uint16_t>(q->index + steps);
            }
            c.steps.push_back(s);
        }
        part.kind = Part::Step;
        part.index = static_cast<std::uint16_t>(c.steps.size() - 1);
    } else if (is_pending(x) || !x->complex()) {
        part.kind = Part::Real;
        part.index = static_cast<std::uint16_t>(c.pieces.size());
        c.pieces.push_back(operand_expression(x));
    } else {
        part.kind = Part::Scalar;
        part.re = x->real_data()[0];
        part.im = x->imag_data()[0];
    }
    return part;
}

// Real expressions over one list of nodes, built step by step.
class Builder {
public:
    explicit Builder(std::size_t n) { all_.n = n; }

    std::uint16_t scalar(double v) {
        FusedNode node;
        node.op = FusedOp::Scalar;
        node.value = v;
        return add(node);
    }
    std::uint16_t op(FusedOp op, std::uint16_t a, std::uint16_t b) {
        FusedNode node;
        node.op = op;
        node.a = a;
        node.b = b;
        return add(node);
    }
    // A real operand's expression; its root.
    std::uint16_t piece(const Fused& p) {
        const auto base = static_cast<std::uint16_t>(all_.nodes.size());
        for (FusedNode node : p.nodes) {
            node.a = static_cast<std::uint16_t>(node.a + base);
            node.b = static_cast<std::uint16_t>(node.b + base);
            all_.nodes.push_back(node);
        }
        for (const auto& b : p.buffers)
            if (std::find(all_.buffers.begin(), all_.buffers.end(), b) == all_.buffers.end()) all_.buffers.push_back(b);
        return static_cast<std::uint16_t>(all_.nodes.size() - 1);
    }

    // The expression whose value is node root: the nodes it reads, in
    // order, and the buffers of their leaves.
    Fused expression(std::uint16_t root) const {
        std::vector<char> needed(root + 1u, 0);
        needed[root] = 1;
        for (std::size_t k = root + 1u; k-- > 0;) {
            if (!needed[k]) continue;
            const FusedNode& node = all_.nodes[k];
            if (node.op == FusedOp::Leaf || node.op == FusedOp::Scalar) continue;
            needed[node.a] = 1;
            if (!is_unary(node.op)) needed[node.b] = 1;
        }
        Fused f;
        f.n = all_.n;
        std::vector<std::uint16_t> at(root + 1u, 0);
        for (std::size_t k = 0; k <= root; ++k) {
            if (!needed[k]) continue;
            FusedNode node = all_.nodes[k];
            node.a = at[node.a];
            node.b = at[node.b];
            at[k] = static_cast<std::uint16_t>(f.nodes.size());
            f.nodes.push_back(node);
            if (node.op == FusedOp::Leaf)
                for (const auto& b : all_.buffers)
                    if (b->data() == node.data && std::find(f.buffers.begin(), f.buffers.end(), b) == f.buffers.end())
                        f.buffers.push_back(b);
        }
        return f;
    }

    // Whether every value of node root is zero (+0 or -0), looked at a block
    // at a time up to the first that is not.
    bool all_zero(std::uint16_t root) const {
        const Fused f = expression(root);
        constexpr std::size_t part = 4096;
        std::vector<double> values(std::min(part, f.n));
        for (std::size_t first = 0; first < f.n; first += part) {
            const std::size_t last = std::min(f.n, first + part);
            evaluate_range(f, first, last, values.data());
            for (std::size_t i = 0; i < last - first; ++i)
                if (values[i] != 0) return false;
        }
        return true;
    }

private:
    static bool is_unary(FusedOp op) { return op >= FusedOp::Square; }
    std::uint16_t add(const FusedNode& node) {
        all_.nodes.push_back(node);
        return static_cast<std::uint16_t>(all_.nodes.size() - 1);
    }
    Fused all_;
};

// A step's value as nodes: its real parts, and its imaginary parts or none
// when it is real.
struct Value {
    std::uint16_t re = 0;
    int im = -1;
};

// The value of the last step.
Value build(Builder& b, const FusedComplex& c) {
    std::vector<int> piece_root(c.pieces.size(), -1);
    std::vector<Value> steps;
    steps.reserve(c.steps.size());
    auto value_of = [&](const Part& part) {
        Value v;
        switch (part.kind) {
            case Part::Real:
                if (piece_root[part.index] < 0) piece_root[part.index] = b.piece(c.pieces[part.index]);
                v.re = static_cast<std::uint16_t>(piece_root[part.index]);
                break;
            case Part::Scalar:
                v.re = b.scalar(part.re);
                v.im = b.scalar(part.im);
                break;
            case Part::Step: v = steps[part.index]; break;
        }
        return v;
    };
    for (const FusedComplex::Step& s : c.steps) {
        const Value x = value_of(s.a), y = value_of(s.b);
        Value r;
        if (x.im < 0 && y.im < 0) {
            // Two real operands: a real operation.
            r.re = b.op(s.op, x.re, y.re);
        } else {
            const std::uint16_t p = x.re, u = y.re;
            const std::uint16_t q = x.im < 0 ? b.scalar(0.0) : static_cast<std::uint16_t>(x.im);
            const std::uint16_t v = y.im < 0 ? b.scalar(0.0) : static_cast<std::uint16_t>(y.im);
            std::uint16_t im;
            if (s.op == FusedOp::Times) {
                // (p + qi)(u + vi) = (pu - qv) + (pv + qu)i
                r.re = b.op(FusedOp::Minus, b.op(FusedOp::Times, p, u), b.op(FusedOp::Times, q, v));
                im = b.op(FusedOp::Plus, b.op(FusedOp::Times, p, v), b.op(FusedOp::Times, q, u));
            } else {
                // (p + qi) +- (u + vi) = (p + sign u) + (q + sign v)i
                const std::uint16_t sign = b.scalar(s.op == FusedOp::Minus ? -1.0 : 1.0);
                r.re = b.op(FusedOp::Plus, p, b.op(FusedOp::Times, sign, u));
                im = b.op(FusedOp::Plus, q, b.op(FusedOp::Times, sign, v));
            }
            if (!b.all_zero(im)) r.im = im;
        }
        steps.push_back(r);
    }
    return steps.back();
}

}  // namespace

std::shared_ptr<Fused> fused_complex(FusedOp op, mxArray* a, mxArray* b, std::size_t n) {
    if (a == b) return nullptr;
    // A log or sqrt whose argument's signs are not known yet is computed
    // first: it may be complex.
    settle_sign(a);
    settle_sign(b);
    // A complex array computed already takes the formulas at once; a pending
    // complex value is looked at before complex(), which would compute it.
    auto complex_part = [](const mxArray* x) { return is_pending_complex(x) || (!is_pending(x) && x->complex()); };
    auto usable = [](const mxArray* x) { return is_pending(x) || !x->complex() || x->numel() == 1; };
    if (!usable(a) || !usable(b) || (!complex_part(a) && !complex_part(b))) return nullptr;
    const std::size_t nodes = node_count(a) + node_count(b) + step_nodes;
    if (nodes > max_fused_nodes) return nullptr;
    auto c = std::make_shared<FusedComplex>();
    FusedComplex::Step step;
    step.op = op;
    step.a = take_part(*c, a);
    step.b = take_part(*c, b);
    c->steps.push_back(step);
    c->nodes = nodes;
    auto f = std::make_shared<Fused>();
    f->n = n;
    f->complex = std::move(c);
    return f;
}

std::shared_ptr<Fused> fused_angle(mxArray* a) {
    settle_sign(a);
    if (!is_pending(a) || node_count(a) + angle_nodes > max_fused_nodes) return nullptr;
    Builder b(a->pending->n);
    Value v;
    if (is_pending_complex(a)) {
        v = build(b, *a->pending->complex);
    } else {
        v.re = b.piece(*a->pending);
    }
    const std::uint16_t y = v.im < 0 ? b.scalar(0.0) : static_cast<std::uint16_t>(v.im);
    auto f = std::make_shared<Fused>(b.expression(b.op(FusedOp::Atan2, y, v.re)));
    a->pending.reset();
    return f;
}

void compute_complex(mxArray* a) {
    const Fused& f = *a->pending;
    Builder b(f.n);
    const Value v = build(b, *f.complex);
    std::shared_ptr<Buffer> re = Buffer::uninitialized(f.n), im;
    evaluate(b.expression(v.re), re->data());
    if (v.im >= 0) {
        im = Buffer::uninitialized(f.n);
        evaluate(b.expression(static_cast<std::uint16_t>(v.im)), im->data());
    }
    a->re = std::move(re);
    a->im = std::move(im);
    a->pending.reset();
}

void force_complex(const mxArray* a) {
    if (is_pending_complex(a)) force(a);
}

}  // namespace wd
