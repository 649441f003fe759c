// Sizes no array can have, and sizes the memory cannot hold: each is an
// error of the run-time before anything of that size is allocated or any
// value is converted out of range; an empty array of huge sides is no work. And indexed assignment that grows an
// array through fewer subscripts than it has dimensions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
    // maltrans2d(x, p, 2^31) first makes the range 1:2^31 of its level loop.
    Call levels;
    {
        Array x = zeros({16, 16}), p = scalar(0), n = scalar(2147483648.0);
        levels = call("maltrans2d", 3, {x.get(), p.get(), n.get()});
    }
    platform::set_memory_budget(0);
    EXPECT_EQ(big, "wavedenoise:outOfMemory: " + std::string(out_of_memory_text));
    EXPECT_EQ(small, "");
    EXPECT_FALSE(levels.ok);
    EXPECT_EQ(levels.identifier, "wavedenoise:outOfMemory") << levels.message;
    levels.out.clear();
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
