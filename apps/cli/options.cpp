#include "apps/cli/options.h"

#include "standin/loader/loader.h"

namespace wd::cli {

std::string version_text() { return std::string("wavedenoise ") + WD_VERSION; }

std::string& library_option() {
    static std::string path;
    return path;
}

std::filesystem::path library_file() {
    return library_option().empty() ? default_library_file() : std::filesystem::path(library_option());
}

}  // namespace wd::cli
