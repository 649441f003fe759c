#include "apps/core/photon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace wd::core {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double sqrt_2pi = 2.50662827463100050242;

double normal_pdf(double x) { return std::exp(-0.5 * x * x) / sqrt_2pi; }
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

void check_params(const PoissonGaussian& p) {
    if (!std::isfinite(p.gain) || p.gain <= 0.0)
        throw std::invalid_argument("the gain must be a positive number, not " + std::to_string(p.gain));
    if (!std::isfinite(p.offset))
        throw std::invalid_argument("the offset must be a finite number, not " + std::to_string(p.offset));
    if (!std::isfinite(p.read_sigma) || p.read_sigma < 0.0)
        throw std::invalid_argument("the read-out sigma must be 0 or more, not " + std::to_string(p.read_sigma));
}

// E[2 sqrt(max(0, s + sigma Z))] for a standard normal Z. With x = u^2 the
// integrand 2 sqrt(x) phi((x - s) / sigma) / sigma dx becomes
// 4 u^2 phi((u^2 - s) / sigma) / sigma du, smooth at x = 0, so composite
// Simpson over x within 10 sigma of s is exact to rounding.
double expected_root(double s, double sigma) {
    if (sigma <= 0.0) return 2.0 * std::sqrt(std::max(0.0, s));
    constexpr double reach = 10.0;
    const double u0 = std::sqrt(std::max(0.0, s - reach * sigma));
    const double u1 = std::sqrt(std::max(0.0, s + reach * sigma));
    if (u1 <= u0) return 0.0;
    constexpr int n = 512;
    const double h = (u1 - u0) / n;
    auto f = [&](double u) { return 4.0 * u * u * normal_pdf((u * u - s) / sigma) / sigma; };
    double sum = f(u0) + f(u1);
    for (int i = 1; i < n; ++i) sum += f(u0 + i * h) * (i % 2 ? 4.0 : 2.0);
    return sum * h / 3.0;
}

// The counts k a Poisson law of mean lambda puts any weight on (beyond 12
// deviations and 12 counts the mass is below 1e-30).
std::pair<long, long> poisson_support(double lambda) {
    const double spread = 12.0 * std::sqrt(lambda) + 12.0;
    return {static_cast<long>(std::max(0.0, std::floor(lambda - spread))),
            static_cast<long>(std::ceil(lambda + spread))};
}

// Calls f(k, P(k)) over the support, by the recurrence P(k+1) = P(k) lambda / (k+1)
// from the mode, where the terms are largest.
template <class F>
void for_poisson(double lambda, F&& f) {
    if (lambda <= 0.0) {
        f(0L, 1.0);
        return;
    }
    const auto [lo, hi] = poisson_support(lambda);
    const long mode = static_cast<long>(std::floor(lambda));
    const double log_lambda = std::log(lambda);
    const double at_mode =
        std::exp(static_cast<double>(mode) * log_lambda - lambda - std::lgamma(static_cast<double>(mode) + 1.0));
    double p = at_mode;
    for (long k = mode; k <= hi; ++k) {
        f(k, p);
        p *= lambda / static_cast<double>(k + 1);
    }
    p = at_mode;
    for (long k = mode - 1; k >= lo; --k) {
        p *= static_cast<double>(k + 1) / lambda;
        f(k, p);
    }
}

// The table of the inverse reaches m = lambda + 3/8 + sigma^2 of this size,
// where the asymptotic inverse is within about 1e-7 of the exact one.
constexpr double table_top = 1000.0;
// Nodes at lambda = (i h)^2: dense at low counts, where the inverse bends.
constexpr double node_step = 0.02;
// The noise variance of the estimator's weighted 3 x 3 local mean, as a share of a pixel's.
constexpr double local_mean_noise = (4.0 * 7.0 * 7.0 + 5.0 * 16.0 * 16.0) / (108.0 * 108.0);

}  // namespace

double generalized_anscombe(double z, const PoissonGaussian& p) {
    const double s = p.read_sigma / p.gain;
    return 2.0 * std::sqrt(std::max(0.0, (z - p.offset) / p.gain + 0.375 + s * s));
}

// ---- AnscombeInverse --------------------------------------------------------

AnscombeInverse::AnscombeInverse(const PoissonGaussian& p) : params_(p) {
    check_params(p);
    sigma_ = p.read_sigma / p.gain;
    const double c = 0.375 + sigma_ * sigma_;
    const double top = std::max(0.0, table_top - c);
    const auto support = poisson_support(top);
    g_.resize(static_cast<std::size_t>(support.second) + 2);
    for (std::size_t k = 0; k < g_.size(); ++k) g_[k] = expected_root(static_cast<double>(k) + c, sigma_);

    const std::size_t n = static_cast<std::size_t>(std::ceil(std::sqrt(top) / node_step));
    for (std::size_t i = 0; i <= n; ++i) {
        const double t = std::min(static_cast<double>(i) * node_step, std::sqrt(top));
        const double lambda = t * t;
        double slope = 0.0;
        const double d = expected_table(lambda, &slope);
        nodes_.push_back(lambda);
        d_.push_back(d);
        slope_.push_back(1.0 / slope);
    }
    const double dt = d_.back();
    top_correction_ = nodes_.back() - (dt * dt / 4.0 - 0.125 - sigma_ * sigma_);
}

double AnscombeInverse::expected_table(double lambda, double* slope) const {
    double sum = 0.0, ds = 0.0;
    for_poisson(lambda, [&](long k, double pk) {
        const std::size_t i = static_cast<std::size_t>(k);
        sum += pk * g_[i];
        ds += pk * (g_[i + 1] - g_[i]);
    });
    if (slope) *slope = ds;
    return sum;
}

double AnscombeInverse::expected(double lambda) const {
    if (!(lambda >= 0.0)) throw std::invalid_argument("a mean count is 0 or more");
    if (lambda <= nodes_.back()) return expected_table(lambda, nullptr);
    // Beyond the table the terms are computed as they are needed.
    const double c = 0.375 + sigma_ * sigma_;
    double sum = 0.0;
    for_poisson(lambda, [&](long k, double pk) {
        const std::size_t i = static_cast<std::size_t>(k);
        sum += pk * (i < g_.size() ? g_[i] : expected_root(static_cast<double>(k) + c, sigma_));
    });
    return sum;
}

double AnscombeInverse::asymptotic(double d) const {
    // E[f] = 2 sqrt(m) (1 - 1/(8m) - 1/(128 m^2) + O(m^-3)) with m = lambda + 3/8 + sigma^2,
    // so m = d^2/4 + 1/4 + O(m^-2); the remainder is matched at the table's top.
    const double m = d * d / 4.0 + 0.25;
    const double dt = d_.back();
    const double mt = dt * dt / 4.0 + 0.25;
    return d * d / 4.0 - 0.125 - sigma_ * sigma_ + top_correction_ * (mt / m) * (mt / m);
}

double AnscombeInverse::mean_count(double d) const {
    if (!(d > d_.front())) return 0.0;  // NaN too
    if (d >= d_.back()) return std::max(0.0, asymptotic(d));
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(d_.begin(), d_.end(), d) - d_.begin()) - 1;
    const double h = d_[i + 1] - d_[i];
    const double t = (d - d_[i]) / h;
    const double t2 = t * t, t3 = t2 * t;
    const double y = (2 * t3 - 3 * t2 + 1) * nodes_[i] + (t3 - 2 * t2 + t) * h * slope_[i] +
                     (3 * t2 - 2 * t3) * nodes_[i + 1] + (t3 - t2) * h * slope_[i + 1];
    return std::max(0.0, y);
}

// ---- The estimator --------------------------------------------------------------------

namespace {

// Mean and variance of a clipped Poisson-Gaussian value.
struct Moments {
    double mean;
    double variance;
    double at_lower;  // the share stored at the lower bound
    double at_upper;
};

// Where a value is clipped and what is stored then: below lo_at the file
// holds lo_value, above hi_at hi_value. For integer data, rounded before
// they were clipped, everything below the bound + 1/2 is stored as the bound.
struct Clipping {
    double lo_at, lo_value, hi_at, hi_value;
};

// E[clip(X)] and E[clip(X)^2] for X ~ N(c, s^2).
std::pair<double, double> clipped_normal(double c, double s, const Clipping& k) {
    if (s <= 0.0) {
        const double v = c < k.lo_at ? k.lo_value : c > k.hi_at ? k.hi_value : c;
        return {v, v * v};
    }
    const double a = (k.lo_at - c) / s, b = (k.hi_at - c) / s;
    const double pa = std::isfinite(a) ? normal_cdf(a) : 0.0;
    const double pb = std::isfinite(b) ? normal_cdf(b) : 1.0;
    const double fa = std::isfinite(a) ? normal_pdf(a) : 0.0;
    const double fb = std::isfinite(b) ? normal_pdf(b) : 0.0;
    const double afa = std::isfinite(a) ? a * fa : 0.0;
    const double bfb = std::isfinite(b) ? b * fb : 0.0;
    const double mid = pb - pa;
    const double m1 = c * mid + s * (fa - fb);
    const double m2 = (c * c + s * s) * mid + 2 * c * s * (fa - fb) + s * s * (afa - bfb);
    const double low = pa > 0.0 ? k.lo_value * pa : 0.0, low2 = pa > 0.0 ? k.lo_value * k.lo_value * pa : 0.0;
    const double up = 1.0 - pb;
    const double high = up > 0.0 ? k.hi_value * up : 0.0, high2 = up > 0.0 ? k.hi_value * k.hi_value * up : 0.0;
    return {low + m1 + high, low2 + m2 + high2};
}

// The law of gain * Poisson(lambda) + N(offset, sigma^2), clipped: summed
// exactly over the Poisson law at low counts, by its normal approximation
// above 200 (where a bound near the mean is at least 14 deviations from zero
// counts and the Poisson law is close to normal).
Moments clipped_moments(double lambda, const PoissonGaussian& p, const Clipping& k) {
    auto shares = [&](double c, double s) {
        if (s <= 0.0) return std::pair<double, double>(c<k.lo_at, c> k.hi_at);
        return std::pair<double, double>(std::isfinite(k.lo_at) ? normal_cdf((k.lo_at - c) / s) : 0.0,
                                         std::isfinite(k.hi_at) ? normal_cdf((c - k.hi_at) / s) : 0.0);
    };
    if (lambda > 200.0) {
        const double c = p.gain * lambda + p.offset;
        const double s = std::sqrt(p.gain * p.gain * lambda + p.read_sigma * p.read_sigma);
        const auto [m1, m2] = clipped_normal(c, s, k);
        const auto [pl, pu] = shares(c, s);
        return {m1, std::max(0.0, m2 - m1 * m1), pl, pu};
    }
    double m1 = 0.0, m2 = 0.0, pl = 0.0, pu = 0.0;
    for_poisson(lambda, [&](long j, double pj) {
        const double c = p.gain * static_cast<double>(j) + p.offset;
        const auto [e1, e2] = clipped_normal(c, p.read_sigma, k);
        const auto [l, u] = shares(c, p.read_sigma);
        m1 += pj * e1;
        m2 += pj * e2;
        pl += pj * l;
        pu += pj * u;
    });
    return {m1, std::max(0.0, m2 - m1 * m1), pl, pu};
}

// The moments of a level set whose pixels' means lambda spread about
// centre with deviation spread (in counts): the clipped moments averaged
// over lambda = centre + x spread at the three Gauss-Hermite nodes x = -sqrt 3,
// 0, sqrt 3 (weights 1/6, 2/3, 1/6; exact for any cubic in lambda). A set
// mixes pixels of different means, and near a bound the share stored there
// and the clipped variance bend with lambda: the mixture's share at the
// bound is above that of its mean count (more so the wider the set).
Moments mixture_moments(double centre, double spread, const PoissonGaussian& p, const Clipping& k) {
    if (!(spread > 0.0)) return clipped_moments(centre, p, k);
    constexpr double node = 1.7320508075688772;
    Moments sum{0.0, 0.0, 0.0, 0.0};
    double second = 0.0;
    for (const auto& [x, w] : {std::pair{-node, 1.0 / 6.0}, std::pair{0.0, 2.0 / 3.0}, std::pair{node, 1.0 / 6.0}}) {
        const Moments m = clipped_moments(std::max(0.0, centre + x * spread), p, k);
        sum.mean += w * m.mean;
        second += w * m.variance;
        sum.at_lower += w * m.at_lower;
        sum.at_upper += w * m.at_upper;
    }
    // The detail coefficients see the noise within a pixel's own law: the
    // mean of the variances, not the variance of the mixture.
    sum.variance = second;
    return sum;
}

// The lambda >= 0 whose clipped mean is target (Illinois regula falsi on a
// bracket found by doubling); nullopt when no mean reaches it.
std::optional<double> solve_mean(double target, const PoissonGaussian& p, const Clipping& k, double spread = 0.0) {
    auto f = [&](double l) { return mixture_moments(l, spread, p, k).mean - target; };
    double a = 0.0, fa = f(a);
    if (fa >= 0.0) return 0.0;
    double b = std::max(1.0, 2.0 * (target - p.offset) / p.gain + 10.0), fb = f(b);
    for (int i = 0; fb < 0.0; ++i) {
        if (i == 60) return std::nullopt;
        a = b;
        fa = fb;
        b *= 2.0;
        fb = f(b);
    }
    int side = 0;
    for (int i = 0; i < 100 && b - a > 1e-10 * (1.0 + b); ++i) {
        const double c = (a * fb - b * fa) / (fb - fa);
        const double fc = f(c);
        if (fc == 0.0) return c;
        if ((fc < 0.0) == (fa < 0.0)) {
            a = c;
            fa = fc;
            if (side == -1) fb /= 2.0;
            side = -1;
        } else {
            b = c;
            fb = fc;
            if (side == 1) fa /= 2.0;
            side = 1;
        }
    }
    return (a + b) / 2.0;
}

// Nelder-Mead over one or two variables, to a simplex 1e-6 across.
template <class F>
std::vector<double> nelder_mead(F&& f, std::vector<double> x0, const std::vector<double>& step) {
    const std::size_t n = x0.size();
    std::vector<std::vector<double>> pts(n + 1, x0);
    for (std::size_t i = 0; i < n; ++i) pts[i + 1][i] += step[i];
    std::vector<double> val(n + 1);
    for (std::size_t i = 0; i <= n; ++i) val[i] = f(pts[i]);
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<std::size_t> order(n + 1);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return val[a] < val[b]; });
        const std::size_t best = order[0], worst = order[n], second = order[n - 1];
        double size = 0.0;
        for (std::size_t i = 0; i <= n; ++i)
            for (std::size_t j = 0; j < n; ++j) size = std::max(size, std::abs(pts[i][j] - pts[best][j]));
        if (size < 1e-6 || std::abs(val[worst] - val[best]) <= 1e-10 * (1.0 + std::abs(val[best]))) break;
        std::vector<double> centre(n, 0.0);
        for (std::size_t i = 0; i <= n; ++i)
            if (i != worst)
                for (std::size_t j = 0; j < n; ++j) centre[j] += pts[i][j] / static_cast<double>(n);
        auto along = [&](double t) {
            std::vector<double> x(n);
            for (std::size_t j = 0; j < n; ++j) x[j] = centre[j] + t * (pts[worst][j] - centre[j]);
            return x;
        };
        const std::vector<double> xr = along(-1.0);
        const double fr = f(xr);
        if (fr < val[best]) {
            const std::vector<double> xe = along(-2.0);
            const double fe = f(xe);
            if (fe < fr) {
                pts[worst] = xe;
                val[worst] = fe;
            } else {
                pts[worst] = xr;
                val[worst] = fr;
            }
        } else if (fr < val[second]) {
            pts[worst] = xr;
            val[worst] = fr;
        } else {
            const std::vector<double> xc = fr < val[worst] ? along(-0.5) : along(0.5);
            const double fc = f(xc);
            if (fc < std::min(fr, val[worst])) {
                pts[worst] = xc;
                val[worst] = fc;
            } else {
                for (std::size_t i = 0; i <= n; ++i) {
                    if (i == best) continue;
                    for (std::size_t j = 0; j < n; ++j) pts[i][j] = pts[best][j] + 0.5 * (pts[i][j] - pts[best][j]);
                    val[i] = f(pts[i]);
                }
            }
        }
    }
    const std::size_t best = static_cast<std::size_t>(std::min_element(val.begin(), val.end()) - val.begin());
    return pts[best];
}

// How the line's slope and intercept become the three parameters, given
// what the caller fixed.
struct Resolver {
    const NoiseParameters& known;

    bool slope_free() const { return !known.gain; }
    bool intercept_free() const { return !(known.offset && known.read_sigma); }
    // The intercept when the offset and read-out sigma are both given.
    double tied_intercept(double slope) const { return *known.read_sigma * *known.read_sigma - slope * *known.offset; }
    // nullopt when no parameters give this line (a read-out variance below 0).
    std::optional<PoissonGaussian> operator()(double slope, double intercept) const {
        PoissonGaussian p;
        p.gain = slope;
        if (known.offset && known.read_sigma) {
            p.offset = *known.offset;
            p.read_sigma = *known.read_sigma;
        } else if (known.offset) {
            const double v = intercept + slope * *known.offset;
            if (v < 0.0) return std::nullopt;
            p.offset = *known.offset;
            p.read_sigma = std::sqrt(v);
        } else if (known.read_sigma) {
            p.read_sigma = *known.read_sigma;
            p.offset = (p.read_sigma * p.read_sigma - intercept) / slope;
        } else if (intercept >= 0.0) {
            p.read_sigma = std::sqrt(intercept);
        } else {
            p.offset = -intercept / slope;
        }
        return p;
    }
};

[[noreturn]] void cannot_estimate(const std::string& why) {
    throw std::runtime_error(why + "; give the gain, offset and read-out sigma instead");
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The median of the pairwise slopes, and the median intercept under it.
std::pair<double, double> theil_sen(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> slopes;
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t j = i + 1; j < x.size(); ++j)
            if (x[j] != x[i]) slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
    const double slope = median_of(slopes);
    std::vector<double> cuts(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) cuts[i] = y[i] - slope * x[i];
    return {slope, median_of(cuts)};
}

struct Line {
    double slope = 0.0;
    double intercept = 0.0;
    double slope_error = 0.0;      // its standard error (0 when the slope was given)
    double intercept_error = 0.0;  // the intercept's (0 when it was tied to the given parameters)
};

// The maximum likelihood line through the sets' variances, each a scaled
// chi-square of count / overlap degrees of freedom (overlap: how much the
// neighbouring coefficients' correlation inflates the variance of a mean
// square): iteratively reweighted least squares with weights count / V^2.
Line fit_line(const std::vector<LevelSet>& sets, const Resolver& r, double slope, double intercept, double overlap) {
    Line line{slope, intercept, 0.0};
    for (int iter = 0; iter < 50; ++iter) {
        double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const LevelSet& s : sets) {
            const double v = std::max(line.slope * s.mean + line.intercept, 1e-6 * s.variance);
            const double w = static_cast<double>(s.count) / (v * v);
            sw += w;
            sx += w * s.mean;
            sy += w * s.variance;
            sxx += w * s.mean * s.mean;
            sxy += w * s.mean * s.variance;
        }
        double a = line.slope, b = line.intercept;
        if (r.slope_free() && r.intercept_free()) {
            const double det = sw * sxx - sx * sx;
            if (!(det > 0)) {
                line.slope_error = inf;
                break;
            }
            a = (sw * sxy - sx * sy) / det;
            b = (sxx * sy - sx * sxy) / det;
            line.slope_error = std::sqrt(2.0 * overlap * sw / det);
            line.intercept_error = std::sqrt(2.0 * overlap * sxx / det);
        } else if (r.slope_free()) {
            // V = a (x - offset) + read_sigma^2.
            const double mu = *r.known.offset, s2 = *r.known.read_sigma * *r.known.read_sigma;
            const double num = sxy - mu * sy - s2 * (sx - mu * sw);
            const double den = sxx - 2 * mu * sx + mu * mu * sw;
            if (!(den > 0)) {
                line.slope_error = inf;
                break;
            }
            a = num / den;
            b = r.tied_intercept(a);
            line.slope_error = std::sqrt(2.0 * overlap / den);
        } else if (r.intercept_free()) {
            b = (sy - a * sx) / sw;
            line.intercept_error = std::sqrt(2.0 * overlap / sw);
        }
        const bool done =
            std::abs(a - line.slope) <= 1e-12 * std::abs(a) && std::abs(b - line.intercept) <= 1e-12 * std::abs(b);
        line.slope = a;
        line.intercept = b;
        if (done) break;
    }
    return line;
}

}  // namespace

PoissonGaussianFit estimate_poisson_gaussian(const image::Plane& z, const NoiseParameters& known) {
    const std::size_t rows = z.rows, cols = z.cols;
    if (rows < 16 || cols < 16)
        cannot_estimate("a plane of " + std::to_string(cols) + " x " + std::to_string(rows) +
                        " pixels is too small to estimate its noise parameters (it needs at least 16 x 16)");
    for (double v : z.data)
        if (!std::isfinite(v)) throw std::invalid_argument("the plane holds a value that is not finite (NaN or Inf)");
    if (known.gain && !(std::isfinite(*known.gain) && *known.gain > 0))
        throw std::invalid_argument("the gain must be a positive number");
    if (known.read_sigma && !(std::isfinite(*known.read_sigma) && *known.read_sigma >= 0))
        throw std::invalid_argument("the read-out sigma must be 0 or more");
    if (known.offset && !std::isfinite(*known.offset)) throw std::invalid_argument("the offset must be finite");

    PoissonGaussianFit fit;
    // Clipping bounds: given, or where at least 0.1 % of the pixels pile up at an extreme.
    const auto [min_it, max_it] = std::minmax_element(z.data.begin(), z.data.end());
    const double vmin = *min_it, vmax = *max_it;
    if (!(vmax > vmin)) cannot_estimate("the plane has one value throughout, so it shows no noise to measure");
    const double pile = std::max(2.0, 1e-3 * static_cast<double>(z.size()));
    auto piled = [&](double v) { return static_cast<double>(std::count(z.data.begin(), z.data.end(), v)) >= pile; };
    fit.lower_bound = known.lower_bound ? *known.lower_bound : piled(vmin) ? vmin : -inf;
    fit.upper_bound = known.upper_bound ? *known.upper_bound : piled(vmax) ? vmax : inf;
    const double lo = fit.lower_bound, hi = fit.upper_bound;
    // Integer data were rounded before they were clipped: all below the
    // bound + 1/2 is stored as the bound.
    const bool integral = std::all_of(z.data.begin(), z.data.end(), [](double v) { return v == std::floor(v); });
    const Clipping clipping{integral ? lo + 0.5 : lo, lo, integral ? hi - 0.5 : hi, hi};

    // 1. The noise energy of every position whose 3 x 3 neighbourhood is
    // inside the plane: the mean square of its three detail coefficients that
    // are zero on any quadratic signal, the products of the second difference
    // [1 -2 1] / sqrt(6) and the first difference [-1 0 1] / sqrt(2) across
    // and along (orthonormal: each keeps the variance of white noise).
    std::vector<float> energy(rows * cols, 0.0f);
    auto at = [&](std::size_t r, std::size_t c) { return z.data[r + c * rows]; };
    for (std::size_t c = 1; c + 1 < cols; ++c)
        for (std::size_t r = 1; r + 1 < rows; ++r) {
            double second[3], first[3];  // down each of the three columns
            for (std::size_t j = 0; j < 3; ++j) {
                const std::size_t cc = c + j - 1;
                second[j] = at(r - 1, cc) - 2.0 * at(r, cc) + at(r + 1, cc);
                first[j] = at(r + 1, cc) - at(r - 1, cc);
            }
            const double d22 = (second[0] - 2.0 * second[1] + second[2]) / 6.0;
            const double d21 = (second[2] - second[0]) / std::sqrt(12.0);
            const double d12 = (first[0] - 2.0 * first[1] + first[2]) / std::sqrt(12.0);
            energy[r + c * rows] = static_cast<float>((d22 * d22 + d21 * d21 + d12 * d12) / 3.0);
        }

    // Positions 5 pixels in from the edges (the texture test's coefficients
    // need their own neighbourhoods), on a stride that keeps at most about two
    // million of them.
    const std::size_t stride = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(rows * cols) / 2e6))));
    struct Position {
        double select;  // mean of the 16 pixels 2 away: sorts the position into its level set
        double mean;    // the 3 x 3 pixels around it, weighted as the energy weighs their noise
        double e;       // its noise energy
        double ring;    // the mean energy of the 48 positions 3 and 4 away
        double slope;   // the squared Sobel gradient / 24 (of mean v for white noise)
        int bound;      // its own pixel at the lower (-1) or upper (+1) clipping bound, else 0
    };
    // How the mean energy of n positions varies: as 2 v^2 overlap / n, with
    // overlap 1/3 for three independent coefficients and more where
    // neighbouring positions share pixels (the squared correlations of the
    // coefficients summed over the offsets the stride visits).
    const double overlap = stride == 1 ? 1.9427 : stride == 2 ? 0.5600 : 1.0 / 3.0;
    // The energy's three coefficients weigh the noise variance of the 3 x 3
    // pixels by the mean of their squared taps: 16/108 at the centre and the
    // four edges, 7/108 at the corners. The local mean takes the same weights,
    // so that E[energy] = gain * E[mean] + intercept holds however the signal
    // varies inside the 3 x 3; its own noise variance is sum(w^2) = 0.1265 of
    // the pixels'.
    std::vector<Position> pos;
    for (std::size_t c = 5; c + 5 < cols; c += stride)
        for (std::size_t r = 5; r + 5 < rows; r += stride) {
            double inner = 0.0, outer = 0.0;
            int clipped = 0;
            for (std::size_t cc = c - 2; cc <= c + 2; ++cc)
                for (std::size_t rr = r - 2; rr <= r + 2; ++rr) {
                    const double v = at(rr, cc);
                    if (rr + 1 >= r && rr <= r + 1 && cc + 1 >= c && cc <= c + 1) {
                        inner += v * (rr == r || cc == c ? 16.0 : 7.0) / 108.0;
                        clipped += (v <= lo || v >= hi);
                    } else {
                        outer += v;
                    }
                }
            if (clipped == 9) continue;  // flat at a bound: no noise to see
            // Sobel gradients: orthogonal to the detail coefficients, so for
            // Gaussian noise independent of the energy.
            const double gr = (at(r + 1, c - 1) + 2.0 * at(r + 1, c) + at(r + 1, c + 1)) -
                              (at(r - 1, c - 1) + 2.0 * at(r - 1, c) + at(r - 1, c + 1));
            const double gc = (at(r - 1, c + 1) + 2.0 * at(r, c + 1) + at(r + 1, c + 1)) -
                              (at(r - 1, c - 1) + 2.0 * at(r, c - 1) + at(r + 1, c - 1));
            double ring = 0.0;
            for (std::size_t h = 3; h <= 4; ++h)
                for (std::size_t k = 0; k <= 2 * h; ++k) {
                    const std::size_t rk = r + k - h, ck = c + k - h;
                    ring += energy[(r - h) + ck * rows] + energy[(r + h) + ck * rows];
                    if (k > 0 && k < 2 * h) ring += energy[rk + (c - h) * rows] + energy[rk + (c + h) * rows];
                }
            const double centre = at(r, c);
            pos.push_back({outer / 16.0, inner, energy[r + c * rows], ring / 48.0, (gr * gr + gc * gc) / 24.0,
                           centre <= lo   ? -1
                           : centre >= hi ? 1
                                          : 0});
        }
    if (pos.size() < 2000)
        cannot_estimate("the plane has too few usable positions (" + std::to_string(pos.size()) +
                        ") to estimate its noise parameters");

    auto by_select = [](const Position& a, const Position& b) { return a.select < b.select; };
    auto set_count = [](std::size_t n) { return std::clamp<std::size_t>(n / 1500, 8, 200); };

    // 2. A first, robust look: each level set's noise variance from the
    // lower half of its energies (their mean is 0.4069 of the variance for
    // Gaussian noise), a Theil-Sen line v through them (or the set's robust
    // variance where the line is not positive), and the positions kept: those
    // whose ring's mean energy is at most 1.5 v and whose gradient at most 4 v
    // (white noise passes each test at about 96 % and 98 % of the positions).
    std::sort(pos.begin(), pos.end(), by_select);
    {
        const std::size_t n = set_count(pos.size());
        std::vector<double> xs(n), vs(n), sq;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t b = pos.size() * i / n, e = pos.size() * (i + 1) / n;
            sq.clear();
            double sm = 0.0;
            for (std::size_t j = b; j < e; ++j) {
                sq.push_back(pos[j].e);
                sm += pos[j].mean;
            }
            const std::size_t half = std::max<std::size_t>(1, sq.size() / 2);
            std::nth_element(sq.begin(), sq.begin() + static_cast<std::ptrdiff_t>(half - 1), sq.end());
            vs[i] = std::accumulate(sq.begin(), sq.begin() + static_cast<std::ptrdiff_t>(half), 0.0) /
                    static_cast<double>(half) / 0.4069;
            xs[i] = sm / static_cast<double>(e - b);
        }
        const auto [ts, ti] = theil_sen(xs, vs);
        std::vector<Position> kept;
        kept.reserve(pos.size());
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t b = pos.size() * i / n, e = pos.size() * (i + 1) / n;
            const double line = ts * xs[i] + ti;
            const double v = line > 0.0 ? line : vs[i];
            for (std::size_t j = b; j < e; ++j)
                if (pos[j].ring <= 1.5 * v && pos[j].slope <= 4.0 * v) kept.push_back(pos[j]);
        }
        pos.swap(kept);
    }
    if (pos.size() < 2000)
        cannot_estimate("too few pixels of the plane are smooth enough (" + std::to_string(pos.size()) +
                        ") to estimate its noise parameters");

    // 3. Level sets of the smooth positions: the mean of their 3 x 3 means
    // and of their energies, both from pixels that played no part in
    // choosing them, so that E[energy] = slope * mean + intercept holds set
    // by set.
    std::sort(pos.begin(), pos.end(), by_select);
    const std::size_t n = set_count(pos.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t b = pos.size() * i / n, e = pos.size() * (i + 1) / n;
        LevelSet s;
        double sm = 0.0, sv = 0.0, smm = 0.0;
        std::size_t low = 0, high = 0;
        for (std::size_t j = b; j < e; ++j) {
            sm += pos[j].mean;
            smm += pos[j].mean * pos[j].mean;
            sv += pos[j].e;
            low += pos[j].bound < 0;
            high += pos[j].bound > 0;
        }
        s.count = e - b;
        s.mean = sm / static_cast<double>(s.count);
        s.variance = sv / static_cast<double>(s.count);
        // The spread of the pixels' own means in the set: that of the local
        // means less their noise (the weights' squares sum to 0.1265).
        const double var_means = std::max(0.0, smm / static_cast<double>(s.count) - s.mean * s.mean);
        s.spread = std::sqrt(std::max(0.0, var_means - local_mean_noise * s.variance));
        s.at_lower = static_cast<double>(low) / static_cast<double>(s.count);
        s.at_upper = static_cast<double>(high) / static_cast<double>(s.count);
        if (s.variance > 0.0) fit.sets.push_back(s);
    }
    if (fit.sets.size() < 3) cannot_estimate("the plane shows too little noise to estimate its parameters");
    std::vector<double> variances;
    for (const LevelSet& s : fit.sets) variances.push_back(s.variance);
    const double typical = median_of(variances);

    // 4. The line by maximum likelihood, first through the sets clear of the
    // bounds, leaving out sets whose variance stands far above it (texture
    // the ring missed).
    const Resolver resolve{known};
    auto near_bound = [&](const LevelSet& s, double v) {
        const double reach = 4.0 * std::sqrt(std::max(v, s.variance));
        return s.mean - lo < reach || hi - s.mean < reach;
    };
    double slope = known.gain ? *known.gain : 1.0;
    double intercept = resolve.intercept_free() ? 0.0 : resolve.tied_intercept(slope);
    Line line;
    for (int round = 0; round < 10; ++round) {
        std::vector<LevelSet> clear;
        for (const LevelSet& s : fit.sets)
            if (s.used && !near_bound(s, round ? slope * s.mean + intercept : s.variance)) clear.push_back(s);
        if (clear.size() < 3)
            for (const LevelSet& s : fit.sets)
                if (s.used) clear.push_back(s);
        if (round == 0) {
            // Start from a robust line: Theil-Sen when both are free, else
            // the unweighted fit of what is free.
            if (resolve.slope_free() && resolve.intercept_free()) {
                std::vector<double> xs, vs;
                for (const LevelSet& s : clear) {
                    xs.push_back(s.mean);
                    vs.push_back(s.variance);
                }
                std::tie(slope, intercept) = theil_sen(xs, vs);
                if (!(slope > 0.0)) slope = typical / std::max(1.0, std::abs(clear.back().mean));
            } else {
                std::vector<LevelSet> ones = clear;
                for (LevelSet& s : ones) s.count = 1;
                line = fit_line(ones, resolve, slope, intercept, overlap);
                slope = line.slope;
                intercept = line.intercept;
            }
        }
        // Sets whose variance stands more than 4 deviations above the line
        // (texture the test let through) are left out, and the line refitted.
        bool dropped = false;
        for (LevelSet& s : fit.sets) {
            if (!s.used || near_bound(s, slope * s.mean + intercept)) continue;
            const double v = slope * s.mean + intercept;
            if (v > 0.0 && (s.variance / v - 1.0) > 4.0 * std::sqrt(2.0 * overlap / static_cast<double>(s.count))) {
                s.used = false;
                dropped = true;
            }
        }
        if (dropped) continue;
        line = fit_line(clear, resolve, slope, intercept, overlap);
        const bool moved = std::abs(line.slope - slope) > 1e-9 * std::abs(slope) ||
                           std::abs(line.intercept - intercept) > 1e-9 * (std::abs(intercept) + typical);
        slope = line.slope;
        intercept = line.intercept;
        if (!moved && round > 0) break;
    }
    bool any_clipped = false;
    for (LevelSet& s : fit.sets) {
        s.clipped = near_bound(s, slope * s.mean + intercept);
        any_clipped = any_clipped || (s.clipped && s.used);
    }
    // Without clipping the line must rise measurably; with it, the clipped
    // fit below decides.
    if (!any_clipped && resolve.slope_free() && !(slope > 3.0 * line.slope_error))
        throw std::runtime_error("the plane's noise does not measurably grow with its signal (fitted gain " +
                                 number(slope) + " +- " + number(line.slope_error) +
                                 "): it looks Gaussian, or the plane is too flat to tell; use the Gaussian noise "
                                 "model, or give the gain");
    if (any_clipped && (resolve.slope_free() || resolve.intercept_free())) {
        // The clipped model over every set: deviance of scaled chi-square variances.
        auto deviance = [&](double a, double b) {
            const std::optional<PoissonGaussian> p = resolve(a, b);
            if (!p || !(a > 0.0)) return inf;
            double dev = 0.0;
            for (const LevelSet& s : fit.sets) {
                if (!s.used) continue;
                double v = a * s.mean + b;
                const double count = static_cast<double>(s.count);
                if (s.clipped) {
                    const double spread = s.spread / a;
                    const std::optional<double> lambda = solve_mean(s.mean, *p, clipping, spread);
                    if (!lambda) continue;
                    const Moments m = mixture_moments(*lambda, spread, *p, clipping);
                    v = m.variance;
                    // The share of pixels stored at each bound, a binomial
                    // count: near a bound it tells the Poisson part from the
                    // Gaussian one, which the variance alone barely does.
                    auto binomial = [count](double seen, double model) {
                        model = std::clamp(model, 1e-12, 1.0 - 1e-12);
                        double kl = 0.0;
                        if (seen > 0.0) kl += seen * std::log(seen / model);
                        if (seen < 1.0) kl += (1.0 - seen) * std::log((1.0 - seen) / (1.0 - model));
                        return count * kl;
                    };
                    if (std::isfinite(lo)) dev += binomial(s.at_lower, m.at_lower);
                    if (std::isfinite(hi)) dev += binomial(s.at_upper, m.at_upper);
                }
                if (!(v > 0.0)) return inf;
                const double ratio = s.variance / v;
                // -log likelihood of a mean square of count / overlap degrees of freedom.
                dev += count / (2.0 * overlap) * (ratio - std::log(ratio) - 1.0);
            }
            return dev;
        };
        auto unpack = [&](const std::vector<double>& x) {
            std::size_t i = 0;
            const double a = resolve.slope_free() ? std::exp(x[i++]) : slope;
            const double b = resolve.intercept_free() ? x[i] * typical : resolve.tied_intercept(a);
            return std::pair<double, double>(a, b);
        };
        auto objective = [&](const std::vector<double>& x) {
            const auto [a, b] = unpack(x);
            return deviance(a, b);
        };
        // Near a bound the likelihood can have two valleys (more gain and
        // less read-out noise, or the reverse): starts from the line's fit
        // and from lines that give the darkest set's variance to read-out
        // noise, and Nelder-Mead from the best two.
        double darkest = fit.sets.front().variance;
        for (const LevelSet& s : fit.sets)
            if (s.used) {
                darkest = s.variance;
                break;
            }
        std::vector<std::vector<double>> starts;
        for (double fa : {1.0, 0.75, 0.5})
            for (double b : {intercept, 0.5 * darkest, darkest}) {
                std::vector<double> x;
                if (resolve.slope_free()) x.push_back(std::log(slope * fa));
                if (resolve.intercept_free()) x.push_back(b / typical);
                starts.push_back(x);
            }
        std::sort(starts.begin(), starts.end(), [&](const std::vector<double>& u, const std::vector<double>& w) {
            return objective(u) < objective(w);
        });
        const std::vector<double> step(starts[0].size(), 0.1);
        std::vector<double> best = nelder_mead(objective, starts[0], step);
        const std::vector<double> other = nelder_mead(objective, starts[1], step);
        if (objective(other) < objective(best)) best = other;
        std::tie(slope, intercept) = unpack(best);
    }
    fit.slope = slope;
    fit.intercept = intercept;
    std::optional<PoissonGaussian> p = resolve(slope, intercept);
    if (!p) p = PoissonGaussian{slope, *known.offset, 0.0};  // the offset given leaves no read-out noise
    fit.params = *p;

    // The uncertainties: the line's standard errors through the sets clear
    // of the bounds, widened by how much more the sets scatter about the
    // line than their own noise says (texture the tests let through).
    {
        double chi2 = 0.0;
        std::size_t clear = 0;
        for (const LevelSet& s : fit.sets) {
            const double v = slope * s.mean + intercept;
            if (!s.used || s.clipped || !(v > 0.0)) continue;
            chi2 += static_cast<double>(s.count) / (2.0 * overlap) * (s.variance / v - 1.0) * (s.variance / v - 1.0);
            ++clear;
        }
        const double widen = clear > 2 ? std::sqrt(std::max(1.0, chi2 / static_cast<double>(clear - 2))) : 1.0;
        fit.gain_error = resolve.slope_free() ? widen * line.slope_error : 0.0;
        const double intercept_error = resolve.intercept_free() ? widen * line.intercept_error : 0.0;
        if (known.read_sigma) {
            fit.read_sigma_upper = *known.read_sigma;
            fit.read_sigma_resolved = true;
        } else {
            // read_sigma^2 = intercept + gain * offset: the offset given or 0.
            const double variance = fit.params.read_sigma * fit.params.read_sigma;
            const double error = std::hypot(intercept_error, known.offset ? fit.gain_error * *known.offset : 0.0);
            fit.read_variance_error = error;
            fit.read_sigma_upper = std::sqrt(std::max(0.0, variance + 2.0 * error));
            fit.read_sigma_resolved = variance > 2.0 * error;
            fit.read_sigma_upper = std::max(fit.read_sigma_upper, fit.params.read_sigma);
        }
    }
    return fit;
}

// ---- Mapping and the whole path --------------------------------------------

GreyMapping grey_mapping(const image::Plane& stabilised) {
    if (stabilised.empty()) throw std::invalid_argument("the stabilised plane is empty");
    std::vector<double> v = stabilised.data;
    const auto [min_it, max_it] = std::minmax_element(v.begin(), v.end());
    double low = *min_it, high = *max_it;
    auto quantile = [&](double q) {
        const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    };
    low = std::max(low, quantile(0.001) - 3.0);
    high = std::min(high, quantile(0.999) + 3.0);
    constexpr double span = 255.0 - 2.0 * GreyMapping::margin;
    // At most 40 grey levels per unit of noise: the range the automatic
    // levels were measured on.
    constexpr double most_scale = 40.0;
    GreyMapping m;
    if (high - low < span / most_scale) {
        const double mid = (low + high) / 2.0;
        m.scale = most_scale;
        m.low = mid - span / most_scale / 2.0;
    } else {
        m.scale = span / (high - low);
        m.low = low;
    }
    return m;
}

Stabilised stabilise(const image::Plane& counts, const NoiseParameters& known) {
    if (counts.empty()) throw std::invalid_argument("the counts plane is empty");
    for (double v : counts.data)
        if (!std::isfinite(v)) throw std::invalid_argument("the plane holds a value that is not finite (NaN or Inf)");
    Stabilised s;
    if (known.complete()) {
        s.params = PoissonGaussian{*known.gain, *known.offset, *known.read_sigma};
    } else {
        s.fit = estimate_poisson_gaussian(counts, known);
        s.params = s.fit->params;
    }
    check_params(s.params);
    image::Plane d(counts.rows, counts.cols);
    std::transform(counts.data.begin(), counts.data.end(), d.data.begin(),
                   [&](double z) { return generalized_anscombe(z, s.params); });
    s.mapping = grey_mapping(d);
    s.grey = image::Plane(counts.rows, counts.cols);
    std::transform(d.data.begin(), d.data.end(), s.grey.data.begin(), [&](double x) {
        return std::clamp(s.mapping.to_grey(x), GreyMapping::margin, 255.0 - GreyMapping::margin);
    });
    return s;
}

double grey_shift(const image::Plane& grey, const image::Plane& denoised) {
    if (grey.rows != denoised.rows || grey.cols != denoised.cols)
        throw std::invalid_argument("the denoised plane is " + std::to_string(denoised.cols) + " x " +
                                    std::to_string(denoised.rows) + ", not " + std::to_string(grey.cols) + " x " +
                                    std::to_string(grey.rows) + " like its input");
    if (grey.empty()) return 0.0;
    const double in = std::accumulate(grey.data.begin(), grey.data.end(), 0.0);
    const double out = std::accumulate(denoised.data.begin(), denoised.data.end(), 0.0);
    return (out - in) / static_cast<double>(grey.size());
}

image::Plane restore(const Stabilised& s, const image::Plane& denoised, image::SampleType type) {
    const double shift = grey_shift(s.grey, denoised);
    const AnscombeInverse inverse(s.params);
    const double top = type == image::SampleType::uint8 ? 255.0 : 65535.0;
    image::Plane out(denoised.rows, denoised.cols);
    std::transform(denoised.data.begin(), denoised.data.end(), out.data.begin(), [&](double v) {
        const double y = inverse(s.mapping.from_grey(v - shift));
        return type == image::SampleType::float32 ? y : std::clamp(std::round(y), 0.0, top);
    });
    return out;
}

PhotonResult denoise_counts(const image::Plane& counts, const NoiseParameters& known, const GreyDenoiser& denoise,
                            image::SampleType type) {
    PhotonResult r;
    r.stabilised = stabilise(counts, known);
    const image::Plane denoised = denoise(r.stabilised.grey);
    r.shift = grey_shift(r.stabilised.grey, denoised);
    r.counts = restore(r.stabilised, denoised, type);
    r.stabilised.grey = image::Plane();
    return r;
}

std::string describe(const PoissonGaussian& p) {
    char text[160];
    std::snprintf(text, sizeof text, "gain %.4g, offset %.4g, read-out sigma %.4g", p.gain, p.offset, p.read_sigma);
    return text;
}

}  // namespace wd::core
