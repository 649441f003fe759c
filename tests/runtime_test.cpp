// Semantics of the host run-time where they are easy to get wrong.
#include <bit>
#include <cmath>
#include <filesystem>
#include <random>

#include "host/host_functions.h"
#include "scratch_folder.h"
#include "standin/functions/host_functions.h"
#include "standin/runtime/matfile.h"
#include "standin/runtime/mersenne_twister.h"
#include "standin/runtime/services.h"
#include "standin/runtime/threads.h"
#include "test_support.h"

namespace wd::test {
namespace {

TEST(Indexing, AssignmentBeyondTheSizeGrowsWithZeros) {
    mxArray* a = mclGetUninitializedArray();
    mclArrayAssign2(&a, mlfScalar(5), mlfScalar(2), mlfScalar(3));
    Array held = hold(a);
    EXPECT_EQ(a->shape, Shape(2, 3));
    EXPECT_EQ(values(a), (std::vector<double>{0, 0, 0, 0, 0, 5}));

    // a(:,:,3) = plane appends planes, the new ones zero.
    const double plane[] = {1, 2, 3, 4, 5, 6};
    mlfIndexAssign(&a, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(3),
                   create_double(Shape(2, 3), plane));
    held.release();
    held.reset(a);
    EXPECT_EQ(a->shape, Shape({2, 3, 3}));
    EXPECT_EQ(a->re->data()[5], 5);
    for (int i = 6; i < 12; ++i) EXPECT_EQ(a->re->data()[i], 0);
    EXPECT_EQ(a->re->data()[12], 1);
    EXPECT_EQ(a->re->data()[17], 6);
}

TEST(Indexing, PlaneAssignmentIntoAnEmptyVariableTakesThePlaneSize) {
    mxArray* x = nullptr;
    const double plane[] = {1, 2, 3, 4};
    mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(2),
                   create_double(Shape(2, 2), plane));
    Array held = hold(x);
    EXPECT_EQ(x->shape, Shape({2, 2, 2}));
    EXPECT_EQ(values(x), (std::vector<double>{0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(Indexing, GrowingAMatrixInBothDimensionsKeepsElementsInPlace) {
    Array m = matrix(2, 2, {1, 2, 3, 4});
    mxArray* a = m.release();
    mclArrayAssign2(&a, mlfScalar(9), mlfScalar(3), mlfScalar(3));
    Array held = hold(a);
    EXPECT_EQ(values(a), (std::vector<double>{1, 2, 0, 3, 4, 0, 0, 0, 9}));
}

TEST(Indexing, LogicalMaskSelectsInColumnMajorOrderAsAColumn) {
    Array m = matrix(2, 3, {1, 2, 3, 4, 5, 6});
    Array mask = hold(mclGt(m.get(), scalar(2.5).get()));
    Array r = hold(mclArrayRef1(m.get(), mask.get()));
    EXPECT_EQ(r->shape, Shape(4, 1));
    EXPECT_EQ(values(r.get()), (std::vector<double>{3, 4, 5, 6}));

    Array rv = row({5, 1, 7});
    Array rmask = hold(mclLe(rv.get(), scalar(5).get()));
    Array rr = hold(mclArrayRef1(rv.get(), rmask.get()));
    EXPECT_EQ(rr->shape, Shape(1, 2));

    mxArray* t = m.release();
    Array threshold = scalar(4);
    mclArrayAssign1(&t, scalar(0).get(), mclLt(t, threshold.get()));
    Array held = hold(t);
    EXPECT_EQ(values(t), (std::vector<double>{0, 0, 0, 4, 5, 6}));
}

TEST(Indexing, ErrorsNameTheFault) {
    Array m = matrix(2, 2, {1, 2, 3, 4});
    struct Case {
        double index;
        ErrorId id;
    } cases[] = {{5, ErrorId::IndexOutOfRange}, {0, ErrorId::BadIndex}, {1.5, ErrorId::BadIndex}};
    for (const Case& c : cases) {
        const std::size_t before = live_arrays();
        try {
            CallBoundary b;
            push_context();  // as a gateway does
            mclArrayRef1(m.get(), mlfScalar(c.index));
            ADD_FAILURE() << c.index;
        } catch (const HostError& e) {
            EXPECT_EQ(e.id(), c.id) << c.index << ": " << e.what();
        }
        EXPECT_EQ(live_arrays(), before);
    }
}

TEST(Arithmetic, ScalarExpansionAndDimensionChecks) {
    Array a = row({1, 2, 3});
    Array r = hold(mclMinus(scalar(10).get(), a.get()));
    EXPECT_EQ(values(r.get()), (std::vector<double>{9, 8, 7}));
    Array b = matrix(3, 1, {1, 2, 3});
    EXPECT_THROW(hold(mclPlus(a.get(), b.get())), HostError);
}

TEST(Conversion, Uint8RoundsHalfAwayFromZeroSaturatesAndMapsNaNToZero) {
    const std::vector<double> in{-7,  0,   3.4,  12.5,  12.6, 254.5,  255,      1000,      NAN,   0.5,
                                 1.5, 2.5, -0.5, -0.49, -0.0, 254.49, INFINITY, -INFINITY, 1e300, 0.49999999999999994};
    const std::vector<double> out{0, 0, 3, 13, 13, 255, 255, 255, 0, 1, 2, 3, 0, 0, 0, 254, 255, 0, 255, 0};
    // A short row one value at a time; a long one (kept as bytes) in vector passes.
    for (std::size_t copies : {std::size_t{1}, std::size_t{400}}) {
        SCOPED_TRACE(copies);
        Array a = hold(create(mxDOUBLE_CLASS, Shape(1, in.size() * copies)));
        std::vector<double> expected;
        for (std::size_t k = 0; k < copies; ++k) {
            std::copy(in.begin(), in.end(), a->re->data() + k * in.size());
            expected.insert(expected.end(), out.begin(), out.end());
        }
        Array u = hold(mlfUint8(a.get()));
        EXPECT_EQ(u->cls, mxUINT8_CLASS);
        EXPECT_EQ(values(u.get()), expected);
    }
}

TEST(Complex, SqrtOfMinusOneIsTheImaginaryUnitAndMixesWithReals) {
    Array i = hold(mlfSqrt(scalar(-1).get()));
    ASSERT_TRUE(i->complex());
    EXPECT_EQ(i->widened_real()[0], 0);
    EXPECT_EQ(i->imag_data()[0], 1);
    Array ch = row({1, -2});
    Array cv = row({3, 0});
    Array z = hold(mclPlus(cv.get(), mclMtimes(i.get(), ch.get())));
    ASSERT_TRUE(z->complex());
    EXPECT_EQ(values(z.get()), (std::vector<double>{3, 0}));
    EXPECT_EQ(std::vector<double>(z->imag_data(), z->imag_data() + 2), (std::vector<double>{1, -2}));
    Array m = hold(mlfAbs(z.get()));
    EXPECT_FALSE(m->complex());
    EXPECT_DOUBLE_EQ(m->widened_real()[0], std::sqrt(10.0));
}

// The plain convolution, every tap in column-major order.
std::vector<double> plain_conv2(const std::vector<double>& a, std::size_t ra, std::size_t ca,
                                const std::vector<double>& k, std::size_t rk, std::size_t ck) {
    const std::size_t ro = ra + rk - 1, co = ca + ck - 1;
    std::vector<double> out(ro * co, 0.0);
    for (std::size_t j = 0; j < ck; ++j)
        for (std::size_t i = 0; i < rk; ++i)
            for (std::size_t n = 0; n < ca; ++n)
                for (std::size_t m = 0; m < ra; ++m) out[(m + i) + (n + j) * ro] += k[i + j * rk] * a[m + n * ra];
    return out;
}

Array random_matrix(std::size_t r, std::size_t c, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-100, 100);
    Array a = zeros({r, c});
    for (std::size_t i = 0; i < r * c; ++i) a->re->data()[i] = u(g);
    return a;
}

TEST(Conv2, ZeroTapSkippingEqualsThePlainConvolution) {
    Array a = random_matrix(23, 19, 1);
    // A zero-inserted filter as at level 4 of the transform.
    std::vector<double> f(33, 0.0);
    f[0] = 0.125, f[8] = 0.375, f[16] = 0.375, f[24] = 0.125;
    Array frow = hold(create_double(Shape(1, 33), f));
    Array fcol = hold(create_double(Shape(33, 1), f));
    for (const mxArray* k : {frow.get(), fcol.get()}) {
        Array r = hold(mlfConv2(a.get(), const_cast<mxArray*>(k), nullptr, nullptr));
        const auto expect = plain_conv2(values(a.get()), 23, 19, f, k->shape.rows(), k->shape.cols());
        ASSERT_EQ(r->numel(), expect.size());
        for (std::size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(r->widened_real()[i], expect[i]) << i;
    }
    // A dense 2-D kernel with some zeros.
    Array k = random_matrix(4, 3, 2);
    k->re->data()[5] = 0;
    Array r = hold(mlfConv2(a.get(), k.get(), nullptr, nullptr));
    const auto expect = plain_conv2(values(a.get()), 23, 19, values(k.get()), 4, 3);
    for (std::size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(r->widened_real()[i], expect[i]) << i;
}

TEST(Conv2, EveryTapCountAndImagesSmallerThanTheKernelEqualThePlainConvolution) {
    // A 7 x 7 diagonal (taps reaching different rows of each column), dense
    // kernels of up to 12 taps, and images narrower or shorter than the kernel.
    std::vector<double> diag(49, 0.0);
    for (std::size_t i = 0; i < 7; ++i) diag[i + 7 * i] = 0.1 * static_cast<double>(i + 1);
    struct Case {
        std::size_t ra, ca, rk, ck;
    } cases[] = {{23, 19, 7, 7}, {3, 2, 7, 7},  {1, 9, 7, 7}, {9, 1, 7, 7}, {17, 13, 3, 3},
                 {2, 5, 3, 3},   {30, 4, 2, 4}, {5, 5, 4, 3}, {6, 8, 1, 8}, {8, 6, 9, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ra << " x " << c.ca << " with " << c.rk << " x " << c.ck);
        Array a = random_matrix(c.ra, c.ca, 5);
        Array k = c.rk == 7 && c.ck == 7 ? hold(create_double(Shape(7, 7), diag)) : random_matrix(c.rk, c.ck, 6);
        Array r = hold(mlfConv2(a.get(), k.get(), nullptr, nullptr));
        const auto expect = plain_conv2(values(a.get()), c.ra, c.ca, values(k.get()), c.rk, c.ck);
        ASSERT_EQ(r->numel(), expect.size());
        for (std::size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(r->widened_real()[i], expect[i]) << i;
    }
}

TEST(Conv2, SeparableFormFiltersColumnsThenRows) {
    Array a = random_matrix(9, 7, 3);
    Array u = row({1, 2, 0, -1});
    Array v = row({0.5, 0, 0.25});
    Array r = hold(mlfConv2(u.get(), v.get(), a.get(), nullptr));
    ASSERT_EQ(r->shape, Shape(12, 9));
    // u along columns then v along rows equals the outer-product kernel.
    const std::vector<double> kernel = {0.5, 1, 0, -0.5, 0, 0, 0, 0, 0.25, 0.5, 0, -0.25};
    const auto expect = plain_conv2(values(a.get()), 9, 7, kernel, 4, 3);
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(r->widened_real()[i], expect[i], 1e-12);
}

TEST(Conv2, SameIsTheCentralPartForOddAndEvenKernels) {
    Array a = random_matrix(8, 10, 4);
    for (std::size_t len : {7u, 4u, 2u, 1u}) {
        std::vector<double> f(len);
        for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<double>(i + 1);
        Array k = hold(create_double(Shape(1, len), f));
        Array full = hold(mlfConv2(a.get(), k.get(), nullptr, nullptr));
        Array same = hold(mlfConv2(a.get(), k.get(), text("same").get(), nullptr));
        ASSERT_EQ(same->shape, a->shape);
        // Along a kernel dimension of length L the central part starts at floor(L/2) + 1.
        const std::size_t start = len / 2;
        for (std::size_t c = 0; c < 10; ++c)
            for (std::size_t r = 0; r < 8; ++r)
                ASSERT_EQ(same->widened_real()[r + c * 8], full->widened_real()[r + (c + start) * 8]) << len;
    }
}

TEST(Reductions, SumAlongPlanesAndFirstMaximum) {
    Array a = zeros({2, 2, 3});
    for (int i = 0; i < 12; ++i) a->re->data()[i] = i;
    Array s = hold(mlfSum(a.get(), scalar(3).get()));
    EXPECT_EQ(values(s.get()), (std::vector<double>{12, 15, 18, 21}));
    Array v = matrix(5, 1, {1, 7, 3, 7, NAN});
    mxArray* k = nullptr;
    Array m = hold(mlfMax(&k, v.get(), nullptr, nullptr));
    Array kh = hold(k);
    EXPECT_EQ(m->widened_real()[0], 7);
    EXPECT_EQ(k->widened_real()[0], 2);
    Array e = hold(mlfSum(zeros({0, 0}).get(), nullptr));
    EXPECT_EQ(values(e.get()), (std::vector<double>{0}));
}

TEST(Colon, RangesWithStepsAndEmptyRanges) {
    Array r = hold(mlfColon(scalar(5).get(), scalar(-1).get(), scalar(2).get()));
    EXPECT_EQ(values(r.get()), (std::vector<double>{5, 4, 3, 2}));
    Array e = hold(mlfColon(scalar(1).get(), scalar(0).get(), nullptr));
    EXPECT_EQ(e->shape, Shape(1, 0));
}

TEST(Random, FixedStartReproducibleDrawsFresh) {
    default_services().seed(5489u);
    Array a = hold(mlfNRand(1, row({2, 3}).get(), nullptr));
    Array b = hold(mlfNRand(1, row({2, 3}).get(), nullptr));
    default_services().seed(5489u);
    Array c = hold(mlfNRand(1, row({2, 3}).get(), nullptr));
    EXPECT_EQ(a->shape, Shape(2, 3));
    EXPECT_EQ(values(a.get()), values(c.get()));
    EXPECT_NE(values(a.get()), values(b.get()));
    for (double v : values(a.get())) EXPECT_TRUE(v > 0 && v < 1);
}

// The block generator must give std::mt19937's sequence: single draws and
// runs of uniforms of every length, across block boundaries, at any
// position (odd ones included), after seeding again.
TEST(Random, BlockGeneratorIsTheMersenneTwisterSequence) {
    for (std::uint32_t seed : {5489u, 0u, 1u, 0xffffffffu}) {
        SCOPED_TRACE(seed);
        std::mt19937 reference(seed);
        MersenneTwister gen(seed);
        auto reference_uniform = [&] {
            for (;;) {
                const auto a = static_cast<std::uint32_t>(reference() >> 5);
                const auto b = static_cast<std::uint32_t>(reference() >> 6);
                const double v = (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
                if (v != 0.0) return v;
            }
        };
        // Draws: 0 means one single draw, n > 0 a run of n uniforms.
        for (std::size_t run : {0, 1, 311, 312, 313, 0, 311, 1, 1000, 0, 0, 2000, 624, 0, 3}) {
            if (run == 0) {
                ASSERT_EQ(gen(), static_cast<std::uint32_t>(reference()));
                continue;
            }
            std::vector<double> got(run);
            gen.uniform(got.data(), run);
            for (std::size_t i = 0; i < run; ++i)
                ASSERT_EQ(got[i], reference_uniform()) << "value " << i << " of " << run;
        }
        gen.seed(seed + 7);
        reference.seed(seed + 7);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(gen(), static_cast<std::uint32_t>(reference()));
    }
}

// A sum handed an element-wise result that is still pending computes it a
// block at a time; every total must be the same bits as the sum of the
// computed values, added in order.
TEST(Reductions, SumOfAPendingResultIsTheSumOfItsValuesInOrder) {
    struct Case {
        const char* what;
        std::size_t rows, cols;
        double dim;  // 0: the default dimension
    } cases[] = {
        {"a column", 20000, 1, 0},
        {"a row", 1, 9001, 0},
        {"the columns of a matrix", 3000, 3, 0},
        {"along dimension 1", 4100, 2, 1},
        {"along dimension 2", 2500, 3, 2},
        {"of a column along 2", 5000, 1, 2},
    };
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> u(1e-3, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Array x = hold(create(mxDOUBLE_CLASS, Shape(c.rows, c.cols)));
        for (std::size_t i = 0; i < x->numel(); ++i) x->re->data()[i] = u(g);
        // log(1e-15 + x./0.3 .* exp(-x.^2/0.6)): the shape of the fit's objective.
        auto expression = [&] {
            return mlfLog(
                mclPlus(mlfScalar(1e-15),
                        mclTimes(mclRdivide(x.get(), mlfScalar(0.3)),
                                 mlfExp(mclRdivide(mclUminus(mlfPower(x.get(), mlfScalar(2))), mlfScalar(0.6))))));
        };
        mxArray* computed = mclGetUninitializedArray();
        mlfAssign(&computed, expression());
        Array held_values = hold(computed);
        const Shape result = c.dim == 2 || (c.dim == 0 && c.rows == 1) ? Shape(c.rows, 1) : Shape(1, c.cols);
        const bool along_rows = c.dim == 2 || (c.dim == 0 && c.rows == 1);
        std::vector<double> expected(result.numel(), 0.0);
        for (std::size_t col = 0; col < c.cols; ++col)
            for (std::size_t r = 0; r < c.rows; ++r)
                expected[along_rows ? r : col] += computed->widened_real()[r + col * c.rows];

        Array total = hold(mlfSum(expression(), c.dim ? mlfScalar(c.dim) : nullptr));
        EXPECT_EQ(total->shape, result);
        const std::vector<double> got = values(total.get());
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "total " << i;
    }
    // Comparisons give pending 0/1 values whose sum counts them.
    Array x = hold(create(mxDOUBLE_CLASS, Shape(6000, 1)));
    for (std::size_t i = 0; i < 6000; ++i) x->re->data()[i] = static_cast<double>(i % 10);
    Array count = hold(mlfSum(mclGt(x.get(), mlfScalar(6.5)), nullptr));
    EXPECT_EQ(values(count.get()), (std::vector<double>{1800}));
}

// log and sqrt of a pending value look at its signs as it is computed; a
// negative one makes the result complex, as if the argument had been
// computed first. Each case must give the bits of that: the whole result, and
// its sum (which takes a pending value a block at a time).
TEST(Fused, LogAndSqrtOfAPendingValueAreComplexWhereItIsNegative) {
    struct Case {
        const char* what;
        std::size_t n;
        std::size_t negative_at;  // n: none
        bool use_sqrt;
    } cases[] = {
        {"log, all positive", 6000, 6000, false},
        {"log, one negative in the first block", 6000, 3, false},
        {"log, one negative in the last block", 300000, 299990, false},
        {"sqrt, one negative in the middle", 300000, 150001, true},
        {"sqrt, all positive", 300000, 300000, true},
    };
    std::mt19937_64 g(21);
    std::uniform_real_distribution<double> u(0.25, 3.0);
    register_host_functions();
    set_busy_check(false);
    for (int threads : {1, 4}) {
        set_thread_limit(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            Array x = hold(create(mxDOUBLE_CLASS, Shape(c.n, 1)));
            for (std::size_t i = 0; i < c.n; ++i) x->re->data()[i] = u(g);
            x->re->data()[c.n / 2] = NAN;
            x->re->data()[c.n / 3] = 0.25;  // an argument of 0: not negative
            if (c.negative_at < c.n) x->re->data()[c.negative_at] = 0.1;
            // f(x .* 2 - 0.5), computed pending and with its argument stored first.
            auto f = [&](mxArray* v) { return c.use_sqrt ? mlfSqrt(v) : mlfLog(v); };
            auto argument = [&] { return mclMinus(mclTimes(x.get(), mlfScalar(2)), mlfScalar(0.5)); };
            mxArray* stored = mclGetUninitializedArray();
            mlfAssign(&stored, argument());
            Array held_stored = hold(stored);
            Array expected = hold(f(stored));
            Array got = hold(f(argument()));
            ASSERT_EQ(got->complex(), expected->complex());
            EXPECT_EQ(got->complex(), c.negative_at < c.n);
            auto bits = [](const double* p, std::size_t n) {
                std::vector<std::uint64_t> b(n);
                for (std::size_t i = 0; i < n; ++i) b[i] = std::bit_cast<std::uint64_t>(p[i]);
                return b;
            };
            EXPECT_EQ(bits(got->widened_real(), c.n), bits(expected->widened_real(), c.n));
            if (expected->complex()) {
                EXPECT_EQ(bits(got->imag_data(), c.n), bits(expected->imag_data(), c.n));
            }
            // Handed on pending: to angle, and into a complex sum with i*x.
            Array phases = hold(mlfAngle(f(argument())));
            Array expected_phases = hold(mlfAngle(expected.get()));
            EXPECT_EQ(bits(phases->widened_real(), c.n), bits(expected_phases->widened_real(), c.n));
            Array mixed = hold(mclPlus(f(argument()), mclMtimes(mlfSqrt(mlfScalar(-1)), x.get())));
            Array expected_mixed = hold(mclPlus(expected.get(), mclMtimes(mlfSqrt(mlfScalar(-1)), x.get())));
            ASSERT_TRUE(mixed->complex());
            EXPECT_EQ(bits(mixed->widened_real(), c.n), bits(expected_mixed->widened_real(), c.n));
            EXPECT_EQ(bits(mixed->imag_data(), c.n), bits(expected_mixed->imag_data(), c.n));
            // The sum of the pending value against the sum of the stored one.
            Array total = hold(mlfSum(f(argument()), nullptr));
            Array expected_total = hold(mlfSum(expected.get(), nullptr));
            ASSERT_EQ(total->complex(), expected_total->complex());
            EXPECT_EQ(bits(total->widened_real(), 1), bits(expected_total->widened_real(), 1));
            if (total->complex()) {
                EXPECT_EQ(bits(total->imag_data(), 1), bits(expected_total->imag_data(), 1));
            }
        }
    }
    set_thread_limit(available_cores());
    set_busy_check(true);
}

// A large element-wise expression is computed a block at a time, its
// intermediate values sharing scratch rows; each value must be the bits of
// the same expression on that element alone (computed one operation at a
// time), at block edges and in the last, partial block too.
TEST(Fused, DeepExpressionMatchesElementByElement) {
    const std::size_t n = 5000;
    Array x = hold(create(mxDOUBLE_CLASS, Shape(n, 1)));
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) x->re->data()[i] = u(g);
    // ((2x - 1) ./ (x + 3)) .* exp(-x.^2) + abs(x - 0.5) .* (x/7 - x*0.25) + cos(x) .* sqrt(abs(x))
    auto expression = [](mxArray* v) {
        mxArray* first =
            mclTimes(mclRdivide(mclMinus(mclTimes(mlfScalar(2), v), mlfScalar(1)), mclPlus(v, mlfScalar(3))),
                     mlfExp(mclUminus(mlfPower(v, mlfScalar(2)))));
        mxArray* second = mclTimes(mlfAbs(mclMinus(v, mlfScalar(0.5))),
                                   mclMinus(mclRdivide(v, mlfScalar(7)), mclTimes(v, mlfScalar(0.25))));
        mxArray* third = mclTimes(mlfCos(v), mlfSqrt(mlfAbs(v)));
        return mclPlus(mclPlus(first, second), third);
    };
    Array all = hold(expression(x.get()));
    ASSERT_EQ(all->shape, x->shape);
    const double* got = all->widened_real();
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{1023},
                          std::size_t{2048}, std::size_t{4607}, std::size_t{4608}, std::size_t{4999}}) {
        Array one = hold(expression(scalar(x->re->data()[i]).get()));
        EXPECT_EQ(got[i], one->widened_real()[0]) << "element " << i;
    }
    for (int k = 0; k < 200; ++k) {
        const std::size_t i = static_cast<std::size_t>(g() % n);
        Array one = hold(expression(scalar(x->re->data()[i]).get()));
        EXPECT_EQ(got[i], one->widened_real()[0]) << "element " << i;
    }
}

// Large uint8 results and logical values held by variables are kept as
// bytes. Every way of reading them must give the values doubles would have
// held: element-wise expressions, planes, double(), any other operation (all
// of which read the bytes, and leave them bytes), and a write must not change
// a value computed earlier from them.
TEST(ByteStorage, BytesReadAsTheValuesDoublesWouldHold) {
    const std::size_t rows = 70, cols = 65, planes = 3, n = rows * cols * planes;
    Array x = hold(create(mxDOUBLE_CLASS, Shape({rows, cols, planes})));
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(-40.0, 300.0);
    for (std::size_t i = 0; i < n; ++i) x->re->data()[i] = i % 97 == 0 ? NAN : u(g);

    // y = uint8(x): bytes, rounded and saturated.
    mxArray* y = mclGetUninitializedArray();
    mlfAssign(&y, mlfUint8(x.get()));
    Array held_y = hold(y);
    ASSERT_NE(y->re->bytes(), nullptr);
    EXPECT_EQ(y->cls, mxUINT8_CLASS);
    EXPECT_EQ(y->shape, x->shape);
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(y->re->bytes()[i], convert_value(mxUINT8_CLASS, x->re->data()[i])) << "element " << i;
    std::vector<double> y_values(y->re->bytes(), y->re->bytes() + n);

    // m = x > 100 held by a variable: bytes of 0 and 1.
    mxArray* m = mclGetUninitializedArray();
    mlfAssign(&m, mclGt(x.get(), mlfScalar(100)));
    Array held_m = hold(m);
    ASSERT_NE(m->re->bytes(), nullptr);
    EXPECT_EQ(m->cls, mxLOGICAL_CLASS);
    std::vector<double> m_values(n);
    for (std::size_t i = 0; i < n; ++i) m_values[i] = x->re->data()[i] > 100 ? 1 : 0;

    // Element-wise: m .* x + double(y) / 3, against the same scalar operations.
    Array mixed = hold(mclPlus(mclTimes(m, x.get()), mclRdivide(mlfDouble(y), mlfScalar(3))));
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(mixed->widened_real()[i]),
                  std::bit_cast<std::uint64_t>(m_values[i] * x->re->data()[i] + y_values[i] / 3))
            << "element " << i;
    EXPECT_NE(y->re->bytes(), nullptr);  // read as bytes, still kept so
    EXPECT_NE(m->re->bytes(), nullptr);

    // A plane, and double() of the whole.
    Array plane = hold(mlfIndexRef(y, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(2)));
    EXPECT_EQ(plane->cls, mxUINT8_CLASS);
    EXPECT_EQ(plane->shape, Shape(rows, cols));
    EXPECT_EQ(values(plane.get()),
              std::vector<double>(y_values.begin() + rows * cols, y_values.begin() + 2 * rows * cols));
    Array as_double = hold(mlfDouble(y));
    EXPECT_EQ(as_double->cls, mxDOUBLE_CLASS);
    EXPECT_EQ(values(as_double.get()), y_values);
    EXPECT_NE(y->re->bytes(), nullptr);

    // An expression over m computed after m is written keeps m's old values.
    Array before = hold(mclTimes(m, mlfScalar(2)));
    mclArrayAssign1(&m, mlfScalar(1), mlfScalar(1));
    mclArrayAssign1(&m, mlfScalar(0), mlfScalar(2));
    m_values[0] = 1;
    m_values[1] = 0;
    EXPECT_EQ(values(m), m_values);
    const std::vector<double> twice = values(before.get());
    EXPECT_EQ(twice[0], 2 * (x->re->data()[0] > 100 ? 1 : 0));
    EXPECT_EQ(twice[1], 2 * (x->re->data()[1] > 100 ? 1 : 0));

    // Any other operation (here sum) gives what it gives for the same values
    // held as doubles, and reads the bytes as they are.
    Array same = hold(create(mxUINT8_CLASS, y->shape));
    std::copy(y_values.begin(), y_values.end(), same->re->data());
    Array total = hold(mlfSum(y, mlfScalar(3)));
    Array expected = hold(mlfSum(same.get(), mlfScalar(3)));
    EXPECT_EQ(total->cls, expected->cls);
    EXPECT_EQ(values(total.get()), values(expected.get()));
    EXPECT_NE(y->re->bytes(), nullptr);
}

TEST(MatFiles, SaveThenConditionalLoadSetsOnlyWhatTheFileHolds) {
    const ScratchFolder scratch;
    const std::filesystem::path& dir = scratch.path();
    const ScopedCurrentPath in_dir(dir);
    Array vv = matrix(3, 1, {0.1, 0.2, 0.3});
    Array s1 = scalar(0.01);
    mlfSave(text("minimiza2").get(), "w", "vv", vv.get(), "s1", s1.get(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "minimiza2.mat"));
    mxArray* got_vv = nullptr;
    mxArray* got_s1 = nullptr;
    mxArray* got_w = scalar(0.5).release();
    mclLoadConditional(text("minimiza2").get(), "vv", &got_vv, "s1", &got_s1, "w", &got_w, nullptr);
    Array h1 = hold(got_vv), h2 = hold(got_s1), h3 = hold(got_w);
    EXPECT_EQ(values(got_vv), values(vv.get()));
    EXPECT_EQ(got_vv->shape, Shape(3, 1));
    EXPECT_EQ(values(got_s1), (std::vector<double>{0.01}));
    EXPECT_EQ(values(got_w), (std::vector<double>{0.5}));  // not in the file: unchanged
    // Only the final file remains: no temporary left behind.
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(MatFiles, ClassesAndShapesSurviveARoundTrip) {
    const ScratchFolder scratch;
    const auto file = scratch / "classes.mat";
    Array u8 = of_class(mxUINT8_CLASS, matrix(2, 2, {0, 7, 200, 255}));
    Array lg = of_class(mxLOGICAL_CLASS, row({1, 0, 1}));
    Array ch = text("replicate");
    Array stack = zeros({2, 2, 3});
    stack->re->data()[11] = 4;
    Array cx = hold(mlfSqrt(row({-4, 9}).get()));
    save_mat(file, {{"a", u8.get()}, {"b", lg.get()}, {"c", ch.get()}, {"d", stack.get()}, {"e", cx.get()}});
    auto back = load_mat(file);
    ASSERT_EQ(back.size(), 5u);
    std::vector<Array> held;
    for (auto& [n, a] : back) held.push_back(hold(a));
    EXPECT_EQ(back[0].second->cls, mxUINT8_CLASS);
    EXPECT_EQ(values(back[0].second), values(u8.get()));
    EXPECT_EQ(back[1].second->cls, mxLOGICAL_CLASS);
    EXPECT_EQ(to_string(back[2].second), "replicate");
    EXPECT_EQ(back[3].second->shape, Shape({2, 2, 3}));
    EXPECT_EQ(back[3].second->widened_real()[11], 4);
    ASSERT_TRUE(back[4].second->complex());
    EXPECT_EQ(back[4].second->imag_data()[0], 2);
}

TEST(MatFiles, MissingFileRaisesTheLoadError) {
    try {
        mclLoadConditional(text("/nonexistent/folder/minimiza2").get(), nullptr);
        FAIL();
    } catch (const HostError& e) {
        EXPECT_EQ(e.id(), ErrorId::FileError);
        EXPECT_NE(std::string(e.what()).find("Unable to read file"), std::string::npos);
    }
}

}  // namespace
}  // namespace wd::test

namespace wd::test {
namespace {

TEST(Indexing, AssigningAnArrayIntoAPlaneOfItselfReadsTheOldValue) {
    // ca(:,:,3) = ca on a single plane: planes 1 and 3 hold it, plane 2 is zero.
    mxArray* ca = matrix(2, 2, {1, 2, 3, 4}).release();
    mlfIndexAssign(&ca, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(3), ca);
    Array held = hold(ca);
    EXPECT_EQ(values(ca), (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0, 1, 2, 3, 4}));
}

// A plane assigned an element-wise expression still pending takes its
// values in place when only the expression shares the stack: each case must
// give what computing the value first and copying it in gives, and a plane
// some variable holds must keep its old values.
TEST(Indexing, PlaneAssignedAPendingExpressionIsWhatCopyingItInGives) {
    const std::size_t rows = 60, cols = 70, plane = rows * cols;
    struct Case {
        const char* what;
        int target, source;  // planes (1-based); 0: a separate array
        bool source_held;    // the source plane is also a variable
    } cases[] = {
        {"another plane of the stack", 3, 1, false}, {"the plane itself", 2, 2, false},
        {"a separate array", 1, 0, false},           {"a plane a variable holds", 3, 2, true},
        {"itself, held by a variable", 1, 1, true},
    };
    std::mt19937_64 g(9);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxArray* x = hold(create(mxDOUBLE_CLASS, Shape({rows, cols, 3}))).release();
        for (std::size_t i = 0; i < 3 * plane; ++i) x->re->data()[i] = u(g);
        Array held_x(x);
        Array other = hold(create(mxDOUBLE_CLASS, Shape(rows, cols)));
        for (std::size_t i = 0; i < plane; ++i) other->re->data()[i] = u(g);
        const std::vector<double> before = values(x);
        auto source = [&]() -> mxArray* {
            return c.source
                       ? mlfIndexRef(x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(c.source))
                       : other.get();
        };
        mxArray* kept = mclGetUninitializedArray();
        if (c.source_held) mlfAssign(&kept, source());
        Array held_kept = hold(kept);
        // x(:,:,target) = 2 .* source - 1
        mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(c.target),
                       mclMinus(mclTimes(mlfScalar(2), c.source_held ? kept : source()), mlfScalar(1)));
        std::vector<double> expected = before;
        const double* from = c.source ? before.data() + (c.source - 1) * plane : other->re->data();
        std::vector<double> value(from, from + plane);
        for (std::size_t i = 0; i < plane; ++i) expected[(c.target - 1) * plane + i] = 2 * value[i] - 1;
        EXPECT_EQ(values(x), expected);
        if (c.source_held) {
            EXPECT_EQ(values(kept), value);
        }
    }
}

}  // namespace
}  // namespace wd::test

#include "host/host_functions.h"
#include "standin/functions/host_functions.h"

namespace wd::test {
namespace {

TEST(HostFunctionEntries, AFailingHostFunctionCalledFromTheHostLeavesNothingBehind) {
    register_host_functions();
    Array v = row({1, 2, 3});
    Array c = text("c");
    const std::size_t before = live_arrays();
    EXPECT_THROW(mlfWkeep(v.get(), mlfScalar(10), c.get(), nullptr), HostError);
    EXPECT_EQ(live_arrays(), before);
    // The same temporary given twice is taken once.
    mxArray* t = create_double(Shape(1, 2), std::vector<double>{1, 1});
    Array r = hold(mlfConv(t, t));
    EXPECT_EQ(values(r.get()), (std::vector<double>{1, 2, 1}));
    EXPECT_EQ(live_arrays(), before + 1);
}

}  // namespace
}  // namespace wd::test
