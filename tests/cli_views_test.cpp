// What the command-line tool shows of its work: the progress bar on a
// terminal (and nothing without one), the --report page rendered by a real
// browser, and the --compare image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image.h"
#include "image_io.h"
#include "sample_image.h"
#include "scratch_folder.h"
#include "standin/runtime/array.h"
#include "standin/runtime/matfile.h"

namespace fs = std::filesystem;
using namespace wd::image;

namespace {

// WAVEDENOISE_BIN names the folder of the tool, since the program's name is appended either way.
// Without it the folder of the running test is used, read from /proc/self/exe, so the current
// directory does not matter. A value given there has to be an absolute path, because exec_in
// changes directory before it starts the program.
fs::path tool() {
    const char* bin = std::getenv("WAVEDENOISE_BIN");
    return (bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path()) / "wavedenoise";
}

// Read in binary so that images can be compared byte for byte. A file that cannot be opened gives
// an empty string, so a missing page shows up as a failed search in the caller.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches do not overlap: the search goes on behind the last hit, so "aa" is found once in "aaa".
// The text sought must not be empty, or the position would not advance and the loop would not end.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Result {
    // Stays -1 if no child could be started on a terminal, which no check for an exit status of 0
    // or 1 accepts.
    int status = -1;
    std::string out, err;
};

// Bits collect in v, six for a digit, and leave as bytes from the top. For "TQ==": T is 19 and Q
// is 16, so v = 19 * 64 + 16 = 1232 with 12 bits; shifted right by 4 it gives 77, the letter M,
// and the 4 bits left over are dropped at the '='. Line breaks inside the text would end the
// decoding early.
std::string from_base64(const std::string& text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char ch : text) {
        const std::size_t d = digits.find(ch);
        if (d == std::string::npos) break;  // '=' or the end of the URI
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        // One byte at most can be ready here: the count goes 6, 12 (4 kept), 10 (2 kept), 8 (0
        // kept). Bytes already written stay in v above the bits still needed; the mask cuts them
        // off, and the unsigned shift lets them fall out at the top.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

// The image of the page whose alt text is `alt`, decoded.
Image page_image(const std::string& page, const std::string& alt) {
    const std::size_t a = page.find("alt=\"" + alt + "\"");
    // A default-made image stands for "not found"; the caller asserts the width and height before
    // it looks at a sample.
    if (a == std::string::npos) return Image();
    const std::string start = "src=\"data:image/png;base64,";
    // Searched backwards from the alt text, so this relies on the page writing src before alt
    // within a tag. The nearest src in front of the alt text is then the one of the same image.
    const std::size_t src = page.rfind(start, a);
    if (src == std::string::npos) return Image();
    const std::size_t from = src + start.size();
    return read_image_bytes(from_base64(page.substr(from, page.find('"', from) - from)), "page image");
}

// Runs in a forked child and does not come back. It leaves through _exit, so that the child
// neither runs the exit handlers of the test program nor flushes output buffers copied from the
// parent. As in a shell, 126 means the preparation failed and 127 that the program could not be
// started. The first argument is both the path to run and argv[0], so the list must not be empty.
[[noreturn]] void exec_in(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& tmpdir = {}) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
    // execv wants pointers to writable characters, hence a copy of the constant arguments that
    // lives until the call.
    std::vector<std::string> argv = args;
    std::vector<char*> cargv;
    // Taken by reference: the pointers must point into argv itself, not into a loop copy that is
    // gone after the step.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
}

// Folds both ways a child can end into one number: its exit code, or 128 plus the signal that
// killed it. A crash with SIGSEGV (11) gives 139, so it cannot pass for the status 1 that the
// tests expect of a refusal. A wait interrupted by a signal is taken up again.
int wait_status(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class Views : public wd::test::ScratchTest {
protected:
    void SetUp() override {
        // The base class comes first, since its root() is asked for right after.
        ScratchTest::SetUp();
        // The field has the same name as the accessor of the base class and hides it, hence the
        // qualified call. From here on the tests write root as a plain path.
        root = ScratchTest::root();
        work = root / "work";
        fs::create_directory(work);
        // Kept apart from work: run() hands it to the tool as TMPDIR, and a test can then check
        // that nothing was left in it.
        fs::create_directory(root / "tmp");
        // Tests depend on these files: the size 64 x 48 appears in expected table rows and in the
        // layout of the compared panels, and the noise of 20 in noisy.png is what the report's
        // estimate is held against. No broken.png is written, so a test naming it gives the tool
        // an input it cannot read.
        const Image clean = make_sample_image(64, 48);
        write_image(at("clean.png"), clean);
        write_image(at("noisy.png"), add_gaussian_noise(clean, 20.0, 3));
        write_image(at("other.png"), add_gaussian_noise(clean, 10.0, 4));
    }

    // The tool is started in work, so a bare name on its command line and at() of that name mean
    // the same file.
    fs::path at(const std::string& name) const { return work / name; }

    std::vector<std::string> with_tool(std::vector<std::string> args) const {
        args.insert(args.begin(), tool().string());
        return args;
    }

    // stdout and stderr to files: neither is a terminal.
    Result run(const std::vector<std::string>& args) {
        // Both files are truncated by the next run, which is why their text is copied into the
        // Result before returning.
        const fs::path out = root / "stdout.txt", err = root / "stderr.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0) ::_exit(126);
            ::dup2(o, 1);
            ::dup2(e, 2);
            exec_in(work, with_tool(args), root / "tmp");
        }
        Result r;
        // Waited for before the files are read, so that the output is complete.
        r.status = wait_status(pid);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Standard output and error on one pseudo-terminal; what it showed.
    Result run_on_terminal(const std::vector<std::string>& args) {
        // The child gets the terminal as its standard input, output and error at once, so what it
        // writes to the last two arrives mixed in r.out. The size is passed in because a new
        // pseudo-terminal otherwise reports zero columns. Its default settings also turn a line
        // feed into carriage return and line feed.
        int master = -1;
        winsize ws{};
        ws.ws_col = 160;
        ws.ws_row = 30;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) exec_in(work, with_tool(args), root / "tmp");
        Result r;
        if (pid < 0) return r;
        char buf[4096];
        // The terminal is emptied before the child is waited for. In the other order a child that
        // fills the terminal's buffer would block in its write and never exit. A read can end in
        // the middle of a word, so the pieces are joined and searched afterwards.
        for (;;) {
            const ssize_t k = ::read(master, buf, sizeof buf);
            if (k > 0) r.out.append(buf, static_cast<std::size_t>(k));
            else if (k < 0 && errno == EINTR) continue;
            else break;  // EIO once the child has closed the terminal
        }
        ::close(master);
        r.status = wait_status(pid);
        return r;
    }

    fs::path root, work;
};

TEST_F(Views, TheBarFollowsTheLevelsOnATerminalOnly) {
    const Result shown = run_on_terminal({"denoise", "noisy.png", "-o", "out.png", "-N", "3"});
    ASSERT_EQ(shown.status, 0) << shown.out;
    // Redrawn in place, stage after stage, up to the end.
    for (const char* stage :
         {"\r[", "transform: 1 of 3 levels", "gradients", "levels fitted: 0 of 3", "levels fitted: 1 of 3",
          "levels fitted: 2 of 3", "levels fitted: 3, mask", "reconstruction", "100%"})
        EXPECT_NE(shown.out.find(stage), std::string::npos) << stage << " missing from:\n" << shown.out;
    // find gives the first appearance, so these two lines compare when each stage was first drawn,
    // however often it was redrawn.
    EXPECT_LT(shown.out.find("levels fitted: 1 of 3"), shown.out.find("levels fitted: 2 of 3"));
    EXPECT_LT(shown.out.find("levels fitted: 3, mask"), shown.out.find("reconstruction"));
    EXPECT_TRUE(fs::exists(at("out.png")));

    // A colour image is three calls: the bar says which channel.
    write_image(at("colour.png"), add_gaussian_noise(make_sample_image(40, 40), 5.0, 1));
    Image rgb(40, 40, 3);
    {
        // Read before the colour image is written under the same name. The channels are a third,
        // two thirds and the whole of the grey value: 90 becomes 30, 60 and 90.
        const Image grey = read_image(at("colour.png"));
        for (std::size_t y = 0; y < 40; ++y)
            for (std::size_t x = 0; x < 40; ++x)
                for (int k = 0; k < 3; ++k) rgb.at(x, y, k) = grey.at(x, y, 0) * static_cast<float>(k + 1) / 3.0f;
    }
    write_image(at("colour.png"), rgb);
    const Result colour = run_on_terminal({"denoise", "colour.png", "-o", "colour-out.png", "-N", "2"});
    ASSERT_EQ(colour.status, 0) << colour.out;
    // The third channel is reached after the other two, so seeing it proves that the bar went on
    // through the separate calls.
    EXPECT_NE(colour.out.find("channel 3 of 3: levels fitted: 1 of 2"), std::string::npos) << colour.out;
    // Without -N the tool has to choose the number of levels itself, and that step is one of those
    // looked for below.
    const Result auto_levels = run_on_terminal({"denoise", "noisy.png", "-o", "out.png"});
    ASSERT_EQ(auto_levels.status, 0) << auto_levels.out;

    // One image: what the job does before and after the library's calls,
    // and the time so far.
    for (const char* step :
         {"reading", "estimating the noise", "choosing the levels, run 1 of ", "writing out.png", "elapsed 0 s"})
        EXPECT_NE(auto_levels.out.find(step), std::string::npos) << step << " missing from:\n" << auto_levels.out;

    // A batch counts images, and says what each one in progress is doing.
    const Result batch = run_on_terminal({"denoise", "noisy.png", "other.png", "broken.png", "-o", "outs", "-j", "2"});
    // One unreadable input makes the exit status 1, yet the other two images are still done.
    EXPECT_EQ(batch.status, 1) << batch.out;
    EXPECT_NE(batch.out.find("2 done, 1 failed of 3 images"), std::string::npos) << batch.out;
    // [^\r]* keeps the match within one drawing of the bar, as a redraw starts with a carriage
    // return. With two jobs either image may be the one caught at its first level, so both names
    // are accepted. A fitting line would be "of 3 images, elapsed 0 s; noisy.png 40%: levels
    // fitted: 1 of 5".
    EXPECT_TRUE(std::regex_search(batch.out, std::regex("of 3 images, elapsed [0-9]+ s[^\r]*; (noisy|other)\\.png "
                                                        "[0-9]+%: levels fitted: 1 of ")))
        << batch.out;

    // Quiet, or no terminal: not a trace of it.
    const Result quiet = run_on_terminal({"denoise", "-q", "noisy.png", "-o", "quiet.png"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    const Result alone = run({"denoise", "noisy.png", "-o", "alone.png"});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(alone.out, "");
    // Unlike the single image above, a batch may write ordinary lines to standard error, so this
    // looks for the marks of the bar instead of asking for empty output.
    const Result piped = run({"denoise", "noisy.png", "other.png", "-o", "piped", "-j", "2"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("levels fitted"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("images"), std::string::npos) << piped.err;
}

// Headless Chromium opens the page; the page marks on its root element how
// many images it has and how many decoded.
class Browser {
public:
    // The folder above the profile is used as well: the page dump and the screenshot are written
    // beside it, so it must exist and be writable.
    explicit Browser(const fs::path& profile) : profile_(profile) {}
    // The path is a macro, fixed when the test is compiled; an empty one means that the browser
    // parts are skipped.
    static bool available() { return !std::string(WD_CHROMIUM).empty(); }

    Result open(const fs::path& page, const std::vector<std::string>& what, const std::string& fragment = "") const {
        // execv does not search PATH, so WD_CHROMIUM has to be a full path. The profile folder of
        // its own keeps the run apart from any browser the user has open. The virtual time budget
        // lets the page's script and timers run, up to 10000 ms of page time, before the page is
        // dumped or drawn.
        std::vector<std::string> args{WD_CHROMIUM,
                                      "--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--user-data-dir=" + profile_.string(),
                                      "--virtual-time-budget=10000"};
        // The page is the tool's own local file; the sandbox needs user
        // namespaces, which neither root nor many containers have.
        args.emplace_back("--no-sandbox");
        args.insert(args.end(), what.begin(), what.end());
        args.push_back("file://" + page.string() + fragment);
        const fs::path out = profile_.parent_path() / "browser-out.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The browser's messages are thrown away, so that the output file holds the dumped
            // page and nothing else.
            const int n = ::open("/dev/null", O_WRONLY);
            if (o < 0 || n < 0) ::_exit(126);
            ::dup2(o, 1);
            ::dup2(n, 2);
            exec_in(page.parent_path(), args);
        }
        Result r;
        r.status = wait_status(pid);
        r.out = slurp(out);
        return r;
    }

    // Every image of the page decoded; returns how many there are.
    int images_shown(const fs::path& page) const {
        // The dump is the document after its script has run, not the file's text, so the
        // attributes set by the script are in it. The first pattern cannot hit the second
        // attribute, because it asks for '=' straight after "data-images".
        const Result dom = open(page, {"--dump-dom"});
        EXPECT_EQ(dom.status, 0);
        std::smatch m, shown;
        const bool found = std::regex_search(dom.out, m, std::regex("data-images=\"(\\d+)\""));
        EXPECT_TRUE(found) << "the page's script did not run";
        // -1 can equal no expected count, so the caller's comparison fails too, and stoi is not
        // handed an empty string.
        if (!found) return -1;
        EXPECT_TRUE(std::regex_search(dom.out, shown, std::regex("data-images-shown=\"(\\d+)\"")));
        EXPECT_EQ(shown[1].str(), m[1].str()) << "not every image of the page was shown";
        return std::stoi(m[1].str());
    }

    // A screenshot of the page, read back.
    Image screenshot(const fs::path& page) const {
        const fs::path shot = profile_.parent_path() / "shot.png";
        // The window size is fixed so that the layout does not depend on the browser's default.
        const Result r = open(page, {"--window-size=1200,1400", "--screenshot=" + shot.string()});
        EXPECT_EQ(r.status, 0);
        return read_image(shot);
    }

private:
    fs::path profile_;
};

// Distinct grey levels of a screenshot: a blank page has one or two.
std::size_t distinct_levels(const Image& img) {
    // One flag for each whole level. Samples are cut to whole numbers, so 12.7 counts as 12, and
    // those outside 0..255 are passed over instead of indexing beyond the flags.
    std::vector<bool> seen(256, false);
    std::size_t n = 0;
    for (float v : img.samples()) {
        const int k = static_cast<int>(v);
        if (k >= 0 && k < 256 && !seen[k]) {
            seen[k] = true;
            ++n;
        }
    }
    return n;
}

TEST_F(Views, ReportOfOneImageShowsTheImagesFiguresAndFits) {
    // The seed makes the later run without a report comparable, and --workdir keeps the exchange
    // file that the end of this test reads.
    const Result r = run({"denoise", "noisy.png", "-o", "out.png", "-N", "3", "--reference", "clean.png", "--report",
                          "report.html", "--workdir", "kept", "--seed", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = slurp(at("report.html"));
    // Watching the calls changes nothing of the result.
    ASSERT_EQ(run({"denoise", "noisy.png", "-o", "plain.png", "-N", "3", "--seed", "7"}).status, 0);
    EXPECT_EQ(slurp(at("plain.png")), slurp(at("out.png")));
    // Input, result, reference and the two differences, each whole (labelled
    // over it) and enlarged; one chart a level, with ticks on both axes.
    EXPECT_EQ(count(page, "<img "), 10);
    // As many embedded PNGs as img tags: the page carries its images itself and can be moved
    // without the files.
    EXPECT_EQ(count(page, "src=\"data:image/png;base64,"), 10);
    EXPECT_EQ(page.find("src=\"file:"), std::string::npos);
    std::size_t last = 0;
    for (const char* label : {"input", "result", "reference", "result &minus; input", "result &minus; reference"}) {
        // The " <span" behind the label tells "result" from "result &minus; input". Each label
        // must also lie behind the one before, which fixes the order of the panels.
        const std::size_t at = page.find(std::string("<div class=\"label\">") + label + " <span");
        EXPECT_NE(at, std::string::npos) << label;
        EXPECT_GT(at, last) << label;
        last = at;
    }
    EXPECT_EQ(count(page, "<svg "), 3);
    // Three levels give three charts, and at least three ticks a chart make nine. The sum over the
    // page is what is checked, not the share of a single chart.
    EXPECT_GE(count(page, "class=\"ytick\""), 3 * 3);
    EXPECT_GE(count(page, "class=\"xtick\""), 3 * 3);
    EXPECT_EQ(count(page, ">density</text>"), 3);
    // The run: its command line, version, date and time.
    EXPECT_NE(page.find("denoise noisy.png -o out.png -N 3 --reference clean.png --report report.html"),
              std::string::npos);
    EXPECT_NE(page.find("<th>version</th><td>wavedenoise "), std::string::npos);
    EXPECT_NE(page.find("<th>started</th><td>20"), std::string::npos);
    EXPECT_NE(page.find("<th>time taken</th>"), std::string::npos);
    // The figures printed are the figures shown, in the image's table and
    // in its row of the summary.
    std::smatch in, out, sigma;
    // The matches are used as text, not as numbers, so the page must show the same digits as the
    // terminal. Group 1 is the PSNR and group 2 the SSIM. A match refers into the string searched,
    // so r.out has to outlive in, out and sigma.
    ASSERT_TRUE(std::regex_search(r.out, in, std::regex("input: +PSNR +([0-9.]+) dB  SSIM ([0-9.]+)"))) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, out, std::regex("result: PSNR +([0-9.]+) dB  SSIM ([0-9.]+)"))) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, sigma, std::regex("sigma ([0-9.]+) \\(estimated\\)"))) << r.out;
    EXPECT_NE(page.find("<td>" + out[1].str() + " dB</td><td>" + out[2].str() + "</td>"), std::string::npos);
    // Columns of the summary row: size, levels, estimated noise, PSNR before and after, SSIM
    // before and after. That is why the groups of in and out alternate.
    const std::string row = "<td>64 &times; 48</td><td>3 (given)</td><td>" + sigma[1].str() + "</td><td>" +
                            in[1].str() + " dB</td><td>" + out[1].str() + " dB</td><td>" + in[2].str() + "</td><td>" +
                            out[2].str() + "</td>";
    EXPECT_NE(page.find(row), std::string::npos) << row;
    EXPECT_NE(page.find("<td class=\"status\">done</td>"), std::string::npos);
    EXPECT_LT(page.find("<table class=\"summary\">"), page.find("<section class=\"image\""));
    // The noise was drawn with sigma 20.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("noise estimate &sigma; &asymp; ([0-9.]+)")));
    EXPECT_NEAR(std::stod(m[1].str()), 20.0, 3.0);
    // The differences, decoded: mid-grey plus the stated gain times result
    // less input (or reference), on the 0..255 scale.
    const Image noisy = read_image(at("noisy.png")), result = read_image(at("out.png")),
                clean = read_image(at("clean.png"));
    const struct {
        const char* alt;
        const Image& minus;
    } differences[] = {{"result &minus; input", noisy}, {"result &minus; reference", clean}};
    for (const auto& d : differences) {
        const Image shown = page_image(page, d.alt);
        // The size shows that the whole picture was found and not an enlarged crop, and it keeps
        // the loops below inside the image.
        ASSERT_EQ(shown.width(), 64u) << d.alt;
        ASSERT_EQ(shown.height(), 48u) << d.alt;
        // The search for the gain starts at this picture's label, so that it cannot pick up the
        // caption of an earlier one. Without a printed factor the optional group does not take
        // part in the match, and the gain is 1.
        const std::size_t label = page.find(std::string("<div class=\"label\">") + d.alt);
        ASSERT_TRUE(std::regex_search(page.cbegin() + static_cast<std::ptrdiff_t>(label), page.cend(), m,
                                      std::regex("mid-grey is 0; (?:&times;([0-9]))?")));
        const int gain = m[1].matched ? std::stoi(m[1].str()) : 1;
        std::size_t clamped = 0;
        for (std::size_t y = 0; y < 48; ++y)
            for (std::size_t x = 0; x < 64; ++x) {
                // With a gain of 4, a result of 100 over an input of 110 is shown as 128 - 40 =
                // 88. A difference of +40 would need 288 and is shown as 255, which counts as
                // clamped.
                const double want = 128.0 + gain * (static_cast<double>(result.at(x, y, 0)) - d.minus.at(x, y, 0));
                if (want < 0 || want > 255) ++clamped;
                ASSERT_EQ(shown.at(x, y, 0), std::clamp(want, 0.0, 255.0)) << d.alt << " at " << x << ", " << y;
            }
        // 3072 / 100 + 1 is 31: about one sample in a hundred may be cut off, so a gain too large
        // for the picture fails here.
        EXPECT_LE(clamped, 64u * 48u / 100 + 1) << d.alt;
    }
    // The last level's fit was made on what the exchange file still holds.
    const auto vars = wd::load_mat_named(at("kept") / "minimiza2.mat", {"vv", "s1"});
    const wd::Owned vv = wd::hold(vars[0]), s1_kept = wd::hold(vars[1]);
    ASSERT_TRUE(vv && s1_kept);
    char s1[32];
    // Three significant digits, as the page prints them: 12.3456 becomes 12.3. The kept file
    // belongs to level 3, the last of the three fitted.
    std::snprintf(s1, sizeof s1, "%.3g", s1_kept->widened_real()[0]);
    EXPECT_NE(page.find("level 3: noise s1 = " + std::string(s1) + ","), std::string::npos) << s1;
    EXPECT_NE(page.find(", " + std::to_string(vv->numel()) + " samples"), std::string::npos);

    // GTEST_SKIP leaves the test, so it stands behind every check that needs no browser.
    if (!Browser::available()) GTEST_SKIP() << "chromium is not installed (tools/setup.sh installs it)";
    const Browser browser(root / "profile");
    EXPECT_EQ(browser.images_shown(at("report.html")), 10);
    const Image shot = browser.screenshot(at("report.html"));
    EXPECT_GT(distinct_levels(shot), 32u) << "the screenshot looks blank";
}

TEST_F(Views, ReportShowsTheImagesScaledToFitOrAtOneToOne) {
    write_image(at("wide.png"), add_gaussian_noise(make_sample_image(720, 200), 15.0, 2));
    const Result r = run({"denoise", "wide.png", "-o", "wide-out.png", "-N", "2", "--report", "wide.html"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = slurp(at("wide.html"));
    EXPECT_NE(page.find("class=\"actual\""), std::string::npos);
    if (!Browser::available()) GTEST_SKIP() << "chromium is not installed (tools/setup.sh installs it)";
    const Browser browser(root / "profile");
    // In a window 1200 pixels wide a whole image is at most 30 % of it; the
    // switch (turned on by "#actual") shows every one pixel for pixel.
    const struct {
        const char* fragment;
        // The scale in percent. 30 % of 1200 is 360 pixels, which is half of the image's 720,
        // hence the upper end of 50; the lower end of 30 stands for 216 pixels.
        std::regex scale;
    } views[] = {{"", std::regex("^(3[0-9]|4[0-9]|50)$")}, {"#actual", std::regex("^100$")}};
    for (const auto& v : views) {
        // The window size is given here too, since the scale follows from the width of the window.
        const Result dom = browser.open(at("wide.html"), {"--dump-dom", "--window-size=1200,1400"}, v.fragment);
        ASSERT_EQ(dom.status, 0);
        const std::regex shown("data-shown=\"([0-9]+)\"");
        int whole = 0;
        for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), shown); it != std::sregex_iterator();
             ++it) {
            ++whole;
            EXPECT_TRUE(std::regex_match((*it)[1].str(), v.scale)) << v.fragment << ": " << (*it)[1].str();
        }
        EXPECT_EQ(whole, 3) << v.fragment;  // input, result, result - input
        // An empty fragment starts with the terminating zero, so the first view looks for "(shown
        // at " and the second for "(1:1)".
        EXPECT_NE(dom.out.find(*v.fragment ? "(1:1)" : "(shown at "), std::string::npos) << v.fragment;
    }
}

TEST_F(Views, ReportSaysWhenAFitDoesNotSeparateNoiseFromEdges) {
    // Squares of 10 pixels with little noise: at the third level the fit
    // puts everything in one law.
    Image board(200, 200, 1);
    // The parity of the two block numbers picks the value: x = 10, y = 0 gives 1 + 0, odd, so 220;
    // x = 10, y = 10 gives 2, even, so 20.
    for (std::size_t y = 0; y < 200; ++y)
        for (std::size_t x = 0; x < 200; ++x) board.at(x, y, 0) = ((x / 10 + y / 10) % 2) ? 220.0f : 20.0f;
    write_image(at("board.png"), add_gaussian_noise(board, 3.0, 1));
    const Result r = run({"denoise", "board.png", "-o", "board-out.png", "-N", "3", "--report", "board.html"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = slurp(at("board.html"));
    EXPECT_NE(page.find("<p class=\"fitnote\">level 3: "), std::string::npos) << page.substr(0, 4000);
    EXPECT_NE(page.find("does not separate noise from edges"), std::string::npos);
    // The note is about single levels: the first one separates well on the same image and must not
    // carry it.
    EXPECT_EQ(page.find("<p class=\"fitnote\">level 1: "), std::string::npos);
    // Said before the images, and in the summary.
    EXPECT_LT(page.find("<p class=\"fitnote\">"), page.find("<div class=\"panels\">"));
    EXPECT_NE(page.find("done; the fit of level 3 does not separate noise from edges"), std::string::npos);
}

TEST_F(Views, ReportOfABatchPutsItsFailuresFirst) {
    // The failing input stands in the middle, so neither the given order nor a reversed one would
    // satisfy the checks below.
    const Result r = run({"denoise", "other.png", "broken.png", "noisy.png", "-o", "outs", "-j", "2", "-N", "2",
                          "--report", "batch.html"});
    EXPECT_EQ(r.status, 1) << r.err;  // one input failed; the page is written all the same
    const std::string page = slurp(at("batch.html"));
    // In the summary, and in the sections: the failure, then the rest in
    // the order given.
    const std::size_t sa = page.find(">other.png</a>"), sb = page.find(">broken.png</a>"),
                      sc = page.find(">noisy.png</a>");
    const std::size_t a = page.find("<h2>other.png</h2>"), b = page.find("<h2>broken.png</h2>"),
                      c = page.find("<h2>noisy.png</h2>");
    // Checked first, because npos is the largest position and would let some of the comparisons
    // below hold for text that is missing.
    for (std::size_t p : {sa, sb, sc, a, b, c}) ASSERT_NE(p, std::string::npos);
    EXPECT_LT(sb, sa);
    EXPECT_LT(sa, sc);
    EXPECT_LT(sc, b);
    EXPECT_LT(b, a);
    EXPECT_LT(a, c);
    EXPECT_NE(page.find("Summary: 3 images, 2 done, 1 failed"), std::string::npos);
    // The anchor number follows the order of the inputs, not the place on the page: broken.png was
    // given second and stays image-2 although it is listed first.
    EXPECT_NE(page.find("<tr class=\"failed\"><td><a href=\"#image-2\">broken.png</a>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"status\">failed: "), std::string::npos);
    EXPECT_NE(page.find("<p class=\"error\">failed: "), std::string::npos);
    EXPECT_EQ(count(page, "class=\"image failed\""), 1);
    EXPECT_EQ(count(page, "<td>64 &times; 48</td><td>2 (given)</td>"), 2);
    // Two images without a reference: input, result and their difference,
    // whole and enlarged; two levels each.
    EXPECT_EQ(count(page, "<img "), 12);
    EXPECT_EQ(count(page, "<svg "), 4);
    // The parts of the page were put together in a folder of their own,
    // removed after the run like the working directories.
    EXPECT_TRUE(fs::is_empty(root / "tmp"));

    if (!Browser::available()) GTEST_SKIP() << "chromium is not installed (tools/setup.sh installs it)";
    const Browser browser(root / "profile");
    EXPECT_EQ(browser.images_shown(at("batch.html")), 12);
    // As the browser has it: the failed row first, then the two done.
    const Result dom = browser.open(at("batch.html"), {"--dump-dom"});
    std::vector<std::string> rows;
    const std::regex row("<tr class=\"([a-z]+)\"><td><a href=\"#image-([0-9])\">");
    for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), row); it != std::sregex_iterator(); ++it)
        rows.push_back((*it)[1].str() + " " + (*it)[2].str());
    EXPECT_EQ(rows, (std::vector<std::string>{"failed 2", "done 1", "done 3"}));
}

TEST_F(Views, ReferenceDirGivesEachImageOfABatchItsOwnReference) {
    fs::create_directory(at("refs"));
    // A reference is found by the name of the input, so the clean image is stored as noisy.png.
    // other.png gets none, and small.png gets one of 32 x 32 for an image of 40 x 40.
    fs::copy_file(at("clean.png"), at("refs") / "noisy.png");
    write_image(at("refs") / "small.png", make_sample_image(32, 32));
    write_image(at("small.png"), add_gaussian_noise(make_sample_image(40, 40), 10.0, 5));
    const Result r = run({"denoise", "noisy.png", "other.png", "small.png", "-o", "outs", "-N", "2", "--reference-dir",
                          "refs", "--report", "refs.html"});
    // A missing or mismatched reference fails nothing.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"noisy.png", "other.png", "small.png"}) EXPECT_TRUE(fs::exists(at("outs") / name));
    EXPECT_NE(r.err.find("wavedenoise: warning: no reference for 'other.png': 'refs/other.png' does not exist"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("wavedenoise: warning: no reference for 'small.png': 'refs/small.png' is 32 x 32 pixels, "
                         "the image 40 x 40"),
              std::string::npos)
        << r.err;
    // The figures of the image that has one are printed and in its row.
    std::smatch in, out;
    ASSERT_TRUE(std::regex_search(r.out, in, std::regex("noisy.png: input: +PSNR +([0-9.]+) dB"))) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, out, std::regex("noisy.png: result: PSNR +([0-9.]+) dB"))) << r.out;
    EXPECT_EQ(r.out.find("other.png:"), std::string::npos) << r.out;
    const std::string page = slurp(at("refs.html"));
    EXPECT_NE(page.find("<td>" + in[1].str() + " dB</td><td>" + out[1].str() + " dB</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"status\">done; no reference: 'refs/other.png' does not exist</td>"),
              std::string::npos);
    EXPECT_NE(page.find("done; no reference: 'refs/small.png' is 32 x 32 pixels, the image 40 x 40"),
              std::string::npos);
    // Counts the labels that begin with "reference", so the panel of the difference to the
    // reference is not included.
    EXPECT_EQ(count(page, "<div class=\"label\">reference "), 1);

    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--reference-dir", "nowhere"}, "--reference-dir 'nowhere' does not exist; name the folder"},
        {{"--reference-dir", "clean.png"}, "--reference-dir 'clean.png' is not a folder"},
        {{"--reference-dir", "refs", "--reference", "clean.png"}, "give one of the two"},
        {{"--reference-dir", "refs", "-o", "refs"}, "would overwrite the reference 'refs/noisy.png'"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args{"denoise", "noisy.png", "other.png"};
        // An output folder is added unless the case brings its own. The case with "-o refs" does,
        // since there the results would land on the references themselves.
        if (std::find(c.args.begin(), c.args.end(), "-o") == c.args.end()) args.insert(args.end(), {"-o", "outs2"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result no = run(args);
        EXPECT_EQ(no.status, 1) << c.message;
        EXPECT_NE(no.err.find(c.message), std::string::npos) << no.err;
        EXPECT_FALSE(fs::exists(at("outs2"))) << c.message;
    }
    // The refused run into refs left the reference as it was.
    EXPECT_EQ(slurp(at("refs") / "noisy.png"), slurp(at("clean.png")));
    // Standard input has no file name that could be looked up in the folder.
    const Result piped = run({"denoise", "-", "-o", "piped.png", "--reference-dir", "refs"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("standard input has not; give its reference with --reference"), std::string::npos)
        << piped.err;
}

TEST_F(Views, CompareWritesThePanelsSideBySide) {
    const Result r = run({"denoise", "noisy.png", "-o", "out.png", "--reference", "clean.png", "--compare", "cmp.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image cmp = read_image(at("cmp.png"));
    const Image in = read_image(at("noisy.png")), out = read_image(at("out.png")), ref = read_image(at("clean.png"));
    // 64 x 48: a 16-pixel crop enlarged 8 times is wider than the image.
    const std::size_t gap = 8, column = 128;
    ASSERT_EQ(cmp.width(), gap + 3 * (column + gap));
    ASSERT_EQ(cmp.height(), gap + 48 + gap + 128 + gap);
    // Each panel is its image, apart from the crop's outline (drawn in white).
    const Image* panels[] = {&in, &out, &ref};
    // The panels start at x = 8, 144 and 280, a column and a gap apart.
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t differ = 0;
        for (std::size_t y = 0; y < 48; ++y)
            for (std::size_t x = 0; x < 64; ++x)
                if (cmp.at(gap + i * (column + gap) + x, gap + y, 0) != panels[i]->at(x, y, 0)) {
                    EXPECT_EQ(cmp.at(gap + i * (column + gap) + x, gap + y, 0), 255.0f);
                    ++differ;
                }
        // A 16-pixel square has an outline of at most 4 x 16 = 64 pixels. It is an upper bound
        // because corners are shared and a pixel that was white already does not count as
        // different.
        EXPECT_LE(differ, 4u * 16u) << "panel " << i;
    }

    // One image only; nothing is written when refused.
    const Result two = run({"denoise", "noisy.png", "other.png", "-o", "outs", "--compare", "two.png"});
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find("--compare shows one image, but 2 inputs were given; use --report for a batch"),
              std::string::npos)
        << two.err;
    EXPECT_FALSE(fs::exists(at("two.png")));
    EXPECT_FALSE(fs::exists(at("outs")));
}

TEST_F(Views, ViewFilesThatCannotBeWrittenAreRefusedBeforeTheWork) {
    fs::create_directory(at("folder"));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--report", "folder"}, "--report 'folder' is a folder; name a file"},
        {{"--report", "noisy.png"}, "--report 'noisy.png' would overwrite 'noisy.png'; choose another file"},
        {{"--compare", "out.png"}, "--compare 'out.png' would overwrite the result 'out.png'; choose another file"},
        {{"--compare", "side.xyz"}, "cannot tell which format to write --compare 'side.xyz' in from its extension"},
        {{"--report", "missing/r.html"}, "cannot write --report 'missing/r.html'"},
        {{"--report", "same.png", "--compare", "same.png"}, "--report and --compare name the same file"},
    };
    for (const auto& c : cases) {
        // Every case names the same valid input and result, so the refusal can come from the added
        // options alone.
        std::vector<std::string> args{"denoise", "noisy.png", "-o", "out.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(std::string("wavedenoise: error: ") + c.message), std::string::npos) << r.err;
        // No result file exists after the refusal, so the denoising had not been carried through
        // when the view file was turned down.
        EXPECT_FALSE(fs::exists(at("out.png"))) << c.message;
    }
}

}  // namespace
