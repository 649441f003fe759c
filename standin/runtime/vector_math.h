// exp, log, cos and atan2 of real values over whole blocks.
//
// With SLEEF on a processor with AVX2 and FMA, four values at a time by
// SLEEF's 1-ulp functions; otherwise, or with WAVEDENOISE_SCALAR_MATH=1 in the
// environment, one value at a time by the C library's. Every real value of
// these functions in the run-time goes through here, whichever pass computes
// it (fused, one operation at a time, a single scalar), so a value never
// depends on the path or on the number of threads.
#pragma once

#include <cstddef>

namespace wd {

// Whether the vector functions are in use (fixed for the life of the process).
bool vector_math();

// out[i] = f(x[i]) for i < n; out may be x.
void exp_values(const double* x, double* out, std::size_t n);
void log_values(const double* x, double* out, std::size_t n);
void cos_values(const double* x, double* out, std::size_t n);
// out[i] = atan2(y[i], x[i]); y null stands for zeros.
void atan2_values(const double* y, const double* x, double* out, std::size_t n);

}  // namespace wd
