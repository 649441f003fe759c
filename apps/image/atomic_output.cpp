#include "atomic_output.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "codec.h"

namespace wd::image::detail {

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

// Where writing through a symbolic link lands, so that renaming replaces the
// file the link names instead of the link itself. Dangling links count.
fs::path follow_links(fs::path p) {
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

}  // namespace

AtomicOutput::AtomicOutput(const fs::path& requested) : shown_(requested), target_(follow_links(requested)) {
    std::error_code ec;
    const auto st = fs::status(target_, ec);
    if (fs::is_directory(st)) write_error(Kind::unwritable, shown_, "it is a directory");
    mode_ = fs::is_regular_file(st) ? static_cast<mode_t>(st.permissions()) & 07777
                                    : static_cast<mode_t>(0666 & ~current_umask());

    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    std::string pattern = (dir / ("." + target_.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int e = errno;
        write_error(Kind::unwritable, shown_, "cannot create a file in " + quoted(dir) + " (" + errno_text(e) + ")");
    }
    temp_ = name.data();
}

AtomicOutput::~AtomicOutput() {
    if (committed_) return;
    if (fp_) std::fclose(fp_);
    else if (fd_ >= 0) ::close(fd_);
    ::unlink(temp_.c_str());
}

FILE* AtomicOutput::stream() {
    if (!fp_) {
        fp_ = ::fdopen(fd_, "wb");
        if (!fp_) fail(errno);
    }
    return fp_;
}

void AtomicOutput::commit() {
    if (fp_ && (std::fflush(fp_) != 0 || std::ferror(fp_))) fail(errno ? errno : EIO);
    if (::fsync(fd_) != 0) fail(errno);
    if (::fchmod(fd_, mode_) != 0) fail(errno);
    int rc;
    if (fp_) {
        rc = std::fclose(fp_);
        fp_ = nullptr;
    } else {
        rc = ::close(fd_);
    }
    fd_ = -1;
    if (rc != 0) fail(errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    committed_ = true;
    // Make the rename itself durable; the file is in place either way.
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::string AtomicOutput::out_of_room(int e) const {
    struct statvfs fs {};
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    const bool full = ::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize < 65536;
    if (e != ENOSPC && e != EFBIG && e != EDQUOT && !full) return {};
    std::error_code ec;
    const bool had = fs::is_regular_file(target_, ec);
    return (e == EFBIG    ? errno_text(EFBIG)
            : e == EDQUOT ? errno_text(EDQUOT)
                          : errno_text(ENOSPC)) +
           "; free some space or choose another folder" + (had ? " (the previous file is unchanged)" : "");
}

void AtomicOutput::fail(int e) {
    const std::string room = out_of_room(e);
    write_error(Kind::unwritable, shown_, room.empty() ? errno_text(e) : room);
}

void AtomicOutput::rethrow_write_failure(const ImageError& e) {
    const int err = errno;
    if (e.kind() == Kind::unwritable)
        if (const std::string room = out_of_room(err); !room.empty()) write_error(Kind::unwritable, shown_, room);
    throw;
}

}  // namespace wd::image::detail
