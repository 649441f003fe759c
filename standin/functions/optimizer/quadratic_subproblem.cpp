/*
 * Minimises a convex quadratic over linear rows by walking from one feasible point to the next.
 * Each pass in solve_qp fixes a working set of rows held as equalities, and finds the best move
 * along them by a Cholesky solve in the basis from complement_basis. The move is cut short at the
 * first row in its way, which then joins the set; when no move is left, the row with the most
 * negative multiplier is dropped, or the walk ends. The list work, the flags in_work and the basis
 * q describe the same set, so they change together, through try_add and rebuild.
 */
#include "standin/functions/optimizer/quadratic_subproblem.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace wd::optim::detail {
namespace {

// Solves the symmetric positive definite system m*x = rhs by Cholesky; a tiny
// diagonal shift is tried when rounding makes m look indefinite.
bool cholesky_solve(const Mat& m, const Vec& rhs, Vec& x) {
    // The shift is scaled by the trace, so it is relative to the size of m. x is written only
    // after a factorisation has succeeded.
    const size_t n = rhs.size();
    double trace = 0.0;
    for (size_t i = 0; i < n; ++i) trace += std::fabs(m[i][i]);
    for (double shift : {0.0, 1e-13, 1e-10}) {
        Mat l(n, Vec(n, 0.0));
        bool ok = true;
        for (size_t j = 0; j < n && ok; ++j) {
            double d = m[j][j] + shift * trace;
            for (size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
            // The negated test also rejects a NaN pivot, which a plain d <= 0 would let through.
            if (!(d > 0.0) || !std::isfinite(d)) {
                ok = false;
                break;
            }
            l[j][j] = std::sqrt(d);
            for (size_t i = j + 1; i < n; ++i) {
                double s = m[i][j];
                for (size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
                l[i][j] = s / l[j][j];
            }
        }
        if (!ok) continue;
        x = rhs;
        for (size_t i = 0; i < n; ++i) {
            for (size_t k = 0; k < i; ++k) x[i] -= l[i][k] * x[k];
            x[i] /= l[i][i];
        }
        for (size_t i = n; i-- > 0;) {
            for (size_t k = i + 1; k < n; ++k) x[i] -= l[k][i] * x[k];
            x[i] /= l[i][i];
        }
        return true;
    }
    return false;
}

// Removes from v its components along the orthonormal rows q (twice, for
// stability) and returns the norm of what is left.
double orthogonalise(const Mat& q, Vec& v) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const Vec& row : q) {
            const double c = dot(row, v);
            for (size_t i = 0; i < v.size(); ++i) v[i] -= c * row[i];
        }
    }
    return norm2(v);
}

// Orthonormal basis of the complement of span(q) in R^n.
Mat complement_basis(const Mat& q, size_t n) {
    // Unit vectors are tried in turn against q and the vectors already found, and one that lies
    // almost inside their span is skipped. With n = 2 and q = {(1,0)}, the first leaves nothing
    // and the second gives z = {(0,1)}.
    Mat all = q;
    Mat z;
    for (size_t j = 0; j < n && z.size() + q.size() < n; ++j) {
        Vec e(n, 0.0);
        e[j] = 1.0;
        const double r = orthogonalise(all, e);
        if (r < 1e-6) continue;
        for (double& v : e) v /= r;
        all.push_back(e);
        z.push_back(std::move(e));
    }
    return z;
}

}  // namespace

QpResult solve_qp(const Mat& h, const Vec& g, const LinearSet& s, Vec y, const std::vector<size_t>& hint, double tol) {
    const size_t n = y.size();
    const size_t m = s.size();
    Vec row_norm(m);
    for (size_t i = 0; i < m; ++i) row_norm[i] = norm2(s.a[i]);
    // Divided by the row's norm, the slack is a distance, so one tolerance suits rows of different
    // scale.
    auto slack = [&](size_t i) { return (s.c[i] - dot(s.a[i], y)) / row_norm[i]; };

    std::vector<size_t> work;
    std::vector<char> in_work(m, 0);
    Mat q;  // orthonormal basis of the working normals
    // Refusing dependent rows keeps the normals in work linearly independent, which the multiplier
    // system below needs to be solvable.
    auto try_add = [&](size_t i) {
        if (in_work[i] || row_norm[i] == 0.0) return false;
        Vec r = s.a[i];
        for (double& v : r) v /= row_norm[i];
        const double left = orthogonalise(q, r);
        if (left < 1e-8) return false;  // dependent on the working set
        for (double& v : r) v /= left;
        q.push_back(std::move(r));
        work.push_back(i);
        in_work[i] = 1;
        return true;
    };
    // Taking a row out changes the basis vectors built after it, so q is made again from scratch.
    auto rebuild = [&](std::vector<size_t> rows) {
        work.clear();
        q.clear();
        std::fill(in_work.begin(), in_work.end(), 0);
        for (size_t i : rows) try_add(i);
    };

    // Equalities go in first, so an inequality that depends on them is the one refused.
    for (size_t i = 0; i < m; ++i)
        if (s.eq[i]) try_add(i);
    // A hint may come from another set of rows, so an index counts only if it is in range and its
    // row is tight at y.
    for (size_t i : hint)
        if (i < m && !s.eq[i] && slack(i) <= tol) try_add(i);
    for (size_t i = 0; i < m; ++i)
        if (!s.eq[i] && slack(i) <= tol) try_add(i);

    QpResult out;
    const size_t max_iter = 50 + 10 * (n + m);
    for (size_t iter = 0; iter < max_iter; ++iter) {
        Vec grad = mat_vec(h, y);
        for (size_t i = 0; i < n; ++i) grad[i] += g[i];

        // Moves within z leave the working rows at their present values. With n independent
        // working rows z is empty, p stays zero and the multipliers are checked at once.
        const Mat z = complement_basis(q, n);
        Vec p(n, 0.0);
        if (!z.empty()) {
            const size_t k = z.size();
            Mat hz(k);
            for (size_t a = 0; a < k; ++a) hz[a] = mat_vec(h, z[a]);
            Mat reduced(k, Vec(k, 0.0));
            Vec rhs(k);
            for (size_t a = 0; a < k; ++a) {
                rhs[a] = -dot(z[a], grad);
                for (size_t b = 0; b < k; ++b) reduced[a][b] = dot(z[a], hz[b]);
            }
            Vec u;
            // Leaving here returns the last feasible y with optimal still false.
            if (!cholesky_solve(reduced, rhs, u)) break;
            for (size_t a = 0; a < k; ++a)
                for (size_t i = 0; i < n; ++i) p[i] += u[a] * z[a][i];
        }

        const double pn = norm_inf(p);
        if (pn <= 1e-13 * (1.0 + norm_inf(y))) {
            // Stationary on the working set: check the multipliers of the
            // (normalised) working rows, grad + sum(lambda_i * a_i) = 0.
            const size_t w = work.size();
            // m stands for "no row to drop"; a position in work is always smaller.
            size_t drop = m;
            if (w > 0) {
                Mat gram(w, Vec(w, 0.0));
                Vec rhs(w);
                Mat unit(w);
                for (size_t a = 0; a < w; ++a) {
                    unit[a] = s.a[work[a]];
                    for (double& v : unit[a]) v /= row_norm[work[a]];
                }
                for (size_t a = 0; a < w; ++a) {
                    rhs[a] = -dot(unit[a], grad);
                    for (size_t b = 0; b < w; ++b) gram[a][b] = dot(unit[a], unit[b]);
                }
                Vec lambda;
                if (!cholesky_solve(gram, rhs, lambda)) break;
                // The threshold grows with the gradient, so a multiplier that is negative only by
                // rounding does not free its row. For H = 1, g = 2 and the row y <= 1 at y = 1,
                // the gradient is 3 and lambda is -3: the row is dropped and the next move is p =
                // -3.
                double most = -1e-10 * (1.0 + norm_inf(grad));
                for (size_t a = 0; a < w; ++a) {
                    if (!s.eq[work[a]] && lambda[a] < most) {
                        most = lambda[a];
                        drop = a;
                    }
                }
            }
            if (drop == m) {
                out.optimal = true;
                break;
            }
            std::vector<size_t> keep;
            for (size_t a = 0; a < work.size(); ++a)
                if (a != drop) keep.push_back(work[a]);
            rebuild(keep);
            continue;
        }

        // Longest step along p that keeps every row satisfied.
        std::vector<char> skip(m, 0);
        double alpha = 1.0;
        // alpha = 1 reaches the minimiser on the working set. A blocker that try_add refuses
        // depends on the working rows, along which p does not move, so it blocks only by rounding;
        // it is skipped and the step measured again.
        for (;;) {
            alpha = 1.0;
            size_t blocker = m;
            for (size_t i = 0; i < m; ++i) {
                if (in_work[i] || s.eq[i] || skip[i] || row_norm[i] == 0.0) continue;
                const double ap = dot(s.a[i], p) / row_norm[i];
                if (ap <= 1e-12 * pn) continue;
                // A start may violate a row by up to tol; the clamp turns that into a zero step
                // instead of a backward one.
                const double step = std::max(0.0, slack(i)) / ap;
                if (step < alpha) {
                    alpha = step;
                    blocker = i;
                }
            }
            if (blocker == m || try_add(blocker)) break;
            skip[blocker] = 1;
        }
        for (size_t i = 0; i < n; ++i) y[i] += alpha * p[i];
    }
    out.y = std::move(y);
    out.active = work;
    return out;
}

}  // namespace wd::optim::detail
