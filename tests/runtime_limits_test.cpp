// Sizes no array can have, and sizes the memory cannot hold: each is an
// error of the run-time before anything of that size is allocated or any
// value is converted out of range; an empty array of huge sides is no work. And indexed assignment that grows an
// array through fewer subscripts than it has dimensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standin/platform/platform.h"
#include "tests/test_support.h"

namespace wd::test {
namespace {

// Runs f inside a call boundary; the error it raised, or "" when none.
std::string error_of(const std::function<void()>& f) {
    try {
        CallBoundary boundary;
        push_context();
        f();
        pop_context();
        boundary.commit();
    } catch (const HostError& e) {
        return e.identifier() + ": " + e.what();
    }
    return "";
}

TEST(Limits, SizesBeyondAnyArrayAreErrors) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* error;
    };
    const Case cases[] = {
        {"zeros of 1e300", [] { destroy(mlfZeros(mlfScalar(1e300), nullptr)); }, "wavedenoise:outOfMemory"},
        {"zeros whose count overflows",
         [] { destroy(mlfZeros(mlfScalar(4294967296.0), mlfScalar(4294967296.0), nullptr)); },
         "wavedenoise:outOfMemory"},
        {"the range 1:Inf", [] { destroy(mlfColon(mlfScalar(1), mlfScalar(INFINITY), nullptr)); },
         "wavedenoise:outOfMemory"},
        {"the range 0:1e-300:1", [] { destroy(mlfColon(mlfScalar(0), mlfScalar(1e-300), mlfScalar(1))); },
         "wavedenoise:outOfMemory"},
        {"a subscript of 1e300",
         [] {
             Array a = row({1, 2, 3});
             destroy(mclArrayRef1(a.get(), mlfScalar(1e300)));
         },
         "wavedenoise:indexOutOfRange"},
        {"an assignment at 1e300",
         [] {
             mxArray* a = nullptr;
             mclArrayAssign1(&a, mlfScalar(1), mlfScalar(1e300));
             destroy(a);
         },
         "wavedenoise:indexOutOfRange"},
        // Empty, so no work, however long its other side (the copy once
        // walked 1e12 empty blocks).
        {"an empty array of 0 x 1e12 stacked on another",
         [] {
             Array e = hold(mlfZeros(mlfScalar(0), mlfScalar(1e12), nullptr));
             destroy(mlfVertcat(e.get(), e.get(), nullptr));
         },
         ""},
        {"a diagonal offset of Inf",
         [] {
             Array v = row({1, 2});
             destroy(mlfDiag(v.get(), mlfScalar(INFINITY)));
         },
         "wavedenoise:badArgument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string e = error_of(c.run);
        if (*c.error == '\0') {
            EXPECT_EQ(e, "");
        } else {
            EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
        }
    }
}

// Under a budget, a request the budget cannot hold is refused at once; one
// it can hold is served.
TEST(Limits, AllocationsAreHeldAgainstTheBudget) {
    library();
    const std::size_t before = live_arrays();
    platform::set_memory_budget(std::uint64_t{256} << 20);
    std::string big = error_of([] { destroy(mlfZeros(mlfScalar(16384), nullptr)); });                    // 2 GB
    std::string small = error_of([] { destroy(mlfZeros(mlfScalar(1024), mlfScalar(2048), nullptr)); });  // 16 MB
    platform::set_memory_budget(0);
    EXPECT_EQ(big, "wavedenoise:outOfMemory: " + std::string(out_of_memory_text));
    EXPECT_EQ(small, "");
    EXPECT_EQ(live_arrays(), before);
}

// With no limit set the process may use what the system has available less
// a reserve for the rest of the machine; a limit set overrides it.
TEST(Limits, TheDefaultBudgetLeavesAReserveFree) {
    auto meminfo = [](const std::string& key) {
        std::ifstream in("/proc/meminfo");
        std::string k, unit;
        std::uint64_t kib = 0;
        while (in >> k >> kib >> unit)
            if (k == key + ":") return kib * 1024;
        return std::uint64_t{0};
    };
    ASSERT_EQ(std::getenv("WAVEDENOISE_MEMORY_AVAILABLE"), nullptr) << "the test needs no limit set";
    platform::set_memory_budget(0);
    const std::uint64_t total = meminfo("MemTotal");
    const std::uint64_t reserve = std::max<std::uint64_t>(total / 8, std::uint64_t{256} << 20);
    const std::uint64_t before = meminfo("MemAvailable");
    const std::optional<std::uint64_t> have = platform::memory_available();
    const std::uint64_t after = meminfo("MemAvailable");
    ASSERT_TRUE(have.has_value());
    // MemAvailable moves with the rest of the machine: between the two readings.
    const std::uint64_t lo = std::min(before, after), hi = std::max(before, after);
    EXPECT_GE(*have, lo > reserve ? lo - reserve : 0);
    EXPECT_LE(*have, hi > reserve ? hi - reserve : 0);
    // What the reserve keeps is refused, however much the system has free.
    EXPECT_FALSE(platform::allocation_fits(hi - reserve / 2));
    EXPECT_FALSE(platform::allocation_fits(2 * total));
    EXPECT_TRUE(platform::allocation_fits(std::uint64_t{1} << 20));

    platform::set_memory_budget(std::uint64_t{3} << 30);
    EXPECT_EQ(platform::memory_available(), std::uint64_t{3} << 30);
    ::setenv("WAVEDENOISE_MEMORY_AVAILABLE", "123456789", 1);
    EXPECT_EQ(platform::memory_available(), std::uint64_t{3} << 30) << "the budget set comes first";
    platform::set_memory_budget(0);
    EXPECT_EQ(platform::memory_available(), std::uint64_t{123456789});
    EXPECT_FALSE(platform::allocation_fits(std::uint64_t{200} << 20));
    ::unsetenv("WAVEDENOISE_MEMORY_AVAILABLE");
}

// A for loop visits the values of its range one by one, bit for bit those
// the colon operator holds, without building the range: a loop over
// 1:2^52 that stops early takes no memory for the values it never reaches.
TEST(Limits, LoopsVisitTheirRangeWithoutBuildingIt) {
    struct Case {
        double start, step, end;
    };
    const Case cases[] = {{1, 1, 5}, {5, -1, 2},     {0.1, 0.2, 1.5}, {0, 0.1, 1}, {1, 1, 0},
                          {2, 1, 2}, {-3, 0.7, 4.1}, {1, 0, 5},       {1, 1, NAN}, {1e15, 1, 1e15 + 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ":" + std::to_string(c.step) + ":" + std::to_string(c.end));
        std::vector<double> visited;
        const std::string e = error_of([&] {
            mclForLoopIterator it;
            mxArray* k = nullptr;
            for (mclForStart(&it, mlfScalar(c.start), mlfScalar(c.step), mlfScalar(c.end)); mclForNext(&it, &k);)
                visited.push_back(k->widened_real()[0]);
            mclDestroyForLoopIterator_(it);
            destroy(k);
        });
        ASSERT_EQ(e, "");
        std::vector<double> range;
        ASSERT_EQ(error_of([&] {
                      Array r = hold(mlfColon(mlfScalar(c.start), mlfScalar(c.step), mlfScalar(c.end)));
                      range = values(r.get());
                  }),
                  "");
        ASSERT_EQ(visited.size(), range.size());
        for (std::size_t i = 0; i < range.size(); ++i) EXPECT_EQ(visited[i], range[i]) << i;  // exactly
    }
    // An endless range is refused as the colon operator refuses it.
    EXPECT_EQ(error_of([] {
                  mclForLoopIterator it;
                  mclForStart(&it, mlfScalar(1), mlfScalar(INFINITY), nullptr);
                  mclDestroyForLoopIterator_(it);
              }).rfind("wavedenoise:outOfMemory", 0),
              0u);
    // 1:2^52 as doubles is 32 PB; under a budget of 64 MB the loop runs.
    platform::set_memory_budget(std::uint64_t{64} << 20);
    std::size_t steps = 0;
    const std::string e = error_of([&] {
        mclForLoopIterator it;
        mxArray* k = nullptr;
        for (mclForStart(&it, mlfScalar(1), mlfScalar(0x1p52), nullptr); mclForNext(&it, &k) && steps < 3;) ++steps;
        mclDestroyForLoopIterator_(it);
        destroy(k);
    });
    platform::set_memory_budget(0);
    EXPECT_EQ(e, "");
    EXPECT_EQ(steps, 3u);
}

// maltrans2d asked for more levels than any image can take: its level loop
// over 1:N costs nothing, and the library's own indexing error arrives at
// the first level whose filter is longer than the image (level 3 of a 16 x
// 16 image), under a budget far below the 16 GB the range 1:2^31 would take.
// wavedenoise runs maltrans2d first and fails the same way.
TEST(Limits, MoreLevelsThanTheImageTakesFailAtTheFirstOneThatDoesNotFit) {
    library();
    const std::size_t before = live_arrays();
    platform::set_memory_budget(std::uint64_t{256} << 20);
    std::vector<Call> calls;
    for (double n : {2147483648.0, 0x1p52, 1e15}) {
        Array x = zeros({16, 16}), p = scalar(0), levels = scalar(n);
        calls.push_back(call("maltrans2d", 3, {x.get(), p.get(), levels.get()}));
        Array image = of_class(mxUINT8_CLASS, zeros({16, 16}));
        calls.push_back(call("wavedenoise", 1, {image.get(), levels.get()}));
    }
    platform::set_memory_budget(0);
    for (const Call& c : calls) {
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.identifier, "wavedenoise:indexOutOfRange") << c.message;
        EXPECT_EQ(c.message, "Index exceeds matrix dimensions.");
    }
    calls.clear();
    EXPECT_EQ(live_arrays(), before);
}

// a(i, j) = v on an array of three dimensions sees it as rows x (the rest):
// growing the rows keeps the trailing dimensions and every old value at its
// subscripts; growing the last subscript is ambiguous.
TEST(Limits, AssignmentGrowsLeadingDimensionsOfAnArrayWithMore) {
    std::vector<double> v(8);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i + 1);
    for (const auto& [row_at, column_at] : std::vector<std::pair<double, double>>{{3, 1}, {3, 4}, {4, 3}}) {
        SCOPED_TRACE(std::to_string(row_at) + ", " + std::to_string(column_at));
        mxArray* a = create_double(Shape({2, 2, 2}), v);
        keep(a);
        const std::string e =
            error_of([&] { mclArrayAssign2(&a, mlfScalar(9), mlfScalar(row_at), mlfScalar(column_at)); });
        Array held = hold(a);
        ASSERT_EQ(e, "");
        const std::size_t rows = static_cast<std::size_t>(row_at);
        ASSERT_EQ(a->shape, Shape({rows, 2, 2}));
        // Old (r, c, p) keeps its value; the new element is at the collapsed
        // column, that is (column - 1) % 2 + 1 and plane (column - 1) / 2 + 1.
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t cp = 0; cp < 4; ++cp) {
                const double want = r == rows - 1 && cp == static_cast<std::size_t>(column_at) - 1 ? 9
                                    : r < 2                                                        ? v[r + 2 * cp]
                                                                                                   : 0;
                EXPECT_EQ(a->re->data()[r + rows * cp], want) << r << ", " << cp;
            }
    }
    mxArray* a = create_double(Shape({2, 2, 2}), v);
    keep(a);
    const std::string e = error_of([&] { mclArrayAssign2(&a, mlfScalar(1), mlfScalar(1), mlfScalar(5)); });
    Array held = hold(a);
    EXPECT_EQ(e, "wavedenoise:indexOutOfRange: Attempt to grow array along ambiguous dimension.");
}

}  // namespace
}  // namespace wd::test
