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

#include "standin/runtime/expression/pending.h"

namespace wd::expression {

namespace {

// Nodes a step may add: a constant for each operand (a zero imaginary part,
// or the second of a complex scalar's), the sign of a sum or difference, and
// six operations.
constexpr std::size_t step_nodes = 11;
// Nodes angle adds: a zero imaginary part and the atan2.
constexpr std::size_t angle_nodes = 2;

std::int16_t add_piece(Chain& c, Nodes piece) {
    c.pieces.push_back(std::move(piece));
    return static_cast<std::int16_t>(c.pieces.size() - 1);
}

// The part an operand gives a step; its pieces and steps are copied into p.
Part take_part(Pending& p, const mxArray* x) {
    Chain& c = p.chain;
    Part part;
    if (is_pending_complex(x)) {
        const Pending& from = pending_of(x);
        const std::size_t pieces = c.pieces.size(), steps = c.steps.size();
        for (const Nodes& piece : from.chain.pieces) {
            Nodes copy;
            append(copy, p, piece, from);
            c.pieces.push_back(std::move(copy));
        }
        for (Step s : from.chain.steps) {
            for (Part* q : {&s.a, &s.b}) {
                if (q->step) {
                    q->index = static_cast<std::uint16_t>(q->index + steps);
                } else {
                    q->re = static_cast<std::int16_t>(q->re + pieces);
                    if (q->im >= 0) q->im = static_cast<std::int16_t>(q->im + pieces);
                }
            }
            c.steps.push_back(s);
        }
        part.step = true;
        part.index = static_cast<std::uint16_t>(c.steps.size() - 1);
        return part;
    }
    Nodes re;
    append_real(re, p, x);
    part.re = add_piece(c, std::move(re));
    if (!is_pending(x) && x->im) {
        Nodes im;
        append_imag(im, p, x);
        part.im = add_piece(c, std::move(im));
    }
    return part;
}

// Real expressions over one list of nodes, built step by step, reading the
// buffers of one pending value.
class Builder {
public:
    explicit Builder(const Pending& p) : p_(p) {}

    std::uint16_t constant(double v) { return add_constant(all_, v); }
    std::uint16_t op(Op op, std::uint16_t a, std::uint16_t b) { return add_operation(all_, op, a, b); }
    // A piece's nodes (whose leaves read p's buffers already); its root.
    std::uint16_t piece(const Nodes& nodes) {
        const auto base = static_cast<std::uint16_t>(all_.size());
        for (Node node : nodes) {
            if (node.kind == Node::Operation) {
                node.a = static_cast<std::uint16_t>(node.a + base);
                node.b = static_cast<std::uint16_t>(node.b + base);
            }
            all_.push_back(node);
        }
        return static_cast<std::uint16_t>(all_.size() - 1);
    }

    // The expression whose value is node root: the nodes it reads, in order.
    Nodes expression(std::uint16_t root) const {
        std::vector<char> needed(root + 1u, 0);
        needed[root] = 1;
        for (std::size_t k = root + 1u; k-- > 0;) {
            if (!needed[k] || all_[k].kind != Node::Operation) continue;
            needed[all_[k].a] = 1;
            needed[all_[k].b] = 1;
        }
        Nodes e;
        std::vector<std::uint16_t> at(root + 1u, 0);
        for (std::size_t k = 0; k <= root; ++k) {
            if (!needed[k]) continue;
            Node node = all_[k];
            if (node.kind == Node::Operation) {
                node.a = at[node.a];
                node.b = at[node.b];
            }
            at[k] = static_cast<std::uint16_t>(e.size());
            e.push_back(node);
        }
        return e;
    }

    // Whether every value of node root is zero (+0 or -0), looked at a block
    // at a time up to the first that is not.
    bool all_zero(std::uint16_t root) const {
        const Nodes e = expression(root);
        constexpr std::size_t part = 4096;
        std::vector<double> values(std::min(part, p_.n));
        for (std::size_t first = 0; first < p_.n; first += part) {
            const std::size_t last = std::min(p_.n, first + part);
            evaluate_nodes(p_, e, false, first, last, values.data());
            for (std::size_t i = 0; i < last - first; ++i)
                if (values[i] != 0) return false;
        }
        return true;
    }

private:
    const Pending& p_;
    Nodes all_;
};

// A step's value as nodes: its real parts, and its imaginary parts or none
// when it is real.
struct Value {
    std::uint16_t re = 0;
    int im = -1;
};

// The value of the last step.
Value build(Builder& b, const Chain& c) {
    std::vector<int> piece_root(c.pieces.size(), -1);
    std::vector<Value> steps;
    steps.reserve(c.steps.size());
    auto root = [&](std::int16_t piece) {
        if (piece_root[piece] < 0) piece_root[piece] = b.piece(c.pieces[piece]);
        return static_cast<std::uint16_t>(piece_root[piece]);
    };
    auto value_of = [&](const Part& part) {
        if (part.step) return steps[part.index];
        Value v;
        v.re = root(part.re);
        if (part.im >= 0) v.im = root(part.im);
        return v;
    };
    for (const Step& s : c.steps) {
        const Value x = value_of(s.a), y = value_of(s.b);
        Value r;
        if (x.im < 0 && y.im < 0) {
            // Two real operands: a real operation.
            r.re = b.op(s.op, x.re, y.re);
        } else {
            const std::uint16_t p = x.re, u = y.re;
            const std::uint16_t q = x.im < 0 ? b.constant(0.0) : static_cast<std::uint16_t>(x.im);
            const std::uint16_t v = y.im < 0 ? b.constant(0.0) : static_cast<std::uint16_t>(y.im);
            std::uint16_t im;
            if (s.op == Op::Times) {
                // (p + qi)(u + vi) = (pu - qv) + (pv + qu)i
                r.re = b.op(Op::Minus, b.op(Op::Times, p, u), b.op(Op::Times, q, v));
                im = b.op(Op::Plus, b.op(Op::Times, p, v), b.op(Op::Times, q, u));
            } else {
                // (p + qi) +- (u + vi) = (p + sign u) + (q + sign v)i
                const std::uint16_t sign = b.constant(s.op == Op::Minus ? -1.0 : 1.0);
                r.re = b.op(Op::Plus, p, b.op(Op::Times, sign, u));
                im = b.op(Op::Plus, q, b.op(Op::Times, sign, v));
            }
            if (!b.all_zero(im)) r.im = im;
        }
        steps.push_back(r);
    }
    return steps.back();
}

// Drops the buffers no node of p reads any more.
void drop_unread(Pending& p) {
    std::vector<std::shared_ptr<Buffer>> kept;
    std::vector<std::uint16_t> at(p.buffers.size(), 0);
    std::vector<char> read(p.buffers.size(), 0);
    for (const Node& node : p.nodes)
        if (node.kind == Node::Leaf) read[node.buffer] = 1;
    for (std::size_t i = 0; i < p.buffers.size(); ++i)
        if (read[i]) {
            at[i] = static_cast<std::uint16_t>(kept.size());
            kept.push_back(p.buffers[i]);
        }
    for (Node& node : p.nodes)
        if (node.kind == Node::Leaf) node.buffer = at[node.buffer];
    p.buffers = std::move(kept);
}

}  // namespace

std::shared_ptr<Pending> complex_step(Op op, const mxArray* a, const mxArray* b, std::size_t n) {
    const std::size_t nodes = node_count(a) + node_count(b) + step_nodes;
    if (nodes > max_nodes) return nullptr;
    auto p = std::make_shared<Pending>();
    p->n = n;
    p->complex = true;
    Step step;
    step.op = op;
    step.a = take_part(*p, a);
    step.b = take_part(*p, b);
    p->chain.steps.push_back(step);
    p->chain.nodes = nodes;
    return p;
}

std::shared_ptr<Pending> phases_of(const mxArray* a) {
    if (!is_pending(a) || is_sign_unchecked(a) || node_count(a) + angle_nodes > max_nodes) return nullptr;
    const Pending& from = pending_of(a);
    auto p = std::make_shared<Pending>();
    p->n = from.n;
    p->buffers = from.buffers;
    Builder b(*p);
    Value v;
    if (from.complex) v = build(b, from.chain);
    else v.re = b.piece(from.nodes);
    const std::uint16_t y = v.im < 0 ? b.constant(0.0) : static_cast<std::uint16_t>(v.im);
    p->nodes = b.expression(b.op(Op::Atan2, y, v.re));
    drop_unread(*p);
    return p;
}

void compute_chain(const Pending& p, std::shared_ptr<Buffer>& re, std::shared_ptr<Buffer>& im) {
    Builder b(p);
    const Value v = build(b, p.chain);
    re = Buffer::uninitialized(p.n);
    evaluate_all(p, b.expression(v.re), false, re->data());
    im.reset();
    if (v.im >= 0) {
        im = Buffer::uninitialized(p.n);
        evaluate_all(p, b.expression(static_cast<std::uint16_t>(v.im)), false, im->data());
    }
}

}  // namespace wd::expression
