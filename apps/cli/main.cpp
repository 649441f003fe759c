// wavedenoise: the command-line host of the wavedenoise library.
#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "apps/cli/commands.h"
#include "apps/cli/options.h"

namespace wd::cli {

std::string failure_message(const CLI::App* app, const CLI::Error& e) {
    std::string m = std::string("wavedenoise: error: ") + e.what();
    // Which subcommand's help to point at: the innermost one that was named.
    std::string help = "wavedenoise --help";
    for (const CLI::App* sub : app->get_subcommands())
        if (sub->parsed()) help = "wavedenoise " + sub->get_name() + " --help";
    return m + " (see '" + help + "')\n";
}

}  // namespace wd::cli

int main(int argc, char** argv) {
    // A file that may not grow further (ulimit -f) fails its write with
    // EFBIG, which is reported, instead of killing the process mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int i = 0; i < argc; ++i) wd::cli::command_words().emplace_back(argv[i]);
    CLI::App app{"wavedenoise: edge-preserving wavelet image denoiser and the host of its library"};
    app.set_version_flag("--version", wd::cli::version_text());
    app.require_subcommand(1);
    app.failure_message(wd::cli::failure_message);
    app.add_option("--library", wd::cli::library_option(),
                   std::string("Library file to load (default: ") + WD_LIBRARY_FILE_NAME + " beside this program)");
    std::map<std::string, wd::cli::Action> actions{
        {"call", wd::cli::add_call_command(app)},
        {"info", wd::cli::add_info_command(app)},
        {"denoise", wd::cli::add_denoise_command(app)},
        {"sample", wd::cli::add_sample_command(app)},
    };
    // The first word that is not an option names the command; CLI11 would
    // take an unknown one for a stray argument.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--library") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        if (actions.count(a) == 0) {
            std::fprintf(stderr,
                         "wavedenoise: error: '%s' is not a command; use call, denoise, info or sample (see "
                         "'wavedenoise --help')\n",
                         a.c_str());
            return 2;
        }
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        // Help and version are not failures; every command-line mistake is 2.
        return code == 0 ? 0 : 2;
    }
    for (auto& [name, action] : actions)
        if (app.get_subcommand(name)->parsed()) return action();
    return 2;
}
