// Small dense vectors and matrices of the optimiser, and the few operations
// on them that every part uses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace wd::optim::detail {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;
using std::size_t;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The length comes from a alone, so b must have at least as many elements; empty vectors give 0.
inline double dot(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

inline double norm2(const Vec& a) { return std::sqrt(dot(a, a)); }

inline double norm_inf(const Vec& a) {
    double m = 0.0;
    // A NaN element leaves m as it was, because std::max keeps its first argument when the
    // comparison is false. max_difference skips NaN the same way, whereas dot, norm2 and distance
    // pass it on.
    for (double v : a) m = std::max(m, std::fabs(v));
    return m;
}

inline double max_difference(const Vec& a, const Vec& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

inline double distance(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s);
}

// Gives one entry per row of m; v must be at least as long as the longest row.
inline Vec mat_vec(const Mat& m, const Vec& v) {
    Vec out(m.size(), 0.0);
    for (size_t i = 0; i < m.size(); ++i) out[i] = dot(m[i], v);
    return out;
}

}  // namespace wd::optim::detail
