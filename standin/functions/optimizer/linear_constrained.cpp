// Method
// ------
// 1. The variables are scaled to a box z in [0,1]^n: the bounds, tightened
//    by what the linear rows imply (bound propagation), or a box around x0
//    where a variable stays unbounded.  Every constraint row is normalised in
//    z, so all tolerances below are relative to the size of the search box.
// 2. Phase one solves an elastic quadratic programme that minimises the sum of
//    the constraint violations (bounds stay hard).  If the constraints
//    contradict each other, the violated rows are relaxed to what that point
//    achieves, and the search goes on over the relaxed set: the answer is the
//    best point among those closest to feasibility, flagged infeasible.
// 3. Global phase: a deterministic space-filling design (the cell centres of
//    a grid for up to three variables, 3 x 3 for two; a Halton set beyond),
//    each point projected onto the feasible set, is evaluated with x0.
//    Starts are picked as in multi-level single linkage: a sample is a start
//    when no strictly better sample lies within one grid cell.  Equal values
//    are spread apart (farthest first).  The best start gets a full search;
//    a later one is skipped when the objective falls from it halfway towards
//    a better minimum already reached (it most likely lies in that basin),
//    and once a search has got below every sample, later ones are trials
//    that are abandoned unless they beat it within a few steps.  When the
//    best search ends on a plateau (probes along a variable that all return
//    f exactly, as on a bound where the objective stops depending on the
//    other variables), the plateau is scanned for where the objective falls
//    off it (plateau.h), and a search starts there: such a point is often a
//    local minimum, and so are the plateau's ends, while the objective falls
//    off the plateau somewhere between them.
// 4. Each start is improved by a feasible-point SQP for linear constraints:
//    finite-difference derivatives (central; second-order one-sided next to
//    a bound), as model Hessian the finite-difference one for up to three
//    variables (one more probe per pair of variables, eigenvalues made
//    positive) and a damped BFGS matrix beyond, a primal active-set QP solved
//    in the null space of the working set, and a backtracking line search on
//    the objective itself that also extrapolates where the objective
//    flattens ahead of the model (scale-like variables, barrier-like walls).
//    Exploratory runs from the starts, abandoned once they join a minimum
//    another run reached, then one polish of the best: a Newton step short
//    enough to land within rounding of the minimum is the last one, taken
//    without derivatives at its end (on fourth-order gradients where the
//    model Hessian is ill-conditioned).  Repeated points are served from a
//    cache, so the polish reuses the probes of the run it continues.
//
// Why our own SQP rather than NLopt's SLSQP or COBYLA: every constraint here
// is linear, so the iterates can be kept exactly feasible and the objective
// is never called outside the bounds (the denoiser's objective takes logs of
// the variables) nor at points the line search cannot use.  That allows the
// plain objective as merit function, a clean rejection of NaN/Inf values, a
// strict evaluation budget shared by all starts, and reproducible runs.
// SLSQP lets iterates leave the linear constraints and gives up on a
// non-finite value; COBYLA, working from linear models, does not reach 1e-8
// accuracy within a few hundred evaluations.

#include "standin/functions/optimizer/linear_constrained.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "standin/functions/optimizer/dense.h"
#include "standin/functions/optimizer/plateau.h"
#include "standin/functions/optimizer/search_space.h"
#include "standin/functions/optimizer/sqp.h"
#include "standin/functions/optimizer/start_design.h"

namespace wd::optim {
namespace {

using namespace detail;

// Step that ends a local search, in scaled coordinates.
constexpr double kPolishTol = 1e-10;
constexpr double kExploreTol = 1e-5;
// Newton steps at most this long end the polish (see LocalOptions).
constexpr double kLastStep = 1e-4;
constexpr int kTrialSteps = 2;

void check_finite_rows(const Mat& a, const Vec& b, size_t n, const char* name) {
    if (a.size() != b.size())
        throw std::invalid_argument(std::string("fmincon: ") + name + " and its right-hand side differ in length");
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != n)
            throw std::invalid_argument(std::string("fmincon: a row of ") + name + " does not match x0");
        for (double v : a[i])
            if (!std::isfinite(v))
                throw std::invalid_argument(std::string("fmincon: ") + name + " has a non-finite entry");
        if (std::isnan(b[i]))
            throw std::invalid_argument(std::string("fmincon: NaN in the right-hand side of ") + name);
    }
}

// Whether the objective falls from the sample s towards a minimum a search
// already reached that is better than s: halfway along the segment between
// them (inside the feasible set, which is convex) it is below f(s). Such a
// sample most likely lies in that minimum's basin, and a search from it would
// only reach it again. On a plateau (equal values) nothing is concluded.
bool descends_to_known(Evaluator& ev, const Space& sp, const Sample& s, const std::vector<LocalResult>& reached) {
    for (const LocalResult& r : reached) {
        if (!(r.f < s.f)) continue;
        Vec mid(sp.n);
        for (size_t j = 0; j < sp.n; ++j) mid[j] = 0.5 * (s.z[j] + r.z[j]);
        if (ev(sp.clip(std::move(mid))) < s.f) return true;
    }
    return false;
}

}  // namespace

Result minimize(const Problem& p) {
    const size_t n = p.x0.size();
    if (!p.f) throw std::invalid_argument("fmincon: no objective");
    if (n == 0) throw std::invalid_argument("fmincon: x0 is empty");
    if ((!p.lb.empty() && p.lb.size() != n) || (!p.ub.empty() && p.ub.size() != n))
        throw std::invalid_argument("fmincon: lb/ub do not match x0");
    check_finite_rows(p.A, p.b, n, "A");
    check_finite_rows(p.Aeq, p.beq, n, "Aeq");

    bool consistent = true;

    // Bounds; NaN means none, crossed bounds are pinned at their midpoint.
    Vec lo(n, -kInf), hi(n, kInf);
    for (size_t j = 0; j < n; ++j) {
        if (!p.lb.empty() && !std::isnan(p.lb[j]) && p.lb[j] != kInf) lo[j] = p.lb[j];
        if (!p.ub.empty() && !std::isnan(p.ub[j]) && p.ub[j] != -kInf) hi[j] = p.ub[j];
        if ((!p.lb.empty() && p.lb[j] == kInf) || (!p.ub.empty() && p.ub[j] == -kInf)) consistent = false;
        if (lo[j] > hi[j]) {
            consistent = false;
            lo[j] = hi[j] = 0.5 * (lo[j] + hi[j]);
        }
    }

    // Linear rows in x; rows that can never bind are dropped, rows that can
    // never hold (0 <= negative, b = -inf) are dropped and make the problem
    // infeasible.
    Mat rows_a;
    Vec rows_b;
    std::vector<char> rows_eq;
    auto add_row = [&](const Vec& a, double rhs, bool is_eq) {
        const bool zero = std::all_of(a.begin(), a.end(), [](double v) { return v == 0.0; });
        if (!is_eq && rhs == kInf) return;
        if (!std::isfinite(rhs) || zero) {
            if (is_eq ? rhs != 0.0 : rhs < 0.0) consistent = false;
            return;
        }
        rows_a.push_back(a);
        rows_b.push_back(rhs);
        rows_eq.push_back(is_eq ? 1 : 0);
    };
    for (size_t i = 0; i < p.A.size(); ++i) add_row(p.A[i], p.b[i], false);
    for (size_t i = 0; i < p.Aeq.size(); ++i) add_row(p.Aeq[i], p.beq[i], true);

    // Search box and scaling.
    Vec box_lo = lo, box_hi = hi;
    propagate_bounds(rows_a, rows_b, rows_eq, box_lo, box_hi);
    Space sp;
    sp.n = n;
    sp.lo = lo;
    sp.hi = hi;
    sp.c.resize(n);
    sp.d.resize(n);
    Vec x0(n);
    for (size_t j = 0; j < n; ++j) {
        double xs = std::isfinite(p.x0[j]) ? p.x0[j] : 0.0;
        xs = std::clamp(xs, box_lo[j], box_hi[j]);
        x0[j] = std::isfinite(p.x0[j]) ? p.x0[j] : xs;
        double a = box_lo[j], b = box_hi[j];
        if (!std::isfinite(a) && !std::isfinite(b)) {
            const double half = std::max(1.0, std::fabs(xs));
            a = xs - half;
            b = xs + half;
        } else if (!std::isfinite(b)) {
            b = a + std::max(1.0, 2.0 * std::fabs(xs - a));
        } else if (!std::isfinite(a)) {
            a = b - std::max(1.0, 2.0 * std::fabs(b - xs));
        }
        sp.c[j] = a;
        sp.d[j] = b > a ? b - a : 1.0;
    }
    sp.zlo.resize(n);
    sp.zhi.resize(n);
    for (size_t j = 0; j < n; ++j) {
        sp.zlo[j] = std::isfinite(lo[j]) ? (lo[j] - sp.c[j]) / sp.d[j] : -kInf;
        sp.zhi[j] = std::isfinite(hi[j]) ? (hi[j] - sp.c[j]) / sp.d[j] : kInf;
        if (lo[j] == hi[j]) sp.zhi[j] = sp.zlo[j];
    }
    for (size_t i = 0; i < rows_a.size(); ++i) {
        Vec a(n);
        double rhs = rows_b[i];
        for (size_t j = 0; j < n; ++j) {
            a[j] = rows_a[i][j] * sp.d[j];
            rhs -= rows_a[i][j] * sp.c[j];
        }
        const double len = norm2(a);
        for (double& v : a) v /= len;
        sp.rows.add(std::move(a), rhs / len, rows_eq[i] != 0);
    }
    Vec z0(n);
    for (size_t j = 0; j < n; ++j) z0[j] = (x0[j] - sp.c[j]) / sp.d[j];
    bool inside_bounds = true;
    for (size_t j = 0; j < n; ++j) inside_bounds = inside_bounds && x0[j] >= lo[j] && x0[j] <= hi[j];
    if (inside_bounds && sp.clip(z0) == z0) {
        sp.anchor_z = z0;
        sp.anchor_x = x0;
    }

    // Phase one.
    Vec z_feasible = least_violation_point(sp, z0);
    if (sp.row_violation(z_feasible) > kFeasTol) {
        consistent = false;
        for (size_t i = 0; i < sp.rows.size(); ++i) {
            const double r = dot(sp.rows.a[i], z_feasible) - sp.rows.c[i];
            if (sp.rows.eq[i] ? std::fabs(r) > kFeasTol : r > kFeasTol) sp.rows.c[i] += r;
        }
    }

    const int cap = p.max_evaluations > 0 ? p.max_evaluations : 400 + 300 * static_cast<int>(n);
    Evaluator ev(p.f, sp, cap);
    Result res;
    std::string stop;
    try {
        // Global phase: x0 first, then the design, all projected onto the set.
        std::vector<Sample> samples;
        auto add_sample = [&](const Vec& raw) {
            Vec z = project(sp, raw, z_feasible);
            for (const Sample& s : samples)
                if (max_difference(s.z, z) <= kFeasTol) return;
            const double f = ev(z);
            samples.push_back({std::move(z), f});
        };
        add_sample(z0);
        const Mat design = design_points(n, std::max(4, cap / 4));
        for (const Vec& pt : design) add_sample(pt);

        const size_t max_starts = n <= 2 ? 3 : n + 1;
        const double radius = cell_radius(n, design.size());
        const std::vector<size_t> starts = pick_starts(samples, radius, max_starts);
        double best_sample = kInf;
        for (const Sample& s : samples) best_sample = std::min(best_sample, s.f);
        std::vector<LocalResult> reached;
        LocalOptions explore{kExploreTol, 1e-8, 60, false, false, &reached, 0.3 * radius};
        LocalResult best;
        for (size_t k : starts) {
            if (descends_to_known(ev, sp, samples[k], reached)) continue;
            // Once a search got below every sample, later starts are trials:
            // they go on only if they soon beat the best minimum so far.
            LocalOptions opt = explore;
            if (best.f < best_sample) {
                opt.trial_steps = n <= 3 ? kTrialSteps : 2 * static_cast<int>(n);
                opt.must_beat = best.f;
            }
            LocalResult r = local_search(ev, sp, samples[k].z, samples[k].f, opt);
            ++res.local_searches;
            if (r.f < best.f) best = r;
            reached.push_back(std::move(r));
        }
        // A search that ended on a plateau (the objective independent of some
        // variables there, as on a face of the box where one term of it
        // vanishes) saw no gradient along it: where along the plateau the
        // objective falls off it, a search starts.
        if (!best.z.empty()) {
            const PlateauExit exit = find_plateau_exit(ev, sp, best);
            if (exit.found) {
                LocalResult r = local_search(ev, sp, exit.z, exit.f, explore);
                ++res.local_searches;
                if (r.f < best.f) best = r;
            }
        }
        if (best.z.empty()) {
            stop = "the objective is not finite at any sampled point";
        } else {
            LocalOptions polish{kPolishTol, 1e-14, 20 + 10 * static_cast<int>(n), false};
            polish.last_step = kLastStep;
            polish.accurate_if_ill_conditioned = true;
            best = local_search(ev, sp, best.z, best.f, polish);
            stop = best.converged ? "local minimum reached" : "stopped: no further progress possible";
        }
    } catch (const BudgetExhausted&) {
        stop = "evaluation limit reached";
    }

    Vec z_best = ev.has_best() ? ev.best_z() : z_feasible;
    res.x = sp.to_x(z_best);
    res.fval = ev.has_best() ? ev.best_f() : kInf;
    res.evaluations = ev.count();
    res.feasible = consistent;

    // Violation in the units of the problem.
    double viol = 0.0;
    for (size_t j = 0; j < n; ++j) {
        if (!p.lb.empty() && !std::isnan(p.lb[j])) viol = std::max(viol, p.lb[j] - res.x[j]);
        if (!p.ub.empty() && !std::isnan(p.ub[j])) viol = std::max(viol, res.x[j] - p.ub[j]);
    }
    for (size_t i = 0; i < p.A.size(); ++i) viol = std::max(viol, dot(p.A[i], res.x) - p.b[i]);
    for (size_t i = 0; i < p.Aeq.size(); ++i) viol = std::max(viol, std::fabs(dot(p.Aeq[i], res.x) - p.beq[i]));
    res.constraint_violation = std::isfinite(viol) ? viol : kInf;
    res.message = consistent ? stop
                             : "infeasible: constraints cannot all hold; returned the best point of least violation (" +
                                   stop + ")";
    return res;
}

}  // namespace wd::optim
