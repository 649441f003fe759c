/*
 * Builds element-wise expressions as flat node lists and computes them in blocks of 512 elements.
 * operand_expression turns an array into a small expression, and fused_unary and fused_binary join
 * those under a new last node, so operands come before the node that reads them. force and
 * force_to_keep take the finished list off an array; evaluate splits it over parallel_for, and
 * evaluate_range walks the nodes once per block. Intermediates go to per-thread scratch rows and
 * the last node writes directly to the output. A log or sqrt that meets a negative value ends the
 * real evaluation, and force then builds the complex result.
 */
#include "standin/runtime/fused.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "standin/runtime/threads.h"
#include "standin/runtime/vector_math.h"

namespace wd {

namespace {

// Elements per block: the expression's intermediate values stay in cache.
constexpr std::size_t block = 512;

// Operand indices are shifted by the nodes already present: with 3 nodes in `to`, an index of 1
// becomes 4. Leaves are shifted too, harmlessly, since nothing reads their a and b. `root` is the
// last node copied, because an expression's value is its last node. Only nodes and buffers carry
// over, not sign_unchecked, so a log or sqrt with unknown signs has to be settled before it is
// absorbed.
void append(Fused& to, Fused&& from, std::uint16_t& root) {
    const auto base = static_cast<std::uint16_t>(to.nodes.size());
    for (FusedNode node : from.nodes) {
        node.a = static_cast<std::uint16_t>(node.a + base);
        node.b = static_cast<std::uint16_t>(node.b + base);
        to.nodes.push_back(node);
    }
    root = static_cast<std::uint16_t>(to.nodes.size() - 1);
    // A buffer used by both expressions is kept once, which is enough to keep its leaves' pointers
    // valid.
    for (auto& b : from.buffers)
        if (std::find(to.buffers.begin(), to.buffers.end(), b) == to.buffers.end()) to.buffers.push_back(std::move(b));
}

// The operations one at a time do exactly these scalar operations, in
// WD_WIDE_VECTORS loops.
template <class F>
WD_WIDE_VECTORS void binary_block(double* out, const double* x, bool xs, const double* y, bool ys, std::size_t len,
                                  F f) {
    if (!xs && !ys)
        for (std::size_t i = 0; i < len; ++i) out[i] = f(x[i], y[i]);
    else if (!xs) {
        // Read once before the loop: a store through out might alias y, so y[0] would otherwise
        // have to be reloaded for each element.
        const double s = y[0];
        for (std::size_t i = 0; i < len; ++i) out[i] = f(x[i], s);
    } else if (!ys) {
        const double s = x[0];
        for (std::size_t i = 0; i < len; ++i) out[i] = f(s, y[i]);
    } else {
        for (std::size_t i = 0; i < len; ++i) out[i] = f(x[0], y[0]);
    }
}

template <class F>
WD_WIDE_VECTORS void unary_block(double* out, const double* x, bool xs, std::size_t len, F f) {
    if (xs)
        for (std::size_t i = 0; i < len; ++i) out[i] = f(x[0]);
    else
        for (std::size_t i = 0; i < len; ++i) out[i] = f(x[i]);
}

// exp, log and cos through the run-time's block functions.
void math_block(void (*values)(const double*, double*, std::size_t), double* out, const double* x, bool xs,
                std::size_t len) {
    // A scalar operand costs one call, its value then being copied over the block.
    if (xs) {
        double v;
        values(x, &v, 1);
        std::fill(out, out + len, v);
    } else {
        values(x, out, len);
    }
}

// atan2(y, x) through the run-time's block function; a scalar operand is
// spread over the block first.
void atan2_block(double* out, const double* y, bool ys, const double* x, bool xs, std::size_t len) {
    // With two scalars handled here, at most one operand is left to spread, so a single array
    // below is enough.
    if (ys && xs) {
        double v;
        atan2_values(y, x, &v, 1);
        std::fill(out, out + len, v);
        return;
    }
    // Holds one block, so len must not exceed 512; evaluate_range keeps to that.
    double spread[block];
    if (ys) {
        std::fill(spread, spread + len, y[0]);
        y = spread;
    } else if (xs) {
        std::fill(spread, spread + len, x[0]);
        x = spread;
    }
    atan2_values(y, x, out, len);
}

// For operations of one operand y is null and must not be read. xs and ys say that the pointer
// leads to a single value rather than len of them.
void node_block(const FusedNode& node, double* out, const double* x, bool xs, const double* y, bool ys,
                std::size_t len) {
    switch (node.op) {
        case FusedOp::Plus: binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p + q; }); break;
        case FusedOp::Minus: binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p - q; }); break;
        case FusedOp::Times: binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p * q; }); break;
        case FusedOp::Rdivide: binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p / q; }); break;
        case FusedOp::Power:
            binary_block(out, x, xs, y, ys, len, [](double p, double q) { return std::pow(p, q); });
            break;
        // The comparisons give 1.0 or 0.0 as doubles, so later nodes can calculate with them; with
        // a NaN operand these five all give 0.0.
        case FusedOp::Lt:
            binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p < q ? 1.0 : 0.0; });
            break;
        case FusedOp::Le:
            binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p <= q ? 1.0 : 0.0; });
            break;
        case FusedOp::Gt:
            binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p > q ? 1.0 : 0.0; });
            break;
        case FusedOp::Ge:
            binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p >= q ? 1.0 : 0.0; });
            break;
        case FusedOp::Eq:
            binary_block(out, x, xs, y, ys, len, [](double p, double q) { return p == q ? 1.0 : 0.0; });
            break;
        // The order matters: operand a is the y of atan2(y, x) and operand b its x.
        case FusedOp::Atan2: atan2_block(out, x, xs, y, ys, len); break;
        case FusedOp::Square: unary_block(out, x, xs, len, [](double v) { return v * v; }); break;
        case FusedOp::Abs: unary_block(out, x, xs, len, [](double v) { return std::fabs(v); }); break;
        case FusedOp::Cos: math_block(cos_values, out, x, xs, len); break;
        case FusedOp::Exp: math_block(exp_values, out, x, xs, len); break;
        case FusedOp::Log: math_block(log_values, out, x, xs, len); break;
        case FusedOp::Sqrt: unary_block(out, x, xs, len, [](double v) { return std::sqrt(v); }); break;
        case FusedOp::Floor: unary_block(out, x, xs, len, [](double v) { return std::floor(v); }); break;
        case FusedOp::Negate: unary_block(out, x, xs, len, [](double v) { return -v; }); break;
        // Operands need no calculation here: evaluate_range sets up their values itself.
        case FusedOp::Leaf:
        case FusedOp::Scalar:
        case FusedOp::ByteLeaf: break;
    }
}

// Depends on the order of FusedOp: an operation of two operands must stand between Plus and Atan2,
// or its second operand is neither tracked nor passed on.
bool is_binary(FusedOp op) { return op >= FusedOp::Plus && op <= FusedOp::Atan2; }

}  // namespace

Fused operand_expression(mxArray* a) {
    if (is_pending(a)) {
        // Moves the expression itself out, not just the pointer to it; the reset then leaves the
        // array no longer pending.
        Fused f = std::move(*a->pending);
        a->pending.reset();
        return f;
    }
    Fused f;
    f.n = a->numel();
    FusedNode leaf;
    // A single element is copied into the node, so no buffer has to be kept alive, and it combines
    // with operands of any length.
    if (f.n == 1) {
        leaf.op = FusedOp::Scalar;
        leaf.value = a->real_data()[0];
    } else if (const std::uint8_t* bytes = a->re->bytes()) {
        // Values kept as bytes are read as bytes, a block at a time.
        leaf.op = FusedOp::ByteLeaf;
        leaf.bytes = bytes;
        f.buffers.push_back(a->re);
    } else {
        leaf.op = FusedOp::Leaf;
        leaf.data = a->real_data();
        f.buffers.push_back(a->re);
    }
    f.nodes.push_back(leaf);
    return f;
}

// The extra 1 is the new node. x is taken by value, so an expression moved in is gone even when
// the result is null.
std::shared_ptr<Fused> fused_unary(FusedOp op, Fused x) {
    if (x.nodes.size() + 1 > max_fused_nodes) return nullptr;
    auto f = std::make_shared<Fused>();
    f->n = x.n;
    std::uint16_t ra = 0;
    append(*f, std::move(x), ra);
    FusedNode node;
    node.op = op;
    node.a = ra;
    f->nodes.push_back(node);
    return f;
}

std::shared_ptr<Fused> fused_binary(FusedOp op, Fused x, Fused y) {
    // Expressions of 30 and 17 nodes just fit, as 30 + 17 + 1 = 48; 30 and 18 give null. The limit
    // also keeps node indices far inside 16 bits.
    if (x.nodes.size() + y.nodes.size() + 1 > max_fused_nodes) return nullptr;
    auto f = std::make_shared<Fused>();
    // A scalar has n = 1, so a scalar with 5000 elements gives 5000.
    f->n = std::max(x.n, y.n);
    std::uint16_t ra = 0, rb = 0;
    append(*f, std::move(x), ra);
    append(*f, std::move(y), rb);
    FusedNode node;
    node.op = op;
    node.a = ra;
    node.b = rb;
    f->nodes.push_back(node);
    return f;
}

// A run of values at a time: a run without early exit vectorises.
WD_WIDE_VECTORS bool any_negative(const double* x, std::size_t n) {
    // With n = 2500 the runs are 0..1023, 1024..2047 and 2048..2499; a negative at 1030 is
    // reported once the second run ends. NaN and -0.0 do not count as negative, and an empty input
    // gives false.
    constexpr std::size_t run = 1024;
    for (std::size_t first = 0; first < n; first += run) {
        const std::size_t last = std::min(n, first + run);
        int negative = 0;
        for (std::size_t i = first; i < last; ++i) negative |= x[i] < 0;
        if (negative) return true;
    }
    return false;
}

bool evaluate(const Fused& f, double* out) {
    std::atomic<bool> whole{true};
    // Each range writes from out + first, as evaluate_range counts its output from zero. After one
    // range fails, ranges not yet begun are skipped, while those already running go on to their
    // own end.
    parallel_for(f.n, f.nodes.size(), [&](std::size_t first, std::size_t last) {
        if (whole.load(std::memory_order_relaxed) && !evaluate_range(f, first, last, out + first))
            whole.store(false, std::memory_order_relaxed);
    });
    return whole.load();
}

// f.nodes must not be empty, so a pending complex value cannot come here. When false is returned,
// blocks before the failing one have already been written.
bool evaluate_range(const Fused& f, std::size_t first, std::size_t last, double* out) {
    const std::size_t count = f.nodes.size();
    // Per node: where its values for the current block are, and whether
    // they are one scalar. Computed intermediates share a few scratch rows:
    // a row is free again after the last node that reads it.
    struct Work {
        // Row r takes the 512 doubles from r * block. The vectors keep their capacity between
        // calls on a thread, so repeated evaluations seldom allocate.
        std::vector<double> scratch;
        std::vector<const double*> at;
        std::vector<char> scalar;
        std::vector<std::uint16_t> last_use, row, free_rows;
    };
    thread_local Work work;
    // Plain references: a thread-local is looked up once, not at each use.
    std::vector<double>& scratch = work.scratch;
    std::vector<const double*>& at = work.at;
    std::vector<char>& scalar = work.scalar;
    std::vector<std::uint16_t>& last_use = work.last_use;
    std::vector<std::uint16_t>& row = work.row;
    std::vector<std::uint16_t>& free_rows = work.free_rows;
    at.assign(count, nullptr);
    scalar.assign(count, 0);
    last_use.assign(count, 0);
    row.assign(count, 0);
    free_rows.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const FusedNode& node = f.nodes[k];
        if (node.op == FusedOp::Leaf || node.op == FusedOp::Scalar || node.op == FusedOp::ByteLeaf) continue;
        // k rises, so the last write left here is the latest reader. Operands are skipped above
        // because their a and b are not real references.
        last_use[node.a] = static_cast<std::uint16_t>(k);
        if (is_binary(node.op)) last_use[node.b] = static_cast<std::uint16_t>(k);
    }
    std::uint16_t rows = 0;
    // The last node gets no row since it writes to the output. For sqrt(abs(x + y)) + 1 the sum
    // takes row 0, abs takes row 1 and frees 0, and sqrt takes 0 again: two rows serve three
    // intermediates.
    for (std::size_t k = 0; k + 1 < count; ++k) {
        const FusedNode& node = f.nodes[k];
        // These are read where they lie; a byte leaf does need a row, for its values converted to
        // doubles.
        if (node.op == FusedOp::Leaf || node.op == FusedOp::Scalar) continue;
        // A row is taken before the operands' rows are given back, so a
        // node never writes over the values it reads.
        if (free_rows.empty()) {
            row[k] = rows++;
        } else {
            row[k] = free_rows.back();
            free_rows.pop_back();
        }
        if (node.op == FusedOp::ByteLeaf) continue;  // reads no node
        auto release = [&](std::uint16_t operand) {
            const FusedOp op = f.nodes[operand].op;
            if (op != FusedOp::Leaf && op != FusedOp::Scalar && last_use[operand] == k)
                free_rows.push_back(row[operand]);
        };
        release(node.a);
        // When both operands are the same node its row is given back once; twice would let two
        // live values share it.
        if (is_binary(node.op) && node.b != node.a) release(node.b);
    }
    // Sized before any block runs, because `at` holds pointers into scratch that a resize would
    // leave dangling.
    if (scratch.size() < std::size_t{rows} * block) scratch.resize(std::size_t{rows} * block);
    // For first = 1000 and last = 2000 the blocks are 1000..1511 and 1512..1999, written at out +
    // 0 and out + 512. Leaves are indexed by start, the output by start - first.
    for (std::size_t start = first; start < last; start += block) {
        const std::size_t len = std::min(block, last - start);
        double* const to = out + (start - first);
        for (std::size_t k = 0; k < count; ++k) {
            const FusedNode& node = f.nodes[k];
            if (node.op == FusedOp::Leaf) {
                at[k] = node.data + start;
                scalar[k] = 0;
            } else if (node.op == FusedOp::Scalar) {
                at[k] = &node.value;
                scalar[k] = 1;
            } else if (node.op == FusedOp::ByteLeaf) {
                double* dst = k + 1 == count ? to : scratch.data() + row[k] * block;
                const std::uint8_t* from = node.bytes + start;
                for (std::size_t i = 0; i < len; ++i) dst[i] = from[i];
                at[k] = dst;
                scalar[k] = 0;
            } else {
                // The value goes straight out; intermediates to scratch.
                double* dst = k + 1 == count ? to : scratch.data() + row[k] * block;
                const bool two = is_binary(node.op);
                // A negative value makes the result complex: stop here.
                if (k + 1 == count && f.sign_unchecked && any_negative(at[node.a], scalar[node.a] ? 1 : len))
                    return false;
                node_block(node, dst, at[node.a], scalar[node.a], two ? at[node.b] : nullptr, two ? scalar[node.b] : 1,
                           len);
                at[k] = dst;
                scalar[k] = 0;
            }
        }
        // A bare operand as the last node has only been pointed at, so its values are copied out
        // here.
        if (f.nodes.back().op == FusedOp::Leaf || f.nodes.back().op == FusedOp::Scalar)
            for (std::size_t i = 0; i < len; ++i) to[i] = scalar[count - 1] ? at[count - 1][0] : at[count - 1][i];
    }
    return true;
}

void force(const mxArray* c) {
    auto* a = const_cast<mxArray*>(c);
    if (!a || !a->pending) return;
    // Must come before the node list is used, which is empty for a complex value.
    if (a->pending->complex) return compute_complex(a);
    // The local pointer keeps the expression and its leaves' buffers alive during the evaluation,
    // while the array already counts as no longer pending.
    std::shared_ptr<Fused> f = std::move(a->pending);
    a->pending.reset();
    a->pending_may_be_complex = false;
    // An operand's buffer that nothing else holds takes the values in place:
    // each block reads its elements before the block's values are written
    // (not when the evaluation may stop part way).
    std::shared_ptr<Buffer> out;
    for (std::size_t k = 0; k < f->nodes.size() && !out && !f->sign_unchecked; ++k) {
        const FusedNode& node = f->nodes[k];
        if (node.op != FusedOp::Leaf) continue;
        for (auto& b : f->buffers)
            if (b && !b->bytes() && b->data() == node.data && b->size() == f->n && exclusive(b)) out = b;
    }
    if (!out) out = Buffer::uninitialized(f->n);
    if (evaluate(*f, out->data())) {
        a->re = std::move(out);
        return;
    }
    // A negative value under the log or sqrt: its argument's values, then
    // the complex result one operation at a time.
    const FusedOp op = f->nodes.back().op;
    // Without the log or sqrt, the last node is its argument, since append put that directly
    // before it. Clearing sign_unchecked lets this evaluation run to the end and overwrite what
    // the stopped one left in out.
    Fused argument = *f;
    argument.nodes.pop_back();
    argument.sign_unchecked = false;
    evaluate(argument, out->data());
    mxArray* result = complex_unary(op, a->shape, std::move(out));
    // The parts are moved into the waiting array, so destroy releases only the temporary around
    // them.
    a->re = std::move(result->re);
    a->im = std::move(result->im);
    destroy(result);
}

void force_to_keep(const mxArray* c) {
    auto* a = const_cast<mxArray*>(c);
    if (!a || !a->pending) return;
    if (a->cls != mxLOGICAL_CLASS) return force(a);
    // A logical result is kept as bytes: an eighth of the room of doubles.
    std::shared_ptr<Fused> f = std::move(a->pending);
    a->pending.reset();
    std::shared_ptr<Buffer> out = Buffer::uninitialized_bytes(f->n);
    std::uint8_t* const to = out->bytes();
    auto part = [&](std::size_t first, std::size_t last) {
        // Each call covers at most one block, which is what this array holds; the doubles exist
        // only until they are narrowed to bytes.
        double values[block];
        for (std::size_t start = first; start < last; start += block) {
            const std::size_t len = std::min(block, last - start);
            evaluate_range(*f, start, start + len, values);
            // Anything not equal to zero becomes 1, a NaN included. operand_expression can later
            // read these bytes back as a byte leaf.
            for (std::size_t i = 0; i < len; ++i) to[start + i] = values[i] != 0 ? 1 : 0;
        }
    };
    parallel_for(f->n, f->nodes.size(), part);
    a->re = std::move(out);
}

}  // namespace wd
