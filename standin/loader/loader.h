// The host's side of a loadable library: open the file, take the record from
// `mexLibrary`, run the module initializers, bind the globals, register the
// functions by name, call them, and undo all of it on unload.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/library_record.h"
#include "standin/loader/dynamic_library.h"
#include "standin/loader/string_resource.h"

namespace wd {

struct CallOutcome {
    bool ok = true;
    std::string identifier;  // "wavedenoise:<mnemonic>" on failure
    std::string message;
};

class LoadedLibrary {
public:
    struct Options {
        bool deep_binding = false;
    };
    // Throws HostError when the file cannot be loaded or is not a library.
    explicit LoadedLibrary(const std::filesystem::path& file, Options options);
    explicit LoadedLibrary(const std::filesystem::path& file) : LoadedLibrary(file, Options{}) {}
    ~LoadedLibrary();  // runs the terminators, unregisters, unloads
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const mexLibraryRecord& record() const { return *record_; }
    const std::filesystem::path& file() const { return file_; }
    // The string resource, read from the file.
    StringResource strings() const { return read_string_resource(file_); }
    // The slot of a registered global; null when the library has none of that name.
    mxArray** global(std::string_view name) const;
    const mexFunctionRow* function(std::string_view name) const;

    // Calls a function by name. On a host error everything the call created
    // is freed, plhs is cleared and the error is rethrown.
    void call(std::string_view name, int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) const;
    // The same, with the error turned into an outcome.
    CallOutcome try_call(std::string_view name, int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) const noexcept;

private:
    std::filesystem::path file_;
    std::unique_ptr<DynamicLibrary> dl_;
    const mexLibraryRecord* record_ = nullptr;
    int initialized_ = 0;
};

// The folder of the running program (where the library file is built).
std::filesystem::path program_folder();
// The library file beside the program, or the one named by WAVEDENOISE_LIBRARY.
std::filesystem::path default_library_file();
// The folder of the host library itself (the shared library this loader is
// part of), wherever the program runs from.
std::filesystem::path host_library_folder();
// The library file beside the host library: where an installed tree keeps it.
std::filesystem::path library_file_beside_host();

}  // namespace wd
