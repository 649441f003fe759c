#include "standin/loader/dynamic_library.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

#include "standin/runtime/host_error.h"

namespace wd {

#if defined(_WIN32)

namespace {
std::string system_message(DWORD code) {
    char* text = nullptr;
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string m = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' || m.back() == '.')) m.pop_back();
    return m;
}
}  // namespace

// Each library resolves its imports against the modules it names, so there
// is nothing to ask for deep binding.
DynamicLibrary::DynamicLibrary(const std::filesystem::path& file, bool /*deep_binding*/) {
    handle_ = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!handle_)
        raise(ErrorId::FileError,
              "Unable to load library '" + file.string() + "': " + system_message(GetLastError()) + ".");
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

// A C function of a 32-bit Windows library is exported under its name with
// the leading underscore of the platform's C names ("_mexLibrary"); a plain
// export of the bare name is accepted too.
void* DynamicLibrary::symbol(const char* name) const {
    const auto module = static_cast<HMODULE>(handle_);
    FARPROC p = GetProcAddress(module, ("_" + std::string(name)).c_str());
    if (!p) p = GetProcAddress(module, name);
    return reinterpret_cast<void*>(p);
}

#else

namespace {

// The system loader maps a library's segments from the file and faults
// (SIGBUS) on a page past the end of a file cut short, and blocks on a FIFO:
// both are refused before it sees the file. Empty when the file may be handed
// to the loader (which reports anything else itself).
template <class Ehdr, class Phdr>
std::string elf_problem(int fd, std::uint64_t size) {
    Ehdr eh;
    if (size < sizeof eh || ::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return {};
    auto beyond = [&](std::uint64_t offset, std::uint64_t bytes) { return offset > size || bytes > size - offset; };
    const std::uint64_t table = std::uint64_t{eh.e_phnum} * eh.e_phentsize;
    if (eh.e_phentsize != sizeof(Phdr) || beyond(eh.e_phoff, table))
        return "its program headers lie past the end of the file";
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) !=
            static_cast<ssize_t>(sizeof ph))
            return "its program headers cannot be read";
        if (ph.p_type == PT_LOAD && beyond(ph.p_offset, ph.p_filesz))
            return "it is cut short: a segment ends at byte " +
                   std::to_string(std::uint64_t{ph.p_offset} + ph.p_filesz) + " of a file of " + std::to_string(size) +
                   " bytes";
    }
    if (eh.e_shoff != 0 && beyond(eh.e_shoff, std::uint64_t{eh.e_shnum} * eh.e_shentsize))
        return "it is cut short: its section headers lie past the end of the file";
    return {};
}

std::string file_problem(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};  // absent here: the loader searches its own paths
    struct stat st {};
    std::string why;
    unsigned char ident[EI_NIDENT] = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (::pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) &&
               std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        why = ident[EI_CLASS] == ELFCLASS64 ? elf_problem<Elf64_Ehdr, Elf64_Phdr>(fd, size)
                                            : elf_problem<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    }
    ::close(fd);
    return why;
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file, bool deep_binding) {
    if (const std::string why = file_problem(file); !why.empty())
        raise(ErrorId::FileError,
              "Unable to load library '" + file.string() + "': " + why + ". Rebuild it or name another library file.");
    int flags = RTLD_NOW | RTLD_LOCAL;
#ifdef RTLD_DEEPBIND
    if (deep_binding) flags |= RTLD_DEEPBIND;
#else
    (void)deep_binding;
#endif
    handle_ = dlopen(file.c_str(), flags);
    if (!handle_) {
        const char* why = dlerror();
        raise(ErrorId::FileError,
              "Unable to load library '" + file.string() + "': " + (why ? why : "unknown error") + ".");
    }
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

#endif

}  // namespace wd
