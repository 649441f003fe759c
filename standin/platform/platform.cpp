/*
 * Answers where the program's files are, how much memory it may take and whether a stop may end it
 * now. The Windows and POSIX branches define the same functions, so the budget code after them
 * works on either system's figures. A budget set by call comes first, then one from the
 * environment, then the system's available memory less a reserve; allocation_fits tests a request
 * against whichever applies. Open sections hold one process-wide mutex shared, so a thread that
 * locks it exclusively waits until they have closed.
 */
#include "standin/platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace wd::platform {

std::string memory_text(std::uint64_t b) {
    char text[32];
    const double g = static_cast<double>(b) / (1024.0 * 1024.0 * 1024.0);
    if (g >= 1) std::snprintf(text, sizeof text, "%.1f GB", g);
    else std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(b) / (1024.0 * 1024.0));
    return text;
}

#if defined(_WIN32)

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which would not be a single step.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// What the system has available now (for a 32-bit process, no more than
// its free address space) and its physical memory.
struct SystemMemory {
    std::uint64_t available = 0, total = 0;
};
std::optional<SystemMemory> system_memory() {
    MEMORYSTATUSEX m{};
    // The call fails unless the structure's size is filled in first.
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m)) return std::nullopt;
    return SystemMemory{std::min<std::uint64_t>(m.ullAvailPhys, m.ullAvailVirtual), m.ullTotalPhys};
}

std::uint64_t memory_held() { return 0; }

namespace {
std::filesystem::path file_of(HMODULE module) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        // A full buffer means the name was cut short, so only a smaller count is accepted;
        // otherwise the buffer doubles, from 260 to 520 to 1040 characters, and the call is
        // repeated.
        if (n < name.size()) {
            name.resize(n);
            return std::filesystem::path(name);
        }
        name.resize(name.size() * 2);
    }
}
}  // namespace

std::filesystem::path program_file() { return file_of(nullptr); }

std::filesystem::path module_file(const void* address) {
    HMODULE module = nullptr;
    // The reference count is left unchanged, so the handle needs no FreeLibrary.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    return file_of(module);
}

#else

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    std::filesystem::rename(from, to, ec);
}

struct SystemMemory {
    std::uint64_t available = 0, total = 0;
};
std::optional<SystemMemory> system_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kib = 0;
    std::optional<std::uint64_t> available, total;
    // Reads triples such as "MemTotal: 16384 kB" and stops once both figures are found, because
    // later lines without a unit would throw the triples out of step.
    while ((!available || !total) && meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") available = kib * 1024;
        else if (key == "MemTotal:") total = kib * 1024;
    }
    if (!available || !total) return std::nullopt;
    return SystemMemory{*available, *total};
}

// Resident bytes of this process.
std::uint64_t memory_held() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    // statm counts in pages, hence the scaling by the page size.
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::filesystem::path program_file() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

std::filesystem::path module_file(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

#endif

namespace {

// Zero means that no budget is set, so fixed_budget then looks at the environment.
std::atomic<std::uint64_t> budget{0};

std::optional<std::uint64_t> budget_from_environment() {
    const char* env = std::getenv("WAVEDENOISE_MEMORY_AVAILABLE");
    if (!env || !*env) return std::nullopt;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(env, &end, 10);
    // Trailing characters void the whole value: "512M" counts as unset, not as 512 bytes.
    if (!end || *end != '\0') return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> fixed_budget() {
    if (const std::uint64_t b = budget.load(std::memory_order_relaxed)) return b;
    return budget_from_environment();
}

// With no budget set, what the system has available now less a reserve
// that stays free for the rest of the machine: an eighth of its physical
// memory, and at least 256 MB.
std::optional<std::uint64_t> default_budget() {
    const auto m = system_memory();
    if (!m) return std::nullopt;
    // With 16 GB of physical memory 2 GB stay free; with 1 GB an eighth would be 128 MB, so the
    // 256 MB floor applies.
    const std::uint64_t reserve = std::max<std::uint64_t>(m->total / 8, std::uint64_t{256} << 20);
    // The comparison comes first because the unsigned subtraction would wrap to a huge budget.
    return m->available > reserve ? m->available - reserve : 0;
}
}  // namespace

std::optional<std::uint64_t> memory_available() {
    if (const auto b = fixed_budget()) return b;
    return default_budget();
}

void set_memory_budget(std::uint64_t bytes) { budget.store(bytes, std::memory_order_relaxed); }

bool allocation_fits(std::uint64_t bytes) {
    if (const auto b = fixed_budget()) {
        if (const auto m = system_memory(); m && bytes > m->available) return false;
        const std::uint64_t held = memory_held();
        // Testing held first keeps the subtraction from wrapping: with a budget of 1000 MB and 300
        // MB held, up to 700 MB more fits.
        return held <= *b && bytes <= *b - held;
    }
    if (const auto d = default_budget()) return bytes <= *d;
    return true;
}

namespace {
thread_local int sections_open = 0;  // a thread's sections nest: the outermost one holds the lock
}  // namespace

UninterruptedSection::UninterruptedSection() {
    // Only the outermost section locks, since a thread must not lock a std::shared_mutex it
    // already holds.
    if (sections_open++ == 0) uninterrupted_sections().lock_shared();
}
UninterruptedSection::~UninterruptedSection() {
    if (--sections_open == 0) uninterrupted_sections().unlock_shared();
}

std::shared_mutex& uninterrupted_sections() {
    static std::shared_mutex* m = new std::shared_mutex;  // never destroyed: used while the process exits
    return *m;
}

namespace {
std::atomic<bool> stop_is_requested{false};
}  // namespace

void note_stop_requested() { stop_is_requested.store(true); }
bool stop_requested() { return stop_is_requested.load(); }

}  // namespace wd::platform
