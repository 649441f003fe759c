/*
 * Spreads sample points over the unit cube and, once they have values, picks the samples from
 * which local searches start. Up to three variables get a grid of cell centres, more get a
 * low-discrepancy sequence; nothing is random, so equal arguments give equal points. The selection
 * drops a sample with a clearly better one inside the given radius and ranks the rest by value,
 * spreading ties apart.
 */
#include "standin/functions/optimizer/start_design.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace wd::optim::detail {

Mat grid_points(size_t n, int m, bool ends) {
    Mat pts;
    size_t total = 1;
    for (size_t j = 0; j < n; ++j) total *= static_cast<size_t>(m);
    // Reads idx as an n-digit number in base m, lowest digit first: with n = 2, m = 3 and no ends,
    // idx 5 has digits 2 and 1, giving (2.5/3, 1.5/3).
    for (size_t idx = 0; idx < total; ++idx) {
        Vec p(n);
        size_t rest = idx;
        for (size_t j = 0; j < n; ++j) {
            const double k = static_cast<double>(rest % static_cast<size_t>(m));
            p[j] = ends ? k / (m - 1) : (k + 0.5) / m;
            rest /= static_cast<size_t>(m);
        }
        pts.push_back(std::move(p));
    }
    return pts;
}

Mat design_points(size_t n, int budget) {
    Mat pts;
    if (n <= 3) {
        const int per_dim[] = {0, 21, 3, 5};
        // Shrinks until the whole grid fits: a budget of 30 in three variables goes 125, 64, 27
        // and stops at m = 3. It never goes below 2, so three variables give at least 8 points
        // even on a smaller budget.
        int m = per_dim[n];
        while (m > 2 && std::pow(m, static_cast<double>(n)) > budget) --m;
        return grid_points(n, m, false);
    }
    static const int primes[] = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};
    const int count = std::max(2, std::min(budget, 20 * static_cast<int>(n) + 40));
    // Index 0 of the sequence would be the corner at the origin, so the centre takes its place and
    // the loop starts at 1.
    pts.emplace_back(n, 0.5);
    for (int i = 1; i < count; ++i) {
        Vec p(n);
        for (size_t j = 0; j < n; ++j) {
            // Beyond the table, fall back to a scrambled multiplicative sequence.
            if (j < std::size(primes)) {
                const int base = primes[j];
                // Mirrors the digits of i about the radix point: i = 5 in base 3 has digits 2,
                // then 1, so r = 2/3 + 1/9 = 7/9.
                double f = 1.0, r = 0.0;
                for (int k = i; k > 0; k /= base) {
                    f /= base;
                    r += f * (k % base);
                }
                p[j] = r;
            } else {
                const double v = std::fmod(i * (0.5 + std::sqrt(static_cast<double>(j) + 2.0)), 1.0);
                p[j] = v;
            }
        }
        pts.push_back(std::move(p));
    }
    return pts;
}

double cell_radius(size_t n, size_t samples) {
    // The diagonal of one cell, plus one percent so that rounding does not exclude diagonal
    // neighbours: 27 samples in three variables give 3 per side and a radius of about 0.583.
    const double per_dim =
        std::max(2.0, std::round(std::pow(static_cast<double>(samples), 1.0 / static_cast<double>(n))));
    return 1.01 * std::sqrt(static_cast<double>(n)) / per_dim;
}

bool same_value(double a, double b) {
    return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

std::vector<size_t> pick_starts(const std::vector<Sample>& s, double radius, size_t max_starts) {
    std::vector<size_t> order;
    // NaN would break the ordering the sort relies on, so non-finite samples are left out first.
    for (size_t i = 0; i < s.size(); ++i)
        if (std::isfinite(s[i].f)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s[a].f < s[b].f; });

    std::vector<size_t> candidates;
    for (size_t i : order) {
        bool better = false;
        for (size_t j : order) {
            // The order is ascending, so the first value that is not clearly lower ends the scan.
            // Ties therefore never eliminate each other.
            if (s[j].f >= s[i].f || same_value(s[j].f, s[i].f)) break;
            if (distance(s[i].z, s[j].z) <= radius) {
                better = true;
                break;
            }
        }
        if (!better) candidates.push_back(i);
    }

    std::vector<size_t> starts;
    for (size_t k = 0; k < candidates.size() && starts.size() < max_starts;) {
        size_t end = k;
        while (end < candidates.size() && same_value(s[candidates[end]].f, s[candidates[k]].f)) ++end;
        // Farthest-first order within a group of equal values.
        std::vector<size_t> group(candidates.begin() + static_cast<std::ptrdiff_t>(k),
                                  candidates.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<size_t> chosen{group.front()};
        std::vector<char> used(group.size(), 0);
        used[0] = 1;
        while (chosen.size() < group.size()) {
            size_t pick = 0;
            // Starting below zero lets a point that coincides with a chosen one still be picked,
            // so each round adds a member.
            double far = -1.0;
            for (size_t a = 0; a < group.size(); ++a) {
                if (used[a]) continue;
                double near = kInf;
                for (size_t c : chosen) near = std::min(near, distance(s[group[a]].z, s[c].z));
                if (near > far) {
                    far = near;
                    pick = a;
                }
            }
            used[pick] = 1;
            chosen.push_back(group[pick]);
        }
        for (size_t c : chosen) {
            if (starts.size() >= max_starts) break;
            starts.push_back(c);
        }
        k = end;
    }
    return starts;
}

}  // namespace wd::optim::detail
