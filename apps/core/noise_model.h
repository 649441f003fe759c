// Denoising under a photon noise model (Options::noise poisson or
// poisson-gaussian): each colour channel's counts go through the
// generalized Anscombe transform onto the library's 0..255 scale, the
// library denoises them, and the exact unbiased inverse brings its result
// back to counts in the data's own range (photon.h). What every front end
// calls when the noise model is not gaussian.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/core/denoise_image.h"
#include "apps/core/photon.h"
#include "image.h"
#include "wavedenoise/options.hpp"

namespace wd::core {

using wavedenoise::NoiseModel;

// What the model of one colour channel was.
struct ChannelNoise {
    PoissonGaussian params;
    bool estimated = false;                 // any parameter came from the image
    std::optional<PoissonGaussianFit> fit;  // when estimated
};

struct NoiseModelOutcome {
    NoiseModel model = NoiseModel::gaussian;
    std::vector<ChannelNoise> channels;  // one per colour channel
    LevelsDecision levels;
};

// The parameters given by the options, with what the model fixes: poisson
// has no read-out noise and, unless given, offset 0.
NoiseParameters known_parameters(const wavedenoise::Options& o);

// "poisson-gaussian: gain 2.01, offset 0, read-out sigma 3.05 (estimated)",
// the channels' parameters one after another when they differ.
std::string describe(const NoiseModelOutcome& o);

// Extra bytes the photon path holds besides what bytes_needed counts: the
// counts, the stabilised plane on 0..255 and the restored plane, as
// doubles, for every colour channel.
std::uint64_t noise_model_bytes(std::size_t width, std::size_t height, int colour_channels);

// img on the 0..255 scale (as read or from scaled_image), whose values are
// the data times 255 / range: each colour channel stabilised, the levels
// decided on the stabilised image (o.levels), the generator seeded with
// o.seed, every channel denoised and restored, alpha passed through. The
// result is on the same 0..255 scale in img's source type, at the data's
// own precision (counts of integer types whole numbers of the type's
// range). Throws std::invalid_argument when the parameters cannot be
// estimated ("its photon noise cannot be modelled: ...", saying what to
// give instead; the caller names the image before it), HostError when the
// library fails.
image::Image denoise_with_model(const LoadedLibrary& lib, const image::Image& img, double range,
                                const wavedenoise::Options& o, NoiseModelOutcome* outcome = nullptr);

}  // namespace wd::core
