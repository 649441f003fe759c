// Subcommands of the command-line host.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace wd::cli {

// Each subcommand registers its options and returns the action to run.
using Action = std::function<int()>;

Action add_call_command(CLI::App& app);
Action add_info_command(CLI::App& app);
Action add_denoise_command(CLI::App& app);
Action add_sample_command(CLI::App& app);

// "wavedenoise 0.1.0", for --version.
std::string version_text();

// Command-line mistakes in the host's style: "wavedenoise: error: ...".
std::string failure_message(const CLI::App* app, const CLI::Error& e);

// The library file to load: --library, WAVEDENOISE_LIBRARY, or beside the tool.
std::string& library_option();

}  // namespace wd::cli
