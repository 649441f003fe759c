// The command-line tool end to end: the built `wavedenoise` is run as a user
// runs it, on image files made here, and its files, messages and exit status
// are checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
#include <jpeglib.h>
#include <lcms2.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include "cli_support.h"
#include "image.h"
#include "image_io.h"
#include "quality.h"
#include "sample_image.h"
#include "standin/runtime/array.h"
#include "standin/runtime/matfile.h"

namespace {

using namespace wd::cli_test;

// ---------------------------------------------------------------------------
// Formats in and out

struct FormatCase {
    // The name becomes the last part of the test's name, so it may hold letters, digits and
    // underscores only and must be unique within the table.
    const char* name;
    const char* input;  // file written by the test
    // Options put after the input name. When they hold no -o, the result is expected beside the
    // input, with -denoised put before the extension: a.png gives a-denoised.png.
    std::vector<std::string> extra;
    const char* output;        // expected result name
    int channels;              // of the image written
    SampleType written;        // sample type of the input file
    int expect_channels;       // of the result file
    SampleType expect_sample;  // of the result file
};

// GoogleTest finds this overload by the argument's type and prints the case's name when a test
// fails. Without it the struct would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through WithParamInterface because Cli is a fixture already;
// TestWithParam would add a second one as a base.
class Formats : public Cli, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, DenoisesIntoTheRequestedFile) {
    const FormatCase& c = GetParam();
    // The content has one, three or four channels as the case says, and the sample type is set
    // apart from it when writing. So the same picture can go in as 8-bit, 16-bit or float.
    const Image in = c.channels == 1 ? noisy_sample(64, 48) : colour_sample(64, 48, c.channels == 4);
    write_image(at(c.input), in, {.sample = c.written});

    std::vector<std::string> args{"denoise", c.input};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The result is 8-bit whatever the input was, and a deeper input says so;
    // colour into a grey format says so too.
    if (std::string(c.name) == "rgb_to_pgm")
        EXPECT_EQ(r.err,
                  "wavedenoise: note: 'c.pgm': PGM stores grey, so the colour becomes its BT.601 luma; write .png, "
                  ".tif or .ppm to keep it\n");
    else if (c.written == SampleType::uint8) EXPECT_EQ(r.err, "");
    else
        EXPECT_EQ(r.err, "wavedenoise: note: '" + std::string(c.input) + "' is " + std::string(to_string(c.written)) +
                             "; the result has 8-bit precision (the denoiser's result is 8-bit)" +
                             (c.extra.size() == 1 && c.extra[0] == "--16bit" ? ", stored in 16-bit samples" : "") +
                             "\n");

    // The file is decoded again rather than trusted by its name, so the channel count and the
    // sample type below are those really stored. With --grey an RGBA input is expected to give two
    // channels, grey and alpha.
    const Image out = read_image(at(c.output));
    EXPECT_EQ(out.width(), 64u);
    EXPECT_EQ(out.height(), 48u);
    EXPECT_EQ(out.channels(), c.expect_channels);
    EXPECT_EQ(out.source(), c.expect_sample);
    // The library's result is 8-bit: a 16-bit file holds multiples of 257.
    for (float v : out.samples()) ASSERT_EQ(v, std::round(v));
    // Both sides need four channels because the loop compares channel 3. The case that turns RGBA
    // into grey keeps its alpha in channel 1 and is left to the channel count check above.
    if (c.channels == 4 && c.expect_channels == 4) {
        // The alpha is compared with the input file read back, not with the image in memory:
        // writing rounds the samples to the file's type, and the tool has only seen the rounded
        // ones.
        const Image back_in = read_image(at(c.input));
        for (std::size_t y = 0; y < 48; ++y)
            for (std::size_t x = 0; x < 64; ++x)
                ASSERT_EQ(out.at(x, y, 3), back_in.at(x, y, 3)) << "alpha passes through";
    }
    // The user's folder gets the result and nothing else.
    std::vector<std::string> expect{c.input, c.output};
    // work_listing() returns sorted names, so the expected ones must be sorted too. For the case
    // c.png to c.pgm the list turns into c.pgm, c.png; a-denoised.png likewise comes before a.png,
    // because '-' sorts before '.'.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(work_listing(), expect);
    EXPECT_TRUE(tmp_is_empty());
}

// A row gives the case name, input file, options, result file, channels and type written, then
// channels and type expected. The 16-bit rows come in two kinds: without --16bit the result is an
// 8-bit file, with it the samples are stored in 16 bits. A JPEG result stays 8-bit even when
// --16bit is given, and no note is expected since its input was 8-bit.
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

// The last argument names each instance after its case, so one of them can be picked with a filter
// such as Cli/Formats.DenoisesIntoTheRequestedFile/png16_to_16. Without it the instances would be
// numbered, and the numbers would move when a row is inserted.
INSTANTIATE_TEST_SUITE_P(Cli, Formats, ::testing::ValuesIn(format_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A colour image is denoised channel by channel: each channel of the result
// is what the grey image of that channel gives.
TEST_F(Cli, ColourIsDenoisedChannelByChannel) {
    const Image rgb = colour_sample(40, 40, false);
    write_image(at("c.png"), rgb);
    // The planes are taken from the image in memory and written by the same function as the colour
    // file, so a grey file and the matching channel of c.png start from the same samples.
    std::vector<Plane> planes = colour_planes(rgb);
    for (std::size_t k = 0; k < 3; ++k)
        write_image(at("g" + std::to_string(k) + ".png"), merge_planes(std::span(&planes[k], 1)));
    // The levels are fixed with -N 2 because the automatic choice goes by a noise estimate for
    // each image. The colour image and one of its channels could then get different levels, and
    // their results would differ for that reason alone.
    ASSERT_EQ(run({"denoise", "c.png", "g0.png", "g1.png", "g2.png", "-o", "out", "-q", "-N", "2"}).status, 0);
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
    // The noise has a fixed seed, so the figures checked below are the same in each run of the
    // test.
    write_image(at("noisy.png"), add_gaussian_noise(clean, 20.0, 1));
    const Result r = run({"denoise", "noisy.png", "-o", "out.png", "--reference", "clean.png"});
    ASSERT_EQ(r.status, 0) << r.err;

    // Group 1 is the label, group 2 the PSNR and group 3 the SSIM. A line such as "input:  PSNR
    // 22.10 dB  SSIM 0.4000" ends up in the map as input = {22.1, 0.4}.
    const std::regex line(R"((input|result):\s+PSNR\s+([0-9.]+) dB\s+SSIM\s+([0-9.]+))");
    std::map<std::string, std::pair<double, double>> q;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
        q[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3])};
    // This must stop the test when a line is missing: the lookups below use operator[], which
    // would add the absent label with zeros and make the later failures misleading.
    ASSERT_EQ(q.size(), 2u) << r.out;

    // The printed numbers are those of the files.
    const Plane ref = luma_plane(clean);
    // The noisy image is read back from its file because writing it rounds the samples, and the
    // tool measured the file. The luma plane is used on both sides so that the figures are for one
    // channel.
    const Plane noisy = luma_plane(read_image(at("noisy.png"))), out = luma_plane(read_image(at("out.png")));
    EXPECT_NEAR(q["input"].first, psnr(ref, noisy), 0.01);
    EXPECT_NEAR(q["input"].second, ssim(ref, noisy), 0.0001);
    EXPECT_NEAR(q["result"].first, psnr(ref, out), 0.01);
    EXPECT_NEAR(q["result"].second, ssim(ref, out), 0.0001);
    // And the denoiser does its job on its own sample.
    EXPECT_GT(q["result"].first, q["input"].first + 3.0) << r.out;
    // The check before this one asks for 3 dB more PSNR, which is about half the mean squared
    // error (10 to the power 0.3 is 2.0). For SSIM any gain is enough.
    EXPECT_GT(q["result"].second, q["input"].second) << r.out;
}

// ---------------------------------------------------------------------------
// Batches

TEST_F(Cli, BatchGoesOnPastABrokenFileAndNamesIt) {
    // The three good files have different formats, and two of them come after the broken one on
    // the command line, so their results show that the batch did not stop at the failure.
    for (const char* n : {"a.png", "b.tif", "c.pgm"}) write_image(at(n), noisy_sample(48, 48));
    // The stream is a temporary that is closed at the end of the statement, so the text is on disk
    // before the tool starts. The .png name gets the file past any look at its extension; only its
    // content is wrong.
    std::ofstream(at("broken.png")) << "not an image at all";
    const Result r = run({"denoise", "a.png", "broken.png", "b.tif", "c.pgm", "-o", "out", "-j", "3"});
    EXPECT_EQ(r.status, 1);
    // The whole listing is compared, so an empty or partial broken.png in the output folder would
    // fail the test as well.
    EXPECT_EQ(listing(work / "out"), (std::vector<std::string>{"a.png", "b.tif", "c.pgm"}));
    EXPECT_NE(r.err.find("wavedenoise: error: cannot read 'broken.png'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 done, 1 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(tmp_is_empty());

    // Quiet: the failure is still named, the summary is not printed.
    const Result q = run({"denoise", "a.png", "broken.png", "-o", "out2", "-q"});
    // One failed image still makes the exit status 1 with -q. The helper below wants exactly one
    // newline on stderr, so a summary line printed after the error would fail it.
    EXPECT_EQ(q.status, 1);
    expect_one_error_line(q.err, "'broken.png'");
}

// Where an image runs (which worker, after which other image) does not
// change its result, and the same command gives the same files.
TEST_F(Cli, ResultsAreReproducible) {
    // At 170 x 150 pixels an image is above the 20000 pixels from which the library draws a random
    // sample. No --seed is given, so equal files also show that the default seed does not change
    // from run to run.
    for (const char* n : {"a.png", "b.png", "c.png", "d.png"}) write_image(at(n), noisy_sample(170, 150));
    ASSERT_EQ(run({"denoise", "b.png", "-o", "alone.png"}).status, 0);
    ASSERT_EQ(run({"denoise", "b.png", "-o", "again.png"}).status, 0);
    ASSERT_EQ(run({"denoise", "a.png", "b.png", "c.png", "d.png", "-o", "batch", "-j", "2", "-q"}).status, 0);
    const std::string alone = slurp(at("alone.png"));
    EXPECT_EQ(slurp(at("again.png")), alone);
    // The files are compared byte by byte, so the encoder's output and the metadata have to be the
    // same too, not just the pixels.
    EXPECT_EQ(slurp(at("batch/b.png")), alone);
}

// Above 20000 padded pixels the library fits its model on a random sample,
// so the seed may change the result; both runs must succeed.
// The last level's sample, as the exchange file in a kept working folder holds it.
std::vector<double> last_sample(const fs::path& workdir) {
    // One variable is asked for by name. A result without it, or with a null entry, leaves the
    // returned vector empty, which the caller has to test for.
    std::vector<mxArray*> vars = wd::load_mat_named(workdir / "minimiza2.mat", {"vv"});
    std::vector<double> v;
    // The values are copied here because the arrays are destroyed before the function returns; a
    // pointer into them would not outlive that.
    if (!vars.empty() && vars[0]) v.assign(vars[0]->widened_real(), vars[0]->widened_real() + vars[0]->numel());
    for (mxArray* a : vars) wd::destroy(a);
    return v;
}

TEST_F(Cli, SeedSelectsTheSample) {
    write_image(at("big.png"), noisy_sample(170, 150));  // padded: 172 x 152 = 26144 pixels, sampled
    // Seed 1 is run twice, in separate folders, so that the two samples can be compared. Giving
    // --workdir keeps the working folder after the run, which is the only way to get at the
    // exchange file holding the sample.
    for (const auto& [seed, dir] : {std::pair{"1", "w1"}, {"2", "w2"}, {"1", "w1b"}})
        ASSERT_EQ(
            run({"denoise", "big.png", "-o", std::string(dir) + ".png", "--seed", seed, "--workdir", at(dir).string()})
                .status,
            0);
    const std::vector<double> s1 = last_sample(at("w1")), s2 = last_sample(at("w2")), s1b = last_sample(at("w1b"));
    // Two empty samples would compare equal and make the next check pass without proof, so the
    // first one must hold values.
    ASSERT_FALSE(s1.empty());
    EXPECT_EQ(s1, s1b) << "the same seed draws the same sample";
    EXPECT_NE(s1, s2) << "another seed draws another sample";
    // Result files are compared only for the equal seeds. Seed 2 draws another sample, but the
    // denoised image may come out the same, so nothing is asked of w2.png.
    EXPECT_EQ(slurp(at("w1.png")), slurp(at("w1b.png")));
}

// ---------------------------------------------------------------------------
// Refusals: a clear message, nothing written

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    // In this table 2 stands for a command line that is not accepted as written: an unknown
    // command, option or value. 1 stands for one that was understood but cannot be carried out,
    // such as a missing file or an output that would replace an input.
    int status;
    // A part of the message that must appear in it, not the whole line. It has to match to the
    // letter, quotes and file names included.
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public Cli, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SayWhatIsWrongAndWriteNothing) {
    const Refusal& c = GetParam();
    write_image(at("ok.png"), noisy_sample(32, 32));
    // 14 pixels is one short of the 15 that 3 levels need. The messages in the table give 15 for 3
    // levels and 63 for 5, which is 2^(N+1) - 1, so the 32 pixel ok.png takes 4 levels (31) and
    // not 5.
    Image tiny(14, 20, 1);
    for (float& v : tiny.samples()) v = 100.0f;
    write_image(at("tiny.png"), tiny);
    std::ofstream(at("text.png")) << "hello";
    // The hard link and the symbolic link give tiny.png two more names. Comparing path text would
    // not show that they are the same file, so the cases using them need the tool to look at the
    // files themselves.
    fs::create_hard_link(at("tiny.png"), at("tiny-link.png"));
    fs::create_symlink("tiny.png", at("tiny-symlink.png"));
    fs::create_directory(at("kept"));
    // The input has the name that the library's exchange file gets in a working folder. With
    // --workdir kept the run would write over its own input, which one of the cases tries.
    fs::copy_file(at("ok.png"), at("kept/minimiza2.mat"));  // an image of that name
    std::ofstream(at("fake.so")) << "a library file";
    std::ofstream(at("picture.bmp")) << "BM6\0\0\0\0\0\0\0" << std::string(40, '\0');
    // The listings are taken after all the files are in place, so any name added or removed later
    // comes from the tool.
    const auto before = work_listing();
    const auto kept_before = listing(at("kept"));
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    expect_one_error_line(r.err, c.message);
    EXPECT_EQ(work_listing(), before);
    EXPECT_EQ(listing(at("kept")), kept_before);
    // Equal listings do not show that a file kept its content, so the two files most at risk are
    // read as well. Comparing inside EXPECT_TRUE keeps the image's binary bytes out of a failure
    // message.
    EXPECT_TRUE(slurp(at("kept/minimiza2.mat")) == slurp(at("ok.png"))) << "the input in kept/ was replaced";
    EXPECT_EQ(slurp(at("fake.so")), "a library file");
    EXPECT_TRUE(tmp_is_empty());
}

// The cases share the files made in the test body, and names are relative because the tool is
// started in that folder. In the case with s.png and ./s.png neither file exists yet, so they must
// be found equal by their paths; the cases with links can be settled only by the files on disk.
// Some rows give just the part of the message that matters, others the advice too, so rewording a
// message in the tool means changing its row.
const Refusal refusals[] = {
    {"too_small",
     {"denoise", "tiny.png", "-N", "3"},
     1,
     "'tiny.png' is 14 x 20 pixels; it needs at least 15 x 15 pixels for 3 levels; use fewer levels (-N 2 fits)"},
    {"too_small_for_5",
     {"denoise", "ok.png", "-N", "5"},
     1,
     "needs at least 63 x 63 pixels for 5 levels; use fewer levels (-N 4 fits)"},
    {"levels_above_7", {"denoise", "ok.png", "-N", "9"}, 2, "9 levels is out of range; use 1 to 7 levels"},
    {"levels_zero", {"denoise", "ok.png", "--levels", "0"}, 2, "0 levels is out of range"},
    {"noise_unknown",
     {"denoise", "ok.png", "--noise", "speckle"},
     2,
     "'speckle' is not a noise model; use gaussian, poisson or poisson-gaussian"},
    {"gain_not_a_number", {"denoise", "ok.png", "--noise", "poisson", "--gain", "2x"}, 2, "'2x' is not a number"},
    {"gain_zero", {"denoise", "ok.png", "--noise", "poisson", "--gain", "0"}, 2, "0 is not a gain"},
    {"read_sigma_negative",
     {"denoise", "ok.png", "--noise", "poisson-gaussian", "--read-sigma", "-1"},
     2,
     "-1 is not a deviation"},
    {"gain_without_a_photon_model",
     {"denoise", "ok.png", "--gain", "2"},
     1,
     "--gain is a parameter of the photon noise models; choose --noise poisson or poisson-gaussian"},
    {"read_sigma_with_poisson",
     {"denoise", "ok.png", "--noise", "poisson", "--read-sigma", "2"},
     1,
     "--read-sigma is a parameter of the poisson-gaussian noise model"},
    {"missing_input", {"denoise", "nope.png"}, 1, "cannot read 'nope.png': there is no such file; check the name"},
    {"folder_as_input", {"denoise", "kept"}, 1, "cannot read 'kept': it is a folder, not an image file"},
    {"bmp_as_input",
     {"denoise", "picture.bmp"},
     1,
     "cannot read 'picture.bmp': it is a BMP file, a format not supported; convert it to PNG"},
    {"not_an_image", {"denoise", "text.png"}, 1, "cannot read 'text.png'"},
    {"no_output_folder", {"denoise", "ok.png", "-o", "no/such/dir/x.png"}, 1, "does not exist"},
    {"unknown_extension", {"denoise", "ok.png", "-o", "x.gif"}, 1, "'x.gif' in from its extension; use .png, .jpg"},
    {"misspelt_extension",
     {"denoise", "ok.png", "-o", "x.pgn"},
     1,
     "cannot tell which format to write 'x.pgn' in from its extension (did you mean 'x.png'?); use .png"},
    {"output_is_input", {"denoise", "ok.png", "-o", "ok.png"}, 1, "would overwrite it"},
    {"file_for_several", {"denoise", "ok.png", "tiny.png", "-o", "ok.png"}, 1, "need an output folder"},
    {"same_output_twice", {"denoise", "ok.png", "ok.png", "-o", "sub/"}, 1, "would both be written to"},
    {"bad_reference", {"denoise", "ok.png", "--reference", "text.png"}, 1, "the --reference image"},
    {"reference_of_other_size",
     {"denoise", "ok.png", "--reference", "tiny.png"},
     1,
     "give a reference of the same size"},
    {"output_is_reference",
     {"denoise", "ok.png", "--reference", "tiny.png", "-o", "tiny.png"},
     1,
     "the result of 'ok.png' would overwrite the reference 'tiny.png'; choose another output with -o"},
    {"output_is_reference_by_another_name",
     {"denoise", "ok.png", "--reference", "tiny.png", "-o", "./tiny-link.png"},
     1,
     "would overwrite the reference 'tiny.png'"},
    // No output of the run (result, page, side-by-side image, working
    // directory, the exchange file kept in it) is an input, by any name.
    {"report_is_reference",
     {"denoise", "ok.png", "-o", "x.png", "--reference", "tiny.png", "--report", "tiny.png"},
     1,
     "--report 'tiny.png' would overwrite the reference 'tiny.png'; choose another file"},
    {"compare_is_reference_by_hard_link",
     {"denoise", "ok.png", "-o", "x.png", "--reference", "tiny.png", "--compare", "tiny-link.png"},
     1,
     "--compare 'tiny-link.png' would overwrite the reference 'tiny.png'; choose another file"},
    {"report_is_reference_by_symlink",
     {"denoise", "ok.png", "-o", "x.png", "--reference", "tiny.png", "--report", "./tiny-symlink.png"},
     1,
     "--report './tiny-symlink.png' would overwrite the reference 'tiny.png'"},
    {"report_is_input_by_symlink",
     {"denoise", "tiny.png", "-o", "x.png", "--report", "tiny-symlink.png"},
     1,
     "--report 'tiny-symlink.png' would overwrite 'tiny.png'"},
    {"result_is_reference_by_symlink",
     {"denoise", "ok.png", "--reference", "tiny.png", "-o", "tiny-symlink.png"},
     1,
     "the result of 'ok.png' would overwrite the reference 'tiny.png'"},
    {"exchange_file_is_input",
     {"denoise", "kept/minimiza2.mat", "-o", "x.png", "--workdir", "kept"},
     1,
     "the library's exchange file 'kept/minimiza2.mat' would overwrite 'kept/minimiza2.mat'; choose another "
     "folder with --workdir"},
    {"workdir_is_reference",
     {"denoise", "ok.png", "-o", "x.png", "--reference", "tiny.png", "--workdir", "./tiny.png"},
     1,
     "--workdir './tiny.png' would overwrite the reference 'tiny.png'"},
    {"report_is_library_file",
     {"--library", "fake.so", "denoise", "ok.png", "-o", "x.png", "--report", "fake.so"},
     1,
     "--report 'fake.so' would overwrite the library file"},
    {"sample_into_one_file_twice",
     {"sample", "s.png", "--clean", "./s.png"},
     1,
     "'s.png' and --clean './s.png' name the same file"},
    {"call_missing_input", {"call", "touint", "nope.mat", "out.mat"}, 1, "Unable to read file 'nope.mat'"},
    {"call_not_a_mat_file", {"call", "touint", "text.png", "out.mat"}, 1, "not a MAT-file"},
    {"info_without_library", {"--library", "none.so", "info"}, 1, "none.so"},
    {"bad_jobs", {"denoise", "ok.png", "-j", "0"}, 2, "use 1 to 256"},
    {"bad_seed", {"denoise", "ok.png", "--seed", "-3"}, 2, "use a whole number from 0 to 4294967295"},
    {"unknown_command",
     {"frobnicate", "ok.png"},
     2,
     "'frobnicate' is not a command; use call, denoise, info or sample"},
    {"misspelt_command", {"denoize", "ok.png"}, 2, "'denoize' is not a command; did you mean 'denoise'?"},
    {"misspelt_option",
     {"denoise", "ok.png", "--referense", "tiny.png"},
     2,
     "'--referense' is not an option of 'wavedenoise denoise'; did you mean '--reference'? (see 'wavedenoise "
     "denoise --help')"},
    {"option_short_of_its_name", {"denoise", "ok.png", "--level", "3"}, 2, "did you mean '--levels'?"},
    {"short_option_in_the_other_case", {"denoise", "ok.png", "-n", "3"}, 2, "did you mean '-N'?"},
    {"misspelt_option_with_value", {"sample", "s.png", "--sigam=20"}, 2, "did you mean '--sigma'?"},
    {"option_like_none",
     {"denoise", "ok.png", "--frobnicate"},
     2,
     "'--frobnicate' is not an option of 'wavedenoise denoise' (see"},
    {"misspelt_tool_option",
     {"--libary", "fake.so", "info"},
     2,
     "'--libary' is not an option of 'wavedenoise'; did you mean '--library'?"},
    {"tool_option_after_the_command",
     {"info", "--library", "fake.so"},
     2,
     "'--library' is an option of the tool, not of the command; put it before the command"},
    {"levels_not_a_number",
     {"denoise", "ok.png", "-N", "abc"},
     2,
     "'abc' is not a number of levels; use auto, best or a whole number from 1 to 7"},
    {"new_file_for_several",
     {"denoise", "ok.png", "tiny.png", "-o", "single.png"},
     1,
     "-o 'single.png' names a file, but 2 inputs need an output folder; name a folder (-o 'single/')"},
    {"stdout_for_several",
     {"denoise", "ok.png", "tiny.png", "-o", "-"},
     1,
     "-o - writes one image to standard output, but 2 inputs were given"},
    {"stdin_twice", {"denoise", "-", "-", "-o", "out/"}, 1, "standard input ('-') is named 2 times"},
    {"stdin_into_folder", {"denoise", "-", "ok.png", "-o", "out/"}, 1, "the result of standard input needs a name"},
    {"format_for_a_file",
     {"denoise", "ok.png", "-o", "x.png", "--format", "pgm"},
     1,
     "--format sets the format of a result on standard output (-o -)"},
    {"unknown_format", {"denoise", "ok.png", "-o", "-", "--format", "gif"}, 2, "'gif' is not a format; use png"},
    {"misspelt_format",
     {"denoise", "ok.png", "-o", "-", "--format", "jgp"},
     2,
     "'jgp' is not a format; did you mean 'jpg'? use png"},
    {"bad_quality",
     {"denoise", "ok.png", "-o", "x.jpg", "--quality", "0"},
     2,
     "'0' is not a JPEG quality; use a whole number from 1 to 100"},
};

// Each row becomes a test with a fresh fixture, so a case that did write something could not
// disturb the next one.
INSTANTIATE_TEST_SUITE_P(Cli, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Cli, AnImageTheMemoryCannotHoldIsRefusedBeforeTheWork) {
    write_image(at("big.png"), noisy_sample(200, 200));  // needs about 13 MB with 3 levels
    const auto before = work_listing();
    ::setenv("WAVEDENOISE_MEMORY_AVAILABLE", "4000000", 1);
    // The tool inherits this process's environment, so the limit set just before reaches it. It is
    // removed straight after the run because the last run of this test must see the real memory;
    // left in place, it would also reach the tests that follow in this process.
    const Result r = run({"denoise", "big.png", "-N", "3"});
    ::unsetenv("WAVEDENOISE_MEMORY_AVAILABLE");
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r.err,
                          "'big.png' is 200 x 200 pixels; denoising it with 3 levels needs about 13 MB of "
                          "memory and 4 MB are available; use fewer levels or a smaller image");
    EXPECT_EQ(work_listing(), before);
    // The same file now succeeds, which shows that the refusal came from the memory limit and not
    // from the image.
    EXPECT_EQ(run({"denoise", "big.png", "-q"}).status, 0) << "the machine itself has the memory";
}

TEST_F(Cli, UnwritableOutputFolderIsRefusedBeforeTheWork) {
    write_image(at("ok.png"), noisy_sample(32, 32));
    // A folder without write permission stops everyone but root; nobody
    // creates files in /proc.
    fs::create_directory(at("locked"));
    // The folder can still be listed and entered, so only creating a file in it fails.
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    // Root is not held back by permission bits, so under root the test aims at /proc, where
    // creating a file fails for root too.
    const std::string target = ::geteuid() == 0 ? "/proc/wavedenoise-test.png" : "locked/x.png";
    const Result r = run({"denoise", "ok.png", "-o", target});
    // The permissions are restored right after the run and before the checks, so that the folder
    // and anything in it can be deleted again when the test is over.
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
    // With one input the given folder is itself the working folder, so the exchange file lies
    // directly in it.
    ASSERT_EQ(run({"denoise", "a.png", "--workdir", "wd"}).status, 0);
    EXPECT_TRUE(fs::exists(at("wd/minimiza2.mat")));
    // With several inputs each one gets a subfolder named by its position and its name without
    // extension, such as 1-a and 2-b. Two workers sharing one folder would write the same exchange
    // file at the same time.
    ASSERT_EQ(run({"denoise", "a.png", "b.png", "-o", "out", "--workdir", "wd2", "-j", "2"}).status, 0);
    EXPECT_TRUE(fs::exists(at("wd2/1-a/minimiza2.mat")));
    EXPECT_TRUE(fs::exists(at("wd2/2-b/minimiza2.mat")));
    // The exchange file must not land in the folder the tool was started from, which is where a
    // bare relative name would put it.
    EXPECT_FALSE(fs::exists(at("minimiza2.mat")));
    EXPECT_TRUE(tmp_is_empty());
}

// ---------------------------------------------------------------------------
// Interrupts

class Interrupt : public Cli, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupt, LeavesNoPartialOutputAndNoTemporaries) {
    const int sig = GetParam();
    // The large image keeps the run going long enough for the signal to arrive in the middle of
    // it. small.png takes no part in the run and just has to be there afterwards.
    write_image(at("big.png"), noisy_sample(2048, 2048));
    write_image(at("small.png"), noisy_sample(64, 64));
    // start() returns while the tool is still running; wait() has to be called later to collect
    // its status and output.
    Process p = start({"denoise", "big.png", "-o", "out.png"});
    // Once its working directory exists the worker is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The tool makes its working folder under TMPDIR, which is this test's tmp, so an entry there
    // shows that the run has begun. After 20 seconds the wait is given up and the signal is sent
    // anyway, so a tool that hangs cannot hang the loop.
    while (tmp_is_empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The folder appears before the denoising does, so half a second more lets the signal arrive
    // during the work itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(p.pid(), sig);
    const Result r = p.wait();
    // On a fast machine the image may be finished first. Then nothing was interrupted and the
    // checks below would fail for no fault of the tool, so the test is skipped.
    if (r.status == 0) GTEST_SKIP() << "the run ended before the signal";
    // SIGINT gives 130 and SIGTERM 143. Process::wait() reports the same number whether the tool
    // exits with that status or is killed by the signal, so both are accepted here.
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(work_listing(), (std::vector<std::string>{"big.png", "small.png"}));
    EXPECT_TRUE(tmp_is_empty());
}

// The two signals are run as separate tests: an interrupt as from the keyboard and a polite
// request to end.
INSTANTIATE_TEST_SUITE_P(Cli, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// A batch interrupted: every worker stops, every working directory goes.
TEST_F(Cli, InterruptedBatchStopsEveryWorker) {
    for (const char* n : {"a.png", "b.png", "c.png"}) write_image(at(n), noisy_sample(2048, 2048));
    Process p = start({"denoise", "a.png", "b.png", "c.png", "-o", "out", "-j", "3"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With three jobs and three images, three entries in tmp mean that all the workers have
    // started. Signalling earlier could miss the case where one of them has to be stopped.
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
    const auto written =
        static_cast<std::size_t>(std::distance(fs::directory_iterator(at("out")), fs::directory_iterator()));
    // The files are counted after the tool has ended, so the number cannot change any more. With
    // none in the output folder the note must say "before any image was done", with two "after 2
    // of 3 images were done".
    EXPECT_NE(r.err.find(written == 0 ? std::string("before any image was done")
                                      : "after " + std::to_string(written) + " of 3 images were done"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(tmp_is_empty());
}

// A run killed outright leaves its working directory; the next run sweeps it
// once no process holds it.
TEST_F(Cli, TheWorkingDirectoryOfAKilledRunIsSweptByTheNextOne) {
    write_image(at("big.png"), noisy_sample(2048, 2048));
    write_image(at("small.png"), noisy_sample(64, 64));
    Process p = start({"denoise", "big.png", "-o", "out.png", "-N", "3"});
    // Killed once its working directory is made and locked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // True once some folder in tmp holds the lock file. The existence of the folder is not enough,
    // as it is made before the lock. The error codes let a failed look count as not locked yet, so
    // the loop tries again.
    auto locked = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tmp, ec))
            if (fs::exists(e.path() / ".wavedenoise-lock", ec)) return true;
        return false;
    };
    while (!locked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(p.pid(), SIGKILL);
    // SIGKILL cannot be caught, so the tool had no chance to clean up. Waiting here makes sure
    // that the process is gone before its leftovers are examined.
    p.wait();
    const std::vector<std::string> left = listing(tmp);
    // The next check reads left[0], so the test must stop here if the list is empty. Exactly one
    // folder also shows that the run made no other temporaries.
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].rfind("wavedenoise-", 0), 0u) << left[0];
    // Its worker may still finish the image; the lock goes with it.
    const int fd = ::open((tmp / left[0] / ".wavedenoise-lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lock is tried without blocking so that the loop can give up, at most about 60 seconds
    // after the wait began. It succeeds once no surviving worker holds it. The file is closed
    // right after, which releases the test's own lock; if it were kept, the next run would take
    // the folder to be in use and leave it alone.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 &&
           std::chrono::steady_clock::now() < deadline + std::chrono::seconds(40))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(fd);
    // Any later run does the sweeping; it need not have anything to do with the killed one, so a
    // small image is enough.
    EXPECT_EQ(run({"denoise", "small.png", "-q"}).status, 0);
    // The streamed part is evaluated only when the check fails, that is when tmp has an entry, so
    // front() is not called on an empty list.
    EXPECT_TRUE(tmp_is_empty()) << listing(tmp).front();
}

// ---------------------------------------------------------------------------
// Automatic levels

// The -v line of one image: its noise estimate and the levels it got.
struct Verbose {
    // The starting values stand for "no such line" and are chosen to fail the checks: even for a
    // clean image, where the estimate may be off by 0.5 from 0, a sigma of -1 is too far away.
    double sigma = -1.0;
    int levels = 0;
    std::string reason;
};

// The file name becomes part of the pattern, so it should be a plain one without characters such
// as + or parentheses.
Verbose parse_verbose(const std::string& err, const std::string& name) {
    // Group 1 only ties the match to the start of a line, so the values begin at group 2. "in.png:
    // noise sigma 19.87 (estimated); 2 levels (auto)" gives sigma 19.87, levels 2 and reason
    // "auto"; the optional s also lets "1 level" match.
    const std::regex line("(^|\n)" + name + R"(: noise sigma ([0-9.]+) \(estimated\); (\d+) levels? \(([^)]*)\))");
    std::smatch m;
    Verbose v;
    if (std::regex_search(err, m, line)) {
        v.sigma = std::stod(m[2]);
        v.levels = std::stoi(m[3]);
        v.reason = m[4];
    }
    return v;
}

struct AutoCase {
    const char* name;
    double sigma;  // of the noise added to the sample
    int levels;    // what -N auto picks for it
    bool warned;   // the result is likely worse than the input
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AutoLevels : public Cli, public ::testing::WithParamInterface<AutoCase> {};

// The estimate is close to the noise added (the sample is mostly flat), the
// choice follows the measured table, and the result is that of -N given.
TEST_P(AutoLevels, EstimatesTheNoiseAndPicksTheLevels) {
    const AutoCase& c = GetParam();
    const Image clean = make_sample_image(200, 200);
    // For a sigma of 0 the clean image itself is written, without a pass through the noise
    // function.
    write_image(at("in.png"), c.sigma > 0 ? add_gaussian_noise(clean, c.sigma, 5) : clean);
    const Result r = run({"denoise", "in.png", "-o", "auto.png", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The estimate may be off by 15 percent plus 0.5: that is 0.5 for the clean image, 3.5 at
    // sigma 20 and 8 at sigma 50. The fixed part is needed because a percentage of 0 would leave
    // no room at all.
    const Verbose v = parse_verbose(r.err, "in.png");
    // Clipping at 0 and 255 takes some of strong noise away.
    EXPECT_NEAR(v.sigma, c.sigma, 0.15 * c.sigma + 0.5) << r.err;
    EXPECT_EQ(v.levels, c.levels) << r.err;
    EXPECT_EQ(v.reason.rfind("auto", 0), 0u) << r.err;
    const bool warned = r.err.find("wavedenoise: warning: 'in.png' is almost free of noise") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << r.err;
    // The -v line is always there and the warning makes a second one, so any other message on
    // stderr is caught by the count.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.warned ? 2 : 1) << r.err;

    // The same level count given by hand must give the same bytes, which shows that the automatic
    // choice sets the levels and changes nothing else in the result.
    ASSERT_EQ(run({"denoise", "in.png", "-o", "given.png", "-N", std::to_string(c.levels)}).status, 0);
    EXPECT_EQ(slurp(at("auto.png")), slurp(at("given.png")));
    // Without -v nothing is said unless the result is likely worse; -q
    // silences that too.
    const Result plain = run({"denoise", "in.png", "-o", "plain.png"});
    // The warning does not depend on -v: stderr is empty exactly for the cases that expect none.
    EXPECT_EQ(plain.err.empty(), !c.warned) << plain.err;
    EXPECT_EQ(run({"denoise", "in.png", "-o", "quiet.png", "-q"}).err, "");
}

// More noise gets more levels: none and 8 get one, 20 gets two and 50 three. Only the clean image
// is expected to bring the warning that the result is likely worse than the input.
const AutoCase auto_cases[] = {
    {"clean", 0.0, 1, true},
    {"sigma_8", 8.0, 1, false},
    {"sigma_20", 20.0, 2, false},
    {"sigma_50", 50.0, 3, false},
};

INSTANTIATE_TEST_SUITE_P(Cli, AutoLevels, ::testing::ValuesIn(auto_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Cli, GivenLevelsAreAlwaysObeyed) {
    write_image(at("clean.png"), make_sample_image(64, 64));
    // For this clean image the automatic choice would be one level with a warning. Four levels
    // fit, since 64 pixels is more than the 31 they need, so the number given is taken as it is
    // and no warning follows.
    const Result r = run({"denoise", "clean.png", "-o", "out.png", "-N", "4", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Verbose v = parse_verbose(r.err, "clean.png");
    EXPECT_EQ(v.levels, 4) << r.err;
    EXPECT_EQ(v.reason, "-N 4");
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// Auto never picks more levels than the image takes.
TEST_F(Cli, AutoLevelsFitTheImage) {
    // Two levels need 7 pixels a side, so at 6 x 6 only one fits, while noise of sigma 40 calls
    // for more.
    Image small(6, 6, 1);
    for (float& v : small.samples()) v = 128.0f;
    write_image(at("small.png"), add_gaussian_noise(small, 40.0, 2));
    const Result r = run({"denoise", "small.png", "-o", "out.png", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Verbose v = parse_verbose(r.err, "small.png");
    EXPECT_EQ(v.levels, 1) << r.err;
    // Which level count was wanted depends on an estimate made from just 36 pixels, so any number
    // from 2 to 7 is accepted. The rest of the reason has to match in full.
    EXPECT_TRUE(std::regex_match(v.reason, std::regex("auto; [2-7] do not fit a 6 x 6 image"))) << r.err;
}

TEST_F(Cli, ReferencePrintsTheEstimateWithTheFigures) {
    const Image clean = make_sample_image(128, 128);
    write_image(at("clean.png"), clean);
    write_image(at("noisy.png"), add_gaussian_noise(clean, 20.0, 1));
    const Result r = run({"denoise", "noisy.png", "-o", "out.png", "--reference", "clean.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pattern runs on into the next line, so the noise line must come directly before the
    // figures, with two decimals and the level count chosen for sigma 20.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(^noise:  sigma [0-9]+\.[0-9]{2} \(estimated\); 2 levels \(auto\)\ninput: )")))
        << r.out;
    // With the image on standard output the figures go to stderr.
    const Result s = run({"denoise", "noisy.png", "-o", "-", "--reference", "clean.png"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.err.find("result: PSNR"), std::string::npos) << s.err;
    // Standard output must start with the image itself; a figure printed there first would make
    // the stream unreadable as a PNG.
    EXPECT_EQ(s.out.rfind("\x89PNG", 0), 0u);
}

// ---------------------------------------------------------------------------
// Standard input and output

struct StreamCase {
    const char* name;
    const char* input;  // the file written by the test; "-" in the command reads it from stdin
    std::vector<std::string> args;
    const char* as_file;  // the same result written to a file: what the result must decode to
    // The empty string is the mark for standard output, and the test tells the two kinds of case
    // apart by its first character.
    const char* result;   // where the result lands: a file, or "" for stdout
    const char* magic;    // how the result starts
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Streams : public Cli, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, CarryTheSameImageAsAFile) {
    const StreamCase& c = GetParam();
    write_image(at(c.input), noisy_sample(48, 40));
    // Standard input is connected to the file in all the cases. Those that name the file in their
    // arguments have no '-' among the inputs and so do not need it.
    const Result r = run_with_stdin(c.args, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Captured output is saved under a neutral extension, so reading it back works only if the
    // format is recognised from the content.
    const std::string result = *c.result ? std::string(c.result) : "stdout.bin";
    if (!*c.result) std::ofstream(at(result), std::ios::binary) << r.out;
    else EXPECT_EQ(r.out, "");
    // A search from the end limited to position 0 is a test for the start of the string. It shows
    // that the format asked for was written, which equal pixels alone would not.
    EXPECT_EQ(slurp(at(result)).rfind(c.magic, 0), 0u) << c.name;
    // The reference run reads the file by name and writes the format of the streamed result. Both
    // then go through the same encoding, so even a JPEG must decode to identical samples.
    ASSERT_EQ(run({"denoise", c.input, "-o", c.as_file}).status, 0);
    const Image streamed = read_image(at(result)), from_file = read_image(at(c.as_file));
    // The samples are copied into vectors because spans have no comparison of their own.
    EXPECT_EQ(std::vector<float>(streamed.samples().begin(), streamed.samples().end()),
              std::vector<float>(from_file.samples().begin(), from_file.samples().end()));
    // Nothing but the input, the result and the comparison in the user's folder.
    std::vector<std::string> expect{c.as_file, c.input, result};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(work_listing(), expect);
    EXPECT_TRUE(tmp_is_empty());
}

// With '-' as the input and no -o the result goes to standard output as PNG. --format picks
// another format there, since no file name gives one.
const StreamCase stream_cases[] = {
    {"stdin_to_stdout_png", "a.png", {"denoise", "-"}, "b.png", "", "\x89PNG"},
    {"stdin_pgm_to_stdout_pgm", "a.pgm", {"denoise", "-", "-o", "-", "--format", "pgm"}, "b.pgm", "", "P5"},
    {"stdin_jpeg_to_file", "a.jpg", {"denoise", "-", "-o", "c.tif"}, "b.tif", "c.tif", "II*"},
    {"stdin_tiff_to_stdout_png", "a.tif", {"denoise", "-"}, "b.png", "", "\x89PNG"},
    {"file_to_stdout_jpeg", "a.png", {"denoise", "a.png", "-o", "-", "--format", "jpg"}, "b.jpg", "", "\xff\xd8\xff"},
    {"file_to_stdout_tiff", "a.png", {"denoise", "a.png", "-o", "-", "--format", "tif"}, "b.tif", "", "II*"},
};

INSTANTIATE_TEST_SUITE_P(Cli, Streams, ::testing::ValuesIn(stream_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Cli, StandardInputThatIsNoImageIsRefused) {
    std::ofstream(at("text.png")) << "hello";
    const Result text = run_with_stdin({"denoise", "-", "-o", "out.png"}, "text.png");
    EXPECT_EQ(text.status, 1);
    expect_one_error_line(text.err, "cannot read '<stdin>': not a PNG, JPEG, TIFF or Netpbm");
    // Opening the stream and letting it go leaves a file of zero bytes, which gets a message of
    // its own instead of the one for an unknown format.
    std::ofstream(at("empty.png"));
    const Result empty = run_with_stdin({"denoise", "-", "-o", "out.png"}, "empty.png");
    EXPECT_EQ(empty.status, 1);
    expect_one_error_line(empty.err, "cannot read '<stdin>': it is empty");
    EXPECT_FALSE(fs::exists(at("out.png")));
}

TEST_F(Cli, QualitySetsTheJpegQuality) {
    write_image(at("a.png"), noisy_sample(128, 128));
    ASSERT_EQ(run({"denoise", "a.png", "-o", "default.jpg"}).status, 0);
    ASSERT_EQ(run({"denoise", "a.png", "-o", "q95.jpg", "--quality", "95"}).status, 0);
    ASSERT_EQ(run({"denoise", "a.png", "-o", "q20.jpg", "--quality", "20"}).status, 0);
    // Equal bytes show that 95 is the quality used when the option is left out.
    EXPECT_EQ(slurp(at("default.jpg")), slurp(at("q95.jpg")));
    // The file at quality 20 must be less than half the size of the one at 95, a gap wide enough
    // to show that the option reached the encoder.
    EXPECT_LT(fs::file_size(at("q20.jpg")) * 2, fs::file_size(at("q95.jpg")));
}

// ---------------------------------------------------------------------------
// Resolution and colour profile

// An ICC profile made by Little CMS: sRGB, or grey of gamma 2.2.
std::vector<unsigned char> icc_profile(bool colour) {
    cmsHPROFILE h = nullptr;
    if (colour) {
        h = cmsCreate_sRGBProfile();
    } else {
        cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
        h = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
        // The curve can be freed here because the profile keeps a copy of its own.
        cmsFreeToneCurve(gamma);
    }
    cmsUInt32Number size = 0;
    std::vector<unsigned char> bytes;
    // The profile is saved in two passes: with no buffer the call only reports the size, and the
    // second call fills the buffer made for it. If anything fails the bytes stay empty, which the
    // test using them asserts against.
    if (h && cmsSaveProfileToMem(h, nullptr, &size)) {
        bytes.resize(size);
        cmsSaveProfileToMem(h, bytes.data(), &size);
    }
    if (h) cmsCloseProfile(h);
    return bytes;
}

struct MetadataCase {
    const char* name;
    const char* input;
    const char* output;
    // Unit and numbers belong together: 11811 per metre and 300 per inch are the same resolution,
    // as 11811 x 0.0254 is 300.0.
    Metadata::Unit unit;  // of the input
    double x, y;          // pixels per unit
    bool colour;
    std::vector<std::string> extra;
    bool keeps_icc;
};

void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

class KeptMetadata : public Cli, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(KeptMetadata, ResolutionAndProfileReachTheResult) {
    const MetadataCase& c = GetParam();
    Image in = c.colour ? colour_sample(40, 40, false) : noisy_sample(40, 40);
    // The unit and both resolutions are set on the image before writing, so the input file carries
    // them as a scanner's or a camera's file would.
    in.metadata().unit = c.unit;
    in.metadata().x_resolution = c.x;
    in.metadata().y_resolution = c.y;
    in.metadata().icc = icc_profile(c.colour);
    ASSERT_FALSE(in.metadata().icc.empty());
    write_image(at(c.input), in);
    // If the input format could not hold these values exactly, a later difference would say
    // nothing about the tool. So each row must use a unit and numbers that its input format can
    // store.
    ASSERT_EQ(read_image(at(c.input)).metadata(), in.metadata()) << "the input holds what the test wrote";

    std::vector<std::string> args{"denoise", c.input, "-o", c.output};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Metadata out = read_image(at(c.output)).metadata();
    ASSERT_TRUE(out.has_resolution());
    // Formats store other units and precisions: compare per inch.
    EXPECT_NEAR(out.x_per_inch(), in.metadata().x_per_inch(), 0.005 * in.metadata().x_per_inch());
    // Half a percent is allowed for conversion and rounding: 1.5 at 300 per inch. The two
    // directions are checked apart, because some rows use different values and a swap would
    // otherwise go unseen.
    EXPECT_NEAR(out.y_per_inch(), in.metadata().y_per_inch(), 0.005 * in.metadata().y_per_inch());
    if (c.keeps_icc) EXPECT_EQ(out.icc, in.metadata().icc);
    else EXPECT_TRUE(out.icc.empty()) << "a profile for colour does not describe a grey result";
}

// The rows cross formats that store resolution in different units. In the TIFF row with
// centimetres, 120 by 60 becomes 12000 by 6000 per metre in the PNG. The last row turns colour
// into grey, and there the profile must be gone while the resolution stays.
const MetadataCase metadata_cases[] = {
    {"png_to_png", "a.png", "b.png", Metadata::Unit::metre, 11811, 11811, false, {}, true},
    {"png_to_jpeg", "a.png", "b.jpg", Metadata::Unit::metre, 11811, 5906, true, {}, true},
    {"jpeg_to_tiff", "a.jpg", "b.tif", Metadata::Unit::inch, 300, 300, false, {}, true},
    {"tiff_cm_to_png", "a.tif", "b.png", Metadata::Unit::centimetre, 120, 60, true, {}, true},
    {"tiff_to_jpeg", "a.tif", "b.jpg", Metadata::Unit::inch, 600, 600, true, {}, true},
    {"colour_made_grey", "a.png", "b.png", Metadata::Unit::metre, 2835, 2835, true, {"--grey"}, false},
};

INSTANTIATE_TEST_SUITE_P(Cli, KeptMetadata, ::testing::ValuesIn(metadata_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A camera's Exif block, little-endian: Orientation 6 (turn right to view)
// and the make in the first directory, an Exif directory with an exposure
// and a date, and a GPS directory.
std::vector<unsigned char> camera_exif() {
    // One directory entry before it is laid out. The count is in units of the type, not bytes: 3
    // rationals are 24 bytes, and text counts its closing zero.
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::vector<unsigned char> value;
    };
    // The low byte goes first, to agree with the 'II' that opens the block.
    auto u16 = [](std::uint32_t v) {
        return std::vector<unsigned char>{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    };
    auto u32 = [](std::uint32_t v) {
        return std::vector<unsigned char>{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    };
    // The terminating zero is part of the value, so "TestCam" takes 8 bytes and the date 20, as
    // the counts in the entries say.
    auto text = [](const std::string& s) { return std::vector<unsigned char>(s.c_str(), s.c_str() + s.size() + 1); };
    auto rationals = [&](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> rs) {
        std::vector<unsigned char> v;
        for (auto [n, d] : rs)
            for (auto part : {u32(n), u32(d)}) v.insert(v.end(), part.begin(), part.end());
        return v;
    };
    // The TIFF header: byte order, the number 42, and the offset of the first directory, which is
    // 8 because it follows directly. Offsets in the block count from this header, not from the
    // start of the JPEG.
    std::vector<unsigned char> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    // Lays out one directory at the end of `out`; its pointers are patched in later.
    auto directory = [&](std::vector<Entry> entries) {
        const std::size_t start = out.size();
        // Long values are placed behind the directory: 2 bytes for the entry count, 12 for each
        // entry and 4 for the link to a next directory. For the first one that is 8 + 2 + 48 + 4 =
        // 62, so the make is stored at offset 62.
        std::size_t data = start + 2 + 12 * entries.size() + 4;
        std::vector<unsigned char> tail;
        auto put = [&](const std::vector<unsigned char>& b) { out.insert(out.end(), b.begin(), b.end()); };
        put(u16(static_cast<std::uint32_t>(entries.size())));
        for (const Entry& e : entries) {
            put(u16(e.tag));
            put(u16(e.type));
            put(u32(e.count));
            // A value of up to 4 bytes is stored in the entry itself, padded with zeros at the
            // end. A longer one goes to the tail, and the entry holds its offset instead.
            if (e.value.size() <= 4) {
                std::vector<unsigned char> v = e.value;
                v.resize(4, 0);
                put(v);
            } else {
                put(u32(static_cast<std::uint32_t>(data + tail.size())));
                tail.insert(tail.end(), e.value.begin(), e.value.end());
                // Values must begin at even offsets, so a value of odd length is followed by a
                // filler byte.
                if (tail.size() % 2) tail.push_back(0);
            }
        }
        // A zero link says that no directory follows in this chain; the Exif and GPS directories
        // are reached through pointer entries instead.
        put(u32(0));
        put(tail);
        return start;
    };
    // Entries are listed by ascending tag, as TIFF requires. The two pointers are zero for now
    // because the directories they lead to have no place yet. This directory takes bytes 8 to 69,
    // so the Exif one starts at 70.
    const std::size_t ifd0 = directory(
        {{0x010f, 2, 8, text("TestCam")}, {0x0112, 3, 1, u16(6)}, {0x8769, 4, 1, u32(0)}, {0x8825, 4, 1, u32(0)}});
    const std::size_t exif = directory({{0x829a, 5, 1, rationals({{1, 50}})},
                                        {0x8827, 3, 1, u16(200)},
                                        {0x9000, 7, 4, {'0', '2', '3', '2'}},
                                        {0x9003, 2, 20, text("2024:05:06 07:08:09")}});
    // The position reads 38 degrees, 42 minutes and 3/2 = 1.5 seconds north. The directory starts
    // at 152, after the Exif one and its 28 bytes of long values.
    const std::size_t gps = directory({{0x0000, 1, 4, {2, 3, 0, 0}},
                                       {0x0001, 2, 2, text("N")},
                                       {0x0002, 5, 3, rationals({{38, 1}, {42, 1}, {3, 2}})}});
    // The pointer entries are the third and the fourth of the first directory.
    for (auto [entry, target] : {std::pair{2, exif}, std::pair{3, gps}}) {
        const auto v = u32(static_cast<std::uint32_t>(target));
        // Adding 8 skips the entry's tag, type and count to reach its value. Entry 2 is patched at
        // 8 + 2 + 24 + 8 = 42 with the offset 70, and entry 3 at 54 with 152. Adding an entry
        // before them would mean changing these indexes.
        std::copy(v.begin(), v.end(), out.begin() + static_cast<long>(ifd0 + 2 + 12 * entry + 8));
    }
    return out;
}

// A JPEG written with libjpeg's marker API, holding the block in APP1.
void write_jpeg_with_exif(const fs::path& p, const Image& img, const std::vector<unsigned char>& exif) {
    // In a JPEG the block is preceded by this six-byte name, which tells it apart from other uses
    // of APP1.
    std::vector<unsigned char> marker{'E', 'x', 'i', 'f', 0, 0};
    marker.insert(marker.end(), exif.begin(), exif.end());
    FILE* f = std::fopen(p.c_str(), "wb");
    // The assertion needs a function that returns void, and it leaves only this function; the
    // caller goes on and fails when it reads the file.
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The standard handler ends the process on a fatal libjpeg error, so no return codes are
    // checked below.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(img.width());
    c.image_height = static_cast<JDIMENSION>(img.height());
    c.input_components = img.channels();
    c.in_color_space = img.channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so it has to be set before this call, and the
    // quality after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    // libjpeg accepts extra markers only between the start of compression and the first row of
    // pixels.
    jpeg_write_marker(&c, JPEG_APP0 + 1, marker.data(), static_cast<unsigned int>(marker.size()));
    std::vector<JSAMPLE> row(img.width() * static_cast<std::size_t>(img.channels()));
    // The library advances next_scanline with each row written, which is what ends the loop.
    while (c.next_scanline < c.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>(
                std::lround(std::clamp(img.samples()[c.next_scanline * row.size() + i], 0.0f, 255.0f)));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    // Finishing flushes the last data through the file, so it has to come before the file is
    // closed.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// The Exif blocks of a JPEG file's APP1 markers, read by libjpeg.
std::vector<std::vector<unsigned char>> jpeg_exif_blocks(const fs::path& p) {
    std::vector<std::vector<unsigned char>> blocks;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return blocks;
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    // This must come before the header is read, because libjpeg drops markers it was not told to
    // keep. The limit is high enough for the longest marker a JPEG can have.
    jpeg_save_markers(&d, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&d, TRUE);
    // APP1 also carries other data, such as XMP, so only markers starting with the Exif name are
    // taken, and the name is cut off. The bytes are copied because the list is freed with the
    // decompressor.
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        if (m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
            blocks.emplace_back(m->data + 6, m->data + m->data_length);
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return blocks;
}

// A camera's JPEG keeps its Exif block, Orientation included, in a JPEG or
// PNG result as it was, and in a TIFF result as the image's Orientation and
// make and the file's Exif and GPS directories; the pixels are not turned.
TEST_F(Cli, ExifOfAJpegReachesEachResult) {
    const std::vector<unsigned char> exif = camera_exif();
    const Image in = colour_sample(48, 32, false);
    write_jpeg_with_exif(at("photo.jpg"), in, exif);
    // This establishes that the block can be read from the input; without it, a block absent from
    // the results could not be laid to the tool.
    ASSERT_EQ(read_image(at("photo.jpg")).metadata().exif, exif) << "the input holds what the test wrote";

    for (const char* out : {"out.jpg", "out.png", "out.tif"}) {
        SCOPED_TRACE(out);
        const Result r = run({"denoise", "photo.jpg", "-o", out, "-N", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Image result = read_image(at(out));
        // The image is wider than it is high, so turning it for Orientation 6 would show as 32 x
        // 48.
        EXPECT_EQ(result.width(), 48u) << "not turned by the Orientation";
        EXPECT_EQ(result.height(), 32u);
    }
    const auto blocks = jpeg_exif_blocks(at("out.jpg"));
    // There must be exactly one block: a second copy would leave readers to choose between them.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], exif);
    EXPECT_EQ(read_image(at("out.png")).metadata().exif, exif);

    TIFF* t = TIFFOpen(at("out.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint16_t orientation = 0;
    // libtiff hands out pointers to its own memory here. They hold only while the current
    // directory is loaded, so the make is checked before moving on to the Exif directory.
    char* make = nullptr;
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation));
    EXPECT_EQ(orientation, 6);
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_MAKE, &make));
    EXPECT_STREQ(make, "TestCam");
    toff_t exif_at = 0, gps_at = 0;
    // Both offsets are fetched while the main directory is current, because reading the Exif
    // directory replaces the fields that can be asked for.
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif_at));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gps_at));
    ASSERT_TRUE(TIFFReadEXIFDirectory(t, exif_at));
    char* taken = nullptr;
    // libtiff keeps an Exif rational as a float or a double, as its field says.
    double exposure = 0;
    float exposure_float = 0;
    std::uint16_t iso_count = 0;
    std::uint16_t* iso = nullptr;
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &taken));
    EXPECT_STREQ(taken, "2024:05:06 07:08:09");
    // TIFFGetField writes through an untyped pointer, so the variable must have the size the field
    // uses. Passing a float where libtiff writes a double would overwrite the memory next to it.
    if (TIFFFieldSetGetSize(TIFFFieldWithTag(t, EXIFTAG_EXPOSURETIME)) == 4) {
        ASSERT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure_float));
        exposure = exposure_float;
    } else {
        ASSERT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure));
    }
    EXPECT_NEAR(exposure, 1.0 / 50, 1e-7);
    // This field is an array: the call gives a count and a pointer to memory owned by libtiff, so
    // the count is checked before the first element is read.
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_ISOSPEEDRATINGS, &iso_count, &iso));
    ASSERT_EQ(iso_count, 1);
    EXPECT_EQ(iso[0], 200);
    ASSERT_TRUE(TIFFReadGPSDirectory(t, gps_at));
    char* north = nullptr;
    EXPECT_TRUE(TIFFGetField(t, GPSTAG_LATITUDEREF, &north));
    EXPECT_STREQ(north, "N");
    TIFFClose(t);
}

// A result whose format holds fewer channels than the image has comes with
// a note that says what was lost and how to keep it; -q and --grey (which
// asks for grey) leave it out.
TEST_F(Cli, ANoteSaysWhatTheOutputFormatDrops) {
    write_image(at("rgb.png"), colour_sample(32, 32, false));
    write_image(at("rgba.png"), colour_sample(32, 32, true));
    write_image(at("grey.png"), noisy_sample(32, 32));
    struct Case {
        std::vector<std::string> args;
        // A text ending in a newline must be the whole of stderr, any other text only a part of
        // it, and an empty one means that stderr stays empty.
        const char* note;  // empty: none
    };
    // Asking for --grey silences the note about colour but not the one about alpha, as d.pgm and
    // e.pgm show. The formats that can hold all the channels, and the grey image written as JPEG,
    // give no note.
    const Case cases[] = {
        {{"rgb.png", "-o", "a.pgm"},
         "wavedenoise: note: 'a.pgm': PGM stores grey, so the colour becomes its BT.601 luma; write .png, .tif or "
         ".ppm to keep it\n"},
        {{"rgba.png", "-o", "b.jpg"},
         "wavedenoise: note: 'b.jpg': JPEG stores no alpha, so the alpha channel is dropped; write .png, .tif or "
         ".pam to keep it\n"},
        {{"rgba.png", "-o", "c.pgm"}, "the colour becomes its BT.601 luma and the alpha channel is dropped"},
        {{"rgba.png", "-o", "-", "--format", "ppm"}, "PPM stores no alpha"},
        {{"rgba.png", "-o", "d.pgm", "--grey"}, "PGM stores no alpha"},
        {{"rgb.png", "-o", "e.pgm", "--grey"}, ""},
        {{"rgb.png", "-o", "f.pgm", "-q"}, ""},
        {{"rgba.png", "-o", "g.png"}, ""},
        {{"rgba.png", "-o", "h.pam"}, ""},
        {{"rgb.png", "-o", "i.ppm"}, ""},
        {{"grey.png", "-o", "j.jpg"}, ""},
    };
    for (const Case& c : cases) {
        // A level count given by hand keeps the automatic choice, and any warning that comes with
        // it, out of the messages compared below.
        std::vector<std::string> args{"denoise", "-N", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The empty case has to come first: the next condition looks at the last character, and
        // for an empty text its index would lie before the start.
        if (*c.note == '\0') EXPECT_EQ(r.err, "");
        else if (c.note[std::strlen(c.note) - 1] == '\n') EXPECT_EQ(r.err, c.note);
        else EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------------------
// The sample generator

TEST_F(Cli, SampleWritesTheNoisyAndTheCleanImage) {
    const Result r = run({"sample", "noisy.png", "--clean", "clean.png", "--sigma", "20", "--size", "96x64"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image clean = read_image(at("clean.png"));
    const Image noisy = read_image(at("noisy.png"));
    // A file read back can equal the computed image only if the generator gives values that a PNG
    // stores without rounding.
    EXPECT_EQ(clean, make_sample_image(96, 64));
    // No seed is given on the command line, so this also fixes the default seed at 1. The noise is
    // added to the clean image read from its file, so the two files belong together.
    EXPECT_EQ(noisy, add_gaussian_noise(clean, 20.0, 1));

    // A size needs both width and height; a single number is refused as a wrong value, hence
    // status 2.
    const Result bad = run({"sample", "x.png", "--size", "8"});
    EXPECT_EQ(bad.status, 2);
    expect_one_error_line(bad.err, "--size '8'");
}

}  // namespace
