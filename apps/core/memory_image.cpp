/*
 * Converts caller-owned samples of any stride and type into an image on 0..255 and writes results
 * back in the caller's type. The view is checked first, because the later steps take its pointer,
 * sizes and channel count as given. One data range is then settled and has to serve both
 * directions, or the way back would not undo the way in. Both directions walk rows, then columns,
 * then channels, so a single running index pairs each image sample with its place in the view.
 */
#include "apps/core/memory_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wavedenoise {

std::string_view to_string(Sample s) {
    switch (s) {
        case Sample::uint8: return "uint8";
        case Sample::uint16: return "uint16";
        case Sample::float32: return "float32";
        case Sample::float64: return "float64";
    }
    return "unknown";
}

}  // namespace wavedenoise

namespace wd::core {

namespace {

constexpr std::uint64_t max_samples = std::uint64_t{1} << 30;  // as the image layer's readers

// Copies the bytes out because strides are in bytes and may leave a sample unaligned, where
// reading through a cast pointer would be undefined.
template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

double sample_at(const unsigned char* p, Sample s) {
    switch (s) {
        case Sample::uint8: return *p;
        case Sample::uint16: return load<std::uint16_t>(p);
        case Sample::float32: return load<float>(p);
        case Sample::float64: return load<double>(p);
    }
    return 0.0;
}

// The indices turn signed before multiplying so that negative strides work: row 2 with a row
// stride of -8 lies 16 bytes before data.
const unsigned char* at(const ImageView& v, std::size_t r, std::size_t c, int k) {
    return static_cast<const unsigned char*>(v.data) + static_cast<std::ptrdiff_t>(r) * v.row_stride +
           static_cast<std::ptrdiff_t>(c) * v.col_stride + static_cast<std::ptrdiff_t>(k) * v.channel_stride;
}

float onto_scale(double v, double range) {
    // Multiplying before dividing keeps 16-bit values exact: 257 * 255 / 65535 is 1.
    const double u = range == 255.0 ? v : v * 255.0 / range;
    // Written as a negation so that NaN also lands on 0 instead of passing through.
    if (!(u > 0.0)) return 0.0f;
    if (u >= 255.0) return 255.0f;
    return static_cast<float>(u);
}

template <class T>
void store_integer(unsigned char* p, double v, double top) {
    // Clamped before the cast, since converting a double outside T's range is undefined. Halves
    // round away from zero, so 127.5 is stored as 128.
    const double r = std::round(std::clamp(v, 0.0, top));
    const T t = static_cast<T>(r);
    std::memcpy(p, &t, sizeof t);
}

// y (on 0..255) onto the range, in the sample type.
void store(unsigned char* p, Sample s, double y, double range) {
    // With a range of 65535, y = 1 becomes 257. The float types below store v without rounding or
    // clamping.
    const double v = range == 255.0 ? y : y * range / 255.0;
    switch (s) {
        case Sample::uint8: store_integer<std::uint8_t>(p, v, 255.0); break;
        case Sample::uint16: store_integer<std::uint16_t>(p, v, 65535.0); break;
        case Sample::float32: {
            const float f = static_cast<float>(v);
            std::memcpy(p, &f, sizeof f);
            break;
        }
        case Sample::float64: std::memcpy(p, &v, sizeof v); break;
    }
}

// Positions count from 0, and the channel is named only when there are several.
std::string pixel_text(std::size_t r, std::size_t c, int k, int channels) {
    return "row " + std::to_string(r) + ", column " + std::to_string(c) +
           (channels > 1 ? ", channel " + std::to_string(k) : std::string());
}

}  // namespace

void check_view(const ImageView& v, const Subject& s) {
    if (v.rows == 0 || v.cols == 0)
        throw std::invalid_argument(s.name + " is empty (" + std::to_string(v.rows) + " x " + std::to_string(v.cols) +
                                    " pixels); give an image of at least 1 x 1 pixels");
    if (v.channels < 1 || v.channels > 4)
        throw std::invalid_argument(s.name + " has " + std::to_string(v.channels) +
                                    " channels; give 1 (grey), 2 (grey + alpha), 3 (RGB) or 4 (RGBA)");
    const auto k = static_cast<std::uint64_t>(v.channels);
    // Each side is bounded first, so the product is at most 2^60 and cannot wrap in 64 bits. The
    // limit is divided by k instead of multiplying again: RGB allows 357913941 pixels.
    if (v.rows > max_samples || v.cols > max_samples || std::uint64_t{v.rows} * v.cols > max_samples / k)
        throw std::invalid_argument(s.name + " is too large (" + size_text(s, v.cols, v.rows) + ", " +
                                    std::to_string(v.channels) + (v.channels == 1 ? " channel" : " channels") +
                                    "); an image has at most 2^30 samples");
    // Tested last, so an empty view with a null pointer is reported as empty.
    if (v.data == nullptr) throw std::invalid_argument(s.name + " has no data");
}

double data_range_for(Sample sample, std::optional<double> given) {
    if (given) {
        // A given range goes through check_options with all else at its default, so only the range
        // can make it throw.
        wavedenoise::Options o;
        o.data_range = given;
        wavedenoise::check_options(o);
        return *given;
    }
    switch (sample) {
        case Sample::uint8: return 255.0;
        case Sample::uint16: return 65535.0;
        case Sample::float32:
        case Sample::float64: return 1.0;
    }
    return 255.0;
}

std::uint64_t interleaved_bytes(const ImageView& v) {
    return std::uint64_t{v.rows} * v.cols * static_cast<std::uint64_t>(v.channels) * wavedenoise::sample_size(v.sample);
}

image::Image scaled_image(const ImageView& v, double range, const Subject& s) {
    // Both float types become float32 here, so write_result takes the sample type from the view,
    // not from the image.
    const image::SampleType source = v.sample == Sample::uint8    ? image::SampleType::uint8
                                     : v.sample == Sample::uint16 ? image::SampleType::uint16
                                                                  : image::SampleType::float32;
    image::Image img(v.cols, v.rows, v.channels, source);
    const auto out = img.samples();
    const bool floats = v.sample == Sample::float32 || v.sample == Sample::float64;
    std::size_t i = 0;
    for (std::size_t r = 0; r < v.rows; ++r)
        for (std::size_t c = 0; c < v.cols; ++c)
            for (int k = 0; k < v.channels; ++k, ++i) {
                const double x = sample_at(at(v, r, c, k), v.sample);
                // Has to come before onto_scale, which would quietly turn NaN into 0 and infinity
                // into 0 or 255.
                if (floats && !std::isfinite(x))
                    throw std::invalid_argument(s.name + " holds " + (std::isnan(x) ? "NaN" : "an infinity") + " at " +
                                                pixel_text(r, c, k, v.channels) +
                                                "; the denoiser takes finite values only: replace or mask them first");
                // Alpha too, for what looks at the image; a result takes its
                // alpha from the input as it is (write_result).
                out[i] = onto_scale(x, range);
            }
    return img;
}

// The result must match the input's rows, columns and channels, and the input's memory must still
// be readable. Output is packed whatever the input's strides, as p advances by one sample each
// time.
void write_result(const image::Image& result, const ImageView& input, double range, void* out) {
    const auto y = result.samples();
    const std::size_t size = wavedenoise::sample_size(input.sample);
    auto* p = static_cast<unsigned char*>(out);
    const bool alpha = input.channels == 2 || input.channels == 4;
    std::size_t i = 0;
    for (std::size_t r = 0; r < input.rows; ++r)
        for (std::size_t c = 0; c < input.cols; ++c)
            for (int k = 0; k < input.channels; ++k, ++i, p += size) {
                // Copying the bytes spares alpha the scaling and saturation: a float alpha of 1.5
                // with range 1.0 stays 1.5. The index still advances past it, keeping y in step.
                if (alpha && k == input.channels - 1) std::memcpy(p, at(input, r, c, k), size);
                else store(p, input.sample, y[i], range);
            }
}

Sample memory_sample(const image::Image& img) {
    switch (img.source()) {
        case image::SampleType::uint8: return Sample::uint8;
        case image::SampleType::uint16: return Sample::uint16;
        case image::SampleType::float32: return Sample::float64;
    }
    return Sample::uint8;
}

// Needs room in out for every sample at the given type's size. Alpha is scaled like colour here,
// as there is no input view to copy it from.
void write_samples(const image::Image& img, Sample sample, void* out) {
    const auto s = img.samples();
    const double range = data_range_for(sample, std::nullopt);
    auto* p = static_cast<unsigned char*>(out);
    const std::size_t size = wavedenoise::sample_size(sample);
    for (std::size_t i = 0; i < s.size(); ++i, p += size) store(p, sample, s[i], range);
}

}  // namespace wd::core
