#include "standin/loader/dynamic_library.h"

#include <dlfcn.h>

#include "standin/runtime/host_error.h"

namespace wd {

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

}  // namespace wd
