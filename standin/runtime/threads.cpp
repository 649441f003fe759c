#include "standin/runtime/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace wd {

int available_cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

namespace {

std::atomic<int> limit_setting{0};  // 0: not set, use the default
// WAVEDENOISE_BUSY_CHECK=0 keeps every pass on its threads whatever else the
// machine runs (for timing thread counts on a shared machine).
bool busy_check_default() {
    const char* env = std::getenv("WAVEDENOISE_BUSY_CHECK");
    return !(env && env[0] == '0' && env[1] == '\0');
}
std::atomic<bool> busy_check{busy_check_default()};
std::atomic<bool> load_check{true};

int default_limit() {
    static const int n = [] {
        for (const char* name : {"WAVEDENOISE_THREADS", "OMP_NUM_THREADS"})
            if (const char* env = std::getenv(name); env && *env) {
                const int v = std::atoi(env);
                if (v >= 1) return v;
            }
        return available_cores();
    }();
    return n;
}

// The pool's workers that are not asleep (spinning between passes or
// working): the system counts them among its runnable tasks, but they are
// ours, not other work.
std::atomic<int> awake_workers{0};

// Cores not busy with other work right now: the cores less the runnable
// tasks the system reports besides the one asking and the pool's own awake
// workers. Read at most every 50 ms; where the count cannot be read every
// core counts as free.
int free_cores() {
    using Clock = std::chrono::steady_clock;
    static std::mutex m;
    static Clock::time_point read_at;
    static int free = available_cores();
    std::lock_guard<std::mutex> lock(m);
    const Clock::time_point now = Clock::now();
    if (read_at != Clock::time_point{} && now - read_at < std::chrono::milliseconds(50)) return free;
    read_at = now;
#if defined(__linux__)
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        double l1, l5, l15;
        int running = 0, total = 0;
        if (std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) == 5)
            free = std::max(1, available_cores() - std::max(0, running - 1 - awake_workers.load()));
        std::fclose(f);
    }
#endif
    return free;
}

// Briefly idle: a worker that has just finished a pass, or a caller whose
// helpers are finishing theirs, spins a while before it sleeps. Passes of
// the fits follow each other every few tens of microseconds, and waking a
// sleeping thread costs about as much as such a pass; other passes are
// farther apart, and a long spin after them only burns a core. So workers
// spin long while the recent passes came in quick succession, else briefly.
constexpr std::chrono::microseconds long_spin{200}, short_spin{20};
constexpr std::int64_t quick_succession_ns = 150'000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until ready() holds or `spin` has passed; returns ready().
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds spin) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + spin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            relax();
        }
        if (Clock::now() >= until) return ready();
    }
}

// The workers and the pass they are helping with. A pass is published by
// its generation; a worker counts itself inside before it takes one of the
// pass's slots, so that the caller, once it has closed the slots and seen no
// worker inside, may change the pass's state.
class Pool {
public:
    // Returns whether the caller, its own share done, waited for helpers
    // long enough to show that they were kept off their cores.
    bool run(std::size_t count, std::size_t grain, RangeBody body, int threads) {
        using Clock = std::chrono::steady_clock;
        ensure_workers(threads - 1);
        body_ = &body;
        count_ = count;
        grain_ = grain;
        grains_ = (count + grain - 1) / grain;
        next_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        slots_.store(threads - 1);
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(m_);
            wake_.notify_all();
        }
        const Clock::time_point start = Clock::now();
        if (last_end_ != Clock::time_point{}) {
            // A moving average of the gaps between passes.
            const std::int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(start - last_end_).count();
            recent_gap_ns_.store((3 * recent_gap_ns_.load(std::memory_order_relaxed) + gap) / 4,
                                 std::memory_order_relaxed);
        }
        work();
        const Clock::time_point done = Clock::now();
        slots_.store(0);  // late risers stay out of a finished pass
        if (!spin_until([this] { return inside_.load() == 0; }, long_spin)) {
            std::unique_lock<std::mutex> lock(m_);
            caller_waits_.store(true);
            idle_.wait(lock, [this] { return inside_.load() == 0; });
            caller_waits_.store(false);
        }
        last_end_ = Clock::now();
        const Clock::duration waited = last_end_ - done;
        body_ = nullptr;
        if (error_) std::rethrow_exception(error_);
        return waited > std::max<Clock::duration>(std::chrono::milliseconds(1), (done - start) / 4);
    }

private:
    void ensure_workers(int n) {
        while (static_cast<int>(started_) < n) {
            awake_workers.fetch_add(1);
            std::thread(&Pool::worker, this).detach();
            ++started_;
        }
    }

    // Takes grains until none is left.
    void work() {
        try {
            for (;;) {
                const std::size_t g = next_.fetch_add(1, std::memory_order_relaxed);
                if (g >= grains_) break;
                const std::size_t b = g * grain_;
                (*body_)(b, std::min(count_, b + grain_));
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_);
            if (!error_) error_ = std::current_exception();
            next_.store(grains_, std::memory_order_relaxed);
        }
    }

    bool take_slot() {
        int s = slots_.load();
        while (s > 0)
            if (slots_.compare_exchange_weak(s, s - 1)) return true;
        return false;
    }

    void worker() {
        std::uint64_t seen = 0;  // a worker started for a pass joins it
        for (;;) {
            const bool quick = recent_gap_ns_.load(std::memory_order_relaxed) < quick_succession_ns;
            if (!spin_until([&] { return generation_.load() != seen; }, quick ? long_spin : short_spin)) {
                std::unique_lock<std::mutex> lock(m_);
                sleepers_.fetch_add(1);
                awake_workers.fetch_sub(1);
                wake_.wait(lock, [&] { return generation_.load() != seen; });
                awake_workers.fetch_add(1);
                sleepers_.fetch_sub(1);
            }
            seen = generation_.load();
            inside_.fetch_add(1);
            if (take_slot()) work();
            if (inside_.fetch_sub(1) == 1 && caller_waits_.load()) {
                std::lock_guard<std::mutex> lock(m_);
                idle_.notify_all();
            }
        }
    }

    std::mutex m_;
    std::condition_variable wake_, idle_;
    std::size_t started_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> slots_{0}, inside_{0}, sleepers_{0};
    std::atomic<bool> caller_waits_{false};
    std::chrono::steady_clock::time_point last_end_{};  // of the last pass
    std::atomic<std::int64_t> recent_gap_ns_{quick_succession_ns};
    const RangeBody* body_ = nullptr;
    std::size_t count_ = 0, grain_ = 1, grains_ = 0;
    std::atomic<std::size_t> next_{0};
    std::exception_ptr error_;
};

// Never destroyed: its detached workers sleep in it until the process ends.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

std::mutex pass_mutex;  // one parallel pass at a time; others run serially
thread_local bool inside_pass = false;

// After a pass whose helpers were preempted, passes run on the calling thread
// alone for a while: on a machine whose cores are taken, waiting for a
// helper costs more than its share of the work saves. The while doubles with
// every such pass in a row, from 200 ms up to 6.4 s, and a pass whose helpers
// kept up sets it back.
constexpr std::int64_t first_back_off_ns = 200'000'000, longest_back_off_ns = 6'400'000'000;
std::atomic<std::int64_t> serial_until{0};  // steady clock, in nanoseconds
std::atomic<std::int64_t> back_off_ns{first_back_off_ns};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int thread_limit() {
    const int n = limit_setting.load(std::memory_order_relaxed);
    return n > 0 ? n : default_limit();
}

void set_thread_limit(int n) { limit_setting.store(std::max(1, n), std::memory_order_relaxed); }

void set_busy_check(bool on) { busy_check.store(on, std::memory_order_relaxed); }

void set_load_check(bool on) { load_check.store(on, std::memory_order_relaxed); }

void parallel_ranges(std::size_t count, std::size_t grain, std::size_t item_cost, RangeBody body, bool shows_load) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t grains = (count + grain - 1) / grain;
    int threads = std::min<std::size_t>(static_cast<std::size_t>(thread_limit()), grains) > 1 &&
                          count * item_cost >= parallel_threshold && !inside_pass
                      ? static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(thread_limit()), grains))
                      : 1;
    const bool check = busy_check.load(std::memory_order_relaxed);
    if (threads > 1 && check) {
        if (now_ns() < serial_until.load(std::memory_order_relaxed)) threads = 1;
        else if (load_check.load(std::memory_order_relaxed)) threads = std::min(threads, free_cores());
    }
    std::unique_lock<std::mutex> lock(pass_mutex, std::defer_lock);
    if (threads > 1 && !lock.try_lock()) threads = 1;
    if (threads <= 1) {
        body(0, count);
        return;
    }
    inside_pass = true;
    try {
        const bool straggled = pool().run(count, grain, body, threads);
        if (!shows_load) {
            // A pass of this kind says nothing of the cores either way.
        } else if (straggled && check) {
            const std::int64_t wait = back_off_ns.load(std::memory_order_relaxed);
            serial_until.store(now_ns() + wait, std::memory_order_relaxed);
            back_off_ns.store(std::min(2 * wait, longest_back_off_ns), std::memory_order_relaxed);
        } else if (!straggled) {
            back_off_ns.store(first_back_off_ns, std::memory_order_relaxed);
        }
    } catch (...) {
        inside_pass = false;
        throw;
    }
    inside_pass = false;
}

}  // namespace wd
