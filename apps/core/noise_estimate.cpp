// estimate_noise (auto_levels.h): the finest diagonal Haar detail over the
// blocks where noise is neither clipped nor hidden under edges and texture.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "apps/core/auto_levels.h"

namespace wd::core {

namespace {

constexpr double mad_to_sigma = 0.6745;  // the median of |N(0, 1)|
constexpr int rounds = 4;
// The chi-square law's 99th percentile at 18 degrees of freedom (two details
// over 3 x 3 blocks), over 18: the mean square that noise alone stays under.
constexpr double flat_limit = 34.8053 / 18.0;
constexpr double near_bound = 2.0;    // sigmas from a bound with clipped noise
constexpr double bound_share = 1e-3;  // pixels at a bound for it to count
constexpr double least_share = 0.02;  // the quietest blocks are always kept
constexpr std::size_t least_blocks = 64;

// The median of values that lie on multiples of `step` (all of them when
// step is 0), placed within its cell by the counts below it and in it, as
// for grouped data: the cell of k * step is [k * step - step / 2,
// k * step + step / 2), the first one [0, step / 2). When half the values
// are 0 there is no noise to speak of (under a third of a grey level): 0.
double grouped_median(std::vector<double>& v, double step) {
    const std::size_t n = v.size();
    if (n == 0) return 0.0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    const double m = *mid;
    if (step <= 0.0) return n % 2 ? m : (m + *std::max_element(v.begin(), mid)) / 2.0;
    if (m == 0.0) return 0.0;
    std::size_t below = 0, within = 0;
    for (const double x : v) {
        if (x < m - step / 4) ++below;
        else if (x <= m + step / 4) ++within;
    }
    const double lo = std::max(0.0, m - step / 2);
    const double width = m + step / 2 - lo;
    return lo + (static_cast<double>(n) / 2.0 - static_cast<double>(below)) / static_cast<double>(within) * width;
}

// The mean of a block-grid field over each block's 3 x 3 neighbourhood,
// the edge block repeated beyond the border.
std::vector<double> neighbourhood_mean(const std::vector<double>& f, std::size_t rows, std::size_t cols) {
    std::vector<double> across(f.size()), out(f.size());
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t up = r ? r - 1 : 0, down = r + 1 < rows ? r + 1 : r;
            across[r + c * rows] = f[up + c * rows] + f[r + c * rows] + f[down + c * rows];
        }
    for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t left = c ? c - 1 : 0, right = c + 1 < cols ? c + 1 : c;
        for (std::size_t r = 0; r < rows; ++r)
            out[r + c * rows] = (across[r + left * rows] + across[r + c * rows] + across[r + right * rows]) / 9.0;
    }
    return out;
}

}  // namespace

double estimate_noise(const image::Plane& plane) {
    const std::size_t rows = plane.rows / 2, cols = plane.cols / 2, blocks = rows * cols;
    if (blocks == 0) return 0.0;
    const auto [lo_it, hi_it] = std::minmax_element(plane.data.begin(), plane.data.end());
    const double lo = *lo_it, hi = *hi_it;
    if (lo == hi) return 0.0;

    std::size_t at_lo = 0, at_hi = 0;
    bool integral = true;
    for (const double v : plane.data) {
        at_lo += v <= lo;
        at_hi += v >= hi;
        integral = integral && v == std::floor(v);
    }
    const double share = bound_share * static_cast<double>(plane.size());
    const bool clipped_lo = static_cast<double>(at_lo) > share, clipped_hi = static_cast<double>(at_hi) > share;
    const double step = integral ? 0.5 : 0.0;

    // Per block: the diagonal detail, the horizontal and vertical energy, the
    // mean, and whether a saturated pixel lies within a pixel of it.
    std::vector<double> diagonal(blocks), energy(blocks), mean(blocks);
    std::vector<char> near_saturated(blocks, 0);
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t y = 2 * r, x = 2 * c, b = r + c * rows;
            const double p00 = plane(y, x), p01 = plane(y, x + 1), p10 = plane(y + 1, x), p11 = plane(y + 1, x + 1);
            const double along_rows = (p00 - p01 + p10 - p11) / 2.0, along_cols = (p00 + p01 - p10 - p11) / 2.0;
            diagonal[b] = std::abs(p00 - p01 - p10 + p11) / 2.0;
            energy[b] = along_rows * along_rows + along_cols * along_cols;
            mean[b] = (p00 + p01 + p10 + p11) / 4.0;
            const std::size_t y0 = y ? y - 1 : 0, y1 = std::min(plane.rows - 1, y + 2);
            const std::size_t x0 = x ? x - 1 : 0, x1 = std::min(plane.cols - 1, x + 2);
            for (std::size_t xx = x0; xx <= x1 && !near_saturated[b]; ++xx)
                for (std::size_t yy = y0; yy <= y1; ++yy)
                    if (const double v = plane(yy, xx); v <= lo || v >= hi) {
                        near_saturated[b] = 1;
                        break;
                    }
        }
    energy = neighbourhood_mean(energy, rows, cols);
    mean = neighbourhood_mean(mean, rows, cols);

    std::vector<char> ok(blocks);
    for (std::size_t b = 0; b < blocks; ++b) ok[b] = !near_saturated[b];
    if (static_cast<std::size_t>(std::count(ok.begin(), ok.end(), 1)) < least_blocks)
        std::fill(ok.begin(), ok.end(), 1);

    std::vector<double> picked;
    picked.reserve(blocks);
    auto median_of = [&](auto&& keep) {
        picked.clear();
        for (std::size_t b = 0; b < blocks; ++b)
            if (keep(b)) picked.push_back(diagonal[b]);
        return grouped_median(picked, step) / mad_to_sigma;
    };
    double sigma = median_of([&](std::size_t b) { return ok[b] != 0; });

    std::vector<char> usable(blocks);
    std::vector<double> usable_energy;
    for (int round = 0; round < rounds; ++round) {
        std::size_t count = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            usable[b] = ok[b] && (!clipped_lo || mean[b] - lo >= near_bound * sigma) &&
                        (!clipped_hi || hi - mean[b] >= near_bound * sigma);
            count += usable[b] != 0;
        }
        if (count < least_blocks) usable = ok;
        usable_energy.clear();
        for (std::size_t b = 0; b < blocks; ++b)
            if (usable[b]) usable_energy.push_back(energy[b]);
        const auto at = usable_energy.begin() +
                        static_cast<std::ptrdiff_t>(least_share * static_cast<double>(usable_energy.size() - 1));
        std::nth_element(usable_energy.begin(), at, usable_energy.end());
        const double quietest = *at;
        const double limit = flat_limit * std::max(sigma, 0.5) * std::max(sigma, 0.5);
        sigma = median_of([&](std::size_t b) { return usable[b] && (energy[b] <= limit || energy[b] <= quietest); });
    }
    return sigma;
}

double estimate_noise(const image::Image& img) {
    const std::vector<image::Plane> planes = image::colour_planes(img);
    double sum = 0.0;
    for (const image::Plane& p : planes) sum += estimate_noise(p);
    return sum / static_cast<double>(planes.size());
}

}  // namespace wd::core
