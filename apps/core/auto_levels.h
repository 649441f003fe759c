// The noise estimate of an image and the number of levels chosen for it
// (`denoise -N auto` and `-N best`). The constants were tuned by
// bench/auto_levels.py on its tuning images and checked on images it never
// tuned on (bench/RESULTS.md, "Automatic levels").
#pragma once

#include <functional>
#include <vector>

#include "image.h"

namespace wd::core {

// The standard deviation of white Gaussian noise in a plane, on its own
// scale, from the finest diagonal Haar detail of its 2 x 2 blocks
// (orthonormal):
// - blocks within a pixel of a saturated pixel (at the plane's lowest or
//   highest value) are left out, and so are blocks whose neighbourhood mean
//   lies within 2 sigma of a bound that pixels sit at: noise clipped at 0 or
//   255 would read low there;
// - of the rest, only blocks whose horizontal and vertical detail energy over
//   their 3 x 3 blocks is what noise alone gives (below its 99th percentile at
//   the current estimate) are kept, so edges and texture drop out; in noise
//   the diagonal detail does not depend on the other two, so this choice
//   does not bias it; four rounds refine the estimate;
// - the median absolute diagonal detail of those blocks / 0.6745, the median
//   interpolated within its step for an integer plane (whose details are
//   multiples of 0.5), so the estimate moves smoothly with the noise.
// 0 for a plane smaller than 2 x 2 or without variation.
double estimate_noise(const image::Plane& plane);

// The mean of the estimates of the colour channels (alpha is not looked at).
double estimate_noise(const image::Image& img);

// Denoises one plane (values on 0..255, not necessarily integers) with the
// given number of levels, from the same generator state at every call, and
// returns the result as the library gives it. The choice calls it on
// perturbed copies of the image's planes.
using PlaneDenoiser = std::function<image::Plane(const image::Plane& plane, int levels)>;

enum class LevelMethod {
    automatic,  // -N auto: two candidate levels, one perturbed run each
    best,       // -N best: 1 to 3 levels, two perturbed runs each
};

struct LevelChoice {
    int levels = 1;
    // The result is likely worse than the input: its estimated error is
    // above the input's noise, or no noise was found at all.
    bool below_useful = false;
    // The estimated mean squared error of the chosen result, per sample;
    // 0 when no run was made.
    double risk = 0.0;
    // Candidates above `most` were left out.
    bool limited = false;
};

// The levels whose result has the least estimated mean squared error
// against the clean image, among the method's candidates that are at most
// `most` (from 1). The error of N levels is estimated by recorruption: with
// z white Gaussian noise of the estimated sigma, drawn from a fixed seed,
// the image plus 0.3 z is denoised and compared with the image minus z / 0.3;
// the two carry independent noise, so the mean of their squared difference
// less sigma^2 and less the mean of (z / 0.3)^2 estimates the error of
// denoising (at a noise 1.04 times the image's). Each candidate costs one denoising call of every
// colour plane per draw. An image without noise (sigma 0) gets 1 level and
// no run.
LevelChoice choose_levels(const image::Image& img, double sigma, LevelMethod method, int most,
                          const PlaneDenoiser& denoise);

// The levels of each denoising call choose_levels makes, in order, for an
// image of `planes` colour planes (empty when it makes none): what a
// progress bar needs to weigh the trial runs before they start.
std::vector<int> trial_calls(double sigma, LevelMethod method, int most, int planes);

// The most levels a method considers (what an image must have room and
// memory for before its noise is known).
int most_automatic_levels(LevelMethod method = LevelMethod::best);

}  // namespace wd::core
