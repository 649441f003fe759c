#include "apps/cli/options.h"

#include <cstdlib>
#include <system_error>

#include "standin/loader/loader.h"

namespace wd::cli {

std::string version_text() { return std::string("wavedenoise ") + WD_VERSION; }

std::vector<std::string>& command_words() {
    static std::vector<std::string> words;
    return words;
}

std::string& library_option() {
    static std::string path;
    return path;
}

std::filesystem::path library_file() {
    if (!library_option().empty()) return library_option();
    // Built, the library file is beside the tool; installed, beside the
    // host library (bin/ and lib/ of one prefix).
    const std::filesystem::path file = default_library_file();
    std::error_code ec;
    if (std::getenv("WAVEDENOISE_LIBRARY") || std::filesystem::exists(file, ec)) return file;
    const std::filesystem::path installed = library_file_beside_host();
    return std::filesystem::exists(installed, ec) ? installed : file;
}

}  // namespace wd::cli
