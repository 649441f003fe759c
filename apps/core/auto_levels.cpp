#include "apps/core/auto_levels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sample_image.h"

namespace wd::core {

namespace {

// The share of the recorrupting noise added to the image; the image less
// z / alpha is the target. Small, so the denoiser sees nearly the image's
// own noise (1.04 times it).
constexpr double alpha = 0.3;
// Below this estimate the candidates of -N auto are 1 and 2 levels, above it
// 2 and 3 (the best levels of the tuning images, bench/RESULTS.md).
constexpr double two_or_three_from = 25.0;

struct Plan {
    std::vector<int> candidates;
    int draws;
};

Plan plan_for(LevelMethod method, double sigma) {
    if (method == LevelMethod::best) return {{1, 2, 3}, 2};
    return {sigma < two_or_three_from ? std::vector<int>{1, 2} : std::vector<int>{2, 3}, 1};
}

}  // namespace

int most_automatic_levels(LevelMethod method) {
    const Plan quiet = plan_for(method, 0.0), loud = plan_for(method, two_or_three_from);
    return std::max(quiet.candidates.back(), loud.candidates.back());
}

std::vector<int> trial_calls(double sigma, LevelMethod method, int most, int planes) {
    std::vector<int> calls;
    if (!(sigma > 0.0)) return calls;
    Plan plan = plan_for(method, sigma);
    std::erase_if(plan.candidates, [&](int n) { return n > std::max(most, 1); });
    if (plan.candidates.empty()) plan.candidates.push_back(1);
    for (int draw = 0; draw < plan.draws; ++draw)
        for (int n : plan.candidates) calls.insert(calls.end(), static_cast<std::size_t>(std::max(planes, 0)), n);
    return calls;
}

LevelChoice choose_levels(const image::Image& img, double sigma, LevelMethod method, int most,
                          const PlaneDenoiser& denoise) {
    if (!(sigma > 0.0)) return {1, true, 0.0, false};
    const std::vector<image::Plane> planes = image::colour_planes(img);
    Plan plan = plan_for(method, sigma);
    const bool limited = std::erase_if(plan.candidates, [&](int n) { return n > std::max(most, 1); }) > 0;
    if (plan.candidates.empty()) plan.candidates.push_back(1);

    std::vector<double> risk(plan.candidates.size(), 0.0);
    std::size_t samples = 0;
    for (const image::Plane& p : planes) samples += p.size();
    for (int draw = 0; draw < plan.draws; ++draw) {
        // One noise field per draw, the same for every candidate, so that the
        // candidates differ by their levels alone.
        image::GaussianSource source(0x5eed0000u + static_cast<std::uint64_t>(draw));
        std::vector<image::Plane> noisier, target;
        double drawn = 0.0;  // the sum of z^2
        for (const image::Plane& p : planes) {
            image::Plane up(p.rows, p.cols), down(p.rows, p.cols);
            for (std::size_t i = 0; i < p.size(); ++i) {
                const double z = sigma * source.next();
                drawn += z * z;
                up.data[i] = p.data[i] + alpha * z;
                down.data[i] = p.data[i] - z / alpha;
            }
            noisier.push_back(std::move(up));
            target.push_back(std::move(down));
        }
        for (std::size_t k = 0; k < plan.candidates.size(); ++k) {
            double sum = 0.0;
            for (std::size_t c = 0; c < planes.size(); ++c) {
                const image::Plane f = denoise(noisier[c], plan.candidates[k]);
                for (std::size_t i = 0; i < f.size(); ++i) {
                    const double d = f.data[i] - target[c].data[i];
                    sum += d * d;
                }
            }
            // The z drawn are known: their own square is taken out, not its
            // expectation, which steadies the estimate on small images.
            risk[k] += (sum - drawn / (alpha * alpha)) / static_cast<double>(samples) - sigma * sigma;
        }
    }
    const std::size_t best = static_cast<std::size_t>(std::min_element(risk.begin(), risk.end()) - risk.begin());
    LevelChoice choice;
    choice.levels = plan.candidates[best];
    choice.risk = risk[best] / plan.draws;
    choice.limited = limited;
    // Worse than the noisier copy's own error, sigma^2 (1 + alpha^2), by more
    // than twice the estimate's spread: its largest part, the product of the
    // image's noise and z / alpha, has a deviation of 2 sigma^2 / alpha over
    // the square root of the samples (a 64 x 48 image: 0.24 sigma^2).
    const double spread = 2.0 * sigma * sigma / alpha / std::sqrt(static_cast<double>(samples * plan.draws));
    choice.below_useful = choice.risk > sigma * sigma * (1.0 + alpha * alpha) + 2.0 * spread;
    return choice;
}

}  // namespace wd::core
