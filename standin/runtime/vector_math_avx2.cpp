#include "standin/runtime/vector_math_avx2.h"

#include <immintrin.h>
#include <sleef.h>

#include <algorithm>

namespace wd::avx2 {

namespace {

// Four values at a time; a last partial group is padded, so that every value
// goes through the same vector code.
template <class F>
void unary(const double* x, double* out, std::size_t n, F f) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, f(_mm256_loadu_pd(x + i)));
    if (i < n) {
        alignas(32) double in[4] = {0, 0, 0, 0}, res[4];
        std::copy(x + i, x + n, in);
        _mm256_store_pd(res, f(_mm256_load_pd(in)));
        std::copy(res, res + (n - i), out + i);
    }
}

}  // namespace

void exp_values(const double* x, double* out, std::size_t n) {
    unary(x, out, n, [](__m256d v) { return Sleef_expd4_u10avx2(v); });
}

void log_values(const double* x, double* out, std::size_t n) {
    unary(x, out, n, [](__m256d v) { return Sleef_logd4_u10avx2(v); });
}

void cos_values(const double* x, double* out, std::size_t n) {
    unary(x, out, n, [](__m256d v) { return Sleef_cosd4_u10avx2(v); });
}

void atan2_values(const double* y, const double* x, double* out, std::size_t n) {
    std::size_t i = 0;
    const __m256d zero = _mm256_setzero_pd();
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(out + i, Sleef_atan2d4_u10avx2(y ? _mm256_loadu_pd(y + i) : zero, _mm256_loadu_pd(x + i)));
    if (i < n) {
        alignas(32) double py[4] = {0, 0, 0, 0}, px[4] = {1, 1, 1, 1}, res[4];
        if (y) std::copy(y + i, y + n, py);
        std::copy(x + i, x + n, px);
        _mm256_store_pd(res, Sleef_atan2d4_u10avx2(_mm256_load_pd(py), _mm256_load_pd(px)));
        std::copy(res, res + (n - i), out + i);
    }
}

}  // namespace wd::avx2
