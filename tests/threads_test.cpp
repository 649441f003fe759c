// The run-time's parallel passes: how a pass is cut up, and that results do
// not depend on the number of threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "standin/runtime/services.h"
#include "standin/runtime/threads.h"
#include "tests/scratch_folder.h"
#include "tests/test_support.h"

namespace wd::test {
namespace {

namespace fs = std::filesystem;

// Every count of threads below runs its passes for real, whatever else the
// machine is doing; each test runs in a folder of its own (the denoiser
// writes its exchange file into the current one).
class Threads : public test::ScratchTest {
protected:
    void SetUp() override {
        set_busy_check(false);
        library();
        ScratchTest::SetUp();
        dir_ = root();
        in_dir_.emplace(dir_);
    }
    void TearDown() override {
        set_busy_check(true);
        set_thread_limit(available_cores());
        in_dir_.reset();
        ScratchTest::TearDown();
        mlfClear(library().global("vv"), nullptr);
    }
    fs::path dir_;
    std::optional<test::ScopedCurrentPath> in_dir_;
};

TEST_F(Threads, APassCoversEveryItemOnceInRangesOfWholeGrains) {
    struct Case {
        std::size_t count, grain, cost;
        int threads;
    } cases[] = {
        {0, 4, 1 << 16, 4},        // nothing to do
        {1, 4, 1 << 16, 4},        // one short grain
        {1000, 7, 1 << 10, 3},     // an uneven last grain
        {1000, 1000, 1 << 10, 8},  // one grain: the caller alone
        {100000, 64, 1, 8},        // small items, many grains
        {50, 1, 1, 8},             // below the threshold: one call
    };
    for (const Case& c : cases) {
        set_thread_limit(c.threads);
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<bool> aligned{true};
        auto body = [&](std::size_t b, std::size_t e) {
            if (b % c.grain != 0 || (e != c.count && (e - b) % c.grain != 0)) aligned = false;
            for (std::size_t i = b; i < e; ++i) ++seen[i];
        };
        parallel_ranges(c.count, c.grain, c.cost, RangeBody(body));
        std::size_t once = 0;
        for (auto& s : seen) once += s == 1;
        EXPECT_EQ(once, c.count) << "count " << c.count << ", grain " << c.grain;
        EXPECT_TRUE(aligned) << "count " << c.count << ", grain " << c.grain;
    }
}

TEST_F(Threads, AnErrorInAPassReachesTheCallerAndThePoolCarriesOn) {
    set_thread_limit(4);
    auto failing = [](std::size_t b, std::size_t) {
        if (b >= 512) throw std::runtime_error("grain failed");
    };
    EXPECT_THROW(parallel_ranges(4096, 64, 1 << 12, RangeBody(failing)), std::runtime_error);
    std::atomic<std::size_t> total{0};
    auto counting = [&](std::size_t b, std::size_t e) { total += e - b; };
    parallel_ranges(4096, 64, 1 << 12, RangeBody(counting));
    EXPECT_EQ(total, 4096u);
}

TEST_F(Threads, APassStartedInsideAPassRunsOnItsThread) {
    set_thread_limit(4);
    std::atomic<std::size_t> inner{0};
    auto outer = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            auto body = [&](std::size_t ib, std::size_t ie) { inner += ie - ib; };
            parallel_ranges(100, 10, 1 << 16, RangeBody(body));
        }
    };
    parallel_ranges(16, 1, 1 << 16, RangeBody(outer));
    EXPECT_EQ(inner, 1600u);
}

TEST_F(Threads, AfterAPassWhoseHelpersFellBehindPassesStayOnTheCallingThread) {
    // Helpers that fall behind, as on cores busy with other work (whatever
    // the machine's count of runnable tasks says).
    set_busy_check(true);
    set_load_check(false);
    set_thread_limit(4);
    const std::thread::id caller = std::this_thread::get_id();
    auto slow_helpers = [&](std::size_t, std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::this_thread::get_id() == caller ? 2 : 50));
    };
    parallel_ranges(8, 1, 1 << 16, RangeBody(slow_helpers));
    std::atomic<bool> helped{false};
    std::atomic<std::size_t> total{0};
    auto who = [&](std::size_t b, std::size_t e) {
        if (std::this_thread::get_id() != caller) helped = true;
        total += e - b;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // time for helpers to join
    };
    parallel_ranges(16, 1, 1 << 16, RangeBody(who));
    set_load_check(true);
    EXPECT_FALSE(helped);
    EXPECT_EQ(total, 16u);
}

// A noisy image of edges and flat parts, large enough that the element-wise
// chains, indexed copies, convolutions and angle all run in parallel.
Array noisy_image(std::size_t n) {
    Array x = hold(create(mxDOUBLE_CLASS, Shape(n, n)));
    std::mt19937 g(3);
    std::normal_distribution<double> noise(0, 20);
    double* p = x->writable_real();
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r) p[r + c * n] = ((r / 64 + c / 96) % 2 ? 180.0 : 60.0) + noise(g);
    return x;
}

bool same_bits(const mxArray* a, const mxArray* b) {
    if (!(a->shape == b->shape) || a->cls != b->cls || a->complex() != b->complex()) return false;
    const std::size_t bytes = a->numel() * sizeof(double);
    return std::memcmp(a->real_data(), b->real_data(), bytes) == 0 &&
           (!a->complex() || std::memcmp(a->imag_data(), b->imag_data(), bytes) == 0);
}

TEST_F(Threads, TheDenoiserAndTheTransformGiveTheSameBitsForEveryThreadCount) {
    const Array x = noisy_image(512);
    const Array N = scalar(4);
    const Array none = hold(create(mxDOUBLE_CLASS, Shape(0, 0)));
    std::vector<Call> results;
    for (int threads : {1, 2, 3, 8}) {
        set_thread_limit(threads);
        default_services().seed(5489u);
        Call y = call("wavedenoise", 1, {x.get(), N.get()});
        ASSERT_TRUE(y.ok) << y.message;
        Call stacks = call("maltrans2d", 3, {x.get(), none.get(), N.get()});
        ASSERT_TRUE(stacks.ok) << stacks.message;
        Call back = call("invmaltrans2d", 1, {stacks[0], stacks[1], stacks[2], N.get()});
        ASSERT_TRUE(back.ok) << back.message;
        y.out.push_back(std::move(stacks.out[0]));
        y.out.push_back(std::move(stacks.out[1]));
        y.out.push_back(std::move(stacks.out[2]));
        y.out.push_back(std::move(back.out[0]));
        for (std::size_t k = 0; !results.empty() && k < y.out.size(); ++k)
            EXPECT_TRUE(same_bits(results[0][k], y[k])) << threads << " threads, result " << k;
        results.push_back(std::move(y));
    }
}

}  // namespace
}  // namespace wd::test
