// MAT-file input and output. Level-5 files of double, logical, char and
// uint8 arrays are written, and read when uncompressed, by the host's own
// level-5 layer; anything else (compressed variables, level 7.3 files, other
// classes) goes through libmatio, opened the first time a file needs it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "standin/runtime/array.h"

namespace wd {

// Writes the variables to a new file that replaces path in one step: the
// data go to a temporary file in the same folder, renamed over path, so a
// reader never sees a half-written file.
void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars);

// Reads every variable (in file order); the arrays belong to the current context.
std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path);

// Reads the named variables that the file holds; absent ones are null.
std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names);

// The variables prefix1, prefix2, ... of a loaded file in order, up to the
// first number missing, kept for the caller; the others are released.
inline std::vector<mxArray*> numbered_variables(std::vector<std::pair<std::string, mxArray*>> vars,
                                                const std::string& prefix) {
    std::vector<mxArray*> found;
    for (int k = 1;; ++k) {
        auto it =
            std::find_if(vars.begin(), vars.end(), [&](auto& v) { return v.first == prefix + std::to_string(k); });
        if (it == vars.end()) break;
        found.push_back(it->second);
        it->second = nullptr;
    }
    for (auto& [n, a] : vars) destroy(a);
    for (mxArray* a : found) keep(a);
    return found;
}

#if !defined(WD_MAT_LEVEL5)
// Whether libmatio has been opened in this process.
bool mat_library_loaded();
// For the tests: the library to open in place of libmatio (before it is
// first opened; returns the one it replaces), and every file written and
// read through libmatio.
std::string use_mat_library(const std::string& name);
void always_use_mat_library(bool on);
#endif

// "name" -> "name.mat" when it has no extension.
std::filesystem::path mat_file_name(const std::string& name);

}  // namespace wd
