// Cost of the fmincon engine on the denoiser's Rayleigh-mixture fit: for
// samples of 20000 values of several shapes, the number of objective
// evaluations, the wall time, and the share of it spent outside the
// objective.  Usage: optimizer_bench [repetitions]

#include "standin/functions/optimizer/linear_constrained.h"
#include "tests/rayleigh_sample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Sample = wd::test::RayleighSample;
using wd::test::make_rayleigh_sample;

double rayfit(const Sample& s, double x2, double w) {
    double f = 0.0;
    for (double v : s.vv)
        f -= std::log((1e-15 + (w * v / s.s1) * std::exp(-v * v / (2.0 * s.s1))) +
                      ((1.0 - w) * v / x2) * std::exp(-v * v / (2.0 * x2)));
    return f;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    struct Shape {
        const char* name;
        double q1, q2, weight;
    };
    const Shape shapes[] = {
        {"typical", 0.004, 0.15, 0.97},    {"sparse_edges", 0.004, 0.15, 0.999}, {"heavy_edges", 0.02, 0.10, 0.90},
        {"pure_noise", 0.004, 0.004, 1.0}, {"broad_edges", 0.004, 0.50, 0.97},   {"close_scales", 0.03, 0.06, 0.70},
        {"high_mode", 0.01, 0.30, 0.80},
    };
    std::printf("%-13s %6s %11s %11s %11s  %-24s %s\n", "sample", "evals", "total_ms", "per_eval_us", "engine_ms", "x",
                "fval");
    for (const Shape& shape : shapes) {
        const Sample s = make_rayleigh_sample(shape.q1, shape.q2, shape.weight, 12345);
        std::chrono::steady_clock::duration in_objective{}, total{};
        wd::optim::Result r;
        for (int k = 0; k < reps; ++k) {
            wd::optim::Problem p;
            p.f = [&](const std::vector<double>& x) {
                const auto t0 = std::chrono::steady_clock::now();
                const double f = rayfit(s, x[0], x[1]);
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
        std::printf("%-13s %6d %11.2f %11.1f %11.3f  [%.8f %.8f] %.8f%s\n", shape.name, r.evaluations, total_ms,
                    1e6 * seconds(in_objective) / (reps * std::max(1, r.evaluations)), engine_ms, r.x[0], r.x[1],
                    r.fval, r.feasible ? "" : " (infeasible)");
    }
    return 0;
}
