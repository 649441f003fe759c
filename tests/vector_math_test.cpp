// The run-time's block functions for exp, log, cos and atan2: within one
// unit in the last place of the C library's, the same special values, and
// the same value for an element whatever the block's length or its place in
// it (so that a value does not depend on how a pass is cut up).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "standin/runtime/vector_math.h"

namespace wd::test {
namespace {

// Distance in units in the last place between two finite doubles of one sign.
std::int64_t ulps(double a, double b) {
    std::int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    return ia > ib ? ia - ib : ib - ia;
}

bool same_special(double got, double want) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want) || want == 0) return got == want && std::signbit(got) == std::signbit(want);
    return false;
}

using Block = void (*)(const double*, double*, std::size_t);
struct Fn {
    const char* name;
    Block block;
    double (*reference)(double);
    double lo, hi;  // the range of the random arguments
};

const Fn functions[] = {
    {"exp", exp_values, [](double v) { return std::exp(v); }, -700, 700},
    {"log", log_values, [](double v) { return std::log(v); }, 1e-300, 1e300},
    {"cos", cos_values, [](double v) { return std::cos(v); }, -1e4, 1e4},
};

TEST(VectorMath, WithinOneUlpOfTheCLibrary) {
    std::mt19937_64 g(7);
    for (const Fn& f : functions) {
        SCOPED_TRACE(f.name);
        std::vector<double> x(100003), y(x.size());
        std::uniform_real_distribution<double> u(0, 1);
        for (double& v : x) {
            const double t = u(g);
            v = f.name[0] == 'l' ? std::exp(std::log(f.lo) + t * (std::log(f.hi) - std::log(f.lo)))
                                 : f.lo + t * (f.hi - f.lo);
        }
        f.block(x.data(), y.data(), x.size());
        std::int64_t worst = 0;
        for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(y[i], f.reference(x[i])));
        EXPECT_LE(worst, 1);
    }
    std::vector<double> yv(50000), xv(yv.size()), out(yv.size());
    std::normal_distribution<double> n(0, 50);
    for (std::size_t i = 0; i < yv.size(); ++i) {
        yv[i] = n(g);
        xv[i] = n(g);
    }
    atan2_values(yv.data(), xv.data(), out.data(), out.size());
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        worst = std::max(worst, ulps(std::fabs(out[i]), std::fabs(std::atan2(yv[i], xv[i]))));
    EXPECT_LE(worst, 1);
}

TEST(VectorMath, SpecialValuesAreTheCLibrarys) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> args = {0.0, -0.0, 1.0, inf, -inf, nan, 1000, -1000, 1e-320};
    for (const Fn& f : functions) {
        SCOPED_TRACE(f.name);
        std::vector<double> y(args.size());
        f.block(args.data(), y.data(), args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            const double want = f.reference(args[i]);
            if (std::isfinite(want) && want != 0) EXPECT_LE(ulps(y[i], want), 1) << args[i];
            else EXPECT_TRUE(same_special(y[i], want)) << args[i] << ": " << y[i] << " for " << want;
        }
    }
    // The phase of real values (no imaginary part) and of signed zeros.
    const std::vector<double> re = {1, -1, 0.0, -0.0, 0.0, -0.0, inf, -inf, nan};
    const std::vector<double> im = {0.0, 0.0, 0.0, 0.0, -0.0, -0.0, 1, -1, 1};
    std::vector<double> got(re.size());
    atan2_values(im.data(), re.data(), got.data(), re.size());
    for (std::size_t i = 0; i < re.size(); ++i) {
        const double want = std::atan2(im[i], re[i]);
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got[i]));
        else EXPECT_EQ(got[i], want) << im[i] << ", " << re[i];
    }
    atan2_values(nullptr, re.data(), got.data(), re.size());
    for (std::size_t i = 0; i < re.size(); ++i) {
        if (std::isnan(re[i])) continue;
        EXPECT_EQ(got[i], std::atan2(0.0, re[i])) << re[i];
    }
}

// Among the arguments, special and huge ones: SLEEF's cos reduces a group
// of four with one of those its slower way, which must not reach the others.
TEST(VectorMath, AValueDoesNotDependOnTheBlockAroundIt) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double specials[] = {nan, inf, -inf, 1e300, -1e14, 1e13, 0.0, -0.0, 1e-320};
    std::mt19937_64 g(3);
    std::normal_distribution<double> u(0, 2);
    std::vector<double> x(4001), y(x.size()), whole(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = i % 7 == 3 ? specials[(i / 7) % std::size(specials)] : u(g);
        y[i] = u(g);
    }
    const auto exp_of = [](const double* a, const double*, double* out, std::size_t n) { exp_values(a, out, n); };
    const auto log_of = [](const double* a, const double*, double* out, std::size_t n) { log_values(a, out, n); };
    const auto cos_of = [](const double* a, const double*, double* out, std::size_t n) { cos_values(a, out, n); };
    const auto atan2_of = [](const double* a, const double* b, double* out, std::size_t n) {
        atan2_values(b, a, out, n);
    };
    using Of = void (*)(const double*, const double*, double*, std::size_t);
    const struct {
        const char* name;
        Of f;
    } cases[] = {{"exp", exp_of}, {"log", log_of}, {"cos", cos_of}, {"atan2", atan2_of}};
    auto same = [](double a, double b) {
        return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.f(x.data(), y.data(), whole.data(), x.size());
        for (std::size_t start = 0; start < x.size(); ++start)
            for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{9}}) {
                if (start + len > x.size()) continue;
                std::vector<double> part(len);
                c.f(x.data() + start, y.data() + start, part.data(), len);
                for (std::size_t i = 0; i < len; ++i)
                    EXPECT_TRUE(same(part[i], whole[start + i])) << start << " + " << i << ": " << x[start + i];
            }
        std::vector<double> in_place = x;
        c.f(in_place.data(), y.data(), in_place.data(), in_place.size());
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same(in_place[i], whole[i])) << i;
    }
}

}  // namespace
}  // namespace wd::test
