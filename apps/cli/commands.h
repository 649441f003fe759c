// Subcommands of the command-line host.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "apps/cli/options.h"

namespace wd::cli {

// Each subcommand registers its options and returns the action to run.
using Action = std::function<int()>;

Action add_call_command(CLI::App& app);
Action add_info_command(CLI::App& app);
Action add_denoise_command(CLI::App& app);
Action add_sample_command(CLI::App& app);

// Command-line mistakes in the host's style: "wavedenoise: error: ...".
std::string failure_message(const CLI::App* app, const CLI::Error& e);

}  // namespace wd::cli
