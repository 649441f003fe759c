// One host process calling wavedenoise through the loader many times in a
// row, as a batch or a long session does: the resident memory is sampled
// along the way and the time per call compared from first to last.
//   load_bench [--threads T] CALLS SIZE LEVELS
//   load_bench [--threads T]       1000 calls at 64 x 64 (3 levels), then
//                                  100 at 512 x 512 (4 levels), each in a
//                                  process of its own
// Every tenth of the run prints a row: calls done, resident memory after the
// last call, and the median time of the calls in that tenth.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/threads.h"

namespace {

using wd::bench::Clock;
using wd::bench::held;
using wd::bench::seconds_since;

// Resident memory now, from /proc/self/statm.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A bright square and a disc on a dark ground, Gaussian noise of sigma 20.
mxArray* test_image(std::size_t n) {
    mxArray* x = held(wd::create(mxDOUBLE_CLASS, wd::Shape(n, n)));
    std::mt19937 g(7);
    std::normal_distribution<double> noise(0, 20);
    double* p = x->writable_real();
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r) {
            const double u = static_cast<double>(r) / static_cast<double>(n);
            const double v = static_cast<double>(c) / static_cast<double>(n);
            double base = 45;
            if (u > 0.1 && u < 0.45 && v > 0.1 && v < 0.55) base = 190;
            else if ((u - 0.7) * (u - 0.7) + (v - 0.65) * (v - 0.65) < 0.04) base = 125;
            p[r + c * n] = base + noise(g);
        }
    return x;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int run(std::size_t calls, std::size_t n, int levels) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("load-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    int status = 0;
    {
        wd::LoadedLibrary lib(wd::default_library_file());
        mxArray* x = test_image(n);
        mxArray* N = held(wd::create_scalar(levels));
        std::printf("%zu x %zu, N = %d, %zu calls; resident memory before the first: %.1f MiB\n", n, n, levels, calls,
                    resident_mib());
        std::printf("| calls | resident (MiB) | median ms per call in the last tenth |\n|---|---|---|\n");
        const std::size_t tenth = std::max<std::size_t>(calls / 10, 1);
        std::vector<double> window;
        double first_rss = 0, last_rss = 0;
        for (std::size_t k = 1; k <= calls; ++k) {
            mxArray* in[] = {x, N};
            mxArray* y[1] = {};
            const auto t0 = Clock::now();
            try {
                lib.call("wavedenoise", 1, y, 2, in);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "call %zu failed: %s\n", k, e.what());
                status = 1;
                break;
            }
            window.push_back(1000 * seconds_since(t0));
            wd::destroy(y[0]);
            const double rss = resident_mib();
            if (k == 1) first_rss = rss;
            last_rss = rss;
            if (k == 1 || k % tenth == 0) {
                std::printf("| %zu | %.1f | %.1f |\n", k, rss, median(window));
                std::fflush(stdout);
                window.clear();
            }
        }
        std::printf("growth after the first call: %+.1f MiB (%+.3f MiB a call); peak %.1f MiB\n\n",
                    last_rss - first_rss, calls > 1 ? (last_rss - first_rss) / static_cast<double>(calls - 1) : 0.0,
                    peak_mib());
        wd::destroy(x);
        wd::destroy(N);
    }
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(dir);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string threads;
    if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
        threads = argv[2];
        wd::set_thread_limit(std::max(1, std::atoi(argv[2])));
        argc -= 2;
        argv += 2;
    }
    if (argc == 4)
        return run(std::strtoul(argv[1], nullptr, 10), std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
    if (argc != 1) {
        std::fprintf(stderr, "usage: load_bench [--threads T] [CALLS SIZE LEVELS]\n");
        return 2;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string options = threads.empty() ? "" : " --threads " + threads;
    int status = 0;
    for (const char* c : {"1000 64 3", "100 512 4"}) {
        const std::string cmd = "'" + self + "'" + options + " " + c;
        if (std::system(cmd.c_str()) != 0) status = 1;
    }
    return status;
}
