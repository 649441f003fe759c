// Noisy test images made the same way by the tests and the benchmarks: a
// flat grey level or an 8-bit PGM file, with Gaussian noise of a given sigma
// from a fixed seed, rounded and clipped to 0..255 as an 8-bit image is.
// Values are doubles in column-major order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace wd::test {

// Gaussian noise of the given sigma from a fixed seed (Box-Muller).
class GaussianNoise {
public:
    explicit GaussianNoise(std::uint32_t seed) : gen_(seed) {}
    double operator()(double sigma) {
        const double u1 = (static_cast<double>(gen_()) + 0.5) / 4294967296.0;
        const double u2 = (static_cast<double>(gen_()) + 0.5) / 4294967296.0;
        return sigma * std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
    }

private:
    std::mt19937 gen_;
};

struct GreyImage {
    std::size_t rows = 0, cols = 0;
    std::vector<double> values;  // column-major
    bool empty() const { return values.empty(); }
};

// An 8-bit binary PGM file ("P5", maximum 255); empty when it is not one.
inline GreyImage read_pgm_file(const std::filesystem::path& file) {
    GreyImage img;
    std::FILE* f = std::fopen(file.string().c_str(), "rb");
    if (!f) return img;
    std::size_t cols = 0, rows = 0, most = 0;
    const int fields = std::fscanf(f, "P5 %zu %zu %zu", &cols, &rows, &most);
    std::fgetc(f);  // the single white space after the header
    std::vector<unsigned char> bytes(fields == 3 ? rows * cols : 0);
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (fields != 3 || most != 255 || got != bytes.size() || bytes.empty()) return img;
    img.rows = rows;
    img.cols = cols;
    img.values.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) img.values[r + c * rows] = bytes[r * cols + c];
    return img;
}

// The image with noise added, in column-major order, rounded and clipped.
inline GreyImage with_noise(GreyImage img, double sigma, std::uint32_t seed) {
    GaussianNoise noise(seed);
    for (double& v : img.values) v = std::clamp(std::round(v + noise(sigma)), 0.0, 255.0);
    return img;
}

// A size x size image of grey level 128 with noise: the pure-noise case.
inline GreyImage flat_noise(std::size_t size, double sigma, std::uint32_t seed) {
    return with_noise({size, size, std::vector<double>(size * size, 128.0)}, sigma, seed);
}

}  // namespace wd::test
