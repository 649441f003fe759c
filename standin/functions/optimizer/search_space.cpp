/*
 * Maps points onto the feasible set and derives bounds from the linear rows. project and
 * least_violation_point both state their task as a quadratic problem for solve_qp: the first moves
 * from a point that is already feasible, the second adds slack variables so that it can start from
 * a point that is not. Both clip the answer to the bounds, which removes overshoot from rounding.
 */
#include "standin/functions/optimizer/search_space.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace wd::optim::detail {

Vec project(const Space& sp, const Vec& s, const Vec& from) {
    const size_t n = sp.n;
    Vec sc = sp.clip(s);
    if (sp.row_violation(sc) <= kFeasTol) return sc;
    Mat eye(n, Vec(n, 0.0));
    for (size_t j = 0; j < n; ++j) eye[j][j] = 1.0;
    // Minimise 0.5*|y|^2 + (from - s).y over y = z - from.
    Vec g(n);
    // The unconstrained minimiser is y = -g = sc - from, so the solver heads for the clipped
    // target and stops where the rows require.
    for (size_t j = 0; j < n; ++j) g[j] = from[j] - sc[j];
    QpResult qp = solve_qp(eye, g, sp.linearised_at(from), Vec(n, 0.0), {}, kFeasTol);
    Vec z(n);
    for (size_t j = 0; j < n; ++j) z[j] = from[j] + qp.y[j];
    return sp.clip(z);
}

Vec least_violation_point(const Space& sp, const Vec& z0) {
    const size_t n = sp.n;
    // Elastic variables: one per inequality row, two per equality row.
    std::vector<std::pair<size_t, double>> elastic;  // (row, sign)
    // An equality is split into a.z - t1 <= c and -a.z - t2 <= -c, so each direction of violation
    // has its own variable.
    for (size_t i = 0; i < sp.rows.size(); ++i) {
        elastic.emplace_back(i, 1.0);
        if (sp.rows.eq[i]) elastic.emplace_back(i, -1.0);
    }
    const size_t m = elastic.size();
    const size_t dim = n + m;
    Vec start(dim, 0.0);
    const Vec zc = sp.clip(z0);
    for (size_t j = 0; j < n; ++j) start[j] = zc[j];
    LinearSet s;
    for (size_t j = 0; j < n; ++j) {
        Vec e(dim, 0.0);
        e[j] = 1.0;
        if (sp.zlo[j] == sp.zhi[j]) {
            s.add(e, sp.zlo[j], true);
            continue;
        }
        if (std::isfinite(sp.zhi[j])) s.add(e, sp.zhi[j], false);
        if (std::isfinite(sp.zlo[j])) {
            e[j] = -1.0;
            s.add(e, -sp.zlo[j], false);
        }
    }
    for (size_t k = 0; k < m; ++k) {
        const auto [i, sign] = elastic[k];
        Vec row(dim, 0.0);
        for (size_t j = 0; j < n; ++j) row[j] = sign * sp.rows.a[i][j];
        row[n + k] = -1.0;
        const double rhs = sign * sp.rows.c[i];
        // Each slack starts at exactly the violation of its row, which makes the start feasible.
        // For an equality with a.z = 5 and c = 3 the two slacks start at 2 and 0.
        start[n + k] = std::max(0.0, sign * dot(sp.rows.a[i], zc) - rhs);
        s.add(std::move(row), rhs, false);
        Vec pos(dim, 0.0);
        pos[n + k] = -1.0;
        s.add(std::move(pos), 0.0, false);
    }
    // Minimise sum(t) + wt/2*|t|^2 + wz/2*|z - z0|^2.  The small quadratic
    // terms pick, among the points of least total violation, the one that
    // spreads the violation evenly over the rows and, after that, the one
    // nearest to x0.
    constexpr double wt = 1e-4, wz = 1e-8;
    Mat h(dim, Vec(dim, 0.0));
    Vec g(dim, 1.0);
    for (size_t j = 0; j < dim; ++j) h[j][j] = j < n ? wz : wt;
    for (size_t j = 0; j < n; ++j) g[j] = -wz * zc[j];
    const QpResult qp = solve_qp(h, g, s, start, {}, kFeasTol);
    return sp.clip(Vec(qp.y.begin(), qp.y.begin() + static_cast<std::ptrdiff_t>(n)));
}

// For each variable of a row, the other terms are set to their smallest possible sum, and what
// remains of b limits the variable. With x + y <= 4 and both lower bounds 0, each upper bound
// becomes at most 4. Later rounds build on bounds tightened earlier.
void propagate_bounds(const Mat& a, const Vec& b, const std::vector<char>& eq, Vec& lo, Vec& hi) {
    const size_t n = lo.size();
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < a.size(); ++i) {
            for (double sign : {1.0, -1.0}) {
                // An equality is read a second time with its signs reversed, as the opposite
                // inequality.
                if (sign < 0.0 && !eq[i]) continue;
                for (size_t j = 0; j < n; ++j) {
                    const double aj = sign * a[i][j];
                    if (aj == 0.0) continue;
                    double rest = 0.0;
                    for (size_t k = 0; k < n && std::isfinite(rest); ++k) {
                        const double ak = sign * a[i][k];
                        if (k == j || ak == 0.0) continue;
                        rest += ak > 0.0 ? ak * lo[k] : ak * hi[k];
                    }
                    if (!std::isfinite(rest)) continue;
                    const double bound = (sign * b[i] - rest) / aj;
                    if (!std::isfinite(bound)) continue;
                    // A bound is taken only if it tightens the range without crossing the other
                    // end, so contradictory rows cannot turn lo and hi around.
                    if (aj > 0.0 && bound < hi[j] && bound >= lo[j]) hi[j] = bound;
                    if (aj < 0.0 && bound > lo[j] && bound <= hi[j]) lo[j] = bound;
                }
            }
        }
    }
}

}  // namespace wd::optim::detail
