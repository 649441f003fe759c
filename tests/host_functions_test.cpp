// The host functions the library calls by name, reached as the library
// reaches them: by name through the registry and through the entries of
// host/host_functions.h. Every test also checks that no array outlives it.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "scratch_folder.h"
#include "standin/functions/host_functions.h"
#include "standin/functions/wavelets/wavelet_filters.h"
#include "standin/runtime/registry.h"
#include "standin/runtime/services.h"
#include "standin/runtime/threads.h"
#include "test_support.h"

namespace wd::test {
namespace {

constexpr double kPi = std::numbers::pi;

// The identifier a failed call reports is the fixed prefix wavedenoise: followed by the mnemonic
// of its id. Building it here lets the tests name errors by ErrorId.
std::string id_of(ErrorId id) { return "wavedenoise:" + std::string(mnemonic(id)); }

// Checks the identifier exactly but the message by substrings, so its wording may grow around
// them. With an empty list the identifier alone is checked. The ASSERT returns from this helper,
// not from the test calling it, so a loop over cases goes on after one that did not fail.
void expect_error(const Call& c, ErrorId id, std::initializer_list<std::string> parts) {
    ASSERT_FALSE(c.ok) << "the call succeeded";
    EXPECT_EQ(c.identifier, id_of(id)) << c.message;
    for (const std::string& p : parts) EXPECT_NE(c.message.find(p), std::string::npos) << c.message;
}

// A real array gives an empty vector, so comparing with a nonempty expectation also fails when a
// result has lost its imaginary plane.
std::vector<double> imag_values(const mxArray* a) {
    return a->complex() ? std::vector<double>(a->imag_data(), a->imag_data() + a->numel()) : std::vector<double>{};
}

// The plane must exist before the copy, so make_complex comes first. The copy is bounded by im,
// not by the array: im may not be longer than re.
Array complex_row(std::initializer_list<double> re, std::initializer_list<double> im) {
    Array a = matrix(1, re.size(), re);
    a->make_complex();
    std::copy(im.begin(), im.end(), a->im->data());
    return a;
}

Array empty() { return zeros({0, 0}); }

// Counts live arrays around the body of a test. Arrays held in locals of the body are gone when
// TearDown runs, because the body has returned by then, so what remains above the first count is a
// leak.
class HostFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the count, so that arrays made while the library is set up are not taken
        // for leaks of the first test.
        library();
        before_ = live_arrays();
    }
    void TearDown() override { EXPECT_EQ(live_arrays(), before_) << "arrays outlived the test"; }

private:
    std::size_t before_ = 0;
};

// ---------------------------------------------------------------- registration

TEST_F(HostFunctions, RegistrationIsIdempotentAndKeepsOthersFunctions) {
    const auto names = registered_names();
    for (const char* n : {"padarray", "angle", "imhist", "conv", "wkeep", "errargn", "wfilters", "fmincon"})
        EXPECT_NE(find_function(n), nullptr) << n;
    // The entry is compared as well as the names: a second registration that put another function
    // under the same name would leave the list of names unchanged.
    const mxFunctionPtr conv_entry = find_function("conv")->entry;
    register_host_functions();
    EXPECT_EQ(registered_names(), names);
    EXPECT_EQ(find_function("conv")->entry, conv_entry);
}

// ---------------------------------------------------------------- entries

TEST_F(HostFunctions, EntryInputListEndsAtTheFirstNull) {
    Array img = matrix(1, 2, {5, 6});
    // One column on either side and no rows. Had replicate been read, the result would be 5 5 6 6
    // instead of 0 5 6 0.
    Array pad = row({0, 1});
    Array method = text("replicate");
    // The method after the null is not passed: the default zero padding applies.
    Array r = hold(mlfPadarray(img.get(), pad.get(), nullptr, method.get(), nullptr));
    EXPECT_EQ(values(r.get()), (std::vector<double>{0, 5, 6, 0}));

    // Keeping 2 of 6 leaves an excess of 4, two on each side, hence 3 and 4. The text after the
    // null must not be looked at.
    Array v = row({1, 2, 3, 4, 5, 6});
    Array len = scalar(2);
    Array bogus = text("no such option");
    Array k = hold(mlfWkeep(v.get(), len.get(), nullptr, bogus.get(), nullptr));
    EXPECT_EQ(values(k.get()), (std::vector<double>{3, 4}));
}

TEST_F(HostFunctions, EntryWithAnAbsentRequiredInputRaisesWithoutLeaking) {
    // The lambdas capture nothing, so they convert to plain function pointers and entries with
    // different argument lists fit one table. Each leaves out a required input by passing null in
    // its place.
    struct Case {
        const char* what;
        mxArray* (*entry)(mxArray*);
    } cases[] = {
        {"angle", [](mxArray*) { return mlfAngle(nullptr); }},
        {"conv", [](mxArray* a) { return mlfConv(a, nullptr); }},
        {"padarray", [](mxArray* a) { return mlfPadarray(a, nullptr); }},
    };
    Array a = row({1, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = live_arrays();
        try {
            // The boundary is a local of the try block, so unwinding destroys it before the
            // handler runs, and the count after the handler sees what the failed call left behind.
            CallBoundary boundary;
            push_context();  // as the library's function calling it
            c.entry(a.get());
            ADD_FAILURE() << "no error";
        } catch (const HostError& e) {
            EXPECT_EQ(e.id(), ErrorId::BadArgument);
            EXPECT_NE(std::string(e.what()).find("not enough input arguments"), std::string::npos) << e.what();
        }
        EXPECT_EQ(live_arrays(), before);
    }
}

TEST_F(HostFunctions, ResultsNotAskedForAreReleased) {
    Array name = text("db2");
    Array img = matrix(2, 2, {0, 0.5, 1, 1});
    const std::size_t before = live_arrays();
    // The first result is the return value and the second comes through this pointer. The null
    // addresses stand for the third and fourth results, which are computed for a count of 4 but
    // must not stay alive.
    mxArray* hi_d = nullptr;
    // The library asks for four results and keeps two.
    Array lo_d = hold(mlfNWfilters(4, &hi_d, nullptr, nullptr, name.get(), nullptr));
    // Holding the array takes over its release, while the raw pointer stays usable for the
    // comparison below.
    Array hi_d_held = hold(hi_d);
    EXPECT_EQ(live_arrays(), before + 2);
    const auto bank = wavelets::filters("db2");
    EXPECT_EQ(values(lo_d.get()), bank->lo_d);
    EXPECT_EQ(values(hi_d), bank->hi_d);

    Array counts = hold(mlfNImhist(1, nullptr, img.get(), nullptr));
    EXPECT_EQ(counts->shape, Shape(256, 1));
    // Three arrays now: the two filters still held and the counts.
    EXPECT_EQ(live_arrays(), before + 3);
}

// ---------------------------------------------------------------- padarray

TEST_F(HostFunctions, PadarrayReplicateCopiesTheNearestEdgePixel) {
    // The data are given column by column: the pairs 1 4, 2 5 and 3 6 are the columns.
    Array img = matrix(2, 3, {1, 4, 2, 5, 3, 6});  // [1 2 3; 4 5 6]
    Call c = call("padarray", 1, {img.get(), row({1, 1}).get(), text("replicate").get()});
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_EQ(c[0]->shape, Shape(4, 5));
    // Rows of the result: [1 1 2 3 3; 1 1 2 3 3; 4 4 5 6 6; 4 4 5 6 6], column-major here.
    EXPECT_EQ(values(c[0]), (std::vector<double>{1, 1, 4, 4, 1, 1, 4, 4, 2, 2, 5, 5, 3, 3, 6, 6, 3, 3, 6, 6}));

    // Unequal sizes, more than one element deep.
    Call d = call("padarray", 1, {row({1, 2}).get(), row({2, 1}).get(), text("replicate").get()});
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_EQ(d[0]->shape, Shape(5, 4));
    // Element (r, col) is at r + 5*col. Columns 0 and 1 repeat the pixel 1 and columns 2 and 3 the
    // pixel 2, whatever the row.
    for (std::size_t r = 0; r < 5; ++r)
        for (std::size_t col = 0; col < 4; ++col)
            EXPECT_EQ(d[0]->widened_real()[r + 5 * col], col < 2 ? 1 : 2) << r << "," << col;
}

TEST_F(HostFunctions, PadarrayKeepsTheClassOfItsInput) {
    // The values 1 and 0 can be held by all four classes, logical included, so one expectation
    // serves them. The 1x2 image becomes 3x4: two columns of ones, then two of zeros, six elements
    // each.
    for (mxClassID cls : {mxDOUBLE_CLASS, mxUINT8_CLASS, mxLOGICAL_CLASS, mxCHAR_CLASS}) {
        SCOPED_TRACE(class_name(cls));
        Array img = of_class(cls, matrix(1, 2, {1, 0}));
        Call c = call("padarray", 1, {img.get(), row({1, 1}).get(), text("replicate").get()});
        ASSERT_TRUE(c.ok) << c.message;
        EXPECT_EQ(c[0]->cls, cls);
        EXPECT_EQ(values(c[0]), (std::vector<double>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
    }
    // Both planes must be padded by the same mapping, or real and imaginary parts of a pixel would
    // come apart. The distinct values 3 and -4 show which column each imaginary part came from.
    Call z = call("padarray", 1, {complex_row({1, 2}, {3, -4}).get(), row({0, 1}).get(), text("replicate").get()});
    ASSERT_TRUE(z.ok) << z.message;
    EXPECT_EQ(values(z[0]), (std::vector<double>{1, 1, 2, 2}));
    EXPECT_EQ(imag_values(z[0]), (std::vector<double>{3, 3, -4, -4}));
}

TEST_F(HostFunctions, PadarrayMethodsAndDirections) {
    // The padding of 4 used below is longer than this vector, so symmetric and circular must wrap
    // more than once. Going left from the 1, symmetric reads 1 2 3 and then turns to 3 again,
    // which gives 3 3 2 1 in front.
    Array v = row({1, 2, 3});
    struct Case {
        std::vector<const char*> options;  // method / padval and direction, as text or a number
        double padval;                     // used when options[0] is null
        std::vector<double> expect;
    } cases[] = {
        {{"symmetric"}, 0, {3, 3, 2, 1, 1, 2, 3, 3, 2, 1, 1}},
        {{"circular"}, 0, {3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1}},
        {{"replicate", "pre"}, 0, {1, 1, 1, 1, 1, 2, 3}},
        {{"replicate", "post"}, 0, {1, 2, 3, 3, 3, 3, 3}},
        {{}, 0, {0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0}},
        {{nullptr, "pre"}, 7, {7, 7, 7, 7, 1, 2, 3}},
        {{"post"}, 0, {1, 2, 3, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Owns the inputs for the duration of the call, while the list passed to it holds bare
        // pointers. A null option stands for the number padval, so that a constant other than zero
        // can be combined with a direction.
        std::vector<Array> args;
        args.push_back(row({0, 4}));
        for (const char* o : c.options) args.push_back(o ? text(o) : scalar(c.padval));
        std::vector<const mxArray*> in{v.get()};
        for (const Array& a : args) in.push_back(a.get());
        Call r = call("padarray", 1, in);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(values(r[0]), c.expect) << (c.options.empty() || !c.options[0] ? "constant" : c.options[0]);
    }
}

TEST_F(HostFunctions, PadarrayPadsStacksPlaneByPlaneAndEmptyInputsWithTheConstant) {
    // A padding size of two numbers leaves the third dimension alone. The two 1x1 planes become
    // two 3x3 planes, nine ones followed by nine twos, with nothing carried from one plane to the
    // other.
    Array stack = zeros({1, 1, 2});
    stack->re->data()[0] = 1;
    stack->re->data()[1] = 2;
    Call s = call("padarray", 1, {stack.get(), row({1, 1}).get(), text("replicate").get()});
    ASSERT_TRUE(s.ok) << s.message;
    EXPECT_EQ(s[0]->shape, Shape({3, 3, 2}));
    EXPECT_EQ(values(s[0]), (std::vector<double>{1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2}));

    // A 0x0 image has no edge pixel to repeat, so even replicate fills the 2x2 result with zeros.
    Call e = call("padarray", 1, {empty().get(), row({1, 1}).get(), text("replicate").get()});
    ASSERT_TRUE(e.ok) << e.message;
    EXPECT_EQ(e[0]->shape, Shape(2, 2));
    EXPECT_EQ(values(e[0]), (std::vector<double>{0, 0, 0, 0}));
}

TEST_F(HostFunctions, PadarrayRejectsBadArgumentsClearly) {
    Array img = matrix(2, 2, {1, 2, 3, 4});
    struct Case {
        Array pad, method;
        std::string expect;
    };
    // The first two cases break the rule for sizes, by sign and by fraction. The fourth passes two
    // numbers where one padding value is expected, and the last passes text as the size.
    Case cases[] = {
        {row({1, -1}), text("replicate"), "nonnegative integers"},
        {row({1.5, 1}), text("replicate"), "nonnegative integers"},
        {row({1, 1}), text("mirror"), "'mirror' is not a valid"},
        {row({1, 1}), row({1, 2}), "PADVAL"},
        {text("ab"), text("replicate"), "PADSIZE"},
    };
    for (const Case& c : cases) {
        Call r = call("padarray", 1, {img.get(), c.pad.get(), c.method.get()});
        expect_error(r, ErrorId::BadArgument, {"padarray", c.expect});
    }
    // The inputs are good here: it is the request for a second output that is refused.
    expect_error(call("padarray", 2, {img.get(), row({1, 1}).get()}), ErrorId::BadArgument, {"too many output"});
}

// ---------------------------------------------------------------- angle

TEST_F(HostFunctions, AngleOfComplexStacksAndRealArrays) {
    Array z = zeros({2, 2, 2});
    z->make_complex();
    // The last two elements depend on the signs of zeros: -1 with imaginary part -0 has phase -pi,
    // and -0 with imaginary part +0 has phase pi. An implementation that drops the sign of a zero,
    // or tests for zero first, fails here.
    const double re[] = {1, 0, -1, 0, 1, -1, -1, -0.0};
    const double im[] = {0, 1, 0, -1, 1, -1, -0.0, 0};
    const double expect[] = {0, kPi / 2, kPi, -kPi / 2, kPi / 4, -3 * kPi / 4, -kPi, kPi};
    std::copy(std::begin(re), std::end(re), z->re->data());
    std::copy(std::begin(im), std::end(im), z->im->data());
    Call c = call("angle", 1, {z.get()});
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_EQ(c[0]->shape, Shape({2, 2, 2}));
    EXPECT_FALSE(c[0]->complex());
    for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(c[0]->widened_real()[i], expect[i]) << i;

    // A real array is treated as having +0 imaginary parts, so a negative number has phase pi and
    // zero or a positive number has phase 0. The result stays real.
    Array real = row({-2, 0, 3});
    Array r = hold(mlfAngle(real.get()));
    EXPECT_EQ(values(r.get()), (std::vector<double>{kPi, 0, 0}));
    EXPECT_EQ(r->cls, mxDOUBLE_CLASS);
}

// ---------------------------------------------------------------- imhist

TEST_F(HostFunctions, ImhistPlacesValuesInBinsCentredOnTheirLevels) {
    // Bin k, counted from 1, is centred on (k - 1)/255, so neighbouring bins meet where 255*v is a
    // whole number plus one half: 0.5/255 = 1/510 and 254.5/255 = 509/510. A value on the boundary
    // belongs to the upper bin.
    const double half_step = 1.0 / 510;  // boundary between bins 1 and 2
    const double upper = 509.0 / 510;    // boundary between bins 255 and 256
    // The neighbouring doubles of a boundary are tried too, so a rounding error in the computed
    // bin shows. Values below 0 or above 1, infinity included, go to the end bins, and NaN goes to
    // none.
    struct Case {
        double value;
        std::size_t bin;  // 1-based, 0: not counted
    } cases[] = {
        {0, 1},
        {-0.2, 1},
        {-std::numeric_limits<double>::infinity(), 1},
        {std::nextafter(half_step, 0.0), 1},
        {half_step, 2},
        {std::nextafter(half_step, 1.0), 2},
        {1.0 / 255, 2},
        {0.5, 129},
        {std::nextafter(upper, 0.0), 255},
        {upper, 256},
        {1, 256},
        {1.7, 256},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        Array img = scalar(c.value);
        Call r = call("imhist", 1, {img.get()});
        ASSERT_TRUE(r.ok) << r.message;
        ASSERT_EQ(r[0]->shape, Shape(256, 1));
        std::vector<double> expect(256, 0.0);
        // Bin 0 leaves the expectation all zero, which is how a value that is not counted is
        // checked.
        if (c.bin) expect[c.bin - 1] = 1;
        EXPECT_EQ(values(r[0]), expect) << "value " << c.value << " should be in bin " << c.bin;
    }
}

TEST_F(HostFunctions, ImhistOfALargeImageCountsEveryValueOnceOnAnyNumberOfThreads) {
    // Large enough to be counted in ranges on several threads.
    const std::size_t rows = 700, cols = 500;
    Array img = zeros({rows, cols});
    // A fixed seed makes the image repeatable. The range reaches past 0 and 1 on both sides, so
    // the end bins also receive values that have to be clamped.
    std::mt19937 g(9);
    std::uniform_real_distribution<double> u(-0.1, 1.1);
    std::vector<double> expect(256, 0.0);
    for (std::size_t i = 0; i < rows * cols; ++i) {
        // Every thousandth element is NaN, 350 of the 350000, so ranges counted on different
        // threads have values to skip.
        const double v = i % 1000 == 0 ? std::nan("") : u(g);
        img->re->data()[i] = v;
        if (std::isnan(v)) continue;
        // The ends are decided first, which keeps the index within 0 to 255 for values outside the
        // unit range. Between them the value is rounded to the nearest level: 0.75 gives 191.25 +
        // 0.5 = 191.75, index 191.
        const std::size_t k = v >= 1 ? 255 : v > 0 ? static_cast<std::size_t>(std::floor(v * 255 + 0.5)) : 0;
        expect[k] += 1;
    }
    set_busy_check(false);
    // The counts are whole numbers, so adding up partial histograms is exact and the result must
    // equal the serial one however the image is divided.
    for (int threads : {1, 3, 8}) {
        set_thread_limit(threads);
        Call r = call("imhist", 1, {img.get()});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(values(r[0]), expect) << threads << " threads";
    }
    // The thread settings outlive the test, so they are put back for the tests that follow.
    set_thread_limit(available_cores());
    set_busy_check(true);
}

TEST_F(HostFunctions, ImhistCountsAnImageAndGivesTheBinLocations) {
    // Five of the six values are counted, the NaN being left out.
    Array img = matrix(2, 3, {0, 1, 1, 0.5, std::nan(""), 0.25});
    Call r = call("imhist", 2, {img.get()});
    ASSERT_TRUE(r.ok) << r.message;
    std::vector<double> expect(256, 0.0);
    expect[0] = 1, expect[255] = 2, expect[128] = 1, expect[64] = 1;  // 0.25*255 + 0.5 = 64.25
    EXPECT_EQ(values(r[0]), expect);
    ASSERT_EQ(r[1]->shape, Shape(256, 1));
    for (std::size_t k = 0; k < 256; ++k) EXPECT_EQ(r[1]->widened_real()[k], static_cast<double>(k) / 255) << k;

    // For uint8 a value is its own bin index, and the locations run from 0 to 255 instead of 0 to
    // 1. The repeated 7 shows that counts accumulate.
    Array u8 = of_class(mxUINT8_CLASS, row({0, 7, 7, 255}));
    mxArray* loc = nullptr;
    Array counts = hold(mlfNImhist(2, &loc, u8.get(), nullptr));
    Array loc_held = hold(loc);
    std::vector<double> per_value(256, 0.0);
    per_value[0] = 1, per_value[7] = 2, per_value[255] = 1;
    EXPECT_EQ(values(counts.get()), per_value);
    for (std::size_t k = 0; k < 256; ++k) EXPECT_EQ(loc->widened_real()[k], static_cast<double>(k)) << k;
}

TEST_F(HostFunctions, ImhistRejectsWhatIsNotAGreyImage) {
    // The three faults differ in kind: a third dimension, an imaginary plane, and more outputs
    // than the counts and the locations.
    expect_error(call("imhist", 1, {zeros({2, 2, 3}).get()}), ErrorId::BadArgument, {"two-dimensional"});
    expect_error(call("imhist", 1, {complex_row({0.5}, {0.1}).get()}), ErrorId::BadArgument, {"real"});
    expect_error(call("imhist", 3, {scalar(0.5).get()}), ErrorId::BadArgument, {"too many output"});
}

// ---------------------------------------------------------------- conv

TEST_F(HostFunctions, ConvTakesTheOrientationOfTheVectorItFilters) {
    // The length is the sum of both lengths minus one, and the longer vector gives the
    // orientation. On equal lengths the second input decides, so 1x3 with 3x1 gives 5x1 and the
    // swapped pair 1x5.
    struct Case {
        const char* what;
        Shape a, b, result;
    } cases[] = {
        {"rows", Shape(1, 3), Shape(1, 2), Shape(1, 4)},
        {"columns", Shape(3, 1), Shape(2, 1), Shape(4, 1)},
        {"longer row first", Shape(1, 3), Shape(2, 1), Shape(1, 4)},
        {"longer column second", Shape(1, 2), Shape(3, 1), Shape(4, 1)},
        {"equal lengths: the second", Shape(1, 3), Shape(3, 1), Shape(5, 1)},
        {"equal lengths: the second, a row", Shape(3, 1), Shape(1, 3), Shape(1, 5)},
        {"scalar first", Shape(1, 1), Shape(2, 1), Shape(2, 1)},
    };
    for (const Case& c : cases) {
        // The values do not matter for the shape, so zeros do.
        Array a = hold(create_zeros(mxDOUBLE_CLASS, c.a));
        Array b = hold(create_zeros(mxDOUBLE_CLASS, c.b));
        Call r = call("conv", 1, {a.get(), b.get()});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r[0]->shape, c.result) << c.what;
    }
}

TEST_F(HostFunctions, ConvValues) {
    // By hand: 1, 2 - 1, 3 - 2 and -3. The second input is a column, so this also mixes
    // orientations.
    Array a = row({1, 2, 3});
    Array b = matrix(2, 1, {1, -1});
    Array r = hold(mlfConv(a.get(), b.get()));
    EXPECT_EQ(values(r.get()), (std::vector<double>{1, 1, 1, -3}));

    // (1 + i x)^2 = 1 + 2i x - x^2
    Call z = call("conv", 1, {complex_row({1, 0}, {0, 1}).get(), complex_row({1, 0}, {0, 1}).get()});
    ASSERT_TRUE(z.ok) << z.message;
    EXPECT_EQ(values(z[0]), (std::vector<double>{1, 0, -1}));
    EXPECT_EQ(imag_values(z[0]), (std::vector<double>{0, 2, 0}));

    // Zero taps of the filter (the shorter vector) take part in the sum: Inf * 0 is NaN.
    const double inf = std::numeric_limits<double>::infinity();
    // Output 0 is Inf*0, a NaN. Output 1 is Inf*1 + 1*0, still Inf, and the last two are 1*1 + 2*0
    // = 1 and 2*1 = 2. Skipping zero taps to save work would give 0 first.
    Call n = call("conv", 1, {row({inf, 1, 2}).get(), row({0, 1}).get()});
    ASSERT_TRUE(n.ok) << n.message;
    EXPECT_TRUE(std::isnan(n[0]->widened_real()[0]));
    EXPECT_EQ(n[0]->widened_real()[1], inf);
    EXPECT_EQ(n[0]->widened_real()[2], 1);
    EXPECT_EQ(n[0]->widened_real()[3], 2);
}

TEST_F(HostFunctions, ConvRejectsMatricesAndEmptyInputs) {
    // The message has to name the function and the size it was given, not just refuse the input.
    expect_error(call("conv", 1, {matrix(2, 2, {1, 2, 3, 4}).get(), row({1}).get()}), ErrorId::BadArgument,
                 {"conv", "vector", "2x2"});
    expect_error(call("conv", 1, {row({1, 2}).get(), empty().get()}), ErrorId::BadArgument, {"input 2"});
}

// ---------------------------------------------------------------- wkeep

TEST_F(HostFunctions, WkeepCentralPartDropsTheOddElementAtTheEnd) {
    // With an excess of d elements, d/2 rounded down are dropped in front. Keeping 5 of 6 drops
    // none in front and the 6 at the end; keeping 1 drops two in front and leaves the 3.
    Array v = row({1, 2, 3, 4, 5, 6});
    struct Case {
        double length;
        std::vector<double> expect;
    } cases[] = {
        {3, {2, 3, 4}},  // excess 3: one before, two after
        {4, {2, 3, 4, 5}}, {5, {1, 2, 3, 4, 5}}, {6, {1, 2, 3, 4, 5, 6}}, {1, {3}}, {0, {}},
    };
    for (const Case& c : cases) {
        Call r = call("wkeep", 1, {v.get(), scalar(c.length).get(), text("c").get()});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(values(r[0]), c.expect) << "L = " << c.length;
        // An empty result keeps the row orientation too: its shape has one row even for L = 0.
        EXPECT_EQ(r[0]->shape.rows(), 1u);
    }
    // No option means the central part. The excess is 3, one before and two after, which leaves 20
    // and 30. The class and the column orientation are kept.
    Array col = of_class(mxUINT8_CLASS, matrix(5, 1, {10, 20, 30, 40, 50}));
    Call r = call("wkeep", 1, {col.get(), scalar(2).get()});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r[0]->shape, Shape(2, 1));
    EXPECT_EQ(r[0]->cls, mxUINT8_CLASS);
    EXPECT_EQ(values(r[0]), (std::vector<double>{20, 30}));
}

TEST_F(HostFunctions, WkeepOtherPartsOfAVector) {
    Array v = row({1, 2, 3, 4, 5, 6});
    struct Case {
        Array option;
        std::vector<double> expect;
    };
    // A number as the option is the 1-based index of the first element kept. For 3 of 6 the last
    // possible start is 6 - 3 + 1 = 4, which is why 5 is refused below.
    Case cases[] = {
        {text("l"), {1, 2, 3}},
        {text("r"), {4, 5, 6}},
        {scalar(2), {2, 3, 4}},
        {scalar(4), {4, 5, 6}},
    };
    for (const Case& c : cases) {
        Call r = call("wkeep", 1, {v.get(), scalar(3).get(), c.option.get()});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(values(r[0]), c.expect);
    }
    expect_error(call("wkeep", 1, {v.get(), scalar(3).get(), scalar(5).get()}), ErrorId::BadArgument,
                 {"start at 1 to 4"});
}

TEST_F(HostFunctions, WkeepCentralBlockOfAMatrix) {
    Array m = zeros({5, 6});
    // Every element holds its own index, so the values of a block tell exactly where it was taken
    // from.
    for (std::size_t i = 0; i < 30; ++i) m->re->data()[i] = static_cast<double>(i);  // m(r,c) = r + 5c (0-based)
    Call r = call("wkeep", 1, {m.get(), row({2, 3}).get()});
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r[0]->shape, Shape(2, 3));
    // Excess 3 rows: rows 2..3 (1-based); excess 3 columns: columns 2..4.
    EXPECT_EQ(values(r[0]), (std::vector<double>{6, 7, 11, 12, 16, 17}));

    // One size applied to a matrix keeps a square. Of 5 rows the excess of 1 falls at the end, and
    // of 6 columns one goes on each side, so the first element is 0 + 5*1 = 5.
    Call sq = call("wkeep", 1, {m.get(), scalar(4).get()});
    ASSERT_TRUE(sq.ok) << sq.message;
    ASSERT_EQ(sq[0]->shape, Shape(4, 4));
    EXPECT_EQ(sq[0]->widened_real()[0], 5);  // row 1, column 2
}

// A temporary X handed to wkeep becomes its kept block in its own storage:
// the same values and shape as a copy of the block, the other temporary
// inputs released, and errors reported as for a held X, without leaks. The
// large blocks move runs of columns at once on the pool's threads (runs that
// start at a column or two and grow).
TEST_F(HostFunctions, WkeepOfATemporaryKeepsTheSameBlock) {
    // Returns the array without holding it, so that wkeep sees a temporary. Each element holds its
    // own index, which makes a column moved to the wrong place, or overwritten before it was
    // moved, visible in the comparison.
    auto numbered = [](std::vector<std::size_t> dims) {
        mxArray* a = create(mxDOUBLE_CLASS, Shape(std::move(dims)));
        for (std::size_t i = 0; i < a->numel(); ++i) a->re->data()[i] = static_cast<double>(i);
        return a;
    };
    // The shapes differ in which elements have to move. For 1025x900 cut to 1024 rows, column c
    // (0-based) goes from 1025*c to 1024*c, a shift of just c elements, so source and destination
    // overlap. The centre of the 1100x1000 matrix starts 250 rows and 250 columns in, far from
    // where it has to go.
    struct Case {
        const char* what;
        std::vector<std::size_t> dims;
        std::vector<double> keep, first;  // first: the first index kept (empty: none)
        const char* option;               // or an option text
    } cases[] = {
        {"central block", {7, 6}, {4, 3}, {}, nullptr},
        {"block from a first index", {7, 6}, {2, 4}, {3, 2}, nullptr},
        {"every row", {5, 6}, {5, 2}, {}, nullptr},
        {"every column", {5, 6}, {2, 6}, {}, nullptr},
        {"square from a scalar size", {6, 6}, {5}, {}, nullptr},
        {"start of a column", {9, 1}, {4}, {}, "l"},
        {"end of a row", {1, 9}, {4}, {}, "r"},
        {"middle of a row from an index", {1, 9}, {3}, {5}, nullptr},
        {"large, a few rows and columns trimmed", {1030, 1024}, {1024, 1018}, {}, nullptr},
        {"large, one row trimmed at the end", {1025, 900}, {1024, 900}, {1, 1}, nullptr},
        {"large, from the first element", {1200, 700}, {600, 350}, {1, 1}, nullptr},
        {"large, the centre of a much larger matrix", {1100, 1000}, {600, 500}, {}, nullptr},
    };
    // The large blocks are meant to be moved by several threads, so the busy check is off and the
    // limit is raised for the loop. Both settings are restored after it.
    set_busy_check(false);
    set_thread_limit(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = live_arrays();
        {
            // Declared before the held arrays, so it is destroyed after them. The context pushed
            // next is the calling function to which the temporaries made below belong.
            CallBoundary boundary;
            push_context();
            // Makes a new array at every call, because a temporary input is used up by the call it
            // is passed to. Returning null ends the input list early, which asks for the central
            // block.
            auto option = [&]() -> mxArray* {
                if (c.option) return create_string(c.option);
                if (c.first.empty()) return nullptr;
                mxArray* o = create(mxDOUBLE_CLASS, Shape(1, c.first.size()));
                std::copy(c.first.begin(), c.first.end(), o->re->data());
                return o;
            };
            auto size = [&] {
                mxArray* k = create(mxDOUBLE_CLASS, Shape(1, c.keep.size()));
                std::copy(c.keep.begin(), c.keep.end(), k->re->data());
                return k;
            };
            // The held matrix must survive its call, so its block is copied out. That result is
            // the reference for the one made in place.
            Array held = hold(numbered(c.dims));
            Array expect = hold(mlfWkeep(held.get(), size(), option(), nullptr));
            mxArray* x = numbered(c.dims);
            Array got = hold(mlfWkeep(x, size(), option(), nullptr));
            // The same address shows that the temporary itself became the result. Equal values
            // alone would not tell this apart from a copy.
            EXPECT_EQ(got.get(), x);  // no new array
            EXPECT_EQ(got->shape, expect->shape);
            EXPECT_EQ(values(got.get()), values(expect.get()));
        }
        EXPECT_EQ(live_arrays(), before);
    }
    set_thread_limit(available_cores());
    set_busy_check(true);
    const std::size_t before = live_arrays();
    try {
        CallBoundary boundary;
        push_context();
        // Both inputs are temporaries and the call fails, so neither is used up in the normal way.
        // The count afterwards shows that they are released all the same.
        mlfWkeep(numbered({3, 4}), create_scalar(5), nullptr);
        ADD_FAILURE() << "no error";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot keep 5 rows"), std::string::npos) << e.what();
    }
    EXPECT_EQ(live_arrays(), before);
}

TEST_F(HostFunctions, WkeepRefusesToKeepMoreThanThereIs) {
    // The limit is checked against the length for a vector and per dimension for a matrix, where
    // the message says which one is too large: 2 of 3 rows would fit, 5 of 4 columns do not.
    expect_error(call("wkeep", 1, {row({1, 2, 3}).get(), scalar(4).get()}), ErrorId::BadArgument,
                 {"wkeep", "cannot keep 4", "at most 3"});
    expect_error(call("wkeep", 1, {zeros({3, 4}).get(), row({2, 5}).get()}), ErrorId::BadArgument,
                 {"cannot keep 5 columns"});
    expect_error(call("wkeep", 1, {row({1, 2, 3}).get(), scalar(1.5).get()}), ErrorId::BadArgument,
                 {"nonnegative integers"});
}

// ---------------------------------------------------------------- errargn

TEST_F(HostFunctions, ErrargnIsTrueExactlyWhenACountIsNotAllowed) {
    Array name = text("dwt");
    Array allowed_in = row({1, 2});
    Array allowed_out = row({0, 1});
    // Twelve combinations, of which four are allowed: 1 or 2 inputs with 0 or 1 outputs. One count
    // outside its list is enough to make the result true.
    for (double nin : {0, 1, 2, 3})
        for (double nout : {0, 1, 2}) {
            const bool expect = !(nin == 1 || nin == 2) || !(nout == 0 || nout == 1);
            Call r = call("errargn", 1,
                          {name.get(), scalar(nin).get(), allowed_in.get(), scalar(nout).get(), allowed_out.get()});
            ASSERT_TRUE(r.ok) << r.message;
            EXPECT_EQ(r[0]->cls, mxLOGICAL_CLASS);
            EXPECT_EQ(r[0]->widened_real()[0], expect ? 1 : 0) << "nin " << nin << ", nout " << nout;
        }
    // Through the entry, as the library tests it.
    EXPECT_FALSE(
        mlfTobool(mlfErrargn(name.get(), mlfScalar(2), allowed_in.get(), mlfScalar(1), allowed_out.get(), nullptr)));
    // An empty list allows no count at all, so 1 input is an error although 1 output is fine.
    EXPECT_TRUE(
        mlfTobool(mlfErrargn(name.get(), mlfScalar(1), empty().get(), mlfScalar(1), allowed_out.get(), nullptr)));
    expect_error(
        call("errargn", 1, {scalar(1).get(), scalar(1).get(), allowed_in.get(), scalar(1).get(), allowed_out.get()}),
        ErrorId::BadArgument, {"NAME", "text"});
}

// ---------------------------------------------------------------- wfilters

TEST_F(HostFunctions, WfiltersGivesRowsInTheToolboxesOrder) {
    // Copied out of what filters returns, because the tables below keep pointers into this bank
    // until the test ends.
    const auto bank = *wavelets::filters("bior2.2");
    Call all = call("wfilters", 4, {text("bior2.2").get()});
    ASSERT_TRUE(all.ok) << all.message;
    // The order is decomposition low and high pass, then reconstruction low and high pass. A
    // biorthogonal wavelet is used since its two pairs are not mirror images of each other, so
    // outputs given in a wrong order show.
    const std::vector<double>* four[] = {&bank.lo_d, &bank.hi_d, &bank.lo_r, &bank.hi_r};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i]->shape, Shape(1, four[i]->size())) << i;
        EXPECT_EQ(values(all[i]), *four[i]) << i;
    }
    // The letters select by two different criteria: d and r take both filters of one pair, while l
    // and h take the low or the high pass filter of each pair.
    struct Case {
        const char* type;
        const std::vector<double>* first;
        const std::vector<double>* second;
    } cases[] = {
        {"d", &bank.lo_d, &bank.hi_d},
        {"r", &bank.lo_r, &bank.hi_r},
        {"l", &bank.lo_d, &bank.lo_r},
        {"h", &bank.hi_d, &bank.hi_r},
    };
    for (const Case& c : cases) {
        Call r = call("wfilters", 2, {text("bior2.2").get(), text(c.type).get()});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(values(r[0]), *c.first) << c.type;
        EXPECT_EQ(values(r[1]), *c.second) << c.type;
    }
}

TEST_F(HostFunctions, WfiltersErrorsNameTheFault) {
    // An unknown name is answered with the names that exist, so the message must list the families
    // as well as quote the wrong name.
    expect_error(call("wfilters", 1, {text("db42").get()}), ErrorId::BadArgument,
                 {"unknown wavelet 'db42'", "haar", "db1..db10", "sym", "coif", "bior", "rbio"});
    expect_error(call("wfilters", 2, {text("db2").get(), text("x").get()}), ErrorId::BadArgument,
                 {"'x' is not a filter type", "'d'"});
    // A type selects two filters, so three outputs are refused even though four are allowed
    // without a type.
    expect_error(call("wfilters", 3, {text("db2").get(), text("d").get()}), ErrorId::BadArgument, {"two filters"});
    expect_error(call("wfilters", 1, {scalar(2).get()}), ErrorId::BadArgument, {"NAME", "text"});
}

// ---------------------------------------------------------------- fmincon

// The denoiser's fit: a mixture of a Rayleigh law of known parameter s1 and
// weight w with one of unknown parameter x2, as a negative log-likelihood.
double mixture_nll(const std::vector<double>& vv, double s1, double w, double x2) {
    // s1 and x2 are squared scales: the density is v/s*exp(-v^2/(2s)). The term 1e-15 keeps the
    // logarithm finite where both densities vanish: a sample v = 0 adds -log(1e-15), about 34.5,
    // instead of infinity. Both parameters must be nonzero, as they divide.
    double y = 0;
    for (double v : vv)
        y -= std::log((1e-15 + w * v / s1 * std::exp(-v * v / (2 * s1))) +
                      (1 - w) * v / x2 * std::exp(-v * v / (2 * x2)));
    return y;
}

// Shared by the objectives below, which are plain functions with no place for state of their own.
// The fixture sets it to zero before each test.
int objective_calls = 0;

// rayfit-like objective: reads vv and s1 from minimiza2.mat in the current
// folder at every call, as the denoiser's does.
void rayleigh_fit(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    (void)nlhs;
    (void)nrhs;
    // Counted before anything that can raise, so failed evaluations are included.
    ++objective_calls;
    const double w = scalar_value(prhs[0], "w");
    const double x2 = scalar_value(prhs[1], "x2");
    mxArray* vv = nullptr;
    mxArray* s1 = nullptr;
    // The file name is relative, so this depends on the scratch folder being current and on
    // write_sample having run. Names and addresses alternate until the null.
    mclLoadConditional(text("minimiza2").get(), "vv", &vv, "s1", &s1, nullptr);
    // The loaded arrays are held so that they are released when this call ends. The objective is
    // evaluated many times, and a leak here would grow with each of them.
    Array vv_held = hold(vv), s1_held = hold(s1);
    plhs[0] = create_scalar(mixture_nll(values(vv), s1->widened_real()[0], w, x2));
}

// (a - 0.2)^2 + (b - 0.7)^2 of its two inputs, in the order given.
void ordered_bowl(int, mxArray* plhs[], int, mxArray* prhs[]) {
    // The two targets differ, 0.2 and 0.7, so inputs passed in the wrong order move the minimum
    // instead of going unnoticed.
    ++objective_calls;
    const double a = scalar_value(prhs[0], "a"), b = scalar_value(prhs[1], "b");
    plhs[0] = create_scalar((a - 0.2) * (a - 0.2) + (b - 0.7) * (b - 0.7));
}

// Takes x whole; the shape it sees is recorded.
Shape whole_shape;
// Called through its bare name, without an argument list, so that x arrives as one array in the
// shape of X0.
void whole_bowl(int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    ++objective_calls;
    if (nrhs != 1) raise(ErrorId::BadArgument, "whole_bowl takes one input");
    whole_shape = prhs[0]->shape;
    const double* x = prhs[0]->widened_real();
    plhs[0] = create_scalar((x[0] - 0.3) * (x[0] - 0.3) + (x[1] - 0.6) * (x[1] - 0.6));
}

// Fails at its fifth call, after creating an array of its own.
void failing_objective(int, mxArray* plhs[], int, mxArray*[]) {
    ++objective_calls;
    // Held, so unwinding releases it when the next line raises.
    Array scratch = hold(create_zeros(mxDOUBLE_CLASS, Shape(3, 3)));
    // An exact comparison: the first four calls return a constant and the fifth fails, so the
    // counter has to start from zero for the failure to come.
    if (objective_calls == 5) raise(ErrorId::UserError, "the objective failed on purpose");
    plhs[0] = create_scalar(1);
}

void vector_objective(int, mxArray* plhs[], int, mxArray*[]) {
    ++objective_calls;
    plhs[0] = create_zeros(mxDOUBLE_CLASS, Shape(1, 2));
}

// Leaves its output unset, which the caller has to notice instead of reading a value that is not
// there.
void silent_objective(int, mxArray*[], int, mxArray*[]) { ++objective_calls; }

// NaN over half of the box: such points are unusable, not errors.
void partly_nan(int, mxArray* plhs[], int, mxArray* prhs[]) {
    ++objective_calls;
    // The minimum at (0.3, 0.2) lies in the half where values are finite, so a search that steps
    // into the other half can still come back to it.
    const double a = scalar_value(prhs[0], "a"), b = scalar_value(prhs[1], "b");
    plhs[0] = create_scalar(b > 0.5 ? std::nan("") : (a - 0.3) * (a - 0.3) + (b - 0.2) * (b - 0.2));
}

// Keeps warnings for inspection and passes requests for random numbers on to the default services,
// so that only the handling of warnings changes.
struct RecordingServices : HostServices {
    std::vector<std::string> warnings;
    void uniform(double* out, std::size_t n) override { default_services().uniform(out, n); }
    void warning(const std::string& identifier, const std::string& message) override {
        warnings.push_back(identifier + " " + message);
    }
};

// Adds a folder of its own and the objectives to the leak check. The folder is made and entered
// first, since the objective reads its data from the current folder.
class Fmincon : public HostFunctions {
protected:
    void SetUp() override {
        scratch_.emplace();
        in_scratch_.emplace(scratch_->path());
        for (auto& [name, fn] : objectives_) register_function({name, fn});
        objective_calls = 0;
        // Comes last, so that the count of live arrays starts after everything else has been
        // prepared.
        HostFunctions::SetUp();
    }
    void TearDown() override {
        // The leak check runs first, while the state is as the test left it. The rest is undone in
        // the reverse order of SetUp, so the current path is given up before the folder it points
        // to.
        HostFunctions::TearDown();
        for (auto& [name, fn] : objectives_) unregister_function(name);
        in_scratch_.reset();
        scratch_.reset();
    }

    // A sample of the mixture, written to minimiza2.mat with mlfSave.
    static std::vector<double> write_sample(double s1, double w, double s2, std::size_t n) {
        // The generator's output is fixed by the C++ standard, but that of the library's
        // distributions is not. Converting the integers by hand therefore gives the same sample
        // with every standard library.
        std::mt19937_64 g(20240611);
        std::vector<double> vv(n);
        for (double& v : vv) {
            // The upper 53 bits plus one half, scaled by 2^-53, cannot be 0, so the logarithm
            // below stays finite.
            const double u = (static_cast<double>(g() >> 11) + 0.5) * 0x1p-53;
            const double pick = (static_cast<double>(g() >> 11) + 0.5) * 0x1p-53;
            // Inverts the Rayleigh distribution function, with the second number choosing the
            // component. For s = 0.01 and u = 0.5 this is sqrt(0.02 * 0.693), about 0.118.
            v = std::sqrt(-2 * (pick < w ? s1 : s2) * std::log(u));
        }
        Array vv_arr = hold(create_double(Shape(n, 1), vv));
        mlfSave(text("minimiza2").get(), "w", "vv", vv_arr.get(), "s1", scalar(s1).get(), nullptr);
        return vv;
    }

    std::optional<test::ScratchFolder> scratch_;
    std::optional<test::ScopedCurrentPath> in_scratch_;
    // The one list that registration and removal both go through. The names are those used in the
    // objective texts of the tests.
    std::vector<std::pair<std::string, mxFunctionPtr>> objectives_ = {
        {"rayleigh_fit", rayleigh_fit},
        {"ordered_bowl", ordered_bowl},
        {"whole_bowl", whole_bowl},
        {"failing_objective", failing_objective},
        {"vector_objective", vector_objective},
        {"silent_objective", silent_objective},
        {"partly_nan", partly_nan},
    };
};

// Reference minimum of the fit over w >= s1/0.9, 0 < x2 <= 1: the best point
// of a fine grid, then Newton steps on the analytic gradient and Hessian.
std::vector<double> reference_minimum(const std::vector<double>& vv, double s1) {
    // The linear constraint of the fit as a lower bound on w: for s1 = 0.01 it is about 0.0111.
    const double wlo = s1 / 0.9;
    double best = std::numeric_limits<double>::infinity(), w = 0, x2 = 0;
    const int steps = 240;
    // w takes both ends of its range, but x2 starts one step above zero, where the density would
    // divide by zero. The grid puts Newton near the lowest minimum, because Newton alone would go
    // to whichever stationary point is close.
    for (int i = 0; i <= steps; ++i)
        for (int j = 1; j <= steps; ++j) {
            const double wi = wlo + (1 - wlo) * i / steps, xj = 1.0 * j / steps;
            const double f = mixture_nll(vv, s1, wi, xj);
            if (f < best) best = f, w = wi, x2 = xj;
        }
    for (int it = 0; it < 100; ++it) {
        // Gradient and Hessian of the sum of -log p. The matrix is symmetric, so three entries are
        // enough.
        double g[2] = {0, 0}, h[3] = {0, 0, 0};  // h: ww, wx, xx
        for (double v : vv) {
            const double a = v / s1 * std::exp(-v * v / (2 * s1));
            const double b = v / x2 * std::exp(-v * v / (2 * x2));
            // c is the derivative of log b by x2 and dc the derivative of c. Hence b has first
            // derivative b*c and second derivative b*c*c + b*dc, which the lines below use.
            const double c = (v * v / (2 * x2) - 1) / x2;
            const double dc = -v * v / (x2 * x2 * x2) + 1 / (x2 * x2);
            const double p = 1e-15 + w * a + (1 - w) * b;
            const double pw = a - b, px = (1 - w) * b * c;
            const double pwx = -b * c, pxx = (1 - w) * (b * c * c + b * dc);
            g[0] -= pw / p;
            g[1] -= px / p;
            // p is linear in w, so its second derivative by w is zero and just the squared first
            // derivative remains.
            h[0] -= -pw * pw / (p * p);
            h[1] -= pwx / p - pw * px / (p * p);
            h[2] -= pxx / p - px * px / (p * p);
        }
        const double det = h[0] * h[2] - h[1] * h[1];
        // Solves the 2x2 system H*d = -g by Cramer's rule.
        const double dw = -(h[2] * g[0] - h[1] * g[1]) / det, dx = -(h[0] * g[1] - h[1] * g[0]) / det;
        // The step is halved until the value does not rise. The comparison is negated so that a
        // NaN, as from the logarithm of a negative number, also halves the step. The limit on t
        // ends this after at most 40 halvings, since 2^-40 is below 1e-12.
        double t = 1;
        const double f0 = mixture_nll(vv, s1, w, x2);
        while (t > 1e-12 && !(mixture_nll(vv, s1, w + t * dw, x2 + t * dx) <= f0)) t /= 2;
        w += t * dw, x2 += t * dx;
        if (std::fabs(t * dw) + std::fabs(t * dx) < 1e-15) break;
    }
    return {w, x2};
}

TEST_F(Fmincon, FitsTheRayleighMixtureAsTheDenoiserCallsIt) {
    const double s1 = 0.01;
    const std::vector<double> vv = write_sample(s1, 0.4, 0.25, 600);
    // The Newton steps know nothing of the bounds, so this reference is valid just for an interior
    // minimum, which the next two assertions establish.
    const std::vector<double> ref = reference_minimum(vv, s1);
    ASSERT_GT(ref[0], s1 / 0.9 + 1e-3);  // an interior minimum
    ASSERT_LT(ref[1], 0.9);

    const std::uint64_t evaluations_before = fmincon_evaluations();
    Array objective = text("rayleigh_fit(x(1),x(2))");
    Array x0 = row({0.05, 0.8});
    // With B this reads -x(1) <= -s1/0.9, that is x(1) >= 0.0111. The second coefficient is zero,
    // so x(2) is not constrained here.
    Array a = row({-1, 0});
    Array b = scalar(-s1 / 0.9);
    // The small positive bound keeps x(2) away from zero, where the objective divides by it.
    Array lb = row({1e-10, 1e-10});
    Array ub = row({1, 1});
    Array x = hold(mlfFmincon(objective.get(), x0.get(), a.get(), b.get(), empty().get(), empty().get(), lb.get(),
                              ub.get(), nullptr));
    ASSERT_EQ(x->shape, Shape(1, 2));
    EXPECT_NEAR(x->widened_real()[0], ref[0], 1e-6);
    EXPECT_NEAR(x->widened_real()[1], ref[1], 1e-6);
    EXPECT_LT(x->widened_real()[1], 0.99) << "stuck on the upper bound of x(2)";
    EXPECT_GT(objective_calls, 0);
    // The counter of evaluations runs on from earlier fits, so its difference is compared. It must
    // match the calls the objective itself has seen.
    EXPECT_EQ(fmincon_evaluations() - evaluations_before, static_cast<std::uint64_t>(objective_calls));

    // The likelihood is a sum over the samples, so the tolerance for its value is scaled by their
    // number: 600 * 1e-9 = 6e-7.
    Call with_value = call(
        "fmincon", 2, {objective.get(), x0.get(), a.get(), b.get(), empty().get(), empty().get(), lb.get(), ub.get()});
    ASSERT_TRUE(with_value.ok) << with_value.message;
    EXPECT_NEAR(with_value[1]->widened_real()[0], mixture_nll(vv, s1, ref[0], ref[1]),
                1e-9 * static_cast<double>(vv.size()));
}

TEST_F(Fmincon, InfeasibleConstraintsGiveThePointOfLeastViolationAndAWarning) {
    const double s1 = 0.95;  // x(1) >= s1/0.9 = 1.055 > ub
    write_sample(s1, 0.4, 0.25, 200);
    RecordingServices recording;
    // The recorder is a local, so the previous services are put back right after the call, before
    // an assertion can leave the test.
    HostServices* previous = set_services(&recording);
    Call r =
        call("fmincon", 1,
             {text("rayleigh_fit(x(1),x(2))").get(), row({0.05, 0.8}).get(), row({-1, 0}).get(),
              scalar(-s1 / 0.9).get(), empty().get(), empty().get(), row({1e-10, 1e-10}).get(), row({1, 1}).get()});
    set_services(previous);
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r[0]->numel(), 2u);
    // The bounds hold even when the linear constraint cannot: the violation is made small inside
    // the box, not by leaving it.
    for (std::size_t j = 0; j < 2; ++j) {
        EXPECT_TRUE(std::isfinite(r[0]->widened_real()[j]));
        EXPECT_GE(r[0]->widened_real()[j], 1e-10);
        EXPECT_LE(r[0]->widened_real()[j], 1);
    }
    // Within the box x(1) = 1 comes closest to the required 1.0556, leaving a violation of about
    // 0.0556.
    EXPECT_NEAR(r[0]->widened_real()[0], 1, 1e-9);
    ASSERT_EQ(recording.warnings.size(), 1u);
    EXPECT_NE(recording.warnings[0].find("cannot all hold"), std::string::npos) << recording.warnings[0];
}

TEST_F(Fmincon, ObjectiveInputsFollowTheTextAndTheResultTakesTheShapeOfX0) {
    // x(2) first: the minimum of (x(2) - 0.2)^2 + (x(1) - 0.7)^2 is at [0.7 0.2].
    Call r = call("fmincon", 1,
                  {text("  ordered_bowl ( x( 2 ) ,x (1) ) ").get(), row({0.5, 0.5}).get(), empty().get(), empty().get(),
                   empty().get(), empty().get(), row({0, 0}).get(), row({1, 1}).get()});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_NEAR(r[0]->widened_real()[0], 0.7, 1e-6);
    EXPECT_NEAR(r[0]->widened_real()[1], 0.2, 1e-6);

    // A row and a column, to show that both the objective's input and the result follow X0 and not
    // one fixed orientation. No bounds are given, as the inputs after B may be left out.
    for (const Shape& shape : {Shape(1, 2), Shape(2, 1)}) {
        Array x0 = hold(create_double(shape, std::vector<double>{0.5, 0.5}));
        Call w = call("fmincon", 1, {text("whole_bowl").get(), x0.get(), empty().get(), empty().get()});
        ASSERT_TRUE(w.ok) << w.message;
        EXPECT_EQ(w[0]->shape, shape);
        EXPECT_EQ(whole_shape, shape);
        EXPECT_NEAR(w[0]->widened_real()[0], 0.3, 1e-6);
        EXPECT_NEAR(w[0]->widened_real()[1], 0.6, 1e-6);
    }
}

TEST_F(Fmincon, NonFiniteObjectiveValuesAreLeftToTheSearch) {
    // The start lies in the usable half, b = 0.1, so the first value is finite.
    Call r = call("fmincon", 1,
                  {text("partly_nan(x(1),x(2))").get(), row({0.1, 0.1}).get(), empty().get(), empty().get(),
                   empty().get(), empty().get(), row({0, 0}).get(), row({1, 1}).get()});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_NEAR(r[0]->widened_real()[0], 0.3, 1e-6);
    EXPECT_NEAR(r[0]->widened_real()[1], 0.2, 1e-6);
}

TEST_F(Fmincon, MalformedObjectiveTextsAreRejectedBeforeAnyEvaluation) {
    // Accepted are a function name alone, or a name with a list that uses each variable once in
    // the form x(i). These texts break that by missing, repeated or out of range variables, by
    // other index forms or brackets, or by further text around the call.
    const char* texts[] = {
        "",
        "   ",
        "rayleigh_fit(",
        "rayleigh_fit()",
        "rayleigh_fit(x(1))",
        "rayleigh_fit(x(1),x(1))",
        "rayleigh_fit(x(0),x(2))",
        "rayleigh_fit(x(1),x(3))",
        "rayleigh_fit(x(-1),x(2))",
        "rayleigh_fit(x(1.0),x(2))",
        "rayleigh_fit(y(1),x(2))",
        "rayleigh_fit(x(1),x(2),x(2))",
        "rayleigh_fit(x(1);x(2))",
        "rayleigh_fit(x[1],x[2])",
        "rayleigh_fit(x(1),x(2)))",
        "rayleigh_fit(x(1),x(2))+1",
        "rayleigh_fit(x(1),x(2)); !ls",
        "rayleigh fit(x(1),x(2))",
        "2rayleigh_fit(x(1),x(2))",
        "_rayleigh_fit",
        "@(x)rayleigh_fit(x(1),x(2))",
        "system('ls')",
        "rayleigh_fit(x)",
    };
    for (const char* t : texts) {
        Call r = call("fmincon", 1, {text(t).get(), row({0.05, 0.8}).get(), empty().get(), empty().get()});
        expect_error(r, ErrorId::BadArgument, {"fmincon", "objective '" + std::string(t) + "'"});
    }
    // A malformed text has to be found while it is parsed, with no trial call of the objective.
    EXPECT_EQ(objective_calls, 0);
    // This text is well formed, so the failure is of another kind: the name is not registered, and
    // the identifier differs from that of the texts above.
    expect_error(
        call("fmincon", 1,
             {text("no_such_objective(x(1),x(2))").get(), row({0.05, 0.8}).get(), empty().get(), empty().get()}),
        ErrorId::UndefinedFunction, {"no_such_objective"});
}

TEST_F(Fmincon, ArgumentsAreChecked) {
    Array fun = text("ordered_bowl(x(1),x(2))");
    Array x0 = row({0.5, 0.5});
    struct Case {
        std::vector<Array> rest;  // after FUN and X0
        std::string expect;
    };
    std::vector<Case> cases;
    // Takes the inputs one by one and moves them into the case. An initializer list would hand
    // them over as constants, which cannot be moved from.
    auto add = [&](std::string expect, auto... rest) {
        Case c{{}, std::move(expect)};
        (c.rest.push_back(std::move(rest)), ...);
        cases.push_back(std::move(c));
    };
    // X0 has two values, so a row of A with three columns does not fit. In the cases below the
    // position counts: after FUN and X0 come A, B, AEQ, BEQ, LB and UB, and empty arrays stand for
    // constraints not given.
    add("A must have one column per variable", row({1, 0, 0}), scalar(1));
    add("B must be a vector with one value per row of A", matrix(2, 2, {1, 0, 0, 1}), scalar(1));
    add("B must be a vector with one value per row of A", empty(), scalar(1));
    add("BEQ must be a vector", empty(), empty(), row({1, 1}), empty());
    add("LB must have one value per variable", empty(), empty(), empty(), empty(), scalar(0));
    add("UB must not hold NaN", empty(), empty(), empty(), empty(), empty(), row({1, std::nan("")}));
    add("A must be finite", row({1, std::numeric_limits<double>::infinity()}), scalar(1));
    add("options (input 10) are not supported", empty(), empty(), empty(), empty(), empty(), empty(), empty(),
        scalar(1));
    for (const Case& c : cases) {
        std::vector<const mxArray*> in{fun.get(), x0.get()};
        for (const Array& a : c.rest) in.push_back(a.get());
        expect_error(call("fmincon", 1, in), ErrorId::BadArgument, {c.expect});
    }
    expect_error(call("fmincon", 1, {fun.get(), empty().get(), empty().get(), empty().get()}), ErrorId::BadArgument,
                 {"X0", "empty"});
    expect_error(call("fmincon", 1, {scalar(3).get(), x0.get(), empty().get(), empty().get()}), ErrorId::BadArgument,
                 {"FUN", "text"});
    // With X0 as the last input A and B are absent. They may be empty, but they have to be passed.
    expect_error(call("fmincon", 1, {fun.get(), x0.get()}), ErrorId::BadArgument, {"not enough input arguments"});
    expect_error(call("fmincon", 3, {fun.get(), x0.get(), empty().get(), empty().get()}), ErrorId::BadArgument,
                 {"too many output arguments"});
    // None of the faulty calls may have reached the objective.
    EXPECT_EQ(objective_calls, 0);
}

TEST_F(Fmincon, ObjectiveErrorsPropagateAndItsArraysAreReleased) {
    Call r = call("fmincon", 1,
                  {text("failing_objective(x(1),x(2))").get(), row({0.5, 0.5}).get(), empty().get(), empty().get(),
                   empty().get(), empty().get(), row({0, 0}).get(), row({1, 1}).get()});
    expect_error(r, ErrorId::UserError, {});
    // The message arrives exactly as it was raised, without the name of fmincon in front.
    EXPECT_EQ(r.message, "the objective failed on purpose");
    // The search stops at the failure: a sixth call would mean that the error had been treated as
    // an unusable point.
    EXPECT_EQ(objective_calls, 5);

    // The same through the entry, from a function of the library.
    const std::size_t before = live_arrays();
    // The counter stands at 5 from the first part, and the objective fails just when it reaches 5,
    // so without the reset the second search would see no error.
    objective_calls = 0;
    try {
        CallBoundary boundary;
        push_context();
        mlfFmincon(text("failing_objective").get(), row({0.5, 0.5}).get(), empty().get(), empty().get(), nullptr);
        ADD_FAILURE() << "no error";
    } catch (const HostError& e) {
        EXPECT_EQ(e.id(), ErrorId::UserError);
    }
    EXPECT_EQ(live_arrays(), before);
}

TEST_F(Fmincon, TheObjectiveMustReturnARealScalar) {
    // One objective returns two values and the other returns nothing. Both must end in the same
    // error.
    for (const char* t : {"vector_objective(x(1),x(2))", "silent_objective"}) {
        Call r = call("fmincon", 1, {text(t).get(), row({0.5, 0.5}).get(), empty().get(), empty().get()});
        expect_error(r, ErrorId::BadArgument, {"must return a real scalar"});
    }
    EXPECT_EQ(objective_calls, 2);  // each fails at its first value
}

}  // namespace
}  // namespace wd::test
