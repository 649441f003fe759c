// The global phase's start design: space-filling sample points and the
// choice of the local searches' starts among the evaluated samples.
#pragma once

#include <cstddef>
#include <vector>

#include "standin/functions/optimizer/dense.h"

namespace wd::optim::detail {

// Deterministic space-filling points in [0,1]^n: a full grid for n <= 3,
// the Halton sequence beyond.  The first point is the centre.
Mat design_points(size_t n, int budget);

// Radius of one grid cell of a design of that many points in [0,1]^n.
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
