// The C++ API in the build tree: images in and out, the functions by name,
// errors, working folders, the generator's seed and calls from threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/scratch_folder.h"
#include "wavedenoise/wavedenoise.hpp"

namespace fs = std::filesystem;
using wavedenoise::Array;
using wavedenoise::Image;

namespace {

// A noisy picture with edges: a bright disc and a ramp, plus noise.
std::vector<double> picture(std::size_t rows, std::size_t cols, int channels, unsigned noise_seed = 3) {
    // A fixed seed makes equal arguments give equal pictures within a run, so tests can build an
    // input twice and compare results. No test compares pixels with stored numbers, only with
    // other results of the same run.
    std::mt19937 gen(noise_seed);
    std::normal_distribution<double> noise(0.0, 12.0);
    std::vector<double> v(rows * cols * static_cast<std::size_t>(channels));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            for (int k = 0; k < channels; ++k) {
                // The disc is centred at half the rows but a third of the columns, so the picture
                // is not symmetric and mixing up rows and columns changes it. Its radius is the
                // square root of 120, about 11 pixels.
                const double dr = static_cast<double>(r) - static_cast<double>(rows) / 2.0;
                const double dc = static_cast<double>(c) - static_cast<double>(cols) / 3.0;
                // Each channel is 20 brighter than the one before. Outside the disc, column 50 of
                // channel 2 is 60 + 50 + 40 = 150 before noise.
                const double clean = (dr * dr + dc * dc < 120.0 ? 200.0 : 60.0) + static_cast<double>(c) + 20.0 * k;
                // Samples are row by row with the channels of a pixel side by side. Rounding and
                // clamping leave whole numbers from 0 to 255, which the callers rely on when they
                // narrow to uint8 without loss.
                v[(r * cols + c) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(k)] =
                    std::clamp(std::round(clean + noise(gen)), 0.0, 255.0);
            }
    return v;
}

Image grey8(std::size_t rows, std::size_t cols) {
    const std::vector<double> v = picture(rows, cols, 1);
    return Image(rows, cols, std::vector<std::uint8_t>(v.begin(), v.end()));
}

// The same image as a host array: column-major uint8.
Array as_array(const Image& img) {
    // Image runs along rows, the host array down columns, so the index is r + c * rows: in a 37 x
    // 52 image, pixel (2, 1) goes to 2 + 1 * 37 = 39. Only channel 0 fits this layout, so the
    // input must be a grey image.
    std::vector<double> cm(img.rows() * img.cols());
    for (std::size_t r = 0; r < img.rows(); ++r)
        for (std::size_t c = 0; c < img.cols(); ++c) cm[r + c * img.rows()] = img.at(r, c);
    return Array(Array::Class::uint8, {img.rows(), img.cols()}, cm);
}

// Each test with TMPDIR and the current folder empty folders of its own.
class ApiTest : public wd::test::ScratchTest {
protected:
    // The base class goes first because root() is read right after it, and both folders must exist
    // before the process moves into one and TMPDIR names the other.
    void SetUp() override {
        ScratchTest::SetUp();
        root_ = root();
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "cwd");
        in_cwd_.emplace(root_ / "cwd");
        tmpdir_.emplace("TMPDIR", (root_ / "tmp").string());
    }
    // The scoped objects end in the reverse order of SetUp, and before the base class does its own
    // teardown, so neither outlasts the test's folder set-up.
    void TearDown() override {
        tmpdir_.reset();
        in_cwd_.reset();
        ScratchTest::TearDown();
    }
    // fs::is_empty throws if the path does not exist, so a folder that has been deleted fails the
    // test instead of counting as empty.
    bool empty_dir(const fs::path& p) const { return fs::is_empty(p); }

    fs::path root_;
    // These are optional so that they can be built in SetUp, once the folders exist, and ended at
    // a chosen point in TearDown rather than with the fixture object.
    std::optional<wd::test::ScopedCurrentPath> in_cwd_;
    std::optional<wd::test::ScopedEnvironment> tmpdir_;
};

}  // namespace

TEST_F(ApiTest, DenoiseAgreesWithTheFunctionCalledByNameOnANonSquareImage) {
    // With 37 rows and 52 columns, a swap of the two shows up in the size checks or in the pixel
    // comparison below.
    const Image in = grey8(37, 52);
    const Image out = wavedenoise::denoise(in, 3);
    ASSERT_EQ(out.rows(), 37u);
    ASSERT_EQ(out.cols(), 52u);
    EXPECT_EQ(out.sample(), wavedenoise::Sample::uint8);

    const std::vector<Array> y = wavedenoise::call("wavedenoise", {as_array(in), Array::scalar(3)});
    ASSERT_EQ(y.size(), 1u);
    ASSERT_EQ(y[0].cls(), Array::Class::uint8);
    ASSERT_EQ(y[0].dims(), (std::vector<std::size_t>{37, 52}));
    // The two results store pixels in different orders, so they are compared by coordinates and
    // not as flat vectors.
    for (std::size_t r = 0; r < 37; ++r)
        for (std::size_t c = 0; c < 52; ++c) ASSERT_EQ(out.at(r, c), y[0](r, c)) << r << "," << c;
    // Without this check, two calls that both returned the input unchanged would agree and pass.
    EXPECT_NE(out, Image(37, 52, std::vector<std::uint8_t>(in.pixels<std::uint8_t>())));  // it did denoise
}

// The same picture in every sample type, each mapping exactly onto the
// 8-bit one: each result is the 8-bit result on its type's own scale.
TEST_F(ApiTest, EverySampleTypeComesBackInItsOwnTypeAndRange) {
    const Image in = grey8(31, 33);
    const std::vector<std::uint8_t>& v = in.pixels<std::uint8_t>();
    wavedenoise::Options o;
    o.levels = 2;
    // This 8-bit result is the reference from which all the expected images below are built. It
    // must differ from the input, or the cases would also pass for a denoiser that does nothing.
    const std::vector<std::uint8_t> y = wavedenoise::denoise(in, o).pixels<std::uint8_t>();
    ASSERT_NE(y, v);
    // The element type of the vector is whatever the lambda returns, so the casts in the lambdas
    // decide which sample type the Image gets.
    auto each = [](const std::vector<std::uint8_t>& b, auto f) {
        std::vector<decltype(f(0))> out;
        for (std::uint8_t x : b) out.push_back(f(x));
        return out;
    };
    struct Case {
        const char* name;
        Image image;
        // Empty means that data_range stays unset and the type's own scale applies: 255 * 257 =
        // 65535 for uint16, and 1 for floating point. A value is needed when white lies elsewhere,
        // as in 255 * 4 = 1020.
        std::optional<double> range;
        Image want;
    };
    const std::size_t r = in.rows(), c = in.cols();
    const std::vector<Case> cases = {
        {"uint16",
         Image(r, c, each(v, [](int x) { return std::uint16_t(x * 257); })),
         {},
         Image(r, c, each(y, [](int x) { return std::uint16_t(x * 257); }))},
        {"uint16 of 4 * v on 0..1020", Image(r, c, each(v, [](int x) { return std::uint16_t(x * 4); })), 1020.0,
         Image(r, c, each(y, [](int x) { return std::uint16_t(x * 4); }))},
        {"float on 0..1",
         Image(r, c, each(v, [](int x) { return float(x / 255.0); })),
         {},
         Image(r, c, each(y, [](int x) { return float(x / 255.0); }))},
        {"double on 0..1",
         Image(r, c, each(v, [](int x) { return x / 255.0; })),
         {},
         Image(r, c, each(y, [](int x) { return x / 255.0; }))},
        {"double on 0..255", Image(r, c, each(v, [](int x) { return double(x); })), 255.0,
         Image(r, c, each(y, [](int x) { return double(x); }))},
    };
    for (const Case& k : cases) {
        // The same Options object serves every case, so the range is assigned even when empty;
        // otherwise the 1020 of one case would carry over to the next.
        o.data_range = k.range;
        const Image got = wavedenoise::denoise(k.image, o);
        EXPECT_EQ(got.sample(), k.image.sample()) << k.name;
        // The comparison is exact, with no tolerance: the scaling into and out of the denoiser
        // must not move a single sample off the mapped 8-bit result.
        EXPECT_EQ(got, k.want) << k.name;
    }
}

TEST_F(ApiTest, AlphaPassesThroughAndValuesOutsideTheRangeSaturate) {
    const std::size_t rows = 30, cols = 32;
    std::vector<double> rgba = picture(rows, cols, 4);
    for (std::size_t i = 0; i < rows * cols; ++i) {
        for (int k = 0; k < 3; ++k) rgba[i * 4 + static_cast<std::size_t>(k)] /= 255.0;
        // Alpha climbs from -0.25 at the first pixel through 0.5 at pixel 480 of 960 to just under
        // 1.25. It leaves 0..1 at both ends, so clamping or rescaling it would show.
        rgba[i * 4 + 3] = -0.25 + 1.5 * static_cast<double>(i) / (rows * cols) + 1e-12;  // any value, as it is
    }
    std::vector<double> wild = rgba, clipped = rgba;
    for (std::size_t i = 0; i < 40; ++i) {
        // The first 40 pixels get a red far below the range and the last 40 a green far above it.
        // The clipped copy holds the nearest end of 0..1 in the same places, and the rest is
        // identical.
        wild[i * 4] = -3.0, clipped[i * 4] = 0.0;
        wild[(rows * cols - 1 - i) * 4 + 1] = 7.5, clipped[(rows * cols - 1 - i) * 4 + 1] = 1.0;
    }
    const Image out = wavedenoise::denoise(Image(rows, cols, wild, 4), 1);
    for (std::size_t i = 0; i < rows * cols; ++i) ASSERT_EQ(out.pixels<double>()[i * 4 + 3], rgba[i * 4 + 3]) << i;
    // Equal results mean that a value outside the range acts exactly like the end of the range,
    // also on its neighbours: -3 does not darken them more than 0 does.
    EXPECT_EQ(out, wavedenoise::denoise(Image(rows, cols, clipped, 4), 1));
}

TEST_F(ApiTest, AutomaticLevelsAreTheDefaultAndFollowTheNoise) {
    const Image in = grey8(64, 80);  // noise of sigma 12: one level
    wavedenoise::Outcome outcome;
    const Image y = wavedenoise::denoise(in, {}, &outcome);
    EXPECT_TRUE(outcome.automatic);
    EXPECT_EQ(outcome.levels, 1);
    EXPECT_FALSE(outcome.nearly_clean);
    // The reported noise is on the scale of the input's own samples, so it can be compared
    // directly with estimate_noise and with the sigma of 12 used to make the picture.
    EXPECT_NEAR(outcome.noise, wavedenoise::estimate_noise(in), 1e-12);
    // The band of 3 either side of 12 leaves room for the estimate to be drawn off by the disc's
    // edge, the ramp and the clamping at 255.
    EXPECT_GT(outcome.noise, 9.0);
    EXPECT_LT(outcome.noise, 15.0);
    EXPECT_EQ(y, wavedenoise::denoise(in, 1));
    // On 0..1 the estimate is on 0..1 too, and the choice the same.
    std::vector<double> unit;
    for (std::uint8_t v : in.pixels<std::uint8_t>()) unit.push_back(v / 255.0);
    EXPECT_NEAR(wavedenoise::estimate_noise(Image(64, 80, unit)), outcome.noise / 255.0, 1e-12);

    std::vector<std::uint8_t> ramp(64 * 80);
    // i % 80 is the column, so every row runs 0, 3, 6 up to 79 * 3 = 237. That fits a byte and
    // holds no noise at all.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i % 80 * 3);
    // The same Outcome is passed again, so the checks below also show that a call replaces what an
    // earlier one left there.
    wavedenoise::denoise(Image(64, 80, ramp), {}, &outcome);
    EXPECT_TRUE(outcome.nearly_clean);
    EXPECT_EQ(outcome.levels, 1);
    // Nothing is compared here: the line holds if the empty braces pick one overload and a given
    // level count on a clean ramp does not throw.
    wavedenoise::denoise(Image(64, 80, ramp), 2, {});
}

TEST_F(ApiTest, SeedFixesTheResult) {
    // Large enough that each level's sample is a random subset of the pixels.
    const Image in = grey8(150, 160);
    // The first call of the test serves as the reference; a second identical call must match it,
    // so no generator state may carry over from call to call.
    const Image fresh = wavedenoise::denoise(in, 3);
    EXPECT_EQ(wavedenoise::denoise(in, 3), fresh) << "every call starts from the same state";
    wavedenoise::Options o;
    // 5489 is also the default seed of std::mt19937. Giving it explicitly must match leaving the
    // seed unset.
    o.seed = 5489u;
    EXPECT_EQ(wavedenoise::denoise(in, 3, o), fresh) << "unset is a freshly started host";
    o.seed = 12345u;
    const Image other = wavedenoise::denoise(in, 3, o);
    EXPECT_EQ(wavedenoise::denoise(in, 3, o), other);
    // This can hold only where the seed affects which pixels are sampled, so shrinking the image
    // above could make the two seeds agree.
    EXPECT_NE(other, fresh);
}

TEST_F(ApiTest, ColourChannelsInTurnAlphaPassedThrough) {
    const std::size_t rows = 33, cols = 35;
    const std::vector<double> rgba = picture(rows, cols, 4);
    const Image in(rows, cols, std::vector<std::uint8_t>(rgba.begin(), rgba.end()), 4);
    const Image out = wavedenoise::denoise(in, 2);
    ASSERT_EQ(out.channels(), 4);

    // Channel 0 sees the generator's fresh state, like a grey image alone.
    std::vector<std::uint8_t> red(rows * cols);
    // Every fourth sample, starting at 0, is channel 0. The values are whole numbers from 0 to
    // 255, so the cast loses nothing.
    for (std::size_t i = 0; i < rows * cols; ++i) red[i] = static_cast<std::uint8_t>(rgba[i * 4]);
    const Image red_alone = wavedenoise::denoise(Image(rows, cols, red), 2);
    // A single pixel may keep its value after denoising, so the flag gathers over the whole image
    // and only one changed pixel is required.
    bool green_changed = false;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            // Only channel 0 can be compared with a separate grey run: the later colour channels
            // follow it in the same call, so their starting state need not be the fresh one.
            ASSERT_EQ(out.at(r, c, 0), red_alone.at(r, c));
            ASSERT_EQ(out.at(r, c, 3), in.at(r, c, 3));
            green_changed |= out.at(r, c, 1) != in.at(r, c, 1);
        }
    EXPECT_TRUE(green_changed);
}

TEST_F(ApiTest, BadArgumentsSayWhatToDo) {
    const Image in = grey8(20, 20);
    std::vector<double> nan_at_3_4 = picture(20, 20, 3);
    // Scaling to 0..1 puts the doubles in their default range, leaving the NaN as the only thing
    // wrong with this image.
    for (double& x : nan_at_3_4) x /= 255.0;
    // Row 3, column 4, channel 2 is sample (3 * 20 + 4) * 3 + 2 = 194; the expected message must
    // turn that back into the same row, column and channel.
    nan_at_3_4[(3 * 20 + 4) * 3 + 2] = std::nan("");
    // With a 64-bit size_t, 2^32 * 2^32 wraps to 0, which would match the empty sample vectors
    // passed below. The cases therefore need the product checked for overflow, not just compared
    // with the vector's size.
    const std::size_t huge = std::size_t{1} << 32;
    wavedenoise::ImageView broadcast = in.view();
    broadcast.rows = broadcast.cols = 20000;
    // With both strides 0, every one of the 400 million pixels reads the same sample of the small
    // image, so the view claims a huge size without using the memory.
    broadcast.row_stride = broadcast.col_stride = 0;
    wavedenoise::Options threads;
    threads.threads = 2000;
    wavedenoise::Options range;
    range.data_range = -1.0;
    wavedenoise::Options one_level;
    // The level count is valid and fixed, so the broadcast view is turned down for its size and
    // not for its options.
    one_level.levels = 1;
    wavedenoise::Options nan_range;
    nan_range.data_range = std::nan("");
    struct Case {
        const char* name;
        std::function<void()> f;
        // This says which catch block below must receive the exception: std::invalid_argument,
        // std::out_of_range or wavedenoise::Error.
        enum { invalid, range_error, error } kind;
        std::string text;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"levels 0", [&] { wavedenoise::denoise(in, 0); }, Case::invalid,
         "0 levels is out of range; use 1 to 7 levels"},
        {"levels 8", [&] { wavedenoise::denoise(in, 8); }, Case::invalid, "8 levels is out of range"},
        {"levels -1", [&] { wavedenoise::denoise(in, -1); }, Case::invalid, "-1 levels is out of range"},
        {"levels text", [] { wavedenoise::parse_levels("3.5"); }, Case::invalid, "'3.5' is not a number of levels"},
        {"seed text", [] { wavedenoise::parse_seed("4294967296"); }, Case::invalid, "'4294967296' is not a seed"},
        {"too small", [] { wavedenoise::denoise(grey8(10, 40), 3); }, Case::invalid,
         "the image is 10 x 40 pixels (rows x columns); it needs at least 15 x 15 pixels for 3 levels; use fewer "
         "levels (2 fits)"},
        {"empty", [] { wavedenoise::denoise(Image(), 1); }, Case::invalid, "the image is empty (0 x 0 pixels)"},
        {"threads", [&] { wavedenoise::denoise(in, threads); }, Case::invalid, "threads: 2000 is not a number"},
        {"data range", [&] { wavedenoise::denoise(in, range); }, Case::invalid, "data_range: -1 is not a scale"},
        {"data range NaN", [&] { wavedenoise::denoise(in, nan_range); }, Case::invalid, "data_range: nan"},
        {"NaN pixel", [&] { wavedenoise::denoise(Image(20, 20, nan_at_3_4, 3), 1); }, Case::invalid,
         "the image holds NaN at row 3, column 4, channel 2; the denoiser takes finite values only"},
        {"samples", [] { Image(2, 3, std::vector<std::uint8_t>(5)); }, Case::invalid, "has 6 samples, not 5"},
        {"channels", [] { Image(2, 2, std::vector<double>(20), 5); }, Case::invalid, "1 to 4 channels"},
        {"size overflow", [&] { Image(huge, huge, std::vector<std::uint16_t>{}); }, Case::invalid,
         "more samples than memory can address"},
        {"grey channel 7", [&] { in.at(0, 0, 7); }, Case::range_error, "channel 7 is outside"},
        {"row 20", [&] { in.at(20, 0); }, Case::range_error, "pixel (20, 0)"},
        {"type", [&] { in.pixels<double>(); }, Case::invalid, "the image holds uint8 samples, not float64"},
        {"broadcast view", [&] { wavedenoise::denoise(broadcast, one_level); }, Case::error,
         "the image is 20000 x 20000 pixels (rows x columns); denoising it with 1 level needs about"},
        {"array values",
         [] {
             Array(Array::Class::double_, {2, 3}, {1, 2});
         },
         Case::invalid, "hold 6 values, not 2"},
        {"array overflow",
         [&] {
             Array(Array::Class::double_, {huge, huge}, {});
         },
         Case::invalid, "more values than memory can address"},
        {"huge array",
         [&] {
             // 100000 * 100000 values of 8 bytes are 8e10 bytes; divided by 2^30 that is the 74.5
             // GB in the expected message.
             Array::zeros(Array::Class::double_, {100000, 100000});
         },
         Case::error, "an array of 10000000000 values needs about 74.5 GB of memory"},
        {"logical",
         [] {
             wavedenoise::call("touint", {Array(Array::Class::logical, {1, 1}, {2})});
         },
         Case::invalid, "input 1: a logical array holds only 0 and 1"},
        {"char",
         [] {
             wavedenoise::call("touint", {Array(Array::Class::char_, {1, 1}, {1.5})});
         },
         Case::invalid, "input 1: a char array holds UTF-16 code units"},
        {"nargout -1", [] { wavedenoise::call("touint", {Array::scalar(1)}, -1); }, Case::invalid,
         "nargout: -1 is out of range; ask for 0 to 64 outputs"},
        {"nargout 65", [] { wavedenoise::call("touint", {Array::scalar(1)}, 65); }, Case::invalid, "nargout: 65"},
        {"element", [] { Array::scalar(1)(0, 1); }, Case::range_error, "element (0, 1, 0) is outside the array"},
    };
    ::setenv("WAVEDENOISE_MEMORY_AVAILABLE", "2000000000", 1);
    // The loop uses EXPECT and ADD_FAILURE, never ASSERT: a fatal check would return from the test
    // with the environment variable still set, and would hide the cases after it.
    for (const Case& c : cases) {
        try {
            c.f();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::invalid_argument& e) {
            // The two standard types are siblings under std::logic_error, so neither handler can
            // catch the other's exception, and a case that throws the wrong type fails here on its
            // kind.
            EXPECT_EQ(c.kind, Case::invalid) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.kind, Case::range_error) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        } catch (const wavedenoise::Error& e) {
            EXPECT_EQ(c.kind, Case::error) << c.name;
            // Both cases of kind error are memory refusals, so the identifier is fixed here. A
            // case with another identifier would need its own field in Case.
            EXPECT_EQ(e.identifier(), "wavedenoise:outOfMemory") << c.name;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
    }
    ::unsetenv("WAVEDENOISE_MEMORY_AVAILABLE");
}

// A call that cannot have the memory is refused before it takes any.
TEST_F(ApiTest, MemoryIsCheckedBeforeAnyIsTaken) {
    // ru_maxrss is the highest resident size so far and never falls, so the difference between two
    // readings is how far the calls in between pushed the peak up.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const std::vector<std::uint8_t> one(1, 9);
    // The view points into a vector of one byte, which must outlive it. Setting the strides to 0
    // afterwards keeps every read on that byte.
    wavedenoise::ImageView v = wavedenoise::ImageView::interleaved(one.data(), 20000, 20000);
    v.row_stride = v.col_stride = 0;
    wavedenoise::Options o;
    o.levels = 1;
    ::setenv("WAVEDENOISE_MEMORY_AVAILABLE", "8000000000", 1);
    EXPECT_THROW(wavedenoise::denoise(v, o), wavedenoise::Error);
    // The strides stay 0, so enlarging the view to 900 million pixels still reads only the one
    // byte.
    v.rows = v.cols = 30000;
    EXPECT_THROW(wavedenoise::estimate_noise(v), wavedenoise::Error);
    ::unsetenv("WAVEDENOISE_MEMORY_AVAILABLE");
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in kB, so the limit is 100 MB. Even one byte per pixel of the 20000 x
    // 20000 view would be about 390000 kB, well above it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "kB taken before the refusal";
}

TEST_F(ApiTest, ComplexArraysGoThroughCallIntact) {
    std::vector<double> re(16), im(16);
    // The real parts run 0 to 15 and the imaginary parts -3 to 27, so a swapped or dropped part
    // changes the result.
    for (std::size_t i = 0; i < re.size(); ++i)
        re[i] = static_cast<double>(i), im[i] = 2.0 * static_cast<double>(i) - 3.0;
    const Array z({1, 16}, re, im);
    const auto both = wavedenoise::call("lixo", {z, Array::string("db1")}, 2);
    const auto real = wavedenoise::call("lixo", {Array(Array::Class::double_, {1, 16}, re), Array::string("db1")}, 2);
    const auto imag = wavedenoise::call("lixo", {Array(Array::Class::double_, {1, 16}, im), Array::string("db1")}, 2);
    for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_TRUE(both[k].complex());
        // The complex call must equal two separate real calls, one per part. The imaginary part is
        // therefore compared with the real() of the second call, whose input was im as plain
        // doubles.
        EXPECT_EQ(both[k].real(), real[k].real());
        EXPECT_EQ(both[k].imag(), imag[k].real());
    }
    // The input is 3 + 4i, and element (0, 0) of the result reads as its real part, 3.
    EXPECT_EQ(wavedenoise::call("touint", {Array({1, 1}, {3}, {4})})[0](0, 0), 3.0);
}

TEST_F(ApiTest, HostErrorsCarryIdentifierAndText) {
    struct Case {
        const char* name;
        std::vector<Array> in;
        int nargout;
        const char* identifier;
        const char* text;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"touint",
         {Array::scalar(1)},
         2,
         "wavedenoise:error",
         "Run-time Error: File: touint Line: 1 Column: 1 The function \"touint\" was called with more than the "
         "declared number of outputs (1)."},
        {"touint", {}, 1, "wavedenoise:undefinedVariable", "x"},
        {"nosuchfunction", {}, 1, "wavedenoise:undefinedFunction", "nosuchfunction"},
        {"rayfit", {Array::scalar(0.5), Array::scalar(0.5)}, 1, "wavedenoise:fileError", "minimiza2"},
    };
    // The rayfit case needs a working folder without minimiza2.mat; the fixture's fresh, empty
    // folders give it one, so it fails on the file and not on its arguments.
    for (const Case& c : cases) {
        try {
            wavedenoise::call(c.name, c.in, c.nargout);
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const wavedenoise::Error& e) {
            EXPECT_EQ(e.identifier(), c.identifier) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    // The failed calls left the library usable.
    EXPECT_EQ(wavedenoise::call("touint", {Array::scalar(300)})[0](0, 0), 255.0);
}

TEST_F(ApiTest, FunctionsByNameTakeAndGiveHostArrays) {
    // transfwav with three outputs; asked for one it returns only ca.
    std::vector<double> x(16 * 16);
    // Multiplying by 37 modulo 251 scatters whole values over 0 to 250 without a random generator:
    // i = 7 gives 259 % 251 = 8.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 37) % 251);
    const Array img(Array::Class::double_, {16, 16}, x);
    // The empty Array holds the place of the second argument so that the level count lands in the
    // third. Two levels give outputs with a third dimension of 3.
    const std::vector<Array> three = wavedenoise::call("maltrans2d", {img, Array(), Array::scalar(2)}, 3);
    ASSERT_EQ(three.size(), 3u);
    for (const Array& a : three) EXPECT_EQ(a.dims(), (std::vector<std::size_t>{16, 16, 3}));
    const std::vector<Array> back =
        wavedenoise::call("invmaltrans2d", {three[0], three[1], three[2], Array::scalar(2)}, 1);
    // The inverse gives back uint8 although the forward transform was fed doubles.
    EXPECT_EQ(back[0].cls(), Array::Class::uint8);

    const Array text = Array::string("h\xc3\xa9");
    EXPECT_EQ(text.cls(), Array::Class::char_);
    // The three UTF-8 bytes become two code units: 0xC3 0xA9 decodes to 0xE9, so the array's
    // length counts code units and not bytes.
    EXPECT_EQ(text.real(), (std::vector<double>{'h', 0xE9}));
    // Asking for 0 outputs still returns one value, so callers must not take the size of the
    // result to equal nargout.
    const std::vector<Array> none = wavedenoise::call("touint", {Array::scalar(7)}, 0);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0](0, 0), 7.0);
}

TEST_F(ApiTest, ExchangeFileGoesToThePrivateFolderOrTheOneAskedFor) {
    const Image in = grey8(20, 20);
    wavedenoise::denoise(in, 1);
    EXPECT_TRUE(empty_dir(root_ / "cwd")) << "the process's folder is not written";
    EXPECT_TRUE(empty_dir(root_ / "tmp")) << "the private folder is removed";

    wavedenoise::Options o;
    // Neither folder level exists yet, so the run has to create both before it can leave its file
    // there.
    o.workdir = root_ / "kept" / "here";
    const Image kept = wavedenoise::denoise(in, 1, o);
    EXPECT_TRUE(fs::is_regular_file(o.workdir / "minimiza2.mat"));
    EXPECT_TRUE(empty_dir(root_ / "cwd"));
    // rayfit reads the file the run left, in the same folder.
    const std::vector<Array> y = wavedenoise::call("rayfit", {Array::scalar(0.1), Array::scalar(0.6)}, 1, o);
    EXPECT_TRUE(std::isfinite(y[0](0, 0)));
    // Choosing a folder moves the exchange file but must not change a pixel.
    EXPECT_EQ(kept, wavedenoise::denoise(in, 1));

    fs::create_directories(root_ / "ro");
    fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    o.workdir = root_ / "ro";
    // Root may write into a folder whatever its permission bits say, so the refusal can be tested
    // only as another user.
    if (::geteuid() != 0) {
        try {
            wavedenoise::denoise(in, 1, o);
            ADD_FAILURE() << "wrote into a read-only folder";
        } catch (const wavedenoise::Error& e) {
            EXPECT_EQ(e.identifier(), "wavedenoise:fileError");
            EXPECT_NE(std::string(e.what()).find("choose another with Options::workdir"), std::string::npos)
                << e.what();
        }
    }
    // Write permission comes back before TearDown, so that the folder can be handled normally
    // again.
    fs::permissions(root_ / "ro", fs::perms::owner_all);
}

TEST_F(ApiTest, CallsFromThreadsRunOneAtATime) {
    // The second image uses noise seed 9 in place of 3, so a result handed to the wrong thread is
    // noticed. The lambda keeps the picture in one vector, from which both iterators come.
    const Image a = grey8(30, 30), b = Image(30, 30, [] {
                                       const std::vector<double> v = picture(30, 30, 1, 9);
                                       return std::vector<std::uint8_t>(v.begin(), v.end());
                                   }());
    // The references are made before any thread starts, so they are results of calls that ran
    // alone.
    const Image want_a = wavedenoise::denoise(a, 2), want_b = wavedenoise::denoise(b, 2);
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so the test needs no lock around it.
    std::vector<Image> got(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = wavedenoise::denoise(i % 2 ? b : a, 2); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? want_b : want_a) << i;
}

namespace {

// A photon model through Options: 16-bit counts in, 16-bit counts out, and
// the parameters used in the Outcome, given or estimated.
TEST_F(ApiTest, PhotonNoiseModelsKeepTheCountsAndTellTheParameters) {
    std::mt19937 gen(8);
    const std::size_t rows = 80, cols = 90;
    std::vector<std::uint16_t> counts(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            counts[r * cols + c] = static_cast<std::uint16_t>(
                4 * std::poisson_distribution<int>(c > cols / 2 ? 200.0 : 30.0 + static_cast<double>(r))(gen) + 50);
    const Image x(rows, cols, counts);
    struct Case {
        wavedenoise::NoiseModel model;
        // Leaving both empty asks the library to estimate them; the check on outcome.estimated
        // uses the gain alone to tell the two cases apart.
        std::optional<double> gain, offset;
        std::string said;
    };
    const Case cases[] = {
        {wavedenoise::NoiseModel::poisson, 4.0, 50.0, "poisson: gain 4, offset 50, read-out sigma 0 (given)"},
        {wavedenoise::NoiseModel::poisson_gaussian, std::nullopt, std::nullopt, "(estimated)"},
    };
    for (const Case& k : cases) {
        wavedenoise::Options o;
        o.levels = 2;
        o.noise = k.model;
        o.gain = k.gain;
        o.offset = k.offset;
        wavedenoise::Outcome outcome;
        const Image y = wavedenoise::denoise(x, o, &outcome);
        ASSERT_EQ(y.sample(), wavedenoise::Sample::uint16);
        EXPECT_NE(outcome.noise_model.find(k.said), std::string::npos) << outcome.noise_model;
        EXPECT_EQ(outcome.estimated, !k.gain.has_value());
        EXPECT_GT(outcome.gain, 0.0);
        EXPECT_EQ(outcome.levels, 2);
        // The comparison uses the same two levels without a noise model, so only the model can
        // account for the difference.
        EXPECT_NE(y, wavedenoise::denoise(x, wavedenoise::Levels(2))) << "the model made no difference";
    }
    wavedenoise::Options bad;
    // A read-out sigma with no noise model chosen is refused instead of being ignored.
    bad.read_sigma = 1.0;
    EXPECT_THROW(wavedenoise::denoise(x, bad), std::invalid_argument);
}

}  // namespace

namespace {

// A stack through the API: written page by page, counted, read page by
// page, denoised page by page (each page's result that of the page alone)
// and written again, every page in its own type.
TEST_F(ApiTest, StacksRoundTripPageByPage) {
    const fs::path file = root_ / "stack.tif", out = root_ / "out.tif";
    const Image a = grey8(40, 44);
    std::vector<std::uint16_t> wide(36 * 30);
    // The largest value is 257 * 199 + 2 = 51145, which fits 16 bits. The added i % 3 makes most
    // values no multiple of 257, so a page squeezed through 8 bits would not come back equal.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(257 * (i % 200) + i % 3);
    const Image b(36, 30, wide);
    const std::vector<double> v = picture(30, 34, 1);
    std::vector<float> f(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) f[i] = static_cast<float>(v[i] / 255.0);
    const Image c(30, 34, f);
    const std::vector<Image> pages{a, b, c};
    {
        // The writer is told the number of pages up front, gets them in order and is committed
        // last. The block ends its life before the file is read.
        wavedenoise::StackWriter w(file, pages.size());
        for (const Image& p : pages) w.add(p);
        EXPECT_EQ(w.written(), 3u);
        w.commit();
    }
    ASSERT_EQ(wavedenoise::count_pages(file), 3u);
    std::vector<Image> read;
    for (std::size_t k = 0; k < 3; ++k) read.push_back(wavedenoise::read_image(file, k));
    EXPECT_EQ(read[0], a);
    EXPECT_EQ(read[1], b);
    ASSERT_EQ(read[2].sample(), wavedenoise::Sample::float64);  // floats read back as doubles on 0..1
    // The page was written from single-precision floats, so it is compared within a tolerance and
    // not exactly.
    EXPECT_NEAR(read[2].at(5, 6), c.at(5, 6), 1e-6);
    // With several pages in the file, reading without a page index is an error; the first page is
    // not picked silently.
    EXPECT_THROW(wavedenoise::read_image(file), wavedenoise::Error);

    std::vector<wavedenoise::Outcome> outcomes;
    wavedenoise::Options two;
    two.levels = 2;
    const std::vector<Image> y = wavedenoise::denoise_stack(read, two, &outcomes);
    ASSERT_EQ(y.size(), 3u);
    ASSERT_EQ(outcomes.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // Each page must match a call of its own, so neither the generator's state nor anything
        // else may pass from one page to the next.
        EXPECT_EQ(y[k], wavedenoise::denoise(read[k], wavedenoise::Levels(2))) << "page " << k;
        EXPECT_EQ(y[k].sample(), read[k].sample()) << "page " << k;
    }
    {
        wavedenoise::StackWriter w(out, y.size());
        for (const Image& p : y) w.add(p);
        w.commit();
    }
    ASSERT_EQ(wavedenoise::count_pages(out), 3u);
    EXPECT_EQ(wavedenoise::read_image(out, 1), y[1]);

    const std::vector<Image> none;
    try {
        wavedenoise::Options three;
        three.levels = 3;
        // The first page is large enough and the second is not: three levels need 15 x 15 pixels.
        // The message counts pages from 1, while read_image takes an index from 0.
        wavedenoise::denoise_stack(std::vector<Image>{a, Image(10, 10, std::vector<std::uint8_t>(100))}, three);
        ADD_FAILURE() << "a page too small was denoised";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("page 2 of 2 of the stack is 10 x 10 pixels"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(wavedenoise::denoise_stack(none), std::invalid_argument);
}

}  // namespace
