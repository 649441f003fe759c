// Variables assigned an element-wise result keep it pending: the values are
// computed when a use needs them stored, and they are the bits one operation
// at a time gives, whatever was written, released or clamped in between.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "standin/runtime/expression/expression.h"
#include "test_support.h"

namespace wd::test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A 64 x 64 x 5 stack of values in -300..300 with signed zeros, NaN and the
// infinities among them: a temporary, for a variable to take.
mxArray* stack(unsigned seed) {
    mxArray* a = create(mxDOUBLE_CLASS, Shape({64, 64, 5}));
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(-300.0, 300.0);
    const double special[] = {0.0, -0.0, nan, inf, -inf, 255.0, 255.5, -1e-300, 1e-300};
    double* p = a->re->data();
    for (std::size_t i = 0; i < a->numel(); ++i) p[i] = i % 97 < 9 ? special[i % 97] : u(g);
    return a;
}

// Bit-for-bit comparison; the first differing element is reported.
void expect_bits(const mxArray* got, const std::vector<double>& expected) {
    const std::vector<double> v = values(got);
    ASSERT_EQ(v.size(), expected.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::memcmp(&v[i], &expected[i], sizeof(double)) != 0) {
            ADD_FAILURE() << "element " << i << ": " << v[i] << " instead of " << expected[i];
            return;
        }
}

struct Kept {
    std::string what;
    // The value assigned to the variable, from x and y.
    std::function<mxArray*(mxArray* x, mxArray* y)> value;
    // The same, element by element (null: the value computed at once, its
    // operands as they are, stands for it).
    std::function<double(double x, double y)> element;
    bool stays_pending;
    // Whether a plane read of it stores it first (it has a costly function
    // in it), rather than computing that plane again.
    bool stored_by_a_plane_read;
};

// mag = sqrt(x.^2 + y.^2) and its kin assigned to a variable stay pending
// (a square root of values that are never negative is known to be real);
// then x is written in place, one plane of it, and y is released: the
// variable still gives the values of the operands as they were, and the
// write went into x's own storage. One with a costly function in it is
// stored when a plane of it is read, and read as planes of what is stored.
TEST(LazyVariables, KeepTheValuesOfOperandsWrittenOrReleasedAfterTheAssignment) {
    const std::vector<Kept> table = {
        {"sqrt(x.^2 + y.^2)",
         [](mxArray* x, mxArray* y) { return mlfSqrt(mclPlus(mlfPower(x, mlfScalar(2)), mlfPower(y, mlfScalar(2)))); },
         [](double x, double y) { return std::sqrt(x * x + y * y); }, true, false},
        {"sqrt(abs(x) .* exp(y / 300))",
         [](mxArray* x, mxArray* y) { return mlfSqrt(mclTimes(mlfAbs(x), mlfExp(mclMrdivide(y, mlfScalar(300))))); },
         nullptr, true, true},
        // A quotient may be -Inf (a -0 below it): its root is looked at first.
        {"sqrt(x.^2 ./ y)", [](mxArray* x, mxArray* y) { return mlfSqrt(mclRdivide(mlfPower(x, mlfScalar(2)), y)); },
         nullptr, false, false},
        // The same operand read twice within one expression.
        {"(x .* y + x .* y) - x .* y",
         [](mxArray* x, mxArray* y) { return mclMinus(mclPlus(mclTimes(x, y), mclTimes(x, y)), mclTimes(x, y)); },
         [](double x, double y) { return (x * y + x * y) - x * y; }, true, false},
    };
    for (const Kept& c : table) {
        SCOPED_TRACE(c.what);
        mxArray* x = mclGetUninitializedArray();
        mxArray* y = mclGetUninitializedArray();
        mxArray* v = mclGetUninitializedArray();
        mlfAssign(&x, stack(1));
        mlfAssign(&y, stack(2));
        std::vector<double> expected;
        if (c.element) {
            const std::vector<double> xs = values(x), ys = values(y);
            for (std::size_t i = 0; i < xs.size(); ++i) expected.push_back(c.element(xs[i], ys[i]));
        } else {
            // Through the operations computed one at a time.
            mxArray* now = c.value(x, y);
            expression::evaluate(now);
            expected = values(now);
            mxDestroyArray(now);
        }
        mlfAssign(&v, c.value(x, y));
        EXPECT_EQ(storage_form(v) == Form::Pending, c.stays_pending);
        // A whole plane of it is a pending part, the variable left as it is,
        // or a view of its values once stored.
        mxArray* plane = mlfIndexRef(v, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(3));
        EXPECT_EQ(storage_form(v) == Form::Pending, c.stays_pending && !c.stored_by_a_plane_read);
        if (c.stored_by_a_plane_read) {
            EXPECT_EQ(plane->re->storage(), v->re->storage());
        }
        expect_bits(plane, std::vector<double>(expected.begin() + 2 * 4096, expected.begin() + 3 * 4096));
        mxDestroyArray(plane);
        const double* storage = x->re->data();
        mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(2), mlfScalar(7));
        EXPECT_EQ(x->re->data(), storage) << "x was copied rather than written in place";
        mlfClear(&y, nullptr);
        Array other = hold(stack(3));  // takes the room y had
        expect_bits(v, expected);
        mlfClear(&x, &v, nullptr);
    }
}

// x(x < c) = c and x(x > c) = c of a target whose storage another variable
// shares: the target's new values stay pending over its old ones (no copy of
// the stack), with the bits of the element-by-element rule (NaN and -0
// stay, and so does a value equal to c), and the other variable keeps its
// values. A mask that is not that comparison, or a value other than its
// bound, is assigned the ordinary way, with the same results.
TEST(LazyVariables, ClampAStackThatAnotherVariableSharesWithoutCopyingIt) {
    struct Clamp {
        std::string what;
        std::function<mxArray*(mxArray* x)> mask;
        double value;
        std::function<double(double)> element;
        bool stays_pending;
    };
    const std::vector<Clamp> table = {
        {"x(x < 0) = 0", [](mxArray* x) { return mclLt(x, mlfScalar(0)); }, 0, [](double v) { return v < 0 ? 0 : v; },
         true},
        {"x(x > 255) = 255", [](mxArray* x) { return mclGt(x, mlfScalar(255)); }, 255,
         [](double v) { return v > 255 ? 255 : v; }, true},
        {"x(x < -0) = -0", [](mxArray* x) { return mclLt(x, mlfScalar(-0.0)); }, -0.0,
         [](double v) { return v < 0 ? -0.0 : v; }, true},
        {"x(x <= 0) = 0", [](mxArray* x) { return mclLe(x, mlfScalar(0)); }, 0, [](double v) { return v <= 0 ? 0 : v; },
         false},
        {"x(x < 1) = 0", [](mxArray* x) { return mclLt(x, mlfScalar(1)); }, 0, [](double v) { return v < 1 ? 0 : v; },
         false},
        {"x(x + 1 > 255) = 255", [](mxArray* x) { return mclGt(mclPlus(x, mlfScalar(1)), mlfScalar(255)); }, 255,
         [](double v) { return v + 1 > 255 ? 255 : v; }, false},
    };
    for (const Clamp& c : table) {
        SCOPED_TRACE(c.what);
        mxArray* x = mclGetUninitializedArray();
        mxArray* kept = mclGetUninitializedArray();
        mlfAssign(&kept, stack(5));
        mlfAssign(&x, kept);  // shares kept's storage
        const std::vector<double> before = values(kept);
        std::vector<double> expected;
        for (double v : before) expected.push_back(c.element(v));
        mclArrayAssign1(&x, mlfScalar(c.value), c.mask(x));
        EXPECT_EQ(storage_form(x) == Form::Pending, c.stays_pending);
        // Two clamps in a row, then the uint8 conversion, as touint does.
        mclArrayAssign1(&x, mlfScalar(100), mclGt(x, mlfScalar(100)));
        for (double& e : expected) e = e > 100 ? 100 : e;
        mxArray* bytes = mlfUint8(x);
        std::vector<double> expected_bytes;
        for (double e : expected) expected_bytes.push_back(convert_value(mxUINT8_CLASS, e));
        expect_bits(bytes, expected_bytes);
        expect_bits(x, expected);
        expect_bits(kept, before);
        mxDestroyArray(bytes);
        mlfClear(&x, &kept, nullptr);
    }
}

// A value a variable keeps pending does not leave the call that made it: the
// call's results reach the caller computed, and so does a value stored into
// a global, which outlives the call.
TEST(LazyVariables, LeaveTheCallComputed) {
    mxArray* global = nullptr;
    register_global_slot(&global, "g");
    push_context();
    mxArray* x = mclGetUninitializedArray();
    mxArray* result = mclGetUninitializedArray();
    mlfAssign(&x, stack(7));
    const std::vector<double> xs = values(x);
    mlfAssign(&result, mclPlus(x, mlfScalar(1)));
    ASSERT_EQ(storage_form(result), Form::Pending);
    mlfAssign(&global, mclTimes(x, mlfScalar(2)));
    EXPECT_EQ(storage_form(global), Form::Doubles);
    mlfClear(&x, nullptr);
    pop_context();
    EXPECT_EQ(storage_form(result), Form::Doubles);
    std::vector<double> plus_one, twice;
    for (double v : xs) {
        plus_one.push_back(v + 1);
        twice.push_back(v * 2);
    }
    expect_bits(result, plus_one);
    expect_bits(global, twice);
    mxDestroyArray(result);
    mlfClear(&global, nullptr);
    unregister_global_slots();
}

}  // namespace
}  // namespace wd::test
