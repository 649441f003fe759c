// wavedenoise and rayfit through the loader, as a host calls them. Every
// test runs in a fresh current directory, where the exchange file
// minimiza2.mat is written.

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "standin/runtime/matfile.h"
#include "standin/runtime/registry.h"
#include "standin/runtime/services.h"
#include "test_support.h"
#include "tests/noisy_scenes.h"

namespace wd::test {
namespace {

namespace fs = std::filesystem;

// Feeds synthetic or stored images to wavedenoise by name and checks the pixels, error
// identifiers, live array counts and the contents of minimiza2.mat. rayfit is run on files the
// tests write themselves, and once on the file a denoise call has just left. The mask stage is
// checked against a second computation: FixedFits answers the fits and records their noise
// parameters, then masked_details rebuilds the masked details from them, so the denoise call has
// to come first. Arrays are column-major, element (r, c) at r + c * rows. The tests share the
// current directory, the library's global vv, the function registry and FixedFits' static vectors.
const std::string head =
    "Run-time Error: File: wavedenoise Line: 1 Column: 1 The function \"wavedenoise\" was called "
    "with more than the declared number of ";

using Denoise = InScratchFolder;
using Rayfit = InScratchFolder;

// The callback gets 0-based row and column and is called column by column, so a callback with
// state, such as a noise generator, fills the image in that order.
Array image(std::size_t rows, std::size_t cols, const std::function<double(std::size_t, std::size_t)>& f) {
    Array a = zeros({rows, cols});
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) a->re->data()[r + c * rows] = f(r, c);
    return a;
}

// A few flat shapes on a background, 0-based coordinates.
double shapes(std::size_t r, std::size_t c) {
    // The disc has its centre at row 89.6, column 83.2 of a 128 x 128 scene and radius 26. It
    // starts below the rectangle (row 63.6 against 55) and to the right of the triangle (column
    // 57.2 against 49), so the shapes don't overlap and the order of the tests has no effect.
    // Callers with other sizes must scale their coordinates to 0..127 first.
    const double dr = static_cast<double>(r) - 0.7 * 128, dc = static_cast<double>(c) - 0.65 * 128;
    if (r >= 16 && r < 56 && c >= 12 && c < 70) return 190;
    if (dr * dr + dc * dc < 26.0 * 26) return 125;
    if (r > 64 && c < 50 && c + 64 < r) return 85;
    return 45;
}

// The integer scaling keeps every index inside the 128 x 128 scene: with 511 rows, row 510 maps to
// 510 * 128 / 511 = 127. The values are neither rounded nor clamped, so they can lie outside
// 0..255.
Array noisy(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    GaussianNoise n(seed);
    return image(rows, cols,
                 [&](std::size_t r, std::size_t c) { return shapes(r * 128 / rows, c * 128 / cols) + n(20); });
}

Call denoise(const mxArray* x, double levels) {
    Array n = scalar(levels);
    return call("wavedenoise", 1, {x, n.get()});
}

// The peak is 255. A mean squared error of 400 gives 10 * log10(65025 / 400), about 22.1 dB; equal
// arrays divide by 0 and give infinity. The loop runs over a, so reference needs at least as many
// elements.
double psnr(const mxArray* a, const mxArray* reference) {
    double se = 0;
    for (std::size_t i = 0; i < a->numel(); ++i) se += std::pow(a->widened_real()[i] - reference->widened_real()[i], 2);
    return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(a->numel())));
}

bool exchange_file_exists() { return fs::exists("minimiza2.mat"); }

// vv and s1 of the exchange file.
std::vector<Array> exchange_file() {
    // The vector owns the loaded arrays through hold, and the order of the names is what callers
    // index by: 0 is vv, 1 is s1.
    std::vector<Array> held;
    for (mxArray* a : load_mat_named("minimiza2.mat", {"vv", "s1"})) held.push_back(hold(a));
    return held;
}

void write_exchange_file(const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    save_mat("minimiza2.mat", vars);
}

// Level `level`'s magnitudes divided by their maximum, as the library derives
// them: padding, then the forward transform with its default filters.
std::vector<double> normalised_magnitudes(const mxArray* x, double levels, std::size_t level) {
    // One pixel is added on each side, so a 40 x 50 image is transformed as 42 x 52.
    Array one = row({1, 1});
    Array replicate = text("replicate");
    Call padded = call("padarray", 1, {x, one.get(), replicate.get()});
    Array n = scalar(levels);
    // The empty array leaves the filter choice to the transform.
    Array p = zeros({0, 0});
    Call t = call("maltrans2d", 3, {padded[0], p.get(), n.get()});
    EXPECT_TRUE(t.ok) << t.message;
    const std::size_t plane = t[1]->shape.rows() * t[1]->shape.cols();
    std::vector<double> v(plane);
    // Callers compare these values with the file's for exact equality, so the arithmetic must stay
    // as it is; std::hypot, for instance, could round differently. Plane `level` of the stack is
    // read, so levels count from 1.
    for (std::size_t q = 0; q < plane; ++q) {
        const double h = t[1]->widened_real()[level * plane + q], c = t[2]->widened_real()[level * plane + q];
        v[q] = std::sqrt(h * h + c * c);
    }
    // An image without any detail at this level has maximum 0 and would give NaN here, so callers
    // pass noisy images.
    const double most = *std::max_element(v.begin(), v.end());
    for (double& e : v) e = e / most;
    return v;
}

// ---- results ---------------------------------------------------------------

// An 8-bit binary PGM (P5) as a host array, rows and columns as in the file.
Array read_pgm(const fs::path& file) {
    const GreyImage img = read_pgm_file(file);
    // ASSERT_ macros can't be used in a function that returns a value. The failure is recorded
    // here and the null array lets the caller's own assertion end the test.
    EXPECT_FALSE(img.empty()) << file << " is not an 8-bit PGM file";
    if (img.empty()) return Array(nullptr);
    return of_class(mxUINT8_CLASS, hold(create_double(Shape(img.rows, img.cols), img.values)));
}

TEST_F(Denoise, MatchesTheStoredResultPixelForPixel) {
    const fs::path fixtures = WD_FIXTURES;
    Array x = read_pgm(fixtures / "noisy64.pgm");
    Array expected = read_pgm(fixtures / "denoised64_N3.pgm");
    ASSERT_TRUE(x && expected);
    Call y = denoise(x.get(), 3);
    ASSERT_TRUE(y.ok) << y.message;
    ASSERT_EQ(y[0]->shape, expected->shape);
    std::size_t moved = 0;
    // Each comparison adds 0 or 1, so a mismatch shows up as one count instead of one message per
    // pixel. The shapes have to be equal before this loop, since both arrays are read with the
    // same index.
    for (std::size_t i = 0; i < expected->numel(); ++i) moved += y[0]->widened_real()[i] != expected->widened_real()[i];
    EXPECT_EQ(moved, 0u) << "pixels that differ from the stored result";
}

TEST_F(Denoise, ResultIsAnUint8ImageOfTheInputsSizeForEitherClassAndEveryLevelCount) {
    struct Case {
        double levels;
        std::size_t rows, cols;
    } cases[] = {{1, 23, 37}, {3, 40, 31}, {7, 255, 259}};
    // The least side for N levels follows 2^(N+1) - 1, which is 15 for three levels and 511 for
    // eight; 255 rows are therefore the limit for seven.
    for (const Case& k : cases)
        for (mxClassID cls : {mxUINT8_CLASS, mxDOUBLE_CLASS}) {
            SCOPED_TRACE(testing::Message() << "N = " << k.levels << ", " << class_name(cls));
            Array x = image(k.rows, k.cols,
                            [&](std::size_t r, std::size_t c) { return shapes(r * 128 / k.rows, c * 128 / k.cols); });
            // This relabels the array without converting its values. It works because the
            // noise-free shapes are whole numbers from 45 to 190, which both classes can hold.
            x->cls = cls;
            const std::size_t before = live_arrays();
            Call y = denoise(x.get(), k.levels);
            ASSERT_TRUE(y.ok) << y.message;
            EXPECT_EQ(y[0]->cls, mxUINT8_CLASS);
            EXPECT_EQ(y[0]->shape, Shape(k.rows, k.cols));
            // The result has to be released before the count is compared; otherwise its own array
            // would look like a leak.
            y.out.clear();
            EXPECT_EQ(live_arrays(), before);
            EXPECT_EQ(*library().global("vv"), nullptr);
        }
}

TEST_F(Denoise, ValuesBeyondTheEightBitRangeSaturate) {
    // Far from the step the reconstruction is the flat value raised by N.
    Array x = image(40, 160, [](std::size_t, std::size_t c) { return c < 80 ? -60.0 : 400.0; });
    Call y = denoise(x.get(), 3);
    ASSERT_TRUE(y.ok) << y.message;
    // With N = 3 the flat parts become -57 and 403, which clamp to 0 and 255. The columns tested
    // lie at least 69 away from the step at column 80, out of reach of its ripples.
    for (std::size_t r = 0; r < 40; ++r)
        for (std::size_t c : {0, 1, 10, 149, 158, 159})
            EXPECT_EQ(y[0]->widened_real()[r + c * 40], c < 80 ? 0 : 255) << r << "," << c;
}

TEST_F(Denoise, APlaneOfAtMost20000PixelsIsSampledWholeSoTheGeneratorStateDoesNotMatter) {
    Array x = noisy(98, 198, 5);  // padded to 100 x 200
    // Two different seeds would give different samples, and so different fits, if the whole plane
    // were not taken.
    default_services().seed(1);
    Call first = denoise(x.get(), 3);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(exchange_file()[0]->shape, Shape(20000, 1));
    default_services().seed(987654);
    Call second = denoise(x.get(), 3);
    ASSERT_TRUE(second.ok) << second.message;
    EXPECT_EQ(values(first[0]), values(second[0]));

    // A larger plane gives about 20000 values: 40804 pixels taken with probability 0.49.
    Array big = noisy(200, 200, 6);
    ASSERT_TRUE(denoise(big.get(), 2).ok);
    // The number of pixels taken varies with a standard deviation of sqrt(40804 * 0.49 * 0.51),
    // about 101, so a margin of 700 is nearly seven deviations wide.
    EXPECT_NEAR(static_cast<double>(exchange_file()[0]->numel()), 20000, 700);
}

TEST_F(Denoise, ANoisyImageComesOutWithAClearlyHigherPsnr) {
    Array clean = image(128, 128, shapes);
    Array x = noisy(128, 128, 2024);
    // Relabelling doesn't convert, so the noisy values must be made whole and brought into 0..255
    // before the class becomes uint8. The PSNR before denoising is measured on this clipped image
    // too.
    for (double& v : std::span(x->writable_real(), x->numel())) v = std::clamp(std::round(v), 0.0, 255.0);
    x->cls = mxUINT8_CLASS;
    const double before = psnr(x.get(), clean.get());
    for (double levels : {3.0, 4.0}) {
        Call y = denoise(x.get(), levels);
        ASSERT_TRUE(y.ok) << y.message;
        const double after = psnr(y[0], clean.get());
        std::printf("[ PSNR     ] sigma 20, N = %g: noisy %.2f dB, denoised %.2f dB\n", levels, before, after);
        RecordProperty("psnr_noisy", std::to_string(before));
        RecordProperty("psnr_denoised_N" + std::to_string(static_cast<int>(levels)), std::to_string(after));
        // A gain of 4 dB means that the mean squared error falls by a factor of 10^0.4, about 2.5.
        // The rise by N counts as error here as well.
        EXPECT_GT(after, before + 4);
    }
}

TEST_F(Denoise, SuccessiveCallsKeepNoMoreMemoryThanOneCallUses) {
    // Planes of 402 x 402 are large blocks; what the run-time keeps for reuse
    // after a call stays what the first call left, call after call. The
    // calls' peaks differ by a few pages (the random sample's size), less
    // than one kept block.
    Array x = noisy(400, 400, 7);
    std::size_t after_first = 0, in_use = 0;
    for (int k = 0; k < 6; ++k) {
        {
            // The inner scope frees the result before the usage is read, so that in_use doesn't
            // include its block.
            Call y = denoise(x.get(), 3);
            ASSERT_TRUE(y.ok) << y.message;
        }
        const BlockUsage u = block_usage();
        if (k == 0) {
            after_first = u.in_use + u.cached;
            in_use = u.in_use;
            // Without cached blocks the checks below would pass without testing the reuse at all.
            EXPECT_GT(u.cached, 0u);
        }
        EXPECT_EQ(u.in_use, in_use) << "call " << k + 1;
        // The slack is 1048576 bytes, while a 402 x 402 plane of doubles takes 402 * 402 * 8 =
        // 1292832. One more plane kept is therefore enough to fail.
        EXPECT_LE(u.in_use + u.cached, after_first + (std::size_t{1} << 20)) << "call " << k + 1;
    }
}

TEST_F(Denoise, AConstantImageComesBackRaisedByNWithoutNaN) {
    struct Case {
        double value, levels;
        mxClassID cls;
    } cases[] = {{77, 1, mxUINT8_CLASS}, {77, 3, mxDOUBLE_CLASS}, {0, 2, mxUINT8_CLASS}, {254, 3, mxDOUBLE_CLASS}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.value << ", N = " << k.levels);
        Array x = image(30, 41, [&](std::size_t, std::size_t) { return k.value; });
        x->cls = k.cls;
        Call y = denoise(x.get(), k.levels);
        ASSERT_TRUE(y.ok) << y.message;
        // For example 77 with N = 1 gives 78, and 254 with N = 3 gives 257, which saturates at
        // 255.
        for (double v : values(y[0])) ASSERT_EQ(v, std::min(k.value + k.levels, 255.0));
        // All magnitudes are 0: the sample stays 0 and the histogram's mode is bin 1.
        std::vector<Array> file = exchange_file();
        // Dividing by a maximum of 0 would give NaN, and NaN would fail this comparison as it
        // equals nothing.
        for (double v : values(file[0].get())) ASSERT_EQ(v, 0.0);
        // Bin k stands for (k / 256)^2, so bin 1 is 1 / 65536.
        EXPECT_EQ(values(file[1].get()), std::vector<double>{1.0 / 65536});
    }
}

// ---- failures --------------------------------------------------------------

TEST_F(Denoise, FailuresEndTheCallWithTheHostsErrorBeforeTheFitAndLeakNothing) {
    Array x = noisy(30, 30, 1);
    Array tiny = noisy(14, 14, 1);  // level 3 needs 15 x 15
    Array two = scalar(2), zero = scalar(0), three = scalar(3);
    struct Case {
        const char* what;
        int nlhs;
        std::vector<const mxArray*> in;
        std::string identifier, message;
    } cases[] = {
        {"three inputs", 1, {x.get(), two.get(), two.get()}, "wavedenoise:error", head + "inputs (2)."},
        {"two outputs", 2, {x.get(), two.get()}, "wavedenoise:error", head + "outputs (1)."},
        {"no input", 1, {}, "wavedenoise:undefinedVariable", "Undefined function or variable 'x'."},
        {"no N", 1, {x.get()}, "wavedenoise:undefinedVariable", "Undefined function or variable 'N'."},
        {"N = 0", 1, {x.get(), zero.get()}, "wavedenoise:indexOutOfRange", ""},
        {"too small for N = 3", 1, {tiny.get(), three.get()}, "wavedenoise:indexOutOfRange", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The inputs exist before the count is taken, so what must match afterwards is the state
        // without anything the failed call made.
        const std::size_t before = live_arrays();
        Call c = call("wavedenoise", k.nlhs, k.in);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.identifier, k.identifier) << c.message;
        // An empty message in the table means that the identifier alone is checked.
        if (!k.message.empty()) {
            EXPECT_EQ(c.message, k.message);
        }
        for (auto& o : c.out) EXPECT_EQ(o.get(), nullptr);
        EXPECT_EQ(live_arrays(), before);
        // The cases share one directory, so a file written by any of them would also fail those
        // after it.
        EXPECT_FALSE(exchange_file_exists());
        EXPECT_EQ(*library().global("vv"), nullptr);
    }
}

TEST_F(Denoise, EightLevelsFailInTheMaskStageAfterAllEightFits) {
    Array x = noisy(511, 511, 3);  // the smallest image with eight levels
    const std::size_t before = live_arrays();
    Call c = denoise(x.get(), 8);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.identifier, "wavedenoise:indexOutOfRange") << c.message;
    EXPECT_EQ(live_arrays(), before);
    EXPECT_EQ(*library().global("vv"), nullptr);
    // The exchange file holds a sample of level 8: its values in the plane's order.
    const std::vector<double> plane = normalised_magnitudes(x.get(), 8, 8);
    std::vector<Array> file = exchange_file();
    const std::vector<double> sample = values(file[0].get());
    // A plane of 513 x 513 gives a sample of about 20000 values. The lower bound keeps the order
    // check below from passing on an empty or very short sample.
    ASSERT_GT(sample.size(), 15000u);
    // Each search starts behind the previous hit, which makes this a test for a subsequence: from
    // a plane 0.1, 0.5, 0.2 the sample 0.1, 0.2 passes, but 0.2, 0.1 fails.
    auto at = plane.begin();
    for (double v : sample) {
        at = std::find(at, plane.end(), v);
        ASSERT_NE(at, plane.end()) << "a value that is not of level 8, or out of order";
        // Stepping past the hit makes a value that occurs twice in the sample need two pixels in
        // the plane.
        ++at;
    }
}

// ---- the exchange file and rayfit --------------------------------------------

TEST_F(Denoise, AfterACallTheGlobalIsClearedAndTheFileFeedsRayfit) {
    Array x = noisy(40, 50, 8);
    ASSERT_TRUE(denoise(x.get(), 3).ok);
    EXPECT_EQ(*library().global("vv"), nullptr);
    std::vector<Array> file = exchange_file();
    // Level 3 is sampled whole (42 x 52 padded), and s1 is (k/256)^2 for a bin k.
    EXPECT_EQ(values(file[0].get()), normalised_magnitudes(x.get(), 3, 3));
    // k * k / 65536 is exact in a double for k up to 256, and so is its root. The comparison with
    // the rounded value therefore needs no tolerance.
    const double k = std::sqrt(file[1]->widened_real()[0]) * 256;
    EXPECT_EQ(k, std::round(k));
    EXPECT_GE(k, 1);
    EXPECT_LE(k, 256);

    const double s1 = file[1]->widened_real()[0], x2 = 0.07, w = 0.6;
    double expected = 0;
    for (double v : values(file[0].get())) {
        const double a = ((w * v) / s1) * std::exp((-(v * v)) / (2 * s1));
        const double b = (((1 - w) * v) / x2) * std::exp((-(v * v)) / (2 * x2));
        // The 1e-15 keeps the logarithm finite when v is 0 and both densities vanish.
        expected += std::log((1e-15 + a) + b);
    }
    Array in1 = scalar(x2), in2 = scalar(w);
    // The inputs are the second component's parameter and the weight of the first; the sample and
    // s1 come from the file that the denoise call left.
    Call y = call("rayfit", 1, {in1.get(), in2.get()});
    ASSERT_TRUE(y.ok) << y.message;
    EXPECT_NEAR(y[0]->widened_real()[0], -expected, 1e-9 * std::fabs(expected));
}

// The Rayleigh density with q as the squared scale, so q must not be 0. rayleigh(0.1, 0.01) is 10
// * exp(-0.5), about 6.07, and v = 0 gives 0.
double rayleigh(double v, double q) { return (v / q) * std::exp((-(v * v)) / (2 * q)); }

TEST_F(Rayfit, IsTheMixturesNegativeLogLikelihoodOfTheFilesSample) {
    Array sample = matrix(2, 1, {0.1, 0.2});
    Array with_zero = matrix(3, 1, {0.1, 0.0, 0.2});
    Array none = zeros({0, 1});
    Array s1 = scalar(0.01), stored_w = scalar(1);
    // The first value gives 0.5 * 6.07 + 0.5 * 2.21 = 4.14 with logarithm 1.42, and the second
    // gives 2.87 with logarithm 1.05.
    const double mix1 = std::log(1e-15 + 0.5 * rayleigh(0.1, 0.01) + 0.5 * rayleigh(0.1, 0.04));
    const double mix2 = std::log(1e-15 + 0.5 * rayleigh(0.2, 0.01) + 0.5 * rayleigh(0.2, 0.04));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, const mxArray*>> file;
        double expected;
    } cases[] = {
        {"two values", {{"vv", sample.get()}, {"s1", s1.get()}}, -(mix1 + mix2)},
        {"a zero adds log(1e-15)", {{"vv", with_zero.get()}, {"s1", s1.get()}}, -(mix1 + std::log(1e-15) + mix2)},
        {"no values", {{"vv", none.get()}, {"s1", s1.get()}}, 0},
        {"a stored w replaces the input",
         {{"vv", sample.get()}, {"s1", s1.get()}, {"w", stored_w.get()}},
         -(std::log(1e-15 + rayleigh(0.1, 0.01)) + std::log(1e-15 + rayleigh(0.2, 0.01)))},
    };
    // The input weight is 0.5. In the last case the stored 1 must win, which removes the second
    // component from the expected sum.
    Array x2 = scalar(0.04), w = scalar(0.5);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        write_exchange_file(k.file);
        Call y = call("rayfit", 1, {x2.get(), w.get()});
        ASSERT_TRUE(y.ok) << y.message;
        EXPECT_NEAR(y[0]->widened_real()[0], k.expected, 1e-12);
    }
    // Both the expectations and this check use rayleigh, so a fixed number makes sure that an
    // error in the helper itself can't go unnoticed.
    EXPECT_NEAR(-(mix1 + mix2), -2.47, 0.005);
    EXPECT_EQ(values(w.get()), std::vector<double>{0.5}) << "the caller's input is never changed";
}

TEST_F(Rayfit, FailsOnAMissingFileOrValue) {
    Array x2 = scalar(0.04), w = scalar(0.5), s1 = scalar(0.01);
    Array sample = matrix(2, 1, {0.1, 0.2});
    const std::size_t before = live_arrays();
    Call missing = call("rayfit", 1, {x2.get(), w.get()});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.identifier, "wavedenoise:fileError") << missing.message;

    // Now the file loads and the failure moves on to the first use of the variable it lacks.
    write_exchange_file({{"vv", sample.get()}});
    Call no_s1 = call("rayfit", 1, {x2.get(), w.get()});
    EXPECT_FALSE(no_s1.ok);
    EXPECT_EQ(no_s1.message, "Undefined function or variable 's1'.");

    write_exchange_file({{"vv", sample.get()}, {"s1", s1.get()}});
    Call no_w = call("rayfit", 1, {x2.get()});
    EXPECT_FALSE(no_w.ok);
    EXPECT_EQ(no_w.message, "Undefined function or variable 'w'.");
    // The three failed calls are still in scope here, so the equal count also shows that they hold
    // no arrays.
    EXPECT_EQ(live_arrays(), before);
}

// ---- the mask stage on a small fixture ------------------------------------------

// Stands in for fmincon while a test runs: records the noise parameter the
// library saved for the fit and answers with a fixed point per level.
struct FixedFits {
    // The registry takes a plain function pointer, which can't carry state, so the state is
    // static. Before each denoise call s1 must be cleared and answers must hold at least one entry
    // per level.
    static inline std::vector<double> s1;
    static inline std::vector<std::array<double, 2>> answers;
    static void fmincon(int, mxArray* plhs[], int, mxArray*[]) {
        std::vector<mxArray*> saved = load_mat_named("minimiza2.mat", {"s1"});
        s1.push_back(saved[0]->widened_real()[0]);
        // load_mat_named hands over raw arrays, and this function has to destroy them itself.
        for (mxArray* a : saved) destroy(a);
        // The size of s1 serves as the call counter: after the first push it is 1, which picks
        // answers[0] for level 1.
        const std::array<double, 2> sig = answers[s1.size() - 1];
        // The fit's answer is a 1 x 2 row, which masked_details reads as the edge parameter
        // followed by the weight of the noise.
        plhs[0] = create_double(Shape(1, 2), sig);
    }
};

// A plane, column-major, 0-based.
struct Grid {
    std::size_t rows, cols;
    std::vector<double> v;
    // The coordinates are signed so that an offset such as 0 + 0 - 3 stays -3 and reads as zero;
    // an unsigned index would wrap round.
    double at(long r, long c) const {  // zero outside
        if (r < 0 || c < 0 || r >= static_cast<long>(rows) || c >= static_cast<long>(cols)) return 0;
        return v[static_cast<std::size_t>(r) + rows * static_cast<std::size_t>(c)];
    }
};

Grid plane_of(const mxArray* stack, std::size_t p) {
    const std::size_t rows = stack->shape.rows(), cols = stack->shape.cols(), n = rows * cols;
    return {rows, cols, std::vector<double>(stack->widened_real() + p * n, stack->widened_real() + (p + 1) * n)};
}

// Edge likelihoods of the levels from the transform and the fits, then the
// mask of each level applied to its details, computed sample by sample.
std::pair<std::vector<Grid>, std::vector<Grid>> masked_details(const mxArray* ch, const mxArray* cv, std::size_t N) {
    std::vector<Grid> h, c, mag, ang, like;
    // Plane 0 of the stacks is skipped. Level j is stored at index j - 1 in all the vectors below.
    for (std::size_t j = 1; j <= N; ++j) {
        h.push_back(plane_of(ch, j));
        c.push_back(plane_of(cv, j));
        Grid m = h.back(), a = h.back();
        for (std::size_t e = 0; e < m.v.size(); ++e) {
            m.v[e] = std::sqrt(h.back().v[e] * h.back().v[e] + c.back().v[e] * c.back().v[e]);
            // atan2 keeps the full range from -pi to pi and gives 0 where both details are 0.
            a.v[e] = std::atan2(h.back().v[e], c.back().v[e]);
        }
        mag.push_back(m);
        ang.push_back(a);
    }
    for (std::size_t i = 0; i < N; ++i) {
        Grid l = mag[i];
        const double most = *std::max_element(l.v.begin(), l.v.end());
        const double s1 = FixedFits::s1[i], sig2 = FixedFits::answers[i][0], pn = FixedFits::answers[i][1],
                     ped = 1 - pn;
        for (double& v : l.v) {
            const double u = v / most;
            const double pnoise = (u / s1) * std::exp((-(u * u)) / (2 * s1));
            const double pedge = (u / sig2) * std::exp((-(u * u)) / (2 * sig2));
            // This is 1 minus the probability that the magnitude is noise. At u = 0 both densities
            // are 0, and the 1e-20 turns 0 / 0 into 0, so the likelihood is 1; the mask then
            // scales a detail that is 0 anyway.
            v = 1 - (pn * pnoise) / ((pn * pnoise + ped * pedge) + 1e-20);
        }
        like.push_back(l);
    }
    double t[7], sum = 0;
    // The weights are exp(-d * d / 28) for distance d from the centre, from 1 down to about 0.725
    // at d = 3. Divided by their sum of about 6.11 they become 0.164 and 0.119, so a flat mask
    // keeps its height away from the border.
    for (int k = 0; k < 7; ++k) sum += t[k] = std::exp((-((k - 3.0) * (k - 3.0)) / 4) / 7);
    for (double& e : t) e /= sum;
    // There is one multiplier per level, so N may be at most 7 here.
    const double mult[] = {1.5, 1.3, 1, 1, 1, 1, 1};
    std::vector<Grid> out_h = h, out_c = c;
    // The levels are independent of each other, as like and ang are not changed in this loop.
    // Stopping at i = 0 keeps the unsigned counter from wrapping.
    for (std::size_t i = N; i >= 1; --i) {
        // With N = 4, level 1 combines levels 1 to 3, level 2 combines 2 to 4, level 3 combines 3
        // and 4, and level 4 stands alone.
        const std::size_t mi = std::min(i + 2, N);
        Grid mask = like[i - 1];
        for (std::size_t e = 0; e < mask.v.size(); ++e) {
            if (i < N) {
                double S = 0;
                // A harmonic mean lets one low level pull the mask down: likelihoods 1, 1 and 0.1
                // give 3 / 12 = 0.25, where the plain mean is 0.7. The 1e-10 avoids a division by
                // 0.
                for (std::size_t k = i; k <= mi; ++k) S += 1 / (1e-10 + like[k - 1].v[e]);
                mask.v[e] = static_cast<double>(mi - i + 1) / S;
            }
            mask.v[e] *= mult[i - 1];
        }
        // The result goes into a copy because the kernels must read neighbours that have not been
        // smoothed yet.
        Grid smoothed = mask;
        const Grid& theta = ang[i - 1];
        // The coarsest level is compared with itself, so its phase factor is cos(0) = 1.
        const Grid& coarser = ang[std::min(i + 1, N) - 1];
        for (long col = 0; col < static_cast<long>(mask.cols); ++col)
            for (long r = 0; r < static_cast<long>(mask.rows); ++r) {
                const std::size_t e = static_cast<std::size_t>(r) + mask.rows * static_cast<std::size_t>(col);
                const double a = theta.v[e];
                double m0 = 0, m45 = 0, m90 = 0, m135 = 0;
                // Each sum runs the kernel along one direction through (r, col): the row, the
                // column and the two diagonals. The kernel is symmetric, so correlation and
                // convolution agree.
                for (long k = 0; k < 7; ++k) {
                    m0 += t[k] * mask.at(r, col + k - 3);
                    m90 += t[k] * mask.at(r + k - 3, col);
                    m135 += t[k] * mask.at(r + k - 3, col + k - 3);
                    m45 += t[k] * mask.at(r + k - 3, col - k + 3);
                }
                double value = 0;
                // These are separate tests rather than a chain, because the bands overlap
                // slightly: 0.785398 - 0.3927 = 0.392698 is below 0.3927. An angle between the two
                // gets the sum of both directions.
                if (std::abs(a) <= 0.3927) value += m0;
                if (std::abs(a - 0.785398) < 0.3927) value += m45;
                if (std::abs(a) >= 1.178097) value += m90;
                if (std::abs(a + 0.785398) < 0.3927) value += m135;
                // The absolute value treats opposite directions as consistent; a detail at right
                // angles to the coarser level is suppressed.
                smoothed.v[e] = value * std::abs(std::cos(a - coarser.v[e]));
            }
        for (std::size_t e = 0; e < mask.v.size(); ++e) {
            out_h[i - 1].v[e] = smoothed.v[e] * h[i - 1].v[e];
            out_c[i - 1].v[e] = smoothed.v[e] * c[i - 1].v[e];
        }
    }
    return {out_h, out_c};
}

// With the fits fixed, the library's result is the inverse transform of the
// details masked sample by sample: the harmonic means of up to three levels,
// the multipliers, the four oriented kernels with zero outside the plane and
// the overlapping bands, and the phase consistency with the next level.
TEST_F(Denoise, TheMaskStageScalesEveryDetailAsTheSampleBySampleMaskDoes) {
    // The real fmincon is copied before the replacement is registered, and the destructor puts it
    // back even when an assertion leaves the test early. Otherwise later tests would run with the
    // fixed answers.
    struct Restore {
        RegisteredFunction real;
        ~Restore() { register_function(real); }
    } restore{*find_function("fmincon")};
    register_function({"fmincon", &FixedFits::fmincon, -1, -1, false});
    for (std::size_t N : {1u, 2u, 4u}) {
        FixedFits::s1.clear();
        FixedFits::answers = {{{0.30, 0.70}}, {{0.20, 0.55}}, {{0.45, 0.35}}, {{0.10, 0.90}}};
        Array x = noisy(31, 34, 9);  // padded: 33 x 36, enough for four levels
        Call y = denoise(x.get(), static_cast<double>(N));
        ASSERT_TRUE(y.ok) << y.message;
        // masked_details reads one recorded parameter per level, so the number is asserted before
        // it is called.
        ASSERT_EQ(FixedFits::s1.size(), N);

        // The same transform of the padded image, then the masked details, then the inverse.
        Array one = row({1, 1}), replicate = text("replicate"), p = zeros({0, 0}), n = scalar(static_cast<double>(N));
        Call padded = call("padarray", 1, {x.get(), one.get(), replicate.get()});
        Call t = call("maltrans2d", 3, {padded[0], p.get(), n.get()});
        ASSERT_TRUE(t.ok) << t.message;
        auto [mh, mc] = masked_details(t[1], t[2], N);
        const std::size_t rows = 33, cols = 36, plane = rows * cols;
        Array ca = zeros({rows, cols, N + 1}), ch = zeros({rows, cols, N + 1}), cv = zeros({rows, cols, N + 1});
        // Of the approximation only plane N is filled and the finer ones stay 0, so finer
        // structure in the inverse has to come from the masked details.
        std::copy_n(t[0]->widened_real() + N * plane, plane, ca->re->data() + N * plane);
        for (std::size_t j = 1; j <= N; ++j) {
            std::copy(mh[j - 1].v.begin(), mh[j - 1].v.end(), ch->re->data() + j * plane);
            std::copy(mc[j - 1].v.begin(), mc[j - 1].v.end(), cv->re->data() + j * plane);
        }
        Call back = call("invmaltrans2d", 1, {ca.get(), ch.get(), cv.get(), n.get()});
        ASSERT_TRUE(back.ok) << back.message;
        std::size_t differ = 0;
        // The inverse still has the padding, so pixel (0, 0) of the result is compared with (1, 1)
        // of the 33 x 36 plane, which is index 1 + 33 = 34.
        for (std::size_t c = 0; c < 34; ++c)
            for (std::size_t r = 0; r < 31; ++r)
                differ += y[0]->widened_real()[r + 31 * c] != back[0]->widened_real()[(r + 1) + rows * (c + 1)];
        EXPECT_EQ(differ, 0u) << "N = " << N;
    }
}

// ---- the mask stage's kernels and classes, as the run-time computes them -----

TEST(MaskStage, ZeroExtensionLowersTheBorderAndTwoBandsOverlapAtTheirEdge) {
    library();
    std::vector<double> t(7);
    double sum = 0;
    for (int k = 0; k < 7; ++k) sum += t[k] = std::exp((-std::pow(k + 1 - 4.0, 2) / 4) / 7);
    for (double& e : t) e /= sum;
    Array kernel = hold(create_double(Shape(1, 7), t));
    Array ones = image(5, 12, [](std::size_t, std::size_t) { return 1.0; });
    Array same = text("same");
    Array smoothed = hold(mlfConv2(ones.get(), kernel.get(), same.get(), nullptr));
    // The kernel reaches three columns to each side. At column 0 only four of its seven weights
    // fall on ones, 0.58 in all; column 1 gets five, column 2 six, and from column 3 on the sum is
    // 1.
    const double expected[] = {0.58, 0.74, 0.88, 1, 1, 1, 1, 1, 1, 0.88, 0.74, 0.58};
    for (std::size_t c = 0; c < 12; ++c) EXPECT_NEAR(smoothed->widened_real()[2 + 5 * c], expected[c], 0.01) << c;
    // The corner has the same sum as the rest of the border column, because a kernel one row high
    // doesn't lose anything at the top edge.
    EXPECT_NEAR(smoothed->widened_real()[0], t[3] + t[4] + t[5] + t[6], 1e-15);

    // theta = 0.3927 is in a0 (|theta| <= 0.3927) and in a45 (|theta - 0.785398| < 0.3927);
    // theta = pi is in a90 alone.
    Array theta = row({0.3927, std::numbers::pi});
    Array band = scalar(0.3927), diagonal = scalar(0.785398), steep = scalar(1.178097);
    Array a0 = hold(mclLe(mlfAbs(theta.get()), band.get()));
    Array a45 = hold(mclLt(mlfAbs(mclMinus(theta.get(), diagonal.get())), band.get()));
    Array a135 = hold(mclLt(mlfAbs(mclPlus(theta.get(), diagonal.get())), band.get()));
    Array a90 = hold(mclGe(mlfAbs(theta.get()), steep.get()));
    EXPECT_EQ(values(a0.get()), (std::vector<double>{1, 0}));
    EXPECT_EQ(values(a45.get()), (std::vector<double>{1, 0}));
    EXPECT_EQ(values(a135.get()), (std::vector<double>{0, 0}));
    EXPECT_EQ(values(a90.get()), (std::vector<double>{0, 1}));
}

// ---- an exchange file that cannot be written ---------------------------------

struct Unwritable {
    const char* what;
    // Makes the current directory (dir) unusable for the exchange file; false
    // when this machine does not let it.
    bool (*prepare)(const fs::path& dir);
};

// GoogleTest finds this function by the parameter's type and prints the name instead of the bytes
// of the pointers.
void PrintTo(const Unwritable& u, std::ostream* os) { *os << u.what; }

// Reading and entering stay allowed, so creating the file is what has to fail.
bool read_only_folder(const fs::path& dir) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    return access(dir.c_str(), W_OK) != 0;  // root writes anyway
}
// fs::remove deletes a directory only when it is empty, so this has to run before anything is
// written there.
bool removed_folder(const fs::path& dir) { return fs::remove(dir); }
bool name_taken_by_a_folder(const fs::path& dir) { return fs::create_directory(dir / "minimiza2.mat"); }

class UnwritableExchangeFile : public InScratchFolder, public ::testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableExchangeFile, FailsWithAClearErrorAndLeavesNoPartialFile) {
    if (!GetParam().prepare(dir_)) GTEST_SKIP() << "this machine lets the test write to a " << GetParam().what;
    // The temporary image lives until the end of this full expression, so its pointer stays valid
    // for the whole call.
    Call c = denoise(noisy(30, 30, 4).get(), 2);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.identifier, "wavedenoise:fileError");
    EXPECT_NE(c.message.find("Unable to write file 'minimiza2.mat'"), std::string::npos) << c.message;
    std::error_code ec;
    // The folder may have been removed by the case itself; then there is nothing to list, and
    // iterating over it would throw.
    if (fs::exists(dir_, ec)) {
        // The write permission comes back here, since a folder without it can't be emptied
        // afterwards.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& e : fs::directory_iterator(dir_))
            EXPECT_TRUE(e.path().filename() == "minimiza2.mat" && e.is_directory()) << "left behind: " << e.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Denoise, UnwritableExchangeFile,
                         testing::Values(Unwritable{"read-only folder", read_only_folder},
                                         Unwritable{"removed folder", removed_folder},
                                         Unwritable{"folder named minimiza2.mat", name_taken_by_a_folder}),
                         [](const testing::TestParamInfo<Unwritable>& p) {
                             std::string name = p.param.what;
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so the last case becomes folder_named_minimiza2_mat. The cast is
                             // needed because isalnum is undefined for negative values of char.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return name;
                         });

}  // namespace
}  // namespace wd::test
