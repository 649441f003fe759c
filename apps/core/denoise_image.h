// Denoising an image through the library's `wavedenoise`, called by name
// through the loader exactly as any host calls it: y = wavedenoise(x, N).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"
#include "standin/loader/loader.h"

namespace wd::core {

inline constexpr int min_levels = 1;
inline constexpr int max_levels = 7;

// The smallest side an image may have for N levels. The library pads the
// image by one pixel on every side, and the padded image needs
// 2^(N+1) + 1 rows and columns, so the image itself needs 2^(N+1) - 1.
constexpr std::size_t min_side_for_levels(int levels) { return (std::size_t{1} << (levels + 1)) - 1; }

// The most levels an image of this size takes (0 when it is too small for one).
int levels_that_fit(std::size_t width, std::size_t height);

// Empty when the image is large enough for the levels, else what is wrong
// and what to do, to follow the image's name: "is 10 x 12 pixels; it needs
// at least 15 x 15 pixels for 3 levels; use fewer levels (-N 2 fits)".
std::string size_problem(std::size_t width, std::size_t height, int levels);

// Bytes one wavedenoise call needs at its peak, about ten doubles for every
// pixel of every plane of the padded coefficient stacks (measured: 8.5 GB
// for 4096 x 4096 with 6 levels).
std::uint64_t memory_needed(std::size_t width, std::size_t height, int levels);

// Empty when the process has the memory a call needs besides image_bytes
// (the decoded image), else what is wrong and what to do, to follow the
// image's name. The memory available is platform::memory_available(): the
// process's share of a batch of `jobs` workers, WAVEDENOISE_MEMORY_AVAILABLE
// (bytes) or the system's MemAvailable.
std::string memory_problem(std::size_t width, std::size_t height, int levels, std::uint64_t image_bytes = 0,
                           std::size_t jobs = 1);

// One channel: the plane goes to the library as a rows x cols host array of
// values on 0..255, uint8 when as_uint8 (values must then be integers in
// 0..255) and double otherwise, with N as a double scalar. The uint8 result
// comes back as a plane of integers on 0..255. Throws HostError when the
// library raises an error, std::runtime_error when the result is not a
// uint8 array of the input's size.
image::Plane denoise_plane(const LoadedLibrary& lib, const image::Plane& plane, bool as_uint8, int levels);

// Every colour channel of img in turn (grey: one; RGB: three), alpha passed
// through. An 8-bit image is passed as uint8, as a host reading the file
// would; any other image as double, so its 16-bit or float precision reaches
// the denoiser unrounded. The result keeps img's channels and source type.
image::Image denoise_image(const LoadedLibrary& lib, const image::Image& img, int levels);

}  // namespace wd::core
