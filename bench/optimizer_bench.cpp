// Cost of the fmincon engine on the denoiser's Rayleigh-mixture fit: for the
// optimiser's test samples (20000 values of several shapes) and for exchange
// files kept from denoising runs (fmincon_bench levels ... COPIES), the
// minimiser, the objective value, the number of objective evaluations, the
// wall time, and the share of it spent outside the objective; beside them the
// global minimum found without the optimiser (tests/rayleigh_reference.h)
// and how far the optimiser's value lies above it, relative.
//   optimizer_bench [repetitions] [level-1.mat ...]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/runtime.h"
#include "standin/functions/optimizer/linear_constrained.h"
#include "standin/runtime/array.h"
#include "standin/runtime/host_error.h"
#include "tests/rayleigh_reference.h"
#include "tests/rayleigh_sample.h"

namespace {

using Sample = wd::test::RayleighSample;
using wd::test::make_rayleigh_sample;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The sample and noise parameter of an exchange file.
Sample load_exchange_file(const std::string& path) {
    mxArray* name = wd::create_string(path);
    wd::keep(name);
    mxArray* vv = nullptr;
    mxArray* s1 = nullptr;
    mclLoadConditional(name, "vv", &vv, "s1", &s1, nullptr);
    Sample s;
    s.vv.assign(vv->widened_real(), vv->widened_real() + vv->numel());
    s.s1 = s1->widened_real()[0];
    for (mxArray* a : {name, vv, s1}) wd::destroy(a);
    return s;
}

void run(const char* name, const Sample& s, int reps) {
    std::chrono::steady_clock::duration in_objective{}, total{};
    wd::optim::Result r;
    for (int k = 0; k < reps; ++k) {
        wd::optim::Problem p;
        p.f = [&](const std::vector<double>& x) {
            const auto t0 = std::chrono::steady_clock::now();
            const double f = wd::test::rayfit_value(s.vv, s.s1, x[0], x[1]);
            in_objective += std::chrono::steady_clock::now() - t0;
            return f;
        };
        p.x0 = {0.05, 0.8};
        p.A = {{-1.0, 0.0}};
        p.b = {-s.s1 / 0.9};
        p.lb = {1e-10, 1e-10};
        p.ub = {1.0, 1.0};
        const auto t0 = std::chrono::steady_clock::now();
        r = wd::optim::minimize(p);
        total += std::chrono::steady_clock::now() - t0;
    }
    const double total_ms = 1e3 * seconds(total) / reps;
    const double engine_ms = 1e3 * (seconds(total) - seconds(in_objective)) / reps;
    const wd::test::FitMinimum ref = wd::test::exhaustive_minimum(s.vv, s.s1);
    std::printf("%-28s %6d %11.2f %11.1f %11.3f  %.17g %.17g %.17g  %.17g %.17g %.17g %9.1e%s\n", name, r.evaluations,
                total_ms, 1e6 * seconds(in_objective) / (reps * std::max(1, r.evaluations)), engine_ms, r.x[0], r.x[1],
                r.fval, ref.x2, ref.w, ref.f, (r.fval - ref.f) / std::fabs(ref.f), r.feasible ? "" : " (infeasible)");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    struct Shape {
        const char* name;
        double q1, q2, weight;
        unsigned long seed = 12345;
    };
    // The samples of the optimiser's tests.
    const Shape shapes[] = {
        {"typical", 0.004, 0.15, 0.97},
        {"sparse_edges", 0.004, 0.15, 0.999},
        {"heavy_edges", 0.02, 0.10, 0.90},
        {"pure_noise", 0.004, 0.004, 1.0},
        {"pure_noise_valley", 0.004, 0.004, 1.0, 31676},
        {"broad_edges", 0.004, 0.50, 0.97},
        {"close_scales", 0.03, 0.06, 0.70},
        {"high_mode", 0.01, 0.30, 0.80},
    };
    std::printf("%-28s %6s %11s %11s %11s  %s\n", "sample", "evals", "total_ms", "per_eval_us", "engine_ms",
                "x(1) x(2) fval  exhaustive: x(1) x(2) fval  above it (relative)");
    for (const Shape& shape : shapes)
        run(shape.name, make_rayleigh_sample(shape.q1, shape.q2, shape.weight, shape.seed), reps);
    try {
        for (int i = 2; i < argc; ++i) run(argv[i], load_exchange_file(argv[i]), reps);
    } catch (const wd::HostError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
