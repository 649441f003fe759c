#include "apps/core/workdir.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wd::core {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

// A file name from a pattern ending in XXXXXX, made by f (mkdtemp, mkostemp).
template <class F>
auto make_unique(const fs::path& pattern, F f, std::string& made) {
    std::string p = pattern.string();
    std::vector<char> name(p.begin(), p.end());
    name.push_back('\0');
    auto r = f(name.data());
    made = name.data();
    return r;
}

// Whether a folder is empty, or holds only the temporary of a lock file.
bool holds_nothing_but_a_lock_temporary(const fs::path& dir) {
    std::error_code ec;
    const std::string temporary = std::string(lock_file_name) + "-";
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, temporary.size(), temporary) != 0 || !it->is_regular_file(ec)) return false;
    }
    return !ec;
}

// Each root is swept once per process, by its first private folder.
void sweep_once(const fs::path& root) {
    static std::mutex m;
    static std::set<fs::path> swept;
    std::lock_guard<std::mutex> lock(m);
    if (!swept.insert(root).second) return;
    sweep_stale_folders(root);
}

}  // namespace

fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal();
}

fs::path temp_root() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return absolute_path(t);
    return "/tmp";
}

PrivateFolder::PrivateFolder(const fs::path& root, const std::string& prefix) {
    sweep_once(root);
    std::string made;
    if (make_unique(root / (prefix + "XXXXXX"), ::mkdtemp, made) == nullptr) {
        const int e = errno;
        throw std::runtime_error("cannot create a working folder in '" + root.string() + "' (" + errno_text(e) + ")");
    }
    path_ = made;
    // The lock is taken under a name of its own and then renamed, so that
    // the lock file a sweep sees is always held while its process lives.
    std::string lock_name;
    const int fd = make_unique(
        path_ / (std::string(lock_file_name) + "-XXXXXX"), [](char* n) { return ::mkostemp(n, O_CLOEXEC); }, lock_name);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::rename(lock_name.c_str(), (path_ / lock_file_name).c_str()) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        remove_tree(path_);
        path_.clear();
        throw std::runtime_error("cannot create a working folder in '" + root.string() + "' (" + errno_text(e) + ")");
    }
    lock_fd_ = fd;
}

PrivateFolder::PrivateFolder(PrivateFolder&& o) noexcept
    : path_(std::exchange(o.path_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& o) noexcept {
    if (this != &o) {
        remove();
        path_ = std::exchange(o.path_, {});
        lock_fd_ = std::exchange(o.lock_fd_, -1);
    }
    return *this;
}

void PrivateFolder::remove() noexcept {
    // Removed while still locked: a sweep never sees it free and in use.
    remove_tree(path_);
    path_.clear();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

std::size_t sweep_stale_folders(const fs::path& root) {
    DIR* d = ::opendir(root.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    const std::string prefix = private_prefix;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    ::closedir(d);

    std::size_t removed = 0;
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : names) {
        const fs::path dir = root / name;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const int fd = ::open((dir / lock_file_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // Free: the process that held it is gone (a lock dies with its
            // holder, whatever the process's namespace).
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                remove_tree(dir);
                ++removed;
            }
            ::close(fd);
            continue;
        }
        // No lock: a folder of an earlier build, or of a process that died
        // while it was making it (it may hold the lock's temporary, never
        // renamed). Removed once an hour old, and only when it holds nothing
        // else.
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
        if (now - changed > std::chrono::hours(1) && holds_nothing_but_a_lock_temporary(dir)) {
            remove_tree(dir);
            ++removed;
        }
    }
    return removed;
}

WorkingFolder::WorkingFolder(const fs::path& asked, const std::string& option) {
    if (asked.empty()) {
        const fs::path root = temp_root();
        try {
            private_ = PrivateFolder(root);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(e.what()) + "; set TMPDIR to a writable folder or name one with " +
                                     option);
        }
        return;
    }
    asked_ = absolute_path(asked);
    std::error_code ec;
    fs::create_directories(asked_, ec);
    std::string why;
    if (ec || !can_create_files_in(asked_, why))
        throw std::runtime_error("cannot use the working folder '" + asked.string() + "' (" +
                                 (ec ? ec.message() : why) + "); choose another with " + option);
}

void remove_tree(const fs::path& dir) noexcept {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

bool can_create_files_in(const fs::path& dir, std::string& why) {
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (!fs::exists(st)) {
        why = "it does not exist";
        return false;
    }
    if (!fs::is_directory(st)) {
        why = "it is not a folder";
        return false;
    }
    std::string made;
    const int fd = make_unique(
        dir / ".wavedenoise-probe-XXXXXX", [](char* n) { return ::mkostemp(n, O_CLOEXEC); }, made);
    if (fd < 0) {
        why = errno_text(errno);
        return false;
    }
    ::close(fd);
    ::unlink(made.c_str());
    return true;
}

}  // namespace wd::core
