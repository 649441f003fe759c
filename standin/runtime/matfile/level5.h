// The host's own MAT-file layer over files: level-5 files read through the
// walker and the reader of this folder and written by its writer, with no
// other library. It is the whole MAT-file layer of a build that defines
// WD_MAT_LEVEL5 (the Windows build: Debian has no MAT-file library for its
// toolchain), which gets matfile.h's functions from here; the other builds
// read level-5 files with the same walker and reader, and open libmatio only
// for level 7.3 files.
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

// Every variable in file order (the first of each name); the arrays belong
// to the current context.
std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path);

// The named variables the file holds; absent ones are null.
std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names);

}  // namespace wd::level5
