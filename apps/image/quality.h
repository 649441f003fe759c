// Full-reference quality metrics on grey planes of the 0..255 scale.
#pragma once

#include <functional>

#include "image.h"

namespace wd::image {

// Mean squared difference. Throws std::invalid_argument unless the planes
// have the same, non-zero size.
double mse(const Plane& reference, const Plane& test);

// Peak signal-to-noise ratio in dB, 10 log10(peak^2 / MSE); +infinity for
// identical planes. Same preconditions as mse().
double psnr(const Plane& reference, const Plane& test, double peak = 255.0);

// Mean structural similarity of Wang, Bovik, Sheikh and Simoncelli (2004):
// local statistics under an 11 x 11 Gaussian window of sigma 1.5 (taps
// normalised, borders mirrored half-sample), population variances,
// C1 = (0.01 L)^2 and C2 = (0.03 L)^2, L = data_range. The map is averaged
// away from the 5-pixel border the window overhangs. This is the SSIM of
// scikit-image's structural_similarity(gaussian_weights=True, sigma=1.5,
// use_sample_covariance=False, data_range=255).
// 1 for identical planes. Throws std::invalid_argument unless the planes have
// the same size of at least 11 x 11. `progress`, when given, is told the
// share done (0..1) after each of the five local statistics and at the end.
double ssim(const Plane& reference, const Plane& test, double data_range = 255.0,
            const std::function<void(double)>& progress = {});

}  // namespace wd::image
