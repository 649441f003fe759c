// wavedenoise: the command-line host of the wavedenoise library.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "apps/cli/commands.h"
#include "apps/cli/suggest.h"

namespace wd::cli {

namespace {

// The option names an app takes.
std::vector<std::string> option_names(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::Option* o : app->get_options()) {
        for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : o->get_snames()) names.push_back("-" + s);
    }
    return names;
}

// An option the command (or the tool, before any command) does not take,
// said with the one meant.
std::string unknown_option(const std::string& word, const CLI::App* app, const CLI::App* command) {
    const std::string name = word.substr(0, word.find('='));
    if (command) {
        const std::vector<std::string> tool = option_names(app);
        if (std::find(tool.begin(), tool.end(), name) != tool.end())
            return "'" + name +
                   "' is an option of the tool, not of the command; put it before the command ('wavedenoise " + name +
                   " ... " + command->get_name() + "')";
    }
    std::string m =
        "'" + name + "' is not an option of 'wavedenoise" + (command ? " " + command->get_name() : "") + "'";
    if (const auto meant = closest(name, option_names(command ? command : app)))
        m += "; did you mean '" + *meant + "'?";
    return m;
}

}  // namespace

std::string failure_message(const CLI::App* app, const CLI::Error& e) {
    // Which subcommand's help to point at: the innermost one that was named.
    std::string help = "wavedenoise --help";
    const CLI::App* named = nullptr;
    for (const CLI::App* sub : app->get_subcommands())
        if (sub->parsed()) {
            named = sub;
            help = "wavedenoise " + sub->get_name() + " --help";
        }
    std::string m = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // The first stray word that looks like an option.
        for (const std::string& word : (named ? named : app)->remaining())
            if (word.size() > 1 && word[0] == '-') {
                m = unknown_option(word, app, named);
                break;
            }
    }
    return "wavedenoise: error: " + m + " (see '" + help + "')\n";
}

}  // namespace wd::cli

int main(int argc, char** argv) {
    // A file that may not grow further (ulimit -f) fails its write with
    // EFBIG, which is reported, instead of killing the process mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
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
        if (a.empty() || a.rfind("--library=", 0) == 0 || a == "-h" || a == "--help" || a == "--version") continue;
        if (a[0] == '-') {
            std::fprintf(stderr, "wavedenoise: error: %s (see 'wavedenoise --help')\n",
                         wd::cli::unknown_option(a, &app, nullptr).c_str());
            return 2;
        }
        if (actions.count(a) == 0) {
            std::vector<std::string> commands;
            for (const auto& [name, action] : actions) commands.push_back(name);
            const auto meant = wd::cli::closest(a, commands);
            std::fprintf(stderr, "wavedenoise: error: '%s' is not a command; %s (see 'wavedenoise --help')\n",
                         a.c_str(),
                         meant ? ("did you mean '" + *meant + "'?").c_str() : "use call, denoise, info or sample");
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
