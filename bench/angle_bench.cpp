// Times ang = angle(cv + sqrt(-1)*ch) as the denoiser writes it, on two
// stacks of the padded 2048 x 2048 image with N = 5 (2050 x 2050 x 6), seven
// times in one process: the first run on fresh pages, then the median.
//   angle_bench        (WAVEDENOISE_THREADS=1 for one thread)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "host/host_functions.h"
#include "host/runtime.h"
#include "standin/functions/host_functions.h"
#include "standin/runtime/array.h"

int main() {
    using wd::bench::Clock;
    wd::register_host_functions();
    const wd::Shape shape({2050, 2050, 6});
    mxArray* cv = wd::bench::held(wd::create(mxDOUBLE_CLASS, shape));
    mxArray* ch = wd::bench::held(wd::create(mxDOUBLE_CLASS, shape));
    std::mt19937 g(1);
    std::normal_distribution<double> detail(0, 10);
    for (std::size_t i = 0; i < shape.numel(); ++i) cv->re->data()[i] = detail(g), ch->re->data()[i] = detail(g);
    mxArray* minus_one = wd::bench::held(wd::create_scalar(-1));
    std::vector<double> runs;
    for (int r = 0; r < 7; ++r) {
        mxArray* ang = nullptr;
        const auto t0 = Clock::now();
        mlfAssign(&ang, mlfAngle(mclPlus(cv, mclMtimes(mlfSqrt(minus_one), ch))));
        runs.push_back(wd::bench::seconds(t0, Clock::now()));
        wd::destroy(ang);
    }
    const double first = runs[0];
    std::sort(runs.begin(), runs.end());
    std::printf("angle(cv + sqrt(-1)*ch), 2050 x 2050 x 6: first run %.3f s, median of 7 %.3f s\n", first, runs[3]);
    for (mxArray* a : {cv, ch, minus_one}) wd::destroy(a);
    return 0;
}
