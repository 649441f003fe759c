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
// 3. Global phase: a deterministic space-filling design (a full grid for up to
//    three variables, a Halton set beyond), each point projected onto the
//    feasible set, is evaluated.  Starts are picked as in multi-level single
//    linkage: a sample is a start when no strictly better sample lies within
//    one grid cell.  Equal values are spread apart (farthest first), so that a
//    plateau, such as a bound on which the objective stops depending on the
//    other variables, yields starts at both of its ends instead of one.
// 4. Each start is improved by a feasible-point SQP for linear constraints:
//    finite-difference derivatives (central; second-order one-sided next to
//    a bound), as model Hessian the finite-difference one for up to three
//    variables (one more probe per pair of variables, eigenvalues made
//    positive) and a damped BFGS matrix beyond, a primal active-set QP solved
//    in the null space of the working set, and a backtracking line search on
//    the objective itself that also extrapolates where the objective
//    flattens ahead of the model (scale-like variables, barrier-like walls).
//    Short exploratory runs from the starts, abandoned once they join a
//    minimum another run reached, then one polish of the best with
//    fourth-order gradients.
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

#include "linear_constrained.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace wd::optim {
namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;
using std::size_t;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Constraint rows in scaled coordinates are unit vectors; a row holds when
// a.z <= c + kFeasTol (|a.z - c| <= kFeasTol for an equality).
constexpr double kFeasTol = 1e-9;
// Step that ends a local search, in scaled coordinates.
constexpr double kPolishTol = 1e-10;
constexpr double kExploreTol = 1e-5;

double dot(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double norm2(const Vec& a) { return std::sqrt(dot(a, a)); }

double normInf(const Vec& a) {
  double m = 0.0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

double maxDifference(const Vec& a, const Vec& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double distance(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

Vec matVec(const Mat& m, const Vec& v) {
  Vec out(m.size(), 0.0);
  for (size_t i = 0; i < m.size(); ++i) out[i] = dot(m[i], v);
  return out;
}

// Solves the symmetric positive definite system m*x = rhs by Cholesky; a tiny
// diagonal shift is tried when rounding makes m look indefinite.
bool choleskySolve(const Mat& m, const Vec& rhs, Vec& x) {
  const size_t n = rhs.size();
  double trace = 0.0;
  for (size_t i = 0; i < n; ++i) trace += std::fabs(m[i][i]);
  for (double shift : {0.0, 1e-13, 1e-10}) {
    Mat l(n, Vec(n, 0.0));
    bool ok = true;
    for (size_t j = 0; j < n && ok; ++j) {
      double d = m[j][j] + shift * trace;
      for (size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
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
Mat complementBasis(const Mat& q, size_t n) {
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

// Rows a.y <= c, or a.y == c where eq is set.
struct LinearSet {
  Mat a;
  Vec c;
  std::vector<char> eq;
  void add(Vec row, double rhs, bool isEq) {
    a.push_back(std::move(row));
    c.push_back(rhs);
    eq.push_back(isEq ? 1 : 0);
  }
  size_t size() const { return a.size(); }
};

struct QpResult {
  Vec y;
  std::vector<size_t> active;
  bool optimal = false;
};

// Primal active-set method for min 0.5*y'Hy + g'y over the rows of s, H
// positive definite, started from a point y that satisfies the rows within
// tol.  Rows listed in hint are preferred for the initial working set.  The
// returned point always satisfies the rows; optimal is false if the solver
// stopped on its iteration cap or on a numerical failure.
QpResult solveQp(const Mat& h, const Vec& g, const LinearSet& s, Vec y,
                 const std::vector<size_t>& hint, double tol) {
  const size_t n = y.size();
  const size_t m = s.size();
  Vec rowNorm(m);
  for (size_t i = 0; i < m; ++i) rowNorm[i] = norm2(s.a[i]);
  auto slack = [&](size_t i) { return (s.c[i] - dot(s.a[i], y)) / rowNorm[i]; };

  std::vector<size_t> work;
  std::vector<char> inWork(m, 0);
  Mat q;  // orthonormal basis of the working normals
  auto tryAdd = [&](size_t i) {
    if (inWork[i] || rowNorm[i] == 0.0) return false;
    Vec r = s.a[i];
    for (double& v : r) v /= rowNorm[i];
    const double left = orthogonalise(q, r);
    if (left < 1e-8) return false;  // dependent on the working set
    for (double& v : r) v /= left;
    q.push_back(std::move(r));
    work.push_back(i);
    inWork[i] = 1;
    return true;
  };
  auto rebuild = [&](std::vector<size_t> rows) {
    work.clear();
    q.clear();
    std::fill(inWork.begin(), inWork.end(), 0);
    for (size_t i : rows) tryAdd(i);
  };

  for (size_t i = 0; i < m; ++i)
    if (s.eq[i]) tryAdd(i);
  for (size_t i : hint)
    if (i < m && !s.eq[i] && slack(i) <= tol) tryAdd(i);
  for (size_t i = 0; i < m; ++i)
    if (!s.eq[i] && slack(i) <= tol) tryAdd(i);

  QpResult out;
  const size_t maxIter = 50 + 10 * (n + m);
  for (size_t iter = 0; iter < maxIter; ++iter) {
    Vec grad = matVec(h, y);
    for (size_t i = 0; i < n; ++i) grad[i] += g[i];

    const Mat z = complementBasis(q, n);
    Vec p(n, 0.0);
    if (!z.empty()) {
      const size_t k = z.size();
      Mat hz(k);
      for (size_t a = 0; a < k; ++a) hz[a] = matVec(h, z[a]);
      Mat reduced(k, Vec(k, 0.0));
      Vec rhs(k);
      for (size_t a = 0; a < k; ++a) {
        rhs[a] = -dot(z[a], grad);
        for (size_t b = 0; b < k; ++b) reduced[a][b] = dot(z[a], hz[b]);
      }
      Vec u;
      if (!choleskySolve(reduced, rhs, u)) break;
      for (size_t a = 0; a < k; ++a)
        for (size_t i = 0; i < n; ++i) p[i] += u[a] * z[a][i];
    }

    const double pn = normInf(p);
    if (pn <= 1e-13 * (1.0 + normInf(y))) {
      // Stationary on the working set: check the multipliers of the
      // (normalised) working rows, grad + sum(lambda_i * a_i) = 0.
      const size_t w = work.size();
      size_t drop = m;
      if (w > 0) {
        Mat gram(w, Vec(w, 0.0));
        Vec rhs(w);
        Mat unit(w);
        for (size_t a = 0; a < w; ++a) {
          unit[a] = s.a[work[a]];
          for (double& v : unit[a]) v /= rowNorm[work[a]];
        }
        for (size_t a = 0; a < w; ++a) {
          rhs[a] = -dot(unit[a], grad);
          for (size_t b = 0; b < w; ++b) gram[a][b] = dot(unit[a], unit[b]);
        }
        Vec lambda;
        if (!choleskySolve(gram, rhs, lambda)) break;
        double most = -1e-10 * (1.0 + normInf(grad));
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
    for (;;) {
      alpha = 1.0;
      size_t blocker = m;
      for (size_t i = 0; i < m; ++i) {
        if (inWork[i] || s.eq[i] || skip[i] || rowNorm[i] == 0.0) continue;
        const double ap = dot(s.a[i], p) / rowNorm[i];
        if (ap <= 1e-12 * pn) continue;
        const double step = std::max(0.0, slack(i)) / ap;
        if (step < alpha) {
          alpha = step;
          blocker = i;
        }
      }
      if (blocker == m || tryAdd(blocker)) break;
      skip[blocker] = 1;
    }
    for (size_t i = 0; i < n; ++i) y[i] += alpha * p[i];
  }
  out.y = std::move(y);
  out.active = work;
  return out;
}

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
  Vec anchorZ, anchorX;

  Vec toX(const Vec& z) const {
    if (z == anchorZ) return anchorX;
    Vec x(n);
    for (size_t j = 0; j < n; ++j) x[j] = std::clamp(c[j] + d[j] * z[j], lo[j], hi[j]);
    return x;
  }

  double rowViolation(const Vec& z) const {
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
  LinearSet linearisedAt(const Vec& z) const {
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
  Evaluator(const Objective& f, const Space& space, int cap)
      : f_(f), space_(space), cap_(cap) {}

  // Objective at z, +inf for a NaN or infinite value.  Repeated points are
  // served from a cache.  Candidates (not finite-difference probes) that
  // satisfy the constraints are remembered as the best point so far.
  double operator()(const Vec& z, bool candidate = true) {
    Vec x = space_.toX(z);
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
    if (candidate && v < bestF_ && space_.rowViolation(z) <= kFeasTol) {
      bestF_ = v;
      bestZ_ = z;
    }
    return v;
  }

  int count() const { return count_; }
  bool hasBest() const { return !bestZ_.empty(); }
  const Vec& bestZ() const { return bestZ_; }
  double bestF() const { return bestF_; }

 private:
  const Objective& f_;
  const Space& space_;
  int cap_;
  int count_ = 0;
  std::map<Vec, double> cache_;
  Vec bestZ_;
  double bestF_ = kInf;
};

// Eigen-decomposition of a small symmetric matrix by cyclic Jacobi sweeps:
// on return a is diagonal (the eigenvalues) and v holds the eigenvectors as
// columns.
void jacobiEigen(Mat& a, Mat& v) {
  const size_t n = a.size();
  v.assign(n, Vec(n, 0.0));
  for (size_t i = 0; i < n; ++i) v[i][i] = 1.0;
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (size_t i = 0; i < n; ++i) {
      diag += a[i][i] * a[i][i];
      for (size_t j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
    }
    if (off <= 1e-30 * diag || off == 0.0) return;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (size_t k = 0; k < n; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
}

// Finite-difference derivatives at z.
struct Derivatives {
  Vec g;                 // gradient
  Vec curv;              // diagonal second derivatives (0 where unknown)
  Mat hess;              // full Hessian when it was asked for and is usable
  bool hessOk = false;
  // A probe one step up (down) along the variable gave a non-finite value.
  std::vector<char> blockedUp, blockedDown;
};

// Rounding noise of a second difference with step cbrt(eps) at level f.
double curvatureNoise(double f) {
  const double h = std::cbrt(kEps);
  return 16.0 * kEps * std::max(1.0, std::fabs(f)) / (h * h);
}

// Gradient by central differences (second-order one-sided ones next to a
// bound), the diagonal curvature these probes give for free and, on request,
// the mixed second derivatives from one more probe per pair of variables.
// With accurate set, two more probes per variable raise the gradient to
// fourth order (third order one-sided): the truncation error of the plain
// stencil, large where the objective varies on the scale of a small
// variable, would otherwise be amplified by an ill-conditioned Hessian into
// the final point.  A probe with a non-finite value is avoided by falling
// back to the other side; the Hessian is then marked unusable.
Derivatives differentiate(Evaluator& ev, const Space& sp, const Vec& z, double f0, bool wantHessian,
                          bool accurate) {
  const size_t n = z.size();
  Derivatives out;
  out.g.assign(n, 0.0);
  out.curv.assign(n, 0.0);
  out.blockedUp.assign(n, 0);
  out.blockedDown.assign(n, 0);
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
      out.blockedUp[j] = !std::isfinite(fp);
      out.blockedDown[j] = !std::isfinite(fm);
      if (std::isfinite(fp) && std::isfinite(fm)) {
        out.g[j] = (fp - fm) / (2.0 * h);
        out.curv[j] = (fp - 2.0 * f0 + fm) / (h * h);
        known[j] = 1;
        side[j] = 1.0;
        f1[j] = fp;
        if (accurate && z[j] + 2.0 * h <= sp.zhi[j] && z[j] - 2.0 * h >= sp.zlo[j]) {
          const double fp2 = at(2.0 * h), fm2 = at(-2.0 * h);
          if (std::isfinite(fp2) && std::isfinite(fm2)) out.g[j] = (fm2 - 8.0 * fm + 8.0 * fp - fp2) / (12.0 * h);
        }
      } else if (std::isfinite(fp)) {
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
    if (!std::isfinite(fa)) {
      (up ? out.blockedUp : out.blockedDown)[j] = 1;
      continue;
    }
    side[j] = s;
    f1[j] = fa;
    const double fb = at(2.0 * s * h);
    if (std::isfinite(fb)) {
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
  if (!wantHessian) return out;

  const double noise = curvatureNoise(f0);
  out.hess.assign(n, Vec(n, 0.0));
  bool ok = true;
  for (size_t j = 0; j < n; ++j) {
    if (fixed[j]) {
      out.hess[j][j] = 1.0;
    } else if (!known[j] || std::fabs(out.curv[j]) <= noise) {
      ok = false;
    } else {
      out.hess[j][j] = out.curv[j];
    }
  }
  for (size_t i = 0; i < n && ok; ++i) {
    for (size_t j = i + 1; j < n && ok; ++j) {
      if (fixed[i] || fixed[j]) continue;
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
  out.hessOk = ok;
  return out;
}

// Positive definite version of a finite-difference Hessian: eigenvalues
// replaced by their magnitude, floored at the rounding noise.
Mat makePositiveDefinite(Mat h, double noise) {
  const size_t n = h.size();
  Mat v;
  jacobiEigen(h, v);
  double top = 0.0;
  for (size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(h[i][i]));
  const double floor = std::max(noise, 1e-10 * top);
  Mat out(n, Vec(n, 0.0));
  for (size_t k = 0; k < n; ++k) {
    const double lambda = std::max(std::fabs(h[k][k]), floor);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) out[i][j] += lambda * v[i][k] * v[j][k];
  }
  return out;
}

// Initial quasi-Newton matrix: the measured diagonal curvature where it is
// trustworthy, otherwise a scale that makes the first step about a tenth of
// the box.
Mat initialHessian(const Derivatives& dv, double f0) {
  const size_t n = dv.g.size();
  const double noise = curvatureNoise(f0);
  const double fallback = std::max(norm2(dv.g) / 0.1, noise);
  Mat b(n, Vec(n, 0.0));
  for (size_t j = 0; j < n; ++j) b[j][j] = dv.curv[j] > noise ? dv.curv[j] : fallback;
  return b;
}

// Largest t with z + t*d inside the bounds and the linear rows.
double maxFeasibleStep(const Space& sp, const Vec& z, const Vec& d) {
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

struct LocalResult {
  Vec z;
  double f = kInf;
  bool converged = false;
};

struct LocalOptions {
  double xtol;       // step (scaled coordinates) at which the search ends...
  double ftol;       // ...provided the predicted decrease is below ftol*(1+|f|)
  int maxIter;
  bool accurate;     // higher-order gradients (final polish)
  // Exploratory searches stop early once they come within joinRadius of a
  // point another search already reached, without having improved on it.
  const std::vector<LocalResult>* known = nullptr;
  double joinRadius = 0.0;
};

// Feasible-point SQP for linear constraints.  For up to three variables the
// model Hessian is the finite-difference one (modified to be positive
// definite), which costs one probe per pair of variables on top of the
// gradient; beyond, or where that estimate drowns in rounding noise, a damped
// BFGS matrix is used.
LocalResult localSearch(Evaluator& ev, const Space& sp, Vec z, double fz, const LocalOptions& opt) {
  const size_t n = z.size();
  const bool newton = n <= 3;
  LocalResult out;
  Derivatives dv = differentiate(ev, sp, z, fz, newton, opt.accurate);
  Mat bfgs = initialHessian(dv, fz);
  bool fresh = true;  // bfgs has not been updated since the last reset
  std::vector<size_t> active;
  const Vec zero(n, 0.0);
  // Values after the last accepted steps: five steps that together gain less
  // than ftol*(1+|f|) mean the objective is dominated by noise here.
  std::vector<double> history{fz};

  for (int iter = 0; iter < opt.maxIter; ++iter) {
    const bool useHessian = newton && dv.hessOk;
    const Mat hessModel = useHessian ? makePositiveDefinite(dv.hess, curvatureNoise(fz)) : bfgs;
    // Directions in which the objective stopped being finite within one
    // probe step are closed for this step, so the search slides along such a
    // region instead of running into it.
    LinearSet lin = sp.linearisedAt(z);
    for (size_t j = 0; j < n; ++j) {
      if (!dv.blockedUp[j] && !dv.blockedDown[j]) continue;
      Vec e(n, 0.0);
      e[j] = dv.blockedUp[j] ? 1.0 : -1.0;
      lin.add(e, 0.0, false);
      if (dv.blockedUp[j] && dv.blockedDown[j]) {
        e[j] = -1.0;
        lin.add(e, 0.0, false);
      }
    }
    QpResult qp = solveQp(hessModel, dv.g, lin, zero, active, kFeasTol);
    const Vec& d = qp.y;
    active = qp.active;
    const double dn = normInf(d);
    const double slope = dot(dv.g, d);
    const double decrease = slope < 0.0 ? -slope : 0.0;
    if (dn <= opt.xtol && decrease <= opt.ftol * (1.0 + std::fabs(fz))) {
      out.converged = true;
      break;
    }
    if (decrease <= 16.0 * kEps * std::fabs(fz) || !(slope < 0.0)) {
      // Nothing the objective can resolve is left along d, or d is no descent
      // direction (a stale quasi-Newton matrix): reset once, then stop.
      if (useHessian || fresh) {
        out.converged = decrease <= 16.0 * kEps * std::fabs(fz);
        break;
      }
      bfgs = initialHessian(dv, fz);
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
      const double predicted = -(slope + 0.5 * dot(d, matVec(hessModel, d)));
      const double limit = maxFeasibleStep(sp, z, d);
      double a = 1.0;
      while (fz - ft > 1.2 * predicted * a && 2.0 * a <= limit && a < 256.0) {
        Vec zx = z;
        for (size_t i = 0; i < n; ++i) zx[i] += 2.0 * a * d[i];
        zx = sp.clip(std::move(zx));
        const double fx = ev(zx);
        if (!(fx < ft)) break;
        a *= 2.0;
        zt = std::move(zx);
        ft = fx;
      }
    }
    if (!accepted) {
      if (useHessian || fresh) {
        out.converged = dn <= 1e3 * opt.xtol;
        break;
      }
      bfgs = initialHessian(dv, fz);
      fresh = true;
      continue;
    }

    Derivatives dt = differentiate(ev, sp, zt, ft, newton, opt.accurate);
    Vec s(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      s[i] = zt[i] - z[i];
      y[i] = dt.g[i] - dv.g[i];
    }
    // Damped BFGS update (Powell), keeps the matrix positive definite.
    const Vec bs = matVec(bfgs, s);
    const double sbs = dot(s, bs);
    double sy = dot(s, y);
    if (sbs > 0.0 && std::isfinite(sy)) {
      Vec r = y;
      if (sy < 0.2 * sbs) {
        const double theta = 0.8 * sbs / (sbs - sy);
        for (size_t i = 0; i < n; ++i) r[i] = theta * y[i] + (1.0 - theta) * bs[i];
        sy = dot(s, r);
      }
      if (sy > 0.0) {
        for (size_t i = 0; i < n; ++i)
          for (size_t k = 0; k < n; ++k) bfgs[i][k] += r[i] * r[k] / sy - bs[i] * bs[k] / sbs;
        fresh = false;
      }
    }
    z = std::move(zt);
    fz = ft;
    dv = std::move(dt);
    history.push_back(fz);
    if (history.size() > 5 && history[history.size() - 6] - fz <= opt.ftol * (1.0 + std::fabs(fz))) break;

    if (opt.known) {
      bool joined = false;
      for (const LocalResult& k : *opt.known)
        joined = joined || (fz >= k.f && distance(z, k.z) <= opt.joinRadius);
      if (joined) break;
    }
  }
  out.z = std::move(z);
  out.f = fz;
  return out;
}

// Projection of s onto the feasible set, started from the feasible point from.
Vec project(const Space& sp, const Vec& s, const Vec& from) {
  const size_t n = sp.n;
  Vec sc = sp.clip(s);
  if (sp.rowViolation(sc) <= kFeasTol) return sc;
  Mat eye(n, Vec(n, 0.0));
  for (size_t j = 0; j < n; ++j) eye[j][j] = 1.0;
  // Minimise 0.5*|y|^2 + (from - s).y over y = z - from.
  Vec g(n);
  for (size_t j = 0; j < n; ++j) g[j] = from[j] - sc[j];
  QpResult qp = solveQp(eye, g, sp.linearisedAt(from), Vec(n, 0.0), {}, kFeasTol);
  Vec z(n);
  for (size_t j = 0; j < n; ++j) z[j] = from[j] + qp.y[j];
  return sp.clip(z);
}

// Phase one: least total violation of the linear rows over the bounds, near
// z0.  Returns the point; the caller checks its violation.
Vec leastViolationPoint(const Space& sp, const Vec& z0) {
  const size_t n = sp.n;
  // Elastic variables: one per inequality row, two per equality row.
  std::vector<std::pair<size_t, double>> elastic;  // (row, sign)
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
  const QpResult qp = solveQp(h, g, s, start, {}, kFeasTol);
  return sp.clip(Vec(qp.y.begin(), qp.y.begin() + static_cast<std::ptrdiff_t>(n)));
}

// Bounds implied by the linear rows (a few rounds of bound propagation);
// only used to size the search box, never as constraints.
void propagateBounds(const Mat& a, const Vec& b, const std::vector<char>& eq, Vec& lo, Vec& hi) {
  const size_t n = lo.size();
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < a.size(); ++i) {
      for (double sign : {1.0, -1.0}) {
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
          if (aj > 0.0 && bound < hi[j] && bound >= lo[j]) hi[j] = bound;
          if (aj < 0.0 && bound > lo[j] && bound <= hi[j]) lo[j] = bound;
        }
      }
    }
  }
}

// Deterministic space-filling points in [0,1]^n: a full grid for n <= 3,
// the Halton sequence beyond.  The first point is the centre.
Mat designPoints(size_t n, int budget) {
  Mat pts;
  if (n <= 3) {
    const int perDim[] = {0, 21, 7, 5};
    int m = perDim[n];
    while (m > 2 && std::pow(m, static_cast<double>(n)) > budget) --m;
    size_t total = 1;
    for (size_t j = 0; j < n; ++j) total *= static_cast<size_t>(m);
    for (size_t idx = 0; idx < total; ++idx) {
      Vec p(n);
      size_t rest = idx;
      for (size_t j = 0; j < n; ++j) {
        p[j] = static_cast<double>(rest % static_cast<size_t>(m)) / (m - 1);
        rest /= static_cast<size_t>(m);
      }
      pts.push_back(std::move(p));
    }
    return pts;
  }
  static const int primes[] = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                               43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};
  const int count = std::max(2, std::min(budget, 20 * static_cast<int>(n) + 40));
  pts.emplace_back(n, 0.5);
  for (int i = 1; i < count; ++i) {
    Vec p(n);
    for (size_t j = 0; j < n; ++j) {
      // Beyond the table, fall back to a scrambled multiplicative sequence.
      if (j < std::size(primes)) {
        const int base = primes[j];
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

double cellRadius(size_t n, size_t samples) {
  const double perDim = std::max(2.0, std::round(std::pow(static_cast<double>(samples), 1.0 / static_cast<double>(n))));
  return 1.01 * std::sqrt(static_cast<double>(n)) / (perDim - 1.0);
}

bool sameValue(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

struct Sample {
  Vec z;
  double f;
};

// Starts for the local searches, best first (see the note at the top).
std::vector<size_t> pickStarts(const std::vector<Sample>& s, double radius, size_t maxStarts) {
  std::vector<size_t> order;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::isfinite(s[i].f)) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s[a].f < s[b].f; });

  std::vector<size_t> candidates;
  for (size_t i : order) {
    bool better = false;
    for (size_t j : order) {
      if (s[j].f >= s[i].f || sameValue(s[j].f, s[i].f)) break;
      if (distance(s[i].z, s[j].z) <= radius) {
        better = true;
        break;
      }
    }
    if (!better) candidates.push_back(i);
  }

  std::vector<size_t> starts;
  for (size_t k = 0; k < candidates.size() && starts.size() < maxStarts;) {
    size_t end = k;
    while (end < candidates.size() && sameValue(s[candidates[end]].f, s[candidates[k]].f)) ++end;
    // Farthest-first order within a group of equal values.
    std::vector<size_t> group(candidates.begin() + static_cast<std::ptrdiff_t>(k),
                              candidates.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<size_t> chosen{group.front()};
    std::vector<char> used(group.size(), 0);
    used[0] = 1;
    while (chosen.size() < group.size()) {
      size_t pick = 0;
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
      if (starts.size() >= maxStarts) break;
      starts.push_back(c);
    }
    k = end;
  }
  return starts;
}

void checkFiniteRows(const Mat& a, const Vec& b, size_t n, const char* name) {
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

}  // namespace

Result minimize(const Problem& p) {
  const size_t n = p.x0.size();
  if (!p.f) throw std::invalid_argument("fmincon: no objective");
  if (n == 0) throw std::invalid_argument("fmincon: x0 is empty");
  if ((!p.lb.empty() && p.lb.size() != n) || (!p.ub.empty() && p.ub.size() != n))
    throw std::invalid_argument("fmincon: lb/ub do not match x0");
  checkFiniteRows(p.A, p.b, n, "A");
  checkFiniteRows(p.Aeq, p.beq, n, "Aeq");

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
  Mat rowsA;
  Vec rowsB;
  std::vector<char> rowsEq;
  auto addRow = [&](const Vec& a, double rhs, bool isEq) {
    const bool zero = std::all_of(a.begin(), a.end(), [](double v) { return v == 0.0; });
    if (!isEq && rhs == kInf) return;
    if (!std::isfinite(rhs) || zero) {
      if (isEq ? rhs != 0.0 : rhs < 0.0) consistent = false;
      return;
    }
    rowsA.push_back(a);
    rowsB.push_back(rhs);
    rowsEq.push_back(isEq ? 1 : 0);
  };
  for (size_t i = 0; i < p.A.size(); ++i) addRow(p.A[i], p.b[i], false);
  for (size_t i = 0; i < p.Aeq.size(); ++i) addRow(p.Aeq[i], p.beq[i], true);

  // Search box and scaling.
  Vec boxLo = lo, boxHi = hi;
  propagateBounds(rowsA, rowsB, rowsEq, boxLo, boxHi);
  Space sp;
  sp.n = n;
  sp.lo = lo;
  sp.hi = hi;
  sp.c.resize(n);
  sp.d.resize(n);
  Vec x0(n);
  for (size_t j = 0; j < n; ++j) {
    double xs = std::isfinite(p.x0[j]) ? p.x0[j] : 0.0;
    xs = std::clamp(xs, boxLo[j], boxHi[j]);
    x0[j] = std::isfinite(p.x0[j]) ? p.x0[j] : xs;
    double a = boxLo[j], b = boxHi[j];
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
  for (size_t i = 0; i < rowsA.size(); ++i) {
    Vec a(n);
    double rhs = rowsB[i];
    for (size_t j = 0; j < n; ++j) {
      a[j] = rowsA[i][j] * sp.d[j];
      rhs -= rowsA[i][j] * sp.c[j];
    }
    const double len = norm2(a);
    for (double& v : a) v /= len;
    sp.rows.add(std::move(a), rhs / len, rowsEq[i] != 0);
  }
  Vec z0(n);
  for (size_t j = 0; j < n; ++j) z0[j] = (x0[j] - sp.c[j]) / sp.d[j];
  bool insideBounds = true;
  for (size_t j = 0; j < n; ++j) insideBounds = insideBounds && x0[j] >= lo[j] && x0[j] <= hi[j];
  if (insideBounds && sp.clip(z0) == z0) {
    sp.anchorZ = z0;
    sp.anchorX = x0;
  }

  // Phase one.
  Vec zFeasible = leastViolationPoint(sp, z0);
  if (sp.rowViolation(zFeasible) > kFeasTol) {
    consistent = false;
    for (size_t i = 0; i < sp.rows.size(); ++i) {
      const double r = dot(sp.rows.a[i], zFeasible) - sp.rows.c[i];
      if (sp.rows.eq[i] ? std::fabs(r) > kFeasTol : r > kFeasTol) sp.rows.c[i] += r;
    }
  }

  const int cap = p.maxEvaluations > 0 ? p.maxEvaluations : 400 + 300 * static_cast<int>(n);
  Evaluator ev(p.f, sp, cap);
  Result res;
  std::string stop;
  try {
    // Global phase: x0 first, then the design, all projected onto the set.
    std::vector<Sample> samples;
    auto addSample = [&](const Vec& raw) {
      Vec z = project(sp, raw, zFeasible);
      for (const Sample& s : samples)
        if (maxDifference(s.z, z) <= kFeasTol) return;
      const double f = ev(z);
      samples.push_back({std::move(z), f});
    };
    addSample(z0);
    const Mat design = designPoints(n, std::max(4, cap / 4));
    for (const Vec& pt : design) addSample(pt);

    const size_t maxStarts = n <= 2 ? 3 : n + 1;
    const double radius = cellRadius(n, design.size());
    const std::vector<size_t> starts = pickStarts(samples, radius, maxStarts);
    std::vector<LocalResult> reached;
    LocalOptions explore{kExploreTol, 1e-8, 60, false, &reached, 0.3 * radius};
    LocalResult best;
    for (size_t k : starts) {
      LocalResult r = localSearch(ev, sp, samples[k].z, samples[k].f, explore);
      ++res.localSearches;
      if (r.f < best.f) best = r;
      reached.push_back(std::move(r));
    }
    if (best.z.empty()) {
      stop = "the objective is not finite at any sampled point";
    } else {
      const LocalOptions polish{kPolishTol, 1e-14, 20 + 10 * static_cast<int>(n), true};
      best = localSearch(ev, sp, best.z, best.f, polish);
      stop = best.converged ? "local minimum reached" : "stopped: no further progress possible";
    }
  } catch (const BudgetExhausted&) {
    stop = "evaluation limit reached";
  }

  Vec zBest = ev.hasBest() ? ev.bestZ() : zFeasible;
  res.x = sp.toX(zBest);
  res.fval = ev.hasBest() ? ev.bestF() : kInf;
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
  res.constraintViolation = std::isfinite(viol) ? viol : kInf;
  res.message = consistent ? stop : "infeasible: constraints cannot all hold; returned the best point of least violation (" + stop + ")";
  return res;
}

}  // namespace wd::optim
