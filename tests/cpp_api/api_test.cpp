// The C++ API in the build tree: images in and out, the functions by name,
// errors, working folders, the generator's seed and calls from threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

#include "wavedenoise/wavedenoise.hpp"

namespace fs = std::filesystem;
using wavedenoise::Array;
using wavedenoise::Image;

namespace {

// A noisy picture with edges: a bright disc and a ramp, plus noise.
std::vector<double> picture(std::size_t rows, std::size_t cols, int channels, unsigned noise_seed = 3) {
    std::mt19937 gen(noise_seed);
    std::normal_distribution<double> noise(0.0, 12.0);
    std::vector<double> v(rows * cols * static_cast<std::size_t>(channels));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            for (int k = 0; k < channels; ++k) {
                const double dr = static_cast<double>(r) - static_cast<double>(rows) / 2.0;
                const double dc = static_cast<double>(c) - static_cast<double>(cols) / 3.0;
                const double clean = (dr * dr + dc * dc < 120.0 ? 200.0 : 60.0) + static_cast<double>(c) + 20.0 * k;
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
    std::vector<double> cm(img.rows() * img.cols());
    for (std::size_t r = 0; r < img.rows(); ++r)
        for (std::size_t c = 0; c < img.cols(); ++c) cm[r + c * img.rows()] = img.at(r, c);
    return Array(Array::Class::uint8, {img.rows(), img.cols()}, cm);
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("wd-api-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "cwd");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
        const char* t = std::getenv("TMPDIR");
        old_tmpdir_ = t ? t : "";
        had_tmpdir_ = t != nullptr;
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else ::unsetenv("TMPDIR");
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
    }
    bool empty_dir(const fs::path& p) const { return fs::is_empty(p); }

    fs::path root_, old_cwd_;
    std::string old_tmpdir_;
    bool had_tmpdir_ = false;
};

}  // namespace

TEST_F(ApiTest, DenoiseAgreesWithTheFunctionCalledByNameOnANonSquareImage) {
    const Image in = grey8(37, 52);
    const Image out = wavedenoise::denoise(in, 3);
    ASSERT_EQ(out.rows(), 37u);
    ASSERT_EQ(out.cols(), 52u);
    EXPECT_EQ(out.sample(), wavedenoise::Sample::uint8);

    const std::vector<Array> y = wavedenoise::call("wavedenoise", {as_array(in), Array::scalar(3)});
    ASSERT_EQ(y.size(), 1u);
    ASSERT_EQ(y[0].cls(), Array::Class::uint8);
    ASSERT_EQ(y[0].dims(), (std::vector<std::size_t>{37, 52}));
    for (std::size_t r = 0; r < 37; ++r)
        for (std::size_t c = 0; c < 52; ++c) ASSERT_EQ(out.at(r, c), y[0](r, c)) << r << "," << c;
    EXPECT_NE(out, Image(37, 52, std::vector<std::uint8_t>(in.bytes())));  // it did denoise
}

TEST_F(ApiTest, DoubleInputGivesTheResultOfTheSameBytes) {
    const Image in = grey8(31, 33);
    const Image as_double(31, 33, std::vector<double>(in.bytes().begin(), in.bytes().end()));
    EXPECT_EQ(wavedenoise::denoise(as_double, 2), wavedenoise::denoise(in, 2));
}

TEST_F(ApiTest, SeedFixesTheResult) {
    // Large enough that each level's sample is a random subset of the pixels.
    const Image in = grey8(150, 160);
    const Image fresh = wavedenoise::denoise(in, 3);
    EXPECT_EQ(wavedenoise::denoise(in, 3), fresh) << "every call starts from the same state";
    wavedenoise::Options o;
    o.seed = 5489u;
    EXPECT_EQ(wavedenoise::denoise(in, 3, o), fresh) << "unset is a freshly started host";
    o.seed = 12345u;
    const Image other = wavedenoise::denoise(in, 3, o);
    EXPECT_EQ(wavedenoise::denoise(in, 3, o), other);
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
    for (std::size_t i = 0; i < rows * cols; ++i) red[i] = static_cast<std::uint8_t>(rgba[i * 4]);
    const Image red_alone = wavedenoise::denoise(Image(rows, cols, red), 2);
    bool green_changed = false;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            ASSERT_EQ(out.at(r, c, 0), red_alone.at(r, c));
            ASSERT_EQ(out.at(r, c, 3), in.at(r, c, 3));
            green_changed |= out.at(r, c, 1) != in.at(r, c, 1);
        }
    EXPECT_TRUE(green_changed);
}

TEST_F(ApiTest, BadArgumentsSayWhatToDo) {
    const Image in = grey8(20, 20);
    for (int levels : {0, 8, -1}) {
        try {
            wavedenoise::denoise(in, levels);
            ADD_FAILURE() << levels << " levels ran";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("use 1 to 7 levels"), std::string::npos) << e.what();
        }
    }
    try {
        wavedenoise::denoise(grey8(10, 40), 3);
        ADD_FAILURE() << "a 10-row image ran with 3 levels";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "the image is 10 x 40 pixels (rows x columns); 3 levels need at least 15 x 15; "
                     "use fewer levels (2 fits)");
    }
    EXPECT_THROW(wavedenoise::denoise(Image(), 1), std::invalid_argument);
    EXPECT_THROW(Image(2, 3, std::vector<std::uint8_t>(5)), std::invalid_argument);
    EXPECT_THROW(Image(2, 2, std::vector<double>(20), 5), std::invalid_argument);
    EXPECT_THROW(Array(Array::Class::double_, {2, 3}, {1, 2}), std::invalid_argument);
    EXPECT_THROW(wavedenoise::call("touint", {Array(Array::Class::logical, {1, 1}, {2})}), std::invalid_argument);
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
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 37) % 251);
    const Array img(Array::Class::double_, {16, 16}, x);
    const std::vector<Array> three = wavedenoise::call("maltrans2d", {img, Array(), Array::scalar(2)}, 3);
    ASSERT_EQ(three.size(), 3u);
    for (const Array& a : three) EXPECT_EQ(a.dims(), (std::vector<std::size_t>{16, 16, 3}));
    const std::vector<Array> back =
        wavedenoise::call("invmaltrans2d", {three[0], three[1], three[2], Array::scalar(2)}, 1);
    EXPECT_EQ(back[0].cls(), Array::Class::uint8);

    const Array text = Array::string("h\xc3\xa9");
    EXPECT_EQ(text.cls(), Array::Class::char_);
    EXPECT_EQ(text.real(), (std::vector<double>{'h', 0xE9}));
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
    o.workdir = root_ / "kept" / "here";
    const Image kept = wavedenoise::denoise(in, 1, o);
    EXPECT_TRUE(fs::is_regular_file(o.workdir / "minimiza2.mat"));
    EXPECT_TRUE(empty_dir(root_ / "cwd"));
    // rayfit reads the file the run left, in the same folder.
    const std::vector<Array> y = wavedenoise::call("rayfit", {Array::scalar(0.1), Array::scalar(0.6)}, 1, o);
    EXPECT_TRUE(std::isfinite(y[0](0, 0)));
    EXPECT_EQ(kept, wavedenoise::denoise(in, 1));

    fs::create_directories(root_ / "ro");
    fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    o.workdir = root_ / "ro";
    if (::geteuid() != 0) {
        try {
            wavedenoise::denoise(in, 1, o);
            ADD_FAILURE() << "wrote into a read-only folder";
        } catch (const wavedenoise::Error& e) {
            EXPECT_EQ(e.identifier(), "wavedenoise:fileError");
            EXPECT_NE(std::string(e.what()).find("choose another workdir"), std::string::npos) << e.what();
        }
    }
    fs::permissions(root_ / "ro", fs::perms::owner_all);
}

TEST_F(ApiTest, CallsFromThreadsRunOneAtATime) {
    const Image a = grey8(30, 30), b = Image(30, 30, [] {
                                       const std::vector<double> v = picture(30, 30, 1, 9);
                                       return std::vector<std::uint8_t>(v.begin(), v.end());
                                   }());
    const Image want_a = wavedenoise::denoise(a, 2), want_b = wavedenoise::denoise(b, 2);
    std::vector<Image> got(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = wavedenoise::denoise(i % 2 ? b : a, 2); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? want_b : want_a) << i;
}
