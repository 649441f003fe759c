// The search space in scaled coordinates, the counted and cached objective,
// and the projections onto the feasible set.
#pragma once

#include <map>
#include <vector>

#include "standin/functions/optimizer/dense.h"
#include "standin/functions/optimizer/linear_constrained.h"
#include "standin/functions/optimizer/quadratic_subproblem.h"

namespace wd::optim::detail {

// Constraint rows in scaled coordinates are unit vectors; a row holds when
// a.z <= c + kFeasTol (|a.z - c| <= kFeasTol for an equality).
constexpr double kFeasTol = 1e-9;

// Thrown by the evaluator when the evaluation cap is reached.
struct BudgetExhausted {};

// The search space in scaled coordinates: x = clamp(c + d.*z, lo, hi).
struct Space {
    size_t n = 0;
    Vec c, d;        // offset and scale
    Vec lo, hi;      // bounds in x (crossed bounds already fixed)
    Vec zlo, zhi;    // the same bounds in z
    LinearSet rows;  // linear rows in z, unit normals (bounds not included)
    // x0 and its image in z: the start maps back to itself exactly, so a
    // search that cannot improve on it returns it unchanged.
    Vec anchor_z, anchor_x;

    Vec to_x(const Vec& z) const {
        if (z == anchor_z) return anchor_x;
        Vec x(n);
        for (size_t j = 0; j < n; ++j) x[j] = std::clamp(c[j] + d[j] * z[j], lo[j], hi[j]);
        return x;
    }

    double row_violation(const Vec& z) const {
        double v = 0.0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const double r = dot(rows.a[i], z) - rows.c[i];
            v = std::max(v, rows.eq[i] ? std::fabs(r) : r);
        }
        return v;
    }

    Vec clip(Vec z) const {
        for (size_t j = 0; j < n; ++j) z[j] = std::clamp(z[j], zlo[j], zhi[j]);
        return z;
    }

    // All constraints as rows in the step y away from z, bounds first (upper,
    // then lower, for each variable): a.y <= c - a.z, the right-hand side
    // clamped at 0 so that y = 0 is always feasible; equalities as a.y = 0.
    LinearSet linearised_at(const Vec& z) const {
        LinearSet s;
        for (size_t j = 0; j < n; ++j) {
            Vec e(n, 0.0);
            e[j] = 1.0;
            if (zlo[j] == zhi[j]) {
                s.add(e, 0.0, true);
                continue;
            }
            if (std::isfinite(zhi[j])) s.add(e, std::max(0.0, zhi[j] - z[j]), false);
            if (std::isfinite(zlo[j])) {
                e[j] = -1.0;
                s.add(e, std::max(0.0, z[j] - zlo[j]), false);
            }
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            const double r = rows.c[i] - dot(rows.a[i], z);
            s.add(rows.a[i], rows.eq[i] ? 0.0 : std::max(0.0, r), rows.eq[i] != 0);
        }
        return s;
    }
};

class Evaluator {
public:
    Evaluator(const Objective& f, const Space& space, int cap) : f_(f), space_(space), cap_(cap) {}

    // Objective at z, +inf for a NaN or infinite value.  Repeated points are
    // served from a cache.  Candidates (not finite-difference probes) that
    // satisfy the constraints are remembered as the best point so far.
    double operator()(const Vec& z, bool candidate = true) {
        Vec x = space_.to_x(z);
        double v;
        auto it = cache_.find(x);
        if (it != cache_.end()) {
            v = it->second;
        } else {
            if (count_ >= cap_) throw BudgetExhausted{};
            ++count_;
            v = f_(x);
            if (!std::isfinite(v)) v = kInf;
            cache_.emplace(x, v);
        }
        if (candidate && v < best_f_ && space_.row_violation(z) <= kFeasTol) {
            best_f_ = v;
            best_z_ = z;
        }
        return v;
    }

    int count() const { return count_; }
    bool has_best() const { return !best_z_.empty(); }
    const Vec& best_z() const { return best_z_; }
    double best_f() const { return best_f_; }

private:
    const Objective& f_;
    const Space& space_;
    int cap_;
    int count_ = 0;
    std::map<Vec, double> cache_;
    Vec best_z_;
    double best_f_ = kInf;
};

// Projection of s onto the feasible set, started from the feasible point from.
Vec project(const Space& sp, const Vec& s, const Vec& from);

// Phase one: least total violation of the linear rows over the bounds, near
// z0.  Returns the point; the caller checks its violation.
Vec least_violation_point(const Space& sp, const Vec& z0);

// Bounds implied by the linear rows (a few rounds of bound propagation);
// only used to size the search box, never as constraints.
void propagate_bounds(const Mat& a, const Vec& b, const std::vector<char>& eq, Vec& lo, Vec& hi);

}  // namespace wd::optim::detail
