// What the tests of the command-line tool share: the built tool run as a
// user runs it, in a folder of its own, with its output, exit status and
// resource use collected.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image.h"
#include "image_io.h"
#include "sample_image.h"
#include "scratch_folder.h"

namespace wd::cli_test {

namespace fs = std::filesystem;
using namespace wd::image;

// The tool is built beside the tests.
inline fs::path tool() {
    const char* bin = std::getenv("WAVEDENOISE_BIN");
    return (bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path()) / "wavedenoise";
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
    int status = -1;  // the exit status, or 128 + the signal that killed it
    std::string out, err;
    long max_rss_kb = 0;  // the largest resident size of the tool or of any of its workers
};

// How a tool is started besides its arguments.
struct Launch {
    rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE, as on a disk that fills up
    std::vector<std::pair<std::string, std::string>> env;
};

// A started tool: its output goes to files in the test's folder.
class Process {
public:
    Process(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& tmpdir, const fs::path& logs,
            const Launch& launch = {}, const fs::path& in = "/dev/null")
        : out_(logs / "stdout.txt"), err_(logs / "stderr.txt") {
        std::vector<std::string> argv{tool().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            for (const auto& [k, v] : launch.env) ::setenv(k.c_str(), v.c_str(), 1);
            if (launch.file_size_limit != RLIM_INFINITY) {
                const rlimit rl{launch.file_size_limit, launch.file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &rl);
            }
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int n = ::open(in.c_str(), O_RDONLY);
            if (o < 0 || e < 0 || n < 0) ::_exit(126);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> cargv;
            for (std::string& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
    }
    pid_t pid() const { return pid_; }
    Result wait() {
        int st = 0;
        rusage use{};
        while (::wait4(pid_, &st, 0, &use) < 0 && errno == EINTR) {}
        Result r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.max_rss_kb = use.ru_maxrss;
        r.out = slurp(out_);
        r.err = slurp(err_);
        return r;
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

class Cli : public wd::test::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        root = ScratchTest::root();
        work = root / "work";
        tmp = root / "tmp";
        logs = root / "logs";
        for (const fs::path& d : {work, tmp, logs}) fs::create_directory(d);
    }

    Result run(const std::vector<std::string>& args, const Launch& launch = {}) {
        return Process(args, work, tmp, logs, launch).wait();
    }
    Process start(const std::vector<std::string>& args) { return Process(args, work, tmp, logs); }
    // With standard input read from a file of the test's folder.
    Result run_with_stdin(const std::vector<std::string>& args, const std::string& in) {
        return Process(args, work, tmp, logs, {}, at(in)).wait();
    }

    fs::path at(const std::string& name) const { return work / name; }

    // Names in the user's folder (hidden ones too: temporaries start with '.').
    std::vector<std::string> listing(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> work_listing() const { return listing(work); }
    bool tmp_is_empty() const { return fs::is_empty(tmp); }

    fs::path root, work, tmp, logs;
};

// The project's sample with noise, in the requested layout.
inline Image noisy_sample(std::size_t w, std::size_t h, double sigma = 20.0) {
    return add_gaussian_noise(make_sample_image(w, h), sigma, 7);
}

inline Image colour_sample(std::size_t w, std::size_t h, bool alpha) {
    const Image grey = make_sample_image(w, h);
    Image img(w, h, alpha ? 4 : 3);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const float v = grey.at(x, y, 0);
            img.at(x, y, 0) = v;
            img.at(x, y, 1) = 255.0f - v;
            img.at(x, y, 2) = static_cast<float>((x * 3 + y) % 256);
            if (alpha) img.at(x, y, 3) = static_cast<float>((x + 2 * y) % 256);
        }
    return add_gaussian_noise(img, 15.0, 3);
}

// One line on stderr in the host's style.
inline void expect_one_error_line(const std::string& err, const std::string& containing) {
    EXPECT_EQ(err.rfind("wavedenoise: error: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(containing), std::string::npos) << err;
}

}  // namespace wd::cli_test
