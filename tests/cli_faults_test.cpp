// Faults an unlucky operator meets, end to end through the built tool: a
// disk that fills up under each file the tool writes, an interrupt while a
// result is being written, an image larger than the memory, an exchange
// file changed under a running fit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include "cli_support.h"
#include "standin/runtime/array.h"
#include "standin/runtime/matfile.h"

namespace {

using namespace wd::cli_test;

// The names in dir that are a writer's temporaries.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> t;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.find(".tmp") != std::string::npos) t.push_back(n);
    }
    return t;
}

// in1 = an image of rows x cols, in2 = 0, in3 = levels: the inputs of maltrans2d.
void save_transform_inputs(const fs::path& p, std::size_t rows, std::size_t cols, double levels) {
    wd::Owned x = wd::hold(wd::create_zeros(mxDOUBLE_CLASS, wd::Shape(rows, cols)));
    for (std::size_t i = 0; i < x->numel(); ++i) x->re->data()[i] = static_cast<double>(i % 251);
    wd::Owned zero = wd::hold(wd::create_scalar(0)), n = wd::hold(wd::create_scalar(levels));
    wd::save_mat(p, {{"in1", x.get()}, {"in2", zero.get()}, {"in3", n.get()}});
}

// ---------------------------------------------------------------------------
// A disk that fills up: each file the tool writes fails with a clear error,
// the previous file stays as it was and no temporary is left. The file-size
// limit stands in for the full disk (it works for every user); a small tmpfs
// gives the real one where the test may mount it.

struct DiskCase {
    const char* name;
    std::vector<std::string> args;
    const char* previous;  // a file there before, which must not change
    const char* says;
    rlim_t limit = 240 * 1024;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public Cli, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskFull, FailsClearlyAndKeepsThePreviousFile) {
    const DiskCase& c = GetParam();
    // 720 x 720: the exchange file (about 160 kB) fits under 240 kB, the
    // 16-bit results (300 kB and more) do not.
    write_image(at("photo.png"), noisy_sample(720, 720));
    save_transform_inputs(at("in.mat"), 128, 128, 3);  // results of 1.5 MB
    std::ofstream(at(c.previous)) << "the previous file";
    fs::create_directory(at("kept"));
    const auto before = work_listing();

    const Result r = run(c.args, {.file_size_limit = c.limit, .env = {}});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_error_line(r.err, c.says);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(at(c.previous)) == "the previous file") << "the previous file was replaced";
    EXPECT_EQ(work_listing(), before);
    EXPECT_TRUE(temporaries(work).empty());
    EXPECT_TRUE(tmp_is_empty());
}

const DiskCase disk_cases[] = {
    {"call_output",
     {"call", "maltrans2d", "--nargout", "3", "in.mat", "out.mat"},
     "out.mat",
     "Unable to write file 'out.mat'"},
    {"exchange_file",
     {"denoise", "photo.png", "-N", "1", "-o", "out.png", "--workdir", "kept"},
     "out.png",
     "Unable to write file 'minimiza2.mat'",
     64 * 1024},
    {"png_result",
     {"denoise", "photo.png", "-N", "1", "--16bit", "-o", "out.png"},
     "out.png",
     "cannot write 'out.png'"},
    {"tiff_result",
     {"denoise", "photo.png", "-N", "1", "--16bit", "-o", "out.tif"},
     "out.tif",
     "cannot write 'out.tif'"},
    {"pgm_result",
     {"denoise", "photo.png", "-N", "1", "--16bit", "-o", "out.pgm"},
     "out.pgm",
     "cannot write 'out.pgm'"},
};

INSTANTIATE_TEST_SUITE_P(Cli, DiskFull, ::testing::ValuesIn(disk_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The same on a disk that is really full: a tmpfs of 256 kB.
TEST_F(Cli, AFullDiskSaysSoForTheExchangeFileAndTheResult) {
    const fs::path small = root / "small";
    fs::create_directory(small);
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount(p.c_str()); }
    } unmount{small};
    write_image(at("photo.png"), noisy_sample(720, 720));
    std::ofstream(small / "out.pgm") << "the previous file";
    fs::create_directory(small / "kept");

    // The working directory on the small disk: the exchange file (160 kB)
    // fits once, the result (1 MB) never does.
    Result r = run({"denoise", "photo.png", "-N", "1", "--16bit", "-o", (small / "out.pgm").string()});
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r.err, "No space left on device");
    EXPECT_TRUE(slurp(small / "out.pgm") == "the previous file") << "the previous file was replaced";
    EXPECT_TRUE(temporaries(small).empty());

    std::ofstream(small / "filler", std::ios::binary) << std::string(200 * 1024, 'x');
    r = run({"denoise", "photo.png", "-N", "1", "-o", "out.png", "--workdir", (small / "kept").string()});
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r.err, "Unable to write file 'minimiza2.mat': No space left on device");
    EXPECT_TRUE(temporaries(small).empty());
    EXPECT_FALSE(fs::exists(at("out.png")));
}

// ---------------------------------------------------------------------------
// An interrupt while a result is being written: the write ends, the result
// is whole, the note says it was written, and no temporary is left.

// Waits until a temporary of the target appears in dir, then signals.
bool signal_while_writing(Process& p, const fs::path& dir, const std::string& target, int sig) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("." + target + ".tmp", 0) == 0) {
                ::kill(p.pid(), sig);
                return true;
            }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return false;  // ended already
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST_F(Cli, AnInterruptDuringTheWriteOfAResultLetsItFinish) {
    write_image(at("big.png"), noisy_sample(2048, 2048));
    Process p = start({"denoise", "big.png", "-N", "1", "--16bit", "-o", "out.tif"});
    const bool hit = signal_while_writing(p, work, "out.tif", SIGTERM);
    const Result r = p.wait();
    if (!hit) GTEST_SKIP() << "the write was over before it was seen";
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("interrupted (SIGTERM) after 1 of 1 image was done"), std::string::npos) << r.err;
    const Image out = read_image(at("out.tif"));
    EXPECT_EQ(out.width(), 2048u);
    EXPECT_EQ(work_listing(), (std::vector<std::string>{"big.png", "out.tif"}));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Cli, AnInterruptDuringTheWriteOfCallOutputsLetsItFinish) {
    save_transform_inputs(at("in.mat"), 700, 700, 3);  // results of 47 MB
    Process p = start({"call", "maltrans2d", "--nargout", "3", "in.mat", "out.mat"});
    const bool hit = signal_while_writing(p, work, "out.mat", SIGINT);
    const Result r = p.wait();
    if (!hit) GTEST_SKIP() << "the write was over before it was seen";
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.err, "wavedenoise: interrupted (SIGINT); 'out.mat' was written\n");
    std::vector<mxArray*> back = wd::load_mat_named(at("out.mat"), {"out1", "out2", "out3"});
    for (mxArray* a : back) {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->numel(), 700u * 700u * 4u);
        wd::destroy(a);
    }
    EXPECT_EQ(work_listing(), (std::vector<std::string>{"in.mat", "out.mat"}));
}

// At any moment of a call: the note says whether the output was written,
// and it was exactly then.
TEST_F(Cli, AnInterruptedCallSaysWhetherItsOutputWasWritten) {
    save_transform_inputs(at("in.mat"), 400, 400, 3);
    for (int delay_ms : {0, 20, 60, 120, 250}) {
        SCOPED_TRACE(delay_ms);
        std::error_code ec;
        fs::remove(at("out.mat"), ec);
        Process p = start({"call", "maltrans2d", "--nargout", "3", "in.mat", "out.mat"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(p.pid(), SIGTERM);
        const Result r = p.wait();
        if (r.status == 0) continue;  // over before the signal
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        const bool written = fs::exists(at("out.mat"));
        if (!r.err.empty()) {  // empty: stopped before the tool took its signals
            EXPECT_EQ(r.err, std::string("wavedenoise: interrupted (SIGTERM); 'out.mat' was ") +
                                 (written ? "written" : "not written") + "\n");
        }
        EXPECT_TRUE(temporaries(work).empty());
    }
}

// ---------------------------------------------------------------------------
// Memory

// A 4096 x 4096 PNG of 45 kB needs gigabytes to denoise: it is refused from
// its header, before its pixels (64 MB decoded) take any memory.
TEST_F(Cli, AnImageTooLargeForTheMemoryIsRefusedBeforeItIsDecoded) {
    write_image(at("huge.png"), Image(4096, 4096, 1));
    Image tiny(10, 10, 1);
    write_image(at("tiny.png"), tiny);
    const Launch budget{.env = {{"WAVEDENOISE_MEMORY_AVAILABLE", "300000000"}}};
    const Result small = run({"denoise", "tiny.png"}, budget);  // refused too: the baseline
    const Result r = run({"denoise", "huge.png"}, budget);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r.err,
                          "'huge.png' is 4096 x 4096 pixels; denoising it with 3 levels needs about 5.7 GB of "
                          "memory and 286 MB are available");
    EXPECT_LT(r.max_rss_kb, small.max_rss_kb + 32 * 1024) << "the image was decoded before it was refused";
}

// The memory is shared out among the workers of a batch.
TEST_F(Cli, EveryWorkerOfABatchCountsAgainstTheMemory) {
    for (const char* n : {"a.png", "b.png"}) write_image(at(n), noisy_sample(200, 200));
    const Launch budget{.env = {{"WAVEDENOISE_MEMORY_AVAILABLE", "20000000"}}};  // one call needs 14 MB
    const Result one = run({"denoise", "a.png", "b.png", "-o", "one", "-j", "1", "-q"}, budget);
    EXPECT_EQ(one.status, 0) << one.err;
    const Result two = run({"denoise", "a.png", "b.png", "-o", "two", "-j", "2", "-q"}, budget);
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(
        two.err.find("'a.png' is 200 x 200 pixels; denoising it with 3 levels needs about 14 MB of memory and "
                     "10 MB are available to each of the 2 jobs; use fewer levels, a smaller image or fewer jobs"),
        std::string::npos)
        << two.err;
    EXPECT_TRUE(fs::is_empty(at("two")));
}

// ---------------------------------------------------------------------------
// The exchange file deleted or replaced while the fits run: the run ends
// with a host error (or, between two changes, a result), never a crash.
TEST_F(Cli, AnExchangeFileChangedDuringTheFitsGivesAHostError) {
    write_image(at("photo.png"), noisy_sample(512, 512));
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        const fs::path kept = work / ("kept" + std::to_string(variant));
        Process p = start({"denoise", "photo.png", "-N", "4", "-o", "out.png", "--workdir", kept.string()});
        std::atomic<bool> running{true};
        std::thread meddler([&] {
            const fs::path f = kept / "minimiza2.mat";
            while (running) {
                std::error_code ec;
                if (fs::exists(f, ec)) {
                    if (variant == 0) {
                        fs::remove(f, ec);
                    } else {
                        const fs::path t = kept / "replacement";
                        std::ofstream(t, std::ios::binary)
                            << (variant == 1 ? std::string(300, '\x07')
                                             : std::string("MATLAB 5.0 MAT-file") + std::string(200, ' '));
                        fs::rename(t, f, ec);
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        const Result r = p.wait();
        running = false;
        meddler.join();
        EXPECT_LT(r.status, 128) << "killed by a signal: " << r.err;
        if (r.status != 0) expect_one_error_line(r.err, "'photo.png': the denoiser failed: ");
        EXPECT_TRUE(temporaries(work).empty());
    }
}

}  // namespace
