// Images from memory and back: a wavedenoise::ImageView of any sample type
// mapped onto the denoiser's 0..255 scale, and a result mapped back onto
// the input's type and range.
//
// The mapping, with d the data range (255 for uint8, 65535 for uint16, 1.0
// for floats unless given):
//   in:   v -> clamp(v * 255 / d, 0, 255), kept as a 32-bit float as the
//         image layer keeps a decoded file (d = 255: v as it is), so a
//         16-bit or float array gives the values of the same file read by
//         the tool; NaN and infinity are refused
//   out:  y -> y * d / 255, rounded and saturated for integer types, so
//         uint16 comes back as y * 257 (the tool's --16bit) and floats on
//         the input's range
// Alpha is copied from the input as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/core/denoise_image.h"
#include "image.h"
#include "wavedenoise/pixels.hpp"

namespace wd::core {

using wavedenoise::ImageView;
using wavedenoise::Sample;

// Throws std::invalid_argument (naming the subject) unless the view has
// data, 1 to 4 channels and 1 to 2^30 samples (the image layer's limit).
void check_view(const ImageView& v, const Subject& s);

// The data range of a view: the one given, or its sample type's. Throws
// std::invalid_argument for a given range that is not finite and above 0.
double data_range_for(Sample sample, std::optional<double> given);

// The bytes of a view's samples laid out interleaved (an output buffer).
std::uint64_t interleaved_bytes(const ImageView& v);

// The view on the 0..255 scale (its source type uint8, uint16 or float32
// after the view's). Throws std::invalid_argument naming the first NaN or
// infinite sample.
image::Image scaled_image(const ImageView& v, double range, const Subject& s);

// Writes a result (colour on 0..255, from denoise_image) for the input
// view, interleaved in the view's sample type, to out (interleaved_bytes).
// Alpha comes from the input view unchanged.
void write_result(const image::Image& result, const ImageView& input, double range, void* out);

// An image on the 0..255 scale in the sample type of the file it came from:
// uint8 for 8-bit files, uint16 for 16-bit ones (v * 65535 / 255, exact),
// float64 on 0..1 for float files (v / 255, which maps back to v exactly).
Sample memory_sample(const image::Image& img);
void write_samples(const image::Image& img, Sample sample, void* out);

}  // namespace wd::core
