// The quadratic subproblem of the SQP iteration, and of the projections onto
// the feasible set: a convex quadratic over linear rows.
#pragma once

#include <vector>

#include "standin/functions/optimizer/dense.h"

namespace wd::optim::detail {

// Rows a.y <= c, or a.y == c where eq is set.
struct LinearSet {
    Mat a;
    Vec c;
    std::vector<char> eq;
    void add(Vec row, double rhs, bool is_eq) {
        a.push_back(std::move(row));
        c.push_back(rhs);
        eq.push_back(is_eq ? 1 : 0);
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
QpResult solve_qp(const Mat& h, const Vec& g, const LinearSet& s, Vec y, const std::vector<size_t>& hint, double tol);

}  // namespace wd::optim::detail
