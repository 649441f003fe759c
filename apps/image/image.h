// Images as the command-line tool sees them: interleaved samples on the
// 0..255 grey scale, whatever the bit depth of the file they came from.
//
// Every sample is a float on the 0..255 scale. Reading maps the file's samples
// onto that scale (see FORMATS.md):
//   8-bit      as is                      (0..255)
//   16-bit     v * 255 / 65535            (65535 -> 255, 257 -> 1)
//   n-bit PNM  v * 255 / maxval           (any maxval up to 65535)
//   float      clamp(v, 0, 1) * 255       (NaN and infinity refused)
// A float has 24 bits of mantissa, so even 16-bit files round-trip exactly.
// Values in an Image are not clamped: a processed image may stray outside
// 0..255 and the writer clamps and rounds when it stores integer samples.
//
// The library works on column-major double matrices; Plane is that form of
// one channel, and split/merge convert between the two.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wd::image {

// The sample type of the file an image was read from, and the sample type a
// writer is asked to store.
enum class SampleType { uint8, uint16, float32 };

std::string_view to_string(SampleType t);  // "8-bit", "16-bit", "float"

// ITU-R BT.601 luma weights.
inline constexpr double luma_r = 0.299;
inline constexpr double luma_g = 0.587;
inline constexpr double luma_b = 0.114;

// One channel as a column-major rows x cols matrix of doubles: element
// (r, c) is data[r + c * rows]. rows is the image height, cols its width.
struct Plane {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> data;

    Plane() = default;
    Plane(std::size_t rows_, std::size_t cols_, double fill = 0.0)
        : rows(rows_), cols(cols_), data(rows_ * cols_, fill) {}

    double& operator()(std::size_t r, std::size_t c) { return data[r + c * rows]; }
    double operator()(std::size_t r, std::size_t c) const { return data[r + c * rows]; }
    std::size_t size() const { return data.size(); }
    bool empty() const { return data.empty(); }
};

// What a file says about an image besides its samples, kept from input to
// output where both formats carry it (FORMATS.md): the resolution, an ICC
// colour profile and the camera's Exif block.
struct Metadata {
    // none: the file gives only the pixels' aspect ratio.
    enum class Unit { none, inch, centimetre, metre };
    // Pixels per unit along x and y; 0 when the file gives no resolution.
    double x_resolution = 0.0;
    double y_resolution = 0.0;
    Unit unit = Unit::none;
    std::vector<unsigned char> icc;  // empty when there is no profile
    // TIFF only: the ImageDescription text, and a grey image stored with 0
    // as white (its samples are read as shown, 0 black, and stored back so).
    std::string description;
    bool min_is_white = false;
    // The Exif block as stored: a TIFF structure from its byte-order mark
    // ("II" or "MM") on, without JPEG's "Exif\0\0" marker header; empty when
    // there is none. Kept as it is, Orientation included: the pixels are
    // never turned to match it.
    std::vector<unsigned char> exif;

    bool has_resolution() const { return x_resolution > 0.0 && y_resolution > 0.0; }
    // Pixels per inch (unit inch, centimetre or metre only).
    double x_per_inch() const { return per_inch(x_resolution); }
    double y_per_inch() const { return per_inch(y_resolution); }
    // Whether the profile describes images of this many colour channels
    // (its colour space is GRAY for 1, RGB for 3): a writer drops one that
    // does not, such as an RGB profile on an image made grey.
    bool icc_fits(int colour_channels) const;

    bool operator==(const Metadata&) const = default;

private:
    double per_inch(double v) const {
        return unit == Unit::inch ? v : unit == Unit::centimetre ? v * 2.54 : unit == Unit::metre ? v * 0.0254 : 0.0;
    }
};

// Channels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA. Alpha is always last.
// Samples are interleaved by pixel, pixels stored row by row from the top:
// sample (x, y, c) is samples()[(y * width + x) * channels + c].
class Image {
public:
    Image() = default;  // empty: 0 x 0, no channels
    // Zero-filled. Throws std::invalid_argument unless 1 <= channels <= 4 and
    // both sides are at least 1.
    Image(std::size_t width, std::size_t height, int channels, SampleType source = SampleType::uint8);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    int channels() const { return channels_; }
    bool empty() const { return samples_.empty(); }
    bool has_alpha() const { return channels_ == 2 || channels_ == 4; }
    bool is_colour() const { return channels_ >= 3; }
    int colour_channels() const { return has_alpha() ? channels_ - 1 : channels_; }

    SampleType source() const { return source_; }
    void set_source(SampleType t) { source_ = t; }

    Metadata& metadata() { return metadata_; }
    const Metadata& metadata() const { return metadata_; }

    float& at(std::size_t x, std::size_t y, int c) {
        return samples_[(y * width_ + x) * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(c)];
    }
    float at(std::size_t x, std::size_t y, int c) const {
        return samples_[(y * width_ + x) * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(c)];
    }
    std::span<float> samples() { return samples_; }
    std::span<const float> samples() const { return samples_; }

    bool operator==(const Image&) const = default;

private:
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    int channels_ = 0;
    SampleType source_ = SampleType::uint8;
    std::vector<float> samples_;
    Metadata metadata_;
};

// One plane per channel, alpha included (last).
std::vector<Plane> split_planes(const Image& img);

// The inverse of split_planes: 1 to 4 planes of one size make an image with
// that many channels. Values are copied unclamped. Throws
// std::invalid_argument on a bad count, differing sizes or empty planes.
Image merge_planes(std::span<const Plane> planes, SampleType source = SampleType::uint8);

// The grey or colour planes without alpha: what a denoiser works on.
std::vector<Plane> colour_planes(const Image& img);

// A copy of img whose colour channels are replaced by the planes (as many as
// img.colour_channels(), of img's size); alpha is passed through unchanged.
// Throws std::invalid_argument on a mismatch.
Image replace_colour(const Image& img, std::span<const Plane> colour);

// Grey by BT.601 luma (0.299 R + 0.587 G + 0.114 B); a grey image is
// returned as is. Alpha is passed through, so RGBA gives grey + alpha.
Image to_grey(const Image& img);

// The luma of an image as one plane, alpha dropped: what metrics compare.
Plane luma_plane(const Image& img);

}  // namespace wd::image
