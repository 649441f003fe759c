// `wavedenoise call` on arbitrary MAT-files: the first byte of an input picks
// one of the library's seven functions, the second how many outputs are
// asked for, and the rest is the MAT-file whose in1, in2, ... are passed, as
// the command-line tool passes them. Results are saved as the tool saves
// them. Every input must end in results or a host error, with no host array
// left behind.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"

using namespace wd;

namespace {

const char* const functions[] = {"wavedenoise", "rayfit", "maltrans2d", "invmaltrans2d", "lixo", "transfwav", "touint"};

// The input that is a number of levels, by function (0: none). Each level
// doubles the filters' length, so more than a few only make an input slow.
std::size_t levels_input(const std::string& f) {
    if (f == "wavedenoise") return 2;
    if (f == "maltrans2d") return 3;
    if (f == "invmaltrans2d") return 4;
    return 0;
}

bool too_slow(const std::string& f, const std::vector<mxArray*>& in) {
    for (const mxArray* a : in)
        if (a && a->numel() > 4096) return true;
    const std::size_t k = levels_input(f);
    if (k == 0 || in.size() < k || !in[k - 1] || in[k - 1]->cls == mxCELL_CLASS) return false;
    const mxArray* n = in[k - 1];
    for (std::size_t i = 0; i < n->numel(); ++i)
        if (std::isfinite(n->widened_real()[i]) && n->widened_real()[i] > 8) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_private_directory("wd-fuzz-call");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const LoadedLibrary& lib = fuzz::library();
    const std::size_t before = fuzz::arrays_alive();
    const std::string name = functions[data[0] % 7];
    const int nargout = data[1] % 4;
    fuzz::write_file("in.mat", data + 2, size - 2);
    std::vector<mxArray*> in;
    try {
        in = numbered_variables(load_mat("in.mat"), "in");
    } catch (const HostError&) {
        fuzz::expect_no_arrays_left(before);
        return 0;
    }
    if (!too_slow(name, in)) {
        std::vector<mxArray*> out(static_cast<std::size_t>(nargout > 0 ? nargout : 1), nullptr);
        const CallOutcome o = lib.try_call(name, nargout, out.data(), static_cast<int>(in.size()), in.data());
        if (o.ok) {
            std::vector<std::pair<std::string, const mxArray*>> results;
            for (std::size_t k = 0; k < out.size(); ++k)
                if (out[k] && !is_marker(out[k])) results.emplace_back("out" + std::to_string(k + 1), out[k]);
            try {
                save_mat("out.mat", results);
                for (auto& [n, a] : load_mat("out.mat")) destroy(a);
            } catch (const HostError&) {
                // A result of a class no MAT-file holds (the uninitialised marker).
            }
        }
        for (mxArray* a : out) destroy(a);
    }
    for (mxArray* a : in) destroy(a);
    fuzz::expect_no_arrays_left(before);
    return 0;
}
