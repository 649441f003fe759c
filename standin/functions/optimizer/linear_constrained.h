// Global minimisation of a smooth objective over a polytope: bounds, linear
// inequalities A*x <= b and linear equalities Aeq*x == beq.  This is the
// numerical engine behind the host function fmincon.
//
// The objective is treated as a black box (no gradients).  It is only ever
// called at points inside the bounds, always from the caller's thread, and a
// NaN or infinite value marks a point as unusable rather than aborting the
// search.  The same problem always produces the same sequence of
// evaluations and the same result.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wd::optim {

using Objective = std::function<double(const std::vector<double>& x)>;

struct Problem {
    Objective f;
    std::vector<double> x0;              // start point; also fixes the number of variables
    std::vector<std::vector<double>> A;  // A*x <= b, one row per constraint
    std::vector<double> b;
    std::vector<std::vector<double>> Aeq;  // Aeq*x == beq (may be empty)
    std::vector<double> beq;
    std::vector<double> lb, ub;  // empty = unbounded; entries may be +-inf (NaN = none)
    // Hard cap on objective evaluations; 0 or less selects a default that grows
    // with the number of variables (1000 for two variables).
    int max_evaluations = 0;
};

struct Result {
    std::vector<double> x;
    double fval = 0.0;
    int evaluations = 0;
    bool feasible = false;  // false: the constraints contradict each other
    std::string message;
    // Largest violation at x of a bound, an inequality or an equality, in the
    // units of the problem (0 when everything holds).
    double constraint_violation = 0.0;
    int local_searches = 0;  // number of local searches run from sampled starts
};

// Throws std::invalid_argument when the problem is malformed (no objective,
// no variables, or sizes of A, b, Aeq, beq, lb, ub that do not match x0, or
// NaN entries in the constraint data).  Exceptions thrown by the objective
// propagate unchanged.
Result minimize(const Problem& p);

}  // namespace wd::optim
