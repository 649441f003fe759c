#include "standin/runtime/mersenne_twister.h"

#include <algorithm>
#include <cstdint>

namespace wd {
namespace {

constexpr std::size_t n = MersenneTwister::state_size, m = 397;
constexpr std::uint32_t matrix = 0x9908b0dfu, upper = 0x80000000u, lower = 0x7fffffffu;

inline std::uint32_t twist(std::uint32_t x, std::uint32_t y, std::uint32_t far) {
    const std::uint32_t z = (x & upper) | (y & lower);
    return far ^ (z >> 1) ^ ((z & 1u) ? matrix : 0u);
}

inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
}

// Where the processor has them, the loops below also run eight words at a
// time (AVX2); integer operations and exact conversions, so the values are
// the same either way.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define WD_WIDE_LOOPS __attribute__((target_clones("avx2", "default")))
#else
#define WD_WIDE_LOOPS
#endif

WD_WIDE_LOOPS void next_state(std::uint32_t* __restrict x) {
    for (std::size_t k = 0; k < n - m; ++k) x[k] = twist(x[k], x[k + 1], x[k + m]);
    for (std::size_t k = n - m; k < n - 1; ++k) x[k] = twist(x[k], x[k + 1], x[k + m - n]);
    x[n - 1] = twist(x[n - 1], x[0], x[m - 1]);
}

WD_WIDE_LOOPS void temper_all(const std::uint32_t* __restrict x, std::uint32_t* __restrict out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = temper(x[k]);
}

// The uniforms of `pairs` pairs of draws; returns how many are 0 (those
// pairs are drawn again).
WD_WIDE_LOOPS std::size_t pair_values(const std::uint32_t* __restrict p, std::size_t pairs, double* __restrict out) {
    std::size_t zeros = 0;
    for (std::size_t j = 0; j < pairs; ++j) {
        const double v =
            (static_cast<std::int32_t>(p[2 * j] >> 5) * 67108864.0 + static_cast<std::int32_t>(p[2 * j + 1] >> 6)) *
            (1.0 / 9007199254740992.0);
        out[j] = v;
        zeros += v == 0.0;
    }
    return zeros;
}

}  // namespace

void MersenneTwister::seed(std::uint32_t s) {
    state_[0] = s;
    for (std::size_t i = 1; i < n; ++i)
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    next_ = n;
}

void MersenneTwister::refill() {
    next_state(state_);
    temper_all(state_, block_);
    next_ = 0;
}

void MersenneTwister::uniform(double* out, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        if (next_ + 2 > n) {
            // A pair never straddles two blocks unless single draws left an
            // odd position: take that pair one draw at a time.
            if (next_ != n) {
                const std::uint32_t a = (*this)() >> 5, b = (*this)() >> 6;
                const double v = (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
                out[i] = v;
                i += v != 0.0;
                continue;
            }
            refill();
        }
        const std::size_t pairs = std::min((n - next_) / 2, count - i);
        const std::uint32_t* p = block_ + next_;
        if (pair_values(p, pairs, out + i) == 0) {
            i += pairs;
            next_ += 2 * pairs;
            continue;
        }
        for (std::size_t j = 0; j < pairs; ++j) {
            const double v = ((p[2 * j] >> 5) * 67108864.0 + (p[2 * j + 1] >> 6)) * (1.0 / 9007199254740992.0);
            out[i] = v;
            i += v != 0.0;  // 0 is drawn again from the next pair
        }
        next_ += 2 * pairs;
    }
}

}  // namespace wd
