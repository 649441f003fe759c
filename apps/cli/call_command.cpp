// wavedenoise call NAME [--nargout K] IN.mat OUT.mat: calls one function of
// the library by name with the variables in1, in2, ... of IN.mat and writes
// its results as out1..outK to OUT.mat.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "apps/cli/commands.h"
#include "apps/cli/stop_signals.h"
#include "standin/loader/loader.h"
#include "standin/platform/platform.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"
#include "wavedenoise/options.hpp"

namespace wd::cli {

namespace {
struct CallOptions {
    std::string name;
    int nargout = 1;
    std::string in_file, out_file;
};

// The inputs in1, in2, ... in order, up to the first number missing.
std::vector<mxArray*> read_inputs(const std::string& file) { return numbered_variables(load_mat(file), "in"); }
}  // namespace

Action add_call_command(CLI::App& app) {
    auto opts = std::make_shared<CallOptions>();
    CLI::App* sub = app.add_subcommand("call", "Call a library function by name with MAT-file inputs and outputs");
    sub->add_option("name", opts->name, "Function name")->required();
    sub->add_option("--nargout", opts->nargout, "Number of outputs to ask for")
        ->check(CLI::Range(0, wavedenoise::max_nargout));
    sub->add_option("in", opts->in_file, "MAT-file with in1, in2, ...")->required();
    sub->add_option("out", opts->out_file, "MAT-file to write out1..outK to")->required();
    return [opts] {
        // The run-time's threads must not take a stop signal; an interrupt
        // waits for the output being written and says whether it was.
        static std::atomic<bool> written{false};
        take_stop_signals([opts](int sig) {
            std::fprintf(stderr, "wavedenoise: interrupted (%s); %s\n", stop_signal_name(sig),
                         written ? ("'" + opts->out_file + "' was written").c_str()
                                 : ("'" + opts->out_file + "' was not written").c_str());
        });
        std::vector<mxArray*> in;
        std::vector<mxArray*> out(static_cast<std::size_t>(std::max(opts->nargout, 1)), nullptr);
        int status = 0;
        try {
            LoadedLibrary lib(library_file());
            in = read_inputs(opts->in_file);
            lib.call(opts->name, opts->nargout, out.data(), static_cast<int>(in.size()), in.data());
            std::vector<std::pair<std::string, const mxArray*>> results;
            const int given = std::max(opts->nargout, 1);
            for (int k = 0; k < given; ++k) {
                if (!out[k] || is_marker(out[k])) continue;  // unassigned: reported by the library
                results.emplace_back("out" + std::to_string(k + 1), out[k]);
            }
            const platform::UninterruptedSection section;
            save_mat(opts->out_file, results);
            written = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wavedenoise: error: %s\n", e.what());
            status = 1;
        }
        for (mxArray* a : in) destroy(a);
        for (mxArray* a : out) destroy(a);
        end_unless_stopped();
        return status;
    };
}

}  // namespace wd::cli
