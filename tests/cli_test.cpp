// The command-line tool end to end: the built `wavedenoise` is run as a user
// runs it, on image files made here, and its files, messages and exit status
// are checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image.h"
#include "image_io.h"
#include "quality.h"
#include "sample_image.h"
#include "standin/runtime/array.h"
#include "standin/runtime/matfile.h"
#include "cli_support.h"

namespace {

using namespace wd::cli_test;

// ---------------------------------------------------------------------------
// Formats in and out

struct FormatCase {
    const char* name;
    const char* input;          // file written by the test
    std::vector<std::string> extra;
    const char* output;         // expected result name
    int channels;               // of the image written
    SampleType written;         // sample type of the input file
    int expect_channels;        // of the result file
    SampleType expect_sample;   // of the result file
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public Cli, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, DenoisesIntoTheRequestedFile) {
    const FormatCase& c = GetParam();
    const Image in = c.channels == 1 ? noisy_sample(64, 48) : colour_sample(64, 48, c.channels == 4);
    write_image(at(c.input), in, {.sample = c.written});

    std::vector<std::string> args{"denoise", c.input};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const Image out = read_image(at(c.output));
    EXPECT_EQ(out.width(), 64u);
    EXPECT_EQ(out.height(), 48u);
    EXPECT_EQ(out.channels(), c.expect_channels);
    EXPECT_EQ(out.source(), c.expect_sample);
    // The library's result is 8-bit: a 16-bit file holds multiples of 257.
    for (float v : out.samples()) ASSERT_EQ(v, std::round(v));
    if (c.channels == 4 && c.expect_channels == 4) {
        const Image back_in = read_image(at(c.input));
        for (std::size_t y = 0; y < 48; ++y)
            for (std::size_t x = 0; x < 64; ++x) ASSERT_EQ(out.at(x, y, 3), back_in.at(x, y, 3)) << "alpha passes through";
    }
    // The user's folder gets the result and nothing else.
    std::vector<std::string> expect{c.input, c.output};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(work_listing(), expect);
    EXPECT_TRUE(tmp_is_empty());
}

const FormatCase format_cases[] = {
    {"png", "a.png", {}, "a-denoised.png", 1, SampleType::uint8, 1, SampleType::uint8},
    {"tiff", "a.tif", {}, "a-denoised.tif", 1, SampleType::uint8, 1, SampleType::uint8},
    {"pgm", "a.pgm", {}, "a-denoised.pgm", 1, SampleType::uint8, 1, SampleType::uint8},
    {"png_to_tiff", "a.png", {"-o", "b.tiff"}, "b.tiff", 1, SampleType::uint8, 1, SampleType::uint8},
    {"pgm_to_png", "a.pgm", {"-o", "b.png", "-N", "2"}, "b.png", 1, SampleType::uint8, 1, SampleType::uint8},
    {"png16_in_8_out", "a.png", {}, "a-denoised.png", 1, SampleType::uint16, 1, SampleType::uint8},
    {"png16_to_16", "a.png", {"--16bit"}, "a-denoised.png", 1, SampleType::uint16, 1, SampleType::uint16},
    {"tiff16_to_16", "a.tif", {"--16bit"}, "a-denoised.tif", 1, SampleType::uint16, 1, SampleType::uint16},
    {"pgm16_to_16", "a.pgm", {"--16bit"}, "a-denoised.pgm", 1, SampleType::uint16, 1, SampleType::uint16},
    {"float_tiff", "a.tif", {"-o", "b.png"}, "b.png", 1, SampleType::float32, 1, SampleType::uint8},
    {"jpeg_ignores_16bit", "a.png", {"--16bit", "-o", "b.jpg"}, "b.jpg", 1, SampleType::uint8, 1, SampleType::uint8},
    {"rgb_png", "c.png", {}, "c-denoised.png", 3, SampleType::uint8, 3, SampleType::uint8},
    {"rgba_png", "c.png", {}, "c-denoised.png", 4, SampleType::uint8, 4, SampleType::uint8},
    {"rgba_tiff16", "c.tif", {"--16bit"}, "c-denoised.tif", 4, SampleType::uint16, 4, SampleType::uint16},
    {"rgb_grey", "c.png", {"--grey"}, "c-denoised.png", 3, SampleType::uint8, 1, SampleType::uint8},
    {"rgba_grey_keeps_alpha", "c.png", {"--grey"}, "c-denoised.png", 4, SampleType::uint8, 2, SampleType::uint8},
    {"rgb_to_pgm", "c.png", {"-o", "c.pgm"}, "c.pgm", 3, SampleType::uint8, 1, SampleType::uint8},
};

INSTANTIATE_TEST_SUITE_P(Cli, Formats, ::testing::ValuesIn(format_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A colour image is denoised channel by channel: each channel of the result
// is what the grey image of that channel gives.
TEST_F(Cli, ColourIsDenoisedChannelByChannel) {
    const Image rgb = colour_sample(40, 40, false);
    write_image(at("c.png"), rgb);
    std::vector<Plane> planes = colour_planes(rgb);
    for (std::size_t k = 0; k < 3; ++k) write_image(at("g" + std::to_string(k) + ".png"), merge_planes(std::span(&planes[k], 1)));
    ASSERT_EQ(run({"denoise", "c.png", "g0.png", "g1.png", "g2.png", "-o", "out", "-q"}).status, 0);
    const Image out = read_image(at("out/c.png"));
    for (int k = 0; k < 3; ++k) {
        const Image g = read_image(at("out/g" + std::to_string(k) + ".png"));
        for (std::size_t y = 0; y < 40; ++y)
            for (std::size_t x = 0; x < 40; ++x) ASSERT_EQ(out.at(x, y, k), g.at(x, y, 0)) << "channel " << k;
    }
}

// ---------------------------------------------------------------------------
// Quality against a clean image

TEST_F(Cli, ReferencePrintsQualityBeforeAndAfter) {
    const Image clean = make_sample_image(256, 256);
    write_image(at("clean.png"), clean);
    write_image(at("noisy.png"), add_gaussian_noise(clean, 20.0, 1));
    const Result r = run({"denoise", "noisy.png", "-o", "out.png", "--reference", "clean.png"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::regex line(R"((input|result):\s+PSNR\s+([0-9.]+) dB\s+SSIM\s+([0-9.]+))");
    std::map<std::string, std::pair<double, double>> q;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
        q[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3])};
    ASSERT_EQ(q.size(), 2u) << r.out;

    // The printed numbers are those of the files.
    const Plane ref = luma_plane(clean);
    const Plane noisy = luma_plane(read_image(at("noisy.png"))), out = luma_plane(read_image(at("out.png")));
    EXPECT_NEAR(q["input"].first, psnr(ref, noisy), 0.01);
    EXPECT_NEAR(q["input"].second, ssim(ref, noisy), 0.0001);
    EXPECT_NEAR(q["result"].first, psnr(ref, out), 0.01);
    EXPECT_NEAR(q["result"].second, ssim(ref, out), 0.0001);
    // And the denoiser does its job on its own sample.
    EXPECT_GT(q["result"].first, q["input"].first + 3.0) << r.out;
    EXPECT_GT(q["result"].second, q["input"].second) << r.out;
}

// ---------------------------------------------------------------------------
// Batches

TEST_F(Cli, BatchGoesOnPastABrokenFileAndNamesIt) {
    for (const char* n : {"a.png", "b.tif", "c.pgm"}) write_image(at(n), noisy_sample(48, 48));
    std::ofstream(at("broken.png")) << "not an image at all";
    const Result r = run({"denoise", "a.png", "broken.png", "b.tif", "c.pgm", "-o", "out", "-j", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listing(work / "out"), (std::vector<std::string>{"a.png", "b.tif", "c.pgm"}));
    EXPECT_NE(r.err.find("wavedenoise: error: cannot read 'broken.png'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 done, 1 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(tmp_is_empty());

    // Quiet: the failure is still named, the summary is not printed.
    const Result q = run({"denoise", "a.png", "broken.png", "-o", "out2", "-q"});
    EXPECT_EQ(q.status, 1);
    expect_one_error_line(q.err, "'broken.png'");
}

// Where an image runs (which worker, after which other image) does not
// change its result, and the same command gives the same files.
TEST_F(Cli, ResultsAreReproducible) {
    for (const char* n : {"a.png", "b.png", "c.png", "d.png"}) write_image(at(n), noisy_sample(170, 150));
    ASSERT_EQ(run({"denoise", "b.png", "-o", "alone.png"}).status, 0);
    ASSERT_EQ(run({"denoise", "b.png", "-o", "again.png"}).status, 0);
    ASSERT_EQ(run({"denoise", "a.png", "b.png", "c.png", "d.png", "-o", "batch", "-j", "2", "-q"}).status, 0);
    const std::string alone = slurp(at("alone.png"));
    EXPECT_EQ(slurp(at("again.png")), alone);
    EXPECT_EQ(slurp(at("batch/b.png")), alone);
}

// Above 20000 padded pixels the library fits its model on a random sample,
// so the seed may change the result; both runs must succeed.
// The last level's sample, as the exchange file in a kept working folder holds it.
std::vector<double> last_sample(const fs::path& workdir) {
    std::vector<mxArray*> vars = wd::load_mat_named(workdir / "minimiza2.mat", {"vv"});
    std::vector<double> v;
    if (!vars.empty() && vars[0]) v.assign(vars[0]->real_data(), vars[0]->real_data() + vars[0]->numel());
    for (mxArray* a : vars) wd::destroy(a);
    return v;
}

TEST_F(Cli, SeedSelectsTheSample) {
    write_image(at("big.png"), noisy_sample(170, 150));  // padded: 172 x 152 = 26144 pixels, sampled
    for (const auto& [seed, dir] : {std::pair{"1", "w1"}, {"2", "w2"}, {"1", "w1b"}})
        ASSERT_EQ(run({"denoise", "big.png", "-o", std::string(dir) + ".png", "--seed", seed, "--workdir", at(dir).string()})
                      .status,
                  0);
    const std::vector<double> s1 = last_sample(at("w1")), s2 = last_sample(at("w2")), s1b = last_sample(at("w1b"));
    ASSERT_FALSE(s1.empty());
    EXPECT_EQ(s1, s1b) << "the same seed draws the same sample";
    EXPECT_NE(s1, s2) << "another seed draws another sample";
    EXPECT_EQ(slurp(at("w1.png")), slurp(at("w1b.png")));
}

// ---------------------------------------------------------------------------
// Refusals: a clear message, nothing written

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public Cli, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SayWhatIsWrongAndWriteNothing) {
    const Refusal& c = GetParam();
    write_image(at("ok.png"), noisy_sample(32, 32));
    Image tiny(14, 20, 1);
    for (float& v : tiny.samples()) v = 100.0f;
    write_image(at("tiny.png"), tiny);
    std::ofstream(at("text.png")) << "hello";
    fs::create_hard_link(at("tiny.png"), at("tiny-link.png"));
    const auto before = work_listing();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    expect_one_error_line(r.err, c.message);
    EXPECT_EQ(work_listing(), before);
    EXPECT_TRUE(tmp_is_empty());
}

const Refusal refusals[] = {
    {"too_small", {"denoise", "tiny.png"}, 1, "'tiny.png' is 14 x 20 pixels; it needs at least 15 x 15 pixels for 3 levels; use fewer levels (-N 2 fits)"},
    {"too_small_for_5", {"denoise", "ok.png", "-N", "5"}, 1, "needs at least 63 x 63 pixels for 5 levels; use fewer levels (-N 4 fits)"},
    {"levels_above_7", {"denoise", "ok.png", "-N", "9"}, 2, "9 levels is out of range; use 1 to 7 levels"},
    {"levels_zero", {"denoise", "ok.png", "--levels", "0"}, 2, "0 levels is out of range"},
    {"missing_input", {"denoise", "nope.png"}, 1, "cannot read 'nope.png'"},
    {"not_an_image", {"denoise", "text.png"}, 1, "cannot read 'text.png'"},
    {"no_output_folder", {"denoise", "ok.png", "-o", "no/such/dir/x.png"}, 1, "does not exist"},
    {"unknown_extension", {"denoise", "ok.png", "-o", "x.gif"}, 1, "use .png, .jpg"},
    {"output_is_input", {"denoise", "ok.png", "-o", "ok.png"}, 1, "would overwrite it"},
    {"file_for_several", {"denoise", "ok.png", "tiny.png", "-o", "ok.png"}, 1, "need an output folder"},
    {"same_output_twice", {"denoise", "ok.png", "ok.png", "-o", "sub/"}, 1, "would both be written to"},
    {"bad_reference", {"denoise", "ok.png", "--reference", "text.png"}, 1, "the --reference image"},
    {"reference_of_other_size", {"denoise", "ok.png", "--reference", "tiny.png"}, 1, "give a reference of the same size"},
    {"output_is_reference", {"denoise", "ok.png", "--reference", "tiny.png", "-o", "tiny.png"}, 1,
     "the result of 'ok.png' would overwrite the reference 'tiny.png'; choose another output with -o"},
    {"output_is_reference_by_another_name", {"denoise", "ok.png", "--reference", "tiny.png", "-o", "./tiny-link.png"}, 1,
     "would overwrite the reference 'tiny.png'"},
    {"call_missing_input", {"call", "touint", "nope.mat", "out.mat"}, 1, "Unable to read file 'nope.mat'"},
    {"call_not_a_mat_file", {"call", "touint", "text.png", "out.mat"}, 1, "not a MAT-file"},
    {"info_without_library", {"--library", "none.so", "info"}, 1, "none.so"},
    {"bad_jobs", {"denoise", "ok.png", "-j", "0"}, 2, "use 1 to 256"},
    {"bad_seed", {"denoise", "ok.png", "--seed", "-3"}, 2, "use a whole number from 0 to 4294967295"},
};

INSTANTIATE_TEST_SUITE_P(Cli, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Cli, AnImageTheMemoryCannotHoldIsRefusedBeforeTheWork) {
    write_image(at("big.png"), noisy_sample(200, 200));   // needs about 13 MB with 3 levels
    const auto before = work_listing();
    ::setenv("WAVEDENOISE_MEMORY_AVAILABLE", "4000000", 1);
    const Result r = run({"denoise", "big.png"});
    ::unsetenv("WAVEDENOISE_MEMORY_AVAILABLE");
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r.err, "'big.png' is 200 x 200 pixels; denoising it with 3 levels needs about 13 MB of "
                                 "memory and 4 MB are available; use fewer levels, a smaller image or fewer jobs");
    EXPECT_EQ(work_listing(), before);
    EXPECT_EQ(run({"denoise", "big.png", "-q"}).status, 0) << "the machine itself has the memory";
}

TEST_F(Cli, UnwritableOutputFolderIsRefusedBeforeTheWork) {
    write_image(at("ok.png"), noisy_sample(32, 32));
    // A folder without write permission stops everyone but root; nobody
    // creates files in /proc.
    fs::create_directory(at("locked"));
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string target = ::geteuid() == 0 ? "/proc/wavedenoise-test.png" : "locked/x.png";
    const Result r = run({"denoise", "ok.png", "-o", target});
    fs::permissions(at("locked"), fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r.err, "cannot write '" + target + "'");
    EXPECT_FALSE(fs::exists(target[0] == '/' ? fs::path(target) : at(target)));
    EXPECT_TRUE(tmp_is_empty());
}

// ---------------------------------------------------------------------------
// Working directories

TEST_F(Cli, KeptWorkdirHoldsTheExchangeFile) {
    write_image(at("a.png"), noisy_sample(48, 48));
    write_image(at("b.png"), noisy_sample(48, 48));
    ASSERT_EQ(run({"denoise", "a.png", "--workdir", "wd"}).status, 0);
    EXPECT_TRUE(fs::exists(at("wd/minimiza2.mat")));
    ASSERT_EQ(run({"denoise", "a.png", "b.png", "-o", "out", "--workdir", "wd2", "-j", "2"}).status, 0);
    EXPECT_TRUE(fs::exists(at("wd2/1-a/minimiza2.mat")));
    EXPECT_TRUE(fs::exists(at("wd2/2-b/minimiza2.mat")));
    EXPECT_FALSE(fs::exists(at("minimiza2.mat")));
    EXPECT_TRUE(tmp_is_empty());
}

// ---------------------------------------------------------------------------
// Interrupts

class Interrupt : public Cli, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupt, LeavesNoPartialOutputAndNoTemporaries) {
    const int sig = GetParam();
    write_image(at("big.png"), noisy_sample(2048, 2048));
    write_image(at("small.png"), noisy_sample(64, 64));
    Process p = start({"denoise", "big.png", "-o", "out.png"});
    // Once its working directory exists the worker is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tmp_is_empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(p.pid(), sig);
    const Result r = p.wait();
    if (r.status == 0) GTEST_SKIP() << "the run ended before the signal";
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(work_listing(), (std::vector<std::string>{"big.png", "small.png"}));
    EXPECT_TRUE(tmp_is_empty());
}

INSTANTIATE_TEST_SUITE_P(Cli, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// A batch interrupted: every worker stops, every working directory goes.
TEST_F(Cli, InterruptedBatchStopsEveryWorker) {
    for (const char* n : {"a.png", "b.png", "c.png"}) write_image(at(n), noisy_sample(2048, 2048));
    Process p = start({"denoise", "a.png", "b.png", "c.png", "-o", "out", "-j", "3"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::distance(fs::directory_iterator(tmp), fs::directory_iterator()) < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(p.pid(), SIGTERM);
    const Result r = p.wait();
    if (r.status == 0) GTEST_SKIP() << "the run ended before the signal";
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    // The note counts what was written: here nothing, or the images whose
    // writes had begun.
    const auto written = static_cast<std::size_t>(std::distance(fs::directory_iterator(at("out")), fs::directory_iterator()));
    EXPECT_NE(r.err.find(written == 0 ? std::string("before any image was done")
                                      : "after " + std::to_string(written) + " of 3 images were done"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(tmp_is_empty());
}

// ---------------------------------------------------------------------------
// The sample generator

TEST_F(Cli, SampleWritesTheNoisyAndTheCleanImage) {
    const Result r = run({"sample", "noisy.png", "--clean", "clean.png", "--sigma", "20", "--size", "96x64"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image clean = read_image(at("clean.png"));
    const Image noisy = read_image(at("noisy.png"));
    EXPECT_EQ(clean, make_sample_image(96, 64));
    EXPECT_EQ(noisy, add_gaussian_noise(clean, 20.0, 1));

    const Result bad = run({"sample", "x.png", "--size", "8"});
    EXPECT_EQ(bad.status, 2);
    expect_one_error_line(bad.err, "--size '8'");
}

}  // namespace
