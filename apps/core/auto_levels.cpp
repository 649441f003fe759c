#include "apps/core/auto_levels.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace wd::core {

namespace {

// One noise level of the test images. The tool sees only its estimate, so
// rows are looked up by the mean estimate at that sigma, which runs above
// the true sigma on textured images at low noise.
struct Row {
    double sigma;     // of the noise added
    double estimate;  // the mean of estimate_noise() over the noisy images
    int levels;       // the best mean PSNR over the images
    bool improves;    // that PSNR is above the noisy input's
};

// Measured by bench/auto_levels.py (bench/RESULTS.md, "Automatic levels").
constexpr Row table[] = {
    {2, 4.1, 1, false},  {5, 6.8, 1, true},   {10, 11.5, 1, true}, {15, 16.2, 2, true},
    {20, 20.8, 2, true}, {30, 30.2, 2, true}, {40, 39.0, 2, true}, {50, 47.4, 3, true},
};

}  // namespace

double estimate_noise(const image::Plane& plane) {
    const std::size_t rows = plane.rows / 2, cols = plane.cols / 2;
    if (rows == 0 || cols == 0) return 0.0;
    std::vector<double> d;
    d.reserve(rows * cols);
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t y = 2 * r, x = 2 * c;
            d.push_back(std::abs(plane(y, x) - plane(y, x + 1) - plane(y + 1, x) + plane(y + 1, x + 1)) / 2.0);
        }
    const auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
    std::nth_element(d.begin(), mid, d.end());
    double median = *mid;
    if (d.size() % 2 == 0) median = (median + *std::max_element(d.begin(), mid)) / 2.0;
    return median / 0.6745;
}

double estimate_noise(const image::Image& img) {
    const std::vector<image::Plane> planes = image::colour_planes(img);
    double sum = 0.0;
    for (const image::Plane& p : planes) sum += estimate_noise(p);
    return sum / static_cast<double>(planes.size());
}

int most_automatic_levels() {
    int most = 1;
    for (const Row& r : table) most = std::max(most, r.levels);
    return most;
}

double lowest_useful_sigma() {
    const Row* first = std::find_if(std::begin(table), std::end(table), [](const Row& r) { return r.improves; });
    if (first == std::begin(table)) return 0.0;
    return std::sqrt(first->estimate * (first - 1)->estimate);
}

LevelChoice choose_levels(double sigma) {
    if (sigma < lowest_useful_sigma()) return {1, true};
    const Row* best = std::begin(table);
    const double s = std::max(sigma, 1e-3);
    for (const Row& r : table)
        if (std::abs(std::log(s / r.estimate)) < std::abs(std::log(s / best->estimate))) best = &r;
    return {best->levels, false};
}

}  // namespace wd::core
