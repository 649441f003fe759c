// Image files, channel planes, quality metrics and the sample image.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <libexif/exif-data.h>
#include <tiffio.h>

#include "image.h"
#include "image_io.h"
#include "quality.h"
#include "sample_image.h"
#include "scratch_folder.h"
#include "standin/runtime/threads.h"
#include "stream_input.h"

namespace fs = std::filesystem;
using namespace wd::image;

namespace {

using Bytes = std::vector<unsigned char>;

// Fixture for the tests that touch files. The scratch folder comes from the base class, file()
// turns a bare name into a path inside it, and listing() lets a test prove that nothing but the
// expected files is left there.
class TempDir : public wd::test::ScratchTest {
protected:
    void SetUp() override {
        // The base set-up goes first, because root() is asked for the folder right after it and
        // dir is a copy that file() and listing() use from then on.
        ScratchTest::SetUp();
        dir = root();
    }

    fs::path file(const std::string& name) const { return dir / name; }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        // A directory iterator gives entries in no fixed order, so the names are sorted before
        // tests compare them with literal lists. Subfolders are listed by name too, but what lies
        // inside them is not.
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

Bytes slurp(const fs::path& p) {
    // Reads in binary mode and byte by byte, so nothing is translated. A file that cannot be
    // opened gives an empty result rather than an error, which then shows up in the comparison
    // that the caller makes.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const Bytes& b) {
    // An existing file is truncated. The stream is flushed and closed when the function returns,
    // so a reader called next sees the whole content.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void spit(const fs::path& p, const std::string& s) { spit(p, Bytes(s.begin(), s.end())); }

// Samples that a file of the given type holds exactly: integer codes mapped
// onto 0..255 as the reader maps them, covering both ends of the range.
Image pattern(std::size_t w, std::size_t h, int channels, SampleType type) {
    // The values are spread over the range without a random source, so each call with the same
    // arguments gives the same image and a test may compare against it later.
    Image img(w, h, channels, type);
    std::size_t i = 0;
    for (float& v : img.samples()) {
        // The product is taken first, then the remainder. For i = 1 this gives k = 427799, which
        // becomes 23 as an 8-bit code (k % 256), 34583 of 65535 or about 134.56 as a 16-bit one,
        // and about 70.88 as a float.
        const std::size_t k = i++ * 2654435761u % 1000003;
        switch (type) {
            case SampleType::uint8: v = static_cast<float>(k % 256); break;
            case SampleType::uint16: v = static_cast<float>(static_cast<double>(k % 65536) * 255.0 / 65535.0); break;
            case SampleType::float32: v = static_cast<float>(static_cast<double>(k % 100001) / 100000.0 * 255.0); break;
        }
    }
    // The two corners are set after the loop, so 0 and 255 occur in each pattern however small it
    // is.
    img.at(0, 0, 0) = 0.0f;
    img.at(w - 1, h - 1, channels - 1) = 255.0f;
    return img;
}

// ---------------------------------------------------------------------------
// Lossless round trips

struct RoundTrip {
    // Both the file's name in the scratch folder and, through its extension, the choice of format.
    // Some extensions are in capitals so that the choice is also tested without regard to case.
    const char* name;
    int channels;
    SampleType sample;
};

// TempDir already brings in the gtest base class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second copy of that base.
class LosslessRoundTrip : public TempDir, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(LosslessRoundTrip, KeepsEverySample) {
    const RoundTrip& rt = GetParam();
    // A width of 37 and a height of 21 are odd on purpose of coverage: one-channel 8-bit rows are
    // 37 bytes long, a multiple of neither 4 nor 8, so padding or a swap of the two sides would
    // show.
    const Image original = pattern(37, 21, rt.channels, rt.sample);
    const fs::path p = file(rt.name);
    write_image(p, original, {.sample = rt.sample});
    const Image back = read_image(p);

    ASSERT_EQ(back.width(), original.width());
    ASSERT_EQ(back.height(), original.height());
    ASSERT_EQ(back.channels(), original.channels());
    // source() must report the type the file stores, which is how a caller can write an image back
    // at the depth it came in.
    EXPECT_EQ(back.source(), rt.sample);
    const auto a = original.samples(), b = back.samples();
    // 16-bit and float values carry rounding of the scale factor only.
    const float tol = rt.sample == SampleType::uint8 ? 0.0f : 1e-4f;
    std::size_t bad = 0;
    // The mismatches are counted and checked once, so a broken codec gives one failure with a
    // total instead of hundreds of lines.
    for (std::size_t i = 0; i < a.size(); ++i) bad += std::fabs(a[i] - b[i]) > tol;
    EXPECT_EQ(bad, 0u) << "of " << a.size() << " samples";
    EXPECT_EQ(listing(), std::vector<std::string>{rt.name}) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LosslessRoundTrip,
    ::testing::Values(RoundTrip{"grey8.png", 1, SampleType::uint8}, RoundTrip{"ga8.png", 2, SampleType::uint8},
                      RoundTrip{"rgb8.png", 3, SampleType::uint8}, RoundTrip{"rgba8.PNG", 4, SampleType::uint8},
                      RoundTrip{"grey16.png", 1, SampleType::uint16}, RoundTrip{"ga16.png", 2, SampleType::uint16},
                      RoundTrip{"rgba16.png", 4, SampleType::uint16}, RoundTrip{"grey8.tif", 1, SampleType::uint8},
                      RoundTrip{"ga8.tiff", 2, SampleType::uint8}, RoundTrip{"rgb16.TIF", 3, SampleType::uint16},
                      RoundTrip{"rgba16.tif", 4, SampleType::uint16}, RoundTrip{"greyf.tif", 1, SampleType::float32},
                      RoundTrip{"rgbaf.tif", 4, SampleType::float32}, RoundTrip{"grey8.pgm", 1, SampleType::uint8},
                      RoundTrip{"grey16.pgm", 1, SampleType::uint16}, RoundTrip{"rgb8.ppm", 3, SampleType::uint8},
                      RoundTrip{"rgb16.ppm", 3, SampleType::uint16}, RoundTrip{"grey8.pnm", 1, SampleType::uint8},
                      RoundTrip{"rgb8.PNM", 3, SampleType::uint8}, RoundTrip{"ga16.pam", 2, SampleType::uint16},
                      RoundTrip{"rgba8.pam", 4, SampleType::uint8}),
    [](const auto& p) {
        // Test names in gtest may hold only letters, digits and underscores, so the dot goes:
        // grey8.png becomes grey8_png. The names must also stay unique, so two entries must not
        // have the same file name.
        std::string n = p.param.name;
        std::replace(n.begin(), n.end(), '.', '_');
        return n;
    });

// A PNG whose image data spans several of the parts that are compressed on
// separate threads: the same bytes for every count of threads, one zlib
// stream that inflates in one call with a valid checksum, every sample back.
TEST_F(TempDir, PngCompressedInPartsIsOneStreamTheSameOnEveryThreadCount) {
    struct Case {
        const char* name;
        std::size_t w, h;
        int channels;
        SampleType sample;
    } cases[] = {{"rgb8.png", 700, 500, 3, SampleType::uint8}, {"grey16.png", 900, 400, 1, SampleType::uint16}};
    // The check is off while thread limits are tried that need not suit this machine; it goes back
    // on at the end of the test together with the limit.
    wd::set_busy_check(false);
    for (const Case& c : cases) {
        const Image original = pattern(c.w, c.h, c.channels, c.sample);
        std::vector<Bytes> files;
        // The file written with one thread comes first and is the reference, files[0]. The other
        // two counts are compared with it byte by byte, so the way the data is cut into parts must
        // not depend on the number of threads.
        for (int threads : {1, 4, 7}) {
            wd::set_thread_limit(threads);
            write_image(file(c.name), original, {.sample = c.sample});
            files.push_back(slurp(file(c.name)));
        }
        EXPECT_EQ(files[1], files[0]) << c.name;
        EXPECT_EQ(files[2], files[0]) << c.name;
        // The IDAT chunks joined: one zlib stream of the filtered rows.
        const Bytes& png = files[0];
        Bytes data;
        // Walks the chunks after the 8-byte signature. A chunk is 4 bytes of length, 4 of type,
        // the data and 4 of checksum, so the step is 12 + len: the 13-byte IHDR at 8 leads to the
        // next chunk at 33.
        for (std::size_t at = 8; at + 12 <= png.size();) {
            // The length is big-endian. Each of the upper bytes is widened to size_t before its
            // shift, so a high bit in the first byte cannot run into the sign of an int.
            const std::size_t len = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                    std::size_t{png[at + 2]} << 8 | png[at + 3];
            if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
                data.insert(data.end(), png.begin() + static_cast<long>(at + 8),
                            png.begin() + static_cast<long>(at + 8 + len));
            at += 12 + len;
        }
        // Bytes of one row without the filter byte that PNG puts in front of it: 700 * 3 = 2100
        // for the first case and 900 * 2 = 1800 for the second. With that byte the data comes to
        // 1050500 and 720400 bytes, both above the 524288 asked for below.
        const std::size_t rowbytes =
            c.w * static_cast<std::size_t>(c.channels) * (c.sample == SampleType::uint16 ? 2 : 1);
        ASSERT_GT(c.h * (rowbytes + 1), 2 * (std::size_t{256} << 10)) << "the data must span several parts";
        // One byte more than the rows need. A stream that inflates to too much then gives a count
        // that is too high, or Z_BUF_ERROR, instead of just filling the buffer and looking right.
        Bytes rows(c.h * (rowbytes + 1) + 1);
        uLongf got = static_cast<uLongf>(rows.size());
        // uncompress returns Z_OK only when the stream is complete, fits the buffer and matches
        // its Adler-32 checksum, so one call covers the joins between the parts as well as the
        // checksum of the whole.
        EXPECT_EQ(uncompress(rows.data(), &got, data.data(), static_cast<uLong>(data.size())), Z_OK) << c.name;
        EXPECT_EQ(got, c.h * (rowbytes + 1)) << c.name;
        const Image back = read_image(file(c.name));
        const auto a = original.samples(), b = back.samples();
        std::size_t bad = 0;
        for (std::size_t i = 0; i < a.size(); ++i) bad += std::fabs(a[i] - b[i]) > 1e-4f;
        EXPECT_EQ(bad, 0u) << c.name;
    }
    // Both settings outlive the test, so they are put back for the tests that run after it in the
    // same process.
    wd::set_busy_check(true);
    wd::set_thread_limit(wd::available_cores());
}

// ---------------------------------------------------------------------------
// Lossy and converting writes

// Smooth content, which JPEG keeps well.
Image smooth(std::size_t w, std::size_t h, int channels) {
    // A sine in x times a cosine in y, around 127.5 with a swing of 100, so values stay within 28
    // to 228 and no sample is clipped. The channel number shifts the phase, which keeps the
    // channels different from one another. Rounding makes each sample an exact 8-bit code.
    Image img(w, h, channels);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                img.at(x, y, c) =
                    static_cast<float>(std::round(127.5 + 100.0 * std::sin(0.07 * static_cast<double>(x) + c) *
                                                              std::cos(0.05 * static_cast<double>(y))));
    return img;
}

TEST_F(TempDir, JpegKeepsContentWithinLossyTolerance) {
    struct Case {
        // The channels of the image written and of the one read back. JPEG is written as grey or
        // as three colours, so 2 channels come back as 1 and 4 as 3.
        int channels, stored;
    };
    for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{4, 3}}) {
        SCOPED_TRACE(c.channels);
        const Image original = smooth(64, 48, c.channels);
        const fs::path p = file("out.JPG");
        write_image(p, original);
        const Image back = read_image(p);
        ASSERT_EQ(back.channels(), c.stored);  // alpha is dropped
        EXPECT_EQ(back.source(), SampleType::uint8);
        // Alpha is not among the colour planes, so for four channels both sides give three planes
        // that pair up by index. The limit of 40 dB allows a mean squared error of 6.5, a typical
        // deviation of about 2.5 levels.
        const auto a = colour_planes(original), b = colour_planes(back);
        for (std::size_t k = 0; k < a.size(); ++k) EXPECT_GT(psnr(a[k], b[k]), 40.0) << "channel " << k;
    }
}

TEST_F(TempDir, NetpbmExtensionsChooseWhatIsStored) {
    Image rgba(2, 1, 4);
    // The first pixel is pure red, so its grey value shows the weight of red alone; the second has
    // three different colours. The alpha values 10 and 200 must not turn up in any of the files
    // below.
    const float px[2][4] = {{255, 0, 0, 10}, {10, 20, 30, 200}};
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 4; ++c) rgba.at(static_cast<std::size_t>(x), 0, c) = px[x][c];

    // The extension .pgm forces a grey file, so colour is reduced to luma and alpha is dropped.
    // Both pixels round down: 76.245 to 76 and 18.15 to 18.
    write_image(file("a.pgm"), rgba);
    const Image grey = read_image(file("a.pgm"));
    ASSERT_EQ(grey.channels(), 1);
    EXPECT_EQ(grey.at(0, 0, 0), 76.0f);  // round(0.299 * 255)
    EXPECT_EQ(grey.at(1, 0, 0), 18.0f);  // round(0.299*10 + 0.587*20 + 0.114*30)

    // The extension .pnm leaves the choice to the image: colour is stored as three channels here,
    // while the one-channel image further down stays at one.
    write_image(file("a.pnm"), rgba);
    const Image rgb = read_image(file("a.pnm"));
    ASSERT_EQ(rgb.channels(), 3);
    EXPECT_EQ(rgb.at(1, 0, 2), 30.0f);

    // The extension .ppm forces colour, so the single grey value is repeated in all three
    // channels. The image written is the grey one read back above, hence the 18.
    write_image(file("b.ppm"), grey);
    const Image replicated = read_image(file("b.ppm"));
    ASSERT_EQ(replicated.channels(), 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(replicated.at(1, 0, c), 18.0f);

    write_image(file("b.pnm"), grey);
    EXPECT_EQ(read_image(file("b.pnm")).channels(), 1);
}

// The writer's own scaling, checked on the bytes of a binary PGM.
TEST_F(TempDir, WriterClampsRoundsAndScales) {
    Image img(5, 1, 1);
    // One value for each rule: below the range, exact, between two codes, above the range, and not
    // a number. The last must give 0, since converting NaN straight to an integer is undefined in
    // C++.
    const float in[5] = {-3.0f, 1.0f, 254.6f, 300.0f, std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t x = 0; x < 5; ++x) img.at(x, 0, 0) = in[x];

    write_image(file("a.pgm"), img);
    const Bytes b8 = slurp(file("a.pgm"));
    ASSERT_GE(b8.size(), 5u);
    // The samples are the last thing in a binary PGM, so counting back from the end finds them
    // without parsing the header.
    EXPECT_EQ(Bytes(b8.end() - 5, b8.end()), (Bytes{0, 1, 255, 255, 0}));

    write_image(file("b.pgm"), img, {.sample = SampleType::uint16});
    const Bytes b16 = slurp(file("b.pgm"));
    ASSERT_GE(b16.size(), 10u);
    // Two bytes a sample, high byte first. The value 254.6 shows that scaling comes before
    // rounding: 254.6 * 257 = 65432.2 gives 65432, which is ff 98, while 255, the 8-bit result,
    // would have given ff ff.
    EXPECT_EQ(Bytes(b16.end() - 10, b16.end()),
              (Bytes{0, 0, 1, 1, 0xff, 0x98, 0xff, 0xff, 0, 0}));  // v * 257: 1 -> 257, 254.6 -> 65432
}

// ---------------------------------------------------------------------------
// Reading: sample mapping and variants

TEST_F(TempDir, NetpbmSamplesAreScaledByMaxval) {
    struct Case {
        const char* text;
        // The type follows the maxval, not the digits in the file: up to 255 counts as uint8, and
        // above that, as with 1023, as uint16.
        SampleType source;
        std::vector<float> expected;
    };
    // The expected value is sample * 255 / maxval. So 257 of 65535 gives 1, 5 of 15 gives 85 and
    // 512 of 1023 gives about 127.62. All five are plain-text files, where the samples are decimal
    // numbers.
    const Case cases[] = {
        {"P2 4 1 65535 0 257 65535 1000", SampleType::uint16, {0, 1, 255, 1000.0f * 255 / 65535}},
        {"P2 3 1 1023 0 1023 512", SampleType::uint16, {0, 255, 512.0f * 255 / 1023}},
        {"P2 3 1 15 0 15 5", SampleType::uint8, {0, 255, 85}},
        {"P1 3 1 0 1 0", SampleType::uint8, {255, 0, 255}},  // PBM: 1 is black
        {"P3 1 1 255 1 2 3", SampleType::uint8, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        spit(file("in.pnm"), std::string(c.text) + "\n");
        const Image img = read_image(file("in.pnm"));
        EXPECT_EQ(img.source(), c.source);
        const auto s = img.samples();
        ASSERT_EQ(s.size(), c.expected.size());
        for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], c.expected[i], 1e-4) << i;
    }
}

TEST_F(TempDir, PngPaletteAndLowBitDepthsExpand) {
    // 3 x 2, 2-bit palette red/green/blue with tRNS alpha 0, 128, (255).
    const Bytes palette = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                           0x52, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00, 0xe0,
                           0x1a, 0x8e, 0x89, 0x00, 0x00, 0x00, 0x09, 0x50, 0x4c, 0x54, 0x45, 0xff, 0x00, 0x00, 0x00,
                           0xff, 0x00, 0x00, 0x00, 0xff, 0x2d, 0x4a, 0xcd, 0x8a, 0x00, 0x00, 0x00, 0x02, 0x74, 0x52,
                           0x4e, 0x53, 0x00, 0x80, 0x9b, 0x2b, 0x4e, 0x18, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41,
                           0x54, 0x78, 0xda, 0x63, 0x90, 0x60, 0x98, 0x00, 0x00, 0x00, 0xdc, 0x00, 0xa9, 0x52, 0x1a,
                           0x13, 0x8f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // 5 x 1, 1-bit grey: 1 0 1 1 0.
    const Bytes bilevel = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                           0x44, 0x52, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
                           0x00, 0x3e, 0x85, 0x59, 0x5e, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
                           0xda, 0x63, 0xd8, 0x00, 0x00, 0x00, 0xb2, 0x00, 0xb1, 0xf8, 0x82, 0x92, 0xa7, 0x00,
                           0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    spit(file("p.png"), palette);
    const Image p = read_image(file("p.png"));
    ASSERT_EQ(p.channels(), 4);
    // Four values a pixel, row by row. The third palette entry has no alpha of its own in the file
    // and must come out opaque, 255. The red entry keeps its 255 although its alpha is 0, so
    // colour must not be multiplied by alpha or cleared.
    const std::vector<float> expected = {255, 0, 0,   0,   0, 255, 0, 128, 0,   0, 255, 255,
                                         0,   0, 255, 255, 0, 255, 0, 128, 255, 0, 0,   0};
    EXPECT_EQ(std::vector<float>(p.samples().begin(), p.samples().end()), expected);

    spit(file("b.png"), bilevel);
    const Image b = read_image(file("b.png"));
    ASSERT_EQ(b.channels(), 1);
    // A depth of one bit is reported as uint8, the smallest sample type there is, and the bit 1
    // becomes 255.
    EXPECT_EQ(b.source(), SampleType::uint8);
    EXPECT_EQ(std::vector<float>(b.samples().begin(), b.samples().end()), (std::vector<float>{255, 0, 255, 255, 0}));
}

// TIFF files laid out in ways write_image never produces, written with libtiff.
struct TiffLayout {
    // Only a label for the trace of a failing case; the file itself is named by the caller.
    const char* name;
    // Written to the TIFF tags as they are, so the constants are those of libtiff. The order
    // matters, because the tables below fill the struct by position.
    std::uint16_t spp, bits, format, photometric, planar;
    bool tiled;
    std::uint16_t extra;  // EXTRASAMPLE_* of the last sample, or 0xffff for none
};

struct TiffCloser {
    // TIFFClose also writes out what is still pending, so a file is complete only after the owner
    // has gone. A unique_ptr does not call its deleter for null, so a failed open needs no case
    // here.
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// value(x, y, s) in the file's own units.
void write_tiff_layout(const fs::path& p, const TiffLayout& L, std::uint32_t w, std::uint32_t h,
                       const std::function<double(std::uint32_t, std::uint32_t, std::uint16_t)>& value) {
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(p.c_str(), "w"));
    // A fatal assertion leaves only this helper, which must return void for that reason; the test
    // that called it goes on and then fails on reading.
    ASSERT_TRUE(tif);
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, L.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, L.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, L.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, L.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, L.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_LZW));
    // The tag takes a count and an array, and only one extra sample is described. It is left unset
    // for layouts with none, so that the reader sees no alpha.
    if (L.extra != 0xffff) {
        const std::uint16_t extra[] = {L.extra};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(1), extra);
    }
    // With separate planes each sample has its own run of strips or tiles: the unit written then
    // holds one value a pixel and the outer loop runs over the samples. With contiguous data there
    // is one pass and all the samples of a pixel lie side by side.
    const bool separate = L.planar == PLANARCONFIG_SEPARATE;
    const std::uint16_t per_pixel = separate ? 1 : L.spp;
    // Gives 4, 2 or 1 for whole-byte samples and 0 for one bit, so byte offsets built from it mean
    // nothing for bilevel data; the strip loop packs those bits itself.
    const std::size_t bytes = L.bits / 8u;
    // Stores one value in the machine's own byte order, in which libtiff expects its input. The
    // copy through memcpy is needed because the buffer is an array of bytes, not of floats or
    // 16-bit integers.
    auto put = [&](unsigned char* dst, double v) {
        if (L.format == SAMPLEFORMAT_IEEEFP) {
            const float f = static_cast<float>(v);
            std::memcpy(dst, &f, 4);
        } else if (L.bits == 16) {
            const auto u = static_cast<std::uint16_t>(v);
            std::memcpy(dst, &u, 2);
        } else if (L.bits == 8) {
            *dst = static_cast<unsigned char>(v);
        } else {  // 1-bit, grey only
            if (v != 0) dst[0] = static_cast<unsigned char>(dst[0] | 0x80);
        }
    };
    const std::uint16_t planes = separate ? L.spp : 1;
    if (L.tiled) {
        // TIFF wants tile sides that are multiples of 16. An image of 37 x 21 then takes 3 x 2
        // tiles, of which the right ones hold 5 columns of the image and the lower ones 5 rows.
        const std::uint32_t tw = 16, th = 16;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, th);
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(t)));
        for (std::uint16_t s = 0; s < planes; ++s)
            for (std::uint32_t ty = 0; ty < h; ty += th)
                for (std::uint32_t tx = 0; tx < w; tx += tw) {
                    // The buffer is used again for each tile. Clearing it keeps samples of the
                    // last tile out of the padding of one that reaches past the image's edge.
                    std::fill(tile.begin(), tile.end(), 0);
                    // The offset in the tile counts its full width, padding included. For x = 35,
                    // y = 18, sample 1 of 4 at 16 bits, the tile starts at 32, 16 and the offset
                    // is ((2 * 16 + 3) * 4 + 1) * 2 = 282 bytes.
                    for (std::uint32_t y = ty; y < std::min(h, ty + th); ++y)
                        for (std::uint32_t x = tx; x < std::min(w, tx + tw); ++x)
                            for (std::uint16_t k = 0; k < per_pixel; ++k)
                                put(&tile[(((y - ty) * tw + (x - tx)) * per_pixel + k) * bytes],
                                    value(x, y, separate ? s : k));
                    ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, s), 0);
                }
    } else {
        // Four rows a strip makes several strips out of one small image: 21 rows give six, the
        // last with a single row, so the reader has to join strips and handle a short one.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4u);
        std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
        // Planes outside, rows inside: libtiff can only write compressed strips in sequence, so
        // the rows of a plane must come one after another.
        for (std::uint16_t s = 0; s < planes; ++s)
            for (std::uint32_t y = 0; y < h; ++y) {
                std::fill(line.begin(), line.end(), 0);
                for (std::uint32_t x = 0; x < w; ++x)
                    for (std::uint16_t k = 0; k < per_pixel; ++k) {
                        // Eight pixels share a byte, the leftmost in the highest bit: x = 9 sets
                        // 0x40 in the second byte. The bits are combined with what is there, so
                        // the line must have been cleared first.
                        if (L.bits == 1) {
                            if (value(x, y, 0) != 0)
                                line[x / 8] = static_cast<unsigned char>(line[x / 8] | (0x80 >> (x % 8)));
                        } else {
                            put(&line[(x * per_pixel + k) * bytes], value(x, y, separate ? s : k));
                        }
                    }
                ASSERT_GE(TIFFWriteScanline(t, line.data(), y, s), 0);
            }
    }
}

TEST_F(TempDir, TiffLayoutsAreReadAlike) {
    const TiffLayout layouts[] = {
        {"contig strips", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, false,
         EXTRASAMPLE_UNASSALPHA},
        {"contig tiles", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, true, EXTRASAMPLE_UNASSALPHA},
        {"separate strips", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, false,
         EXTRASAMPLE_UNASSALPHA},
        {"separate tiles", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, true,
         EXTRASAMPLE_UNASSALPHA},
    };
    const std::uint32_t w = 37, h = 21;
    // Each of x, y and s has a different factor, so a reader that mixes up axes, tiles or planes
    // gets other numbers. For x = 36, y = 20, s = 3 the sum is 285529, which wraps to 23385 and
    // should be read as about 90.99.
    auto value = [](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
        return static_cast<double>((x * 1031u + y * 7919u + s * 30011u) % 65536u);
    };
    for (const TiffLayout& L : layouts) {
        SCOPED_TRACE(L.name);
        write_tiff_layout(file("l.tif"), L, w, h, value);
        const Image img = read_image(file("l.tif"));
        ASSERT_EQ(img.width(), w);
        ASSERT_EQ(img.height(), h);
        ASSERT_EQ(img.channels(), 4);
        EXPECT_EQ(img.source(), SampleType::uint16);
        // The same test for all four layouts: whatever the order in the file, the image must hold
        // the same interleaved samples, scaled by 255 / 65535.
        std::size_t bad = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint16_t s = 0; s < 4; ++s)
                    bad += std::fabs(img.at(x, y, s) - value(x, y, s) * 255.0 / 65535.0) > 1e-4;
        EXPECT_EQ(bad, 0u);
    }
}

TEST_F(TempDir, TiffSampleInterpretation) {
    struct Case {
        TiffLayout layout;
        std::vector<double> stored;  // per sample, pixel by pixel
        int channels;
        SampleType source;
        // Worked out from the stored values: a float 0.25 gives 63.75 and 1.5 is held at 255;
        // min-is-white turns 55 into 200; a premultiplied 50 with alpha 100 gives 50 * 255 / 100 =
        // 127.5, and with alpha 0 the colour is 0, so nothing is divided by zero.
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{"float clamps to 0..1", 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false,
          0xffff},
         {-0.5, 0.0, 0.25, 1.0, 1.5},
         1,
         SampleType::float32,
         {0, 0, 63.75f, 255, 255}},
        {{"min-is-white", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, false, 0xffff},
         {0, 55, 255},
         1,
         SampleType::uint8,
         {255, 200, 0}},
        {{"premultiplied alpha", 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false,
          EXTRASAMPLE_ASSOCALPHA},
         {50, 100, 0, 0, 255, 255},
         2,
         SampleType::uint8,
         {127.5f, 100, 0, 0, 255, 255}},
        {{"unspecified extra sample is dropped", 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG,
          false, EXTRASAMPLE_UNSPECIFIED},
         {7, 1, 8, 2},
         1,
         SampleType::uint8,
         {7, 8}},
        {{"bilevel, through the RGBA path", 1, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false,
          0xffff},
         {1, 0, 1},
         1,
         SampleType::uint8,
         {255, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.name);
        // Each file is one row high, and its width follows from the list: six stored values at two
        // samples a pixel make three pixels.
        const auto w = static_cast<std::uint32_t>(c.stored.size() / c.layout.spp);
        write_tiff_layout(file("s.tif"), c.layout, w, 1, [&](std::uint32_t x, std::uint32_t, std::uint16_t s) {
            return c.stored[x * c.layout.spp + s];
        });
        const Image img = read_image(file("s.tif"));
        ASSERT_EQ(img.channels(), c.channels);
        EXPECT_EQ(img.source(), c.source);
        const auto s = img.samples();
        ASSERT_EQ(s.size(), c.expected.size());
        for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], c.expected[i], 1e-3) << i;
    }
}

// NaN and infinity have no place on the 0..255 scale: such a file is
// refused, saying where, rather than read as 0 or 255.
TEST_F(TempDir, FloatSamplesThatAreNotFiniteAreRefusedWhereTheyAre) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const TiffLayout grey{"grey", 1,     32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG,
                          false,  0xffff};
    // The second layout is tiled with separate planes, so the position in the message must be
    // worked out from the tile, the plane and the place inside the tile, not merely from a running
    // index.
    const TiffLayout rgb_planes{"planes", 3,     32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE,
                                true,     0xffff};
    const struct {
        // A reference to one of the two layouts above, which outlive the table.
        const TiffLayout& layout;
        double bad;
        // Part of the message. Positions count from 0, and the channel is named for the file with
        // several samples a pixel: the last of three is channel 2.
        const char* says;
    } cases[] = {
        {grey, nan, "it holds NaN at x 3, y 1; only finite samples can be denoised"},
        {grey, inf, "it holds an infinity at x 3, y 1"},
        {rgb_planes, -inf, "it holds an infinity at x 3, y 1, channel 2"},
    };
    for (const auto& c : cases) {
        write_tiff_layout(file("f.tif"), c.layout, 5, 3, [&](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
            // Puts the bad value in exactly one sample, the last channel at x 3, y 1, and 0.5
            // everywhere else, so the position reported can only be right if the reader found that
            // one.
            return x == 3 && y == 1 && s == c.layout.spp - 1 ? c.bad : 0.5;
        });
        try {
            read_image(file("f.tif"));
            // A non-fatal failure, so that the remaining cases still run.
            ADD_FAILURE() << c.says;
        } catch (const ImageError& e) {
            EXPECT_EQ(e.kind(), ImageError::Kind::unsupported);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// A file of several images is refused with their count, from a file and
// from standard input, never read as its first image; one image with
// reduced copies of itself (a thumbnail) or an animation of one frame is
// read as before.
TEST_F(TempDir, FilesOfSeveralImagesAreRefusedWithTheirCount) {
    // Writes one directory for each entry of kinds, which becomes its subfile type. A page of type
    // 0 is 8 x 4 and the others are 4 x 2, so the width read back tells the main image from a
    // reduced copy.
    auto tiff_pages = [&](const std::vector<std::uint32_t>& kinds) {
        std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(file("p.tif").c_str(), "w"));
        for (std::size_t page = 0; page < kinds.size(); ++page) {
            TIFF* t = tif.get();
            const std::uint32_t w = kinds[page] ? 4 : 8, h = kinds[page] ? 2 : 4;
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, kinds[page]);
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(16));
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
            // Each page has its own grey level, 257 * (page + 1) in 16 bits, which is page + 1 on
            // the 0..255 scale.
            std::vector<std::uint16_t> row(w, static_cast<std::uint16_t>(257 * (page + 1)));
            for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, 0);
            // Finishes this page's data and directory and starts a fresh one. The tags are not
            // carried over, which is why the loop sets them all again.
            TIFFWriteDirectory(t);
        }
        // The handle is still open at this point. The file can be read all the same, because
        // TIFFWriteDirectory has already put each page and its directory into it.
        return slurp(file("p.tif"));
    };
    // Makes an ordinary PNG claim an animation by adding an acTL chunk: a length of 8, the type,
    // then the number of frames and the number of plays, both big-endian. The reader can go by
    // this chunk alone; no frames are added.
    auto png_frames = [&](std::uint32_t frames) {
        write_image(file("a.png"), Image(8, 4, 1));
        Bytes png = slurp(file("a.png"));
        Bytes chunk{0,
                    0,
                    0,
                    8,
                    'a',
                    'c',
                    'T',
                    'L',
                    static_cast<unsigned char>(frames >> 24),
                    static_cast<unsigned char>(frames >> 16),
                    static_cast<unsigned char>(frames >> 8),
                    static_cast<unsigned char>(frames),
                    0,
                    0,
                    0,
                    0};
        // The checksum of a chunk covers its type and data but not its length, hence the start at
        // 4 and 4 + 8 = 12 bytes. It is appended high byte first.
        const uLong crc = crc32(0, chunk.data() + 4, 12);
        for (int k = 3; k >= 0; --k) chunk.push_back(static_cast<unsigned char>(crc >> (8 * k)));
        png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
        return png;
    };
    // Joins whole files, grey and colour in turn, with widths of 5, 6, 7 and so on, and then adds
    // the given text. The first image is always 5 wide, the width expected where only trailing
    // text follows it.
    auto pnm_stream = [&](int images, const std::string& after) {
        Bytes all;
        for (int i = 0; i < images; ++i) {
            write_image(file(i % 2 ? "b.ppm" : "b.pgm"), Image(5 + i, 3, 1));
            const Bytes one = slurp(file(i % 2 ? "b.ppm" : "b.pgm"));
            all.insert(all.end(), one.begin(), one.end());
        }
        all.insert(all.end(), after.begin(), after.end());
        return all;
    };
    const struct {
        const char* name;
        Bytes bytes;
        const char* refusal;  // empty: read as the first image
        // Needed only where the file is to be read; the refused cases leave it at 0.
        std::size_t width = 0;
    } cases[] = {
        {"three TIFF pages", tiff_pages({0, 0, 0}), "it holds 3 pages (a multi-page TIFF); only single images"},
        {"two pages and a thumbnail", tiff_pages({0, FILETYPE_REDUCEDIMAGE, FILETYPE_PAGE}), "it holds 2 pages"},
        {"a page and its thumbnail", tiff_pages({0, FILETYPE_REDUCEDIMAGE}), "", 8},
        {"animated PNG", png_frames(4), "it is an animated PNG of 4 frames; only single images can be denoised"},
        {"PNG animation of one frame", png_frames(1), "", 8},
        {"Netpbm stream", pnm_stream(3, ""), "it holds 3 images (a Netpbm stream)"},
        {"Netpbm stream of two", pnm_stream(2, "\n"), "it holds 2 images"},
        {"PGM with trailing white space", pnm_stream(1, "\n\n  \t"), "", 5},
        {"PGM with trailing text", pnm_stream(1, "# made by hand\n"), "", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary that ends with the statement, so the file is flushed and
        // closed before it is read below.
        std::ofstream(file("in.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        const std::string_view bytes(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        // The same bytes go in once as a file and once as a block of memory, and both ways must
        // come to the same result.
        for (int from_memory = 0; from_memory < 2; ++from_memory) {
            try {
                const Image img = from_memory ? read_image_bytes(bytes, "<stdin>") : read_image(file("in.bin"));
                // Reached only when nothing was thrown, so a case with a refusal text fails here.
                EXPECT_STREQ(c.refusal, "") << "read as its first image";
                EXPECT_EQ(img.width(), c.width);
            } catch (const ImageError& e) {
                EXPECT_EQ(e.kind(), ImageError::Kind::unsupported) << e.what();
                // Must be asked apart from the search that follows: an empty text is found in any
                // message, so a wrongly refused image would otherwise pass.
                EXPECT_NE(std::string(c.refusal), "") << e.what();
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reading errors

// Headers that declare more pixels than the file can hold are refused from
// the header, before the pixels are allocated (a 19-byte PGM once took 4 GB
// before it failed).
TEST_F(TempDir, HeadersThatClaimMoreThanTheFileHoldsAreRefusedBeforeDecoding) {
    auto le32 = [](Bytes& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    // An uncompressed grey TIFF of 32768 x 32768 whose one strip is missing.
    Bytes tiff{'I', 'I', 42, 0};
    // The header ends with the offset of the first directory, which follows right after these 8
    // bytes.
    le32(tiff, 8);
    // Tag, field type (3 for 16 bits, 4 for 32 bits) and value, in the ascending order of tags
    // that TIFF asks for. The strip is said to start at 200 and to hold 1 << 30 bytes, which is
    // 32768 * 32768, while the whole file is only 8 + 2 + 9 * 12 + 4 = 122 bytes long.
    const std::uint32_t entries[][3] = {{256, 4, 32768}, {257, 4, 32768}, {258, 3, 8},
                                        {259, 3, 1},     {262, 3, 1},     {273, 4, 200},
                                        {277, 3, 1},     {278, 4, 32768}, {279, 4, 1u << 30}};
    // The number of entries, 16 bits in little-endian order. It has to change with the table
    // above.
    tiff.push_back(9);
    tiff.push_back(0);
    for (const auto& e : entries) {
        tiff.push_back(static_cast<unsigned char>(e[0]));
        tiff.push_back(static_cast<unsigned char>(e[0] >> 8));
        tiff.push_back(static_cast<unsigned char>(e[1]));
        tiff.push_back(0);
        le32(tiff, 1);
        // The value takes 4 bytes for both types. A 16-bit value sits in the first two of them,
        // and in little-endian order that is just what writing it as 32 bits gives.
        le32(tiff, e[2]);
    }
    le32(tiff, 0);
    // A PNG of 8 x 8 whose header says 100000 x 100000: more rows than its
    // compressed data can expand to.
    write_image(file("small.png"), pattern(8, 8, 1, SampleType::uint8));
    Bytes png = slurp(file("small.png"));
    // Width and height are the first two fields of IHDR, after the signature (8 bytes), the
    // chunk's length (4) and its type (4), so they start at 16 and 20.
    for (std::size_t at : {std::size_t{16}, std::size_t{20}}) {
        png[at] = 0, png[at + 1] = 0x01, png[at + 2] = 0x86, png[at + 3] = 0xa0;  // 100000, big-endian
    }
    // The checksum must match the changed header, or the file would be refused for that and the
    // size would never be looked at. It is stored at 12 + 17 = 29.
    const uLong crc = crc32(0, png.data() + 12, 17);  // "IHDR" and its 13 bytes
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));

    struct Case {
        const char* name;
        Bytes content;
        const char* says;
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    // The byte counts follow from the headers: 100 * 100 * 3 samples * 2 bytes = 60000, and 64
    // rows of 64 / 8 bytes = 512. Plain text has no fixed size for a sample, so only a lower bound
    // of one byte each is claimed, 1000000 for 1000 x 1000.
    const Case cases[] = {
        {"header_only.pgm", text("P5\n32768 32768\n255\n"),
         "declares 32768 x 32768 pixels, 1073741824 bytes of samples"},
        {"short_rgb.ppm", text("P6\n100 100\n65535\n123456"), "declares 100 x 100 pixels, 60000 bytes of samples"},
        {"short_plain.pgm", text("P2\n1000 1000\n255\n1 2 3\n"), "1000000 bytes of samples at the least"},
        {"short_bits.pbm", text("P4\n64 64\n\x01"), "declares 64 x 64 pixels, 512 bytes"},
        {"strip_missing.tif", tiff, "declares 32768 x 32768 pixels, 1073741824 bytes of uncompressed samples"},
        {"inflated.png", png, "declares 100000 x 100000 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(file(c.name), c.content);
        // Set by the caller's check if it is ever called. It must stay false: the refusal has to
        // come before the caller gets to see the impossible size.
        bool checked = false;
        try {
            read_image(file(c.name), [&](const ImageHeader&) { checked = true; });
            ADD_FAILURE() << "no error";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.kind(), ImageError::Kind::corrupt) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_FALSE(checked) << "refused only after the header check";
    }
}

// The caller's header check sees every codec's header before the pixels are
// decoded, and what it throws comes back as it is.
TEST_F(TempDir, HeaderCheckSeesTheHeaderAndCanRefuse) {
    // A type unrelated to ImageError or std::exception, so the test fails if a codec catches what
    // the check throws and wraps it in an error of its own.
    struct Refused {};
    const Image img = pattern(21, 13, 3, SampleType::uint8);
    for (const char* name : {"c.png", "c.jpg", "c.tif", "c.ppm", "c.pam"}) {
        SCOPED_TRACE(name);
        write_image(file(name), img);
        ImageHeader seen;
        EXPECT_THROW(read_image(file(name),
                                [&](const ImageHeader& h) {
                                    // The header is copied out before the throw, so its fields can
                                    // be examined once the read has been given up.
                                    seen = h;
                                    throw Refused{};
                                }),
                     Refused);
        EXPECT_EQ(seen.width, 21u);
        EXPECT_EQ(seen.height, 13u);
        EXPECT_EQ(seen.channels, 3);
        // Decoded samples are floats, so the estimate must cover at least 21 * 13 * 3 * 4 = 3276
        // bytes. It may be larger, as a codec can need buffers of its own.
        EXPECT_GE(seen.decode_bytes, 21u * 13u * 3u * sizeof(float));
        // A check that simply returns lets the read go on to the pixels.
        EXPECT_EQ(read_image(file(name), [](const ImageHeader&) {}).width(), 21u);
    }
}

TEST_F(TempDir, UnreadableFilesGiveClearErrors) {
    const Image img = pattern(40, 30, 3, SampleType::uint8);
    write_image(file("good.png"), img);
    write_image(file("good.jpg"), img);
    write_image(file("good.tif"), img);
    write_image(file("good.ppm"), img);
    // Cuts a good file in the middle, which leaves its signature and header whole, so the error
    // must come from decoding rather than from recognising the format.
    auto half = [&](const char* name) {
        Bytes b = slurp(file(name));
        b.resize(b.size() / 2);
        return b;
    };
    Bytes png_flipped = slurp(file("good.png"));
    png_flipped[png_flipped.size() / 2] ^= 0x55;  // inside IDAT
    Bytes tiff_strip = slurp(file("good.tif"));   // pixel data first, directory last
    // Leaves the 8-byte header alone and spoils the next 32 bytes, which belong to the pixel data.
    // The directory can still be read, so it is the strip that must be found broken.
    std::fill(tiff_strip.begin() + 8, tiff_strip.begin() + 40, 0xff);

    struct Case {
        const char* name;
        Bytes content;
        // Tells damage from a lack of support: a file cut short or garbled is corrupt, while a
        // sound file of another format or layout is unsupported.
        ImageError::Kind kind;
        const char* says;
    };
    const Case cases[] = {
        {"empty.png", {}, ImageError::Kind::corrupt, "empty"},
        {"text.png", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, ImageError::Kind::unsupported, "not a PNG, JPEG, TIFF"},
        {"anim.gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, ImageError::Kind::unsupported, "GIF"},
        {"cut.png", half("good.png"), ImageError::Kind::corrupt, "PNG"},
        {"flipped.png", png_flipped, ImageError::Kind::corrupt, "PNG"},
        {"cut.jpg", half("good.jpg"), ImageError::Kind::corrupt, "JPEG"},
        {"cut.tif", half("good.tif"), ImageError::Kind::corrupt, "TIFF"},
        {"strip.tif", tiff_strip, ImageError::Kind::corrupt, "TIFF"},
        {"header.tif", Bytes{'I', 'I', 42, 0, 0xff, 0xff, 0, 0}, ImageError::Kind::corrupt, "TIFF"},
        {"cut.ppm", half("good.ppm"), ImageError::Kind::corrupt, "Netpbm"},
        {"bad.pgm", Bytes{'P', '5', ' ', 'x', 'y', '\n'}, ImageError::Kind::corrupt, "Netpbm"},
        {"deep.pam",
         [] {
             // The five sample bytes that the header promises are there, so the depth is the only
             // reason to refuse this file.
             const std::string s = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345";
             return Bytes(s.begin(), s.end());
         }(),
         ImageError::Kind::unsupported, "depth 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(file(c.name), c.content);
        try {
            read_image(file(c.name));
            ADD_FAILURE() << "no error";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            // The message must name the file, and path() must give it separately, so callers need
            // not take it out of the text.
            EXPECT_NE(std::string(e.what()).find(file(c.name).string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(e.path(), file(c.name));
        }
    }

    // A FIFO would block the open until a writer came.
    ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);
    // check_image_file refuses them as read_image does, without decoding.
    spit(file("picture.bmp"), Bytes{'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0});
    // The missing name, the folder, the FIFO and the device must be recognised before anything is
    // read from them: reading /dev/zero would never come to an end.
    const std::pair<fs::path, const char*> refused[] = {
        {file("missing.png"), "there is no such file; check the name"},
        {dir, "it is a folder, not an image file"},
        {file("fifo.png"), "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
        {file("picture.bmp"), "it is a BMP file, a format not supported; convert it to PNG"},
    };
    for (const auto& [p, says] : refused) {
        SCOPED_TRACE(p);
        // The two functions run through the same checks, so they cannot drift apart in the kind of
        // error or in the wording.
        for (const auto& read :
             {std::function<void()>([&] { read_image(p); }), std::function<void()>([&] { check_image_file(p); })}) {
            try {
                read();
                ADD_FAILURE() << "no error";
            } catch (const ImageError& e) {
                // Only the BMP file can be opened and looked at, so only that one is unsupported;
                // the others never get as far as their content.
                EXPECT_EQ(e.kind(),
                          p.extension() == ".bmp" ? ImageError::Kind::unsupported : ImageError::Kind::unreadable)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_NO_THROW(check_image_file(file("good.tif")));
}

// Netpbm reports errors through process-wide state; readers on several
// threads, half of them failing, must each get their own outcome.
TEST_F(TempDir, ConcurrentNetpbmReadsKeepTheirOwnErrors) {
    const Image img = pattern(50, 40, 3, SampleType::uint16);
    write_image(file("good.ppm"), img, {.sample = SampleType::uint16});
    // Half of a good file: the header is still right, so the failure comes while the samples are
    // being read.
    Bytes cut = slurp(file("good.ppm"));
    cut.resize(cut.size() / 2);
    spit(file("cut.ppm"), cut);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Neighbouring threads are out of step, so good and bad reads overlap. Each thread
                // makes 25 of each kind, 400 reads in all, of which 200 must fail.
                const bool good = (i + t) % 2 == 0;
                try {
                    const Image back = read_image(file(good ? "good.ppm" : "cut.ppm"));
                    // Counted in an atomic and checked after the joins, so the threads themselves
                    // make no gtest assertions. A bad read that succeeds and a good one with other
                    // samples both count as wrong.
                    if (!good || back != img) ++wrong;
                } catch (const ImageError& e) {
                    // The message must name the thread's own file. Text left over from another
                    // thread would show up here as an error without cut.ppm in it.
                    if (good || std::string(e.what()).find("cut.ppm") == std::string::npos) ++wrong;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Writing errors and atomic replacement

TEST_F(TempDir, RejectedWritesCreateNothing) {
    const Image img = pattern(8, 8, 3, SampleType::uint8);
    struct Case {
        const char* name;
        Image image;
        WriteOptions options;
        ImageError::Kind kind;
        const char* says;
    };
    const Case cases[] = {
        {"out.bmp", img, {}, ImageError::Kind::unsupported, "unknown image format '.bmp'"},
        {"out", img, {}, ImageError::Kind::unsupported, "unknown image format"},
        {"out.jpg", img, {.sample = SampleType::uint16}, ImageError::Kind::unsupported, "JPEG cannot store 16-bit"},
        {"out.png", img, {.sample = SampleType::float32}, ImageError::Kind::unsupported, "PNG cannot store float"},
        {"out.pgm", img, {.sample = SampleType::float32}, ImageError::Kind::unsupported, "cannot store float"},
        {"out.jpg", img, {.jpeg_quality = 0}, ImageError::Kind::unsupported, "quality"},
        {"out.png", Image(), {}, ImageError::Kind::unsupported, "empty"},
        {"no/such/dir/out.png", img, {}, ImageError::Kind::unwritable, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            write_image(file(c.name), c.image, c.options);
            ADD_FAILURE() << "no error";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(file(c.name).string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // Checked after each case, since all of them share one folder: neither the target nor a
        // temporary file may exist, whatever the reason for the refusal.
        EXPECT_TRUE(listing().empty());
    }

    // A folder stands where the file should go. The write must fail, and the folder must still be
    // there and empty, with no temporary file beside it.
    fs::create_directory(file("taken.png"));
    EXPECT_THROW(write_image(file("taken.png"), img), ImageError);
    EXPECT_EQ(listing(), std::vector<std::string>{"taken.png"});
    EXPECT_TRUE(fs::is_empty(file("taken.png")));
}

// Caps the size of files this process may write, so that writes fail midway
// with EFBIG (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. While it is ignored, a write past the limit returns
        // an error instead, which is what the writer has to handle.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, since an ordinary
        // process could lower it but never raise it again.
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Runs on every way out of the scope, an exception included. The limit is lifted before the
    // old signal handling returns, so no write can meet the limit with the default action in
    // force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(TempDir, FailedWriteLeavesTargetIntactAndNoTemporary) {
    // Noise compresses badly, so every format needs far more than the limit.
    // A large image fails inside the encoder; a small one still sits in the
    // stdio buffer when the encoder is done, and fails only when flushed.
    const Image big = add_gaussian_noise(Image(300, 300, 3), 80.0, 5);
    const Image small = add_gaussian_noise(Image(12, 12, 3), 80.0, 5);
    const Bytes previous = {'o', 'l', 'd'};
    struct Case {
        const Image* image;
        rlim_t limit;
    };
    for (const Case c : {Case{&big, 4096}, Case{&small, 64}}) {
        for (const char* name : {"out.png", "out.jpg", "out.tif", "out.ppm", "out.pam"}) {
            SCOPED_TRACE(std::string(name) + (c.image == &big ? " large" : " small"));
            spit(file(name), previous);
            {
                // The limit holds for the whole process, so its scope ends before the checks below
                // and before the next case writes its own file.
                FileSizeLimit limit(c.limit);
                try {
                    // Quality 100 keeps the JPEG from shrinking below the limit.
                    write_image(file(name), *c.image, {.jpeg_quality = 100});
                    ADD_FAILURE() << "no error";
                } catch (const ImageError& e) {
                    EXPECT_EQ(e.kind(), ImageError::Kind::unwritable) << e.what();
                    EXPECT_NE(std::string(e.what()).find(file(name).string()), std::string::npos) << e.what();
                }
            }
            // The old three bytes must still be there, which means the new content was never
            // written over the target, and the listing must show no partly written file beside it.
            EXPECT_EQ(slurp(file(name)), previous);
            EXPECT_EQ(listing(), std::vector<std::string>{name});
            fs::remove(file(name));
        }
    }
}

TEST_F(TempDir, ReplacingKeepsModeAndFollowsSymlinks) {
    const Image img = pattern(8, 8, 1, SampleType::uint8);
    // The mode 0640 set next differs from the 0644 that a new file gets under the usual mask, so
    // the check can tell a kept mode from a fresh one.
    spit(file("a.png"), std::string("old"));
    ::chmod(file("a.png").c_str(), 0640);
    write_image(file("a.png"), img);
    EXPECT_EQ(read_image(file("a.png")), img);
    EXPECT_EQ(fs::status(file("a.png")).permissions(), fs::perms(0640));

    fs::create_directory(file("real"));
    // The target is relative, so it is resolved from the folder of the link, and it does not exist
    // yet. The write must create it there and leave the link a link.
    fs::create_symlink("real/b.png", file("link.png"));
    write_image(file("link.png"), img);
    EXPECT_TRUE(fs::is_symlink(file("link.png")));
    EXPECT_EQ(read_image(file("real/b.png")), img);

    // Fixes the mask for the length of one write, so the mode of a new file does not depend on the
    // environment: 0666 without 022 is 0644. The old mask is put back before anything is checked.
    const mode_t mask = ::umask(022);
    write_image(file("new.png"), img);
    ::umask(mask);
    EXPECT_EQ(fs::status(file("new.png")).permissions(), fs::perms(0644));
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "link.png", "new.png", "real"}));
}

// A stream holds exactly the file write_image writes, and reads back alike.
TEST_F(TempDir, StreamsCarryWhatFilesCarry) {
    Image img = add_gaussian_noise(make_sample_image(40, 24), 10.0, 3);
    // A resolution is set so that the comparison covers the metadata and not the pixels alone.
    img.metadata().unit = Metadata::Unit::inch;
    img.metadata().x_resolution = img.metadata().y_resolution = 300;
    for (const char* ext : {".png", ".jpg", ".tif", ".pgm", ".pam"}) {
        SCOPED_TRACE(ext);
        const fs::path f = file(std::string("a") + ext);
        write_image(f, img);
        std::ifstream in(f, std::ios::binary);
        const std::string on_disk(std::istreambuf_iterator<char>(in), {});
        // The extension picks the format here and the name only serves messages. The result must
        // match the file byte for byte, so nothing in a file may depend on its path or on the
        // time.
        const std::string bytes = encode_image(ext, "<stdout>", img);
        EXPECT_EQ(bytes, on_disk);
        EXPECT_EQ(read_image_bytes(bytes, "<stdin>"), read_image(f));
    }
    try {
        read_image_bytes("GIF89a....", "<stdin>");
        FAIL() << "a GIF stream was read";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.kind(), ImageError::Kind::unsupported);
        EXPECT_NE(std::string(e.what()).find("cannot read '<stdin>'"), std::string::npos) << e.what();
    }
}

// A stream is read to the end of its image and no further: each file comes
// back whole from a pipe, and a byte after it is refused, whatever lies
// inside the image that looks like an end (a thumbnail's end-of-image marker
// inside an Exif segment, 0xFF bytes in the entropy-coded data).
std::string read_through_pipe(const std::string& bytes, std::uint64_t limit = std::uint64_t{1} << 30) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // A pipe holds only a limited amount, so writing it all before reading would block for good on
    // a larger image. The bytes therefore come from a second thread.
    std::thread writer([&] {
        // The action of a signal belongs to the process, not to this thread. Once the reader has
        // closed its end, write then returns an error and the loop stops, instead of the process
        // being ended.
        std::signal(SIGPIPE, SIG_IGN);  // the reader may stop early
        // One write may take only part of the data, so the loop goes on from what has been
        // accepted.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    // Tidies up whether the read returns or throws. The reading end must be closed before the
    // join: a writer blocked on a full pipe wakes up only when there is no reader left, so the
    // other order could wait for ever.
    struct Join {
        std::thread& t;
        int fd;
        ~Join() {
            ::close(fd);
            t.join();
        }
    } join{writer, fds[0]};
    return read_image_stream(fds[0], "<stdin>", limit);
}

TEST_F(TempDir, AStreamIsReadToTheEndOfItsImage) {
    const Image grey = add_gaussian_noise(make_sample_image(40, 24), 30.0, 3);
    Image rgba(40, 24, 4);
    for (std::size_t i = 0; i < rgba.samples().size(); ++i) rgba.samples()[i] = static_cast<float>((i * 41) % 256);
    const std::vector<Plane> planes = colour_planes(rgba);
    // The first three planes are the colours, so merging them gives the same picture without its
    // alpha.
    const std::vector<Plane> three(planes.begin(), planes.begin() + 3);
    const Image rgb = merge_planes(three, SampleType::uint8);
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    for (const char* ext : {".png", ".jpg", ".tif", ".pgm", ".ppm", ".pam"})
        for (const Image* img : {&grey, &rgb, static_cast<const Image*>(&rgba)})
            for (SampleType t : {SampleType::uint8, SampleType::uint16}) {
                // Leaves out the pairs that cannot be stored, such as 16-bit JPEG. The optional is
                // used without a test because each extension in the list is a known one.
                if (!format_supports(*format_for_path(std::string("x") + ext), t)) continue;
                files.emplace_back(
                    std::string(ext) + " " + std::to_string(img->channels()) + " " + std::string(to_string(t)),
                    encode_image(ext, "x", *img, {t, 95}));
            }
    // Plain Netpbm, and raw PBM, by hand.
    files.emplace_back("plain pbm", "P1\n# bits\n4 2\n0110\n1 0 0 1\n");
    files.emplace_back("plain ppm", "P3 2 1 65535 0 1 2 65535 4 5\n");
    // Nine pixels need two bytes a row, so two rows make four bytes. The length is given because
    // the string holds zero bytes, at which a plain literal would end.
    files.emplace_back("raw pbm", std::string("P4\n9 2\n") + std::string("\xff\x80\x00\x00", 4));
    // A JPEG with a thumbnail in an Exif segment: its end marker is not the
    // image's end.
    const std::string jpeg = encode_image(".jpg", "x", grey);
    const std::string thumb = encode_image(".jpg", "x", Image(8, 8, 1));
    // The two zero bytes that end the Exif mark are added as a string of their own, for the same
    // reason: inside a literal they would cut it short.
    const std::string exif = "Exif" + std::string(2, '\0') + thumb;
    // The length of a JPEG segment counts its own two bytes but not the marker in front of it. The
    // segment goes in right after the two-byte start marker, with the high byte of the length
    // first.
    const std::size_t len = exif.size() + 2;
    files.emplace_back("jpeg with a thumbnail", jpeg.substr(0, 2) + "\xff\xe1" +
                                                    std::string{static_cast<char>(len >> 8), static_cast<char>(len)} +
                                                    exif + jpeg.substr(2));

    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        // The strings are compared inside EXPECT_TRUE, so a failure prints the message and not the
        // binary content of both.
        EXPECT_TRUE(read_through_pipe(bytes) == bytes) << "not read whole, or read past its end";
        try {
            read_through_pipe(bytes + "!");
            // A TIFF is laid out by offsets and has no end mark, so for files whose name starts
            // with .tif an extra byte may pass. If it is refused after all, the error must still
            // be the one checked below.
            if (name.rfind(".tif", 0) != 0) ADD_FAILURE() << "a byte after the image was taken";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.kind(), ImageError::Kind::corrupt);
            EXPECT_NE(std::string(e.what()).find("more data follows the end of the"), std::string::npos) << e.what();
        }
        // The whole read fits in the memory it was given, and no less.
        EXPECT_THROW(read_through_pipe(bytes + std::string(4096, '\0'), bytes.size() / 2), ImageError);
        EXPECT_NO_THROW(read_image_bytes(read_through_pipe(bytes), "<stdin>"));
    }
}

// Each format's resolution as the others keep it: units converted, a bare
// aspect ratio kept as one, Netpbm without any.
TEST_F(TempDir, ResolutionIsConvertedBetweenFormats) {
    struct Case {
        // The image is first written in this format and read back, then written in the other, so
        // the units have to survive both steps.
        const char* from;
        const char* to;
        Metadata::Unit unit;
        double x, y;
        Metadata::Unit expect_unit;
        double expect_x, expect_y;
    };
    // The factors are 0.0254 metres to the inch and 100 centimetres to the metre: 254 an inch is
    // 10000 a metre, and 11811 a metre is 299.9994 an inch, stored as 300. Centimetres stay as
    // they are between TIFF and JPEG, which both know them.
    const Case cases[] = {
        {".jpg", ".png", Metadata::Unit::inch, 254, 127, Metadata::Unit::metre, 10000, 5000},
        {".png", ".jpg", Metadata::Unit::metre, 11811, 11811, Metadata::Unit::inch, 300, 300},
        {".png", ".tif", Metadata::Unit::metre, 10000, 10000, Metadata::Unit::centimetre, 100, 100},
        {".tif", ".jpg", Metadata::Unit::centimetre, 40, 40, Metadata::Unit::centimetre, 40, 40},
        {".jpg", ".tif", Metadata::Unit::none, 1, 2, Metadata::Unit::none, 1, 2},
        {".tif", ".png", Metadata::Unit::none, 3, 2, Metadata::Unit::none, 3, 2},
        {".png", ".pgm", Metadata::Unit::metre, 2835, 2835, Metadata::Unit::none, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Image img = make_sample_image(16, 16);
        img.metadata().unit = c.unit;
        img.metadata().x_resolution = c.x;
        img.metadata().y_resolution = c.y;
        write_image(file(std::string("a") + c.from), img);
        write_image(file(std::string("b") + c.to), read_image(file(std::string("a") + c.from)));
        const Metadata m = read_image(file(std::string("b") + c.to)).metadata();
        EXPECT_EQ(m.unit, c.expect_unit);
        // The tolerance is relative, one part in a thousand, to allow for formats that store whole
        // numbers. Where 0 is expected it is 0 too, so Netpbm must give exactly none.
        EXPECT_NEAR(m.x_resolution, c.expect_x, 1e-3 * c.expect_x);
        EXPECT_NEAR(m.y_resolution, c.expect_y, 1e-3 * c.expect_y);
    }
}

// The Exif block as the formats keep it: as it is in JPEG and PNG; left out
// where it cannot go (Netpbm; a JPEG marker holds 64 KB); a block that is no
// TIFF structure does not stop a TIFF from being written; a TIFF's tags come
// back as a block.
TEST_F(TempDir, ExifBlockIsKeptWhereTheFormatHoldsIt) {
    // A first directory with one entry, Orientation 8, and nothing after it.
    const Bytes small{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0};
    Bytes large = small;
    // Above the 65535 bytes that a JPEG segment's 16-bit length can state, while a PNG chunk has
    // room for it. The added zeros follow the block's own content.
    large.resize(70000, 0);
    const Bytes garbage{'n', 'o', 't', ' ', 'E', 'x', 'i', 'f'};
    struct Case {
        const char* name;
        const Bytes* exif;
        const char* to;
        bool kept;
    };
    const Case cases[] = {
        {"jpeg", &small, ".jpg", true},       {"png", &small, ".png", true},
        {"png, large", &large, ".png", true}, {"jpeg, too large for a marker", &large, ".jpg", false},
        {"netpbm", &small, ".pam", false},    {"tiff, not a TIFF structure", &garbage, ".tif", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = make_sample_image(24, 16);
        img.metadata().exif = *c.exif;
        const fs::path out = file(std::string("exif") + c.to);
        ASSERT_NO_THROW(write_image(out, img));
        const Image back = read_image(out);
        // The Orientation in the block asks for a quarter turn, which would swap 24 and 16. The
        // width shows that the tag is passed on and not applied.
        EXPECT_EQ(back.width(), 24u) << "the pixels are not turned";
        if (c.kept) {
            EXPECT_EQ(back.metadata().exif, *c.exif);
        } else {
            EXPECT_TRUE(back.metadata().exif.empty());
        }
    }
    // Into TIFF the block's Orientation goes to the image's directory.
    Image img = make_sample_image(16, 16);
    img.metadata().exif = small;
    write_image(file("turned.tif"), img);
    // Opened with libtiff directly, so the tag is seen as stored and not as the reader under test
    // presents it.
    TIFF* t = TIFFOpen(file("turned.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint16_t orientation = 0;
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation));
    EXPECT_EQ(orientation, 8);
    TIFFClose(t);
    // Read back, the TIFF gives a block of its own layout with that tag.
    const Bytes back = read_image(file("turned.tif")).metadata().exif;
    // The block is kept without the six-byte Exif mark that comes before it in JPEG, and libexif
    // looks for that mark, so it is put back for the parse.
    Bytes marker{'E', 'x', 'i', 'f', 0, 0};
    marker.insert(marker.end(), back.begin(), back.end());
    ExifData* parsed = exif_data_new_from_data(marker.data(), static_cast<unsigned int>(marker.size()));
    ASSERT_NE(parsed, nullptr);
    const ExifEntry* e = exif_content_get_entry(parsed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    ASSERT_NE(e, nullptr);
    // The value is decoded in the byte order that the parsed block declares, since a block made
    // from the TIFF need not have the order of the one that went in.
    EXPECT_EQ(exif_get_short(e->data, exif_data_get_byte_order(parsed)), 8);
    exif_data_unref(parsed);
    // A TIFF of no camera tags (its Orientation the usual one) has no block.
    write_image(file("plain.tif"), make_sample_image(24, 16));
    EXPECT_TRUE(read_image(file("plain.tif")).metadata().exif.empty());
}

TEST(Format, ChosenByExtensionIgnoringCase) {
    EXPECT_EQ(format_for_path("a/b.PNG"), Format::png);
    EXPECT_EQ(format_for_path("x.JpEg"), Format::jpeg);
    EXPECT_EQ(format_for_path("x.jpg"), Format::jpeg);
    EXPECT_EQ(format_for_path("x.Tiff"), Format::tiff);
    EXPECT_EQ(format_for_path("x.pgm"), Format::pnm);
    // Only the last extension counts, so a backup copy is not taken for an image.
    EXPECT_EQ(format_for_path("x.png.bak"), std::nullopt);
    EXPECT_EQ(format_for_path(".png"), std::nullopt);  // a hidden file named .png, no extension
}

// ---------------------------------------------------------------------------
// Planes and grey conversion

TEST(Planes, SplitIsColumnMajorAndMergeInvertsIt) {
    // Each sample spells out its own place as 100 * channel + 10 * row + column: 212 belongs to
    // channel 2, row 1, column 2. A wrong order of the planes or inside them can be read off the
    // numbers.
    Image img(3, 2, 4, SampleType::uint16);
    for (std::size_t y = 0; y < 2; ++y)
        for (std::size_t x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) img.at(x, y, c) = static_cast<float>(100 * c + 10 * y + x);
    const std::vector<Plane> planes = split_planes(img);
    ASSERT_EQ(planes.size(), 4u);
    EXPECT_EQ(planes[2].rows, 2u);
    EXPECT_EQ(planes[2].cols, 3u);
    // Column-major: down the first column, then the next.
    EXPECT_EQ(planes[2].data, (std::vector<double>{200, 210, 201, 211, 202, 212}));

    const Image back = merge_planes(planes, SampleType::uint16);
    EXPECT_EQ(back, img);

    // Five planes are more than an image can have, planes of unequal size do not fit together, and
    // none at all leaves no size. These are errors of the caller, hence invalid_argument and not
    // ImageError.
    EXPECT_THROW(merge_planes(std::vector<Plane>(5, Plane(2, 3))), std::invalid_argument);
    EXPECT_THROW(merge_planes(std::vector<Plane>{Plane(2, 3), Plane(3, 2)}), std::invalid_argument);
    EXPECT_THROW(merge_planes(std::vector<Plane>{}), std::invalid_argument);
}

TEST(Planes, GreyUsesBt601AndAlphaPassesThrough) {
    Image rgba(1, 1, 4, SampleType::uint16);
    const float px[4] = {10, 20, 30, 77};
    for (int c = 0; c < 4; ++c) rgba.at(0, 0, c) = px[c];

    const Image grey = to_grey(rgba);
    ASSERT_EQ(grey.channels(), 2);
    EXPECT_EQ(grey.source(), SampleType::uint16);
    // The image holds floats, so its grey value is checked to 1e-5 only; the luma plane below
    // holds doubles and is checked to 1e-9 against the same 18.15.
    EXPECT_NEAR(grey.at(0, 0, 0), 0.299 * 10 + 0.587 * 20 + 0.114 * 30, 1e-5);
    EXPECT_EQ(grey.at(0, 0, 1), 77.0f);
    EXPECT_NEAR(luma_plane(rgba)(0, 0), 18.15, 1e-9);

    const std::vector<Plane> colour = colour_planes(rgba);
    ASSERT_EQ(colour.size(), 3u);
    std::vector<Plane> changed = colour;
    // The result, 1010, lies far outside 0..255 and must come through as it is; clamping is left
    // to the writer. Alpha stays at 77 because it is not among the planes replaced.
    for (Plane& p : changed) p(0, 0) += 1000;  // unclamped on the way back
    const Image replaced = replace_colour(rgba, changed);
    EXPECT_EQ(replaced.at(0, 0, 0), 1010.0f);
    EXPECT_EQ(replaced.at(0, 0, 3), 77.0f);
    // One plane cannot stand in for the three colours of this image.
    EXPECT_THROW(replace_colour(rgba, std::vector<Plane>(1, Plane(1, 1))), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Quality metrics

Plane plane_of(std::size_t rows, std::size_t cols, const std::function<double(std::size_t, std::size_t)>& f) {
    // Calls f with the row first and the column second, and fills column by column, the order in
    // which a plane lies in memory.
    Plane p(rows, cols);
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) p(r, c) = f(r, c);
    return p;
}

TEST(Quality, IdenticalAndOffsetImages) {
    const Plane a = luma_plane(make_sample_image(64, 48));
    EXPECT_EQ(psnr(a, a), std::numeric_limits<double>::infinity());
    EXPECT_NEAR(ssim(a, a), 1.0, 1e-12);
    for (const double d : {1.0, 5.0, 16.0}) {
        Plane b = a;
        // The offset is added to the plane without clamping, so the error is d in each sample and
        // the mean squared error is exactly d * d. For d = 5 that is 25, and the ratio is 20 *
        // log10(51), about 34.15 dB.
        for (double& v : b.data) v += d;
        EXPECT_NEAR(mse(a, b), d * d, 1e-9);
        EXPECT_NEAR(psnr(a, b), 20.0 * std::log10(255.0 / d), 1e-9) << d;
    }
}

TEST(Quality, MatchesScikitImage) {
    // structural_similarity(a, b, gaussian_weights=True, sigma=1.5,
    // use_sample_covariance=False, data_range=255) and
    // peak_signal_noise_ratio(a, b, data_range=255) of scikit-image 0.19.
    struct Case {
        const char* name;
        Plane a, b;
        double ssim, psnr;
    };
    const Case cases[] = {
        {"small perturbation, 40 x 40",
         plane_of(40, 40, [](std::size_t r, std::size_t c) { return double((r * 7 + c * 13) % 256); }),
         plane_of(40, 40,
                  [](std::size_t r, std::size_t c) {
                      const double a = double((r * 7 + c * 13) % 256);
                      // The change runs from -5 to 5 and is clamped, so samples near the ends of
                      // the range move less than the others.
                      return std::clamp(a + double((r * c) % 11) - 5.0, 0.0, 255.0);
                  }),
         0.9936367943250318, 37.54251168808307},
        {"contrast change, 23 x 31",
         plane_of(23, 31, [](std::size_t r, std::size_t c) { return double((r * r + 3 * c) % 97 * 2 + 30); }),
         plane_of(23, 31,
                  [](std::size_t r, std::size_t c) { return 0.8 * double((r * r + 3 * c) % 97 * 2 + 30) + 20.0; }),
         0.9748909416786945, 26.352173719321748},
        {"transposed ramp, smallest size",
         plane_of(11, 11, [](std::size_t r, std::size_t c) { return double(r * 20 + c); }),
         plane_of(11, 11, [](std::size_t r, std::size_t c) { return double(c * 20 + r); }), 0.12810933145918182,
         9.545431632982712},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ssim(c.a, c.b), c.ssim, 1e-9);
        EXPECT_NEAR(psnr(c.a, c.b), c.psnr, 1e-9);
        // Told how far it is, in sixths up to the end; the figure is the same.
        std::vector<double> told;
        // Compared for exact equality, so reporting progress must not alter the order of the sums.
        // The calls must be six, rising from 1/6 to 1, with the last one at the very end.
        EXPECT_EQ(ssim(c.a, c.b, 255.0, [&](double f) { told.push_back(f); }), ssim(c.a, c.b));
        ASSERT_EQ(told.size(), 6u);
        for (std::size_t i = 0; i < told.size(); ++i) EXPECT_NEAR(told[i], static_cast<double>(i + 1) / 6.0, 1e-12);
    }
}

TEST(Quality, RejectsMismatchedOrTinyPlanes) {
    EXPECT_THROW(psnr(Plane(4, 4), Plane(4, 5)), std::invalid_argument);
    EXPECT_THROW(psnr(Plane(), Plane()), std::invalid_argument);
    EXPECT_THROW(ssim(Plane(20, 20), Plane(20, 21)), std::invalid_argument);
    // Ten rows are one short of the 11 x 11 that is the smallest size compared above; 40 columns
    // do not make up for it.
    EXPECT_THROW(ssim(Plane(10, 40), Plane(10, 40)), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Sample image and noise

TEST(SampleImage, IsIntegralAndScaleInvariant) {
    const Image small = make_sample_image(256, 256);
    EXPECT_EQ(small, make_sample_image(256, 256));
    EXPECT_EQ(small.channels(), 1);
    for (const float v : small.samples()) {
        ASSERT_EQ(v, std::round(v));
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 255.0f);
    }
    // Shape interiors hold their level at any size.
    const Image large = make_sample_image(512, 384);
    struct Probe {
        double u, v;
        float value;
    };
    // Positions are fractions of the width and height, so one table serves both sizes, though
    // their proportions differ. The point 0.72, 0.22 is pixel 184, 56 in the first image and 368,
    // 84 in the second, and both must hold 230.
    for (const Probe p : {Probe{0.02, 0.02, 40}, Probe{0.2, 0.2, 200}, Probe{0.72, 0.22, 230}, Probe{0.85, 0.65, 120},
                          Probe{0.62, 0.52, 90}, Probe{0.35, 0.65, 160}}) {
        for (const Image* img : {&small, &large}) {
            const auto x = static_cast<std::size_t>(p.u * static_cast<double>(img->width()));
            const auto y = static_cast<std::size_t>(p.v * static_cast<double>(img->height()));
            EXPECT_EQ(img->at(x, y, 0), p.value) << p.u << "," << p.v << " at " << img->width();
        }
    }
    // The gradient band spans the whole range.
    const std::size_t band = small.height() * 86 / 100;
    EXPECT_EQ(small.at(0, band, 0), 0.0f);
    EXPECT_EQ(small.at(small.width() - 1, band, 0), 255.0f);
    EXPECT_THROW(make_sample_image(8, 100), std::invalid_argument);
}

TEST(SampleImage, NoiseIsReproducibleAndHasTheRequestedSpread) {
    // The first deviates of seed 42, pinned: any standard library must give
    // these (checked against an independent MT19937-64 and Box-Muller).
    GaussianSource g(42);
    const double pinned[] = {-0.4812176998018449, -0.5745368738983057, 0.49458385623521345, 0.5701215522073739};
    // The source keeps its state between calls, so the values are tied to their order as well as
    // to the seed.
    for (const double v : pinned) EXPECT_NEAR(g.next(), v, 1e-12);

    Image grey(256, 256, 2);
    // Samples are interleaved, grey at even places and alpha at odd ones. The grey of 128 is more
    // than twelve deviations from either end of the range, so clipping cannot distort the spread
    // measured below.
    for (std::size_t i = 0; i < 256 * 256; ++i) {
        grey.samples()[2 * i] = 128.0f;
        grey.samples()[2 * i + 1] = 33.0f;
    }
    const Image noisy = add_gaussian_noise(grey, 10.0, 9);
    EXPECT_EQ(noisy, add_gaussian_noise(grey, 10.0, 9));
    EXPECT_NE(noisy, add_gaussian_noise(grey, 10.0, 10));
    double sum = 0.0, sum2 = 0.0;
    for (std::size_t i = 0; i < 256 * 256; ++i) {
        const double d = noisy.samples()[2 * i] - 128.0;
        // The noisy samples are rounded to whole levels and the base is whole, so the difference
        // must be whole too.
        ASSERT_EQ(d, std::round(d));
        sum += d;
        sum2 += d * d;
        ASSERT_EQ(noisy.samples()[2 * i + 1], 33.0f);  // alpha untouched
    }
    const double n = 256.0 * 256.0, mean = sum / n;
    // With 65536 samples the mean of such noise strays by about 10 / 256 = 0.04, and the spread by
    // about 0.03, so 0.15 leaves ample room. Rounding adds only 1/12 to a variance of 100. The
    // seed is fixed, so the outcome is the same on each run.
    EXPECT_NEAR(mean, 0.0, 0.15);
    EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 10.0, 0.15);

    const Image clipped = add_gaussian_noise(Image(64, 64, 1), 50.0, 1);
    EXPECT_EQ(*std::min_element(clipped.samples().begin(), clipped.samples().end()), 0.0f);
    EXPECT_LE(*std::max_element(clipped.samples().begin(), clipped.samples().end()), 255.0f);
}

}  // namespace

namespace {

// A page of a stack: a ramp of its own size, samples and tags.
Image stack_page(std::size_t w, std::size_t h, int channels, SampleType source, int k) {
    Image img(w, h, channels, source);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // The page number k shifts the ramp and each channel is shifted by another 50, so
                // pages or channels in the wrong order do not compare equal.
                const double v = static_cast<double>((x * 7 + y * 3 + static_cast<std::size_t>(c * 50 + k)) % 256);
                // A 16-bit sample gets v in its high byte and k in its low one: v = 11 on page 1
                // gives 2817, about 10.96 on the 0..255 scale. A page cut to 8 bits on the way
                // would lose that. Float samples are scaled by 0.987 so that most are not whole
                // numbers.
                img.at(x, y, c) = source == SampleType::uint16
                                      ? static_cast<float>(std::round(v * 256.0 + k) * 255.0 / 65535.0)
                                  : source == SampleType::float32 ? static_cast<float>(v * 0.987)
                                                                  : static_cast<float>(v);
            }
    return img;
}

// A stack keeps its pages in order, each with its own size, channels,
// sample type, photometric interpretation, resolution and description; a
// page copied from a file comes through as it is stored.
TEST_F(TempDir, StacksKeepEveryPageInOrderWithItsTags) {
    struct Page {
        std::size_t w, h;
        int channels;
        SampleType sample;
        bool min_is_white;
        std::string description;
        // In dots an inch; 0 stands for a page without any resolution.
        double resolution;
    };
    const Page pages[] = {
        {20, 30, 1, SampleType::uint8, false, "first", 72.0},
        {33, 17, 1, SampleType::uint16, false, "", 0.0},
        {25, 25, 1, SampleType::float32, false, "float page", 300.0},
        {16, 18, 3, SampleType::uint8, false, "", 0.0},
        {21, 19, 1, SampleType::uint16, true, "white is zero", 96.0},
        {18, 22, 2, SampleType::uint16, false, "copied page", 150.0},
    };
    std::vector<Image> want;
    for (std::size_t k = 0; k < std::size(pages); ++k) {
        const Page& p = pages[k];
        Image img = stack_page(p.w, p.h, p.channels, p.sample, static_cast<int>(k));
        img.metadata().min_is_white = p.min_is_white;
        img.metadata().description = p.description;
        if (p.resolution > 0) {
            img.metadata().x_resolution = img.metadata().y_resolution = p.resolution;
            img.metadata().unit = Metadata::Unit::inch;
        }
        want.push_back(img);
    }
    // The last page goes to a file of its own first, as it will be added by copying from there and
    // not from memory.
    write_image(file("last.tif"), want.back(), {want.back().source()});
    // A page with an Exif block (Orientation 6 and an Exif directory, whose
    // writing would take the place of the page's own fields) is written
    // without it.
    Image with_exif = want[1];
    with_exif.metadata().exif = {'M',  'M',  0, 42, 0, 0, 0, 8,  0, 2, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0,    6,    0, 0,
                                 0x87, 0x69, 0, 4,  0, 0, 0, 1,  0, 0, 0,    38,   0, 0, 0, 0, 0, 1, 0x82, 0x9a, 0, 5,
                                 0,    0,    0, 1,  0, 0, 0, 56, 0, 0, 0,    0,    0, 0, 0, 1, 0, 0, 0,    60};
    {
        // The number of pages is given at the start, since each page carries the total beside its
        // own number and is written before the later ones are known.
        StackWriter stack(file("stack.tif"), std::size(pages));
        // Stops one page short, leaving the last to add_copy. Page 1 goes in with its Exif block
        // but is compared later with want[1], which has none, and that shows the block was left
        // out.
        for (std::size_t k = 0; k + 1 < want.size(); ++k) stack.add(k == 1 ? with_exif : want[k], {want[k].source()});
        stack.add_copy(file("last.tif"));
        EXPECT_FALSE(fs::exists(file("stack.tif"))) << "the stack is in place before its commit";
        stack.commit();
    }
    ASSERT_EQ(count_pages(file("stack.tif")), std::size(pages));
    for (std::size_t k = 0; k < want.size(); ++k) {
        const Image got = read_page(file("stack.tif"), k);
        // Samples, source type and metadata are compared one by one, so a failure tells which of
        // them was lost. The min-is-white page must give the same samples as were put in, although
        // the file stores them inverted.
        EXPECT_EQ(got, want[k]) << "page " << k;
        EXPECT_EQ(got.source(), want[k].source()) << "page " << k;
        EXPECT_EQ(got.metadata(), want[k].metadata()) << "page " << k;
    }
    // The photometric interpretation as stored, and the page numbers.
    TIFF* t = TIFFOpen(file("stack.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<std::uint16_t> photometric, numbers;
    // TIFFOpen has already read the first directory, so the loop looks at it before moving on;
    // TIFFReadDirectory returns 0 after the last.
    do {
        std::uint16_t p = 0, n = 0, of = 0;
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p);
        // This tag fills two values, the page's number counted from 0 and the total.
        TIFFGetField(t, TIFFTAG_PAGENUMBER, &n, &of);
        photometric.push_back(p);
        numbers.push_back(n);
        EXPECT_EQ(of, std::size(pages));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    EXPECT_EQ(photometric,
              (std::vector<std::uint16_t>{PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISBLACK,
                                          PHOTOMETRIC_RGB, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}));
    EXPECT_EQ(numbers, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));

    // Read as one image, a stack is refused with its count; other files
    // have one page.
    EXPECT_THROW(read_image(file("stack.tif")), ImageError);
    EXPECT_EQ(count_pages(file("last.tif")), 1u);
    EXPECT_EQ(read_page(file("last.tif"), 0), read_image(file("last.tif")));
    try {
        // Pages are counted from 0 in the call but from 1 in the message, so index 6 of a stack of
        // six is reported as page 7.
        read_page(file("stack.tif"), std::size(pages));
        ADD_FAILURE() << "a page past the end was read";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("it has no page 7 (it holds 6)"), std::string::npos) << e.what();
    }
}

// A stack given up before commit leaves nothing behind; one of another
// format is refused before anything is made.
TEST_F(TempDir, AStackNotCommittedLeavesNoFile) {
    {
        // Three pages are announced and one is added. Leaving the scope without commit() must
        // remove whatever the writer had made by then.
        StackWriter stack(file("s.tif"), 3);
        stack.add(stack_page(20, 20, 1, SampleType::uint8, 0));
    }
    EXPECT_TRUE(listing().empty());
    // The refusal comes from the constructor, before any page is added, and the folder must still
    // be empty afterwards.
    EXPECT_THROW(StackWriter(file("s.png"), 2), ImageError);
    EXPECT_TRUE(listing().empty());
}

}  // namespace
