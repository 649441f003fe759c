// Writing a level-5 MAT-file: real and complex double, logical, char and
// uint8 arrays of any rank and cells of them, uncompressed, each variable
// in one miMATRIX element; text as UTF-16 code units, as MATLAB and
// libmatio store it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "standin/runtime/array.h"

namespace wd::mat5 {

using Variables = std::vector<std::pair<std::string, const mxArray*>>;

// Refuses, before any file is made, an array of a class no MAT-file holds
// (the uninitialised marker; a cell element is named "").
void check_saveable(const std::string& name, const mxArray* a);

// Whether write_file can hold these variables: each dimension and each
// variable's bytes within the format's 32-bit fields.
bool writes(const Variables& vars);

// Where write_file puts the bytes; false when they could not be written.
using Sink = std::function<bool(const void* data, std::size_t bytes)>;

// The whole file, header first, through out; false as soon as out fails.
bool write_file(const Variables& vars, const Sink& out);

}  // namespace wd::mat5
