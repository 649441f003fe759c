// The few calls of the stand-in host that differ between platforms, each
// behind one small function: POSIX and Windows versions in platform.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>

namespace wd::platform {

// Renames from over to, replacing a file that exists there, in one step.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// The file of the running program; empty when the system cannot tell.
std::filesystem::path program_file();

// The file of the loaded module (program or library) that holds address;
// empty when the system cannot tell.
std::filesystem::path module_file(const void* address);
// Memory

// The memory this process may use, in bytes: the budget set_memory_budget
// gave it, else WAVEDENOISE_MEMORY_AVAILABLE (bytes), else what the system
// has available now (MemAvailable) less a reserve left free for the rest of
// the machine, an eighth of the physical memory and at least 256 MB; empty
// when none of these can be told.
std::optional<std::uint64_t> memory_available();

// A size of memory for a message: "1.5 GB", or "300 MB" below a gigabyte.
std::string memory_text(std::uint64_t bytes);

// Gives the process a fixed budget (the tool gives each worker of a batch
// its share); 0 goes back to the environment and the system.
void set_memory_budget(std::uint64_t bytes);

// Whether `bytes` more can be allocated. Under a fixed budget: no more than
// the system has available and no more than the budget leaves after what
// the process holds already; else no more than memory_available() (which
// shrinks as the process takes memory). True when nothing can be told.
bool allocation_fits(std::uint64_t bytes);

// Allocations of this size or more are held against allocation_fits before
// any of their memory is taken (a smaller one is cheaper to take than to
// check), so a size that cannot fit fails at once rather than after the
// system has paged everything else out.
inline constexpr std::uint64_t checked_allocation = std::uint64_t{16} << 20;

// Sections that a stop signal must not cut short

// A file being written and renamed into place is held in one of these. A
// host that takes its stop signals (SIGINT, SIGTERM, SIGHUP) in a thread of
// their own (the command-line tool) ends the process only while no section
// is open: it waits for those in progress and lets no new one begin. Without
// such a host a section costs one uncontended lock. Sections of one thread
// nest.
class UninterruptedSection {
public:
    UninterruptedSection();
    ~UninterruptedSection();
    UninterruptedSection(const UninterruptedSection&) = delete;
    UninterruptedSection& operator=(const UninterruptedSection&) = delete;
};

// What the stop-signal thread locks exclusively before it ends the process.
std::shared_mutex& uninterrupted_sections();

// Said by the stop-signal thread before it waits for the sections in
// progress: a section waiting on something outside the process (a FIFO that
// no process reads yet) gives up instead of holding the stop off.
void note_stop_requested();
bool stop_requested();

}  // namespace wd::platform
