// Pending values made from operands: leaves over their stored values,
// constants, and the expressions of pending operands taken in.
#include <algorithm>
#include <cstring>

#include "standin/runtime/expression/pending.h"

namespace wd::expression {

std::uint16_t hold_buffer(Pending& p, const std::shared_ptr<Buffer>& b) {
    const auto at = std::find(p.buffers.begin(), p.buffers.end(), b);
    if (at != p.buffers.end()) return static_cast<std::uint16_t>(at - p.buffers.begin());
    p.buffers.push_back(b);
    return static_cast<std::uint16_t>(p.buffers.size() - 1);
}

namespace {

bool same_node(const Node& x, const Node& y) {
    if (x.kind != y.kind) return false;
    switch (x.kind) {
        case Node::Leaf: return x.buffer == y.buffer && x.offset == y.offset;
        // The same bits: -0 is not 0, and a NaN matches its own pattern.
        case Node::Constant: return std::memcmp(&x.constant, &y.constant, sizeof(double)) == 0;
        case Node::Operation: return x.op == y.op && x.a == y.a && x.b == y.b;
    }
    return false;
}

// The index of a node equal to `node` among the first `count` of `to`, or
// `count` when there is none.
std::uint16_t find_node(const Nodes& to, std::size_t count, const Node& node) {
    for (std::size_t k = 0; k < count; ++k)
        if (same_node(to[k], node)) return static_cast<std::uint16_t>(k);
    return static_cast<std::uint16_t>(count);
}

}  // namespace

std::uint16_t append(Nodes& to, Pending& p, const Nodes& from, const Pending& owner) {
    // A node that is already there (the same operand read twice, or a
    // variable two statements share) is taken, not added again: it computes
    // the same values, once. The value itself is always added, so that it is
    // the last node.
    std::vector<std::uint16_t> at(from.size());
    for (std::size_t k = 0; k < from.size(); ++k) {
        Node node = from[k];
        if (node.kind == Node::Leaf) {
            node.buffer = hold_buffer(p, owner.buffers[node.buffer]);
        } else if (node.kind == Node::Operation) {
            node.a = at[node.a];
            node.b = at[node.b];
        }
        const std::uint16_t found =
            k + 1 == from.size() ? static_cast<std::uint16_t>(to.size()) : find_node(to, to.size(), node);
        if (found == to.size()) to.push_back(node);
        at[k] = found;
    }
    return at.back();
}

std::uint16_t add_operation(Nodes& to, Op op, std::uint16_t a, std::uint16_t b) {
    Node node;
    node.kind = Node::Operation;
    node.op = op;
    node.a = a;
    node.b = operation(op).arity == 2 ? b : a;
    to.push_back(node);
    return static_cast<std::uint16_t>(to.size() - 1);
}

std::uint16_t add_constant(Nodes& to, double v) {
    Node node;
    node.kind = Node::Constant;
    node.constant = v;
    const std::uint16_t found = find_node(to, to.size(), node);
    if (found == to.size()) to.push_back(node);
    return found;
}

namespace {
std::uint16_t add_leaf(Nodes& to, Pending& p, const std::shared_ptr<Buffer>& b) {
    Node node;
    node.kind = Node::Leaf;
    node.buffer = hold_buffer(p, b);
    const std::uint16_t found = find_node(to, to.size(), node);
    if (found == to.size()) to.push_back(node);
    return found;
}
}  // namespace

std::uint16_t append_real(Nodes& to, Pending& p, const mxArray* a) {
    // A pending value of one element stands for every element: it is
    // computed into a constant.
    read_held(a);
    if (is_pending(a) && a->numel() > 1) return append(to, p, pending_of(a).nodes, pending_of(a));
    if (a->numel() == 1) return add_constant(to, real_value(a, 0));
    return add_leaf(to, p, a->re);
}

std::uint16_t append_imag(Nodes& to, Pending& p, const mxArray* a) {
    if (a->numel() == 1) return add_constant(to, a->im->doubles()[0]);
    return add_leaf(to, p, a->im);
}

std::size_t node_count(const mxArray* a) {
    if (!is_pending(a)) return 1;
    const Pending& p = pending_of(a);
    return p.complex ? p.chain.nodes : p.nodes.size();
}

const Pending& pending_of(const mxArray* a) { return *a->pending; }

bool is_pending(const mxArray* a) { return a && a->pending != nullptr; }

bool is_pending_complex(const mxArray* a) { return is_pending(a) && a->pending->complex; }

bool is_sign_unchecked(const mxArray* a) { return is_pending(a) && a->pending->sign_unchecked; }

mxArray* make_pending(mxClassID cls, const Shape& shape, std::shared_ptr<Pending> p) {
    return create_pending(cls, shape, std::move(p));
}

}  // namespace wd::expression
