/*
 * Builds one library call's process-wide state in a fixed order and undoes the per-call part in
 * reverse. The mutex is taken first, so everything after it, the lazy library load included, runs
 * in one thread at a time.
 */
#include "apps/core/session.h"

#include <cstdlib>
#include <stdexcept>

#include "apps/core/denoise_image.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/threads.h"

namespace wd::core {

namespace {

// Loaded on first use and unloaded at exit, before the host's own tables
// (made while loading) are destroyed.
LoadedLibrary* loaded = nullptr;

void unload() {
    delete loaded;
    loaded = nullptr;
}

// Has no lock of its own: the caller must hold process_lock(). A failed load leaves the pointer
// null, so the next call tries again.
const LoadedLibrary& process_library() {
    if (!loaded) {
        const std::filesystem::path file = library_file_beside_host();
        try {
            loaded = new LoadedLibrary(file);
        } catch (const HostError& e) {
            throw HostError(e.identifier(), "cannot load the library '" + file.string() + "': " + e.what());
        }
        // Exit handlers run last-registered first, so registering after the load makes unload run
        // before handlers registered during it.
        std::atexit(unload);
    }
    return *loaded;
}

WorkingFolder working_folder(const wavedenoise::Options& options, const std::string& option) {
    try {
        return WorkingFolder(options.workdir, option);
    } catch (const std::runtime_error& e) {
        throw HostError(ErrorId::FileError, e.what());
    }
}

}  // namespace

// Not recursive: a thread already holding it must not construct a Session.
std::mutex& process_lock() {
    static std::mutex m;
    return m;
}

Session::Session(const wavedenoise::Options& options, const std::string& workdir_option)
    : turn_(process_lock()),
      lib_(process_library()),
      folder_(working_folder(options, workdir_option)),
      in_folder_(folder_.path()) {
    seed_generator(options.seed);
    if (options.threads > 0) {
        threads_before_ = thread_limit();
        set_thread_limit(options.threads);
    }
}

Session::~Session() {
    // Runs before the members are destroyed, so turn_ still holds the lock; 0 means the limit was
    // never changed.
    if (threads_before_ > 0) set_thread_limit(threads_before_);
}

}  // namespace wd::core
