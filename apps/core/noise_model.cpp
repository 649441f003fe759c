/*
 * Works in two passes over the colour planes. The first turns each plane back into data units and
 * stabilises it, after which the results are merged so that one choice of levels serves every
 * channel. The second denoises and restores channel by channel, using the parameters and grey
 * mapping kept in each Stabilised.
 */
#include "apps/core/noise_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace wd::core {

NoiseParameters known_parameters(const wavedenoise::Options& o) {
    NoiseParameters k;
    k.gain = o.gain;
    k.offset = o.offset;
    k.read_sigma = o.read_sigma;
    // Overrides a read_sigma from the options, so under poisson only a missing gain is left to
    // estimate.
    if (o.noise == NoiseModel::poisson) {
        k.read_sigma = 0.0;
        if (!k.offset) k.offset = 0.0;
    }
    return k;
}

std::string describe(const NoiseModelOutcome& o) {
    std::string text(wavedenoise::to_string(o.model));
    text += ": ";
    // The comparison is exact, and front() is reached only inside the loop, so an outcome without
    // channels is fine.
    bool same = true;
    for (const ChannelNoise& c : o.channels)
        same = same && c.params.gain == o.channels.front().params.gain &&
               c.params.offset == o.channels.front().params.offset &&
               c.params.read_sigma == o.channels.front().params.read_sigma;
    const bool estimated = std::any_of(o.channels.begin(), o.channels.end(), [](const auto& c) { return c.estimated; });
    for (std::size_t k = 0; k < o.channels.size(); ++k) {
        if (same && k > 0) break;
        if (k > 0) text += "; ";
        if (!same) text += "channel " + std::to_string(k + 1) + " ";
        text += describe(o.channels[k].params);
    }
    return text + (estimated ? " (estimated)" : " (given)");
}

// Starting from a 64-bit factor keeps the whole product in 64 bits: 1000 x 1000 with 3 channels
// gives 72,000,000.
std::uint64_t noise_model_bytes(std::size_t width, std::size_t height, int colour_channels) {
    return std::uint64_t{width} * height * static_cast<std::uint64_t>(std::max(colour_channels, 1)) * 3 *
           sizeof(double);
}

image::Image denoise_with_model(const LoadedLibrary& lib, const image::Image& img, double range,
                                const wavedenoise::Options& o, NoiseModelOutcome* outcome) {
    if (o.noise == NoiseModel::gaussian) throw std::invalid_argument("the gaussian model has no photon path");
    const NoiseParameters known = known_parameters(o);
    const bool whole = img.source() != image::SampleType::float32;
    std::vector<image::Plane> planes = image::colour_planes(img);
    std::vector<Stabilised> stabilised;
    for (image::Plane& p : planes) {
        // Back to the data's units: the values as stored.
        for (double& v : p.data) {
            v = range == 255.0 ? v : v * range / 255.0;
            // A 16-bit 1000 arrives as about 3.891; rounding removes the scaling error, so the
            // estimator still recognises integer data and values piled up at a bound.
            if (whole) v = std::round(v);
        }
        try {
            stabilised.push_back(stabilise(p, known));
        } catch (const std::exception& e) {
            throw std::invalid_argument("its photon noise cannot be modelled: " + std::string(e.what()));
        }
        p = image::Plane();
    }
    NoiseModelOutcome result;
    result.model = o.noise;
    {
        // This scope frees the copied planes before denoising starts.
        std::vector<image::Plane> greys;
        for (const Stabilised& s : stabilised) greys.push_back(s.grey);
        const image::Image grey = image::merge_planes(greys, image::SampleType::float32);
        result.levels = decide_levels(lib, grey, o.levels, o.seed);
    }
    // Seeded after the level decision and once for all channels, so channel order matters.
    seed_generator(o.seed);
    std::vector<image::Plane> back;
    for (Stabilised& s : stabilised) {
        const image::Plane denoised = denoise_plane(lib, s.grey, false, result.levels.levels);
        image::Plane counts = restore(s, denoised, img.source());
        for (double& v : counts.data) v = range == 255.0 ? v : v * 255.0 / range;
        back.push_back(std::move(counts));
        // Freed only now because restore compares the denoised plane with s.grey to remove the
        // mean shift.
        s.grey = image::Plane();
        result.channels.push_back({s.params, s.fit.has_value(), std::move(s.fit)});
    }
    image::Image out = image::replace_colour(img, back);
    out.set_source(img.source());
    if (outcome) *outcome = std::move(result);
    return out;
}

}  // namespace wd::core
