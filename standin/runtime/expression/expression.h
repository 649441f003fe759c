// Pending element-wise values: the verbs the rest of the run-time uses.
//
// An element-wise operation (arithmetic, comparison, the element-wise
// functions, the class conversions) on large operands does not compute its
// result at once: it returns an array whose values are an expression over its
// operands, and an element-wise operation handed such a value takes its
// expression in. The values are computed when something needs them, block by
// block over cache-sized blocks, every element by the same scalar operations
// in the same order as one operation at a time would: one table of operations
// serves both (operations.h), so results do not depend on what was fused, on
// the blocking or on the thread count.
//
// Two invariants hold everywhere in this folder:
//   1. A pending value holds every buffer its nodes read: releasing or
//      overwriting an operand never changes a value computed from it later.
//   2. Reading or evaluating an operand never changes how it is stored:
//      values kept as bytes stay bytes (they are read a block at a time), and
//      an operand's doubles are only written when nothing else can see them.
//
// Nothing outside this folder knows what a node is; an array's `pending`
// member is opaque to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "standin/runtime/array.h"

namespace wd {

// How an array's values are stored.
enum class Form : std::uint8_t {
    None,     // no values: a cell, the marker, the colon or null
    Doubles,  // real doubles
    Bytes,    // whole numbers 0..255 kept as bytes (large uint8 and logical values)
    Complex,  // doubles and imaginary doubles
    Pending,  // not computed yet
};
Form storage_form(const mxArray* a);

namespace expression {

// The element-wise operations the host's entry points name.
enum class Op : std::uint8_t {
    // of two operands
    Plus,
    Minus,
    Times,
    Rdivide,
    Power,
    Lt,
    Le,
    Gt,
    Ge,
    Eq,
    Atan2,  // atan2(a, b): the phases of angle
    // x(x < c) = c and x(x > c) = c of a scalar c, kept pending
    RaiseTo,  // a < b ? b : a
    LowerTo,  // a > b ? b : a
    // of one
    Square,  // a .^ 2
    Abs,
    Cos,
    Exp,
    Log,
    Sqrt,
    Floor,
    Negate,
    // conversions into a class
    ToDouble,
    ToUint8,
    ToChar,
    ToLogical,
};

// Results of fewer elements are computed at once; a result of this many or
// more stays pending.
constexpr std::size_t fuse_threshold = 4096;

// --- making pending values

// a (op) b, or op(a) with b null: the result, pending when it is large. The
// operands are checked (class, shape) and errors raised here, before any
// value is computed; temporary operands are spent.
mxArray* apply(Op op, mxArray* a, mxArray* b = nullptr);

// a converted into class cls (double, uint8, char or logical); a is spent
// when a temporary.
mxArray* convert(mxArray* a, mxClassID cls);

// angle(a) of a temporary that is pending or complex: the phases, pending
// over a pending value's parts, or computed in a complex array's own real
// parts. Null, a as it was, for any other array.
mxArray* angle(mxArray* a);

// x(x < c) = c or x(x > c) = c, c a real scalar, of a real double target
// and a pending mask: x's new values as a pending value over its old ones,
// so that a target that shares its storage is not copied first. Null, the
// operands as they were, when the mask is not that comparison of x with c.
mxArray* clamped(const mxArray* x, const mxArray* mask, const mxArray* c);

// --- reading and evaluating

bool is_pending(const mxArray* a);

// Computes a pending value's values into a's own storage (doubles, or bytes
// for a large uint8 or logical one, or a complex array); nothing happens to
// any other array.
void evaluate(const mxArray* a);

// The value a variable is assigned: what it holds from then on. A real
// double value may stay pending there (see evaluate.cpp).
void to_hold(const mxArray* a);
// a is being released: it no longer holds a pending value.
void forget(const mxArray* a);
// Computes every pending variable (but `except`) that reads the storage of
// target, before target is written in place.
void settle_readers(const std::shared_ptr<Buffer>& target, const mxArray* except);

// Values first..last-1 of a pending real value into out[0..last-first), on
// the calling thread (a reduction taking them block by block). False when a
// is complex or turns out complex (a negative value under a log or sqrt):
// out is then incomplete and a as it was.
bool evaluate_range(const mxArray* a, std::size_t first, std::size_t last, double* out);

// Elements [offset, offset + shape.numel()) of a pending real value as a
// pending value of that shape, a left as it is: a view of it. Null when a is
// not a pending real value whose part can stand alone (a complex chain or a
// log or sqrt of unknown signs decides its form from all of its elements).
mxArray* rebase(const mxArray* a, std::size_t offset, const Shape& shape);

// Whether a pending real value may be written straight into the doubles of
// target from element `offset` on: nothing but the value and the array that
// owns target holds target's storage, and each of the value's reads of it is
// the run written or apart from it (every element is read before it is
// written). Then write_into writes it, the value spent.
bool may_write_in_place(const mxArray* value, const std::shared_ptr<Buffer>& target, std::size_t offset);
void write_into(mxArray* value, double* out);

}  // namespace expression
}  // namespace wd
