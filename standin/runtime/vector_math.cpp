/*
 * Computes exp, log, cos and atan2 over arrays, either with the AVX2 versions or with a plain
 * loop. Each function asks the same process-wide switch first, so all four take the same route.
 * Builds without SLEEF contain just the loops.
 */
#include "standin/runtime/vector_math.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(WD_HAVE_SLEEF)
#include "standin/runtime/vector_math_avx2.h"
#endif

namespace wd {

bool vector_math() {
    static const bool on = [] {
#if defined(WD_HAVE_SLEEF)
        const char* env = std::getenv("WAVEDENOISE_SCALAR_MATH");
        // Unset, empty or exactly "0" leaves the vector code allowed; anything else turns it off.
        // The variable is read once, so later changes have no effect.
        if (env && *env && std::strcmp(env, "0") != 0) return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
        return false;
#endif
    }();
    return on;
}

void exp_values(const double* x, double* out, std::size_t n) {
#if defined(WD_HAVE_SLEEF)
    if (vector_math()) return avx2::exp_values(x, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

void log_values(const double* x, double* out, std::size_t n) {
#if defined(WD_HAVE_SLEEF)
    if (vector_math()) return avx2::log_values(x, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

void cos_values(const double* x, double* out, std::size_t n) {
#if defined(WD_HAVE_SLEEF)
    if (vector_math()) return avx2::cos_values(x, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::cos(x[i]);
}

void atan2_values(const double* y, const double* x, double* out, std::size_t n) {
#if defined(WD_HAVE_SLEEF)
    if (vector_math()) return avx2::atan2_values(y, x, out, n);
#endif
    // With y null, a positive x gives 0 and a negative x gives pi.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::atan2(y ? y[i] : 0.0, x[i]);
}

}  // namespace wd
