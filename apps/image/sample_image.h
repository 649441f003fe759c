// A synthetic test image and reproducible Gaussian noise, for demonstrations
// and tests that need a known clean image beside a noisy one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "image.h"

namespace wd::image {

// A grey, 8-bit image of piecewise-constant shapes on a dark background: two
// rectangles, two disks and a triangle, with a band of horizontal gradient
// near the bottom and a few one-pixel lines. All values are integers in
// 0..255 and the geometry scales with the size, so every size gives the same
// picture. Throws std::invalid_argument if a side is below 16.
Image make_sample_image(std::size_t width = 256, std::size_t height = 256);

// Standard normal deviates from std::mt19937_64 and the Box-Muller transform,
// both spelled out here (no std::normal_distribution), so a seed gives the
// same sequence with every standard library.
class GaussianSource {
public:
    explicit GaussianSource(std::uint64_t seed);
    double next();

private:
    std::mt19937_64 engine_;  // its output sequence is fixed by the standard
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// clean plus sigma times a standard normal deviate per colour sample, drawn in
// storage order (row by row, channel by channel), clamped to 0..255 and
// rounded; alpha is passed through. sigma 0 returns clean rounded.
Image add_gaussian_noise(const Image& clean, double sigma, std::uint64_t seed = 1);

}  // namespace wd::image
