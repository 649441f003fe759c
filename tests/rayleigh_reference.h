// The global minimum of the denoiser's Rayleigh-mixture fit, found without
// the optimiser: shared by the optimiser's tests and benchmarks as the
// reference its minima are held against.
//
// The fit minimises f(x2, w) = -sum log(1e-15 + w*p(v; s1) + (1-w)*p(v; x2))
// over s1/0.9 <= x2 <= 1 and 1e-10 <= w <= 1 (x2 = 1 alone when s1/0.9 > 1:
// the constraints then contradict each other and the answer is the point of
// least violation, on x2 = 1). For a fixed x2 the sum is a sum of -log of
// functions affine in w, so f is convex in w and its minimum over w is found
// exactly (a safeguarded Newton iteration on the monotone derivative): that
// stands for a grid infinitely dense in w. Over x2 the profile
// g(x2) = min_w f(x2, w) is sampled on a dense grid, logarithmic in x2, and
// polished by golden-section search around its two best local minima.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace wd::test {

struct FitMinimum {
    double x2 = 0.0, w = 0.0;
    double f = std::numeric_limits<double>::infinity();
};

// rayfit(x2, w) in the order of operations of the library's rayfit.
inline double rayfit_value(const std::vector<double>& vv, double s1, double x2, double w) {
    double sum = 0.0;
    for (double v : vv) {
        const double a = ((w * v) / s1) * std::exp((-(v * v)) / (2.0 * s1));
        const double b = (((1.0 - w) * v) / x2) * std::exp((-(v * v)) / (2.0 * x2));
        sum += std::log((1e-15 + a) + b);
    }
    return -sum;
}

class FitProfile {
public:
    FitProfile(const std::vector<double>& vv, double s1) : vv_(vv), s1_(s1), a_(vv.size()), b_(vv.size()) {
        for (std::size_t i = 0; i < vv.size(); ++i) a_[i] = (vv[i] / s1) * std::exp(-(vv[i] * vv[i]) / (2.0 * s1));
    }

    // The best w for this x2, and the objective there (summed in an order of
    // its own: rayfit_value gives the library's); guess is where the
    // search for it starts (the best w of a nearby x2, say).
    FitMinimum at(double x2, double guess = 0.5) {
        for (std::size_t i = 0; i < vv_.size(); ++i) b_[i] = (vv_[i] / x2) * std::exp(-(vv_[i] * vv_[i]) / (2.0 * x2));
        double lo = kLowW, hi = 1.0, w;
        if (slope(hi) <= 0.0) {
            w = hi;
        } else if (slope(lo) >= 0.0) {
            w = lo;
        } else {
            // The slope rises with w: keep a bracket [lo, hi] of its zero and
            // take Newton's step where it stays inside, else bisect.
            w = guess > lo && guess < hi ? guess : 0.5 * (lo + hi);
            for (int k = 0; k < 200 && hi - lo > 4.0 * std::numeric_limits<double>::epsilon() * hi; ++k) {
                double d1 = 0.0, d2 = 0.0;
                for (std::size_t i = 0; i < vv_.size(); ++i) {
                    const double d = a_[i] - b_[i];
                    const double m = 1e-15 + w * a_[i] + (1.0 - w) * b_[i];
                    d1 -= d / m;
                    d2 += (d / m) * (d / m);
                }
                if (d1 == 0.0) break;
                (d1 > 0.0 ? hi : lo) = w;
                const double newton = d2 > 0.0 ? w - d1 / d2 : lo - 1.0;
                const double next = newton > lo && newton < hi ? newton : 0.5 * (lo + hi);
                const bool settled = std::fabs(next - w) <= 2.0 * std::numeric_limits<double>::epsilon() * w;
                w = next;
                if (settled) break;
            }
        }
        double sum = 0.0;
        for (std::size_t i = 0; i < vv_.size(); ++i) sum += std::log(1e-15 + w * a_[i] + (1.0 - w) * b_[i]);
        return {x2, w, -sum};
    }

private:
    static constexpr double kLowW = 1e-10;

    double slope(double w) const {
        double d1 = 0.0;
        for (std::size_t i = 0; i < vv_.size(); ++i) d1 -= (a_[i] - b_[i]) / (1e-15 + w * a_[i] + (1.0 - w) * b_[i]);
        return d1;
    }

    const std::vector<double>& vv_;
    double s1_;
    std::vector<double> a_, b_;
};

// The global minimum over the fit's feasible set; grid points per decade of x2.
inline FitMinimum exhaustive_minimum(const std::vector<double>& vv, double s1, int per_decade = 60) {
    FitProfile profile(vv, s1);
    const double lo = std::max(1e-10, -((-s1) / 0.9));  // x(1) >= -b with b = (-s1)/0.9
    auto exact = [&](FitMinimum m) {
        m.f = rayfit_value(vv, s1, m.x2, m.w);
        return m;
    };
    if (!(lo < 1.0)) return exact(profile.at(1.0));
    const double decades = std::log10(1.0 / lo);
    const int n = std::max(8, static_cast<int>(std::ceil(decades * per_decade)));
    auto x_of = [&](double t) { return t >= 1.0 ? 1.0 : t <= 0.0 ? lo : lo * std::pow(1.0 / lo, t); };
    std::vector<FitMinimum> grid;
    for (int k = 0; k <= n; ++k)
        grid.push_back(profile.at(x_of(static_cast<double>(k) / n), grid.empty() ? 0.5 : grid.back().w));

    // Local minima of the sampled profile, best first; each polished on the
    // interval between its neighbours.
    std::vector<int> minima;
    for (int k = 0; k <= n; ++k)
        if ((k == 0 || grid[k].f <= grid[k - 1].f) && (k == n || grid[k].f <= grid[k + 1].f)) minima.push_back(k);
    std::sort(minima.begin(), minima.end(), [&](int a, int b) { return grid[a].f < grid[b].f; });
    FitMinimum best = grid[minima.front()];
    const double golden = 0.5 * (3.0 - std::sqrt(5.0));
    for (std::size_t m = 0; m < std::min<std::size_t>(2, minima.size()); ++m) {
        const int k = minima[m];
        const double w = grid[k].w;
        double ta = static_cast<double>(std::max(0, k - 1)) / n, tb = static_cast<double>(std::min(n, k + 1)) / n;
        double tc = ta + golden * (tb - ta), td = tb - golden * (tb - ta);
        FitMinimum fc = profile.at(x_of(tc), w), fd = profile.at(x_of(td), w);
        while (tb - ta > 1e-11) {
            if (fc.f <= fd.f) {
                tb = td;
                td = tc;
                fd = fc;
                tc = ta + golden * (tb - ta);
                fc = profile.at(x_of(tc), w);
            } else {
                ta = tc;
                tc = td;
                fc = fd;
                td = tb - golden * (tb - ta);
                fd = profile.at(x_of(td), w);
            }
        }
        for (const FitMinimum& c : {fc, fd})
            if (c.f < best.f) best = c;
    }
    return exact(best);
}

}  // namespace wd::test
