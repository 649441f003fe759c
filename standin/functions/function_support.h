// What the host functions share: holding arrays until they are handed back,
// checking argument counts and reading typical arguments.
//
// A host function reads its inputs (borrowed: never changed, never released)
// and builds its results in Held arrays, handing them to plhs only once
// nothing can fail any more. Whatever it created is then released on every
// error path, even when the caller runs it outside any context of its own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "standin/runtime/array.h"
#include "standin/runtime/host_error.h"

namespace wd::functions {

// An array the host function owns until it hands it over.
using Held = Owned;

// Moves the results into plhs[0..]: every result is built before any is handed over.
void hand_over(mxArray* plhs[], std::vector<Held>& results);
inline void hand_over(mxArray* plhs[], Held result) { plhs[0] = result.release(); }

// Argument counts: nlhs beyond max_outputs, nrhs outside [min_inputs,
// max_inputs] raise an error that shows how to call the function.
void check_counts(const char* fn, const char* usage, int nlhs, int max_outputs, int nrhs, int min_inputs,
                  int max_inputs);

// Input `position` (1-based), which must be present and defined.
const mxArray* defined_input(const char* fn, mxArray* const prhs[], int position);

// A numeric, char or logical input (not a cell).
const mxArray* array_input(const char* fn, mxArray* const prhs[], int position, const char* what);

bool is_text(const mxArray* a);  // a char row (or empty char)
std::string text_input(const char* fn, mxArray* const prhs[], int position, const char* what);

// The choice that `text` names: equal to one, ignoring case, or an
// unambiguous start of one; raises an error listing the choices otherwise.
std::string_view match_option(const char* fn, const std::string& text, const char* what,
                              std::initializer_list<std::string_view> choices);

// Non-negative integers of a real numeric vector (or scalar); `what` names
// the argument in the error.
std::vector<std::size_t> counts_input(const char* fn, const mxArray* a, const char* what);

// "3x4 double", as the host describes a value in messages.
std::string describe(const mxArray* a);

}  // namespace wd::functions
