// The local search: a feasible-point SQP for linear constraints on
// finite-difference derivatives.
#pragma once

#include <vector>

#include "standin/functions/optimizer/dense.h"
#include "standin/functions/optimizer/search_space.h"

namespace wd::optim::detail {

// Finite-difference derivatives at z.
struct Derivatives {
    Vec g;     // gradient
    Vec curv;  // diagonal second derivatives (0 where unknown)
    Mat hess;  // full Hessian when it was asked for and is usable
    bool hess_ok = false;
    // A probe one step up (down) along the variable gave a non-finite value.
    std::vector<char> blocked_up, blocked_down;
};

// Rounding noise of a second difference with step cbrt(eps) at level f.
double curvature_noise(double f);

// Gradient by central differences (second-order one-sided ones next to a
// bound), the diagonal curvature these probes give for free and, on request,
// the mixed second derivatives from one more probe per pair of variables.
// With accurate set, two more probes per variable raise the gradient to
// fourth order (third order one-sided): the truncation error of the plain
// stencil, large where the objective varies on the scale of a small
// variable, would otherwise be amplified by an ill-conditioned Hessian into
// the final point.  A probe with a non-finite value is avoided by falling
// back to the other side; the Hessian is then marked unusable.
Derivatives differentiate(Evaluator& ev, const Space& sp, const Vec& z, double f0, bool want_hessian, bool accurate);

// Initial quasi-Newton matrix: the measured diagonal curvature where it is
// trustworthy, otherwise a scale that makes the first step about a tenth of
// the box.
Mat initial_hessian(const Derivatives& dv, double f0);

// Largest t with z + t*d inside the bounds and the linear rows.
double max_feasible_step(const Space& sp, const Vec& z, const Vec& d);

struct LocalResult {
    Vec z;
    double f = kInf;
    bool converged = false;
};

struct LocalOptions {
    double xtol;  // step (scaled coordinates) at which the search ends...
    double ftol;  // ...provided the predicted decrease is below ftol*(1+|f|)
    int max_iter;
    bool accurate;  // higher-order gradients (final polish)
    // Exploratory searches stop early once they come within join_radius of a
    // point another search already reached, without having improved on it.
    const std::vector<LocalResult>* known = nullptr;
    double join_radius = 0.0;
};

// Feasible-point SQP for linear constraints.  For up to three variables the
// model Hessian is the finite-difference one (modified to be positive
// definite), which costs one probe per pair of variables on top of the
// gradient; beyond, or where that estimate drowns in rounding noise, a damped
// BFGS matrix is used.
LocalResult local_search(Evaluator& ev, const Space& sp, Vec z, double fz, const LocalOptions& opt);

}  // namespace wd::optim::detail
