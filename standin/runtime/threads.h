// How many threads the run-time's large element-wise passes and
// convolutions may use. Hosts that run several calls side by side (the
// command-line tool's worker processes) share the cores out with this.
#pragma once

#include <cstddef>

namespace wd {

// Arrays of at least this many elements are processed by all cores; each
// output value is still computed by one thread in a fixed order, so results
// do not depend on the number of threads.
constexpr std::size_t parallel_threshold = std::size_t{1} << 16;

int thread_limit();            // the current limit (1 without OpenMP)
void set_thread_limit(int n);  // at least 1
int available_cores();

}  // namespace wd
