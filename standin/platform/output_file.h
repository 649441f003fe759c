// Where an output file goes, decided once from what is at its name, for
// every file the host and the tools write (images, pages, MAT-files).
//
// A regular file, or a name with nothing there yet, gets a temporary file
// beside it that is renamed over the target on commit(): the target is
// replaced whole or not at all. Symbolic links are written through: the file
// a link names is replaced, the link is left alone (except a link that
// another user made in a shared sticky folder such as /tmp, which is not
// followed, as the kernel's protected_symlinks would not follow it either).
//
// Anything else at the name is never replaced: a FIFO (a pipe, /dev/stdout
// on a pipe) and the null-like devices (/dev/null, /dev/zero, /dev/full) are
// opened and written through as a stream, with no temporary and no rename;
// a directory, a block device, a socket and any other character device (a
// terminal, say) are refused.
//
// What is at the name is checked again just before the rename, and a name
// that was empty when the file was opened is only filled if it still is
// (RENAME_NOREPLACE), so a device node or FIFO that appears there meanwhile
// is not replaced either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace wd::platform {

// What writing to `requested` would do, without creating anything.
struct OutputPlace {
    enum class Way { replace, stream, refuse };
    Way way = Way::replace;
    // replace: the file the name's links lead to (it may not exist yet);
    // stream and refuse: the name as given.
    std::filesystem::path target;
    // refuse: what is wrong and what to do, as a clause that follows the
    // name ("it is a block device, ...; name a regular file").
    std::string why;
    bool exists = false;       // replace: a regular file is there now
    unsigned permissions = 0;  // replace: its permission bits, when it exists
};

OutputPlace examine_output(const std::filesystem::path& requested);

class OutputFile {
public:
    // Whether the file is flushed to disk (fsync of the file and of its
    // folder) before and after it is renamed into place.
    enum class Sync { durable, fast };

    // Opens the output; never throws: see ok(), refused() and why().
    explicit OutputFile(const std::filesystem::path& requested, Sync sync = Sync::durable);
    // Uncommitted: closes the output and removes the temporary.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const { return fd_ >= 0 && why_.empty(); }
    // Refused for what is at the name (why() says what), rather than for a
    // failure of the system (error() holds the errno, why() its text).
    bool refused() const { return refused_; }
    const std::string& why() const { return why_; }
    int error() const { return error_; }

    int fd() const { return fd_; }
    bool streaming() const { return streaming_; }
    const std::filesystem::path& target() const { return target_; }
    // The file being written, to be renamed over the target; empty when
    // streaming.
    const std::filesystem::path& temporary() const { return temp_; }
    // The folder the temporary is in (and the target).
    std::filesystem::path folder() const;
    // A regular file was at the target when the output was opened.
    bool had_file() const { return had_file_; }

    // Writes all of the bytes to fd(); false on failure, with error() set.
    bool write(const void* data, std::size_t n);

    // Ends the output: a file is synced, given the target's permission bits
    // (or 0666 less the umask) and renamed over the target; a stream is
    // closed. False on failure, with why() (and error()) set; the target is
    // then as it was.
    bool commit();

private:
    bool fail(int e);
    bool refuse(const std::string& why);
    // The system's part of opening: a FIFO or device as a stream, or the
    // temporary beside the target (which sets temp_).
    void open_stream(const std::filesystem::path& requested);
    void open_temporary();

    std::filesystem::path target_, temp_;
    int fd_ = -1;
    int error_ = 0;
    std::string why_;
    unsigned mode_ = 0644;
    bool streaming_ = false, refused_ = false, had_file_ = false, committed_ = false, durable_ = true;
    bool pipe_signal_blocked_ = false;
};

}  // namespace wd::platform
