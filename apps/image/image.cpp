/*
 * Builds images and converts them between interleaved float pixels, stored row by row, and one
 * column-major double matrix per channel. split_planes() and merge_planes() are the two
 * directions; colour_planes() and replace_colour() do the same with alpha set aside, so colour can
 * be processed and put back beside the original alpha. merge_planes() starts from a fresh image,
 * so a caller that wants the metadata copies it over.
 */
#include "image.h"

#include <stdexcept>
#include <string>

namespace wd::image {

std::string_view to_string(SampleType t) {
    switch (t) {
        case SampleType::uint8: return "8-bit";
        case SampleType::uint16: return "16-bit";
        case SampleType::float32: return "float";
    }
    return "unknown";
}

bool Metadata::icc_fits(int colour_channels) const {
    // The colour space signature is the four bytes at offset 16, 'RGB ' with a trailing space; a
    // profile too short to hold it fits nothing.
    if (icc.size() < 20) return false;
    const std::string space(icc.begin() + 16, icc.begin() + 20);
    return (colour_channels == 1 && space == "GRAY") || (colour_channels == 3 && space == "RGB ");
}

Image::Image(std::size_t width, std::size_t height, int channels, SampleType source)
    : width_(width), height_(height), channels_(channels), source_(source) {
    if (channels < 1 || channels > 4)
        throw std::invalid_argument("an image has 1 to 4 channels, not " + std::to_string(channels));
    if (width == 0 || height == 0) throw std::invalid_argument("an image has at least one pixel");
    samples_.assign(width * height * static_cast<std::size_t>(channels), 0.0f);
}

std::vector<Plane> split_planes(const Image& img) {
    const std::size_t w = img.width(), h = img.height();
    const auto nc = static_cast<std::size_t>(img.channels());
    std::vector<Plane> planes(nc, Plane(h, w));
    const auto s = img.samples();
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // The two layouts differ: in an image 4 wide and 5 high with 3 channels, pixel x = 2,
            // y = 1 starts at sample (1 * 4 + 2) * 3 = 18 and lands at element 1 + 2 * 5 = 11 of
            // each plane.
            const float* px = &s[(y * w + x) * nc];
            for (std::size_t c = 0; c < nc; ++c) planes[c](y, x) = px[c];
        }
    return planes;
}

Image merge_planes(std::span<const Plane> planes, SampleType source) {
    if (planes.empty() || planes.size() > 4)
        throw std::invalid_argument("merging needs 1 to 4 planes, not " + std::to_string(planes.size()));
    const std::size_t h = planes[0].rows, w = planes[0].cols;
    for (const Plane& p : planes) {
        // rows, cols and data are public and can disagree, so data.size() is tested too; otherwise
        // the copy below could read past a short plane.
        if (p.rows != h || p.cols != w || p.data.size() != h * w)
            throw std::invalid_argument("planes to merge differ in size");
    }
    if (h == 0 || w == 0) throw std::invalid_argument("planes to merge are empty");
    const auto nc = planes.size();
    Image img(w, h, static_cast<int>(nc), source);
    auto s = img.samples();
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            float* px = &s[(y * w + x) * nc];
            for (std::size_t c = 0; c < nc; ++c) px[c] = static_cast<float>(planes[c](y, x));
        }
    return img;
}

std::vector<Plane> colour_planes(const Image& img) {
    std::vector<Plane> planes = split_planes(img);
    if (img.has_alpha()) planes.pop_back();
    return planes;
}

Image replace_colour(const Image& img, std::span<const Plane> colour) {
    const auto nc = static_cast<std::size_t>(img.colour_channels());
    if (colour.size() != nc)
        throw std::invalid_argument("the image has " + std::to_string(nc) + " colour channels, not " +
                                    std::to_string(colour.size()));
    const std::size_t w = img.width(), h = img.height();
    for (const Plane& p : colour) {
        if (p.rows != h || p.cols != w || p.data.size() != h * w)
            throw std::invalid_argument("a colour plane differs in size from the image");
    }
    // Starting from a whole copy carries over alpha, metadata and source type; the loop overwrites
    // the first nc samples of each pixel and steps over alpha.
    Image out = img;
    const auto stride = static_cast<std::size_t>(img.channels());
    auto s = out.samples();
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            float* px = &s[(y * w + x) * stride];
            for (std::size_t c = 0; c < nc; ++c) px[c] = static_cast<float>(colour[c](y, x));
        }
    return out;
}

namespace {

// Needs three samples at px, so callers test is_colour() first. Pure red, 255 0 0, gives 0.299 *
// 255 = 76.245.
double luma_of(const float* px) { return luma_r * px[0] + luma_g * px[1] + luma_b * px[2]; }

}  // namespace

Image to_grey(const Image& img) {
    if (!img.is_colour()) return img;
    const std::size_t w = img.width(), h = img.height();
    const auto in_stride = static_cast<std::size_t>(img.channels());
    Image out(w, h, img.has_alpha() ? 2 : 1, img.source());
    out.metadata() = img.metadata();  // a writer drops a colour profile that no longer fits
    const auto out_stride = static_cast<std::size_t>(out.channels());
    const auto s = img.samples();
    auto o = out.samples();
    for (std::size_t i = 0; i < w * h; ++i) {
        const float* px = &s[i * in_stride];
        o[i * out_stride] = static_cast<float>(luma_of(px));
        // A colour image with alpha has four channels, so alpha is px[3] and moves to index 1.
        if (img.has_alpha()) o[i * out_stride + 1] = px[3];
    }
    return out;
}

Plane luma_plane(const Image& img) {
    const std::size_t w = img.width(), h = img.height();
    const auto stride = static_cast<std::size_t>(img.channels());
    Plane p(h, w);
    const auto s = img.samples();
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const float* px = &s[(y * w + x) * stride];
            // The luma stays a double here, where to_grey() rounds the same sum to float.
            p(y, x) = img.is_colour() ? luma_of(px) : px[0];
        }
    return p;
}

}  // namespace wd::image
