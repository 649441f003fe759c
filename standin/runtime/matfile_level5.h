// A small reader and writer of level-5 MAT-files, for hosts built where no
// MAT-file library is at hand (the Windows build); the other builds write
// every file they can with it (write_file), so that libmatio is opened only
// for the files that need it. It covers what the library and the
// command-line host save and load: real and complex double, logical, char
// and uint8 arrays of any rank, uncompressed; other numeric classes are
// read as double, as the libmatio layer does. Compressed variables, cells,
// structures, objects and sparse matrices are refused with a clear error.
//
// The functions mirror those of matfile.h; a build that uses this layer in
// place of libmatio defines WD_MAT_LEVEL5 and gets matfile.h's functions
// from here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "standin/runtime/array.h"

namespace wd::level5 {

// Writes a new file that replaces path in one step (temporary file in the
// same folder, then a rename over path).
void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars);

// Every variable in file order; the arrays belong to the current context.
std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path);

// The named variables the file holds; absent ones are null.
std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names);

// Where write_file puts the bytes; false when they could not be written.
using Sink = std::function<bool(const void* data, std::size_t bytes)>;

// Whether write_file can hold these variables: arrays of the classes above,
// each dimension and each variable's bytes within the format's 32-bit fields.
bool writes(const std::vector<std::pair<std::string, const mxArray*>>& vars);

// The whole file, header first, through out; false as soon as out fails.
bool write_file(const std::vector<std::pair<std::string, const mxArray*>>& vars, const Sink& out);

}  // namespace wd::level5
