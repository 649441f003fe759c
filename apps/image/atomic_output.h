// A temporary file beside the target that becomes the target only on
// commit(); destroyed uncommitted, it is closed and removed. Writing through
// a symbolic link replaces the file the link names, not the link; a target
// that exists keeps its permission bits, a new one gets 0666 less the umask.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "image_io.h"

namespace wd::image::detail {

class AtomicOutput {
public:
    // Throws ImageError (unwritable) when the target is a directory or no
    // file can be created beside it.
    explicit AtomicOutput(const std::filesystem::path& requested);
    ~AtomicOutput();

    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    int fd() const { return fd_; }
    FILE* stream();  // a stdio stream on fd(), opened on first use

    // Flushes, syncs and renames the temporary over the target; throws
    // ImageError (unwritable) on any failure, leaving the target untouched.
    void commit();

    // Rethrows a codec's failure to write, said plainly when the disk (or
    // the file size allowed) is what ran out. Call inside a catch block,
    // before anything changes errno.
    [[noreturn]] void rethrow_write_failure(const ImageError& e);

private:
    [[noreturn]] void fail(int e);
    // Why a write stopped, with what to do: "No space left on device; ...".
    std::string out_of_room(int e) const;

    std::filesystem::path shown_;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    mode_t mode_ = 0644;
    int fd_ = -1;
    FILE* fp_ = nullptr;
    bool committed_ = false;
};

}  // namespace wd::image::detail
