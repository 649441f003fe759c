// Tests of the linearly constrained global minimiser behind fmincon.
//
// Reference minima are computed here independently of the engine: in closed
// form for the classic problems, and for the denoiser's Rayleigh-mixture fit
// by a brute-force grid followed by a projected Newton iteration that uses
// the analytic gradient and Hessian of the fit.

#include "standin/functions/optimizer/linear_constrained.h"

#include <gtest/gtest.h>

#include "tests/rayleigh_sample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using wd::optim::minimize;
using wd::optim::Problem;
using wd::optim::Result;
using Vec = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();

double max_abs_diff(const Vec& a, const Vec& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// f within 1e-8 relative of the reference (absolute below 1).
void expect_value_close(double f, double ref) {
    EXPECT_LE(std::fabs(f - ref), 1e-8 * std::max(1.0, std::fabs(ref))) << "f = " << f << ", reference " << ref;
}

// ---------------------------------------------------------------------------
// The denoiser's objective: a two-component Rayleigh mixture fitted to a
// sample vv, the first scale s1 fixed from the histogram mode.

using Sample = wd::test::RayleighSample;
using wd::test::make_rayleigh_sample;

// rayfit(x2, w) and its analytic derivatives with respect to (x2, w).
struct Fit {
    double f = 0.0;
    std::array<double, 2> g{};
    std::array<std::array<double, 2>, 2> h{};
};

Fit rayfit(const Sample& s, double x2, double w, bool derivatives) {
    Fit out;
    for (double v : s.vv) {
        const double a = (v / s.s1) * std::exp(-v * v / (2.0 * s.s1));
        const double b = (v / x2) * std::exp(-v * v / (2.0 * x2));
        const double m = (1e-15 + w * a) + (1.0 - w) * b;
        out.f -= std::log(m);
        if (!derivatives) continue;
        const double k = -1.0 / x2 + v * v / (2.0 * x2 * x2);
        const double b1 = b * k;                                                    // db/dx2
        const double b2 = b1 * k + b * (1.0 / (x2 * x2) - v * v / (x2 * x2 * x2));  // d2b/dx2^2
        const double mx = (1.0 - w) * b1, mw = a - b;
        const double mxx = (1.0 - w) * b2, mxw = -b1;
        out.g[0] -= mx / m;
        out.g[1] -= mw / m;
        out.h[0][0] -= mxx / m - mx * mx / (m * m);
        out.h[0][1] -= mxw / m - mx * mw / (m * m);
        out.h[1][1] -= -mw * mw / (m * m);
    }
    out.h[1][0] = out.h[0][1];
    return out;
}

Problem rayleigh_problem(const Sample& s) {
    Problem p;
    p.f = [&s](const Vec& x) { return rayfit(s, x[0], x[1], false).f; };
    p.x0 = {0.05, 0.8};
    p.A = {{-1.0, 0.0}};
    p.b = {-s.s1 / 0.9};
    p.lb = {1e-10, 1e-10};
    p.ub = {1.0, 1.0};
    return p;
}

// Projected Newton on a box with the analytic derivatives: variables at a
// bound whose gradient points outwards are held, Newton on the others.
Vec newton_on_box(const Sample& s, Vec x, const Vec& lo, const Vec& hi) {
    for (int iter = 0; iter < 100; ++iter) {
        const Fit d = rayfit(s, x[0], x[1], true);
        std::array<bool, 2> free_var{};
        for (size_t i = 0; i < 2; ++i)
            free_var[i] = lo[i] < hi[i] && !(x[i] <= lo[i] && d.g[i] > 0.0) && !(x[i] >= hi[i] && d.g[i] < 0.0);
        Vec p(2, 0.0);
        if (free_var[0] && free_var[1]) {
            const double det = d.h[0][0] * d.h[1][1] - d.h[0][1] * d.h[0][1];
            if (d.h[0][0] > 0.0 && det > 0.0) {
                p[0] = -(d.h[1][1] * d.g[0] - d.h[0][1] * d.g[1]) / det;
                p[1] = -(d.h[0][0] * d.g[1] - d.h[0][1] * d.g[0]) / det;
            } else {
                p[0] = -d.g[0] * 1e-6;
                p[1] = -d.g[1] * 1e-6;
            }
        } else {
            for (size_t i = 0; i < 2; ++i)
                if (free_var[i]) p[i] = d.h[i][i] > 0.0 ? -d.g[i] / d.h[i][i] : -d.g[i] * 1e-6;
        }
        // Backtracking on f; close to the minimum, where f no longer resolves
        // the progress, a Newton step is taken when it reduces the gradient.
        auto grad_norm = [&](const Fit& fit) {
            double g = 0.0;
            for (size_t i = 0; i < 2; ++i)
                if (free_var[i]) g = std::max(g, std::fabs(fit.g[i]));
            return g;
        };
        double t = 1.0;
        bool moved = false;
        for (int k = 0; k < 60; ++k, t *= 0.5) {
            Vec xn = {std::clamp(x[0] + t * p[0], lo[0], hi[0]), std::clamp(x[1] + t * p[1], lo[1], hi[1])};
            const bool small = k == 0 && max_abs_diff(xn, x) < 1e-6;
            if (rayfit(s, xn[0], xn[1], false).f < d.f ||
                (small && grad_norm(rayfit(s, xn[0], xn[1], true)) < 0.5 * grad_norm(d))) {
                moved = max_abs_diff(xn, x) > 1e-16;
                x = xn;
                break;
            }
        }
        if (!moved) break;
    }
    return x;
}

struct Reference {
    Vec x;
    double f = kInf;
};

// Global reference: a grid that is logarithmic in the scale x(1) and dense
// towards w = 1, then the projected Newton iteration from its best points.
Reference rayleigh_reference(const Sample& s, const Vec& lo, const Vec& hi) {
    struct Node {
        Vec x;
        double f;
    };
    std::vector<Node> grid;
    const int n = 30;
    for (int i = 0; i <= n; ++i) {
        if (!(lo[0] < hi[0]) && i > 0) break;  // x(1) pinned
        const double t = static_cast<double>(i) / n;
        const double x2 = lo[0] < hi[0] ? lo[0] * std::pow(hi[0] / lo[0], t) : lo[0];
        for (int j = 0; j <= n; ++j) {
            const double u = 1.0 - static_cast<double>(j) / n;
            const double w = std::clamp(1.0 - u * u * u, lo[1], hi[1]);
            grid.push_back({{x2, w}, rayfit(s, x2, w, false).f});
        }
    }
    std::sort(grid.begin(), grid.end(), [](const Node& a, const Node& b) { return a.f < b.f; });
    Reference best;
    for (size_t k = 0; k < std::min<size_t>(6, grid.size()); ++k) {
        const Vec x = newton_on_box(s, grid[k].x, lo, hi);
        const double f = rayfit(s, x[0], x[1], false).f;
        if (f < best.f) best = {x, f};
    }
    return best;
}

constexpr unsigned long kSeed = 12345;

struct Shape {
    const char* name;
    double q1, q2, weight;  // noise scale, edge scale, weight of the noise
    unsigned long seed = kSeed;
};

const Shape kShapes[] = {
    {"typical", 0.004, 0.15, 0.97},        // a wavelet detail band
    {"sparse_edges", 0.004, 0.15, 0.999},  // a local minimum on w = 1 (see below)
    {"heavy_edges", 0.02, 0.10, 0.90},     // a local minimum on w = 1 (see below)
    {"pure_noise", 0.004, 0.004, 1.0},     // minimum on the inequality
    // Also pure noise: an interior minimum in a narrow valley (Hessian
    // condition ~1e5), where gradient errors move the point the most.
    {"pure_noise_valley", 0.004, 0.004, 1.0, 31676},
    {"broad_edges", 0.004, 0.50, 0.97},  // many values clipped at the max
    {"close_scales", 0.03, 0.06, 0.70},
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

class RayleighFit : public ::testing::TestWithParam<Shape> {};

TEST_P(RayleighFit, ReachesTheGlobalMinimumAndAvoidsTheBoundW1) {
    const Shape& shape = GetParam();
    const Sample s = make_rayleigh_sample(shape.q1, shape.q2, shape.weight, shape.seed);
    const Problem p = rayleigh_problem(s);
    const Reference ref = rayleigh_reference(s, {s.s1 / 0.9, 1e-10}, {1.0, 1.0});

    // The reference is stationary where it is interior.
    const Fit at = rayfit(s, ref.x[0], ref.x[1], true);
    if (ref.x[1] < 1.0 && ref.x[0] > s.s1 / 0.9 && ref.x[1] > 1e-10) {
        EXPECT_LE(std::hypot(at.g[0], at.g[1]), 1e-9 * std::fabs(ref.f))
            << "reference " << ref.x[0] << ", " << ref.x[1];
    }

    const Result r = minimize(p);
    EXPECT_TRUE(r.feasible);
    expect_value_close(r.fval, ref.f);
    EXPECT_LE(max_abs_diff(r.x, ref.x), 1e-6) << "x = " << r.x[0] << ", " << r.x[1];
    EXPECT_GE(r.x[0], s.s1 / 0.9 - 1e-12);
    EXPECT_LE(r.evaluations, 300);

    // On w = 1 the fit no longer depends on x(1); wherever the interior does
    // better, the answer must not sit on that bound.
    const double ridge = rayfit(s, 0.5, 1.0, false).f;
    EXPECT_EQ(ridge, rayfit(s, 0.05, 1.0, false).f);
    if (ref.f < ridge - 1e-6 * std::fabs(ridge)) {
        EXPECT_LT(r.x[1], 1.0 - 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RayleighFit, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& param) { return std::string(param.param.name); });

TEST(RayleighFit, TrapSamplesHaveALocalMinimumOnW1) {
    // On these samples the corner (s1/0.9, 1) beats every point around it, on
    // w = 1 the fit is flat in x(1), and yet the interior holds a far lower
    // minimum: a local method that reaches the bound stays there (a local
    // search started at x0 does, on both).
    for (const Shape& shape : {kShapes[1], kShapes[2]}) {
        SCOPED_TRACE(shape.name);
        const Sample s = make_rayleigh_sample(shape.q1, shape.q2, shape.weight, shape.seed);
        const double lb1 = s.s1 / 0.9;
        const double corner = rayfit(s, lb1, 1.0, false).f;
        for (double dx : {0.0, 1e-6, 1e-4, 1e-3})
            for (double dw : {1e-12, 1e-9, 1e-6, 1e-4, 1e-3, 1e-2})
                EXPECT_GT(rayfit(s, lb1 + dx, 1.0 - dw, false).f, corner) << dx << ", " << dw;
        const Reference ref = rayleigh_reference(s, {lb1, 1e-10}, {1.0, 1.0});
        EXPECT_LT(ref.f, corner - 100.0);
    }
}

TEST(RayleighFit, HighModeMakesTheInequalityContradictTheBound) {
    // Many values clipped at the max put the histogram mode in the last bin:
    // s1 = 1 and x(1) >= s1/0.9 > ub.  The answer is x(1) = ub with the best w.
    // (With x(1) = 1 close to s1 both components nearly coincide and the fit
    // hardly depends on w: only the value is compared.)
    const Sample s = make_rayleigh_sample(0.01, 0.3, 0.8, kSeed);
    ASSERT_GT(s.s1 / 0.9, 1.0);
    const Result r = minimize(rayleigh_problem(s));
    EXPECT_FALSE(r.feasible);
    EXPECT_EQ(r.x[0], 1.0);
    EXPECT_GE(r.x[1], 1e-10);
    EXPECT_LE(r.x[1], 1.0);
    EXPECT_NEAR(r.constraint_violation, s.s1 / 0.9 - 1.0, 1e-9);
    const Reference ref = rayleigh_reference(s, {1.0, 1e-10}, {1.0, 1.0});
    expect_value_close(r.fval, ref.f);
    EXPECT_LE(r.evaluations, 100);
}

TEST(RayleighFit, MinimaKeepTheValuesOfTheThoroughSearch) {
    // The minima an earlier, more thorough search (about 160 evaluations a
    // fit) reached on these samples: a search that spends fewer evaluations
    // must reach the same values to ten digits.
    const struct {
        Shape shape;
        double f;
    } kept[] = {
        {kShapes[0], -33130.69140262538},  {kShapes[1], -28833.861392179213},
        {kShapes[2], -15514.177602713675}, {kShapes[3], -10510.52610799849},
        {kShapes[4], -11008.872703488232}, {kShapes[5], -32650.632743025741},
        {kShapes[6], -13088.971037319758}, {{"high_mode", 0.01, 0.30, 0.80}, 39431.39574054988},
    };
    for (const auto& k : kept) {
        SCOPED_TRACE(k.shape.name);
        const Sample s = make_rayleigh_sample(k.shape.q1, k.shape.q2, k.shape.weight, k.shape.seed);
        const Result r = minimize(rayleigh_problem(s));
        EXPECT_LE(std::fabs(r.fval - k.f), 1e-10 * std::fabs(k.f)) << "f = " << r.fval;
    }
}

TEST(RayleighFit, EvaluatesOnlyInsideTheBoundsOnTheCallersThreadAndRepeats) {
    const Sample s = make_rayleigh_sample(0.004, 0.15, 0.97, kSeed);
    std::vector<Vec> first, second;
    const auto caller = std::this_thread::get_id();
    bool other_thread = false;
    auto run = [&](std::vector<Vec>& log) {
        Problem p = rayleigh_problem(s);
        p.f = [&](const Vec& x) {
            log.push_back(x);
            other_thread = other_thread || std::this_thread::get_id() != caller;
            return rayfit(s, x[0], x[1], false).f;
        };
        return minimize(p);
    };
    const Result a = run(first), b = run(second);
    EXPECT_FALSE(other_thread);
    EXPECT_EQ(first, second);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.fval, b.fval);
    EXPECT_EQ(a.evaluations, static_cast<int>(first.size()));
    for (const Vec& x : first) {
        ASSERT_EQ(x.size(), 2u);
        EXPECT_TRUE(x[0] >= 1e-10 && x[0] <= 1.0 && x[1] >= 1e-10 && x[1] <= 1.0) << x[0] << ", " << x[1];
    }
}

// ---------------------------------------------------------------------------
// Classic problems with known minima.

double rosenbrock(const Vec& x) { return 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2); }

// Minimum of the Rosenbrock function on the line x1 + x2 = c, by Newton from
// x1 = t on the one-dimensional restriction (analytic derivatives).
Vec rosenbrock_on_line(double c, double t) {
    for (int i = 0; i < 100; ++i) {
        const double r = c - t - t * t;  // x2 - x1^2 with x2 = c - t
        const double d1 = 200.0 * r * (-1.0 - 2.0 * t) - 2.0 * (1.0 - t);
        const double d2 = 200.0 * ((1.0 + 2.0 * t) * (1.0 + 2.0 * t) - 2.0 * r) + 2.0;
        t -= d1 / d2;
    }
    return {t, c - t};
}

struct Classic {
    const char* name;
    Problem problem;
    Vec x;
    double f;
};

std::vector<Classic> classics() {
    std::vector<Classic> out;
    const double r3 = std::sqrt(3.0);
    {
        Problem p;  // interior minimum in a box
        p.f = rosenbrock;
        p.x0 = {-1.2, 1.0};
        p.lb = {-2.0, -1.0};
        p.ub = {2.0, 3.0};
        out.push_back({"rosenbrock_box", p, {1.0, 1.0}, 0.0});
        p.lb = {-20.0, -20.0};  // the same in a wide box
        p.ub = {20.0, 20.0};
        out.push_back({"rosenbrock_wide_box", p, {1.0, 1.0}, 0.0});
        p.lb = {-2.0, -1.0};  // minimum on the bound x1 = 0.5, at x2 = x1^2
        p.ub = {0.5, 3.0};
        out.push_back({"rosenbrock_on_bound", p, {0.5, 0.25}, 0.25});
        p.ub = {2.0, 3.0};  // minimum on the inequality x1 + x2 <= 1.5
        p.A = {{1.0, 1.0}};
        p.b = {1.5};
        const Vec xs = rosenbrock_on_line(1.5, 0.8);
        out.push_back({"rosenbrock_on_inequality", p, xs, rosenbrock(xs)});
    }
    {
        Problem p;  // unconstrained minimum (2,1) cut off by x1 + x2 <= 2
        p.f = [](const Vec& x) { return std::pow(x[0] - 2.0, 2) + std::pow(x[1] - 1.0, 2); };
        p.x0 = {0.0, 0.0};
        p.A = {{1.0, 1.0}};
        p.b = {2.0};
        out.push_back({"quadratic_cut_by_inequality", p, {1.5, 0.5}, 0.5});
    }
    {
        Problem p;  // six-hump camel: six local minima, two global ones
        p.f = [](const Vec& v) {
            const double x = v[0], y = v[1];
            return (4.0 - 2.1 * x * x + x * x * x * x / 3.0) * x * x + x * y + (-4.0 + 4.0 * y * y) * y * y;
        };
        p.x0 = {2.0, 1.0};
        p.lb = {-3.0, -2.0};
        p.ub = {3.0, 2.0};
        p.A = {{0.0, -1.0}};  // y >= -0.5 keeps only the global minimum with y > 0
        p.b = {0.5};
        // Newton with the analytic derivatives from the published minimiser.
        double x = -0.0898, y = 0.7127;
        for (int i = 0; i < 50; ++i) {
            const double fx = 8.0 * x - 8.4 * x * x * x + 2.0 * std::pow(x, 5) + y, fy = x - 8.0 * y + 16.0 * y * y * y;
            const double fxx = 8.0 - 25.2 * x * x + 10.0 * std::pow(x, 4), fxy = 1.0, fyy = -8.0 + 48.0 * y * y;
            const double det = fxx * fyy - fxy * fxy;
            x -= (fyy * fx - fxy * fy) / det;
            y -= (fxx * fy - fxy * fx) / det;
        }
        out.push_back({"six_hump_camel", p, {x, y}, p.f({x, y})});
    }
    {
        Problem p;  // HS21: minimum on a bound
        p.f = [](const Vec& x) { return 0.01 * x[0] * x[0] + x[1] * x[1] - 100.0; };
        p.x0 = {-1.0, -1.0};
        p.A = {{-10.0, 1.0}};
        p.b = {-10.0};
        p.lb = {2.0, -50.0};
        p.ub = {50.0, 50.0};
        out.push_back({"hs21", p, {2.0, 0.0}, -99.96});
    }
    {
        Problem p;  // HS24: minimum at a vertex of a triangle
        p.f = [r3](const Vec& x) { return (std::pow(x[0] - 3.0, 2) - 9.0) * std::pow(x[1], 3) / (27.0 * r3); };
        p.x0 = {1.0, 0.5};
        p.A = {{-1.0 / r3, 1.0}, {-1.0, -r3}, {1.0, r3}};
        p.b = {0.0, 0.0, 6.0};
        p.lb = {0.0, 0.0};
        out.push_back({"hs24", p, {3.0, r3}, -1.0});
    }
    {
        Problem p;  // HS35: minimum on the inequality, three variables
        p.f = [](const Vec& x) {
            return 9.0 - 8.0 * x[0] - 6.0 * x[1] - 4.0 * x[2] + 2.0 * x[0] * x[0] + 2.0 * x[1] * x[1] + x[2] * x[2] +
                   2.0 * x[0] * x[1] + 2.0 * x[0] * x[2];
        };
        p.x0 = {0.5, 0.5, 0.5};
        p.A = {{1.0, 1.0, 2.0}};
        p.b = {3.0};
        p.lb = {0.0, 0.0, 0.0};
        out.push_back({"hs35", p, {4.0 / 3.0, 7.0 / 9.0, 4.0 / 9.0}, 1.0 / 9.0});
    }
    {
        Problem p;  // HS37: minimum inside a box cut by two inequalities
        p.f = [](const Vec& x) { return -x[0] * x[1] * x[2]; };
        p.x0 = {10.0, 10.0, 10.0};
        p.A = {{-1.0, -2.0, -2.0}, {1.0, 2.0, 2.0}};
        p.b = {0.0, 72.0};
        p.lb = {0.0, 0.0, 0.0};
        p.ub = {42.0, 42.0, 42.0};
        out.push_back({"hs37", p, {24.0, 12.0, 12.0}, -3456.0});
    }
    {
        Problem p;  // HS28: one equality, no bounds
        p.f = [](const Vec& x) { return std::pow(x[0] + x[1], 2) + std::pow(x[1] + x[2], 2); };
        p.x0 = {-4.0, 1.0, 1.0};
        p.Aeq = {{1.0, 2.0, 3.0}};
        p.beq = {1.0};
        out.push_back({"hs28_equality", p, {0.5, -0.5, 0.5}, 0.0});
    }
    {
        Problem p;  // HS48: two equalities, five variables
        p.f = [](const Vec& x) {
            return std::pow(x[0] - 1.0, 2) + std::pow(x[1] - x[2], 2) + std::pow(x[3] - x[4], 2);
        };
        p.x0 = {3.0, 5.0, -3.0, 2.0, -2.0};
        p.Aeq = {{1.0, 1.0, 1.0, 1.0, 1.0}, {0.0, 0.0, 1.0, -2.0, -2.0}};
        p.beq = {5.0, -3.0};
        out.push_back({"hs48_equalities", p, {1.0, 1.0, 1.0, 1.0, 1.0}, 0.0});
    }
    {
        Problem p;  // HS44: indefinite, several local minima at vertices
        p.f = [](const Vec& x) { return x[0] - x[1] - x[2] - x[0] * x[2] + x[0] * x[3] + x[1] * x[2] - x[1] * x[3]; };
        p.x0 = {0.0, 0.0, 0.0, 0.0};
        p.A = {{1, 2, 0, 0}, {4, 1, 0, 0}, {3, 4, 0, 0}, {0, 0, 2, 1}, {0, 0, 1, 2}, {0, 0, 1, 1}};
        p.b = {8.0, 12.0, 12.0, 8.0, 8.0, 5.0};
        p.lb = {0.0, 0.0, 0.0, 0.0};
        out.push_back({"hs44_vertices", p, {0.0, 3.0, 0.0, 4.0}, -15.0});
    }
    return out;
}

TEST(Classic, ReachesTheKnownMinimum) {
    for (const Classic& c : classics()) {
        SCOPED_TRACE(c.name);
        const Result r = minimize(c.problem);
        EXPECT_TRUE(r.feasible);
        expect_value_close(r.fval, c.f);
        EXPECT_LE(max_abs_diff(r.x, c.x), 1e-6);
        EXPECT_LE(r.constraint_violation, 1e-9);
    }
}

TEST(Classic, RosenbrockOnTheLineIsTheConstrainedMinimum) {
    // The reference of rosenbrock_on_inequality: no feasible point of a fine
    // grid does better, and the unconstrained minimum (1,1) is cut off.
    const Vec xs = rosenbrock_on_line(1.5, 0.8);
    EXPECT_NEAR(xs[0] + xs[1], 1.5, 1e-12);
    for (int i = 0; i <= 400; ++i)
        for (int j = 0; j <= 400; ++j) {
            const Vec x = {-2.0 + 4.0 * i / 400.0, -1.0 + 4.0 * j / 400.0};
            if (x[0] + x[1] <= 1.5) {
                ASSERT_GE(rosenbrock(x), rosenbrock(xs) - 1e-12);
            }
        }
}

// ---------------------------------------------------------------------------
// Plateaus: on the face y = 1 of the box the objective no longer depends on
// the other variables, as the denoiser's fit no longer depends on x(1) on
// w = 1. With u = 1 - y,
//   f = u * s(x) + k * u^2,   s(x) = 1 - 2 exp(-|x - c|^2 / r^2),
// so f = 0 all over the face; the face is a local minimum wherever s > 0,
// its ends and corners included, and the objective falls off it only where
// s < 0 (within 0.83 r of c), into a valley k^-1/2 thin whose floor is
// -1/(4k) at u = 1/(2k). The design's samples lie far above the face (there
// k u^2 dominates), so every start ends on the face, where nothing but a
// search along it leads to the valley.

struct PlateauCase {
    Vec c;  // centre of the way off the face; its length is the number of variables besides y
    double r, k;
};

TEST(Plateau, TheSearchFindsWhereTheObjectiveFallsOffThePlateau) {
    std::vector<PlateauCase> cases;
    // Ways off a face of one variable narrower (0.025) than the spacing of
    // points that could be spread along it at this cost, wherever they lie.
    for (double c : {0.1, 0.23, 0.37, 0.5, 0.63, 0.77, 0.9}) cases.push_back({{c}, 0.015, 50.0});
    // A face of two variables, whose corners are local minima too.
    for (const Vec& c : {Vec{0.2, 0.3}, Vec{0.4, 0.3}, Vec{0.3, 0.7}, Vec{0.7, 0.4}, Vec{0.5, 0.5}})
        cases.push_back({c, 0.15, 50.0});
    for (const PlateauCase& pc : cases) {
        testing::Message centre;
        centre << "centre";
        for (double c : pc.c) centre << " " << c;
        SCOPED_TRACE(centre << ", r = " << pc.r);
        const size_t m = pc.c.size();
        Problem p;
        p.f = [&pc, m](const Vec& x) {
            double d2 = 0.0;
            for (size_t j = 0; j < m; ++j) d2 += (x[j] - pc.c[j]) * (x[j] - pc.c[j]);
            const double u = 1.0 - x[m];
            return u * (1.0 - 2.0 * std::exp(-d2 / (pc.r * pc.r))) + pc.k * u * u;
        };
        p.x0 = Vec(m + 1, 0.05);
        p.x0[m] = 0.8;
        p.lb = Vec(m + 1, 0.0);
        p.ub = Vec(m + 1, 1.0);
        Vec x = pc.c;
        x.push_back(1.0 - 1.0 / (2.0 * pc.k));
        const Result r = minimize(p);
        expect_value_close(r.fval, -1.0 / (4.0 * pc.k));
        EXPECT_LE(max_abs_diff(r.x, x), 1e-4) << "x = " << r.x[0] << ", " << r.x[m];
        EXPECT_LE(r.evaluations, 400);
    }
}

// ---------------------------------------------------------------------------
// Robustness.

double bowl(const Vec& x) { return std::pow(x[0] - 0.7, 2) + std::pow(x[1] - 0.3, 2); }

TEST(Infeasible, ReturnsTheBestPointOfLeastViolation) {
    struct Case {
        const char* name;
        Problem p;
        Vec x;  // expected point
        double violation;
    };
    std::vector<Case> cases;
    {
        Problem p;  // crossed bounds on x1: pinned halfway, x2 still minimised
        p.f = bowl;
        p.x0 = {0.9, 0.9};
        p.lb = {0.6, 0.0};
        p.ub = {0.4, 1.0};
        cases.push_back({"crossed_bounds", p, {0.5, 0.3}, 0.1});
    }
    {
        Problem p;  // x1 >= 1.02 against ub = 1
        p.f = bowl;
        p.x0 = {0.05, 0.8};
        p.A = {{-1.0, 0.0}};
        p.b = {-1.02};
        p.lb = {1e-10, 1e-10};
        p.ub = {1.0, 1.0};
        cases.push_back({"inequality_against_bound", p, {1.0, 0.3}, 0.02});
    }
    {
        Problem p;  // x1 + x2 = 1 and x1 + x2 = 2: halfway, then the bowl
        p.f = bowl;
        p.x0 = {0.9, 0.9};
        p.Aeq = {{1.0, 1.0}, {1.0, 1.0}};
        p.beq = {1.0, 2.0};
        cases.push_back({"contradicting_equalities", p, {0.95, 0.55}, 0.5});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = minimize(c.p);
        EXPECT_FALSE(r.feasible);
        EXPECT_FALSE(r.message.empty());
        ASSERT_EQ(r.x.size(), 2u);
        EXPECT_LE(max_abs_diff(r.x, c.x), 1e-4);
        EXPECT_NEAR(r.constraint_violation, c.violation, 1e-4);
        EXPECT_TRUE(std::isfinite(r.fval));
        EXPECT_LE(r.evaluations, 200);
    }
}

TEST(NonFinite, NaNAndInfinityAreAvoided) {
    int calls = 0;
    Problem p;
    p.f = [&calls](const Vec& x) {
        ++calls;
        if (x[0] + x[1] > 1.2) return std::numeric_limits<double>::quiet_NaN();
        if (x[0] < 0.2) return kInf;
        return bowl(x);
    };
    p.x0 = {0.9, 0.9};  // starts in the NaN region
    p.lb = {0.0, 0.0};
    p.ub = {1.0, 1.0};
    const Result r = minimize(p);
    expect_value_close(r.fval, 0.0);
    EXPECT_LE(max_abs_diff(r.x, {0.7, 0.3}), 1e-6);
    EXPECT_EQ(r.evaluations, calls);
}

TEST(NonFinite, MinimumAgainstARegionOfNaNIsApproached) {
    // f is NaN for x1 < 0.3, an implicit constraint the method cannot see.
    Problem p;
    p.f = [](const Vec& x) {
        return x[0] < 0.3 ? std::numeric_limits<double>::quiet_NaN()
                          : std::pow(x[0] - 0.1, 2) + std::pow(x[1] - 0.3, 2);
    };
    p.x0 = {0.9, 0.9};
    p.lb = {0.0, 0.0};
    p.ub = {1.0, 1.0};
    const Result r = minimize(p);
    ASSERT_TRUE(std::isfinite(r.fval));
    EXPECT_GE(r.x[0], 0.3);
    EXPECT_NEAR(r.x[0], 0.3, 1e-3);
    EXPECT_NEAR(r.x[1], 0.3, 1e-3);
    EXPECT_LE(r.evaluations, 1000);
}

TEST(NonFinite, ObjectiveNowhereFinite) {
    Problem p;
    p.f = [](const Vec&) { return std::numeric_limits<double>::quiet_NaN(); };
    p.x0 = {0.3, 0.4};
    p.lb = {0.0, 0.0};
    p.ub = {1.0, 1.0};
    const Result r = minimize(p);
    EXPECT_EQ(r.x, (Vec{0.3, 0.4}));
    EXPECT_EQ(r.fval, kInf);
    EXPECT_LE(r.evaluations, 100);
}

TEST(Flat, ReturnsTheStartPromptly) {
    Problem p;
    p.f = [](const Vec&) { return 3.0; };
    p.x0 = {0.3, 0.4};
    p.lb = {0.0, 0.0};
    p.ub = {1.0, 1.0};
    const Result r = minimize(p);
    EXPECT_EQ(r.x, p.x0);
    EXPECT_EQ(r.fval, 3.0);
    EXPECT_LE(r.evaluations, 100);
}

TEST(Budget, EvaluationCapIsHard) {
    for (int cap : {1, 7, 30, 60}) {
        SCOPED_TRACE(cap);
        int calls = 0;
        Problem p;
        p.f = [&calls](const Vec& x) {
            ++calls;
            return rosenbrock(x);
        };
        p.x0 = {-1.2, 1.0};
        p.lb = {-2.0, -1.0};
        p.ub = {2.0, 3.0};
        p.max_evaluations = cap;
        const Result r = minimize(p);
        EXPECT_LE(calls, cap);
        EXPECT_EQ(r.evaluations, calls);
        EXPECT_EQ(r.fval, rosenbrock(r.x));
        EXPECT_LE(r.fval, rosenbrock(p.x0));
    }
}

TEST(Bounds, FixedVariableAndOpenSides) {
    Problem p;
    p.f = [](const Vec& x) { return bowl(x) + std::pow(x[2] - 2.0, 2); };
    p.x0 = {5.0, -5.0, 0.0};
    p.lb = {-kInf, std::numeric_limits<double>::quiet_NaN(), 0.5};
    p.ub = {kInf, 0.2, 0.5};
    const Result r = minimize(p);
    EXPECT_TRUE(r.feasible);
    EXPECT_LE(max_abs_diff(r.x, {0.7, 0.2, 0.5}), 1e-6);
    expect_value_close(r.fval, 0.01 + 2.25);
}

TEST(Arguments, MalformedProblemsAreRejected) {
    auto base = [] {
        Problem p;
        p.f = bowl;
        p.x0 = {0.0, 0.0};
        return p;
    };
    std::vector<Problem> bad;
    bad.push_back(base());
    bad.back().f = nullptr;
    bad.push_back(base());
    bad.back().x0.clear();
    bad.push_back(base());
    bad.back().lb = {0.0};
    bad.push_back(base());
    bad.back().A = {{1.0, 1.0}};  // b missing
    bad.push_back(base());
    bad.back().Aeq = {{1.0}};
    bad.back().beq = {1.0};
    bad.push_back(base());
    bad.back().A = {{std::numeric_limits<double>::quiet_NaN(), 1.0}};
    bad.back().b = {1.0};
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(minimize(bad[i]), std::invalid_argument);
    }
}

TEST(Arguments, ObjectiveExceptionsPropagate) {
    Problem p;
    p.f = [](const Vec&) -> double { throw std::runtime_error("cannot read the sample"); };
    p.x0 = {0.0, 0.0};
    EXPECT_THROW(minimize(p), std::runtime_error);
}

}  // namespace
