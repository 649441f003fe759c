// Photon-limited noise: the generalized Anscombe transform, its exact
// unbiased inverse, the Poisson-Gaussian estimator and the whole path over a
// plane, against references computed here in the plainest way.
#include "apps/core/photon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using wd::core::AnscombeInverse;
using wd::core::NoiseParameters;
using wd::core::PoissonGaussian;
using wd::image::Plane;
using wd::image::SampleType;

constexpr double pi = 3.14159265358979323846;

// E[2 sqrt(max(0, (z - offset) / gain + 3/8 + s^2))], s = read_sigma / gain,
// for a value with Poisson mean lambda: the Poisson law summed term by term
// (each weight from lgamma) and the Gaussian part integrated by the
// trapezoid rule over its own variable, split where the root starts
// (accurate to a few 1e-7, the root's kink at 0 being the worst of it).
double direct_expectation(double lambda, double s) {
    const double c = 0.375 + s * s;
    auto root_mean = [&](double k) {
        if (s == 0.0) return 2.0 * std::sqrt(k + c);
        // x = k + c + s t, t over -12..12 in 60000 steps; the root is
        // zero below x = 0.
        const double x0 = std::max(0.0, k + c - 12.0 * s), x1 = k + c + 12.0 * s;
        if (x1 <= 0.0) return 0.0;
        const int n = 60000;
        const double h = (x1 - x0) / n;
        double sum = 0.0;
        for (int i = 0; i <= n; ++i) {
            const double x = x0 + i * h;
            const double t = (x - k - c) / s;
            const double f = 2.0 * std::sqrt(x) * std::exp(-t * t / 2.0) / (s * std::sqrt(2.0 * pi));
            sum += (i == 0 || i == n) ? f / 2.0 : f;
        }
        return sum * h;
    };
    if (lambda == 0.0) return root_mean(0.0);
    double total = 0.0;
    const long lo = std::max(0L, static_cast<long>(lambda - 15.0 * std::sqrt(lambda) - 15.0));
    const long hi = static_cast<long>(lambda + 15.0 * std::sqrt(lambda) + 15.0);
    for (long k = lo; k <= hi; ++k) {
        const double kd = static_cast<double>(k);
        const double p = std::exp(kd * std::log(lambda) - lambda - std::lgamma(kd + 1.0));
        if (p > 1e-18) total += p * root_mean(static_cast<double>(k));
    }
    return total;
}

TEST(Photon, TransformOnATableOfValues) {
    struct Case {
        double z;
        PoissonGaussian p;
        double expected;
    };
    const Case cases[] = {
        {0.0, {1, 0, 0}, 2.0 * std::sqrt(0.375)},                // Anscombe's 2 sqrt(z + 3/8)
        {10.0, {1, 0, 0}, 2.0 * std::sqrt(10.375)},              //
        {10.0, {2, 1, 3}, 2.0 * std::sqrt(4.5 + 0.375 + 2.25)},  // (z - offset) / gain + 3/8 + (sigma / gain)^2
        {-1.0, {0.5, 0, 0.25}, 0.0},                             // -2 + 3/8 + 1/4 < 0: below the root
        {100.0, {4, 20, 8}, 2.0 * std::sqrt(20.0 + 0.375 + 4.0)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(wd::core::generalized_anscombe(c.z, c.p), c.expected, 1e-12) << "z = " << c.z;
}

// The inverse against the expectation summed here: for each read-out noise
// and mean count, the inverse's own expectation matches the direct sum, and
// the inverse of the direct sum gives the mean back.
TEST(Photon, ExactUnbiasedInverseMatchesTheSummedExpectation) {
    const double sigmas[] = {0.0, 0.5, 2.0, 10.0};  // read_sigma / gain
    const double lambdas[] = {0.0, 0.05, 0.3, 1.0, 3.0, 10.0, 42.5, 200.0, 999.0, 1500.0, 6000.0};
    for (double s : sigmas) {
        const PoissonGaussian p{2.0, 5.0, 2.0 * s};
        const AnscombeInverse inverse(p);
        for (double lambda : lambdas) {
            if (s > 0 && lambda > 999) continue;  // the direct integral is slow there; the table's end is covered
            const double d = direct_expectation(lambda, s);
            EXPECT_NEAR(inverse.expected(lambda), d, 1e-6) << "sigma " << s << ", lambda " << lambda;
            EXPECT_NEAR(inverse.mean_count(d), lambda, 2e-6 * std::max(1.0, lambda))
                << "sigma " << s << ", lambda " << lambda;
            // In the data's units.
            EXPECT_NEAR(inverse(d), 2.0 * lambda + 5.0, 4e-6 * std::max(1.0, lambda));
        }
        // Below the least expectation, the least mean.
        EXPECT_EQ(inverse.mean_count(inverse.expected(0.0) - 0.1), 0.0);
        EXPECT_EQ(inverse.mean_count(-5.0), 0.0);
    }
}

// Between the table's nodes and across its end into the asymptotic inverse,
// the inverse is monotone and smooth.
TEST(Photon, InverseIsMonotoneAcrossTheTable) {
    for (double s : {0.0, 1.5}) {
        const AnscombeInverse inverse({1.0, 0.0, s});
        double last = -1.0;
        for (double d = 0.0; d < 2.0 * std::sqrt(3000.0); d += 0.013) {
            const double y = inverse.mean_count(d);
            EXPECT_GE(y, last) << "d " << d;
            last = y;
        }
        // Round trip through expected() far above the table.
        for (double lambda : {1200.0, 20000.0})
            EXPECT_NEAR(inverse.mean_count(inverse.expected(lambda)), lambda, 1e-6 * lambda);
    }
}

// ---- Constant images ------------------------------------------------------

Plane noisy_constant(double lambda, const PoissonGaussian& p, std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::poisson_distribution<long> poisson(lambda);
    std::normal_distribution<double> read(p.offset, std::max(p.read_sigma, 1e-300));
    Plane z(n, n);
    for (double& v : z.data)
        v = p.gain * static_cast<double>(lambda > 0 ? poisson(gen) : 0) + (p.read_sigma > 0 ? read(gen) : p.offset);
    return z;
}

// What a perfect denoiser of a constant image returns: the mean of the
// stabilised values everywhere. Its exact unbiased inverse is the mean count;
// the algebraic inverse (f^2 / 4 - 3/8 - s^2) is far off at low counts.
TEST(Photon, InverseIsUnbiasedOnConstantImagesAtEachPeak) {
    const PoissonGaussian models[] = {{1, 0, 0}, {2, 0, 3}};
    for (const PoissonGaussian& p : models) {
        const AnscombeInverse inverse(p);
        const double s = p.read_sigma / p.gain;
        for (double lambda : {1.0, 5.0, 10.0, 30.0, 100.0, 1000.0}) {
            const std::size_t n = 400;
            const Plane z = noisy_constant(lambda, p, n, 7 + static_cast<unsigned>(lambda));
            double mean_f = 0.0;
            for (double v : z.data) mean_f += wd::core::generalized_anscombe(v, p);
            mean_f /= static_cast<double>(z.size());
            // The stabilised values have unit deviation, so their mean is
            // within about 1 / n of its expectation, and d lambda / d f is
            // about sqrt(lambda + s^2 + 3/8).
            const double tolerance = 4.0 * std::sqrt(lambda + s * s + 0.375) / static_cast<double>(n);
            EXPECT_NEAR(inverse.mean_count(mean_f), lambda, tolerance) << "read sigma " << s << ", peak " << lambda;
            const double algebraic = mean_f * mean_f / 4.0 - 0.375 - s * s;
            if (lambda <= 5.0) {
                EXPECT_GT(std::abs(algebraic - lambda), 5.0 * tolerance) << "peak " << lambda;
            }
        }
    }
}

// The whole path on a constant image, with denoisers that return the mean
// of their input rounded to grey levels, as an 8-bit result is, and the same
// raised by 3 grey levels, as the library's is at 3 levels: both give the
// mean count back to within the grey level's share of it.
TEST(Photon, WholePathKeepsTheMeanThroughEightBits) {
    const PoissonGaussian p{2, 0, 3};
    for (int raise : {0, 3})
        for (double lambda : {1.0, 5.0, 30.0, 1000.0}) {
            const Plane z = noisy_constant(lambda, p, 300, 11);
            auto flat = [raise](const Plane& grey) {
                const double mean =
                    std::accumulate(grey.data.begin(), grey.data.end(), 0.0) / static_cast<double>(grey.size());
                return Plane(grey.rows, grey.cols, std::round(mean) + raise);
            };
            NoiseParameters known;
            known.gain = p.gain;
            known.offset = p.offset;
            known.read_sigma = p.read_sigma;
            const wd::core::PhotonResult r = wd::core::denoise_counts(z, known, flat, SampleType::float32);
            EXPECT_NEAR(r.shift, raise, 0.5);
            // Half a grey level of the stabilised mean, in counts.
            const double f = std::sqrt(lambda + 2.25 + 0.375);
            const double tolerance = p.gain * (0.5 / r.stabilised.mapping.scale * f + 0.02 * f);
            for (double v : r.counts.data) ASSERT_NEAR(v, p.gain * lambda, tolerance) << "peak " << lambda;
        }
}

// ---- The estimator --------------------------------------------------------

// A scene that is not mostly flat: a ramp across the full range,
// disks and bars with edges, and a patch of fine texture, as mean counts
// from 2 % of peak to peak.
std::vector<double> scene(std::size_t n, double peak) {
    std::vector<double> y(n * n);
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r) {
            const double u = static_cast<double>(r) / static_cast<double>(n);
            const double v = static_cast<double>(c) / static_cast<double>(n);
            double f = 0.02 + 0.98 * v;  // ramp
            if ((u - 0.3) * (u - 0.3) + (v - 0.3) * (v - 0.3) < 0.02) f = 0.9;
            if ((u - 0.7) * (u - 0.7) + (v - 0.75) * (v - 0.75) < 0.015) f = 0.1;
            if (u > 0.55 && u < 0.6) f = 0.5;
            if (u > 0.8 && v < 0.4)
                f = 0.5 + 0.3 * std::sin(static_cast<double>(r) * 1.7) * std::cos(static_cast<double>(c) * 1.3);
            y[r + c * n] = peak * f;
        }
    return y;
}

// z = gain * Poisson(y) + N(offset, sigma^2), rounded to integers and
// clipped to [lo, hi], as a camera's file holds it.
Plane camera(const std::vector<double>& y, std::size_t n, const PoissonGaussian& p, double lo, double hi,
             unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> read(0.0, 1.0);
    Plane z(n, n);
    for (std::size_t i = 0; i < y.size(); ++i) {
        std::poisson_distribution<long> poisson(y[i]);
        const double v =
            p.gain * static_cast<double>(y[i] > 0 ? poisson(gen) : 0) + p.offset + p.read_sigma * read(gen);
        z.data[i] = std::clamp(std::round(v), lo, hi);
    }
    return z;
}

TEST(Photon, EstimatorFindsGainAndReadNoise) {
    struct Case {
        const char* what;
        double peak;  // mean photons at the brightest
        PoissonGaussian truth;
        double lo, hi;  // clipping of the file
        NoiseParameters known;
    };
    const double big = 1e9;
    NoiseParameters offset_given;
    offset_given.offset = 100.0;
    const Case cases[] = {
        // A sixth of the pixels 0: the level sets' share at the bound is that of a mixture of means.
        {"Poisson counts, peak 5", 5, {1, 0, 0}, 0, big, {}},
        {"Poisson counts, peak 30", 30, {1, 0, 0}, 0, big, {}},
        {"Poisson counts, peak 1000", 1000, {1, 0, 0}, 0, big, {}},
        {"read noise, clipped at 0, peak 5", 5, {2, 0, 3}, 0, big, {}},
        {"read noise, clipped at 0, peak 10", 10, {2, 0, 3}, 0, big, {}},
        {"read noise, clipped at 0, peak 100", 100, {2, 0, 3}, 0, big, {}},
        {"gain 0.5, saturated at 400, peak 1000", 1000, {0.5, 0, 4}, 0, 400, {}},
        {"8-bit camera, gain 4, clipped both ends", 60, {4, 0, 6}, 0, 255, {}},
        {"black level 100 given, peak 200", 200, {3, 100, 5}, 0, 65535, offset_given},
    };
    const std::size_t n = 512;
    for (const Case& c : cases) {
        const Plane z = camera(scene(n, c.peak), n, c.truth, c.lo, c.hi, 3);
        const wd::core::PoissonGaussianFit fit = wd::core::estimate_poisson_gaussian(z, c.known);
        SCOPED_TRACE(std::string(c.what) + ": " + wd::core::describe(fit.params));
        EXPECT_NEAR(fit.params.gain, c.truth.gain, 0.1 * c.truth.gain);
        if (c.truth.read_sigma > 0) {
            EXPECT_NEAR(fit.params.read_sigma, c.truth.read_sigma, 0.1 * c.truth.read_sigma);
        } else {  // no read-out noise: a read-out variance under 2 % of the photon noise's at the peak
            EXPECT_LT(fit.params.read_sigma, std::sqrt(0.02 * c.peak) * c.truth.gain);
        }
    }
}

// Read-out noise that is a small part of the photon noise over the image's
// range: the estimate is then either close or reported as not resolved, with
// a bound that admits the truth; where it dominates the dark sets it is
// resolved. The gain's standard error covers its error.
TEST(Photon, EstimatorSaysHowWellTheImageDeterminesTheParameters) {
    struct Case {
        const char* what;
        double peak;
        PoissonGaussian truth;
        bool resolved;  // must the read-out sigma be resolved
    };
    const Case cases[] = {
        {"read noise the most of the dark sets' noise", 10, {2, 0, 3}, true},
        {"read variance 1 % of the photon variance at the peak", 1000, {1, 0, 3}, false},
        {"no read-out noise", 100, {1, 0, 0}, false},
    };
    const std::size_t n = 512;
    for (const Case& c : cases) {
        const Plane z = camera(scene(n, c.peak), n, c.truth, 0, 1e9, 9);
        const wd::core::PoissonGaussianFit fit = wd::core::estimate_poisson_gaussian(z);
        SCOPED_TRACE(std::string(c.what) + ": " + wd::core::describe(fit.params) + ", at most " +
                     std::to_string(fit.read_sigma_upper));
        EXPECT_GT(fit.gain_error, 0.0);
        EXPECT_LT(std::abs(fit.params.gain - c.truth.gain), 3.0 * fit.gain_error + 0.01 * c.truth.gain);
        if (c.resolved) {
            EXPECT_TRUE(fit.read_sigma_resolved);
        }
        if (fit.read_sigma_resolved) {
            EXPECT_NEAR(fit.params.read_sigma, c.truth.read_sigma, 0.1 * c.truth.read_sigma + 0.05);
        } else {
            EXPECT_GE(fit.read_sigma_upper, c.truth.read_sigma);
            EXPECT_LE(fit.params.read_sigma, fit.read_sigma_upper);
        }
    }
    // Given, the read-out sigma is what it was given.
    NoiseParameters given;
    given.read_sigma = 3.0;
    const wd::core::PoissonGaussianFit fit =
        wd::core::estimate_poisson_gaussian(camera(scene(n, 100), n, {2, 0, 3}, 0, 1e9, 9), given);
    EXPECT_TRUE(fit.read_sigma_resolved);
    EXPECT_EQ(fit.read_sigma_upper, 3.0);
    EXPECT_EQ(fit.read_variance_error, 0.0);
}

TEST(Photon, EstimatorRefusesWhatItCannotMeasure) {
    struct Case {
        const char* what;
        Plane z;
        const char* says;
    };
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0.0, 4.0);
    Plane gaussian(256, 256);  // noise that does not grow with the signal
    for (std::size_t c = 0; c < 256; ++c)
        for (std::size_t r = 0; r < 256; ++r) gaussian(r, c) = 20.0 + 0.3 * static_cast<double>(c) + noise(gen);
    const Case cases[] = {
        {"too small", Plane(10, 40, 3.0), "too small"},
        {"one value", Plane(64, 64, 3.0), "one value"},
        {"Gaussian noise", gaussian, "does not measurably grow"},
    };
    for (const Case& c : cases) {
        try {
            wd::core::estimate_poisson_gaussian(c.z);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("give the gain"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
