// Complex sums, differences and products kept pending, and angle of them:
// every value must be the bits that one operation at a time gives, where a
// result whose imaginary parts are all zero becomes real before the next
// operation sees it.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "standin/functions/host_functions.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/threads.h"
#include "test_support.h"

namespace wd::test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Values of a leaf: what kinds of elements it has.
enum class Fill { Mixed, Plain, Zeros, ZerosButLast, Ones, OnesButNaN };

Array leaf(const Shape& shape, Fill fill, unsigned seed) {
    Array a = hold(create(mxDOUBLE_CLASS, shape));
    double* p = a->writable_real();
    std::mt19937_64 g(seed);
    std::normal_distribution<double> normal(0, 3);
    const std::size_t n = a->numel();
    for (std::size_t i = 0; i < n; ++i) {
        double v = normal(g);
        switch (fill) {
            case Fill::Mixed: {
                const double specials[] = {0.0, -0.0, nan, -nan, inf, -inf};
                const auto pick = g() % 16;
                if (pick < std::size(specials)) v = specials[pick];
                break;
            }
            case Fill::Plain: break;
            case Fill::Zeros:
            case Fill::ZerosButLast: v = g() % 2 ? 0.0 : -0.0; break;
            case Fill::Ones:
            case Fill::OnesButNaN: v = 1; break;
        }
        p[i] = v;
    }
    if (fill == Fill::ZerosButLast) p[n - 1] = 1e-300;
    if (fill == Fill::OnesButNaN) p[n - 1] = nan;
    return a;
}

mxArray* complex_scalar(double re, double im) {
    mxArray* c = create_scalar(re);
    c->make_complex();
    c->writable_imag()[0] = im;
    return c;
}

// How an expression is computed: complex constants as scalars, or (for the
// one-at-a-time reference) as arrays of the constant in every element, which
// are never kept pending; the reference also computes what settle is given.
struct Constant {
    std::function<mxArray*(double re, double im)> make;
    bool reference = false;
    mxArray* operator()(double re, double im) const { return make(re, im); }
    mxArray* settle(mxArray* a) const {
        if (reference) expression::evaluate(a);
        return a;
    }
};

Constant scalar_constant() { return {complex_scalar, false}; }

Constant array_constant(const Shape& shape) {
    return {[shape](double re, double im) {
                mxArray* c = create(mxDOUBLE_CLASS, shape);
                c->make_complex();
                for (std::size_t i = 0; i < c->numel(); ++i) c->writable_real()[i] = re, c->writable_imag()[i] = im;
                return c;
            },
            true};
}

using Expression = std::function<mxArray*(mxArray* x, mxArray* y, const Constant& c)>;

struct Case {
    const char* what;
    Expression value;
    bool pending;  // a phase kept pending over the parts
};

const Case cases[] = {
    {"angle(x + sqrt(-1)*y)",
     [](mxArray* x, mxArray* y, const Constant& c) {
         mxArray* unit = mlfSqrt(mlfScalar(-1));
         if (c.reference) return mlfAngle(mclPlus(x, mclTimes(mclTimes(c(1, 0), unit), y)));  // unit in every element
         return mlfAngle(mclPlus(x, mclMtimes(unit, y)));
     },
     true},
    {"angle(x - i*y)",
     [](mxArray* x, mxArray* y, const Constant& c) { return mlfAngle(mclMinus(x, mclTimes(c(0, 1), y))); }, true},
    {"angle((-0 - i)*y + x)",
     [](mxArray* x, mxArray* y, const Constant& c) { return mlfAngle(mclPlus(mclTimes(c(-0.0, -1), y), x)); }, true},
    {"angle(x .* ((0.5 - 2i)*y) - (1 - 0i))",
     [](mxArray* x, mxArray* y, const Constant& c) {
         return mlfAngle(mclMinus(mclTimes(x, mclTimes(c(0.5, -2), y)), c(1, -0.0)));
     },
     true},
    {"angle((x + i*y) .* (y - i*x))",
     [](mxArray* x, mxArray* y, const Constant& c) {
         return mlfAngle(mclTimes(mclPlus(x, mclTimes(c(0, 1), y)), mclMinus(y, mclTimes(c(0, 1), x))));
     },
     false},  // too long to keep: computed when the product is made
    {"angle((2 + 0i)*x)", [](mxArray* x, mxArray*, const Constant& c) { return mlfAngle(mclTimes(c(2, 0), x)); }, true},
    {"angle((-1 - 0i)*x)", [](mxArray* x, mxArray*, const Constant& c) { return mlfAngle(mclTimes(c(-1, -0.0), x)); },
     true},
    {"angle(3 - (x.*y)*i + x.^2)",
     [](mxArray* x, mxArray* y, const Constant& c) {
         return mlfAngle(mclPlus(mclMinus(mlfScalar(3), mclTimes(mclTimes(x, y), c(0, 1))), mlfPower(x, mlfScalar(2))));
     },
     true},
    {"angle(x + y), real", [](mxArray* x, mxArray* y, const Constant& c) { return mlfAngle(c.settle(mclPlus(x, y))); },
     true},
    {"x + i*y", [](mxArray* x, mxArray* y, const Constant& c) { return mclPlus(x, mclTimes(c(0, 1), y)); }, false},
    {"(x - (1 + 2i)) .* y", [](mxArray* x, mxArray* y, const Constant& c) { return mclTimes(mclMinus(x, c(1, 2)), y); },
     false},
    {"abs(y*i + x)", [](mxArray* x, mxArray* y, const Constant& c) { return mlfAbs(mclPlus(mclTimes(y, c(0, 1)), x)); },
     false},
    {"sum(x + i*y)",
     [](mxArray* x, mxArray* y, const Constant& c) { return mlfSum(mclPlus(x, mclTimes(c(0, 1), y)), nullptr); },
     false},
    {"(x + i*y)(3:7)",
     [](mxArray* x, mxArray* y, const Constant& c) {
         return mclArrayRef1(mclPlus(x, mclTimes(c(0, 1), y)), mlfColon(mlfScalar(3), mlfScalar(7), nullptr));
     },
     false},
    {"(x + i*y) > 0",
     [](mxArray* x, mxArray* y, const Constant& c) { return mclGt(mclPlus(x, mclTimes(c(0, 1), y)), mlfScalar(0)); },
     false},
};

// The same bits, element by element; a NaN may stand for any NaN. (Of two
// NaN operands, which one an operation returns depends on the order the
// compiler gave them, and nothing reads a NaN's sign.)
bool same_bits(const double* a, const double* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::memcmp(a + i, b + i, sizeof(double)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

void expect_same(const mxArray* got, const mxArray* want) {
    ASSERT_EQ(got->shape, want->shape);
    ASSERT_EQ(got->cls, want->cls);
    ASSERT_EQ(got->complex(), want->complex());
    const std::size_t n = got->numel();
    EXPECT_TRUE(same_bits(got->widened_real(), want->widened_real(), n)) << "real parts";
    if (want->complex()) {
        EXPECT_TRUE(same_bits(got->imag_data(), want->imag_data(), n)) << "imaginary parts";
    }
}

// Every count of threads runs its passes for real, whatever else the
// machine is doing.
class FusedComplexTest : public ::testing::Test {
protected:
    void SetUp() override { register_host_functions(); }
    EveryThreadCountRuns threads_;
};

struct Fills {
    Fill x, y;
};

// Every case on leaves of that shape and those fillings, on each count of
// threads, against the reference on one thread.
void expect_cases(const Shape& shape, std::initializer_list<Fills> fills, std::initializer_list<int> thread_counts) {
    unsigned seed = 1;
    for (const Fills& fill : fills) {
        Array x = leaf(shape, fill.x, seed++), y = leaf(shape, fill.y, seed++);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on " + shape.str() + ", fillings " +
                         std::to_string(static_cast<int>(fill.x)) + " " + std::to_string(static_cast<int>(fill.y)));
            set_thread_limit(1);
            Array want = hold(c.value(x.get(), y.get(), array_constant(shape)));
            for (int threads : thread_counts) {
                set_thread_limit(threads);
                mxArray* value = c.value(x.get(), y.get(), scalar_constant());
                if (c.pending) {
                    EXPECT_TRUE(expression::is_pending(value));
                }
                Array got = hold(value);
                expect_same(got.get(), want.get());
            }
        }
    }
}

// Every case on every pair of fillings, at about the smallest size kept
// pending.
TEST_F(FusedComplexTest, GivesTheBitsOfOneOperationAtATime) {
    expect_cases(Shape(64, 64),
                 {{Fill::Mixed, Fill::Mixed},
                  {Fill::Plain, Fill::Mixed},
                  {Fill::Mixed, Fill::Zeros},
                  {Fill::Zeros, Fill::Mixed},
                  {Fill::Zeros, Fill::Zeros},
                  {Fill::Plain, Fill::ZerosButLast},
                  {Fill::Ones, Fill::Zeros},
                  {Fill::OnesButNaN, Fill::Plain}},
                 {1, 3});
}

// The same on a stack large enough for the parallel passes.
TEST_F(FusedComplexTest, GivesTheSameBitsOnEveryCountOfThreads) {
    expect_cases(Shape({512, 512, 3}), {{Fill::Mixed, Fill::Mixed}, {Fill::Plain, Fill::ZerosButLast}}, {1, 4});
}

// One operation at a time, a product whose imaginary parts are all zero is
// real, and angle of a real -1 is pi; one NaN among them keeps the product
// complex, and its -0 imaginary parts give -pi.
TEST_F(FusedComplexTest, AResultWithOnlyZeroImaginaryPartsIsRealBeforeTheNextStep) {
    const Shape shape(80, 60);
    const struct {
        Fill fill;
        double first;
    } fills[] = {{Fill::Ones, M_PI}, {Fill::OnesButNaN, -M_PI}};
    for (const auto& c : fills) {
        Array x = leaf(shape, c.fill, 7);
        Array got = hold(mlfAngle(mclTimes(complex_scalar(-1, -0.0), x.get())));
        EXPECT_EQ(got->widened_real()[0], c.first);
        EXPECT_TRUE(std::isnan(got->widened_real()[shape.numel() - 1]) == (c.fill == Fill::OnesButNaN));
    }
}

// angle(cv + sqrt(-1)*ch) holds no values until it is assigned, and then
// only the phases: no complex plane is ever made.
TEST_F(FusedComplexTest, ThePhasesOfAComplexChainTakeOnePlane) {
    const Shape shape(512, 512);  // 2 MiB a plane: large blocks, counted
    Array cv = leaf(shape, Fill::Plain, 5), ch = leaf(shape, Fill::Plain, 6);
    Array unit = hold(mlfSqrt(scalar(-1).get()));
    std::size_t plane = block_usage().in_use;
    {
        Array one = hold(create(mxDOUBLE_CLASS, shape));
        plane = block_usage().in_use - plane;
    }
    const std::size_t before = block_usage().in_use;
    mxArray* phases = mlfAngle(mclPlus(cv.get(), mclMtimes(unit.get(), ch.get())));
    ASSERT_TRUE(expression::is_pending(phases));
    EXPECT_EQ(block_usage().in_use, before);
    mxArray* ang = nullptr;
    mlfAssign(&ang, phases);
    Array held = hold(ang);
    EXPECT_FALSE(ang->complex());
    EXPECT_EQ(block_usage().in_use, before + plane);
}

// Errors are raised when the operation is called, as one at a time.
TEST_F(FusedComplexTest, MismatchedOperandsFailAtOnce) {
    Array x = leaf(Shape(70, 70), Fill::Plain, 3), y = leaf(Shape(70, 71), Fill::Plain, 4);
    mxArray* z = mclTimes(complex_scalar(0, 1), y.get());
    ASSERT_TRUE(expression::is_pending(z));
    try {
        mclPlus(x.get(), z);
        FAIL() << "no error";
    } catch (const HostError& e) {
        EXPECT_EQ(e.id(), ErrorId::DimensionMismatch);
        EXPECT_STREQ(e.what(), "Matrix dimensions must agree.");
    }
    Array held = hold(z);  // still whole
    EXPECT_TRUE(z->complex());
    EXPECT_EQ(z->imag_data()[5], y->widened_real()[5]);
}

}  // namespace
}  // namespace wd::test
