// Pending values made from operands: leaves over their stored values,
// constants, and the expressions of pending operands taken in.
#include <algorithm>

#include "standin/runtime/expression/pending.h"

namespace wd::expression {

std::uint16_t hold_buffer(Pending& p, const std::shared_ptr<Buffer>& b) {
    const auto at = std::find(p.buffers.begin(), p.buffers.end(), b);
    if (at != p.buffers.end()) return static_cast<std::uint16_t>(at - p.buffers.begin());
    p.buffers.push_back(b);
    return static_cast<std::uint16_t>(p.buffers.size() - 1);
}

std::uint16_t append(Nodes& to, Pending& p, const Nodes& from, const Pending& owner) {
    const auto base = static_cast<std::uint16_t>(to.size());
    for (Node node : from) {
        if (node.kind == Node::Leaf) {
            node.buffer = hold_buffer(p, owner.buffers[node.buffer]);
        } else if (node.kind == Node::Operation) {
            node.a = static_cast<std::uint16_t>(node.a + base);
            node.b = static_cast<std::uint16_t>(node.b + base);
        }
        to.push_back(node);
    }
    return static_cast<std::uint16_t>(to.size() - 1);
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
    to.push_back(node);
    return static_cast<std::uint16_t>(to.size() - 1);
}

namespace {
std::uint16_t add_leaf(Nodes& to, Pending& p, const std::shared_ptr<Buffer>& b) {
    Node node;
    node.kind = Node::Leaf;
    node.buffer = hold_buffer(p, b);
    to.push_back(node);
    return static_cast<std::uint16_t>(to.size() - 1);
}
}  // namespace

std::uint16_t append_real(Nodes& to, Pending& p, const mxArray* a) {
    // A pending value of one element stands for every element: it is
    // computed into a constant.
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
