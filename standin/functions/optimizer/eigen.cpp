/*
 * Diagonalises a symmetric matrix by plane rotations and uses the result to rebuild a Hessian with
 * positive curvature. make_positive_definite works on its own copy of h: jacobi_eigen leaves the
 * eigenvalues on that copy's diagonal and the matching eigenvectors in the columns of v, from
 * which the new matrix is summed.
 */
#include "standin/functions/optimizer/eigen.h"

#include <algorithm>
#include <cmath>

namespace wd::optim::detail {

void jacobi_eigen(Mat& a, Mat& v) {
    const size_t n = a.size();
    v.assign(n, Vec(n, 0.0));
    for (size_t i = 0; i < n; ++i) v[i][i] = 1.0;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0.0, diag = 0.0;
        for (size_t i = 0; i < n; ++i) {
            diag += a[i][i] * a[i][i];
            for (size_t j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
        }
        // Converged once the squares above the diagonal are negligible beside those on it.
        // Otherwise the loop gives up after 60 sweeps without telling the caller.
        if (off <= 1e-30 * diag || off == 0.0) return;
        for (size_t p = 0; p < n; ++p) {
            for (size_t q = p + 1; q < n; ++q) {
                if (a[p][q] == 0.0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                // The smaller root keeps the rotation within 45 degrees. For [[2,1],[1,2]], theta
                // = 0 and t = 1, which turns the diagonal into 1 and 3.
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (size_t k = 0; k < n; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                // The row pass must read what the column pass wrote; together they form the
                // two-sided product that keeps a symmetric.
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

Mat make_positive_definite(Mat h, double noise) {
    const size_t n = h.size();
    Mat v;
    jacobi_eigen(h, v);
    double top = 0.0;
    for (size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(h[i][i]));
    const double floor = std::max(noise, 1e-10 * top);
    Mat out(n, Vec(n, 0.0));
    for (size_t k = 0; k < n; ++k) {
        // Eigenvalues 4, -2 and 0 with noise 1e-6 become 4, 2 and 1e-6.
        const double lambda = std::max(std::fabs(h[k][k]), floor);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) out[i][j] += lambda * v[i][k] * v[j][k];
    }
    return out;
}

}  // namespace wd::optim::detail
