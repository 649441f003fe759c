// The AVX2 kernels of vector_math.cpp, in a file of their own that is built
// for AVX2 and FMA: call them only where the processor has both.
#pragma once

#include <cstddef>

namespace wd::avx2 {

void exp_values(const double* x, double* out, std::size_t n);
void log_values(const double* x, double* out, std::size_t n);
void cos_values(const double* x, double* out, std::size_t n);
void atan2_values(const double* y, const double* x, double* out, std::size_t n);

}  // namespace wd::avx2
