// The pending-expression engine: a pending value holds every buffer its
// nodes read, and reading an operand never changes how it is stored.
#include <cstring>
#include <random>

#include "host/host_functions.h"
#include "standin/functions/host_functions.h"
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

}  // namespace
}  // namespace wd::test
