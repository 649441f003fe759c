// Times fmincon on the denoiser's Rayleigh-mixture fit as the library runs
// it: fmincon called by name with the objective text "rayfit(x(1),x(2))",
// which reaches the library's own rayfit through the function table; rayfit
// re-reads its sample from minimiza2.mat at every evaluation.
//   fmincon_bench [values] [runs]     (defaults: 20000 values, 5 runs)
// For each case: the evaluations, the whole fit, the fit's time per
// evaluation (rayfit with its read of the exchange file, and the search's
// own work) and the read of the exchange file alone; medians over the runs.
//
// The fits of a denoising run, one table row per level:
//   fmincon_bench levels IMAGE N [COPIES]
// loads the library, denoises IMAGE with N levels from the generator's fresh
// state, and for each fit reports the
// noise parameter, the sample size, the minimiser, the objective value there,
// the evaluations and the time; then a checksum of the output image. IMAGE
// is a MAT-file holding the double matrix "x", or one of the noisy images of
// the tests (tests/noisy_scenes.h): flat:SIZE:SIGMA:SEED (grey level 128) or
// pgm:FILE.pgm:SIGMA:SEED. With
// COPIES, each level's exchange file is kept there as level-I.mat, so that
// optimizer_bench can replay the fits, and the output image as output.mat.
//
// The fits of kept exchange files, as the library runs them:
//   fmincon_bench replay FILE.mat ...
// copies each file to minimiza2.mat in a scratch folder and calls fmincon by
// name with the library's arguments for its s1; one table row per file with
// the minimiser, the objective value there, the evaluations and the time.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "host/runtime.h"
#include "standin/functions/host_functions.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/registry.h"
#include "tests/noisy_scenes.h"

namespace {

using wd::bench::Clock;
using wd::bench::held;
using wd::bench::seconds_since;

mxArray* exchange_file = nullptr;  // "minimiza2"

void write_sample(std::size_t n, double s1, double w, double s2) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    mxArray* vv = held(wd::create(mxDOUBLE_CLASS, wd::Shape(n, 1)));
    for (std::size_t i = 0; i < n; ++i) {
        const double s = u(g) < w ? s1 : s2;
        vv->re->data()[i] = std::sqrt(-2 * s * std::log(1 - u(g)));
    }
    mxArray* s = held(wd::create_scalar(s1));
    mlfSave(exchange_file, "w", "vv", vv, "s1", s, nullptr);
    wd::destroy(vv);
    wd::destroy(s);
}

struct Run {
    double seconds;
    std::uint64_t evaluations;
    double x1, x2;
};

// The arguments the library passes to fmincon for the noise parameter s1.
std::array<mxArray*, 8> fmincon_inputs(double s1) {
    return {
        held(wd::create_string("rayfit(x(1),x(2))")),
        held(wd::create_double(wd::Shape(1, 2), std::vector<double>{0.05, 0.8})),
        held(wd::create_double(wd::Shape(1, 2), std::vector<double>{-1, 0})),
        held(wd::create_scalar((-s1) / 0.9)),
        held(wd::create(mxDOUBLE_CLASS, wd::Shape(0, 0))),
        held(wd::create(mxDOUBLE_CLASS, wd::Shape(0, 0))),
        held(wd::create_double(wd::Shape(1, 2), std::vector<double>{1e-10, 1e-10})),
        held(wd::create_double(wd::Shape(1, 2), std::vector<double>{1, 1})),
    };
}

Run fit(double s1) {
    std::array<mxArray*, 8> in = fmincon_inputs(s1);
    mxArray* out[1] = {};
    wd::reset_fmincon_evaluations();
    const auto t0 = Clock::now();
    wd::call_by_name("fmincon", 1, out, 8, in.data());
    Run r{seconds_since(t0), wd::fmincon_evaluations(), out[0]->widened_real()[0], out[0]->widened_real()[1]};
    wd::destroy(out[0]);
    for (mxArray* a : in) wd::destroy(a);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The host's fmincon, watched: the exchange file it fits, its result and cost.
mxFunctionPtr host_fmincon = nullptr;
std::filesystem::path copies;
int level = 0;

// The noise parameter s1 and the sample size of the exchange file.
std::pair<double, std::size_t> exchange_file_contents() {
    mxArray* vv = nullptr;
    mxArray* s1 = nullptr;
    mclLoadConditional(exchange_file, "vv", &vv, "s1", &s1, nullptr);
    const std::pair<double, std::size_t> out{s1->widened_real()[0], vv->numel()};
    wd::destroy(vv);
    wd::destroy(s1);
    return out;
}

void watched_fmincon(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    ++level;
    const auto [noise, values] = exchange_file_contents();
    if (!copies.empty())
        std::filesystem::copy_file("minimiza2.mat", copies / ("level-" + std::to_string(level) + ".mat"),
                                   std::filesystem::copy_options::overwrite_existing);
    mxArray* out[2] = {};
    const std::uint64_t before = wd::fmincon_evaluations();
    const auto t0 = Clock::now();
    host_fmincon(2, out, nrhs, prhs);
    const double t = seconds_since(t0);
    std::printf("| %d | %.10g | %zu | %.17g | %.17g | %.17g | %llu | %.2f |\n", level, noise, values,
                out[0]->widened_real()[0], out[0]->widened_real()[1], out[1]->widened_real()[0],
                static_cast<unsigned long long>(wd::fmincon_evaluations() - before), 1e3 * t);
    std::fflush(stdout);
    wd::destroy(out[1]);
    plhs[0] = out[0];
    (void)nlhs;
}

// Runs body in a scratch folder of its own as the current directory (the
// library writes its exchange file there), removed afterwards; an exception
// is printed and gives status 1.
int in_scratch_folder(const std::string& prefix, const std::function<int()>& body) {
    const auto cwd = std::filesystem::current_path();
    const auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    int status = 0;
    try {
        status = body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
    return status;
}

// The image named on the command line (see the top of the file).
mxArray* input_image(const std::string& described) {
    auto field = [&described](std::size_t k) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < k && start != std::string::npos; ++i) {
            start = described.find(':', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) throw std::runtime_error("cannot read the image '" + described + "'");
        return described.substr(start, described.find(':', start) - start);
    };
    wd::test::GreyImage img;
    if (described.rfind("flat:", 0) == 0) {
        img = wd::test::flat_noise(std::stoul(field(1)), std::stod(field(2)),
                                   static_cast<std::uint32_t>(std::stoul(field(3))));
    } else if (described.rfind("pgm:", 0) == 0) {
        img = wd::test::read_pgm_file(field(1));
        if (img.empty()) throw std::runtime_error(field(1) + " is not an 8-bit PGM file");
        img = wd::test::with_noise(img, std::stod(field(2)), static_cast<std::uint32_t>(std::stoul(field(3))));
    } else {
        mxArray* name = held(wd::create_string(std::filesystem::absolute(described).string()));
        mxArray* x = nullptr;
        mclLoadConditional(name, "x", &x, nullptr);
        wd::destroy(name);
        return held(x);
    }
    return held(wd::create_double(wd::Shape(img.rows, img.cols), img.values));
}

int fit_levels(const char* image, int levels, const char* keep) {
    std::string described = image;
    if (described.rfind("flat:", 0) != 0 && described.rfind("pgm:", 0) != 0)
        described = std::filesystem::absolute(described).string();
    if (described.rfind("pgm:", 0) == 0) {
        const std::size_t end = described.find(':', 4);
        described = "pgm:" + std::filesystem::absolute(described.substr(4, end - 4)).string() + described.substr(end);
    }
    if (keep) copies = std::filesystem::absolute(keep);
    if (!copies.empty()) std::filesystem::create_directories(copies);
    return in_scratch_folder("wd_fit_levels_", [&] {
        wd::LoadedLibrary lib(wd::default_library_file());
        host_fmincon = wd::find_function("fmincon")->entry;
        wd::register_function({"fmincon", watched_fmincon});
        exchange_file = held(wd::create_string("minimiza2"));
        mxArray* x = input_image(described);
        mxArray* n = held(wd::create_scalar(levels));
        std::printf(
            "| level | s1 | values | x(1) | x(2) | objective | evaluations | ms "
            "|\n|---|---|---|---|---|---|---|---|\n");
        mxArray* in[] = {x, n};
        mxArray* y[1] = {};
        lib.call("wavedenoise", 1, y, 2, in);
        // FNV-1a over the output's bytes: equal outputs, equal checksums.
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i < y[0]->numel(); ++i)
            h = (h ^ static_cast<std::uint64_t>(y[0]->widened_real()[i])) * 1099511628211ull;
        std::printf("\noutput %zu x %zu, checksum %016llx\n", y[0]->shape.rows(), y[0]->shape.cols(),
                    static_cast<unsigned long long>(h));
        if (!copies.empty()) {
            mxArray* out = held(wd::create_string((copies / "output").string()));
            mlfSave(out, "w", "y", y[0], nullptr);
            wd::destroy(out);
        }
        for (mxArray* a : {y[0], x, n, exchange_file}) wd::destroy(a);
        return 0;
    });
}

int replay(int count, char** files) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < count; ++i) paths.push_back(std::filesystem::absolute(files[i]));
    return in_scratch_folder("wd_fit_replay_", [&] {
        wd::LoadedLibrary lib(wd::default_library_file());
        exchange_file = held(wd::create_string("minimiza2"));
        std::printf(
            "| file | s1 | values | x(1) | x(2) | objective | evaluations | ms |\n|---|---|---|---|---|---|---|---|\n");
        for (const auto& path : paths) {
            std::filesystem::copy_file(path, "minimiza2.mat", std::filesystem::copy_options::overwrite_existing);
            const auto [noise, values] = exchange_file_contents();
            std::array<mxArray*, 8> in = fmincon_inputs(noise);
            mxArray* out[2] = {};
            wd::reset_fmincon_evaluations();
            const auto t0 = Clock::now();
            wd::call_by_name("fmincon", 2, out, 8, in.data());
            const double t = seconds_since(t0);
            std::printf("| %s | %.10g | %zu | %.17g | %.17g | %.17g | %llu | %.2f |\n", path.string().c_str(), noise,
                        values, out[0]->widened_real()[0], out[0]->widened_real()[1], out[1]->widened_real()[0],
                        static_cast<unsigned long long>(wd::fmincon_evaluations()), 1e3 * t);
            std::fflush(stdout);
            for (mxArray* a : out) wd::destroy(a);
            for (mxArray* a : in) wd::destroy(a);
        }
        wd::destroy(exchange_file);
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "levels")
        return fit_levels(argv[2], std::atoi(argv[3]), argc > 4 ? argv[4] : nullptr);
    if (argc >= 3 && std::string(argv[1]) == "replay") return replay(argc - 2, argv + 2);
    const std::size_t values = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    return in_scratch_folder("wd_fmincon_bench_", [&] {
        int status = 0;
        wd::LoadedLibrary lib(wd::default_library_file());
        exchange_file = held(wd::create_string("minimiza2"));
        const std::size_t live = wd::live_arrays();

        struct Case {
            const char* what;
            double s1;
        } cases[] = {{"feasible, s1 = 0.01", 0.01}, {"infeasible, s1 = 0.95", 0.95}};
        std::printf("%zu values, median of %d runs\n\n", values, runs);
        std::printf("| case | evaluations | fmincon (ms) | per evaluation (ms) | of which MAT-file read (ms) | x |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const Case& c : cases) {
            write_sample(values, c.s1, 0.6, 0.2);
            // The read of the exchange file alone, a median over the runs.
            const int probes = 50;
            std::vector<double> reading;
            for (int r = 0; r < runs; ++r) {
                const auto t1 = Clock::now();
                for (int i = 0; i < probes; ++i) {
                    mxArray* vv = nullptr;
                    mxArray* s1 = nullptr;
                    mclLoadConditional(exchange_file, "vv", &vv, "s1", &s1, nullptr);
                    wd::destroy(vv);
                    wd::destroy(s1);
                }
                reading.push_back(seconds_since(t1) / probes);
            }

            std::vector<double> times;
            Run last{};
            for (int i = 0; i < runs; ++i) {
                last = fit(c.s1);
                times.push_back(last.seconds);
            }
            const double t = median(times);
            std::printf("| %s | %llu | %.1f | %.3f | %.3f | [%.9f %.9f] |\n", c.what,
                        static_cast<unsigned long long>(last.evaluations), 1e3 * t,
                        1e3 * t / static_cast<double>(last.evaluations), 1e3 * median(reading), last.x1, last.x2);
        }
        wd::destroy(exchange_file);
        if (wd::live_arrays() + 1 != live) {
            std::fprintf(stderr, "arrays leaked: %zu\n", wd::live_arrays() + 1 - live);
            status = 1;
        }
        return status;
    });
}
