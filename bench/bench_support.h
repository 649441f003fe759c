// Small helpers shared by the benchmarks that act as a host.
#pragma once

#include <chrono>

#include "standin/runtime/array.h"

namespace wd::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}
inline double seconds_since(Clock::time_point from) { return seconds(from, Clock::now()); }

// An array the host holds: not a temporary, so no operation releases it.
inline mxArray* held(mxArray* a) {
    keep(a);
    return a;
}

}  // namespace wd::bench
