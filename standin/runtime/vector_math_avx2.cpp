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

namespace {

// SLEEF's cos of four arguments one of which is 1e14 or more (or an
// infinity or NaN) reduces every lane its slower way, and a small argument
// beside such a one gets a result an ulp away from the one it gets beside
// small arguments. Such a group is split: the small arguments together, each
// other one alone, so that a value never depends on the values around it
// (nor on where a pass cuts its blocks).
__m256d cos_of_group(__m256d v) {
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    const __m256d small = _mm256_cmp_pd(magnitude, _mm256_set1_pd(1e13), _CMP_LT_OQ);  // false for NaN
    const int lanes = _mm256_movemask_pd(small);
    if (lanes == 0xF) return Sleef_cosd4_u10avx2(v);
    alignas(32) double in[4], out[4];
    _mm256_store_pd(in, v);
    _mm256_store_pd(out, Sleef_cosd4_u10avx2(_mm256_and_pd(v, small)));  // the others as 0
    for (int k = 0; k < 4; ++k) {
        if (lanes >> k & 1) continue;
        alignas(32) double one[4] = {in[k], 0, 0, 0}, result[4];
        _mm256_store_pd(result, Sleef_cosd4_u10avx2(_mm256_load_pd(one)));
        out[k] = result[0];
    }
    return _mm256_load_pd(out);
}

}  // namespace

void cos_values(const double* x, double* out, std::size_t n) { unary(x, out, n, cos_of_group); }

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
