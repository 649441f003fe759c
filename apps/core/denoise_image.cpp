/*
 * Runs the loaded library's wavedenoise over an image one colour channel at a time, and plans that
 * work: whether the image is large enough, how much memory it takes and how many levels to use.
 * The size and memory checks return an empty string when all is well and a message for the user
 * otherwise. decide_levels settles the level count, through trial runs of denoise_plane when the
 * choice is automatic, and denoise_image builds the result with a given count. Both draw on one
 * shared random generator, which the trials reset before a call and denoise_image leaves as it
 * finds it.
 */
#include "apps/core/denoise_image.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "apps/core/auto_levels.h"
#include "standin/platform/platform.h"
#include "standin/runtime/array.h"
#include "standin/runtime/services.h"
#include "standin/runtime/threads.h"

namespace wd::core {

namespace {

// Sums and products of sizes stick at UINT64_MAX, so an enormous image compares as too large
// instead of wrapping round to a small need.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Tests by division, since the product itself could already have wrapped: for a = 2^33 the largest
// b allowed is 2^31 - 1, and b = 2^31 saturates. The zero test comes first because a is the
// divisor.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

std::string level_count(int n) { return std::to_string(n) + (n == 1 ? " level" : " levels"); }

// Whether channel k of img holds whole numbers 0..255 only.
bool whole_bytes(const image::Image& img, int k) {
    const auto s = img.samples();
    const auto stride = static_cast<std::size_t>(img.channels());
    for (std::size_t i = static_cast<std::size_t>(k); i < s.size(); i += stride) {
        const float v = s[i];
        // Written as a negated conjunction so that NaN, which fails every comparison, counts as
        // not whole.
        if (!(v >= 0.0f && v <= 255.0f && v == std::floor(v))) return false;
    }
    return true;
}

// f(r, c) for every pixel, in bands of 64 columns on the run-time's threads:
// within a band the rows go in order, so both the image's rows and the
// host's columns are read and written a cache line at a time.
template <class F>
void each_pixel(std::size_t rows, std::size_t cols, F f) {
    constexpr std::size_t band = 64;
    auto bands = [&](std::size_t b0, std::size_t b1) {
        const std::size_t c1 = std::min(cols, b1 * band);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = b0 * band; c < c1; ++c) f(r, c);
    };
    // The count rounds up: 130 columns make 3 bands, the last holding columns 128 and 129. Bands
    // run concurrently, so f may write only to places that belong to its own (r, c).
    parallel_for((cols + band - 1) / band, rows * band, bands);
}

}  // namespace

std::string size_text(const Subject& s, std::size_t width, std::size_t height) {
    return s.rows_first ? std::to_string(height) + " x " + std::to_string(width) + " pixels (rows x columns)"
                        : std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// The shorter side decides. Counts up from 1 and stops at the first level that does not fit, so 0
// means that not even one level does.
int levels_that_fit(std::size_t width, std::size_t height) {
    int n = 0;
    while (n < max_levels && min_side_for_levels(n + 1) <= std::min(width, height)) ++n;
    return n;
}

std::string size_problem(const Subject& s, std::size_t width, std::size_t height, int levels) {
    const std::size_t need = min_side_for_levels(levels);
    if (width >= need && height >= need) return {};
    const int fit = levels_that_fit(width, height);
    return s.name + " is " + size_text(s, width, height) + "; it needs at least " + std::to_string(need) + " x " +
           std::to_string(need) + " pixels for " + level_count(levels) + "; " +
           (fit > 0 ? "use fewer levels (" + s.levels_flag + std::to_string(fit) + " fits)"
                    : "it is too small to denoise");
}

std::uint64_t memory_needed(std::size_t width, std::size_t height, int levels) {
    // For 510 x 510 pixels and 3 levels: 512 * 512 * 80 * 4 bytes, which is 80 MiB.
    const std::uint64_t pixels = saturating_mul(saturating_add(width, 2), saturating_add(height, 2));
    return saturating_mul(saturating_mul(pixels, 80), static_cast<std::uint64_t>(levels + 1));
}

std::uint64_t bytes_needed(const Footprint& f) {
    const std::uint64_t pixels = saturating_mul(f.width, f.height);
    // The result image holds 4-byte floats, alpha included.
    std::uint64_t result = saturating_mul(saturating_mul(pixels, static_cast<std::uint64_t>(f.channels)), 4);
    if (f.trial_runs) {
        const auto colour =
            static_cast<std::uint64_t>(f.channels == 2 || f.channels == 4 ? f.channels - 1 : f.channels);
        // Trial runs hold three sets of colour planes in doubles (the originals, the noisier
        // copies and the targets) plus one denoised plane. They are gone before the result is
        // built, so the larger of the two counts, not their sum: 1000 x 1000 RGB takes 80 MB for
        // trials against 12 MB for the result.
        result = std::max(
            result, saturating_add(saturating_mul(saturating_mul(pixels, colour), 3 * 8), saturating_mul(pixels, 8)));
    }
    // One input channel at its widest, as doubles; denoise_image holds one at a time.
    const std::uint64_t channel = saturating_mul(pixels, 8);
    return saturating_add(saturating_add(memory_needed(f.width, f.height, f.levels), result),
                          saturating_add(channel, f.held));
}

std::string memory_problem(const Subject& s, const Footprint& f, std::size_t jobs) {
    const std::uint64_t need = bytes_needed(f);
    const std::optional<std::uint64_t> have = platform::memory_available();
    // When the available memory cannot be determined, the image is let through. The number of jobs
    // changes only the wording, not this comparison.
    if (!have || need <= *have) return {};
    return s.name + " is " + size_text(s, f.width, f.height) + "; denoising it with " + level_count(f.levels) +
           " needs about " + platform::memory_text(need) + " of memory and " + platform::memory_text(*have) +
           " are available" + (jobs > 1 ? " to each of the " + std::to_string(jobs) + " jobs" : "") +
           (jobs > 1 ? "; use fewer levels, a smaller image or fewer jobs" : "; use fewer levels or a smaller image");
}

int fewest_levels(Levels asked) { return asked.is_automatic() ? min_levels : asked.count(); }

namespace {

LevelMethod method_of(Levels asked) { return asked.is_best() ? LevelMethod::best : LevelMethod::automatic; }

}  // namespace

int most_levels(Levels asked, std::size_t width, std::size_t height) {
    if (!asked.is_automatic()) return asked.count();
    // The outer max wins when fewer than min_levels fit, so the answer never drops below
    // min_levels and size_problem still has to be asked about it.
    return std::max(min_levels, std::min(most_automatic_levels(method_of(asked)), levels_that_fit(width, height)));
}

void seed_generator(std::optional<std::uint32_t> seed) { default_services().seed(seed.value_or(fresh_seed)); }

LevelsDecision decide_levels(const LoadedLibrary& lib, const image::Image& img, Levels asked,
                             std::optional<std::uint32_t> seed, bool estimate,
                             const std::function<void(const std::vector<int>&)>& planned) {
    LevelsDecision d;
    d.automatic = asked.is_automatic();
    if (d.automatic || estimate) d.noise = estimate_noise(img);
    if (!d.automatic) {
        // The callback gets its list in both cases, empty here because a fixed count needs no
        // trials.
        if (planned) planned({});
        d.levels = asked.count();
        return d;
    }
    const int fit = levels_that_fit(img.width(), img.height());
    // Takes the same noise, method and limit as choose_levels below; they must stay the same for
    // the announced calls to match those made.
    if (planned) planned(trial_calls(d.noise, method_of(asked), fit, img.colour_channels()));
    const LevelChoice choice = choose_levels(img, d.noise, method_of(asked), fit, [&](const image::Plane& p, int n) {
        // Reseeding before every trial gives all candidates the same random state, so their errors
        // differ by the levels and not by the draws.
        seed_generator(seed);
        // Never as bytes: the perturbed planes hold fractions and can leave 0..255.
        return denoise_plane(lib, p, false, n);
    });
    d.levels = std::max(min_levels, std::min(choice.levels, fit));
    d.limited = choice.limited;
    d.nearly_clean = choice.below_useful;
    return d;
}

// The plane's data goes in and comes back in its stored order, without transposing. With as_uint8
// the values must already be whole numbers in 0..255, since the cast drops fractions and is
// undefined outside that range.
image::Plane denoise_plane(const LoadedLibrary& lib, const image::Plane& plane, bool as_uint8, int levels) {
    // An 8-bit plane goes in as bytes, an eighth of the room of doubles.
    Owned x = hold(as_uint8 ? create_bytes(mxUINT8_CLASS, Shape(plane.rows, plane.cols))
                            : create_double(Shape(plane.rows, plane.cols), plane.data));
    if (as_uint8 && !plane.data.empty())
        std::transform(plane.data.begin(), plane.data.end(), x->re->bytes(),
                       [](double v) { return static_cast<std::uint8_t>(v); });
    Owned n = hold(create_scalar(levels));
    mxArray* in[2] = {x.get(), n.get()};
    mxArray* out[1] = {nullptr};
    lib.call("wavedenoise", 1, out, 2, in);
    // Owned before it is checked, so a result that is refused below is still released when the
    // exception leaves.
    Owned y = hold(out[0]);
    if (!y || is_marker(y.get())) throw std::runtime_error("the library's wavedenoise returned no result");
    if (y->cls != mxUINT8_CLASS || y->complex() || y->shape != Shape(plane.rows, plane.cols))
        throw std::runtime_error("the library's wavedenoise returned a " + y->shape.str() + " " + class_name(y->cls) +
                                 " array, not a " + Shape(plane.rows, plane.cols).str() + " uint8 one");
    image::Plane result(plane.rows, plane.cols);
    // Read as they are stored (bytes for a large result), nothing widened.
    read_real(y.get(), 0, y->numel(), result.data.data());
    return result;
}

// Does not seed the generator, so a repeatable result depends on calling seed_generator first;
// trial runs leave it in a used state.
image::Image denoise_image(const LoadedLibrary& lib, const image::Image& img, int levels) {
    const std::size_t rows = img.height(), cols = img.width();
    const auto stride = static_cast<std::size_t>(img.channels());
    image::Image out(cols, rows, img.channels(), img.source());
    out.metadata() = img.metadata();
    const auto in = img.samples();
    const auto put = out.samples();
    // Alpha is the last sample of a pixel and is copied unchanged, never denoised.
    if (img.has_alpha())
        for (std::size_t i = stride - 1; i < in.size(); i += stride) put[i] = in[i];

    for (int k = 0; k < img.colour_channels(); ++k) {
        // The plane column-major, as the host holds it; an 8-bit one as
        // bytes, an eighth of the room of doubles.
        const bool bytes = whole_bytes(img, k);
        Owned x =
            hold(bytes ? create_bytes(mxUINT8_CLASS, Shape(rows, cols)) : create(mxDOUBLE_CLASS, Shape(rows, cols)));
        const std::size_t at = static_cast<std::size_t>(k);
        if (bytes) {
            std::uint8_t* b = x->re->bytes();
            each_pixel(rows, cols, [&](std::size_t r, std::size_t c) {
                // Turns interleaved rows into one column-major plane. With 2 rows, 3 columns and 4
                // channels, channel 1 of the pixel at row 1, column 2 is read from in[21] and
                // stored in b[5].
                b[r + c * rows] = static_cast<std::uint8_t>(in[(r * cols + c) * stride + at]);
            });
        } else {
            double* d = x->writable_real();
            each_pixel(rows, cols,
                       [&](std::size_t r, std::size_t c) { d[r + c * rows] = in[(r * cols + c) * stride + at]; });
        }
        Owned n = hold(create_scalar(levels));
        mxArray* args[2] = {x.get(), n.get()};
        mxArray* res[1] = {nullptr};
        lib.call("wavedenoise", 1, res, 2, args);
        Owned y = hold(res[0]);
        // The input plane is finished with once the call returns; dropping it here frees its room
        // before the result is copied out.
        x.reset();
        if (!y || is_marker(y.get())) throw std::runtime_error("the library's wavedenoise returned no result");
        if (y->cls != mxUINT8_CLASS || y->complex() || y->shape != Shape(rows, cols))
            throw std::runtime_error("the library's wavedenoise returned a " + y->shape.str() + " " +
                                     class_name(y->cls) + " array, not a " + Shape(rows, cols).str() + " uint8 one");
        // Read as they are stored: a large uint8 result's bytes as bytes.
        with_real_values(y.get(), [&](const auto* v) {
            each_pixel(rows, cols, [&](std::size_t r, std::size_t c) {
                put[(r * cols + c) * stride + at] = static_cast<float>(v[r + c * rows]);
            });
        });
    }
    return out;
}

}  // namespace wd::core
