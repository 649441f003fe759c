#include "standin/platform/output_file.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <cstdio>

#include <pthread.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "standin/platform/platform.h"

namespace wd::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

}  // namespace

fs::path OutputFile::folder() const { return folder_of(target_); }

bool OutputFile::fail(int e) {
    error_ = e;
    why_ = errno_text(e);
    return false;
}

bool OutputFile::refuse(const std::string& why) {
    refused_ = true;
    why_ = why;
    return false;
}

OutputFile::OutputFile(const fs::path& requested, Sync sync) : durable_(sync == Sync::durable) {
    const OutputPlace place = examine_output(requested);
    target_ = place.target;
    switch (place.way) {
        case OutputPlace::Way::refuse: refuse(place.why); return;
        case OutputPlace::Way::stream:
            streaming_ = true;
            open_stream(requested);
            return;
        case OutputPlace::Way::replace:
            had_file_ = place.exists;
            mode_ = place.permissions;
            open_temporary();
            return;
    }
}

namespace {
#if defined(_WIN32)
int write_some(int fd, const char* p, std::size_t n) {
    return ::_write(fd, p, n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n));
}
#else
ssize_t write_some(int fd, const char* p, std::size_t n) {
    ssize_t put;
    do put = ::write(fd, p, n);
    while (put < 0 && errno == EINTR);
    return put;
}
#endif
}  // namespace

bool OutputFile::write(const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const auto put = write_some(fd_, p, n);
        if (put <= 0) {
            error_ = put < 0 ? errno : ENOSPC;
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

#if defined(_WIN32)

// No device nodes, FIFOs or symbolic links to follow here: a directory is
// refused, anything else is replaced through a temporary.
OutputPlace examine_output(const fs::path& requested) {
    OutputPlace place;
    place.target = requested;
    std::error_code ec;
    const auto st = fs::status(requested, ec);
    if (fs::is_directory(st)) {
        place.way = OutputPlace::Way::refuse;
        place.why = "it is a directory";
    } else if (fs::is_regular_file(st)) {
        place.exists = true;
    }
    return place;
}

void OutputFile::open_stream(const fs::path&) {}  // examine_output streams nothing here

void OutputFile::open_temporary() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name =
            folder() / ("." + target_.filename().string() + ".tmp-" + std::to_string(rd() % 100000000u));
        fd_ = ::_wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (fd_ >= 0) {
            temp_ = name;
            return;
        }
        if (errno != EEXIST) break;
    }
    fail(errno);
}

OutputFile::~OutputFile() {
    if (committed_) return;
    if (fd_ >= 0) ::_close(fd_);
    if (!temp_.empty()) ::_wunlink(temp_.c_str());
}

bool OutputFile::commit() {
    if (durable_ && ::_commit(fd_) != 0) return fail(errno);
    const int rc = ::_close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(errno);
    std::error_code ec;
    replace_file(temp_, target_, ec);
    if (ec) {
        why_ = ec.message();
        return false;
    }
    committed_ = true;
    return true;
}

#else

namespace {

// The process umask, read without changing it where Linux shows it: setting
// it to read it back would briefly affect files other threads create.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// The kernel's rule for symbolic links in sticky world-writable folders
// (fs.protected_symlinks): followed only when the link belongs to whoever
// follows it or to the folder's owner.
bool may_follow(const fs::path& link, const struct stat& ls) {
    struct stat dir {};
    if (::stat(folder_of(link).c_str(), &dir) != 0) return true;
    const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return !shared || ls.st_uid == ::geteuid() || ls.st_uid == dir.st_uid;
}

// Where writing through symbolic links lands, so that renaming replaces the
// file a link names instead of the link itself. Dangling links count.
// Empty, with why set, for a link that must not be followed.
fs::path follow_links(fs::path p, std::string& why) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat ls {};
        if (::lstat(p.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return p;
        if (!may_follow(p, ls)) {
            why = "it is a symbolic link that another user made in the shared folder " + folder_of(p).string() +
                  "; name the file it points to";
            return {};
        }
        std::error_code ec;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return p;
        p = to.is_absolute() ? to : folder_of(p) / to;
    }
    why = errno_text(ELOOP);
    return {};
}

// The devices that take any bytes and keep none: /dev/null, /dev/zero and
// /dev/full (which fails every write with ENOSPC, as a full disk does).
bool discards_writes(dev_t rdev) {
    return major(rdev) == 1 && (minor(rdev) == 3 || minor(rdev) == 5 || minor(rdev) == 7);
}

std::string refusal(mode_t type, dev_t rdev) {
    if (S_ISDIR(type)) return "it is a directory";
    if (S_ISBLK(type)) return "it is a block device (a disk), which is never written to; name a regular file";
    if (S_ISSOCK(type)) return "it is a socket, which cannot hold a file; name a regular file";
    if (S_ISCHR(type) && !discards_writes(rdev))
        return "it is a character device (a terminal or other device), not a file; name a regular file, or "
               "/dev/null to discard the output";
    return {};
}

// SIGPIPE is held back in this thread while it writes into a FIFO, so that a
// reader that goes away fails the write with EPIPE instead of ending the
// process; one raised meanwhile is taken before the mask is put back.
bool hold_pipe_signal() {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0) return false;
    return !sigismember(&old, SIGPIPE);
}

void release_pipe_signal() {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// A FIFO is opened once a process reads it; until then the open waits, and
// gives up when the host is being stopped (an open that blocked would hold
// the stop off for good).
int open_fifo(const fs::path& p) {
    for (;;) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO && errno != EINTR) return -1;
        if (stop_requested()) {
            errno = EINTR;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

OutputPlace examine_output(const fs::path& requested) {
    OutputPlace place;
    place.target = requested;
    struct stat st {};
    if (::stat(requested.c_str(), &st) == 0) {
        if (std::string why = refusal(st.st_mode, st.st_rdev); !why.empty()) {
            place.way = OutputPlace::Way::refuse;
            place.why = std::move(why);
            return place;
        }
        if (!S_ISREG(st.st_mode)) {
            place.way = OutputPlace::Way::stream;
            return place;
        }
        place.exists = true;
        place.permissions = st.st_mode & 07777;
    }
    // A regular file, nothing yet, or a name the temporary's creation will
    // say more about.
    std::string why;
    place.target = follow_links(requested, why);
    if (place.target.empty()) {
        place.way = OutputPlace::Way::refuse;
        place.target = requested;
        place.why = why;
    }
    return place;
}

void OutputFile::open_stream(const fs::path& requested) {
    struct stat before {};
    if (::stat(requested.c_str(), &before) != 0) {
        fail(errno);
        return;
    }
    pipe_signal_blocked_ = S_ISFIFO(before.st_mode) && hold_pipe_signal();
    fd_ = S_ISFIFO(before.st_mode) ? open_fifo(requested) : ::open(requested.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        fail(errno);
        if (error_ == EINTR) why_ = "stopped while waiting for a process to read the FIFO";
        return;
    }
    // The name may have been given to something else since it was looked
    // at: write only into what was examined.
    struct stat now {};
    if (::fstat(fd_, &now) != 0 || (now.st_mode & S_IFMT) != (before.st_mode & S_IFMT) ||
        now.st_rdev != before.st_rdev || now.st_ino != before.st_ino || now.st_dev != before.st_dev) {
        ::close(fd_);
        fd_ = -1;
        refuse("it changed while it was being opened; try again");
    }
}

void OutputFile::open_temporary() {
    if (!had_file_) mode_ = 0666 & ~current_umask();
    std::string pattern = (folder() / ("." + target_.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        fail(errno);
        return;
    }
    temp_ = name.data();
}

OutputFile::~OutputFile() {
    if (!committed_) {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
    if (pipe_signal_blocked_) release_pipe_signal();
}

bool OutputFile::commit() {
    if (streaming_) {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0 && errno != EINTR) return fail(errno);
        committed_ = true;
        return true;
    }
    if (durable_ && ::fsync(fd_) != 0) return fail(errno);
    if (::fchmod(fd_, mode_) != 0) return fail(errno);
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(errno);

    // What is at the target now: a regular file (or nothing) is replaced;
    // anything that took the name meanwhile is left alone.
    auto still_replaceable = [&] {
        struct stat st {};
        return ::lstat(target_.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    };
    const std::string changed = "something other than a file took its name while it was written; try again";
    int rc_rename = -1;
    if (!had_file_) {
        rc_rename = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (rc_rename != 0 && errno != EEXIST && errno != EINVAL && errno != ENOSYS) return fail(errno);
    }
    if (rc_rename != 0) {
        if (!still_replaceable()) return refuse(changed);
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);
    }
    committed_ = true;
    // Make the rename itself durable; the file is in place either way.
    if (durable_) {
        const int dfd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return true;
}

#endif

}  // namespace wd::platform
