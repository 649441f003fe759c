// What a pending value is made of; known to this folder alone.
//
// A real value is a list of nodes in order, the last one the value: leaves
// (an operand's stored values, read from one of the value's buffers),
// constants (a scalar operand) and operations of the table on earlier nodes.
// A complex value is the chain of steps that made it (see chain.cpp). Every
// buffer a leaf reads is in the value's own list of buffers, so nothing a
// pending value reads can go while it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "standin/runtime/expression/operations.h"

namespace wd::expression {

struct Node {
    enum Kind : std::uint8_t { Leaf, Constant, Operation } kind = Leaf;
    Op op = Op::Plus;            // an operation
    std::uint16_t a = 0, b = 0;  // an operation's operands: earlier nodes
    std::uint16_t buffer = 0;    // a leaf's buffer, in the value's list
    std::size_t offset = 0;      // a leaf's first element in that buffer
    double constant = 0;
};

// Nodes in order; the last is the value.
using Nodes = std::vector<Node>;

// A complex value as the steps that made it, in order: each a sum,
// difference or product of two parts. A part is a real operand's expression
// (a piece), a complex operand's two pieces (real and imaginary parts), or
// the value of an earlier step. Whether a step's value is complex is only
// known once its imaginary parts are computed (one whose imaginary parts are
// all zero is real, and the next step's formula depends on it), so the steps
// become real expressions only when the value is needed.
struct Part {
    bool step = false;
    std::uint16_t index = 0;        // the earlier step
    std::int16_t re = -1, im = -1;  // the pieces of an operand; im -1 for a real one
};

struct Step {
    Op op = Op::Plus;  // Plus, Minus or Times
    Part a, b;
};

struct Chain {
    std::vector<Nodes> pieces;
    std::vector<Step> steps;  // the last one is the value
    std::size_t nodes = 0;    // the most nodes its parts can take
};

struct Pending {
    std::size_t n = 0;
    std::vector<std::shared_ptr<Buffer>> buffers;  // every buffer a leaf reads
    Nodes nodes;                                   // a real value
    bool complex = false;                          // a complex value: chain, nodes empty
    Chain chain;
    // The last node is a log or sqrt of values whose signs were not looked
    // at: a negative one makes the result complex, which an evaluation reports
    // instead of finishing.
    bool sign_unchecked = false;
};

// Longest expression kept pending; a longer one is computed first.
constexpr std::size_t max_nodes = 48;

// --- building (build.cpp)

// The index of buffer b in p's list, added when it is not there.
std::uint16_t hold_buffer(Pending& p, const std::shared_ptr<Buffer>& b);
// from's nodes appended to to's, their leaves reading from's buffers through
// p's list; the index of from's value.
std::uint16_t append(Nodes& to, Pending& p, const Nodes& from, const Pending& owner);
std::uint16_t add_operation(Nodes& to, Op op, std::uint16_t a, std::uint16_t b = 0);
std::uint16_t add_constant(Nodes& to, double v);
// The real parts of an operand (its real expression when pending, a constant
// of one element, or a leaf) as nodes appended to `to`; the index of the
// value. A pending complex operand is not taken.
std::uint16_t append_real(Nodes& to, Pending& p, const mxArray* a);
// The imaginary parts of a stored complex operand, likewise.
std::uint16_t append_imag(Nodes& to, Pending& p, const mxArray* a);
// How many nodes an operand takes in an expression.
std::size_t node_count(const mxArray* a);

const Pending& pending_of(const mxArray* a);
bool is_pending_complex(const mxArray* a);
bool is_sign_unchecked(const mxArray* a);
// A temporary of that class and shape whose values are p.
mxArray* make_pending(mxClassID cls, const Shape& shape, std::shared_ptr<Pending> p);

// --- evaluating (evaluate.cpp)

// A variable's pending value about to be read by another value (taken into
// its expression, or a part of it): one with a costly function in it (atan2,
// cos, exp, log, a power) is computed first, and stored, so that the reads
// after this one do not compute it again; a cheaper one stays pending and
// is computed again inside each pass that reads it.
void read_held(const mxArray* a);

// The values of nodes (reading p's buffers) for elements first..last-1 into
// out[0..last-first), on the calling thread; false when a log or sqrt with
// sign_unchecked met a negative value (out then incomplete).
bool evaluate_nodes(const Pending& p, const Nodes& nodes, bool sign_unchecked, std::size_t first, std::size_t last,
                    double* out);
// The same over all p.n elements, on the pool's threads.
bool evaluate_all(const Pending& p, const Nodes& nodes, bool sign_unchecked, double* out);

// --- complex chains (chain.cpp)

// a (op) b as a pending complex value: op Plus, Minus or Times, each operand
// real (stored or pending), complex or a pending complex value, one of them
// complex. Null, the operands as they were, when it would be too long to
// keep.
std::shared_ptr<Pending> complex_step(Op op, const mxArray* a, const mxArray* b, std::size_t n);
// atan2(imaginary parts, real parts) of a pending value as a real one; null
// when too long to keep.
std::shared_ptr<Pending> phases_of(const mxArray* a);
// Computes a pending complex value into re, and into im when it turns out
// complex (im then set, null otherwise).
void compute_chain(const Pending& p, std::shared_ptr<Buffer>& re, std::shared_ptr<Buffer>& im);

// --- one operation at a time (elementwise.cpp)

// log or sqrt (op) of a real array whose values include negatives: complex.
mxArray* complex_unary(Op op, mxArray* a);

}  // namespace wd::expression
