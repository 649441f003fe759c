// The core under every front end on its own: the options' text, the mapping
// of samples onto 0..255 and back, the memory a call is held to, and the
// sweep of the working folders that dead processes left behind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "apps/core/denoise_image.h"
#include "apps/core/memory_image.h"
#include "apps/core/workdir.h"
#include "codec.h"
#include "tests/scratch_folder.h"

namespace fs = std::filesystem;
using namespace wd::core;
using wavedenoise::Levels;

namespace {

// Gives the message of a refused argument, or a fixed text if nothing was thrown, so that one
// comparison covers both. Any other type of exception passes through and fails the test. The
// message is copied into the string before the exception is gone.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(CoreOptions, TextIsReadOrRefusedWithWhatToDo) {
    // One text goes through all three parsers, because the same text can be good for one and wrong
    // for another: "0" is a seed, but neither a number of levels nor of threads. The expected
    // strings are searched for, not compared whole, so a part of a message is enough.
    struct Case {
        std::string text;
        std::string levels;  // the count, "auto", or a part of the message
        std::string seed;
        std::string threads;
    };
    // The numbers sit on both sides of the limits: 7 and 8 for levels, 4294967295 and 4294967296
    // for seeds, 1024 and 1025 for threads. The one with twenty digits fits no 64-bit integer and
    // must still be reported as written.
    const std::vector<Case> cases = {
        {"auto", "auto", "'auto' is not a seed", "'auto' is not a number of threads"},
        {"best", "best", "'best' is not a seed", "'best' is not a number of threads"},
        {"1", "1", "1", "1"},
        {"7", "7", "7", "7"},
        {"0", "0 levels is out of range; use 1 to 7 levels, auto or best", "0", "'0' is not a number of threads"},
        {"8", "8 levels is out of range", "8", "8"},
        {"-1", "-1 levels is out of range", "'-1' is not a seed; use a whole number from 0 to 4294967295",
         "'-1' is not"},
        {"99999999999999999999", "99999999999999999999 levels is out of range", "is not a seed", "is not"},
        {"4294967295", "levels is out of range", "4294967295", "'4294967295' is not"},
        {"4294967296", "levels is out of range", "'4294967296' is not a seed", "is not"},
        {"1024", "levels is out of range", "1024", "1024"},
        {"1025", "levels is out of range", "1025", "'1025' is not a number of threads; use 1 to 1024"},
        {"3.5", "'3.5' is not a number of levels; use auto, best or a whole number from 1 to 7", "is not a seed",
         "is not"},
        {" 3", "is not a number of levels", "is not a seed", "is not"},
        {"+3", "is not a number of levels", "is not a seed", "is not"},
        {"", "'' is not a number of levels", "'' is not a seed", "'' is not"},
        {"0x3", "is not a number of levels", "is not a seed", "is not"},
    };
    for (const Case& c : cases) {
        // Used for all three parsers in turn. Each try block ends with either the value or the
        // message in it, so nothing of the parser before is left to match.
        std::string got;
        try {
            got = wavedenoise::parse_levels(c.text).str();
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_NE(got.find(c.levels), std::string::npos) << "levels '" << c.text << "': " << got;
        try {
            got = std::to_string(wavedenoise::parse_seed(c.text));
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_NE(got.find(c.seed), std::string::npos) << "seed '" << c.text << "': " << got;
        try {
            got = std::to_string(wavedenoise::parse_threads(c.text));
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_NE(got.find(c.threads), std::string::npos) << "threads '" << c.text << "': " << got;
    }
    EXPECT_TRUE(Levels().is_automatic());
    // best counts as automatic as well, so is_automatic() alone does not tell the two apart;
    // is_best() does.
    EXPECT_TRUE(Levels::best.is_automatic() && Levels::best.is_best() && !Levels::automatic.is_best());
    EXPECT_EQ(Levels::automatic, wavedenoise::parse_levels("auto"));
    EXPECT_NE(Levels::automatic, Levels::best);
    EXPECT_EQ(Levels(3).count(), 3);

    // The range is divided by, so zero, negative and non-finite values are refused.
    for (const double bad : {0.0, -1.0, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        wavedenoise::Options o;
        o.data_range = bad;
        EXPECT_NE(message_of([&] { wavedenoise::check_options(o); }).find("data_range: "), std::string::npos) << bad;
    }
    wavedenoise::Options o;
    // Any positive finite range will do, however small, and 1024 threads are still within the
    // limit.
    o.data_range = 1e-300;
    o.threads = 1024;
    EXPECT_NO_THROW(wavedenoise::check_options(o));
    // In the options 0 stands for the default number of threads, although the text "0" is refused
    // by parse_threads.
    o.threads = -1;
    EXPECT_EQ(message_of([&] { wavedenoise::check_options(o); }),
              "threads: -1 is not a number of threads; use 1 to 1024, or 0 for the default");
}

// One sample of each type onto 0..255 and a result back onto the type.
TEST(CoreMapping, SamplesOntoTheScaleAndBack) {
    using wavedenoise::Sample;
    struct Case {
        Sample sample;
        // Left empty, the range follows from the type: 255 for uint8, 65535 for uint16 and 1 for
        // the two floating types, as the cases show.
        std::optional<double> range;
        double in;       // the sample
        float on_scale;  // what the denoiser sees
        double y;        // a result on 0..255
        double out;      // y back in the sample's type and range
    };
    // A sample goes in as value * 255 / range, held to 0..255, and comes back as y * range / 255,
    // rounded for the integer types. For uint16, 257 * 255 / 65535 = 1 and 128 * 65535 / 255 =
    // 32896.
    const std::vector<Case> cases = {
        {Sample::uint8, {}, 0, 0.0f, 0, 0},
        {Sample::uint8, {}, 200, 200.0f, 201, 201},
        {Sample::uint8, 100.0, 50, 127.5f, 255, 100},  // saturated on the way in; back on 0..100
        {Sample::uint8, 100.0, 200, 255.0f, 1, 0},     // 0.39 rounds to 0
        {Sample::uint16, {}, 257, 1.0f, 128, 32896},
        {Sample::uint16, {}, 1, static_cast<float>(255.0 / 65535.0), 255, 65535},
        {Sample::uint16, 4095.0, 4095, 255.0f, 128, 2056},  // 128 * 4095 / 255 = 2055.5
        {Sample::uint16, 4095.0, 5000, 255.0f, 0, 0},
        {Sample::float32, {}, 0.5, 127.5f, 51, static_cast<double>(static_cast<float>(51 / 255.0))},
        {Sample::float32, {}, -0.1, 0.0f, 0, 0},
        {Sample::float32, {}, 1.1, 255.0f, 255, 1},
        {Sample::float64, {}, 0.25, 63.75f, 64, 64 / 255.0},
        {Sample::float64, 255.0, 254.75, 254.75f, 3, 3},
        {Sample::float64, 255.0, -3, 0.0f, 7, 7},
        {Sample::float64, 255.0, 300, 255.0f, 255, 255},
        {Sample::float64, 2.0, 1, 127.5f, 51, 0.4},
        {Sample::float64, {}, 1e-300, 0.0f, 0, 0},  // too small for a float: 0
    };
    const Subject s{"x", true, "levels="};
    for (const Case& c : cases) {
        // Grey + alpha: the alpha sample must come back as it is.
        unsigned char in[16] = {}, out[16] = {};
        const std::size_t size = wavedenoise::sample_size(c.sample);
        // The second sample need not lie at an address aligned for its type, so the wider types
        // are copied in as bytes instead of being written through a cast pointer.
        auto put = [&](unsigned char* p, double v) {
            switch (c.sample) {
                case Sample::uint8: *p = static_cast<std::uint8_t>(v); break;
                case Sample::uint16: {
                    const auto u = static_cast<std::uint16_t>(v);
                    std::memcpy(p, &u, 2);
                    break;
                }
                case Sample::float32: {
                    const auto f = static_cast<float>(v);
                    std::memcpy(p, &f, 4);
                    break;
                }
                case Sample::float64: std::memcpy(p, &v, 8); break;
            }
        };
        put(in, c.in);
        put(in + size, 3.0);
        // One pixel of two channels. The last three values are distances in bytes: two samples to
        // the next row or pixel, one from grey to alpha.
        const ImageView v{in,
                          c.sample,
                          1,
                          1,
                          2,
                          static_cast<std::ptrdiff_t>(2 * size),
                          static_cast<std::ptrdiff_t>(2 * size),
                          static_cast<std::ptrdiff_t>(size)};
        const double range = data_range_for(c.sample, c.range);
        const wd::image::Image img = scaled_image(v, range, s);
        EXPECT_EQ(img.at(0, 0, 0), c.on_scale) << to_string(c.sample) << " " << c.in;
        // A copy of the scaled image, so it has the shape write_result is to work with; just the
        // grey sample is replaced by the made-up result.
        wd::image::Image result = img;
        result.at(0, 0, 0) = static_cast<float>(c.y);
        write_result(result, v, range, out);
        unsigned char want[16] = {};
        put(want, c.out);
        // Compared as bytes, so a value that is merely close fails.
        EXPECT_EQ(std::memcmp(out, want, size), 0) << to_string(c.sample) << " " << c.in << " -> " << c.y;
        // out was zeroed at the start, so the alpha of 3 can be there only if write_result put it
        // there.
        EXPECT_EQ(std::memcmp(out + size, in + size, size), 0) << "alpha";
    }
}

TEST(CoreMapping, NonFiniteSamplesAreRefusedWhereTheyAre) {
    const Subject s{"the image", true, ""};
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        std::vector<double> px(4 * 5 * 3, 0.5);
        // Row 2, column 3, channel 1 of rows of 5 pixels with 3 channels: (10 + 3) * 3 + 1 = 40.
        // Row, column and channel differ, so a message that mixes them up is noticed.
        px[(2 * 5 + 3) * 3 + 1] = bad;
        const auto v = ImageView::interleaved(px.data(), 4, 5, 3);
        const std::string m = message_of([&] { scaled_image(v, 1.0, s); });
        EXPECT_EQ(m, std::string("the image holds ") + (std::isnan(bad) ? "NaN" : "an infinity") +
                         " at row 2, column 3, channel 1; the denoiser takes finite values only: replace or mask "
                         "them first");
    }
    // Integers have none to refuse; an empty view or a bad shape is refused first.
    const std::vector<std::uint8_t> b(6, 0);
    EXPECT_EQ(message_of([&] { check_view(ImageView::interleaved(b.data(), 0, 6), s); }),
              "the image is empty (0 x 6 pixels); give an image of at least 1 x 1 pixels");
    EXPECT_EQ(message_of([&] { check_view(ImageView::interleaved(b.data(), 1, 1, 6), s); }),
              "the image has 6 channels; give 1 (grey), 2 (grey + alpha), 3 (RGB) or 4 (RGBA)");
    // The buffer has 6 bytes while the view claims 2^40 by 2^40 pixels. Their product, 2^80, would
    // wrap around to 0 in 64 bits, so the size has to be refused before it is multiplied out or a
    // sample is read.
    ImageView huge = ImageView::interleaved(b.data(), 1, 1);
    huge.rows = huge.cols = std::size_t{1} << 40;
    EXPECT_NE(message_of([&] { check_view(huge, s); }).find("is too large"), std::string::npos);
}

// What read_image hands back maps onto the file's own values again, exactly:
// every 16-bit value, and floats as doubles on 0..1.
TEST(CoreMapping, FileSamplesComeBackToTheSameValues) {
    using wavedenoise::Sample;
    // One pixel for each value a 16-bit sample can take, so the round trip is checked completely
    // and not by sampling.
    wd::image::Image img16(65536, 1, 1, wd::image::SampleType::uint16);
    for (std::uint32_t v = 0; v < 65536; ++v) img16.at(v, 0, 0) = wd::image::detail::from_bits(v, 65535);
    std::vector<std::uint16_t> u(65536);
    write_samples(img16, memory_sample(img16), u.data());
    for (std::uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(u[v], v);
    // The way back: the same numbers, seen as one row of 65536 pixels, must give an image equal to
    // the first.
    EXPECT_EQ(scaled_image(ImageView::interleaved(u.data(), 1, 65536), 65535.0, {}), img16);

    // A fixed seed, so a failure can be repeated. The first four samples below are set by hand:
    // both ends of the scale, a tiny value and one just below 255.
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> any(0.0f, 255.0f);
    wd::image::Image f(4096, 1, 1, wd::image::SampleType::float32);
    for (std::size_t i = 0; i < 4096; ++i)
        f.at(i, 0, 0) = i < 4 ? std::vector<float>{0, 1e-30f, 254.99998f, 255}[i] : any(gen);
    // The floats are handed out as doubles: the division by 255 and the multiplication on the way
    // back must return every float unchanged.
    ASSERT_EQ(memory_sample(f), Sample::float64);
    std::vector<double> d(4096);
    write_samples(f, Sample::float64, d.data());
    EXPECT_EQ(scaled_image(ImageView::interleaved(d.data(), 1, 4096), 1.0, {}), f);
}

TEST(CoreMemory, EveryCopyIsCountedAndNothingOverflows) {
    Footprint f;
    f.width = 100;
    f.height = 50;
    f.channels = 3;
    f.levels = 2;
    f.held = 1000;
    // The library's peak, the result on 0..255, one channel as doubles, and what is held.
    EXPECT_EQ(bytes_needed(f), 80u * 102 * 52 * 3 + 100 * 50 * 3 * 4 + 100 * 50 * 8 + 1000);
    // Trial runs hold three copies of each colour plane and a result instead of the result image.
    f.trial_runs = true;
    // The image of 60,000 bytes gives way to 5000 * (72 + 8) = 400,000, so the sum is 1,713,960
    // bytes.
    EXPECT_EQ(bytes_needed(f), 80u * 102 * 52 * 3 + 100 * 50 * (3 * 3 * 8 + 8) + 100 * 50 * 8 + 1000);
    f.trial_runs = false;
    f.width = f.height = std::size_t{1} << 40;
    // A sum too large for 64 bits stops at the largest value instead of wrapping to a small one,
    // which would look as if it fitted.
    EXPECT_EQ(bytes_needed(f), UINT64_MAX);
    EXPECT_EQ(most_levels(Levels::automatic, 10, 1000), 2);  // 2 fit; the table goes to 3
    EXPECT_EQ(most_levels(Levels::automatic, 2, 2), 1);
    // A count that was asked for is returned as it is, whatever the size of the image;
    // size_problem is where the size is held against it.
    EXPECT_EQ(most_levels(5, 10, 10), 5);
    EXPECT_EQ(fewest_levels(Levels::automatic), 1);
    ::setenv("WAVEDENOISE_MEMORY_AVAILABLE", "1000000", 1);
    const Subject s{"'a.png'", false, "-N "};
    f.width = 200;
    f.height = 100;
    f.held = 0;
    // The available memory comes from the environment variable set above, so the text does not
    // depend on the machine. The need is 80 * 202 * 102 * 3 + 240,000 + 160,000 = 5,344,960 bytes,
    // printed as 5 MB. The variable is unset afterwards so that later tests do not inherit it.
    EXPECT_EQ(memory_problem(s, f, 2),
              "'a.png' is 200 x 100 pixels; denoising it with 2 levels needs about 5 MB of memory and 1 MB are "
              "available to each of the 2 jobs; use fewer levels, a smaller image or fewer jobs");
    ::unsetenv("WAVEDENOISE_MEMORY_AVAILABLE");
    // The shorter side decides: 14 is one pixel short of 15, and the 40 of the other side do not
    // help.
    EXPECT_EQ(size_problem(s, 14, 40, 3),
              "'a.png' is 14 x 40 pixels; it needs at least 15 x 15 pixels for 3 levels; use fewer levels (-N 2 fits)");
}

// Working folders that dead processes left behind are swept; nothing else.
class Sweep : public wd::test::ScratchTest {
protected:
    // A lock file made here is held by nobody, which is what a process that died leaves behind.
    fs::path folder(const std::string& name, bool with_lock, const char* file = nullptr) {
        const fs::path d = root() / name;
        fs::create_directory(d);
        if (with_lock) std::ofstream(d / lock_file_name) << "";
        if (file) std::ofstream(d / file) << "data";
        return d;
    }
    // Sets the access and modification times back. For a folder it has to come after its files are
    // made, since adding a file renews the folder's own time. A link would be changed itself, not
    // its target.
    static void age(const fs::path& p, int seconds) {
        const timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
};

TEST_F(Sweep, FoldersOfDeadProcessesGoAndEverythingElseStays) {
    const fs::path dead = folder("wavedenoise-dead01", true, "minimiza2.mat");
    const fs::path report = folder("wavedenoise-report-dead02", true, "1.html");
    const fs::path old_empty = folder("wavedenoise-old003", false);
    // Old and without a lock file, but with data in it: the sweep cannot tell whose it is, and it
    // must stay.
    const fs::path old_full = folder("wavedenoise-old004", false, "minimiza2.mat");
    const fs::path young_empty = folder("wavedenoise-new005", false);
    // Holds nothing but a lock file under a temporary name, as left by a process that stopped
    // while setting its folder up. An old one goes; the young one below may still be in the making
    // and stays.
    const fs::path half_made = folder("wavedenoise-half12", false, ".wavedenoise-lock-a1B2c3");
    const fs::path young_half_made = folder("wavedenoise-half13", false, ".wavedenoise-lock-d4E5f6");
    const fs::path other = folder("other-dead06", true);
    const fs::path target = folder("elsewhere", true, "keep");
    // The name fits the prefix and the target even has a free lock, yet neither the link nor what
    // it points to may be touched.
    fs::create_directory_symlink(target, root() / "wavedenoise-link07");
    std::ofstream(root() / "wavedenoise-file08") << "a file";
    age(old_empty, 7200);
    age(old_full, 7200);
    age(old_full / "minimiza2.mat", 7200);
    age(half_made, 7200);
    // A folder in use: its lock held by a live process.
    const fs::path live = folder("wavedenoise-live09", true);
    // Two pipes keep parent and child in step: over ready the child says that it holds the lock,
    // over done the parent lets it go.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open((live / lock_file_name).c_str(), O_RDONLY);
        char c = 0;
        // The child takes the lock first and reports second, then blocks in the read, so the lock
        // is held throughout the first sweep. The lock belongs to the file opened here and is
        // released when the child exits.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1 || ::read(done[0], &c, 1) < 0)
            ::_exit(1);
        ::_exit(0);
    }
    char c = 0;
    // Waits for the child's byte; a sweep before that could find the lock still free.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    fs::path foreign;
    // Changing the owner needs root, so for other users this part is left out and foreign stays
    // empty.
    if (::geteuid() == 0) {
        foreign = folder("wavedenoise-foreign10", true);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    // The four are dead, report, old_empty and half_made.
    EXPECT_EQ(sweep_stale_folders(root()), 4u);
    for (const fs::path& gone : {dead, report, old_empty, half_made}) EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const fs::path& kept : {old_full, young_empty, young_half_made, other, live, target / "keep",
                                 root() / "wavedenoise-link07", root() / "wavedenoise-file08"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    if (!foreign.empty()) {
        EXPECT_TRUE(fs::exists(foreign)) << "another user's folder";
    }
    // The lock goes with its process, and the folder with the next sweep.
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for, so its lock is gone for certain and the one folder removed is
    // live.
    EXPECT_EQ(sweep_stale_folders(root()), 1u);
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(Sweep, APrivateFolderIsLockedWhileItLivesAndSweepsItsRootFirst) {
    // Made before the first PrivateFolder under this root, because the constructor is what sweeps
    // it away.
    const fs::path dead = folder("wavedenoise-dead11", true);
    fs::path made;
    {
        PrivateFolder p(root());
        made = p.path();
        EXPECT_FALSE(fs::exists(dead)) << "the first private folder under a root sweeps it";
        EXPECT_EQ(made.filename().string().rfind(private_prefix, 0), 0u);
        EXPECT_TRUE(fs::is_regular_file(made / lock_file_name));
        // Compared with the full mask, so any permission for group or others fails, not just a
        // missing one for the owner.
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
        // The sweep runs in the process that holds the lock and must still see the folder as
        // taken.
        EXPECT_EQ(sweep_stale_folders(root()), 0u) << "in use";
        EXPECT_TRUE(fs::exists(made));
        // The move hands the folder over. Both objects end with this block, and the path must stay
        // valid in moved until then and be gone afterwards.
        PrivateFolder moved = std::move(p);
        EXPECT_EQ(moved.path(), made);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_THROW(PrivateFolder(root() / "missing"), std::runtime_error);
}
