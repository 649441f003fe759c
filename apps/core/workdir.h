// Private working directories for library calls.
//
// The library exchanges data with its optimiser through a MAT-file in the
// host's current directory, so every image is processed with a current
// directory of its own: the user's folder is not littered, and processes
// running side by side never share the file.
#pragma once

#include <filesystem>
#include <string>

namespace wd::core {

// The folder temporary working directories go in: $TMPDIR made absolute, or
// /tmp.
std::filesystem::path temp_root();

// Creates a fresh, private (mode 0700) directory under root with mkdtemp and
// returns its absolute path. Throws std::runtime_error naming root on failure.
std::filesystem::path make_private_directory(const std::filesystem::path& root,
                                             const std::string& prefix = "wavedenoise-");

// Removes a directory tree, ignoring errors (it may already be gone).
void remove_tree(const std::filesystem::path& dir) noexcept;

// Whether files can be created in dir: a probe file is made and removed,
// which works whoever the user is (access() says yes to root even on a
// read-only mount). On failure returns false and sets why.
bool can_create_files_in(const std::filesystem::path& dir, std::string& why);

// A path made absolute against the current directory, without touching the
// file system beyond reading the current directory.
std::filesystem::path absolute_path(const std::filesystem::path& p);

}  // namespace wd::core
