// wavedenoise call NAME [--nargout K] IN.mat OUT.mat: calls one function of
// the library by name with the variables in1, in2, ... of IN.mat and writes
// its results as out1..outK to OUT.mat.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "apps/cli/commands.h"
#include "standin/loader/loader.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"

namespace wd::cli {

namespace {
struct CallOptions {
    std::string name;
    int nargout = 1;
    std::string in_file, out_file;
};

// The inputs in1, in2, ... in order, up to the first number missing.
std::vector<mxArray*> read_inputs(const std::string& file) {
    auto vars = load_mat(file);
    std::vector<mxArray*> in;
    for (int k = 1;; ++k) {
        auto it = std::find_if(vars.begin(), vars.end(), [&](auto& v) { return v.first == "in" + std::to_string(k); });
        if (it == vars.end()) break;
        in.push_back(it->second);
        it->second = nullptr;
    }
    for (auto& [n, a] : vars) destroy(a);
    for (mxArray* a : in) keep(a);
    return in;
}
}  // namespace

Action add_call_command(CLI::App& app) {
    auto opts = std::make_shared<CallOptions>();
    CLI::App* sub = app.add_subcommand("call", "Call a library function by name with MAT-file inputs and outputs");
    sub->add_option("name", opts->name, "Function name")->required();
    sub->add_option("--nargout", opts->nargout, "Number of outputs to ask for")->check(CLI::Range(0, 64));
    sub->add_option("in", opts->in_file, "MAT-file with in1, in2, ...")->required();
    sub->add_option("out", opts->out_file, "MAT-file to write out1..outK to")->required();
    return [opts] {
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
                if (!out[k] || is_marker(out[k])) continue;   // unassigned: reported by the library
                results.emplace_back("out" + std::to_string(k + 1), out[k]);
            }
            save_mat(opts->out_file, results);
        } catch (const HostError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 1;
        }
        for (mxArray* a : in) destroy(a);
        for (mxArray* a : out) destroy(a);
        return status;
    };
}

}  // namespace wd::cli
