// Faults an unlucky operator (or a hostile user) meets, end to end through
// the built tool: a disk that fills up under each file the tool writes, an
// interrupt while a result is being written, an image larger than the
// memory, an exchange file changed under a running fit, device nodes and
// FIFOs at the name of an output, standard input that never ends or holds
// more than its image, a batch worker killed in the middle of an image.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli_support.h"
#include "scratch_nodes.h"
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

// ---------------------------------------------------------------------------
// Device nodes, FIFOs and sockets at an output's name: the null device and
// a FIFO are written through (the FIFO's reader gets the whole file), the
// others are refused with one line before anything is written; none is
// ever replaced. The nodes are made in the test's own folder (mknod needs
// root: those cases skip otherwise).

using wd::scratch::node_at;

struct OutputCase {
    const char* name;
    std::vector<std::string> args;
    const char* out;    // the output's name, where the node is made
    const char* magic;  // how the file written there starts
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputAtADeviceName : public Cli, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputAtADeviceName, IsWrittenThroughOrRefusedButNeverReplaced) {
    const OutputCase& c = GetParam();
    const Image clean = make_sample_image(48, 40);
    write_image(at("clean.png"), clean);
    write_image(at("n.png"), add_gaussian_noise(clean, 20.0, 1));
    {
        wd::Owned x = wd::hold(wd::create_scalar(300.4));
        wd::save_mat(at("in.mat"), {{"in1", x.get()}});
    }
    const fs::path out = at(c.out);
    const struct Kind {
        const char* name;
        bool root;
        std::function<bool()> make;
        bool written;  // else refused
        const char* says;
    } kinds[] = {
        {"null device", true, [&] { return ::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, true, ""},
        {"FIFO", false, [&] { return ::mkfifo(out.c_str(), 0644) == 0; }, true, ""},
        {"block device", true,
         [&] {
             const int major = wd::scratch::unused_major(true);
             return major >= 0 && ::mknod(out.c_str(), S_IFBLK | 0644, makedev(major, 0)) == 0;
         },
         false, "it is a block device"},
        {"socket", false, [&] { return wd::scratch::make_socket(out); }, false, "it is a socket"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::error_code ec;
        fs::remove(out, ec);
        if ((k.root && ::geteuid() != 0) || !k.make()) {
            std::printf("skipped: cannot make a %s here (needs root)\n", k.name);
            continue;
        }
        const wd::scratch::Node before = node_at(out);
        const auto listing_before = work_listing();
        // A FIFO's reader is there from the start (opened without waiting for
        // a writer, so that a tool that never opens the FIFO cannot hang the
        // test) and reads until the tool has ended.
        std::string got;
        std::atomic<bool> ended{false};
        std::thread reader;
        if (S_ISFIFO(before.type)) {
            const int fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            reader = std::thread([&got, &ended, fd] {
                char buf[1 << 16];
                for (;;) {
                    const bool last = ended;
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                    else if (last) break;
                    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ::close(fd);
            });
        }
        const Result r = run(c.args);
        ended = true;
        if (reader.joinable()) reader.join();
        EXPECT_EQ(node_at(out), before) << "the " << k.name << " was replaced";
        if (k.written) {
            EXPECT_EQ(r.status, 0) << r.err;
            if (S_ISFIFO(before.type)) {
                EXPECT_EQ(got.rfind(c.magic, 0), 0u) << got.substr(0, 16);
            }
        } else {
            EXPECT_EQ(r.status, 1);
            expect_one_error_line(r.err, k.says);
            // Nothing else was written either (refused before the work).
            EXPECT_EQ(work_listing(), listing_before);
        }
        EXPECT_TRUE(temporaries(work).empty());
        EXPECT_TRUE(tmp_is_empty());
    }
}

const OutputCase output_cases[] = {
    {"denoise_result", {"denoise", "n.png", "-N", "1", "-o", "out.png"}, "out.png", "\x89PNG"},
    {"denoise_tiff_result", {"denoise", "n.png", "-N", "1", "-o", "out.tif"}, "out.tif", "II*"},
    {"denoise_default_result", {"denoise", "n.png", "-N", "1"}, "n-denoised.png", "\x89PNG"},
    {"denoise_report",
     {"denoise", "n.png", "-N", "1", "-o", "r.png", "--report", "page.html"},
     "page.html",
     "<!DOCTYPE html>"},
    {"denoise_compare",
     {"denoise", "n.png", "-N", "1", "-o", "r.png", "--reference", "clean.png", "--compare", "side.png"},
     "side.png",
     "\x89PNG"},
    {"call_output", {"call", "touint", "in.mat", "out.mat"}, "out.mat", "MATLAB 5.0 MAT-file"},
    {"sample_noisy", {"sample", "noisy.pgm", "--size", "32"}, "noisy.pgm", "P5"},
    {"sample_clean", {"sample", "s.png", "--clean", "clean2.png", "--size", "32"}, "clean2.png", "\x89PNG"},
};

INSTANTIATE_TEST_SUITE_P(Cli, OutputAtADeviceName, ::testing::ValuesIn(output_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Whether the process waits for a reader of its output FIFO: its main thread
// is in open() (or in the pause between two tries of a non-blocking open),
// seen twice in a row so that a passing call does not count. The first field
// of /proc/PID/syscall is the number of the call the thread is in.
bool waits_for_a_reader(pid_t pid, std::chrono::seconds limit) {
    const auto waiting = [pid] {
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        if (!(f >> nr)) return false;
        return nr == SYS_openat || nr == SYS_open || nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
    };
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (waiting()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waiting()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// An output FIFO that no process reads holds the write back, but not an
// interrupt: the tool ends as the signal says, the FIFO still there.
TEST_F(Cli, AnInterruptEndsTheWaitForAFifosReader) {
    ASSERT_EQ(::mkfifo(at("out.png").c_str(), 0644), 0);
    Process p = start({"sample", "out.png", "--size", "32"});
    // Signal only once the tool waits for the FIFO's reader (a slow machine
    // or the sanitiser build may take seconds to get there).
    ASSERT_TRUE(waits_for_a_reader(p.pid(), std::chrono::seconds(30)));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(p.pid(), SIGINT);
    const Result r = p.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("interrupted (SIGINT); nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(node_at(at("out.png")).type, static_cast<mode_t>(S_IFIFO));
}

// ---------------------------------------------------------------------------
// Standard input is read no further than its image: an endless stream, a
// header that declares too much, more data after the image or a stream past
// the memory fail at once with one line, having taken little of the stream.

// Feeds a FIFO that the tool reads as its standard input: `head`, then, when
// endless, zeros until the tool stops reading (or 512 MB went in).
class Feeder {
public:
    Feeder(const fs::path& fifo, std::string head, bool endless)
        : thread_([this, fifo, head = std::move(head), endless] {
              const int fd = ::open(fifo.c_str(), O_WRONLY);
              if (fd < 0) return;
              auto put = [&](const char* p, std::size_t n) {
                  while (n > 0) {
                      const ssize_t k = ::write(fd, p, n);
                      if (k <= 0) return false;
                      written_ += static_cast<std::uint64_t>(k);
                      p += k;
                      n -= static_cast<std::size_t>(k);
                  }
                  return true;
              };
              bool open = put(head.data(), head.size());
              const std::string zeros(1 << 16, '\0');
              while (open && endless && written_ < (std::uint64_t{512} << 20)) open = put(zeros.data(), zeros.size());
              ::close(fd);
          }) {}
    ~Feeder() {
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t written() {
        if (thread_.joinable()) thread_.join();
        return written_;
    }

private:
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

struct StdinCase {
    const char* name;
    std::function<std::string()> head;
    bool endless;        // zeros follow the head for ever
    const char* memory;  // WAVEDENOISE_MEMORY_AVAILABLE, or ""
    int status;
    const char* says;  // on failure
    // What the tool may take past the head: a read or two and the pipe's
    // buffer, or, for a stream that declares no end, the memory.
    std::uint64_t takes = 4u << 20;
};

void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class BoundedStdin : public Cli, public ::testing::WithParamInterface<StdinCase> {};

TEST_P(BoundedStdin, ReadsNoFurtherThanTheImage) {
    const StdinCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps the blocks a program frees in quarantine (256 MB
    // by default) instead of reusing them, so every array the fits make and
    // drop adds to the peak below: a small quarantine keeps the comparison
    // about what the tool holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_before = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (asan_before + (asan_before.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
    struct Restore {
        const std::string& before;
        ~Restore() { ::setenv("ASAN_OPTIONS", before.c_str(), 1); }
    } restore{asan_before};
#endif
    std::signal(SIGPIPE, SIG_IGN);  // the feeder learns of the end from EPIPE
    ASSERT_EQ(::mkfifo(at("in.fifo").c_str(), 0644), 0);
    const std::string head = c.head();
    Feeder feeder(at("in.fifo"), head, c.endless);
    Launch launch;
    if (*c.memory) launch.env.emplace_back("WAVEDENOISE_MEMORY_AVAILABLE", c.memory);
    const Result r =
        Process({"denoise", "-", "-N", "1", "-o", "out.png"}, work, tmp, logs, launch, at("in.fifo")).wait();
    const std::uint64_t taken = feeder.written();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
        expect_one_error_line(r.err, c.says);
        EXPECT_FALSE(fs::exists(at("out.png")));
    } else {
        // The image decodes as the same file would.
        std::ofstream(at("same"), std::ios::binary) << head;
        const Image streamed = read_image(at("out.png"));
        EXPECT_EQ(streamed.width(), read_image(at("same")).width());
    }
    // What went into the pipe: the head, what the tool read past it (a read
    // or two) and the pipe's own buffer.
    EXPECT_LT(taken, head.size() + c.takes) << "the tool read on past the image";
    // Nor held it: the tool's size as it starts (refusing an empty stream),
    // with room for the memory rows' 8 MB and a small image's work.
    std::ofstream(at("empty"));
    const Result base = run_with_stdin({"denoise", "-", "-o", "out.png"}, "empty");
    EXPECT_LT(r.max_rss_kb, base.max_rss_kb + 32 * 1024) << "the tool held the stream";
}

std::string encoded(const char* ext, const Image& img) { return encode_image(ext, "x", img); }

const StdinCase stdin_cases[] = {
    {"endless_zeros", [] { return std::string(); }, true, "", 1,
     "cannot read '<stdin>': not a PNG, JPEG, TIFF or Netpbm"},
    {"pgm_declaring_100000_squared", [] { return std::string("P5\n100000 100000\n255\n"); }, true, "", 1,
     "cannot read '<stdin>': the image is too large (100000 x 100000)"},
    {"pam_declaring_70000_squared",
     [] { return std::string("P7\nWIDTH 70000\nHEIGHT 70000\nDEPTH 1\nMAXVAL 255\nENDHDR\n"); }, true, "", 1,
     "the image is too large (70000 x 70000)"},
    {"pgm_beyond_the_memory", [] { return std::string("P5\n3000 3000\n255\n"); }, true, "100000000", 1,
     "'<stdin>' is 3000 x 3000 pixels; denoising it with 1 level needs about"},
    {"pgm_then_more_data", [] { return encoded(".pgm", noisy_sample(64, 48)); }, true, "", 1,
     "more data follows the end of the Netpbm image (from byte 3086 on); give one image at a time"},
    {"png_then_more_data", [] { return encoded(".png", noisy_sample(64, 48)); }, true, "", 1,
     "more data follows the end of the PNG image"},
    {"jpeg_twice",
     [] {
         const std::string one = encoded(".jpg", noisy_sample(64, 48));
         return one + one;
     },
     false, "", 1, "more data follows the end of the JPEG image"},
    {"png_chunk_past_the_memory",
     [] {
         const std::string png = encoded(".png", noisy_sample(64, 48));
         return png.substr(0, 33) + be32(0x7fffffff) + "IDAT";  // signature, IHDR, then endless data
     },
     true, "8000000", 1, "cannot read '<stdin>': the image runs past 8 MB, the memory available for it", 12u << 20},
    {"tiff_past_the_memory", [] { return std::string("II*\0\x08\0\0\0", 8); }, true, "8000000", 1,
     "the image runs past 8 MB", 12u << 20},
    {"png", [] { return encoded(".png", noisy_sample(64, 48)); }, false, "", 0, ""},
    {"jpeg", [] { return encoded(".jpg", colour_sample(64, 48, false)); }, false, "", 0, ""},
    {"tiff", [] { return encoded(".tif", noisy_sample(64, 48)); }, false, "", 0, ""},
    {"pam_16_bit",
     [] {
         return encode_image(".pam", "x", colour_sample(64, 48, true), {SampleType::uint16, 95});
     },
     false, "", 0, ""},
    {"plain_pgm_then_white_space",
     [] {
         std::string s = "P2\n# plain\n16 16\n255\n";
         for (int i = 0; i < 256; ++i) s += std::to_string((i * 37) % 256) + (i % 16 == 15 ? "\n" : " ");
         return s + "\n\n  \n";
     },
     false, "", 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cli, BoundedStdin, ::testing::ValuesIn(stdin_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// A batch worker killed in the middle of an image: the batch names that
// image with how the worker ended, and the other images are still done.

// The worker processes of the tool.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> kids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(e.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("PPid:", 0) == 0) {
                if (std::stol(line.substr(5)) == parent) kids.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
    }
    return kids;
}

class WorkerKilled : public Cli, public ::testing::WithParamInterface<int> {};

TEST_P(WorkerKilled, NamesTheImageAndDoesTheOthers) {
    const int sig = GetParam();
    const rlimit no_core{0, 0};
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_CORE, &no_core);  // an aborted worker leaves no core file
    write_image(at("a.png"), noisy_sample(64, 64));
    write_image(at("b.png"), noisy_sample(1500, 1500));  // long enough to be caught at
    write_image(at("c.png"), noisy_sample(64, 64));
    Process p = start({"denoise", "a.png", "b.png", "c.png", "-N", "2", "-o", "outs/", "-j", "1", "--workdir", "kept"});
    // Each image of the batch runs in kept/<n>-<name>: the worker is on b
    // while that is its current directory.
    bool hit = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!hit && std::chrono::steady_clock::now() < deadline) {
        for (pid_t w : children_of(p.pid())) {
            std::error_code ec;
            const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(w) + "/cwd", ec);
            if (!ec && cwd.filename() == "2-b") {
                ::kill(w, sig);
                hit = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Result r = p.wait();
    ::setrlimit(RLIMIT_CORE, &core);
    if (!hit) GTEST_SKIP() << "the worker was not seen on b.png";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("wavedenoise: error: the worker process was killed by signal " + std::to_string(sig) + " ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(") while denoising 'b.png'\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 done, 1 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(at("outs/a.png")));
    EXPECT_TRUE(fs::exists(at("outs/c.png")));
    EXPECT_FALSE(fs::exists(at("outs/b.png")));
    EXPECT_TRUE(temporaries(work).empty());
}

INSTANTIATE_TEST_SUITE_P(Cli, WorkerKilled, ::testing::Values(SIGKILL, SIGABRT),
                         [](const auto& p) { return std::string(p.param == SIGKILL ? "SIGKILL" : "SIGABRT"); });

}  // namespace
