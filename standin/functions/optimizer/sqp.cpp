/*
 * Finds a local minimum by repeated quadratic models of the objective. At each point differentiate
 * estimates slopes and, for up to three variables, a Hessian; solve_qp turns the model into a
 * feasible step, and a line search accepts a point only if the objective falls enough. When the
 * Hessian is unusable or there are more variables, a BFGS matrix, started by initial_hessian and
 * updated after each accepted step, takes its place. The evaluator may throw BudgetExhausted at
 * any new point; it passes through local_search, and the best candidate so far stays in the
 * evaluator.
 */
#include "standin/functions/optimizer/sqp.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "standin/functions/optimizer/eigen.h"
#include "standin/functions/optimizer/quadratic_subproblem.h"

namespace wd::optim::detail {

// A second difference divides rounding errors of about kEps*|f| by h*h. With this h the result is
// 16*cbrt(kEps)*max(1,|f|), and curvature below it cannot be told from zero.
double curvature_noise(double f) {
    const double h = std::cbrt(kEps);
    return 16.0 * kEps * std::max(1.0, std::fabs(f)) / (h * h);
}

// f0 must be the value at z, since it enters the differences without being evaluated again. The
// probes are not candidates, so they never become the evaluator's best point.
Derivatives differentiate(Evaluator& ev, const Space& sp, const Vec& z, double f0, bool want_hessian, bool accurate) {
    const size_t n = z.size();
    Derivatives out;
    out.g.assign(n, 0.0);
    out.curv.assign(n, 0.0);
    out.blocked_up.assign(n, 0);
    out.blocked_down.assign(n, 0);
    Vec step(n, 0.0), side(n, 0.0), f1(n, kInf);
    std::vector<char> fixed(n, 0), known(n, 0);
    const double base = std::cbrt(kEps);
    for (size_t j = 0; j < n; ++j) {
        const double range = sp.zhi[j] - sp.zlo[j];
        if (!(range > 0.0)) {
            fixed[j] = 1;
            continue;
        }
        // The usual cbrt(eps)*max(|x|, typical x) step, taken in x: its error
        // then does not grow with the width of the search box.
        const double typical = std::max(std::fabs(sp.c[j] + sp.d[j] * z[j]), std::min(1.0, sp.d[j]));
        // The cap of range/4 leaves room for the one-sided formulas: if h does not fit on one
        // side, three steps fit on the other. With range 1, h = 0.25 and z 0.1 above its lower
        // bound, the probes go up to 0.85.
        const double h = std::min(base * typical / sp.d[j], range / 4.0);
        step[j] = h;
        auto at = [&](double t) {
            Vec p = z;
            p[j] = z[j] + t;
            return ev(p, false);
        };
        const bool up = z[j] + h <= sp.zhi[j];
        const bool down = z[j] - h >= sp.zlo[j];
        if (up && down) {
            const double fp = at(h), fm = at(-h);
            out.blocked_up[j] = !std::isfinite(fp);
            out.blocked_down[j] = !std::isfinite(fm);
            if (std::isfinite(fp) && std::isfinite(fm)) {
                out.g[j] = (fp - fm) / (2.0 * h);
                out.curv[j] = (fp - 2.0 * f0 + fm) / (h * h);
                known[j] = 1;
                side[j] = 1.0;
                f1[j] = fp;
                // Two more probes give the five-point formula, whose error falls with h^4 instead
                // of h^2.
                if (accurate && z[j] + 2.0 * h <= sp.zhi[j] && z[j] - 2.0 * h >= sp.zlo[j]) {
                    const double fp2 = at(2.0 * h), fm2 = at(-2.0 * h);
                    if (std::isfinite(fp2) && std::isfinite(fm2))
                        out.g[j] = (fm2 - 8.0 * fm + 8.0 * fp - fp2) / (12.0 * h);
                }
            } else if (std::isfinite(fp)) {
                // With one finite neighbour the slope is first order and there is no curvature;
                // known stays 0, which later rules out the full Hessian.
                out.g[j] = (fp - f0) / h;
                side[j] = 1.0;
                f1[j] = fp;
            } else if (std::isfinite(fm)) {
                out.g[j] = (f0 - fm) / h;
                side[j] = -1.0;
                f1[j] = fm;
            }
            continue;
        }
        const double s = up ? 1.0 : -1.0;
        const double fa = at(s * h);
        // The slope stays 0 here, and local_search closes this direction for its next step.
        if (!std::isfinite(fa)) {
            (up ? out.blocked_up : out.blocked_down)[j] = 1;
            continue;
        }
        side[j] = s;
        f1[j] = fa;
        const double fb = at(2.0 * s * h);
        if (std::isfinite(fb)) {
            // The three-point one-sided formulas are exact for a quadratic. For f = x*x at 0 with
            // h = 1 and s = 1, the values 0, 1 and 4 give slope 0 and curvature 2.
            out.g[j] = s * (-3.0 * f0 + 4.0 * fa - fb) / (2.0 * h);
            out.curv[j] = (f0 - 2.0 * fa + fb) / (h * h);
            known[j] = 1;
            const double far = z[j] + 3.0 * s * h;
            if (accurate && far <= sp.zhi[j] && far >= sp.zlo[j]) {
                const double fc = at(3.0 * s * h);
                if (std::isfinite(fc)) out.g[j] = s * (-11.0 * f0 + 18.0 * fa - 9.0 * fb + 2.0 * fc) / (6.0 * h);
            }
        } else {
            out.g[j] = s * (fa - f0) / h;
        }
    }
    if (!want_hessian) return out;

    const double noise = curvature_noise(f0);
    out.hess.assign(n, Vec(n, 0.0));
    bool ok = true;
    for (size_t j = 0; j < n; ++j) {
        if (fixed[j]) {
            // A fixed variable cannot move, so any positive diagonal entry will do; 1 keeps the
            // matrix from being singular.
            out.hess[j][j] = 1.0;
        } else if (!known[j] || std::fabs(out.curv[j]) <= noise) {
            // One unknown or noise-sized curvature rejects the whole Hessian, and the caller falls
            // back on its BFGS matrix.
            ok = false;
        } else {
            out.hess[j][j] = out.curv[j];
        }
    }
    for (size_t i = 0; i < n && ok; ++i) {
        for (size_t j = i + 1; j < n && ok; ++j) {
            if (fixed[i] || fixed[j]) continue;
            // The single probes are reused, so each pair costs one more evaluation. For f = x*y at
            // (1,1) with unit steps up, the values 4, 2, 2 and 1 give 4 - 2 - 2 + 1 = 1.
            Vec p = z;
            p[i] += side[i] * step[i];
            p[j] += side[j] * step[j];
            const double fij = ev(p, false);
            if (!std::isfinite(fij)) {
                ok = false;
                break;
            }
            const double hij = side[i] * side[j] * (fij - f1[i] - f1[j] + f0) / (step[i] * step[j]);
            out.hess[i][j] = out.hess[j][i] = hij;
        }
    }
    out.hess_ok = ok;
    return out;
}

Mat initial_hessian(const Derivatives& dv, double f0) {
    const size_t n = dv.g.size();
    const double noise = curvature_noise(f0);
    // Dividing the gradient's norm by 0.1 limits the unconstrained model step in such a variable
    // to 0.1. The noise floor keeps the entry positive when the gradient is zero.
    const double fallback = std::max(norm2(dv.g) / 0.1, noise);
    Mat b(n, Vec(n, 0.0));
    for (size_t j = 0; j < n; ++j) b[j][j] = dv.curv[j] > noise ? dv.curv[j] : fallback;
    return b;
}

// z must lie within the bounds, or the result can be negative. The result is infinite if nothing
// lies in the way; with z = 0.5, zhi = 1 and d = 0.25 it is 2. Equality rows set no limit:
// local_search passes a d that solve_qp has kept on them.
double max_feasible_step(const Space& sp, const Vec& z, const Vec& d) {
    double t = kInf;
    for (size_t j = 0; j < sp.n; ++j) {
        if (d[j] > 0.0) t = std::min(t, (sp.zhi[j] - z[j]) / d[j]);
        if (d[j] < 0.0) t = std::min(t, (sp.zlo[j] - z[j]) / d[j]);
    }
    for (size_t i = 0; i < sp.rows.size(); ++i) {
        if (sp.rows.eq[i]) continue;
        const double ad = dot(sp.rows.a[i], d);
        if (ad > 0.0) t = std::min(t, std::max(0.0, sp.rows.c[i] - dot(sp.rows.a[i], z)) / ad);
    }
    return t;
}

LocalResult local_search(Evaluator& ev, const Space& sp, Vec z, double fz, const LocalOptions& opt) {
    const size_t n = z.size();
    const bool newton = n <= 3;
    LocalResult out;
    Derivatives dv = differentiate(ev, sp, z, fz, newton, opt.accurate);
    // The BFGS matrix is kept up to date even while the Hessian is in use, so it is ready when a
    // later Hessian is rejected.
    Mat bfgs = initial_hessian(dv, fz);
    bool fresh = true;  // bfgs has not been updated since the last reset
    std::vector<size_t> active;
    const Vec zero(n, 0.0);
    // Values after the last accepted steps: five steps that together gain less
    // than ftol*(1+|f|) mean the objective is dominated by noise here.
    std::vector<double> history{fz};

    for (int iter = 0; iter < opt.max_iter; ++iter) {
        const bool use_hessian = newton && dv.hess_ok;
        const Mat hess_model = use_hessian ? make_positive_definite(dv.hess, curvature_noise(fz)) : bfgs;
        // Directions in which the objective stopped being finite within one
        // probe step are closed for this step, so the search slides along such a
        // region instead of running into it.
        LinearSet lin = sp.linearised_at(z);
        for (size_t j = 0; j < n; ++j) {
            if (!dv.blocked_up[j] && !dv.blocked_down[j]) continue;
            Vec e(n, 0.0);
            e[j] = dv.blocked_up[j] ? 1.0 : -1.0;
            lin.add(e, 0.0, false);
            if (dv.blocked_up[j] && dv.blocked_down[j]) {
                e[j] = -1.0;
                lin.add(e, 0.0, false);
            }
        }
        // A zero step satisfies every row, because linearised_at clamps the right-hand sides at 0.
        // The rows for closed directions vary between iterations, so an index in active can now
        // mean another row; solve_qp tests each hint before using it.
        QpResult qp = solve_qp(hess_model, dv.g, lin, zero, active, kFeasTol);
        const Vec& d = qp.y;
        active = qp.active;
        const double dn = norm_inf(d);
        const double slope = dot(dv.g, d);
        const double decrease = slope < 0.0 ? -slope : 0.0;
        // Both tests must hold: a short step can still gain much on a steep slope, and a long one
        // may gain little on a flat stretch.
        if (dn <= opt.xtol && decrease <= opt.ftol * (1.0 + std::fabs(fz))) {
            out.converged = true;
            break;
        }
        if (decrease <= 16.0 * kEps * std::fabs(fz) || !(slope < 0.0)) {
            // Nothing the objective can resolve is left along d, or d is no descent
            // direction (a stale quasi-Newton matrix): reset once, then stop.
            if (use_hessian || fresh) {
                out.converged = decrease <= 16.0 * kEps * std::fabs(fz);
                break;
            }
            // The next pass solves again at the same z with the fresh matrix. As fresh is then
            // set, a second failure ends the search.
            bfgs = initial_hessian(dv, fz);
            fresh = true;
            continue;
        }

        // Backtracking line search on the objective; z + alpha*d stays feasible.
        double alpha = 1.0, ft = kInf;
        Vec zt;
        bool accepted = false;
        // A model that needs cutting by more than 2^20 is useless here: the
        // objective is then dominated by noise or a non-finite region.
        for (int k = 0; k < 20; ++k) {
            zt = z;
            for (size_t i = 0; i < n; ++i) zt[i] += alpha * d[i];
            zt = sp.clip(std::move(zt));
            ft = ev(zt);
            // The fall must be at least a small share of what the slope predicts. With fz = 10,
            // slope = -4 and alpha = 1, ft must be at most 9.9996; an infinite value fails and
            // shortens the step.
            if (ft <= fz + 1e-4 * alpha * slope) {
                accepted = true;
                break;
            }
            double next = 0.5 * alpha;
            if (std::isfinite(ft)) {
                const double curvature = ft - fz - alpha * slope;
                if (curvature > 0.0) next = std::max(next, -slope * alpha * alpha / (2.0 * curvature));
                next = std::min(next, 0.5 * alpha);
            }
            alpha = next;
            if (alpha * dn < 1e-3 * opt.xtol) break;
        }
        if (accepted && alpha == 1.0 && dn > 100.0 * opt.xtol) {
            // The full step did better than the model promised: the objective
            // flattens ahead (a scale-like variable, the far side of a barrier).
            // Keep doubling the step while that pays, up to the feasible limit.
            const double predicted = -(slope + 0.5 * dot(d, mat_vec(hess_model, d)));
            const double limit = max_feasible_step(sp, z, d);
            double a = 1.0;
            while (fz - ft > 1.2 * predicted * a && 2.0 * a <= limit && a < 256.0) {
                Vec zx = z;
                for (size_t i = 0; i < n; ++i) zx[i] += 2.0 * a * d[i];
                zx = sp.clip(std::move(zx));
                const double fx = ev(zx);
                // An infinite value or one that is no lower ends the doubling, and zt and ft keep
                // the last good point.
                if (!(fx < ft)) break;
                a *= 2.0;
                zt = std::move(zx);
                ft = fx;
            }
        }
        // A failed line search gets one reset of the BFGS matrix. If that was fresh already, or
        // the Hessian was in use, the search ends, and it counts as converged only when the
        // proposed step was itself short.
        if (!accepted) {
            if (use_hessian || fresh) {
                out.converged = dn <= 1e3 * opt.xtol;
                break;
            }
            bfgs = initial_hessian(dv, fz);
            fresh = true;
            continue;
        }

        // This must come before z and dv are replaced, as the update needs the step and the change
        // of gradient between the two points.
        Derivatives dt = differentiate(ev, sp, zt, ft, newton, opt.accurate);
        Vec s(n), y(n);
        for (size_t i = 0; i < n; ++i) {
            s[i] = zt[i] - z[i];
            y[i] = dt.g[i] - dv.g[i];
        }
        // Damped BFGS update (Powell), keeps the matrix positive definite.
        const Vec bs = mat_vec(bfgs, s);
        const double sbs = dot(s, bs);
        double sy = dot(s, y);
        if (sbs > 0.0 && std::isfinite(sy)) {
            Vec r = y;
            // The blend brings s.r up to 0.2*sbs, so the division by sy below stays positive. With
            // sbs = 1 and sy = -1, theta is 0.4 and the new sy is 0.4*(-1) + 0.6*1 = 0.2.
            if (sy < 0.2 * sbs) {
                const double theta = 0.8 * sbs / (sbs - sy);
                for (size_t i = 0; i < n; ++i) r[i] = theta * y[i] + (1.0 - theta) * bs[i];
                sy = dot(s, r);
            }
            if (sy > 0.0) {
                // The old curvature along s is taken out and the new one put in, so that the
                // updated matrix maps s to r.
                for (size_t i = 0; i < n; ++i)
                    for (size_t k = 0; k < n; ++k) bfgs[i][k] += r[i] * r[k] / sy - bs[i] * bs[k] / sbs;
                fresh = false;
            }
        }
        z = std::move(zt);
        fz = ft;
        dv = std::move(dt);
        history.push_back(fz);
        // Six values span five steps, so the first comparison is with the starting value. Stopping
        // here leaves converged false.
        if (history.size() > 5 && history[history.size() - 6] - fz <= opt.ftol * (1.0 + std::fabs(fz))) break;

        // The search gives up once it comes close to a known result without being below it, since
        // it would probably end there again. A strictly lower value lets it go on.
        if (opt.known) {
            bool joined = false;
            for (const LocalResult& k : *opt.known)
                joined = joined || (fz >= k.f && distance(z, k.z) <= opt.join_radius);
            if (joined) break;
        }
    }
    out.z = std::move(z);
    out.f = fz;
    return out;
}

}  // namespace wd::optim::detail
