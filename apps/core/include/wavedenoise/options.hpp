// What a denoising run takes besides the image, declared once for every
// front end: the command-line tool's options, the C++ API's Options and the
// Python module's keywords are these.
//
// Part of the installed C++ API (included by <wavedenoise/wavedenoise.hpp>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wavedenoise/export.hpp"

namespace wavedenoise {

// The levels a denoising run takes, and the smallest side an image may have
// for a number of levels (15 pixels for 3 levels): the library pads the
// image by one pixel on every side, and the padded image needs 2^(N+1) + 1
// rows and columns.
inline constexpr int min_levels = 1;
inline constexpr int max_levels = 7;
constexpr std::size_t min_side_for_levels(int levels) { return (std::size_t{1} << (levels + 1)) - 1; }

// A number of levels, or one chosen for each image: `automatic` from its
// estimated noise and a trial run of two candidates, `best` from two trial
// runs of each of 1 to 3 levels (about three times the time). An image that
// denoising would make worse is told apart (a warning).
class WAVEDENOISE_API Levels {
public:
    static const Levels automatic;
    static const Levels best;

    constexpr Levels() = default;  // automatic
    // Throws std::invalid_argument unless min_levels <= count <= max_levels.
    Levels(int count);  // NOLINT: 3 is a number of levels wherever Levels is asked for

    bool is_automatic() const { return count_ <= 0; }  // automatic or best
    bool is_best() const { return count_ < 0; }
    int count() const { return count_ > 0 ? count_ : 0; }  // 0 when chosen for each image
    std::string str() const;                               // "auto", "best" or the count

    bool operator==(const Levels& o) const { return count_ == o.count_; }
    bool operator!=(const Levels& o) const { return count_ != o.count_; }

private:
    struct Best {};
    constexpr explicit Levels(Best) : count_(-1) {}
    int count_ = 0;  // 0: automatic, -1: best
};
inline const Levels Levels::automatic{};
inline const Levels Levels::best{Levels::Best{}};

// How the noise of an image behaves. gaussian: additive, one deviation for
// the whole image, as the library models it. poisson: counts whose variance
// is gain * (mean - offset), as a photon-counting sensor gives (read-out
// sigma 0). poisson_gaussian: those counts with Gaussian read-out noise of
// deviation read_sigma besides. The photon models go through a
// variance-stabilising transform (the generalized Anscombe transform)
// before the library and its exact unbiased inverse after it.
enum class NoiseModel { gaussian, poisson, poisson_gaussian };

// "gaussian", "poisson", "poisson-gaussian".
WAVEDENOISE_API std::string_view to_string(NoiseModel model);

struct Options {
    // Wavelet levels, 1 to 7, automatic or best.
    Levels levels;
    // Seed of the host's random generator, set before the image is denoised.
    // Unset: the generator's state in a freshly started host, as the
    // command-line tool uses without --seed; the same image then always
    // gives the same result.
    std::optional<std::uint32_t> seed;
    // The folder the library's exchange file is written in, created when
    // missing and kept afterwards. Empty: a private temporary folder (under
    // $TMPDIR, or /tmp) made for the call and removed after it.
    std::filesystem::path workdir;
    // Threads of the run-time, 1 to 1024; 0: its default (the cores, up to
    // 4). Results are the same for every count.
    int threads = 0;
    // The full scale of the input's samples: they are mapped onto the
    // denoiser's 0..255 by v * 255 / data_range. Unset: 255 for 8-bit
    // samples, 65535 for 16-bit ones and 1.0 for floats (the convention of
    // scikit-image). Finite values outside 0..data_range are saturated; NaN
    // and infinity are refused.
    std::optional<double> data_range;
    // The noise model; gaussian (the default) is the library's own.
    NoiseModel noise = NoiseModel::gaussian;
    // The photon models' parameters in the data's own units (the values as
    // stored: counts of a uint16 image, digital numbers): z = gain *
    // Poisson + Normal(offset, read_sigma^2). Unset: estimated from each
    // image (poisson: offset 0 and read_sigma 0 unless given, the gain
    // estimated). gain > 0, read_sigma >= 0, all finite; read_sigma is
    // for poisson_gaussian only, and none is taken with gaussian.
    std::optional<double> gain;
    std::optional<double> offset;
    std::optional<double> read_sigma;
};

// The most outputs a call of a library function by name may ask for.
inline constexpr int max_nargout = 64;

// The options as text, as a command line or a keyword gives them. Each
// throws std::invalid_argument saying what is wrong and what to do.
WAVEDENOISE_API Levels parse_levels(std::string_view text);       // "auto", "best" or 1..7
WAVEDENOISE_API std::uint32_t parse_seed(std::string_view text);  // 0..4294967295
WAVEDENOISE_API int parse_threads(std::string_view text);         // 1..1024
WAVEDENOISE_API NoiseModel parse_noise(std::string_view text);    // gaussian, poisson, poisson-gaussian
// A number of a noise model's parameter: gain (finite, above 0), offset
// (finite) or read_sigma (finite, 0 or above), named by `what` in messages.
WAVEDENOISE_API double parse_parameter(std::string_view text, std::string_view what);
// Throws std::invalid_argument unless threads is 0 (the default) or 1..1024,
// data_range, when set, is finite and above 0, and the noise model's
// parameters are valid and belong to the model.
WAVEDENOISE_API void check_options(const Options& options);

}  // namespace wavedenoise
