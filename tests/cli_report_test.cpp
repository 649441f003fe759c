// The pieces of the tool's report on their own: the noise estimate, the
// crop it enlarges, the fit chart on odd data, base64, and the progress
// fraction of a run's stages.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "apps/cli/progress.h"
#include "apps/cli/report.h"
#include "apps/core/auto_levels.h"
#include "image.h"
#include "sample_image.h"
#include "standin/runtime/array.h"

namespace wd::cli {
namespace {

using image::Plane;

Plane noisy_flat(std::size_t rows, std::size_t cols, double level, double sigma, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    Plane p(rows, cols, level);
    for (double& v : p.data) v += noise(gen);
    return p;
}

TEST(NoiseEstimate, FindsTheSigmaOfGaussianNoise) {
    const struct {
        double sigma;
        double tolerance;
    } cases[] = {{2, 0.15}, {5, 0.3}, {20, 1.0}, {50, 2.5}};
    for (const auto& c : cases) {
        EXPECT_NEAR(core::estimate_noise(noisy_flat(256, 300, 128, c.sigma, 11)), c.sigma, c.tolerance) << c.sigma;
        // Edges and ramps barely move it: the finest diagonal band sees noise.
        // (Stronger noise is clipped at 0 on the sample's dark background,
        // and the estimate then reads low.)
        if (c.sigma > 20) continue;
        const image::Image clean = image::make_sample_image(256, 256);
        Plane p = image::luma_plane(image::add_gaussian_noise(clean, c.sigma, 5));
        EXPECT_NEAR(core::estimate_noise(p), c.sigma, 0.1 * c.sigma + 0.6) << c.sigma;
    }
    EXPECT_EQ(core::estimate_noise(Plane(64, 64, 77.0)), 0.0);
    EXPECT_EQ(core::estimate_noise(Plane(1, 64, 77.0)), 0.0);
}

TEST(Crop, EnlargesTheSquareWithTheMostDetail) {
    Plane p(200, 320, 50.0);
    // A checkerboard patch at rows 120.., columns 200..
    for (std::size_t r = 120; r < 170; ++r)
        for (std::size_t c = 200; c < 250; ++c) p(r, c) = ((r + c) % 2) ? 200.0 : 20.0;
    const Crop crop = choose_crop(p);
    EXPECT_EQ(crop.size, 50u);  // a quarter of the shorter side
    EXPECT_EQ(crop.zoom, 5);    // about 256 pixels
    EXPECT_GE(crop.x + crop.size, 200u + 25u);
    EXPECT_LE(crop.x, 225u);
    EXPECT_GE(crop.y + crop.size, 120u + 25u);
    EXPECT_LE(crop.y, 145u);

    const struct {
        std::size_t rows, cols, size;
        int zoom;
    } sizes[] = {{8, 10, 8, 8}, {40, 64, 16, 8}, {2000, 3000, 128, 2}, {600, 500, 125, 2}};
    for (const auto& s : sizes) {
        const Crop c = choose_crop(Plane(s.rows, s.cols, 1.0));
        EXPECT_EQ(c.size, s.size) << s.rows << " x " << s.cols;
        EXPECT_EQ(c.zoom, s.zoom) << s.rows << " x " << s.cols;
        EXPECT_LE(c.x + c.size, s.cols);
        EXPECT_LE(c.y + c.size, s.rows);
    }
}

TEST(FitChart, DrawsTheLawsOrSaysWhyNot) {
    LevelFit f;
    f.level = 2;
    f.s1 = 0.01;
    f.x2 = 0.09;
    f.w = 0.8;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 5000; ++i) {
        const double q = u(gen) < f.w ? f.s1 : f.x2;
        f.sample.push_back(std::min(1.0, std::sqrt(-2 * q * std::log(1 - u(gen)))));  // Rayleigh draws
    }
    const std::string svg = histogram_svg(f);
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("stroke=\"#1f5fbf\""), std::string::npos);  // noise law
    EXPECT_NE(svg.find("stroke=\"#c0392b\""), std::string::npos);  // edge law
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    EXPECT_EQ(svg.find("inf"), std::string::npos);

    // A constant image's level: NaN everywhere.
    LevelFit bad = f;
    for (double& v : bad.sample) v = std::nan("");
    EXPECT_NE(histogram_svg(bad).find("no finite sample or fit"), std::string::npos);
    bad = f;
    bad.x2 = std::nan("");
    EXPECT_NE(histogram_svg(bad).find("no finite sample or fit"), std::string::npos);
    bad = f;
    bad.sample.clear();
    EXPECT_NE(histogram_svg(bad).find("no finite sample or fit"), std::string::npos);
}

TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
    EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Progress, TheFractionGrowsThroughTheStagesOfEveryCall) {
    DenoiseWatch w(2, false);
    const Owned image = hold(create_scalar(0)), levels = hold(create_scalar(2));
    mxArray* inputs[2] = {image.get(), levels.get()};
    mxArray* none[1] = {nullptr};
    double last = w.fraction();
    EXPECT_EQ(last, 0.0);
    std::vector<std::string> seen;
    auto step = [&](const std::string& event) {
        const std::string name = event.substr(1);
        if (event[0] == '+') w.before_call(name, 2, inputs);
        else w.after_call(name, 1, none, 2, inputs);
        const double f = w.fraction();
        EXPECT_GE(f, last) << event << ": " << w.describe();
        last = f;
        if (seen.empty() || seen.back() != w.describe()) seen.push_back(w.describe());
    };
    for (int call = 0; call < 2; ++call) {
        for (const char* e :
             {"+wavedenoise", "+padarray", "+errargn", "+errargn", "+angle",   "+imhist", "+fmincon",
              "+rayfit",      "+rayfit",   "-fmincon", "+imhist",  "+fmincon", "+rayfit", "-fmincon",
              "+wkeep",       "+wkeep",    "+wkeep",   "+wkeep",   "+wkeep",   "+wkeep",  "-wavedenoise"})
            step(e);
        EXPECT_NEAR(w.fraction(), (call + 1) / 2.0, 1e-12);
    }
    EXPECT_EQ(seen[0], "channel 1 of 2: transform: 0 of 2 levels");
    EXPECT_EQ(seen[2], "channel 1 of 2: transform: 2 of 2 levels");
    EXPECT_EQ(seen[3], "channel 1 of 2: gradients");
    EXPECT_EQ(seen[4], "channel 1 of 2: levels fitted: 0 of 2");
    EXPECT_EQ(seen[5], "channel 1 of 2: levels fitted: 1 of 2");
    EXPECT_EQ(seen[6], "channel 1 of 2: levels fitted: 2, mask");
    EXPECT_EQ(seen[7], "channel 1 of 2: levels fitted: 2, reconstruction");
    EXPECT_EQ(seen[8], "channel 1 of 2: done");
    EXPECT_EQ(w.describe(), "channel 2 of 2: done");

    EXPECT_EQ(duration_text(5.4), "5 s");
    EXPECT_EQ(duration_text(65), "1 min 05 s");
    EXPECT_EQ(duration_text(3725), "1 h 02 min");
    EXPECT_EQ(batch_text(3, 1, 10, 40.0), "3 done, 1 failed of 10 images, about 1 min 00 s left");
    EXPECT_EQ(batch_text(9, 1, 10, 40.0), "9 done, 1 failed of 10 images");
    EXPECT_EQ(batch_text(0, 0, 10, 0.0), "0 done, 0 failed of 10 images");
}

}  // namespace
}  // namespace wd::cli
