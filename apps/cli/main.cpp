// wavedenoise: the command-line host of the wavedenoise library.
#include <cstdio>
#include <map>
#include <string>

#include "apps/cli/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"wavedenoise: edge-preserving wavelet image denoiser and the host of its library"};
    app.set_version_flag("--version", "wavedenoise 0.1.0");
    app.require_subcommand(1);
    app.add_option("--library", wd::cli::library_option(), "Library file to load (default: wavedenoise.so beside this program)");
    std::map<std::string, wd::cli::Action> actions{
        {"call", wd::cli::add_call_command(app)},
        {"info", wd::cli::add_info_command(app)},
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    for (auto& [name, action] : actions)
        if (app.get_subcommand(name)->parsed()) return action();
    return 2;
}
