// Working folders for library calls.
//
// The library exchanges data with its optimiser through a MAT-file in the
// host's current directory, so every image is processed with a current
// directory of its own: the user's folder is not littered, and processes
// running side by side never share the file.
//
// A private folder is made fresh and removed afterwards. While it lives its
// process holds a lock on a file inside it, so that the private folders of
// processes that died (crashed, killed) can be told from those in use: the
// first private folder a process makes sweeps the stale ones first.
#pragma once

#include <filesystem>
#include <string>

namespace wd::core {

// The folder temporary working directories go in: $TMPDIR made absolute, or
// /tmp.
std::filesystem::path temp_root();

// What private folders are named: the prefix, then six random characters.
inline constexpr const char* private_prefix = "wavedenoise-";
// The file a private folder's process holds locked while it uses the folder.
inline constexpr const char* lock_file_name = ".wavedenoise-lock";

// A fresh, private (mode 0700) folder under root, made by mkdtemp and named
// prefix + XXXXXX (the prefix starts with private_prefix), with its lock
// held; removed with the object. Throws std::runtime_error naming root.
class PrivateFolder {
public:
    PrivateFolder() = default;  // none
    explicit PrivateFolder(const std::filesystem::path& root, const std::string& prefix = private_prefix);
    ~PrivateFolder() { remove(); }
    PrivateFolder(PrivateFolder&& o) noexcept;
    PrivateFolder& operator=(PrivateFolder&& o) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    // Removes the folder and what is in it now (nothing when none).
    void remove() noexcept;

private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// Removes the private folders under root that no live process uses: named
// private_prefix..., real folders owned by this user, whose lock file
// nobody holds. A folder without a lock file (made by an earlier build, or
// by a process that died while making it) goes only when it holds nothing,
// or nothing but the lock's temporary, and has not changed for an hour. Returns how many were removed. PrivateFolder
// runs it once per process for each root.
std::size_t sweep_stale_folders(const std::filesystem::path& root);

// The working folder of one call: the one asked for (created when missing,
// kept) or, when none is asked for, a private one under temp_root(). Throws
// std::runtime_error saying what is wrong and what to do, with `option`
// naming the front end's way to choose one ("--workdir", "workdir=").
class WorkingFolder {
public:
    WorkingFolder(const std::filesystem::path& asked, const std::string& option);
    const std::filesystem::path& path() const { return asked_.empty() ? private_.path() : asked_; }
    bool is_private() const { return asked_.empty(); }

private:
    std::filesystem::path asked_;
    PrivateFolder private_;
};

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
