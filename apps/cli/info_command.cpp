// wavedenoise info: the library record as the host sees it.
#include <cstdio>
#include <exception>

#include "apps/cli/commands.h"
#include "standin/loader/loader.h"
#include "standin/runtime/host_error.h"

namespace wd::cli {

// Registers the info subcommand and hands back the action that main runs once parsing is over.
// Loading waits for that action, because library_file() reads the --library option, which holds
// nothing yet at registration. The action prints the record's tables and counts to stdout, then
// two entries of the string resource, and returns 0. A standard exception on the way is told on
// stderr and gives status 1, so output already printed may be partial.
Action add_info_command(CLI::App& app) {
    app.add_subcommand("info", "Print the library record: functions, globals, initializers and string resource");
    return [] {
        try {
            LoadedLibrary lib(library_file());
            const mexLibraryRecord& r = lib.record();
            std::printf("library: %s\n", lib.file().c_str());
            std::printf("record version: %d\n", r.version);
            std::printf("functions: %d\n", r.function_count);
            std::printf("  %-14s %10s %11s\n", "name", "max inputs", "max outputs");
            for (int i = 0; i < r.function_count; ++i)
                std::printf("  %-14s %10d %11d\n", r.functions[i].name, r.functions[i].max_inputs,
                            r.functions[i].max_outputs);
            std::printf("globals: %d\n", r.global_count);
            for (int i = 0; i < r.global_count; ++i) std::printf("  %s\n", r.globals[i].name);
            std::printf("paths: %d\n", r.path_count);
            std::printf("initialize/terminate pairs: %d\n", r.init_term_count);
            const StringResource s = lib.strings();
            std::printf("string resource: type %d, block %d, language %d\n", s.type, s.block, s.language);
            // An id that the resource lacks prints as an empty string instead of ending the
            // command.
            for (int id : {100, 101}) {
                auto it = s.strings.find(id);
                std::printf("  string %d: \"%s\"\n", id, it == s.strings.end() ? "" : it->second.c_str());
            }
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wavedenoise: error: %s\n", e.what());
            return 1;
        }
    };
}

}  // namespace wd::cli
