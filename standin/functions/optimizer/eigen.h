// Eigen-decomposition of the small symmetric model Hessians.
#pragma once

#include "standin/functions/optimizer/dense.h"

namespace wd::optim::detail {

// Eigen-decomposition of a small symmetric matrix by cyclic Jacobi sweeps:
// on return a is diagonal (the eigenvalues) and v holds the eigenvectors as
// columns.
void jacobi_eigen(Mat& a, Mat& v);

// Positive definite version of a finite-difference Hessian: eigenvalues
// replaced by their magnitude, floored at the rounding noise.
Mat make_positive_definite(Mat h, double noise);

}  // namespace wd::optim::detail
