// Images in memory as the denoiser takes them: the sample types and a view
// of samples laid out in any order (a numpy array, a row of a larger
// buffer, a transposed or broadcast array), read without copying.
//
// Part of the installed C++ API (included by <wavedenoise/wavedenoise.hpp>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wavedenoise/export.hpp"

namespace wavedenoise {

enum class Sample { uint8, uint16, float32, float64 };

// "uint8", "uint16", "float32", "float64".
WAVEDENOISE_API std::string_view to_string(Sample s);
constexpr std::size_t sample_size(Sample s) {
    return s == Sample::uint8 ? 1 : s == Sample::uint16 ? 2 : s == Sample::float32 ? 4 : 8;
}

template <class T>
struct sample_of;
template <>
struct sample_of<std::uint8_t> {
    static constexpr Sample value = Sample::uint8;
};
template <>
struct sample_of<std::uint16_t> {
    static constexpr Sample value = Sample::uint16;
};
template <>
struct sample_of<float> {
    static constexpr Sample value = Sample::float32;
};
template <>
struct sample_of<double> {
    static constexpr Sample value = Sample::float64;
};

// rows x cols pixels of `channels` samples (1 grey, 2 grey + alpha, 3 RGB,
// 4 RGBA), not owned: sample (r, c, k) is at data + r * row_stride +
// c * col_stride + k * channel_stride bytes. Strides may be 0 (a broadcast
// array) or negative (a flipped one).
struct ImageView {
    const void* data = nullptr;
    Sample sample = Sample::uint8;
    std::size_t rows = 0, cols = 0;
    int channels = 1;
    std::ptrdiff_t row_stride = 0, col_stride = 0, channel_stride = 0;

    // Pixels stored row by row from the top, the channels of a pixel next
    // to each other.
    template <class T>
    static ImageView interleaved(const T* data, std::size_t rows, std::size_t cols, int channels = 1) {
        const auto s = static_cast<std::ptrdiff_t>(sizeof(T));
        const auto k = static_cast<std::ptrdiff_t>(channels);
        return {data, sample_of<T>::value, rows, cols, channels, static_cast<std::ptrdiff_t>(cols) * k * s, k * s, s};
    }
};

}  // namespace wavedenoise
