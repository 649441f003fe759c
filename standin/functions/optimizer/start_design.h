// The global phase's start design: space-filling sample points and the
// choice of the local searches' starts among the evaluated samples.
#pragma once

#include <cstddef>
#include <vector>

#include "standin/functions/optimizer/dense.h"

namespace wd::optim::detail {

// The m^n points of a grid over [0,1]^n, the first variable varying
// fastest: with ends, m points from 0 to 1 along each variable; without,
// the centres of m cells.
Mat grid_points(size_t n, int m, bool ends);

// Deterministic space-filling points in [0,1]^n: the cell centres of a grid
// for n <= 3 (21, 3 x 3 or 5 x 5 x 5 cells, fewer where the budget is
// smaller), the Halton sequence beyond, whose first point is the centre.
Mat design_points(size_t n, int budget);

// Radius of one cell of a design of that many points in [0,1]^n.
double cell_radius(size_t n, size_t samples);

// Equal up to rounding.
bool same_value(double a, double b);

struct Sample {
    Vec z;
    double f;
};

// Starts for the local searches, best first (see the method note in
// linear_constrained.cpp).
std::vector<size_t> pick_starts(const std::vector<Sample>& s, double radius, size_t max_starts);

}  // namespace wd::optim::detail
