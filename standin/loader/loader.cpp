/*
 * Brings a library into the process, routes calls to its functions and takes it out again. The
 * constructor fills the record that the lookups and the destructor read, and counts the
 * initializers that finished so that just those are undone. Calls go by name through the shared
 * function registry, inside a boundary that decides whether what they created survives. The path
 * helpers at the end work out where the library file lies.
 */
#include "standin/loader/loader.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "standin/functions/host_functions.h"
#include "standin/platform/platform.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/registry.h"

namespace wd {

LoadedLibrary::LoadedLibrary(const std::filesystem::path& file, Options options) : file_(file) {
    register_host_functions();
    dl_ = std::make_unique<DynamicLibrary>(file, options.deep_binding);
    auto entry = reinterpret_cast<mexLibraryEntry>(dl_->symbol("mexLibrary"));
    if (!entry)
        raise(ErrorId::FileError,
              "'" + file.string() + "' is not a loadable library: it has no 'mexLibrary' entry point.");
    record_ = entry();
    if (!record_ || record_->version != 1)
        raise(ErrorId::FileError, "'" + file.string() + "' returned a library record this host does not understand.");
    // Names are checked before an initializer runs, so a clash with a loaded function leaves no
    // module state to undo.
    for (int i = 0; i < record_->function_count; ++i)
        if (find_function(record_->functions[i].name))
            raise(ErrorId::FileError,
                  "A function named '" + std::string(record_->functions[i].name) + "' is already loaded.");
    // Initializers in table order; the terminators of those that ran undo them on failure.
    try {
        // The count goes up only after an initializer returns. If the third of five throws,
        // initialized_ is 2 and the terminators of entries 1 and 0 run, in that order.
        for (; initialized_ < record_->init_term_count; ++initialized_) record_->init_term[initialized_].initialize();
    } catch (...) {
        for (int i = initialized_ - 1; i >= 0; --i) record_->init_term[i].terminate();
        throw;
    }
    for (int i = 0; i < record_->global_count; ++i)
        register_global_slot(record_->globals[i].slot, record_->globals[i].name);
    for (int i = 0; i < record_->function_count; ++i) {
        const mexFunctionRow& row = record_->functions[i];
        register_function({row.name, row.gateway, row.max_inputs, row.max_outputs, true});
    }
}

// Undoes the constructor's work while the library is still mapped: names, slots and terminators
// all lie in its memory, and dl_ closes it only after this body ends. Functions are unregistered
// first, so none can be found by name while the globals go away. Terminators run last, in reverse
// table order.
LoadedLibrary::~LoadedLibrary() {
    for (int i = 0; i < record_->function_count; ++i) unregister_function(record_->functions[i].name);
    for (int i = 0; i < record_->global_count; ++i) {
        // The globals' values belong to the host's workspace, which ends with the library.
        mxArray** slot = record_->globals[i].slot;
        destroy(*slot);
        *slot = nullptr;
    }
    unregister_global_slots();
    for (int i = initialized_ - 1; i >= 0; --i) record_->init_term[i].terminate();
}

mxArray** LoadedLibrary::global(std::string_view name) const {
    for (int i = 0; i < record_->global_count; ++i)
        if (name == record_->globals[i].name) return record_->globals[i].slot;
    return nullptr;
}

const mexFunctionRow* LoadedLibrary::function(std::string_view name) const {
    for (int i = 0; i < record_->function_count; ++i)
        if (name == record_->functions[i].name) return &record_->functions[i];
    return nullptr;
}

void LoadedLibrary::call(std::string_view name, int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) const {
    // Even with nlhs 0 one slot is cleared, so plhs must have room for at least one pointer.
    const int slots = nlhs > 0 ? nlhs : 1;
    for (int i = 0; i < slots; ++i) plhs[i] = nullptr;
    try {
        CallBoundary boundary;
        call_by_name(name, nlhs, plhs, nrhs, prhs);
        // Reached only when the function returns normally; an exception leaves the boundary
        // uncommitted, and it is unwound before the handler below starts.
        boundary.commit();
    } catch (...) {
        // The boundary freed what the call created, results included.
        for (int i = 0; i < slots; ++i) plhs[i] = nullptr;
        throw;
    }
}

CallOutcome LoadedLibrary::try_call(std::string_view name, int nlhs, mxArray* plhs[], int nrhs,
                                    mxArray* prhs[]) const noexcept {
    try {
        call(name, nlhs, plhs, nrhs, prhs);
        return {};
    } catch (...) {
        // The error is read inside the handler, while the exception is still the current one. On
        // success the empty braces above give ok its default, true.
        const HostError e = current_error();
        return {false, e.identifier(), e.what()};
    }
}

std::filesystem::path program_folder() {
    const std::filesystem::path exe = platform::program_file();
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::filesystem::path default_library_file() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("WAVEDENOISE_LIBRARY"); env && *env) return env;
    return program_folder() / WD_LIBRARY_FILE_NAME;
}

std::filesystem::path host_library_folder() {
    // The address of this very function identifies the module that contains the loader, which may
    // differ from the running program.
    const std::filesystem::path host = platform::module_file(reinterpret_cast<const void*>(&host_library_folder));
    if (host.empty()) return program_folder();
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::canonical(host, ec);
    // The canonical path resolves symbolic links, so a linked host library leads to the folder of
    // the real file; if that fails, the absolute path is used with its links unresolved.
    return ec ? std::filesystem::absolute(host, ec).parent_path() : file.parent_path();
}

std::filesystem::path library_file_beside_host() { return host_library_folder() / WD_LIBRARY_FILE_NAME; }

}  // namespace wd
