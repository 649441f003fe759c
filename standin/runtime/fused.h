// Pending element-wise results.
//
// A large element-wise operation on real operands does not compute its
// result at once: it returns an array whose values are an expression over
// its operands (the leaves, read through shared buffers, or scalars), and an
// element-wise operation handed such a temporary absorbs its expression. The
// values are computed when something needs them (an assignment, indexing, a
// host function, a reduction, a save, a return): block by block, every
// element by the same scalar operations in the same order as one operation
// at a time would, so the values are the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "standin/runtime/array.h"

namespace wd {

enum class FusedOp : std::uint8_t {
    Leaf, Scalar, ByteLeaf,                         // operands
    Plus, Minus, Times, Rdivide, Power, Lt, Le, Gt, Ge, Eq,   // of two
    Square, Abs, Cos, Exp, Log, Sqrt, Floor, Negate  // of one
};

struct FusedNode {
    FusedOp op = FusedOp::Leaf;
    std::uint16_t a = 0, b = 0;       // operand nodes, before this one
    double value = 0;                 // a scalar operand
    const double* data = nullptr;     // a leaf's values
    const std::uint8_t* bytes = nullptr;   // a byte leaf's values (whole numbers 0..255)
};

struct Fused {
    std::size_t n = 0;
    std::vector<FusedNode> nodes;     // the last node is the value
    std::vector<std::shared_ptr<Buffer>> buffers;   // keep the leaves' values alive
    // The last node is a log or sqrt of values whose signs were not looked
    // at: a negative one makes the result complex, which the evaluation
    // reports instead of finishing (see force).
    bool sign_unchecked = false;
};

// Results of fewer elements are computed at once.
constexpr std::size_t fuse_threshold = 4096;
// Longest expression kept pending; a longer one is computed first.
constexpr std::size_t max_fused_nodes = 48;

// Whether a is an element-wise result not yet computed.
inline bool is_pending(const mxArray* a) { return a && a->pending != nullptr; }

// The expression of an operand: a pending array's own, a scalar, or a leaf.
// A pending operand's expression is moved out (the operand is spent).
Fused operand_expression(mxArray* a);

// f(x) and f(x, y) as expressions; null when too long to keep.
std::shared_ptr<Fused> fused_unary(FusedOp op, Fused x);
std::shared_ptr<Fused> fused_binary(FusedOp op, Fused x, Fused y);

// A temporary of that class and shape whose values are `values`.
mxArray* create_pending(mxClassID cls, const Shape& shape, std::shared_ptr<Fused> values);

// Computes the values of f into out[0..f.n); false when f's log or sqrt
// met a negative value (f.sign_unchecked), out then being incomplete.
bool evaluate(const Fused& f, double* out);

// Computes values first..last-1 of f into out[0..last-first), on the
// calling thread, a reduction taking them block by block this way; false
// as evaluate is.
bool evaluate_range(const Fused& f, std::size_t first, std::size_t last, double* out);

// log or sqrt (op) of n real values, one operation at a time (complex
// where a value is negative): a temporary.
mxArray* complex_unary(FusedOp op, const Shape& shape, std::shared_ptr<Buffer> values);

}  // namespace wd
