// The pending-expression engine: a pending value holds every buffer its
// nodes read, and reading an operand never changes how it is stored.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "standin/functions/host_functions.h"
#include "standin/runtime/expression/expression.h"
#include "test_support.h"

namespace wd::test {
namespace {

// m = x > 100 held as bytes; z = angle(m .* x - y) (and the complex form
// angle(m .* x + i*y)) left pending; clear m; another byte array of the same
// size made; then z read. z must be what it was when m was alive.
TEST(PendingValues, HoldTheBytesOfAnOperandReleasedBeforeTheyAreRead) {
    register_host_functions();
    const Shape shape(512, 512);
    Array x = hold(create(mxDOUBLE_CLASS, shape)), y = hold(create(mxDOUBLE_CLASS, shape));
    std::mt19937_64 g(4);
    std::uniform_real_distribution<double> u(0.0, 200.0);
    for (std::size_t i = 0; i < shape.numel(); ++i) {
        x->re->data()[i] = u(g);
        y->re->data()[i] = u(g) - 100;
    }
    for (const bool complex_form : {false, true}) {
        SCOPED_TRACE(complex_form ? "angle(m .* x + i*y)" : "angle(m .* x - y)");
        auto mask = [&] {
            mxArray* m = mclGetUninitializedArray();
            mlfAssign(&m, mclGt(x.get(), mlfScalar(100)));
            return m;
        };
        auto value = [&](mxArray* m) {
            if (!complex_form) return mlfAngle(mclMinus(mclTimes(m, x.get()), y.get()));
            return mlfAngle(mclPlus(mclTimes(m, x.get()), mclMtimes(mlfSqrt(mlfScalar(-1)), y.get())));
        };
        mxArray* m = mask();
        ASSERT_NE(m->re->bytes(), nullptr);
        mxArray* z = value(m);
        EXPECT_NE(m->re->bytes(), nullptr) << "reading m changed how it is stored";
        mlfClear(&m, nullptr);
        Array other = hold(create_bytes(mxLOGICAL_CLASS, shape));
        std::memset(other->re->bytes(), 1, shape.numel());
        Array got = hold(z);
        mxArray* again = mask();
        Array held_again = hold(again);
        Array expected = hold(value(again));
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < shape.numel(); ++i) wrong += got->widened_real()[i] != expected->widened_real()[i];
        EXPECT_EQ(wrong, 0u) << "of " << shape.numel();
    }
}

// Conversion into uint8 and char: the nearest whole number, halves away from
// zero, saturated (NaN to 0). k + 0.5 less one unit in the last place is
// below the half for every k of the range (k + 0.5 - ulp + 0.5 rounds up to
// k + 1, which is what a conversion through v + 0.5 got wrong), and so are
// negative values, zeros, NaN, the infinities and the saturation edges.
struct Rounding {
    double in, uint8, char16;
};

std::vector<Rounding> rounding_table() {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Rounding> t = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {nan, 0, 0},
        {-nan, 0, 0},
        {inf, 255, 65535},
        {-inf, 0, 0},
        {-0.5, 0, 0},
        {-0.49999999999999994, 0, 0},
        {-1.5, 0, 0},
        {-1e300, 0, 0},
        {4.9e-324, 0, 0},
        {-4.9e-324, 0, 0},
        {254.5, 255, 255},
        {255.0, 255, 255},
        {255.5, 255, 256},
        {256.0, 255, 256},
        {1e300, 255, 65535},
        {65534.5, 255, 65535},
        {65535.5, 255, 65535},
        {0x1p52, 255, 65535},
        {0x1p53 + 2, 255, 65535},
    };
    for (int k = 0; k <= 65535; ++k) {
        const double half = k + 0.5, below = std::nextafter(half, 0.0), above = std::nextafter(half, 1e9);
        const double u8 = std::min(k, 255), u8_up = std::min(k + 1, 255), c = k, c_up = std::min(k + 1, 65535);
        t.push_back({below, u8, c});
        t.push_back({half, u8_up, c_up});
        t.push_back({above, u8_up, c_up});
        t.push_back({static_cast<double>(k), u8, c});
        t.push_back({-half, 0, 0});
        t.push_back({-below, 0, 0});
    }
    return t;
}

TEST(Conversions, RoundHalvesAwayFromZeroExactlyForEveryDouble) {
    register_host_functions();
    const std::vector<Rounding> table = rounding_table();
    const std::size_t n = table.size();
    std::vector<double> in(n), want_uint8(n), want_char(n);
    for (std::size_t i = 0; i < n; ++i) {
        in[i] = table[i].in;
        want_uint8[i] = table[i].uint8;
        want_char[i] = table[i].char16;
    }
    // One value at a time, as an assignment into an array of the class converts.
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(convert_value(mxUINT8_CLASS, in[i]), want_uint8[i]) << "uint8 of " << in[i];
        ASSERT_EQ(convert_value(mxCHAR_CLASS, in[i]), want_char[i]) << "char of " << in[i];
    }
    const Array all = hold(create_double(Shape(1, n), in));
    // A short row (computed at once, doubles), the whole table (kept as
    // bytes), and the table as the value of a pending expression (in + 0,
    // which keeps every value but -0).
    const std::size_t small = expression::fuse_threshold - 1;
    const Array few = hold(create_double(Shape(1, small), std::vector<double>(in.begin(), in.begin() + small)));
    const std::vector<double> want_few(want_uint8.begin(), want_uint8.begin() + small);
    EXPECT_EQ(values(hold(mlfUint8(few.get())).get()), want_few);
    Array bytes = hold(mlfUint8(all.get()));
    EXPECT_EQ(storage_form(bytes.get()), Form::Bytes);
    EXPECT_EQ(values(bytes.get()), want_uint8);
    EXPECT_EQ(values(hold(mlfUint8(mclPlus(all.get(), mlfScalar(0)))).get()), want_uint8);
    EXPECT_EQ(values(hold(expression::convert(all.get(), mxCHAR_CLASS)).get()), want_char);
    // touint clamps, then converts the same way.
    Call t = call("touint", 1, {all.get()});
    ASSERT_TRUE(t.ok) << t.message;
    EXPECT_EQ(values(t[0]), want_uint8);
}

}  // namespace
}  // namespace wd::test
