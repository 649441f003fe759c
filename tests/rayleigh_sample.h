// A sample of the kind the denoiser fits: 20000 normalised magnitudes drawn
// from a two-law Rayleigh mixture, and the noise parameter s1 taken from the
// mode of its histogram. Shared by the optimiser's tests and benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace wd::test {

struct RayleighSample {
    std::vector<double> vv;
    double s1 = 0.0;
};

// 20000 draws: a Rayleigh of squared scale q1 with probability weight,
// otherwise one of squared scale q2; clipped to [0,1], normalised by the max.
// s1 = (k/256)^2 with k the (1-based) mode bin of a 256-bin histogram.
inline RayleighSample make_rayleigh_sample(double q1, double q2, double weight, unsigned long seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    RayleighSample s;
    s.vv.resize(20000);
    for (double& v : s.vv) {
        const double q = uniform(gen) < weight ? q1 : q2;
        const double u = 1.0 - uniform(gen);  // in (0, 1]
        v = std::min(1.0, std::sqrt(-2.0 * q * std::log(u)));
    }
    const double top = *std::max_element(s.vv.begin(), s.vv.end());
    for (double& v : s.vv) v /= top;
    std::vector<int> hist(256, 0);
    for (double v : s.vv) ++hist[static_cast<std::size_t>(std::min(255.0, std::floor(v * 256.0)))];
    const auto mode = std::max_element(hist.begin(), hist.end()) - hist.begin();
    const double k = static_cast<double>(mode + 1);
    s.s1 = (k / 256.0) * (k / 256.0);
    return s;
}

}  // namespace wd::test
