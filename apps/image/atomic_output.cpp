/*
 * Turns the failures of one output into an ImageError that names the path the caller asked for.
 * Bytes reach the output layer directly through write() or through a stdio stream on a duplicated
 * descriptor, and commit() drains that stream before the layer puts the file in place. Errors that
 * come with an errno go through fail(), which asks out_of_room() whether space is the cause.
 */
#include "atomic_output.h"

#include <cerrno>
#include <string>

#include <sys/statvfs.h>
#include <unistd.h>

#include "codec.h"

namespace wd::image::detail {

AtomicOutput::AtomicOutput(const fs::path& requested) : shown_(requested), out_(requested) {
    if (out_.ok()) return;
    if (out_.refused()) write_error(Kind::unwritable, shown_, out_.why());
    write_error(
        Kind::unwritable, shown_,
        out_.streaming() ? out_.why() : "cannot create a file in " + quoted(out_.folder()) + " (" + out_.why() + ")");
}

AtomicOutput::~AtomicOutput() {
    if (fp_) std::fclose(fp_);
}

FILE* AtomicOutput::stream() {
    if (!fp_) {
        // fclose() closes the descriptor under its stream, so the stream gets a duplicate and out_
        // keeps its own for commit().
        const int fd = ::dup(out_.fd());
        fp_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!fp_) {
            const int e = errno;
            if (fd >= 0) ::close(fd);
            fail(e);
        }
    }
    return fp_;
}

void AtomicOutput::write(std::string_view bytes) {
    if (!out_.write(bytes.data(), bytes.size())) fail(out_.error());
}

void AtomicOutput::commit() {
    if (fp_) {
        // ferror() can report an earlier failure without setting errno; clearing it first keeps a
        // stale value out of the message, and EIO is used when none is set.
        errno = 0;
        const bool flushed = std::fflush(fp_) == 0 && !std::ferror(fp_);
        const int e = errno ? errno : EIO;
        const int rc = std::fclose(fp_);
        fp_ = nullptr;
        if (!flushed) fail(e);
        if (rc != 0) fail(errno);
    }
    if (!out_.commit()) {
        if (out_.refused() || out_.error() == 0) write_error(Kind::unwritable, shown_, out_.why());
        fail(out_.error());
    }
}

std::string AtomicOutput::out_of_room(int e) const {
    struct statvfs fs {};
    // A folder with under 64 KiB free counts as full whatever the error says: 8 free blocks of
    // 4096 bytes make 32768, so an EIO there is reported as ENOSPC.
    const bool full =
        !out_.streaming() && ::statvfs(out_.folder().c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize < 65536;
    if (e != ENOSPC && e != EFBIG && e != EDQUOT && !full) return {};
    return (e == EFBIG    ? errno_text(EFBIG)
            : e == EDQUOT ? errno_text(EDQUOT)
                          : errno_text(ENOSPC)) +
           "; free some space or choose another folder" + (out_.had_file() ? " (the previous file is unchanged)" : "");
}

void AtomicOutput::fail(int e) {
    const std::string room = out_of_room(e);
    write_error(Kind::unwritable, shown_, room.empty() ? errno_text(e) : room);
}

void AtomicOutput::rethrow_write_failure(const ImageError& e) {
    // Saved first, because out_of_room() calls statvfs(), which may overwrite errno.
    const int err = errno;
    if (e.kind() == Kind::unwritable)
        if (const std::string room = out_of_room(err); !room.empty()) write_error(Kind::unwritable, shown_, room);
    throw;
}

}  // namespace wd::image::detail
