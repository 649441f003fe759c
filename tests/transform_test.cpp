// The dyadic wavelet transform through the loader: transfwav, lixo,
// maltrans2d and invmaltrans2d.
#include <cmath>
#include <random>

#include "test_support.h"

namespace wd::test {
namespace {

Array image(std::size_t rows, std::size_t cols, double (*f)(std::size_t r, std::size_t c)) {
    Array a = zeros({rows, cols});
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) a->re->data()[r + c * rows] = f(r + 1, c + 1);
    return a;
}

double plane_at(const mxArray* a, std::size_t r, std::size_t c, std::size_t p) {
    return a->real_data()[(r - 1) + a->shape.rows() * ((c - 1) + a->shape.cols() * (p - 1))];
}

Call forward(const Array& x, double levels) {
    Array n = scalar(levels);
    Array p = zeros({0, 0});
    return call("maltrans2d", 3, {x.get(), p.get(), n.get()});
}

TEST(Maltrans2d, AConstantImageHasConstantApproximationsAndZeroDetailsEverywhere) {
    Array x = image(20, 18, [](std::size_t, std::size_t) { return 37.0; });
    Call t = forward(x, 3);
    ASSERT_TRUE(t.ok) << t.message;
    for (int s = 0; s < 3; ++s) ASSERT_EQ(t[s]->shape, Shape({20, 18, 4}));
    for (std::size_t i = 0; i < t[0]->numel(); ++i) {
        ASSERT_EQ(t[0]->real_data()[i], 37.0) << i;
        ASSERT_EQ(t[1]->real_data()[i], 0.0) << i;
        ASSERT_EQ(t[2]->real_data()[i], 0.0) << i;
    }
}

TEST(Maltrans2d, ALinearRampGivesTheFirstLevelDifferences) {
    Array x = image(9, 11, [](std::size_t r, std::size_t c) { return 3.0 * static_cast<double>(c) + static_cast<double>(r); });
    Call t = forward(x, 1);
    ASSERT_TRUE(t.ok) << t.message;
    ASSERT_EQ(t[1]->shape, Shape({9, 11, 2}));
    for (std::size_t c = 1; c <= 11; ++c)
        for (std::size_t r = 1; r <= 9; ++r) {
            EXPECT_EQ(plane_at(t[0], r, c, 1), 3.0 * static_cast<double>(c) + static_cast<double>(r));
            EXPECT_EQ(plane_at(t[1], r, c, 1), 0.0);
            EXPECT_EQ(plane_at(t[2], r, c, 1), 0.0);
            EXPECT_EQ(plane_at(t[1], r, c, 2), c == 1 ? 0.0 : -6.0) << r << "," << c;
            EXPECT_EQ(plane_at(t[2], r, c, 2), r == 1 ? 0.0 : -2.0) << r << "," << c;
        }
}

TEST(Maltrans2d, EachLevelNeedsThePlaneToHoldItsLowPassFilter) {
    Array small = zeros({16, 16});
    Call fail = forward(small, 3);
    EXPECT_FALSE(fail.ok);
    EXPECT_EQ(fail.identifier, "wavedenoise:indexOutOfRange") << fail.message;
    Array enough = zeros({17, 17});
    EXPECT_TRUE(forward(enough, 3).ok);
}

TEST(Maltrans2d, FewerThanThreeInputsReadTheMissingWaveletName) {
    Array x = zeros({17, 17});
    Array p = zeros({0, 0});
    Call c = call("maltrans2d", 3, {x.get(), p.get()});
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.message, "Undefined function or variable 'type'.");
}

Call inverse(const Call& t, double levels) {
    Array n = scalar(levels);
    return call("invmaltrans2d", 1, {t[0], t[1], t[2], n.get()});
}

TEST(RoundTrip, AnImpulseComesBackRaisedByTheNumberOfLevels) {
    for (double levels : {1.0, 2.0}) {
        Array x = image(33, 33, [](std::size_t r, std::size_t c) { return r == 17 && c == 17 ? 100.0 : 0.0; });
        Call t = forward(x, levels);
        ASSERT_TRUE(t.ok) << t.message;
        Call back = inverse(t, levels);
        ASSERT_TRUE(back.ok) << back.message;
        const mxArray* y = back[0];
        EXPECT_EQ(y->cls, mxUINT8_CLASS);
        EXPECT_EQ(y->shape, Shape({33, 33, static_cast<std::size_t>(levels) + 1}));
        for (std::size_t c = 1; c <= 33; ++c)
            for (std::size_t r = 1; r <= 33; ++r)
                ASSERT_EQ(plane_at(y, r, c, 1), (r == 17 && c == 17 ? 100 : 0) + levels) << r << "," << c;
    }
}

TEST(RoundTrip, AConstantImageComesBackRaisedAndClamped) {
    struct Case {
        double v, levels, expect;
    } cases[] = {{90, 2, 92}, {254, 3, 255}, {0, 1, 1}};
    for (const Case& k : cases) {
        Array x = zeros({33, 33});
        for (std::size_t i = 0; i < x->numel(); ++i) x->re->data()[i] = k.v;
        Call t = forward(x, k.levels);
        Call back = inverse(t, k.levels);
        ASSERT_TRUE(back.ok) << back.message;
        for (std::size_t i = 0; i < back[0]->numel(); ++i) ASSERT_EQ(back[0]->real_data()[i], k.expect) << k.v;
    }
}

TEST(RoundTrip, ARandomImageIsReproducedAwayFromTheBorders) {
    std::mt19937 g(7);
    std::uniform_int_distribution<int> u(0, 255);
    Array x = zeros({40, 37});
    for (std::size_t i = 0; i < x->numel(); ++i) x->re->data()[i] = u(g);
    Call back = inverse(forward(x, 1), 1);
    ASSERT_TRUE(back.ok) << back.message;
    // An error below 0.1 before the offset leaves integer inputs exact after it.
    for (std::size_t c = 4; c <= 37 - 3; ++c)
        for (std::size_t r = 4; r <= 40 - 3; ++r)
            ASSERT_EQ(plane_at(back[0], r, c, 1), std::min(255.0, plane_at(x.get(), r, c, 1) + 1)) << r << "," << c;
}

TEST(Transfwav, RejectsTwoOutputsOrAMissingFilterThroughErrargn) {
    Array x = zeros({8, 8});
    Array name = text("db2");
    EXPECT_EQ(call("transfwav", 2, {x.get(), name.get()}).message, "*");
    EXPECT_EQ(call("transfwav", 1, {x.get()}).message, "*");
    Call one = call("transfwav", 1, {x.get(), name.get()});
    ASSERT_TRUE(one.ok) << one.message;
    EXPECT_EQ(one[0]->shape, Shape(8, 8));
}

TEST(Lixo, ExtendsRowsSidewaysAndColumnsDownwards) {
    Array lo = row({0, 0.125, 0.375, 0.375, 0.125});
    Array hi = row({0, -2, 2});
    Array r = row({5, 5, 5, 5, 5, 5, 5});
    Array c = matrix(7, 1, {5, 5, 5, 5, 5, 5, 5});
    for (const Array* v : {&r, &c}) {
        Call out = call("lixo", 2, {v->get(), lo.get(), hi.get()});
        ASSERT_TRUE(out.ok) << out.message;
        EXPECT_EQ(out[0]->numel(), 7u);
        EXPECT_EQ(out[1]->numel(), 7u);
        for (double a : values(out[0])) EXPECT_EQ(a, 5);
        for (double d : values(out[1])) EXPECT_EQ(d, 0);
    }
    // A ramp: d(k) = 2 x(k-1) - 2 x(k), 0 at the first sample.
    Array ramp = row({1, 2, 3, 4, 5, 6, 7, 8});
    Call out = call("lixo", 2, {ramp.get(), lo.get(), hi.get()});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(values(out[1]), (std::vector<double>{0, -2, -2, -2, -2, -2, -2, -2}));
    Array name = text("db2");
    EXPECT_EQ(call("lixo", 2, {ramp.get()}).message, "*");
    EXPECT_TRUE(call("lixo", 2, {ramp.get(), name.get()}).ok);
}

TEST(NamedWavelets, RunWithTheSameZeroInsertionIncludingEvenLengths) {
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(0, 255);
    Array x = zeros({40, 40});
    for (std::size_t i = 0; i < x->numel(); ++i) x->re->data()[i] = u(g);
    for (const char* w : {"db2", "bior2.2", "haar"}) {
        Array name = text(w);
        Array p = zeros({0, 0});
        Array n = scalar(2);
        Call t = call("maltrans2d", 3, {x.get(), p.get(), n.get(), name.get()});
        ASSERT_TRUE(t.ok) << w << ": " << t.message;
        EXPECT_EQ(t[0]->shape, Shape({40, 40, 3})) << w;
        Call back = call("invmaltrans2d", 1, {t[0], t[1], t[2], n.get(), name.get()});
        ASSERT_TRUE(back.ok) << w << ": " << back.message;
        EXPECT_EQ(back[0]->shape, Shape({40, 40, 3})) << w;
        EXPECT_EQ(back[0]->cls, mxUINT8_CLASS);
    }
}

TEST(Invmaltrans2d, ZeroLevelsConvertsPlaneOneAndReadsNoDetails) {
    Array ca = zeros({5, 5});
    ca->re->data()[3] = 300;
    Array none = zeros({0, 0});
    Array n = scalar(0);
    Call c = call("invmaltrans2d", 1, {ca.get(), none.get(), none.get(), n.get()});
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_EQ(c[0]->shape, Shape(5, 5));
    EXPECT_EQ(c[0]->real_data()[3], 255);
}

}  // namespace
}  // namespace wd::test
