// An image file (or page) being written: through the output layer of
// standin/platform/output_file.h, whatever is at the name. A regular file is
// written to a temporary beside the target that becomes the target only on
// commit(), and is closed and removed when destroyed uncommitted; the file a
// symbolic link names is replaced, not the link; a target that exists keeps
// its permission bits, a new one gets 0666 less the umask. A FIFO or the null
// device is written through as a stream; a directory, block device, socket or
// other device is refused.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "image_io.h"
#include "standin/platform/output_file.h"

namespace wd::image::detail {

class AtomicOutput {
public:
    // Throws ImageError (unwritable) when the name cannot take the output
    // (a directory, a device, ...) or no file can be created beside it.
    explicit AtomicOutput(const std::filesystem::path& requested);
    ~AtomicOutput();

    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    int fd() const { return out_.fd(); }
    // Written through into a FIFO or device, which cannot seek.
    bool streaming() const { return out_.streaming(); }
    FILE* stream();  // a stdio stream on fd(), opened on first use
    // Writes the bytes through fd(); throws ImageError (unwritable).
    void write(std::string_view bytes);

    // Flushes and puts the output in place (a file: synced and renamed over
    // the target); throws ImageError (unwritable) on any failure, leaving
    // the target untouched.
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
    platform::OutputFile out_;
    FILE* fp_ = nullptr;  // on a duplicate of fd()
};

}  // namespace wd::image::detail
