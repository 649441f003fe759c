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

// A loop compiled a second time for wider vectors where the processor has
// them (GCC on x86-64 Linux, where the loader picks the clone): each
// operation is rounded alike at any width, and none is fused with another.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define WD_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define WD_WIDE_VECTORS
#endif

namespace wd {

enum class FusedOp : std::uint8_t {
    Leaf,
    Scalar,
    ByteLeaf,  // operands
    Plus,
    Minus,
    Times,
    Rdivide,
    Power,
    Lt,
    Le,
    Gt,
    Ge,
    Eq,     // of two
    Atan2,  // atan2(a, b)
    Square,
    Abs,
    Cos,
    Exp,
    Log,
    Sqrt,
    Floor,
    Negate  // of one
};

struct FusedNode {
    FusedOp op = FusedOp::Leaf;
    std::uint16_t a = 0, b = 0;           // operand nodes, before this one
    double value = 0;                     // a scalar operand
    const double* data = nullptr;         // a leaf's values
    const std::uint8_t* bytes = nullptr;  // a byte leaf's values (whole numbers 0..255)
};

struct FusedComplex;

struct Fused {
    std::size_t n = 0;
    std::vector<FusedNode> nodes;                  // the last node is the value
    std::vector<std::shared_ptr<Buffer>> buffers;  // keep the leaves' values alive
    // The last node is a log or sqrt of values whose signs were not looked
    // at: a negative one makes the result complex, which the evaluation
    // reports instead of finishing (see force).
    bool sign_unchecked = false;
    // A complex value: how it is made; nodes is then empty.
    std::shared_ptr<FusedComplex> complex;
};

// The steps of a pending complex value, in the order the operations came.
// Each step is a sum, difference or product of two parts: a real operand's
// expression, a complex scalar, or the value of an earlier step. Whether a
// step's value is complex is only known once its imaginary parts are
// computed (one that has none but zeros is real, and the next step's formula
// depends on it), so the steps become real expressions only when the value
// is needed.
struct FusedComplex {
    struct Part {
        enum Kind : std::uint8_t { Real, Scalar, Step } kind = Real;
        std::uint16_t index = 0;  // into pieces (Real) or steps (Step)
        double re = 0, im = 0;    // a complex scalar
    };
    struct Step {
        FusedOp op = FusedOp::Plus;  // Plus, Minus or Times
        Part a, b;
    };
    std::vector<Fused> pieces;  // the real operands' expressions
    std::vector<Step> steps;    // the last one is the value
    std::size_t nodes = 0;      // most nodes its parts can take
};

// Results of fewer elements are computed at once.
constexpr std::size_t fuse_threshold = 4096;
// Longest expression kept pending; a longer one is computed first.
constexpr std::size_t max_fused_nodes = 48;

// Whether a is an element-wise result not yet computed.
inline bool is_pending(const mxArray* a) { return a && a->pending != nullptr; }
// Computes a pending log or sqrt whose argument's signs are not known yet
// (it may turn out complex); any other array stays as it is.
inline void settle_sign(mxArray* a) {
    if (is_pending(a) && a->pending_may_be_complex) force(a);
}
// Whether a is a complex one (its complex() computes it).
inline bool is_pending_complex(const mxArray* a) { return is_pending(a) && a->pending->complex != nullptr; }

// The expression of an operand: a pending array's own, a scalar, or a leaf.
// A pending operand's expression is moved out (the operand is spent).
Fused operand_expression(mxArray* a);

// f(x) and f(x, y) as expressions; null when too long to keep.
std::shared_ptr<Fused> fused_unary(FusedOp op, Fused x);
std::shared_ptr<Fused> fused_binary(FusedOp op, Fused x, Fused y);

// a + b, a - b or a .* b (op Plus, Minus or Times) of n elements kept as a
// pending complex value, when each operand is real (computed or pending), a
// complex scalar or a pending complex value, and at least one is complex;
// null otherwise, or when too long to keep (the operands are then as they
// were). Else the operands' values are taken: a pending operand is spent.
std::shared_ptr<Fused> fused_complex(FusedOp op, mxArray* a, mxArray* b, std::size_t n);

// angle(a) of a pending value: atan2 of its imaginary parts (zeros for a
// real one) and real parts, a then spent; null, a as it was, when a is not
// pending or the expression would be too long to keep.
std::shared_ptr<Fused> fused_angle(mxArray* a);

// A temporary of that class and shape whose values are `values`.
mxArray* create_pending(mxClassID cls, const Shape& shape, std::shared_ptr<Fused> values);

// Computes a pending complex value into its real and imaginary parts, or
// its real parts only when it turns out real (force does this).
void compute_complex(mxArray* a);

// Computes the values of f into out[0..f.n); false when f's log or sqrt
// met a negative value (f.sign_unchecked), out then being incomplete.
bool evaluate(const Fused& f, double* out);

// Computes values first..last-1 of f into out[0..last-first), on the
// calling thread, a reduction taking them block by block this way; false
// as evaluate is.
bool evaluate_range(const Fused& f, std::size_t first, std::size_t last, double* out);

// Whether any of x[0..n) is below zero (so that its log or sqrt is complex).
bool any_negative(const double* x, std::size_t n);

// log or sqrt (op) of n real values, one operation at a time (complex
// where a value is negative): a temporary.
mxArray* complex_unary(FusedOp op, const Shape& shape, std::shared_ptr<Buffer> values);

}  // namespace wd
