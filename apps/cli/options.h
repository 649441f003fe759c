// Options every subcommand of the command-line host shares.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wd::cli {

// "wavedenoise <version>", for --version.
std::string version_text();

// The words of the command line as the tool was started (for the report).
std::vector<std::string>& command_words();

// The --library option as given (empty when not given).
std::string& library_option();

// The library file to load: --library, WAVEDENOISE_LIBRARY, beside the tool,
// or beside the host library (an installed tree).
std::filesystem::path library_file();

}  // namespace wd::cli
