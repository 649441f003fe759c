// Times maltrans2d + invmaltrans2d through the loader, as a host calls them,
// over image sizes and numbers of levels.
//   transform_bench [--quick]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/host_error.h"

namespace {

using wd::bench::Clock;
using wd::bench::held;
using wd::bench::seconds_since;

}  // namespace

// Each case fills a square matrix with random doubles, passes it through maltrans2d and hands the
// three stacks it returns, with the same level count, to invmaltrans2d. Only the library calls lie
// between the clock readings, so filling and freeing arrays is not timed. A case's arrays are
// destroyed before the next case begins.
int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    wd::LoadedLibrary lib(wd::default_library_file());
    struct Case {
        std::size_t size;
        int levels;
    };
    std::vector<Case> cases = {{512, 1}, {512, 2}, {512, 3}, {512, 4}, {512, 5}, {1024, 4}, {2048, 4}, {2048, 5}};
    // Replaces the whole list before the first case is copied, so the quick warm-up is 256 with 3
    // levels.
    if (quick) cases = {{256, 3}, {512, 4}};
    // The first case runs twice: its first run pays for the process's first pages.
    cases.insert(cases.begin(), cases.front());
    bool warm_up = true;
    std::printf("| size | N | maltrans2d (s) | invmaltrans2d (s) | total (s) |\n|---|---|---|---|---|\n");
    // The fixed seed gives each run of the program the same matrices.
    std::mt19937 g(1);
    std::uniform_real_distribution<double> u(0, 255);
    for (const Case& c : cases) {
        mxArray* x = held(wd::create(mxDOUBLE_CLASS, wd::Shape(c.size, c.size)));
        for (std::size_t i = 0; i < x->numel(); ++i) x->re->data()[i] = u(g);
        mxArray* p = held(wd::create(mxDOUBLE_CLASS, wd::Shape(0, 0)));
        mxArray* n = held(wd::create_scalar(c.levels));
        mxArray* in[] = {x, p, n};
        mxArray* stacks[3] = {};
        auto t0 = Clock::now();
        lib.call("maltrans2d", 3, stacks, 3, in);
        const double forward = seconds_since(t0);
        mxArray* back_in[] = {stacks[0], stacks[1], stacks[2], n};
        mxArray* out[1] = {};
        t0 = Clock::now();
        lib.call("invmaltrans2d", 1, out, 4, back_in);
        const double inverse = seconds_since(t0);
        // The full list makes nine passes and prints eight rows.
        if (!warm_up)
            std::printf("| %zu x %zu | %d | %.3f | %.3f | %.3f |\n", c.size, c.size, c.levels, forward, inverse,
                        forward + inverse);
        warm_up = false;
        std::fflush(stdout);
        // The stacks are also inputs of the inverse call, so they have to live until here.
        for (mxArray* a : {x, p, n, stacks[0], stacks[1], stacks[2], out[0]}) wd::destroy(a);
    }
    return 0;
}
