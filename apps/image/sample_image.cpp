/*
 * Paints a small grey picture from geometric shapes and makes noisy copies of images. Each shape
 * is a test on a pixel centre in relative coordinates, run over the whole image, so a later shape
 * overwrites an earlier one and the order of the calls is part of the picture. The noise takes its
 * deviates one by one from a seeded generator, so the order in which samples are visited fixes the
 * result for a seed.
 */
#include "sample_image.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace wd::image {

namespace {

// Shapes in coordinates relative to the image: x and y run over 0..1 across
// the width and the height, sampled at pixel centres.
struct Painter {
    Image& img;
    double w, h;

    template <class Inside>
    void fill(float value, Inside inside) {
        for (std::size_t y = 0; y < img.height(); ++y)
            for (std::size_t x = 0; x < img.width(); ++x) {
                // At width 256 the centres run from 0.5/256 to 255.5/256, so u stays inside 0..1
                // and the half-open background rectangle reaches every pixel.
                const double u = (static_cast<double>(x) + 0.5) / w;
                const double v = (static_cast<double>(y) + 0.5) / h;
                if (inside(u, v)) img.at(x, y, 0) = value;
            }
    }

    void rect(float value, double u0, double v0, double u1, double v1) {
        fill(value, [=](double u, double v) { return u >= u0 && u < u1 && v >= v0 && v < v1; });
    }

    // Radius as a fraction of the shorter side, so disks stay round.
    void disk(float value, double cu, double cv, double r) {
        const double s = std::min(w, h);
        fill(value, [=, this](double u, double v) {
            // Relative offsets become fractions of the shorter side. In a 512 x 256 image r = 0.14
            // is 35.84 pixels both across and down.
            const double dx = (u - cu) * w / s, dy = (v - cv) * h / s;
            return dx * dx + dy * dy <= r * r;
        });
    }

    void triangle(float value, double ax, double ay, double bx, double by, double cx, double cy) {
        auto edge = [](double px, double py, double qx, double qy, double u, double v) {
            // Cross product whose sign tells on which side of the line from p to q the point lies;
            // 0 is on the line.
            return (qx - px) * (v - py) - (qy - py) * (u - px);
        };
        fill(value, [=](double u, double v) {
            const double e0 = edge(ax, ay, bx, by, u, v);
            const double e1 = edge(bx, by, cx, cy, u, v);
            const double e2 = edge(cx, cy, ax, ay, u, v);
            // Either common sign is accepted, so the corners may be given clockwise or
            // anticlockwise.
            return (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
        });
    }
};

}  // namespace

Image make_sample_image(std::size_t width, std::size_t height) {
    if (width < 16 || height < 16) throw std::invalid_argument("the sample image is at least 16 x 16");
    Image img(width, height, 1, SampleType::uint8);
    Painter p{img, static_cast<double>(width), static_cast<double>(height)};

    p.rect(40, 0.0, 0.0, 1.0, 1.0);  // background
    p.rect(200, 0.06, 0.06, 0.40, 0.32);
    p.rect(120, 0.55, 0.42, 0.94, 0.70);
    p.disk(230, 0.72, 0.22, 0.14);
    p.disk(90, 0.62, 0.52, 0.10);  // overlaps the second rectangle
    p.triangle(160, 0.10, 0.72, 0.44, 0.38, 0.46, 0.74);

    // Gradient band: 0 at the left edge to 255 at the right.
    const std::size_t y0 = height * 80 / 100, y1 = height * 92 / 100;
    // At height 256 the band is rows 204 to 234. The minimum width of 16 keeps the divisor width -
    // 1 above zero.
    for (std::size_t y = y0; y < y1; ++y)
        for (std::size_t x = 0; x < width; ++x)
            img.at(x, y, 0) =
                static_cast<float>(std::round(255.0 * static_cast<double>(x) / static_cast<double>(width - 1)));

    // Thin lines: one-pixel detail a denoiser should keep.
    const std::size_t lx = width * 8 / 100, ly = height * 40 / 100, len = width * 25 / 100;
    // At 256 x 256 these are rows 102, 106 and 110, columns 20 to 83; at height 16, rows 6, 10 and
    // 14 still fit.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t x = lx; x < lx + len; ++x) img.at(x, ly + 4 * i, 0) = 255;
    return img;
}

GaussianSource::GaussianSource(std::uint64_t seed) : engine_(seed) {}

double GaussianSource::next() {
    // Two engine draws give two deviates, and the sine one waits here for the next call.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // Top 53 bits as a double: u1 in (0, 1] so its log is finite, u2 in [0, 1).
    constexpr double scale = 1.0 / 9007199254740992.0;  // 2^-53
    const double u1 = (static_cast<double>(engine_() >> 11) + 1.0) * scale;
    const double u2 = static_cast<double>(engine_() >> 11) * scale;
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double t = 2.0 * std::numbers::pi * u2;
    spare_ = r * std::sin(t);
    has_spare_ = true;
    return r * std::cos(t);
}

Image add_gaussian_noise(const Image& clean, double sigma, std::uint64_t seed) {
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(sigma >= 0.0) || !std::isfinite(sigma)) throw std::invalid_argument("noise sigma must be finite and >= 0");
    GaussianSource gauss(seed);
    Image noisy = clean;
    const auto stride = static_cast<std::size_t>(clean.channels());
    const auto nc = static_cast<std::size_t>(clean.colour_channels());
    auto s = noisy.samples();
    for (std::size_t i = 0; i < clean.width() * clean.height(); ++i)
        for (std::size_t c = 0; c < nc; ++c) {
            // Samples from nc up to stride are skipped without drawing a deviate.
            float& v = s[i * stride + c];
            const double noisy_v = static_cast<double>(v) + sigma * gauss.next();
            v = static_cast<float>(std::round(std::clamp(noisy_v, 0.0, 255.0)));
        }
    return noisy;
}

}  // namespace wd::image
