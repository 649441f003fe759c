// How many threads the run-time's large element-wise passes and
// convolutions may use. Hosts that run several calls side by side (the
// command-line tool's worker processes) share the cores out with this.
#pragma once

namespace wd {

int thread_limit();            // the current limit (1 without OpenMP)
void set_thread_limit(int n);  // at least 1
int available_cores();

}  // namespace wd
