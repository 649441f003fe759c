// The noise estimate and the choice of levels (apps/core/auto_levels.h) on
// small synthetic images where each of their faults would show: clipped
// noise, integer steps, edges and texture, and a choice fed by a fake
// denoiser whose error per level is known.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "apps/core/auto_levels.h"
#include "image.h"

namespace wd::core {
namespace {

using image::Plane;

// clean + Gaussian noise, rounded and clipped to 0..255 as an 8-bit file.
Plane noisy(Plane p, double sigma, unsigned seed, bool to_bytes = true) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (double& v : p.data) {
        v += noise(gen);
        if (to_bytes) v = std::clamp(std::round(v), 0.0, 255.0);
    }
    return p;
}

// Left half black, right half white, a grey band of `grey` columns between:
// most of the noise is clipped at 0 or 255.
Plane clipped_halves(std::size_t rows, std::size_t cols, std::size_t grey) {
    Plane p(rows, cols, 0.0);
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t mid = cols / 2;
            p(r, c) = c < mid - grey / 2 ? 0.0 : c < mid + grey / 2 ? 128.0 : 255.0;
        }
    return p;
}

TEST(NoiseEstimate, FindsTheSigmaWhereNoiseIsClippedOrHiddenUnderTexture) {
    Plane stripes(256, 256, 0.0);  // vertical stripes of 4 pixels: strong horizontal detail
    for (std::size_t c = 0; c < 256; ++c)
        for (std::size_t r = 0; r < 256; ++r) stripes(r, c) = (c / 4) % 2 ? 170.0 : 90.0;
    Plane edges(256, 256, 60.0);  // rectangles and a ramp
    for (std::size_t c = 0; c < 256; ++c)
        for (std::size_t r = 0; r < 256; ++r) {
            if (r > 40 && r < 120 && c > 30 && c < 200) edges(r, c) = 190.0;
            if (r >= 160) edges(r, c) = 40.0 + 0.6 * static_cast<double>(c);
        }
    const struct {
        const char* name;
        Plane clean;
    } images[] = {
        {"flat", Plane(256, 256, 128.0)},
        {"clipped halves", clipped_halves(256, 256, 48)},
        {"stripes", stripes},
        {"edges and a ramp", edges},
    };
    for (const auto& im : images)
        for (const double sigma : {5.0, 10.0, 20.0, 40.0})
            EXPECT_NEAR(estimate_noise(noisy(im.clean, sigma, 3)), sigma, 0.1 * sigma)
                << im.name << ", sigma " << sigma;
}

// The median of the diagonal details of an integer image moves in steps of
// 0.5: the estimate must still follow the noise between the steps.
TEST(NoiseEstimate, MovesSmoothlyWithTheNoiseOfIntegerImages) {
    double last = 0.0;
    for (double sigma = 3.0; sigma <= 7.0; sigma += 0.25) {
        const double e = estimate_noise(noisy(Plane(200, 240, 100.0), sigma, 7));
        EXPECT_NEAR(e, sigma, 0.04 * sigma) << sigma;
        EXPECT_GT(e, last) << sigma;
        last = e;
    }
    // Unrounded values have no steps; the estimate is the plain median's.
    EXPECT_NEAR(estimate_noise(noisy(Plane(200, 240, 100.0), 4.3, 7, false)), 4.3, 0.15);
}

TEST(NoiseEstimate, IsZeroWithoutNoiseOrRoom) {
    EXPECT_EQ(estimate_noise(Plane(64, 64, 77.0)), 0.0);
    EXPECT_EQ(estimate_noise(Plane(1, 64, 77.0)), 0.0);
    EXPECT_EQ(estimate_noise(clipped_halves(64, 64, 0)), 0.0);
    // A colour image: the mean of its channels; alpha is not looked at.
    image::Image rgba(64, 48, 4);
    std::mt19937 gen(1);
    std::normal_distribution<double> noise(0.0, 12.0);
    auto s = rgba.samples();
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = i % 4 == 3 ? static_cast<float>(i % 256) : static_cast<float>(std::round(128.0 + noise(gen)));
    EXPECT_NEAR(estimate_noise(rgba), 12.0, 1.2);
}

// A fake denoiser: each level count gives the clean plane plus a known
// fraction of the noise it is handed, so the error of each is known and the
// choice must find the least.
struct Fake {
    Plane clean;
    std::map<int, double> kept;  // the share of the noise each level count keeps
    mutable std::vector<int> calls;
    Plane operator()(const Plane& p, int levels) const {
        calls.push_back(levels);
        Plane out = p;
        for (std::size_t i = 0; i < p.size(); ++i)
            out.data[i] = clean.data[i] + kept.at(levels) * (p.data[i] - clean.data[i]);
        return out;
    }
};

image::Image grey(const Plane& p) { return image::merge_planes(std::span<const Plane>(&p, 1)); }

TEST(ChooseLevels, PicksTheCandidateOfLeastEstimatedError) {
    const Plane clean(256, 256, 120.0);
    const double sigma = 10.0;
    const Plane y = noisy(clean, sigma, 11, false);
    const struct {
        LevelMethod method;
        std::map<int, double> kept;
        int levels;
        bool worse;
        std::vector<int> calls;
    } cases[] = {
        // Below an estimate of 25 auto tries 1 and 2, once each.
        {LevelMethod::automatic, {{1, 0.5}, {2, 0.3}}, 2, false, {1, 2}},
        {LevelMethod::automatic, {{1, 0.3}, {2, 0.5}}, 1, false, {1, 2}},
        // A result noisier than the input: the warning.
        {LevelMethod::automatic, {{1, 1.3}, {2, 1.5}}, 1, true, {1, 2}},
        // best tries 1 to 3, twice each.
        {LevelMethod::best, {{1, 0.5}, {2, 0.4}, {3, 0.2}}, 3, false, {1, 2, 3, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        const Fake fake{clean, c.kept, {}};
        const LevelChoice choice = choose_levels(grey(y), sigma, c.method, 7, std::cref(fake));
        EXPECT_EQ(choice.levels, c.levels);
        EXPECT_EQ(choice.below_useful, c.worse);
        EXPECT_EQ(fake.calls, c.calls);
        // The estimate is the error at 1.04 sigma: kept^2 (1 + 0.3^2) sigma^2.
        const double k = c.kept.at(c.levels);
        EXPECT_NEAR(choice.risk, k * k * 1.09 * sigma * sigma, 0.05 * sigma * sigma) << c.levels;
        EXPECT_FALSE(choice.limited);
    }
}

TEST(ChooseLevels, KeepsToTheLevelsThatFitAndSkipsAnImageWithoutNoise) {
    const Plane clean(40, 40, 90.0);
    const Plane y = noisy(clean, 30.0, 2, false);
    const Fake fake{clean, {{1, 0.5}, {2, 0.4}, {3, 0.3}}, {}};
    // Above an estimate of 25 auto tries 2 and 3; with room for 2 only, 2.
    LevelChoice c = choose_levels(grey(y), 30.0, LevelMethod::automatic, 2, std::cref(fake));
    EXPECT_EQ(c.levels, 2);
    EXPECT_TRUE(c.limited);
    EXPECT_EQ(fake.calls, std::vector<int>{2});
    fake.calls.clear();
    c = choose_levels(grey(y), 30.0, LevelMethod::automatic, 1, std::cref(fake));
    EXPECT_EQ(c.levels, 1);
    EXPECT_EQ(fake.calls, std::vector<int>{1});
    fake.calls.clear();
    c = choose_levels(grey(clean), 0.0, LevelMethod::best, 7, std::cref(fake));
    EXPECT_EQ(c.levels, 1);
    EXPECT_TRUE(c.below_useful);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(most_automatic_levels(LevelMethod::automatic), 3);
    EXPECT_EQ(most_automatic_levels(LevelMethod::best), 3);
}

}  // namespace
}  // namespace wd::core
