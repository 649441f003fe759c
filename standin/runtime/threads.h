// How the run-time spreads its large passes (element-wise chains, indexed
// copies, convolutions) over the cores. Hosts that run several calls side by
// side (the command-line tool's worker processes) share the cores out with
// set_thread_limit.
//
// A pass is cut into grains of hundreds of kilobytes; the calling thread and
// a pool of workers take grains one at a time until none is left. Between
// passes the workers spin for a moment (the next pass often follows within
// microseconds), then sleep. Every output value is computed by one
// thread in a fixed order, so results do not depend on the number of threads
// or on which thread takes which grain. When the machine's cores are already
// busy with other work a pass runs on the calling thread alone: a preempted
// helper would only make it wait. Busy cores show in the system's count of
// runnable tasks, and in a pass whose caller waited for its helpers after
// finishing its own share (passes then stay on the caller for a while: 200 ms,
// doubling while it happens again, up to 6.4 s).
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace wd {

// Passes over fewer elements than this run on the calling thread.
constexpr std::size_t parallel_threshold = std::size_t{1} << 16;

// The run-time's thread limit: its own setting when one was made, otherwise
// WAVEDENOISE_THREADS, OMP_NUM_THREADS or the number of cores.
int thread_limit();
void set_thread_limit(int n);  // at least 1
int available_cores();
// Whether passes give way to other work that keeps the cores busy (on by
// default); tests turn it off so that every thread count really runs.
void set_busy_check(bool on);
// Whether that check reads the system's count of runnable tasks (on by
// default); off, only helpers that fall behind count, for tests.
void set_load_check(bool on);

// A callable of (begin, end) without ownership, for passing loop bodies.
class RangeBody {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeBody>>>
    RangeBody(F& f) : object_(&f), call_([](void* o, std::size_t b, std::size_t e) { (*static_cast<F*>(o))(b, e); }) {}
    void operator()(std::size_t b, std::size_t e) const { call_(object_, b, e); }

private:
    void* object_;
    void (*call_)(void*, std::size_t, std::size_t);
};

// Runs body(begin, end) over consecutive ranges covering [0, count), each
// range a multiple of `grain` items (the last may be shorter). With one
// thread, or a pass whose total work (count * item_cost elements) is below
// parallel_threshold, body(0, count) runs on the calling thread. A pass
// whose helpers may wait for each other in the system (faulting pages in)
// says so with `shows_load` false: its waits then do not count as a sign
// of busy cores.
void parallel_ranges(std::size_t count, std::size_t grain, std::size_t item_cost, RangeBody body,
                     bool shows_load = true);

// Items of `item_cost` elements each, in grains of about 32768 elements
// (256 kB of doubles); a pass too short to give every thread a few such
// grains is cut finer, down to 8192 elements a grain, so that the short
// passes of the fits (20000 values) reach every core too.
template <class F>
void parallel_for(std::size_t count, std::size_t item_cost, F&& body) {
    constexpr std::size_t grain_elements = std::size_t{1} << 15, least_elements = std::size_t{1} << 13;
    const std::size_t cost = item_cost ? item_cost : 1;
    std::size_t grain = cost >= grain_elements ? 1 : grain_elements / cost;
    const std::size_t wanted = 4 * static_cast<std::size_t>(thread_limit());
    if (count / grain < wanted) {
        const std::size_t least = cost >= least_elements ? 1 : least_elements / cost;
        grain = std::max(least, std::min(grain, count / wanted));
    }
    parallel_ranges(count, grain, cost, RangeBody(body));
}

}  // namespace wd
