// Calls into the library from a front end that runs inside its user's
// process (the C++ API, the Python module).
//
// The library keeps globals and its exchange file between the steps of a
// call, so the calls of a process take turns. The library file beside the
// host library is loaded on first use and unloaded at exit.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "apps/core/workdir.h"
#include "standin/loader/loader.h"
#include "standin/runtime/services.h"
#include "wavedenoise/options.hpp"

namespace wd::core {

// Held by every call of the process, and by whatever else touches the host
// (the run-time's arrays) from the front end.
std::mutex& process_lock();

class Session {
public:
    // Takes the process's turn, loads the library, makes or checks the
    // working folder and makes it the host's current folder, seeds the
    // generator and sets the run-time's threads. Throws HostError: the
    // library's when it cannot be loaded, FileError when the folder cannot
    // be used (`workdir_option` names the front end's way to choose one).
    Session(const wavedenoise::Options& options, const std::string& workdir_option);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const LoadedLibrary& library() const { return lib_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    std::unique_lock<std::mutex> turn_;
    const LoadedLibrary& lib_;
    WorkingFolder folder_;
    CurrentFolderScope in_folder_;
    int threads_before_ = 0;
};

}  // namespace wd::core
