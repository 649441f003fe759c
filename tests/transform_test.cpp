// The dyadic wavelet transform through the loader: transfwav, lixo,
// maltrans2d and invmaltrans2d.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace wd::test {
namespace {

// Checks the transform on inputs whose answers can be worked out by hand (constants, ramps, an
// impulse), then on random images against a slow reference written out below. Small helpers build
// the input arrays and call the library's functions by name; the Call that comes back carries the
// ok flag, the message and the outputs the tests read. The reference works on Plane values
// instead: naive_forward builds the three stacks, and naive_inverse takes such stacks back to
// 8-bit planes. Both sides store samples column by column and are addressed from 1, and plane j +
// 1 of a stack belongs to level j, so plane 1 of the approximations is the input itself.
Array image(std::size_t rows, std::size_t cols, double (*f)(std::size_t r, std::size_t c)) {
    Array a = zeros({rows, cols});
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) a->re->data()[r + c * rows] = f(r + 1, c + 1);
    return a;
}

// Turns 1-based row, column and plane into a column-major offset. In a 20 x 18 x 4 stack, (2, 3,
// 2) is at 1 + 20 * (2 + 18 * 1) = 401. The indices are unsigned and unchecked, so a 0 would wrap
// round.
double plane_at(const mxArray* a, std::size_t r, std::size_t c, std::size_t p) {
    return a->widened_real()[(r - 1) + a->shape.rows() * ((c - 1) + a->shape.cols() * (p - 1))];
}

// The second input is an empty 0 x 0 array that only holds its place, so that the level count can
// be passed as the third. No wavelet name follows, which selects the built-in analysis pair.
Call forward(const Array& x, double levels) {
    Array n = scalar(levels);
    Array p = zeros({0, 0});
    return call("maltrans2d", 3, {x.get(), p.get(), n.get()});
}

// The built-in low-pass taps 0.125, 0.375, 0.375, 0.125 add up to 1 and the high-pass taps -2 and
// 2 to 0. Products of 37 with these taps are exact in binary, so the comparisons can be exact. The
// borders pass too because the extension repeats edge samples; zeros outside the image would give
// details there.
TEST(Maltrans2d, AConstantImageHasConstantApproximationsAndZeroDetailsEverywhere) {
    Array x = image(20, 18, [](std::size_t, std::size_t) { return 37.0; });
    Call t = forward(x, 3);
    ASSERT_TRUE(t.ok) << t.message;
    // Three levels give four planes: the input's plane (or a zero plane, for the details) and one
    // for each level.
    for (int s = 0; s < 3; ++s) ASSERT_EQ(t[s]->shape, Shape({20, 18, 4}));
    for (std::size_t i = 0; i < t[0]->numel(); ++i) {
        ASSERT_EQ(t[0]->widened_real()[i], 37.0) << i;
        ASSERT_EQ(t[1]->widened_real()[i], 0.0) << i;
        ASSERT_EQ(t[2]->widened_real()[i], 0.0) << i;
    }
}

// The high-pass pair works out as 2 x(k - 1) - 2 x(k). A step of 3 from column to column gives -6
// in the second output, and a step of 1 from row to row gives -2 in the third. The first column
// and row give 0, since their missing neighbour is a copy of themselves.
TEST(Maltrans2d, ALinearRampGivesTheFirstLevelDifferences) {
    Array x = image(9, 11,
                    [](std::size_t r, std::size_t c) { return 3.0 * static_cast<double>(c) + static_cast<double>(r); });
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

// At level 3 three zeros go between neighbouring taps, so the 5-tap low-pass grows to 5 + 4 * 3 =
// 17 samples. A side of 16 is therefore one too short and 17 is just enough.
TEST(Maltrans2d, EachLevelNeedsThePlaneToHoldItsLowPassFilter) {
    Array small = zeros({16, 16});
    Call fail = forward(small, 3);
    EXPECT_FALSE(fail.ok);
    EXPECT_EQ(fail.identifier, "wavedenoise:indexOutOfRange") << fail.message;
    Array enough = zeros({17, 17});
    EXPECT_TRUE(forward(enough, 3).ok);
}

// The level count is missing here as well, but the expected message names 'type', so the call has
// to fail on that variable first.
TEST(Maltrans2d, FewerThanThreeInputsReadTheMissingWaveletName) {
    Array x = zeros({17, 17});
    Array p = zeros({0, 0});
    Call c = call("maltrans2d", 3, {x.get(), p.get()});
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.message, "Undefined function or variable 'type'.");
}

// Reads all three outputs of t, so it needs a forward call that succeeded, and levels has to be
// the count that call was given.
Call inverse(const Call& t, double levels) {
    Array n = scalar(levels);
    return call("invmaltrans2d", 1, {t[0], t[1], t[2], n.get()});
}

// The inverse adds the number of levels to every sample before it converts to uint8. With 2 levels
// the impulse of 100 comes back as 102 and the zero background as 2. The impulse sits in the
// middle of the 33 x 33 image, away from the borders, and rounding to whole numbers absorbs small
// errors of the filters.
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

// The cases are 90 + 2 = 92, then 254 + 3 = 257 held at 255, then 0 + 1 = 1. All planes are
// compared, not just the first, because a constant image has the same approximation at each level.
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
        for (std::size_t i = 0; i < back[0]->numel(); ++i) ASSERT_EQ(back[0]->widened_real()[i], k.expect) << k.v;
    }
}

// Three samples are left out along each side. The 7-tap synthesis filters reach three samples
// either way, and the details are not extended beyond the image, so the sums near a border lack
// some terms. An input of 255 would become 256, hence the minimum with 255 in the expected value.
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
    // One output and a wavelet name are accepted, and the result keeps the 8 x 8 size of the
    // input, so no samples are dropped.
    Call one = call("transfwav", 1, {x.get(), name.get()});
    ASSERT_TRUE(one.ok) << one.message;
    EXPECT_EQ(one[0]->shape, Shape(8, 8));
}

// Runs the same seven samples as a row and as a column, since the vector's orientation decides the
// direction in which it is extended. With a constant 5 the low-pass has to return 5 and the
// high-pass 0 right up to both ends, which holds only if the ends are extended.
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
    // Two inputs are enough when the second is a wavelet name, which takes the place of the pair
    // of filters.
    EXPECT_TRUE(call("lixo", 2, {ramp.get(), name.get()}).ok);
}

// ---- the forward transform against a naive reference ------------------------

// A plane, column-major, with 1-based access.
struct Plane {
    std::size_t rows = 0, cols = 0;
    // Holds rows * cols samples. rows is also the stride from one column to the next, so neither
    // may change without the other.
    std::vector<double> v;
    double& at(std::size_t r, std::size_t c) { return v[(r - 1) + rows * (c - 1)]; }
    double at(std::size_t r, std::size_t c) const { return v[(r - 1) + rows * (c - 1)]; }
};

// The zero fill matters: naive_forward uses blank planes as they are for the details of level 0.
Plane blank(std::size_t rows, std::size_t cols) { return {rows, cols, std::vector<double>(rows * cols, 0.0)}; }

// The plane extended by lf samples on every side, the edge sample repeated:
// x(1 - m) = x(m) and x(n + m) = x(n + 1 - m) for m = 1..lf, in both directions.
Plane extended(const Plane& a, std::size_t lf) {
    // Mirrors an index about the edge with the edge sample repeated. For n = 37, index 0 reads 1,
    // -1 reads 2, 38 reads 37 and 39 reads 36. It reflects only once, so lf must not exceed the
    // plane's rows or columns. The arithmetic is signed because r - lf goes below 1.
    auto source = [](long i, long n) { return i < 1 ? 1 - i : (i > n ? 2 * n + 1 - i : i); };
    Plane x = blank(a.rows + 2 * lf, a.cols + 2 * lf);
    for (std::size_t c = 1; c <= x.cols; ++c)
        for (std::size_t r = 1; r <= x.rows; ++r)
            x.at(r, c) = a.at(static_cast<std::size_t>(
                                  source(static_cast<long>(r) - static_cast<long>(lf), static_cast<long>(a.rows))),
                              static_cast<std::size_t>(
                                  source(static_cast<long>(c) - static_cast<long>(lf), static_cast<long>(a.cols))));
    return x;
}

// Full convolution of every column (along_columns) or every row with f.
Plane convolved(const Plane& x, const std::vector<double>& f, bool along_columns) {
    // The result is n - 1 samples longer in the filtered direction and keeps its size in the other
    // one. central later cuts away this growth together with the extension.
    const std::size_t n = f.size();
    Plane y = along_columns ? blank(x.rows + n - 1, x.cols) : blank(x.rows, x.cols + n - 1);
    for (std::size_t c = 1; c <= y.cols; ++c)
        for (std::size_t r = 1; r <= y.rows; ++r) {
            double sum = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                // Sample i meets tap k where i + k - 1 is the output position. Near the ends i
                // falls outside the plane, and those terms are skipped, which amounts to zeros
                // beyond the plane. Signed types are needed since i can be zero or negative.
                const long i = static_cast<long>(along_columns ? r : c) - static_cast<long>(k) + 1;
                const long limit = static_cast<long>(along_columns ? x.rows : x.cols);
                if (i >= 1 && i <= limit)
                    sum += f[k - 1] * (along_columns ? x.at(static_cast<std::size_t>(i), c)
                                                     : x.at(r, static_cast<std::size_t>(i)));
            }
            y.at(r, c) = sum;
        }
    return y;
}

// The central rows x cols block; an odd excess keeps its extra sample at the end.
Plane central(const Plane& y, std::size_t rows, std::size_t cols) {
    // y must be at least rows x cols, or the unsigned differences wrap. For example, 37 rows
    // extended by 4 on both sides and filtered with 4 taps become 48; of the 11 extra rows, 5 are
    // dropped in front and 6 behind. This choice fixes the alignment for filters of even length.
    Plane z = blank(rows, cols);
    const std::size_t r0 = (y.rows - rows) / 2, c0 = (y.cols - cols) / 2;
    for (std::size_t c = 1; c <= cols; ++c)
        for (std::size_t r = 1; r <= rows; ++r) z.at(r, c) = y.at(r + r0, c + c0);
    return z;
}

// Puts 2^(level - 1) - 1 zeros between neighbouring taps and none after the last, as trailing
// zeros would shift the block that central cuts out. {0, -2, 2} at level 3 becomes {0, 0, 0, 0,
// -2, 0, 0, 0, 2}. level must be at least 1 and taps must not be empty.
std::vector<double> zero_inserted(const std::vector<double>& taps, std::size_t level) {
    const std::size_t gap = (std::size_t{1} << (level - 1)) - 1;
    std::vector<double> f{taps[0]};
    for (std::size_t k = 1; k < taps.size(); ++k) {
        f.insert(f.end(), gap, 0.0);
        f.push_back(taps[k]);
    }
    return f;
}

// The three stacks, level by level from the explicitly extended planes.
std::vector<std::vector<Plane>> naive_forward(const Plane& x, const std::vector<double>& lod,
                                              const std::vector<double>& hid, std::size_t levels) {
    // Index 0 holds the input and two zero planes, so that index j means level j in all three
    // stacks.
    std::vector<Plane> ca{x}, ch{blank(x.rows, x.cols)}, cv{blank(x.rows, x.cols)};
    for (std::size_t j = 1; j <= levels; ++j) {
        const std::vector<double> lo = zero_inserted(lod, j), hi = zero_inserted(hid, j);
        // All three results of a level come from the previous approximation, extended by the
        // length of the widened low-pass, also where the shorter high-pass is applied. ca.back()
        // has to be read before this level's plane is pushed.
        const Plane X = extended(ca.back(), lo.size());
        ch.push_back(central(convolved(X, hi, false), x.rows, x.cols));
        cv.push_back(central(convolved(X, hi, true), x.rows, x.cols));
        ca.push_back(central(convolved(convolved(X, lo, true), lo, false), x.rows, x.cols));
    }
    // The order matches the three outputs of maltrans2d, so the tests can use one index for both.
    return {ca, ch, cv};
}

TEST(Maltrans2d, MatchesTheExplicitlyExtendedReferenceAtEverySampleBordersIncluded) {
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u(0, 255);
    // Unequal sides make a mix-up of rows and columns show in the result.
    Plane x = blank(37, 41);
    for (double& e : x.v) e = u(g);
    Array image = zeros({37, 41});
    // Both sides are column-major, so the samples can be copied straight across.
    std::copy(x.v.begin(), x.v.end(), image->re->data());

    struct Bank {
        const char* wavelet;  // nullptr: the built-in analysis pair
        std::size_t levels;
    };
    for (const Bank& b : {Bank{nullptr, 3}, Bank{"db2", 3}, Bank{"bior2.2", 2}, Bank{"haar", 3}}) {
        const std::string what = b.wavelet ? b.wavelet : "built-in";
        std::vector<double> lod{0, 0.125, 0.375, 0.375, 0.125}, hid{0, -2, 2};
        Array n = scalar(static_cast<double>(b.levels));
        Array p = zeros({0, 0});
        std::vector<const mxArray*> in{image.get(), p.get(), n.get()};
        // Declared outside the branch so that the pointer put into the inputs is still good when
        // maltrans2d is called.
        Array name;
        if (b.wavelet) {
            name = text(b.wavelet);
            in.push_back(name.get());
            // The four filters come as analysis low-pass and high-pass, then synthesis low-pass
            // and high-pass; the forward transform needs just the first two.
            Call f = call("wfilters", 4, {name.get()});
            ASSERT_TRUE(f.ok) << f.message;
            lod = values(f[0]);
            hid = values(f[1]);
        }
        Call t = call("maltrans2d", 3, in);
        ASSERT_TRUE(t.ok) << what << ": " << t.message;
        const auto reference = naive_forward(x, lod, hid, b.levels);
        double worst = 0;
        for (std::size_t s = 0; s < 3; ++s)
            for (std::size_t j = 0; j <= b.levels; ++j)
                for (std::size_t c = 1; c <= x.cols; ++c)
                    for (std::size_t r = 1; r <= x.rows; ++r)
                        worst = std::max(worst, std::abs(plane_at(t[s], r, c, j + 1) - reference[s][j].at(r, c)));
        // A small tolerance rather than equal bits, because sums of the same products taken in a
        // different order may round differently.
        EXPECT_LT(worst, 1e-9) << what;
    }
}

// The 8-bit stack the inverse returns, from the same filters and explicit extension.
std::vector<Plane> naive_inverse(const std::vector<std::vector<Plane>>& stacks, const std::vector<double>& lod,
                                 const std::vector<double>& lor, const std::vector<double>& hir, std::size_t levels) {
    // The built-in low-pass has a leading zero, which leaves its four equal-sided taps centred
    // half a sample off (at level 1). Reversing it moves the centre half a sample the other way,
    // so that analysis and synthesis together do not shift the image.
    const std::vector<double> lorr(lod.rbegin(), lod.rend());
    std::vector<Plane> x(levels + 1);
    x[levels] = stacks[0][levels];
    const std::size_t rows = x[levels].rows, cols = x[levels].cols;
    // Goes from the coarsest level down, as each plane is built from the one above it. The index
    // is unsigned, so the loop has to end at 1; with zero levels it does not run at all.
    for (std::size_t i = levels; i >= 1; --i) {
        const std::vector<double> lo = zero_inserted(lorr, i), kk = zero_inserted(hir, i), ll = zero_inserted(lor, i);
        // The details are filtered without extension, so samples outside them count as zero. Only
        // the approximation below is extended. The synthesis low-pass runs along the direction the
        // detail was not taken in, and the high-pass along the other.
        const Plane t1 = central(convolved(convolved(stacks[1][i], ll, true), kk, false), rows, cols);
        const Plane t2 = central(convolved(convolved(stacks[2][i], kk, true), ll, false), rows, cols);
        const Plane t3 = central(convolved(convolved(extended(x[i], lo.size()), lo, true), lo, false), rows, cols);
        x[i - 1] = blank(rows, cols);
        for (std::size_t e = 0; e < rows * cols; ++e) x[i - 1].v[e] = (t1.v[e] + t2.v[e]) + t3.v[e];
    }
    // The offset, clamp and rounding come after the whole loop, because the recursion needs the
    // unrounded planes. With 2 levels, 90.2 becomes 92 and 254.7 becomes 255.
    for (Plane& p : x)
        for (double& e : p.v) e = std::round(std::clamp(e + static_cast<double>(levels), 0.0, 255.0));
    return x;
}

// The inverse pairs with the built-in analysis filters: with named filters it
// runs the same steps, but the result is not the image again (the synthesis
// weights belong to the quadratic-spline pair), so both are checked against
// the reference rather than against the input.
TEST(Invmaltrans2d, MatchesTheExplicitlyExtendedReferenceForBuiltInAndNamedFilters) {
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(0, 255);
    Plane x = blank(35, 38);
    for (double& e : x.v) e = u(g);
    Array image = zeros({35, 38});
    std::copy(x.v.begin(), x.v.end(), image->re->data());
    // The cast gives all three elements the type const char*; a bare nullptr beside string
    // literals would leave the list's type undeducible.
    for (const char* w : {static_cast<const char*>(nullptr), "db2", "bior2.2"}) {
        const std::string what = w ? w : "built-in";
        std::vector<double> lod{0, 0.125, 0.375, 0.375, 0.125}, hid{0, -2, 2};
        std::vector<double> lor{0.0078, 0.0469, 0.1172, 0.6563, 0.1172, 0.0469, 0.0078};
        std::vector<double> hir{0.0078, 0.0547, 0.1719, -0.1719, -0.0547, -0.0078, 0};
        Array n = scalar(2);
        Array p = zeros({0, 0});
        Array name = text(w ? w : "");
        if (w) {
            Call f = call("wfilters", 4, {name.get()});
            ASSERT_TRUE(f.ok) << f.message;
            lod = values(f[0]), hid = values(f[1]), lor = values(f[2]), hir = values(f[3]);
        }
        std::vector<const mxArray*> in{image.get(), p.get(), n.get()};
        if (w) in.push_back(name.get());
        Call t = call("maltrans2d", 3, in);
        ASSERT_TRUE(t.ok) << what << ": " << t.message;
        std::vector<const mxArray*> back_in{t[0], t[1], t[2], n.get()};
        if (w) back_in.push_back(name.get());
        Call back = call("invmaltrans2d", 1, back_in);
        ASSERT_TRUE(back.ok) << what << ": " << back.message;
        const std::vector<Plane> reference = naive_inverse(naive_forward(x, lod, hid, 2), lod, lor, hir, 2);
        // Counts exact mismatches. Both sides are whole numbers from 0 to 255 by now, so no
        // tolerance is needed, and a single differing sample fails the test.
        std::size_t differ = 0;
        for (std::size_t q = 0; q < 3; ++q)
            for (std::size_t c = 1; c <= x.cols; ++c)
                for (std::size_t r = 1; r <= x.rows; ++r)
                    differ += plane_at(back[0], r, c, q + 1) != reference[q].at(r, c);
        EXPECT_EQ(differ, 0u) << what;
    }
}

// Here hi(1) = -h and hi(2) = h with h = sqrt(0.5), so the column step of 3 gives -3h and the row
// step of 1 gives -h. Since h is not exact in binary, the comparison allows 1e-12.
TEST(NamedWavelets, HaarDetailsOfARampAreTheScaledDifferences) {
    // ch(r, c) = hi(1) x(r, c) + hi(2) x(r, c - 1), the left neighbour of column 1 being itself.
    Array x =
        image(6, 7, [](std::size_t r, std::size_t c) { return 3.0 * static_cast<double>(c) + static_cast<double>(r); });
    Array name = text("haar");
    Array p = zeros({0, 0});
    Array n = scalar(1);
    Call t = call("maltrans2d", 3, {x.get(), p.get(), n.get(), name.get()});
    ASSERT_TRUE(t.ok) << t.message;
    const double h = std::sqrt(0.5);
    for (std::size_t c = 1; c <= 7; ++c)
        for (std::size_t r = 1; r <= 6; ++r) {
            EXPECT_NEAR(plane_at(t[1], r, c, 2), c == 1 ? 0.0 : -3 * h, 1e-12) << r << "," << c;
            EXPECT_NEAR(plane_at(t[2], r, c, 2), r == 1 ? 0.0 : -1 * h, 1e-12) << r << "," << c;
        }
}

// Looks at success, shape and class only; the values are left to the reference tests. It is also
// where the inverse runs with haar, whose two taps widen to three at level 2.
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

// With no levels to undo, the empty detail arrays must not cause an error. Offset 3 is row 4 of
// column 1; its 300 gets an offset of 0 and is held at 255. The single plane comes back as a plain
// 5 x 5 array.
TEST(Invmaltrans2d, ZeroLevelsConvertsPlaneOneAndReadsNoDetails) {
    Array ca = zeros({5, 5});
    ca->re->data()[3] = 300;
    Array none = zeros({0, 0});
    Array n = scalar(0);
    Call c = call("invmaltrans2d", 1, {ca.get(), none.get(), none.get(), n.get()});
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_EQ(c[0]->shape, Shape(5, 5));
    EXPECT_EQ(c[0]->widened_real()[3], 255);
}

}  // namespace
}  // namespace wd::test
