// Options every subcommand of the command-line host shares.
#pragma once

#include <filesystem>
#include <string>

namespace wd::cli {

// "wavedenoise <version>", for --version.
std::string version_text();

// The --library option as given (empty when not given).
std::string& library_option();

// The library file to load: --library, WAVEDENOISE_LIBRARY, beside the tool,
// or beside the host library (an installed tree).
std::filesystem::path library_file();

}  // namespace wd::cli
