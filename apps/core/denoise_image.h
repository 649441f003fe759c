// Denoising an image through the library's `wavedenoise`, called by name
// through the loader exactly as any host calls it, y = wavedenoise(x, N),
// with what every front end checks first: the size for the levels, the
// memory of the whole call, and the levels chosen from the noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "standin/loader/loader.h"
#include "wavedenoise/options.hpp"

namespace wd::core {

using wavedenoise::Levels;
using wavedenoise::max_levels;
using wavedenoise::min_levels;
using wavedenoise::min_side_for_levels;

// How a front end's messages name an image and the levels.
struct Subject {
    std::string name;         // "'photo.png'", "x", "the image"
    bool rows_first = false;  // sizes as rows x columns (arrays) rather than width x height (files)
    std::string levels_flag;  // what comes before a count in a hint: "-N ", "levels="
};

// "12 x 10 pixels", or "10 x 12 pixels (rows x columns)".
std::string size_text(const Subject& s, std::size_t width, std::size_t height);

// The most levels an image of this size takes (0 when it is too small for one).
int levels_that_fit(std::size_t width, std::size_t height);

// Empty when the image is large enough for the levels, else what is wrong
// and what to do: "'tiny.png' is 10 x 12 pixels; it needs at least 15 x 15
// pixels for 3 levels; use fewer levels (-N 2 fits)".
std::string size_problem(const Subject& s, std::size_t width, std::size_t height, int levels);

// Bytes the library's call needs at its peak, about ten doubles for every
// pixel of every plane of the padded coefficient stacks (measured: 8.5 GB
// for 4096 x 4096 with 6 levels).
std::uint64_t memory_needed(std::size_t width, std::size_t height, int levels);

// What denoising an image holds at its peak.
struct Footprint {
    std::size_t width = 0, height = 0;
    int channels = 1;  // of the image denoised
    int levels = 1;
    // What the front end holds meanwhile: the image read or converted (the
    // codec's buffers too while a file is decoded), an output buffer.
    std::uint64_t held = 0;
    // The levels are chosen by trial runs, which hold three copies of every
    // colour plane and a result besides.
    bool trial_runs = false;
};

// The library's peak, the result image being filled (or the trial runs'
// planes), the channel in the library's hands as doubles, and what the
// front end holds.
std::uint64_t bytes_needed(const Footprint& f);

// Empty when the process has the memory, else what is wrong and what to
// do. The memory available is platform::memory_available(): the process's
// share of a batch of `jobs` workers, WAVEDENOISE_MEMORY_AVAILABLE (bytes)
// or the system's MemAvailable.
std::string memory_problem(const Subject& s, const Footprint& f, std::size_t jobs = 1);

// The levels an image's size and memory are checked for before its noise
// is known: the levels asked for, or the fewest (1) and the most automatic
// (or best) levels can choose for an image of that size.
int fewest_levels(Levels asked);
int most_levels(Levels asked, std::size_t width, std::size_t height);

// Seeds the host's generator: the given seed, or the state of a freshly
// started host. Every call of the library for an image starts from it.
void seed_generator(std::optional<std::uint32_t> seed);

// The levels of one run.
struct LevelsDecision {
    int levels = 1;             // what the library is called with
    bool automatic = false;     // chosen for the image (auto or best)
    double noise = -1.0;        // the estimate on 0..255; negative when not taken
    bool limited = false;       // automatic: candidates that do not fit the image were left out
    bool nearly_clean = false;  // automatic: the result is likely worse than the input
};

// The levels asked for, or chosen for the image from its noise estimate and
// trial runs of the library (each from the seed's state); the noise is
// estimated when chosen or when `estimate` is set. `planned`, when given, is
// told once the noise is known (before any trial run) of the levels of each
// library call the choice makes (none for levels given).
LevelsDecision decide_levels(const LoadedLibrary& lib, const image::Image& img, Levels asked,
                             std::optional<std::uint32_t> seed, bool estimate = false,
                             const std::function<void(const std::vector<int>&)>& planned = {});

// One channel: the plane goes to the library as a rows x cols host array of
// values on 0..255, uint8 when as_uint8 (values must then be integers in
// 0..255) and double otherwise, with N as a double scalar. The uint8 result
// comes back as a plane of integers on 0..255. Throws HostError when the
// library raises an error, std::runtime_error when the result is not a
// uint8 array of the input's size.
image::Plane denoise_plane(const LoadedLibrary& lib, const image::Plane& plane, bool as_uint8, int levels);

// Every colour channel of img in turn (grey: one; RGB: three), alpha passed
// through, one channel at a time in the library's hands: as uint8 when its
// values are whole numbers 0..255 (the 8-bit images a host reads from a
// file), as doubles otherwise, so 16-bit or float precision reaches the
// denoiser unrounded. The result has img's channels and source type and the
// library's 8-bit values. Throws HostError when the library raises an
// error, std::runtime_error when its result is not a uint8 array of the
// input's size.
image::Image denoise_image(const LoadedLibrary& lib, const image::Image& img, int levels);

}  // namespace wd::core
