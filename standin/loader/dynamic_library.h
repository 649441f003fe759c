// Opening a library file and finding its entry point: the one platform call
// of the loader, kept here.
#pragma once

#include <filesystem>
#include <string>

namespace wd {

class DynamicLibrary {
public:
    // deep_binding: the library's references resolve against its own
    // dependencies before the process's global symbols (needed inside a host
    // process that exports functions of the same names; ELF only).
    DynamicLibrary(const std::filesystem::path& file, bool deep_binding);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    void* symbol(const char* name) const;  // a C function by its C name; null when absent

private:
    void* handle_ = nullptr;
};

}  // namespace wd
