// The run-time's parallel passes: how a pass is cut up, and that results do
// not depend on the number of threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "standin/runtime/assignment_observer.h"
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
Array noisy_image(std::size_t rows, std::size_t cols) {
    Array x = hold(create(mxDOUBLE_CLASS, Shape(rows, cols)));
    std::mt19937 g(3);
    std::normal_distribution<double> noise(0, 20);
    double* p = x->writable_real();
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) p[r + c * rows] = ((r / 64 + c / 96) % 2 ? 180.0 : 60.0) + noise(g);
    return x;
}

bool same_bits(const mxArray* a, const mxArray* b) {
    if (!(a->shape == b->shape) || a->cls != b->cls || a->complex() != b->complex()) return false;
    const std::vector<double> va = values(a), vb = values(b);
    return std::memcmp(va.data(), vb.data(), va.size() * sizeof(double)) == 0 &&
           (!a->complex() || std::memcmp(a->imag_data(), b->imag_data(), a->numel() * sizeof(double)) == 0);
}

// Every value the library's variables take, in order: its class, shape and a
// hash of its bits (the planes of the gradient magnitude and angle, the edge
// likelihood of each level, the mask and the masked details, the inverse's
// planes, the uint8 result), read as stored.
struct Assigned {
    mxClassID cls;
    Shape shape;
    std::uint64_t hash;
    bool operator==(const Assigned&) const = default;
};

class Recorder : public AssignmentObserver {
public:
    void assigned(const mxArray* value) override {
        if (value->cls == mxCELL_CLASS || value->colon) return;
        std::uint64_t h = 1469598103934665603u;
        auto mix = [&h](const std::vector<double>& v) {
            for (double d : v) {
                std::uint64_t w;
                std::memcpy(&w, &d, sizeof w);
                h = (h ^ w) * 1099511628211u;
            }
        };
        mix(values(value));
        if (value->complex()) mix(std::vector<double>(value->imag_data(), value->imag_data() + value->numel()));
        seen.push_back({value->cls, value->shape, h});
    }
    std::vector<Assigned> seen;
};

// The uint8 result, the transform's stacks and its inverse, and every value
// the variables of the denoiser take on the way (the double planes of each
// stage: over a thousand values), the same bits for every count of threads.
TEST_F(Threads, TheDenoiserAndTheTransformGiveTheSameBitsForEveryThreadCount) {
    const std::size_t rows = 520, cols = 600;
    const Array x = noisy_image(rows, cols);
    const Array N = scalar(4);
    const Array none = hold(create(mxDOUBLE_CLASS, Shape(0, 0)));
    std::vector<Call> results;
    std::vector<std::vector<Assigned>> taken;
    for (int threads : {1, 2, 3, 4, 8}) {
        set_thread_limit(threads);
        default_services().seed(5489u);
        Recorder recorder;
        Call y;
        {
            const AssignmentObserverScope watching(&recorder);
            y = call("wavedenoise", 1, {x.get(), N.get()});
        }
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
        taken.push_back(std::move(recorder.seen));
        const std::vector<Assigned>& first = taken.front();
        const std::vector<Assigned>& now = taken.back();
        ASSERT_EQ(now.size(), first.size()) << threads << " threads";
        for (std::size_t k = 0; k < now.size(); ++k)
            ASSERT_EQ(now[k], first[k]) << threads << " threads: assignment " << k << ", a " << class_name(first[k].cls)
                                        << " " << first[k].shape.str();
    }
    // The stages' double planes were among them: the magnitude and angle
    // stacks, and planes of the padded image's size.
    const Shape stack({rows + 2, cols + 2, 5}), plane(rows + 2, cols + 2);
    auto taken_of = [&](const Shape& s, mxClassID cls) {
        return std::any_of(taken[0].begin(), taken[0].end(),
                           [&](const Assigned& a) { return a.shape == s && a.cls == cls; });
    };
    EXPECT_TRUE(taken_of(stack, mxDOUBLE_CLASS));
    EXPECT_TRUE(taken_of(plane, mxDOUBLE_CLASS));
    EXPECT_TRUE(taken_of(plane, mxLOGICAL_CLASS));
    EXPECT_TRUE(taken_of(Shape(rows, cols), mxUINT8_CLASS));
}

}  // namespace
}  // namespace wd::test
