// The tool's noise models (--noise, --gain, --offset, --read-sigma) and its
// multi-page TIFF stacks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cli_support.h"

namespace wd::cli_test {
namespace {

// Counts of a scene with an edge and a ramp: gain * Poisson(lambda) +
// offset, as 16-bit samples (a float on the 0..255 scale, as read).
struct Counts {
    Image noisy;
    std::vector<double> clean;  // gain * lambda + offset, row by row
};

Counts poisson_counts(std::size_t w, std::size_t h, double gain, double offset, unsigned seed) {
    std::mt19937 rng(seed);
    Counts c{Image(w, h, 1, SampleType::uint16), {}};
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const double lambda =
                20.0 + (x > w / 2 ? 150.0 : 0.0) + 60.0 * static_cast<double>(y) / static_cast<double>(h);
            const double z = gain * std::poisson_distribution<int>(lambda)(rng) + offset;
            c.noisy.at(x, y, 0) = static_cast<float>(z * 255.0 / 65535.0);
            c.clean.push_back(gain * lambda + offset);
        }
    return c;
}

double counts_at(const Image& img, std::size_t x, std::size_t y) { return img.at(x, y, 0) * 65535.0 / 255.0; }

double mean_square_error(const Image& img, const std::vector<double>& clean) {
    double sum = 0.0;
    for (std::size_t y = 0; y < img.height(); ++y)
        for (std::size_t x = 0; x < img.width(); ++x) {
            const double d = counts_at(img, x, y) - clean[y * img.width() + x];
            sum += d * d;
        }
    return sum / static_cast<double>(clean.size());
}

class Noise : public Cli {};

// A photon model keeps the data's range and precision: 16-bit counts in,
// 16-bit whole counts out, nearer the clean scene than the input; -v says
// which parameters were used and where they came from.
TEST_F(Noise, PhotonModelsKeepTheCountsAndSayWhatWasUsed) {
    const Counts c = poisson_counts(96, 96, 3.0, 0.0, 5);
    write_image(at("counts.tif"), c.noisy, {SampleType::uint16});
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--noise", "poisson", "--gain", "3"},
         "counts.tif: noise poisson: gain 3, offset 0, read-out sigma 0 (given)"},
        {{"--noise", "poisson-gaussian", "--gain", "3", "--offset", "0", "--read-sigma", "0"},
         "counts.tif: noise poisson-gaussian: gain 3, offset 0, read-out sigma 0 (given)"},
        {{"--noise", "poisson"}, "counts.tif: noise poisson: gain "},
    };
    for (const Case& k : cases) {
        std::vector<std::string> args{"denoise", "counts.tif", "-o", "out.tif", "-N", "2", "-v"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
        if (k.args.size() == 2) {
            EXPECT_NE(r.err.find("(estimated)"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("8-bit precision"), std::string::npos) << r.err;
        const Image out = read_image(at("out.tif"));
        ASSERT_EQ(out.source(), SampleType::uint16);
        for (std::size_t y = 0; y < out.height(); ++y)
            for (std::size_t x = 0; x < out.width(); ++x) {
                const double v = counts_at(out, x, y);
                ASSERT_NEAR(v, std::round(v), 1e-3) << "not a whole count at " << x << ", " << y;
            }
        EXPECT_LT(mean_square_error(out, c.clean), 0.5 * mean_square_error(c.noisy, c.clean));
    }
}

// The gaussian model is the default and gives today's result: 8 bits.
TEST_F(Noise, GaussianIsTheDefault) {
    const Counts c = poisson_counts(48, 48, 3.0, 0.0, 6);
    write_image(at("counts.tif"), c.noisy, {SampleType::uint16});
    ASSERT_EQ(run({"denoise", "counts.tif", "-o", "a.tif", "-N", "2", "-q"}).status, 0);
    ASSERT_EQ(run({"denoise", "counts.tif", "-o", "b.tif", "-N", "2", "-q", "--noise", "gaussian"}).status, 0);
    EXPECT_EQ(slurp(at("a.tif")), slurp(at("b.tif")));
    EXPECT_EQ(read_image(at("a.tif")).source(), SampleType::uint8);
}

}  // namespace
}  // namespace wd::cli_test
