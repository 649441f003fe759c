// Times wavedenoise through the loader, as a host calls it, with its stages
// split out, and the peak memory of each size in a process of its own.
//   denoise_bench                 every case, each in a child process
//   denoise_bench SIZE N          one case in this process (a table row)
//
// Stages: the forward and inverse transforms are timed by calling maltrans2d
// and invmaltrans2d by name on the same data; the fits are timed inside the
// denoising call by putting a timing wrapper around the host's fmincon, with
// its objective evaluations counted per level. What remains of the call
// (magnitude, angle, histograms, likelihoods, the mask stage and the border
// removal) is reported as such, and the part after the last fit (the last
// level's likelihood, the mask stage and the inverse) separately. The most
// that the run-time's large blocks held during the call, before the first
// fit and in all (sampled every 50 us), goes to standard error.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "standin/functions/host_functions.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/registry.h"

namespace {

using wd::bench::Clock;
using wd::bench::held;
using wd::bench::seconds;

// Flat shapes with Gaussian noise of sigma 20, the scale of the image.
mxArray* test_image(std::size_t n) {
    mxArray* x = held(wd::create(mxDOUBLE_CLASS, wd::Shape(n, n)));
    std::mt19937 g(11);
    std::normal_distribution<double> noise(0, 20);
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r) {
            const double u = static_cast<double>(r) / static_cast<double>(n),
                         v = static_cast<double>(c) / static_cast<double>(n);
            double base = 45;
            if (u > 0.1 && u < 0.45 && v > 0.1 && v < 0.55) base = 190;
            else if ((u - 0.7) * (u - 0.7) + (v - 0.65) * (v - 0.65) < 0.04) base = 125;
            else if (u > 0.5 && v < 0.4 && v + 0.5 < u) base = 85;
            x->re->data()[r + c * n] = base + noise(g);
        }
    return x;
}

// The host's fmincon, timed: one entry per fit.
struct Fit {
    Clock::time_point start, end;
    std::uint64_t evaluations;
};
mxFunctionPtr host_fmincon = nullptr;
std::vector<Fit> fits;
std::atomic<bool> fitting_started{false};

void timed_fmincon(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    fitting_started = true;
    const std::uint64_t before = wd::fmincon_evaluations();
    Fit f{Clock::now(), {}, 0};
    host_fmincon(nlhs, plhs, nrhs, prhs);
    f.end = Clock::now();
    f.evaluations = wd::fmincon_evaluations() - before;
    fits.push_back(f);
}

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int run_case(std::size_t n, int levels) {
    // The exchange file goes to a folder of the bench's own.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("denoise-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);

    wd::LoadedLibrary lib(wd::default_library_file());
    host_fmincon = wd::find_function("fmincon")->entry;
    wd::register_function({"fmincon", timed_fmincon});

    mxArray* x = test_image(n);
    mxArray* N = held(wd::create_scalar(levels));

    // The whole call first, so that the peak is the denoiser's.
    mxArray* in[] = {x, N};
    mxArray* y[1] = {};
    std::atomic<bool> done{false};
    std::size_t before_fits = 0, in_all = 0;
    std::thread sampler([&] {
        while (!done) {
            const std::size_t used = wd::block_usage().in_use;
            in_all = std::max(in_all, used);
            if (!fitting_started) before_fits = std::max(before_fits, used);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const auto t0 = Clock::now();
    lib.call("wavedenoise", 1, y, 2, in);
    const auto t1 = Clock::now();
    done = true;
    sampler.join();
    const double peak = peak_mib();
    std::fprintf(stderr,
                 "%zu x %zu N = %d: large blocks in use at most %.0f MiB before the first fit, %.0f MiB in all\n", n, n,
                 levels, static_cast<double>(before_fits) / 1048576.0, static_cast<double>(in_all) / 1048576.0);
    wd::destroy(y[0]);

    // The transforms alone, on the padded image.
    mxArray* pad_size = held(wd::create_double(wd::Shape(1, 2), std::vector<double>{1, 1}));
    mxArray* replicate = held(wd::create_string("replicate"));
    mxArray* pad_in[] = {x, pad_size, replicate};
    mxArray* padded[1] = {};
    lib.call("padarray", 1, padded, 3, pad_in);
    held(padded[0]);
    mxArray* p = held(wd::create(mxDOUBLE_CLASS, wd::Shape(0, 0)));
    mxArray* forward_in[] = {padded[0], p, N};
    mxArray* stacks[3] = {};
    const auto f0 = Clock::now();
    lib.call("maltrans2d", 3, stacks, 3, forward_in);
    const double forward = seconds(f0, Clock::now());
    for (mxArray* s : stacks) held(s);
    mxArray* inverse_in[] = {stacks[0], stacks[1], stacks[2], N};
    mxArray* back[1] = {};
    const auto i0 = Clock::now();
    lib.call("invmaltrans2d", 1, back, 4, inverse_in);
    const double inverse = seconds(i0, Clock::now());

    double fitting = 0;
    std::uint64_t evaluations = 0;
    std::string per_level;
    for (const Fit& f : fits) {
        fitting += seconds(f.start, f.end);
        evaluations += f.evaluations;
        per_level += (per_level.empty() ? "" : " ") + std::to_string(f.evaluations);
    }
    const double total = seconds(t0, t1);
    const double after_fits = fits.empty() ? 0 : seconds(fits.back().end, t1);
    std::printf("| %zu x %zu | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %llu (%s) | %.2f | %.0f |\n", n, n,
                levels, total, forward, fitting, total - forward - fitting - inverse, after_fits - inverse, inverse,
                static_cast<unsigned long long>(evaluations), per_level.c_str(),
                evaluations ? 1000 * fitting / static_cast<double>(evaluations) : 0.0, peak);
    std::fflush(stdout);
    for (mxArray* a : {x, N, pad_size, replicate, padded[0], p, stacks[0], stacks[1], stacks[2], back[0]})
        wd::destroy(a);
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) return run_case(std::strtoul(argv[1], nullptr, 10), std::atoi(argv[2]));
    std::printf(
        "| size | N | total (s) | transform (s) | fits (s) | rest (s) | of it, mask + last likelihood (s) | "
        "inverse (s) | evaluations (per level) | ms per evaluation | peak memory (MiB) |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const struct { int size, levels; } cases[] = {{256, 3}, {512, 4}, {2048, 5}, {4096, 6}};
    for (const auto& c : cases) {
        const std::string cmd = "'" + self + "' " + std::to_string(c.size) + " " + std::to_string(c.levels);
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "case %d x %d failed\n", c.size, c.size);
    }
    return 0;
}
