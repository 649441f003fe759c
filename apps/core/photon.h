// Photon-limited noise: images of counts (fluorescence and electron
// microscopy, astronomy, low-light photography) whose noise grows with the
// signal. The library models noise as additive and Gaussian with one sigma for
// the whole image, so a counts image goes through a variance-stabilising
// transform first and back after:
//
//   counts --generalized Anscombe--> stabilised (noise ~1 everywhere)
//          --mapped onto 0..255--> the denoiser --back--> stabilised estimate
//          --exact unbiased inverse--> counts
//
// The noise model is Poisson-Gaussian: a value is z = gain * p + n with p a
// Poisson count of mean lambda and n Gaussian read-out noise of mean offset
// and deviation read_sigma, so E[z] = gain * lambda + offset and
// var[z] = gain * (E[z] - offset) + read_sigma^2. Plain Poisson counts are
// gain 1, offset 0, read_sigma 0.
//
// The transform is the generalized Anscombe transform (Murtagh, Starck and
// Bijaoui 1995) and the inverse the exact unbiased one of Makitalo and Foi
// ("Optimal inversion of the generalized Anscombe transformation for
// Poisson-Gaussian noise", IEEE TIP 2013): the inverse of the map from the
// mean lambda to the expected value of the transform, E[f(z) | lambda], which
// a denoiser of the stabilised image estimates. It is computed here, not
// approximated: E[f(z) | lambda] is summed over the Poisson law with the
// Gaussian part integrated numerically, tabulated with its derivative over
// lambda = 0 .. about 1000 and inverted by cubic Hermite interpolation (error
// below 1e-6 in lambda, measured in tests/photon_test.cpp); above the table
// the asymptotic inverse lambda = D^2 / 4 - 1/8 - sigma^2 takes over, matched
// to the table's last node (its error falls as 1 / lambda^2).
//
// The parameters can be estimated from the image itself (see
// estimate_poisson_gaussian below).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image.h"

namespace wd::core {

// z = gain * Poisson(lambda) + Normal(offset, read_sigma^2), in the data's
// own units (the counts or digital numbers of the file).
struct PoissonGaussian {
    double gain = 1.0;
    double offset = 0.0;
    double read_sigma = 0.0;
};

// The generalized Anscombe transform of one value, in the normalised form
// whose noise has unit variance:
//   f(z) = 2 sqrt(max(0, (z - offset) / gain + 3/8 + (read_sigma / gain)^2)).
// For plain Poisson counts it is Anscombe's 2 sqrt(z + 3/8).
double generalized_anscombe(double z, const PoissonGaussian& p);

// The exact unbiased inverse for one noise model, built once (a few
// milliseconds) and then applied to any number of values.
class AnscombeInverse {
public:
    // Throws std::invalid_argument unless gain > 0, read_sigma >= 0 and
    // all three are finite.
    explicit AnscombeInverse(const PoissonGaussian& p);

    // E[f(z) | lambda]: the expected transform of a value whose Poisson part
    // has mean lambda (>= 0).
    double expected(double lambda) const;

    // The lambda >= 0 whose expected transform is d: 0 for any d at or below
    // expected(0), the least a mean can give.
    double mean_count(double d) const;

    // The mean of the data for a stabilised value d: gain * mean_count(d) +
    // offset, in the data's units.
    double operator()(double d) const { return params_.gain * mean_count(d) + params_.offset; }

    const PoissonGaussian& params() const { return params_; }

private:
    double expected_table(double lambda, double* slope) const;
    double asymptotic(double d) const;

    PoissonGaussian params_;
    double sigma_ = 0.0;         // read_sigma / gain
    std::vector<double> g_;      // E[f | the Poisson count is k], k = 0, 1, ...
    std::vector<double> nodes_;  // lambda of the table's nodes, increasing from 0
    std::vector<double> d_;      // E[f | lambda] at the nodes, increasing
    std::vector<double> slope_;  // d lambda / d E[f] at the nodes
    double top_correction_ = 0;  // the table's last lambda less the asymptotic inverse there
};

// ---- Estimating the parameters from the image ----------------------------

// One level set of the estimate: the pixels whose local mean falls in one
// interval, their mean and the variance of the noise there.
struct LevelSet {
    double mean = 0.0;      // of the 3 x 3 local means
    double variance = 0.0;  // mean square of the detail coefficients
    std::size_t count = 0;  // positions used
    bool clipped = false;   // near enough to a clipping bound that the fit models the clipping
    bool used = true;       // false: left out, its variance far above the line (texture)
    double at_lower = 0.0;  // the share of its pixels stored at the lower clipping bound
    double at_upper = 0.0;  // and at the upper one
    double spread = 0.0;    // the deviation of its pixels' own means about its mean, in the data's units
};

struct PoissonGaussianFit {
    PoissonGaussian params;
    // The variance line in the data's units, var = slope * mean + intercept:
    // slope is the gain and intercept read_sigma^2 - gain * offset. The image
    // determines these two; how the intercept divides into offset and
    // read-out sigma is fixed by what was given (see estimate_poisson_gaussian).
    double slope = 0.0;
    double intercept = 0.0;
    double lower_bound = 0.0;  // the clipping bounds found or given (-inf / +inf: none)
    double upper_bound = 0.0;
    std::vector<LevelSet> sets;
    // How well the image determines them: standard errors from the line's
    // fit, widened by the sets' scatter about it beyond their own noise.
    double gain_error = 0.0;           // 0 when the gain was given
    double read_variance_error = 0.0;  // of read_sigma^2; 0 when read_sigma was given
    // Read-out noise that is a small part of the photon noise over the
    // image's range barely moves the variance line: its variance is then
    // within 2 errors of 0 (read_sigma_resolved false), and the image allows
    // any read_sigma from 0 to read_sigma_upper (= sqrt(read_sigma^2 + 2
    // errors)). Give the read-out sigma (a dark frame's deviation) when it
    // matters there.
    double read_sigma_upper = 0.0;
    bool read_sigma_resolved = true;
};

// What the caller knows already: any of the three may be given and is held
// fixed; the others are estimated.
struct NoiseParameters {
    std::optional<double> gain;
    std::optional<double> offset;
    std::optional<double> read_sigma;
    // The values at which the data were clipped (a sensor's floor, its
    // saturation, the range of the file's type). Not given: a bound is the
    // image's least (greatest) value when at least 0.1 % of its pixels sit
    // exactly there, else none.
    std::optional<double> lower_bound;
    std::optional<double> upper_bound;

    bool complete() const { return gain && offset && read_sigma; }
};

// Estimates the Poisson-Gaussian parameters of a counts plane from the plane
// itself, after Foi, Trimeche, Katkovnik and Egiazarian, "Practical
// Poissonian-Gaussian noise modeling and fitting for single-image raw-data"
// (IEEE TIP 2008):
//  1. At every position, the local mean over 3 x 3 pixels and the detail
//     coefficient of the separable second difference [1 -2 1]' [1 -2 1] / 6
//     (unit norm: white noise keeps its variance; zero on any signal that is
//     linear along rows or along columns).
//  2. Positions on edges and texture are left out: those where the mean
//     square of the detail at the 16 positions 3 pixels away (which share no
//     pixel with this position's coefficient, so the choice does not select
//     its noise) exceeds 3 times the level set's robust noise variance.
//  3. The remaining positions are sorted by local mean into level sets of
//     equal size (8 to 200, at least 1500 positions each); each gives a mean
//     (of 3 x 3 means weighted as the details weigh the pixels' noise), a
//     noise variance (the mean square of its details) and the spread of its
//     pixels' own means (that of the local means less their noise).
//  4. The variance line is fitted to the level sets by maximum likelihood
//     (sample variances are scaled chi-square: iteratively reweighted least
//     squares). Level sets within 6 deviations of a clipping bound are then
//     fitted with the clipped model: the mean and variance of the clipped
//     Poisson-Gaussian law, computed exactly (by summing the Poisson law of
//     clipped normals) near the lower bound and by the clipped normal law
//     elsewhere, averaged over the set's spread of means (a set mixes pixels
//     of different means: its share at a bound is above that of its mean);
//     the likelihood over all level sets is maximised by Nelder-Mead from
//     the line's fit.
// What the image cannot determine: the line needs level sets over a range of
// means, so on a mostly flat image (nearly all of it one level, whatever its
// fine texture) the slope trades against the intercept and the gain can be
// far off while the variance over the image's own range is right; read-out
// noise that is a small part of the photon noise over the image's range is
// not identifiable (read_sigma_resolved false, read_sigma_upper the most the
// image allows). Fine texture that passes the smoothness tests raises the
// variance of the level sets it covers and with it the gain.
// The image fixes the line's slope (the gain) and intercept (read_sigma^2 -
// gain * offset). Given neither offset nor read-out sigma, a non-negative
// intercept is read-out noise over offset 0 (data whose black level was
// subtracted) and a negative one an offset of -intercept / gain with no
// read-out noise; give the offset (a dark frame's mean, the camera's black
// level) when both are present. Throws std::runtime_error, saying what to
// give instead, when the plane is too small (under 16 x 16), when it has
// too few usable positions or too narrow a range of intensities to fit a
// line, or when its noise does not grow with the signal.
PoissonGaussianFit estimate_poisson_gaussian(const image::Plane& counts, const NoiseParameters& known = {});

// ---- The stabilised image on the library's 0..255 scale --------------------

// The stabilised values [low, high] mapped linearly onto [margin, 255 -
// margin]. The library's result is an 8-bit image, so this mapping sets the
// quantisation that the inverse sees: one grey level is 1 / scale of the
// stabilised scale, whose noise deviation is 1 (bench/RESULTS.md, "photon
// noise", measures what it costs at each peak count).
struct GreyMapping {
    static constexpr double margin = 8.0;  // room for the library's result to sit up to N grey levels high
    double low = 0.0;
    double scale = 1.0;  // grey levels per stabilised unit

    double to_grey(double d) const { return margin + (d - low) * scale; }
    double from_grey(double v) const { return (v - margin) / scale + low; }
};

// The mapping for a stabilised plane: its least and greatest values, but no
// further than 3 noise deviations beyond its 0.1 % and 99.9 % quantiles, so
// that a few hot or dead pixels do not take the grey levels from the rest
// (they are clamped). A plane of one value gets a range of 1 around it.
GreyMapping grey_mapping(const image::Plane& stabilised);

// ---- The whole path ------------------------------------------------------

// A plane on 0..255 in, its denoised version on 0..255 out (the library's
// uint8 result), of the same size.
using GreyDenoiser = std::function<image::Plane(const image::Plane&)>;

// A counts plane made ready for the denoiser, with what restore needs.
struct Stabilised {
    PoissonGaussian params;
    std::optional<PoissonGaussianFit> fit;  // when anything was estimated
    GreyMapping mapping;
    image::Plane grey;  // on 0..255: what the denoiser gets
};

// The parameters (the given ones, the others estimated), the transform and
// the mapping onto 0..255. Throws std::invalid_argument for an empty plane,
// a non-finite value or an invalid given parameter; the estimator's errors
// as estimate_poisson_gaussian.
Stabilised stabilise(const image::Plane& counts, const NoiseParameters& known = {});

// Back from the denoiser's 0..255 result to counts. Whatever uniform shift
// the denoiser added to the plane's mean is taken out first (the library's
// result is N grey levels above its input; an unbiased inverse needs an
// unbiased estimate of the stabilised mean), then the grey levels go back to
// the stabilised scale and through the exact unbiased inverse. Values are
// rounded and clamped to the range of an integer type (0..255 for uint8,
// 0..65535 for uint16) and left as they are for float32. Throws
// std::invalid_argument when denoised is not of the grey plane's size.
image::Plane restore(const Stabilised& s, const image::Plane& denoised, image::SampleType type);

struct PhotonResult {
    image::Plane counts;
    Stabilised stabilised;  // the parameters used, the fit and the mapping (the grey plane is dropped)
    double shift = 0.0;     // the grey levels taken out of the denoiser's result
};

// restore(stabilise(counts, known), denoise(grey), type): a counts plane in
// the data's own range and type back.
PhotonResult denoise_counts(const image::Plane& counts, const NoiseParameters& known, const GreyDenoiser& denoise,
                            image::SampleType type);

// The uniform shift restore takes out: the mean of denoised less the mean of grey.
double grey_shift(const image::Plane& grey, const image::Plane& denoised);

// "gain 2.01, offset 0, read-out sigma 3.05": the parameters for -v and the
// reports.
std::string describe(const PoissonGaussian& p);

}  // namespace wd::core
