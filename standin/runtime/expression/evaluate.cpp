// Computing pending values: block by block, each block's intermediate values
// in a few scratch rows that stay in cache, the blocks spread over the pool's
// threads. Leaves are read where their operands stored them (bytes a block
// at a time); an operand's doubles take the values in place only when
// nothing else holds them.
#include <algorithm>
#include <atomic>

#include "standin/runtime/expression/pending.h"
#include "standin/runtime/threads.h"

namespace wd::expression {

namespace {

// Elements per block: the expression's intermediate values stay in cache.
constexpr std::size_t block = 512;

}  // namespace

bool evaluate_nodes(const Pending& p, const Nodes& nodes, bool sign_unchecked, std::size_t first, std::size_t last,
                    double* out) {
    const std::size_t count = nodes.size();
    // Per node: where its values for the current block are, and whether they
    // are one scalar. Computed values (and leaves read from bytes) share a
    // few scratch rows: a row is free again after the last node that reads it.
    struct Work {
        std::vector<double> scratch;
        std::vector<const double*> at, doubles;
        std::vector<const std::uint8_t*> bytes;
        std::vector<char> scalar;
        std::vector<std::uint16_t> last_use, row, free_rows;
    };
    thread_local Work work;
    // Plain references: a thread-local is looked up once, not at each use.
    std::vector<double>& scratch = work.scratch;
    std::vector<const double*>& at = work.at;
    std::vector<const double*>& doubles = work.doubles;
    std::vector<const std::uint8_t*>& bytes = work.bytes;
    std::vector<char>& scalar = work.scalar;
    std::vector<std::uint16_t>& last_use = work.last_use;
    std::vector<std::uint16_t>& row = work.row;
    std::vector<std::uint16_t>& free_rows = work.free_rows;
    at.assign(count, nullptr);
    doubles.assign(count, nullptr);
    bytes.assign(count, nullptr);
    scalar.assign(count, 0);
    last_use.assign(count, 0);
    row.assign(count, 0);
    free_rows.clear();
    // Whether a node's values sit in a scratch row.
    auto in_row = [&](std::size_t k) {
        return nodes[k].kind == Node::Operation || (nodes[k].kind == Node::Leaf && bytes[k]);
    };
    for (std::size_t k = 0; k < count; ++k) {
        const Node& node = nodes[k];
        if (node.kind == Node::Leaf) {
            const Buffer& b = *p.buffers[node.buffer];
            if (const std::uint8_t* y = b.bytes()) bytes[k] = y + node.offset;
            else doubles[k] = b.doubles() + node.offset;
        } else if (node.kind == Node::Operation) {
            last_use[node.a] = static_cast<std::uint16_t>(k);
            last_use[node.b] = static_cast<std::uint16_t>(k);
        }
    }
    std::uint16_t rows = 0;
    for (std::size_t k = 0; k + 1 < count; ++k) {
        if (!in_row(k)) continue;
        // A row is taken before the operands' rows are given back, so a node
        // never writes over the values it reads.
        if (free_rows.empty()) {
            row[k] = rows++;
        } else {
            row[k] = free_rows.back();
            free_rows.pop_back();
        }
        const Node& node = nodes[k];
        if (node.kind != Node::Operation) continue;  // reads no node
        if (in_row(node.a) && last_use[node.a] == k) free_rows.push_back(row[node.a]);
        if (node.b != node.a && in_row(node.b) && last_use[node.b] == k) free_rows.push_back(row[node.b]);
    }
    if (scratch.size() < std::size_t{rows} * block) scratch.resize(std::size_t{rows} * block);
    for (std::size_t start = first; start < last; start += block) {
        const std::size_t len = std::min(block, last - start);
        double* const to = out + (start - first);
        for (std::size_t k = 0; k < count; ++k) {
            const Node& node = nodes[k];
            // The value goes straight out; intermediates to scratch.
            double* const dst = k + 1 == count ? to : scratch.data() + row[k] * block;
            if (node.kind == Node::Constant) {
                at[k] = &node.constant;
                scalar[k] = 1;
            } else if (node.kind == Node::Leaf && doubles[k]) {
                at[k] = doubles[k] + start;
                scalar[k] = 0;
            } else if (node.kind == Node::Leaf) {
                const std::uint8_t* from = bytes[k] + start;
                for (std::size_t i = 0; i < len; ++i) dst[i] = from[i];
                at[k] = dst;
                scalar[k] = 0;
            } else {
                // A negative value makes the result complex: stop here.
                if (k + 1 == count && sign_unchecked && any_negative(at[node.a], scalar[node.a] ? 1 : len))
                    return false;
                operation(node.op).block(dst, at[node.a], scalar[node.a], at[node.b], scalar[node.b], len);
                at[k] = dst;
                scalar[k] = 0;
            }
        }
        if (at[count - 1] != to)
            for (std::size_t i = 0; i < len; ++i) to[i] = scalar[count - 1] ? at[count - 1][0] : at[count - 1][i];
    }
    return true;
}

bool evaluate_all(const Pending& p, const Nodes& nodes, bool sign_unchecked, double* out) {
    std::atomic<bool> whole{true};
    parallel_for(p.n, nodes.size(), [&](std::size_t first, std::size_t last) {
        if (whole.load(std::memory_order_relaxed) &&
            !evaluate_nodes(p, nodes, sign_unchecked, first, last, out + first))
            whole.store(false, std::memory_order_relaxed);
    });
    return whole.load();
}

namespace {

// The values of a large uint8 or logical result, kept as bytes (whole
// numbers 0..255, or 0 and 1).
std::shared_ptr<Buffer> evaluate_bytes(const Pending& p, bool logical) {
    std::shared_ptr<Buffer> out = Buffer::uninitialized_bytes(p.n);
    std::uint8_t* const to = out->bytes();
    parallel_for(p.n, p.nodes.size(), [&](std::size_t first, std::size_t last) {
        double values[block];
        for (std::size_t start = first; start < last; start += block) {
            const std::size_t len = std::min(block, last - start);
            evaluate_nodes(p, p.nodes, false, start, start + len, values);
            if (logical) truth_bytes(values, to + start, len);
            else narrow_to_bytes(values, to + start, len);
        }
    });
    return out;
}

// The buffer a pending real value's doubles go to: a leaf's own when
// nothing else holds it and it is read from its start for every element
// (each block reads its elements before the block's values are written),
// else a new one. Not when the evaluation may stop part way.
std::shared_ptr<Buffer> destination(const Pending& p) {
    if (!p.sign_unchecked)
        for (const Node& node : p.nodes) {
            if (node.kind != Node::Leaf || node.offset != 0) continue;
            const std::shared_ptr<Buffer>& b = p.buffers[node.buffer];
            if (!b->bytes() && b->size() == p.n && exclusive(b)) return b;
        }
    return Buffer::uninitialized(p.n);
}

}  // namespace

namespace {

// The variables of this thread whose values are still pending: each holds
// the buffers its value reads until it is computed or released.
thread_local std::vector<const mxArray*> held_pending;

void unlist(const mxArray* a) {
    const auto at = std::find(held_pending.begin(), held_pending.end(), a);
    if (at != held_pending.end()) held_pending.erase(at);
}

// Whether a pending value reads the storage of `target`.
bool reads_storage(const Pending& p, const Buffer* target) {
    return std::any_of(p.buffers.begin(), p.buffers.end(),
                       [&](const std::shared_ptr<Buffer>& b) { return b->storage() == target; });
}

// The values a pending value alone keeps alive: the storage of its buffers
// that nothing else holds.
std::size_t pinned(const Pending& p) {
    std::size_t n = 0;
    for (const std::shared_ptr<Buffer>& b : p.buffers)
        if (exclusive(b)) n += b->storage_size();
    return n;
}

}  // namespace

void evaluate(const mxArray* c) {
    auto* a = const_cast<mxArray*>(c);
    if (!is_pending(a)) return;
    unlist(a);
    const Pending& p = *a->pending;
    std::shared_ptr<Buffer> re, im;
    if (p.complex) {
        compute_chain(p, re, im);
    } else if ((a->cls == mxUINT8_CLASS || a->cls == mxLOGICAL_CLASS) && p.n >= fuse_threshold) {
        re = evaluate_bytes(p, a->cls == mxLOGICAL_CLASS);
    } else if (p.nodes.size() == 1 && p.nodes[0].kind == Node::Leaf && p.buffers[p.nodes[0].buffer]->doubles()) {
        // The values of a leaf itself: its doubles, shared.
        const Node& leaf = p.nodes[0];
        const std::shared_ptr<Buffer>& b = p.buffers[leaf.buffer];
        re = leaf.offset == 0 && b->size() == p.n ? b : Buffer::view(b, leaf.offset, p.n);
    } else {
        re = destination(p);
        if (!evaluate_all(p, p.nodes, p.sign_unchecked, re->data())) {
            // A negative value under the log or sqrt: its argument's values,
            // then the complex result one operation at a time.
            Nodes argument = p.nodes;
            const Op op = argument.back().op;
            argument.pop_back();
            evaluate_all(p, argument, false, re->data());
            mxArray* x = create(mxDOUBLE_CLASS, Shape());
            x->shape = a->shape;
            x->re = std::move(re);
            mxArray* result = complex_unary(op, x);
            re = std::move(result->re);
            im = std::move(result->im);
            destroy(result);
        }
    }
    a->re = std::move(re);
    a->im = std::move(im);
    a->pending.reset();
}

void to_hold(const mxArray* a) {
    // A real double value stays pending in its variable: it is computed by
    // the first use that needs it stored (an index that is not a run of it,
    // a host function, a save, a return), or inside the pass of a later
    // element-wise statement, or before what it reads is overwritten. One
    // that alone keeps more values alive than it has is computed now, and
    // they go.
    if (is_pending(a) && !is_pending_complex(a) && !is_sign_unchecked(a) && a->cls == mxDOUBLE_CLASS &&
        pinned(pending_of(a)) <= a->numel()) {
        if (std::find(held_pending.begin(), held_pending.end(), a) == held_pending.end()) held_pending.push_back(a);
        return;
    }
    evaluate(a);
}

void read_held(const mxArray* a) {
    if (held_pending.empty() || std::find(held_pending.begin(), held_pending.end(), a) == held_pending.end()) return;
    const Nodes& nodes = pending_of(a).nodes;
    const bool costly = std::any_of(nodes.begin(), nodes.end(), [](const Node& node) {
        return node.kind == Node::Operation && (node.op == Op::Atan2 || node.op == Op::Cos || node.op == Op::Exp ||
                                                node.op == Op::Log || node.op == Op::Power);
    });
    if (costly) evaluate(a);
}

void forget(const mxArray* a) {
    if (!held_pending.empty()) unlist(a);
}

void settle_readers(const std::shared_ptr<Buffer>& target, const mxArray* except) {
    if (!target || held_pending.empty()) return;
    const Buffer* storage = target->storage();
    std::vector<const mxArray*> readers;
    for (const mxArray* a : held_pending)
        if (a != except && reads_storage(pending_of(a), storage)) readers.push_back(a);
    for (const mxArray* a : readers) evaluate(a);
}

bool evaluate_range(const mxArray* a, std::size_t first, std::size_t last, double* out) {
    if (!is_pending(a) || is_pending_complex(a)) return false;
    const Pending& p = pending_of(a);
    return evaluate_nodes(p, p.nodes, p.sign_unchecked, first, last, out);
}

mxArray* rebase(const mxArray* a, std::size_t offset, const Shape& shape) {
    // A small part of a variable (a plane of a stack) is read as a part of
    // its stored values when computing them again for each part would cost.
    if (2 * shape.numel() <= a->numel()) read_held(a);
    if (!is_pending(a) || is_pending_complex(a) || is_sign_unchecked(a)) return nullptr;
    auto p = std::make_shared<Pending>(pending_of(a));
    p->n = shape.numel();
    for (Node& node : p->nodes)
        if (node.kind == Node::Leaf) node.offset += offset;
    return make_pending(a->cls, shape, std::move(p));
}

bool may_write_in_place(const mxArray* value, const std::shared_ptr<Buffer>& target, std::size_t offset) {
    if (!is_pending(value) || is_pending_complex(value) || is_sign_unchecked(value)) return false;
    const Pending& p = pending_of(value);
    long holders = 1;  // the array that owns target
    for (std::uint16_t i = 0; i < p.buffers.size(); ++i) {
        const std::shared_ptr<Buffer>& b = p.buffers[i];
        if (b->storage() != target.get()) continue;
        // A view anyone else holds would see the new values.
        if (b != target && b.use_count() != 1) return false;
        for (const Node& node : p.nodes) {
            if (node.kind != Node::Leaf || node.buffer != i) continue;
            const std::size_t from = b->storage_offset() + node.offset;
            const bool same = from == offset, apart = from + p.n <= offset || offset + p.n <= from;
            if (!same && !apart) return false;
        }
        ++holders;
    }
    return target.use_count() == holders;
}

void write_into(mxArray* value, double* out) {
    const Pending& p = pending_of(value);
    evaluate_all(p, p.nodes, false, out);
    unlist(value);
    value->pending.reset();
}

}  // namespace wd::expression
