// Checks shared by the operations on operands handed to them by the library.
#pragma once

#include <string>
#include <vector>

#include "standin/runtime/array.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/host_error.h"

namespace wd {

// A numeric (or char/logical) array that an arithmetic operation can read;
// its values may still be pending.
inline const mxArray* checked_operand(const mxArray* a, const char* op) {
    if (!a) raise(ErrorId::UndefinedVariable, std::string("Undefined value passed to '") + op + "'.");
    if (is_marker(a) || a->colon || !is_numeric(a->cls))
        raise(ErrorId::BadArgument, std::string("Undefined function '") + op + "' for input arguments of type '" +
                                        (a->colon ? std::string("colon") : class_name(a->cls)) + "'.");
    return a;
}

// The same, with its values computed.
inline const mxArray* numeric_operand(const mxArray* a, const char* op) {
    checked_operand(a, op);
    expression::evaluate(a);
    return a;
}

}  // namespace wd

namespace wd {
// Dimensions from size arguments: (n), ([m n p]) or (m, n, p).
std::vector<std::size_t> size_from_arguments(const std::vector<mxArray*>& args, const char* fn);
}  // namespace wd
