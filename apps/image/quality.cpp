/*
 * Scores how far a test image is from a reference, as mean squared error, as PSNR derived from it,
 * or as SSIM. Planes are stored column by column, so sample (r, c) lies at c * rows + r. SSIM
 * passes the two images, their squares and their product through one separable Gaussian filter and
 * averages a local score made from the five results. Inputs that differ in size or are empty throw
 * std::invalid_argument before any arithmetic.
 */
#include "quality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace wd::image {

namespace {

// Also ties data.size() to rows * cols, so later loops may index either way; refusing empty planes
// keeps mse from dividing by zero.
void check_same_size(const Plane& a, const Plane& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.data.size() != b.data.size() || a.data.size() != a.rows * a.cols)
        throw std::invalid_argument("images to compare differ in size");
    if (a.empty()) throw std::invalid_argument("images to compare are empty");
}

constexpr int radius = 5;  // int(3.5 * 1.5 + 0.5): the window is 11 taps wide
constexpr double window_sigma = 1.5;

std::array<double, 2 * radius + 1> gaussian_taps() {
    std::array<double, 2 * radius + 1> w{};
    double sum = 0.0;
    for (int i = -radius; i <= radius; ++i) {
        w[static_cast<std::size_t>(i + radius)] = std::exp(-0.5 * i * i / (window_sigma * window_sigma));
        sum += w[static_cast<std::size_t>(i + radius)];
    }
    // Makes the taps sum to 1, so a flat area keeps its value and the variances in ssim come out
    // on the right scale.
    for (double& v : w) v /= sum;
    return w;
}

// Half-sample symmetric extension: d c b a | a b c d | d c b a.
std::size_t reflect(std::ptrdiff_t i, std::size_t n) {
    // The pattern repeats every 2 * n, so n must not be zero, but may be smaller than the radius.
    // For n = 4, -1 becomes 7 and then 8 - 1 - 7 = 0, while 4 gives 3.
    const auto period = static_cast<std::ptrdiff_t>(2 * n);
    std::ptrdiff_t m = i % period;
    if (m < 0) m += period;
    return m < static_cast<std::ptrdiff_t>(n) ? static_cast<std::size_t>(m) : static_cast<std::size_t>(period - 1 - m);
}

// Indices 0..n-1 reflected, for i = -radius .. n-1+radius at [i + radius].
std::vector<std::size_t> reflected_indices(std::size_t n) {
    std::vector<std::size_t> at(n + 2 * radius);
    for (std::size_t j = 0; j < at.size(); ++j) at[j] = reflect(static_cast<std::ptrdiff_t>(j) - radius, n);
    return at;
}

// Separable Gaussian filter: down the columns (rows index), then along rows.
// Each output is the sum over the taps in order, tap by tap across a whole
// column at a time; the borders' reflected indices are looked up.
Plane gaussian_filter(const Plane& in) {
    static const auto taps = gaussian_taps();
    constexpr std::size_t width = 2 * radius + 1;
    const std::size_t R = in.rows, C = in.cols;
    const std::vector<std::size_t> rows = reflected_indices(R), cols = reflected_indices(C);
    // Both planes must start at zero, since the passes add to them.
    Plane tmp(R, C, 0.0), out(R, C, 0.0);
    // Rows whose window stays inside need no lookup: 5 to 14 for R = 20. For R = 8 the bounds are
    // 5 and 3, the middle loop is empty, and the last one starts at the larger, so no row is added
    // twice.
    const std::size_t inner_from = std::min<std::size_t>(radius, R), inner_to = R > radius ? R - radius : 0;
    for (std::size_t c = 0; c < C; ++c) {
        const double* column = in.data.data() + c * R;
        double* to = tmp.data.data() + c * R;
        for (std::size_t k = 0; k < width; ++k) {
            const double tap = taps[k];
            for (std::size_t r = 0; r < inner_from; ++r) to[r] += tap * column[rows[r + k]];
            const double* from = column + k;  // row r - radius + k, r = inner_from.. (radius <= r)
            for (std::size_t r = inner_from; r < inner_to; ++r) to[r] += tap * from[r - radius];
            for (std::size_t r = std::max(inner_to, inner_from); r < R; ++r) to[r] += tap * column[rows[r + k]];
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        double* to = out.data.data() + c * R;
        for (std::size_t k = 0; k < width; ++k) {
            const double tap = taps[k];
            // Here reflection picks a whole source column, so the inner loop runs over contiguous
            // memory.
            const double* from = tmp.data.data() + cols[c + k] * R;
            for (std::size_t r = 0; r < R; ++r) to[r] += tap * from[r];
        }
    }
    return out;
}

}  // namespace

double mse(const Plane& reference, const Plane& test) {
    check_same_size(reference, test);
    double sum = 0.0;
    for (std::size_t i = 0; i < reference.data.size(); ++i) {
        const double d = reference.data[i] - test.data[i];
        sum += d * d;
    }
    return sum / static_cast<double>(reference.data.size());
}

double psnr(const Plane& reference, const Plane& test, double peak) {
    const double e = mse(reference, test);
    // Identical planes would divide by zero.
    if (e == 0.0) return std::numeric_limits<double>::infinity();
    // With a peak of 255 and an error of 65.025 the ratio is 1000, or 30 dB.
    return 10.0 * std::log10(peak * peak / e);
}

double ssim(const Plane& reference, const Plane& test, double data_range, const std::function<void(double)>& progress) {
    check_same_size(reference, test);
    const std::size_t R = reference.rows, C = reference.cols;
    constexpr std::size_t win = 2 * radius + 1;
    // Also keeps the unsigned C - radius and the final divisor from wrapping or reaching zero; 11
    // x 11 leaves one pixel to score.
    if (R < win || C < win) throw std::invalid_argument("SSIM needs images of at least 11 x 11 pixels");

    const std::size_t n = reference.data.size();
    Plane xx(R, C), yy(R, C), xy(R, C);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = reference.data[i], y = test.data[i];
        xx.data[i] = x * x;
        yy.data[i] = y * y;
        xy.data[i] = x * y;
    }
    int filtered = 0;
    auto filter = [&](const Plane& p) {
        Plane out = gaussian_filter(p);
        // Five filter runs report 1/6 to 5/6; the last sixth stands for the summation.
        if (progress) progress(++filtered / 6.0);
        return out;
    };
    const Plane ux = filter(reference), uy = filter(test);
    const Plane uxx = filter(xx), uyy = filter(yy), uxy = filter(xy);

    // These keep the quotient stable where means or variances are near zero. A range of 255 gives
    // 6.5025 and 58.5225.
    const double c1 = (0.01 * data_range) * (0.01 * data_range);
    const double c2 = (0.03 * data_range) * (0.03 * data_range);
    double sum = 0.0;
    // Leaves out the border, where the window would include reflected samples.
    for (std::size_t c = radius; c < C - radius; ++c)
        for (std::size_t r = radius; r < R - radius; ++r) {
            const double mx = ux(r, c), my = uy(r, c);
            // Variance as the mean of squares minus the square of the mean; the covariance is
            // formed likewise.
            const double vx = uxx(r, c) - mx * mx;
            const double vy = uyy(r, c) - my * my;
            const double vxy = uxy(r, c) - mx * my;
            sum += ((2 * mx * my + c1) * (2 * vxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
        }
    if (progress) progress(1.0);
    return sum / static_cast<double>((R - 2 * radius) * (C - 2 * radius));
}

}  // namespace wd::image
