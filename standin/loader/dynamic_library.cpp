#include "standin/loader/dynamic_library.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "standin/runtime/host_error.h"

namespace wd {

#if defined(_WIN32)

namespace {
std::string system_message(DWORD code) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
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
        raise(ErrorId::FileError, "Unable to load library '" + file.string() + "': " + system_message(GetLastError()) + ".");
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

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file, bool deep_binding) {
    int flags = RTLD_NOW | RTLD_LOCAL;
#ifdef RTLD_DEEPBIND
    if (deep_binding) flags |= RTLD_DEEPBIND;
#else
    (void)deep_binding;
#endif
    handle_ = dlopen(file.c_str(), flags);
    if (!handle_) {
        const char* why = dlerror();
        raise(ErrorId::FileError, "Unable to load library '" + file.string() + "': " + (why ? why : "unknown error") + ".");
    }
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

#endif

}  // namespace wd
