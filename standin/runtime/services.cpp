/*
 * Keeps two pieces of process-wide state, the installed services and the current folder, and gives
 * the default generator and warnings. Requests made through services() reach the installed object,
 * or the default one while none is installed. Relative file names are resolved against the folder
 * at the time of the call.
 */
#include "standin/runtime/services.h"

#include <cstdio>

namespace wd {

// The generator's documented default seed, so every fresh process draws the
// same sequence until it is seeded.
DefaultServices::DefaultServices() : gen_(fresh_seed) {}

void DefaultServices::seed(std::uint32_t s) { gen_.seed(s); }

void DefaultServices::uniform(double* out, std::size_t n) { gen_.uniform(out, n); }

void DefaultServices::warning(const std::string& identifier, const std::string& message) {
    (void)identifier;
    std::fprintf(stderr, "Warning: %s\n", message.c_str());
}

namespace {
HostServices* installed = nullptr;
}

DefaultServices& default_services() {
    static DefaultServices d;
    return d;
}

HostServices& services() { return installed ? *installed : default_services(); }

// The pointer is borrowed, so s must outlive its installation; passing the returned value back
// restores the earlier state, null included.
HostServices* set_services(HostServices* s) {
    HostServices* previous = installed;
    installed = s;
    return previous;
}

namespace {
std::filesystem::path& folder_state() {
    static std::filesystem::path folder;
    return folder;
}
}  // namespace

const std::filesystem::path& current_folder() { return folder_state(); }

void set_current_folder(std::filesystem::path folder) { folder_state() = std::move(folder); }

std::filesystem::path in_current_folder(const std::filesystem::path& name) {
    const std::filesystem::path& folder = folder_state();
    if (folder.empty() || name.is_absolute()) return name;
    return folder / name;
}

// The old folder is moved out before the new one is assigned, so nested scopes must end in reverse
// order.
CurrentFolderScope::CurrentFolderScope(std::filesystem::path folder) : previous_(std::move(folder_state())) {
    folder_state() = std::move(folder);
}

CurrentFolderScope::~CurrentFolderScope() { folder_state() = std::move(previous_); }

}  // namespace wd
