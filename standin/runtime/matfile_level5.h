// A small reader and writer of level-5 MAT-files, for hosts built where no
// MAT-file library is at hand (the Windows build). It covers what the library
// and the command-line host save and load: real and complex double, logical,
// char and uint8 arrays of any rank, uncompressed; other numeric classes are
// read as double, as the libmatio layer does. Compressed variables, cells,
// structures, objects and sparse matrices are refused with a clear error.
//
// The functions mirror those of matfile.h; a build that uses this layer in
// place of libmatio defines WD_MAT_LEVEL5 and gets matfile.h's functions
// from here.
#pragma once

#include <filesystem>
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

}  // namespace wd::level5
