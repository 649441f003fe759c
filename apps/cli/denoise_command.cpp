// wavedenoise denoise [options] INPUT...: denoises image files through the
// library, one worker process per job slot, each image in a private working
// directory. USAGE.md describes the command.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "apps/cli/commands.h"
#include "apps/cli/path_plan.h"
#include "apps/cli/progress.h"
#include "apps/cli/report.h"
#include "apps/cli/stop_signals.h"
#include "apps/cli/worker_pool.h"
#include "apps/core/denoise_image.h"
#include "apps/core/option_docs.h"
#include "apps/core/session.h"
#include "apps/core/workdir.h"
#include "image_io.h"
#include "quality.h"
#include "standin/loader/loader.h"
#include "standin/platform/output_file.h"
#include "standin/platform/platform.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/registry.h"
#include "standin/runtime/services.h"
#include "standin/runtime/threads.h"
#include "stream_input.h"

namespace wd::cli {

namespace fs = std::filesystem;

namespace {

struct DenoiseOptions {
    std::vector<std::string> inputs;
    std::string output;
    wavedenoise::Levels levels;  // automatic (auto or best): chosen for each image from its noise
    bool verbose = false;
    int quality = 95;
    std::string format;                 // of a result on standard output
    std::optional<std::uint32_t> seed;  // unset: a freshly started host's state
    bool quiet = false;
    bool grey = false;
    bool sixteen = false;
    std::string reference;
    int jobs = 1;
    int threads = 0;  // 0: the run-time's default
    std::string workdir;
    std::string report;   // --report: the HTML page
    std::string compare;  // --compare: the side-by-side image
};

// A user's mistake found before any image is touched: the message says what
// is wrong and what to do.
struct UsageProblem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An image refused from its header (too small, too large for the memory).
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string in_quotes(const fs::path& p) { return "'" + p.string() + "'"; }

void print_error(const std::string& message) { std::fprintf(stderr, "wavedenoise: error: %s\n", message.c_str()); }

// "-" names standard input or output.
constexpr const char* stdin_name = "<stdin>";
constexpr const char* stdout_name = "<stdout>";

struct Task {
    fs::path input, input_shown;  // absolute; as the user named it
    fs::path output, output_shown;
    bool from_stdin = false, to_stdout = false;
    image::Format format = image::Format::png;
    std::string problem;  // known before the run: the job fails at once
    fs::path workdir;     // set when the job is prepared
};

const char* known_extensions = ".png, .jpg, .jpeg, .tif, .tiff, .pgm, .ppm, .pnm or .pam";

// The --format names and the extension each writes as.
const std::map<std::string, std::string> stdout_formats{
    {"png", ".png"}, {"jpg", ".jpg"}, {"jpeg", ".jpg"}, {"tif", ".tif"}, {"tiff", ".tif"},
    {"pgm", ".pgm"}, {"ppm", ".ppm"}, {"pnm", ".pnm"},  {"pam", ".pam"},
};

// Says the same thing with the paths the user typed: the workers see only
// absolute ones.
std::string as_shown(std::string message, const Task& t) {
    auto swap = [&](const fs::path& abs, const fs::path& shown) {
        const std::string from = abs.string(), to = shown.string();
        if (from.empty() || from == to) return;
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    };
    swap(t.input, t.input_shown);
    swap(t.output, t.output_shown);
    return message;
}

// Where an output is written (output_file.h): a refusal (a device, a socket,
// ...) said as the user named it, else empty; `stream` is set for a FIFO or
// the null device, whose folder need not take new files.
std::string output_refusal(const fs::path& path, const std::string& shown, bool& stream) {
    const platform::OutputPlace place = platform::examine_output(path);
    stream = place.way == platform::OutputPlace::Way::stream;
    return place.way == platform::OutputPlace::Way::refuse ? "cannot write " + in_quotes(shown) + ": " + place.why
                                                           : std::string();
}

// Where each input's result goes, checked before any work: the folders exist
// (or, for an output folder, `make_folder` is set to be created once the
// whole plan is checked) and take new files, and nothing at a result's name
// refuses it. Whether any two files of the run are one is checked over the
// whole plan (check_plan).
std::vector<Task> plan_outputs(const DenoiseOptions& o, fs::path& make_folder) {
    std::vector<Task> tasks;
    for (const std::string& in : o.inputs) {
        Task t;
        t.from_stdin = in == "-";
        t.input_shown = t.from_stdin ? stdin_name : in;
        t.input = t.from_stdin ? fs::path(stdin_name) : core::absolute_path(in);
        tasks.push_back(std::move(t));
    }
    const auto from_stdin = std::count_if(tasks.begin(), tasks.end(), [](const Task& t) { return t.from_stdin; });
    if (from_stdin > 1)
        throw UsageProblem("standard input ('-') is named " + std::to_string(from_stdin) +
                           " times; it holds one image, so name it once");

    std::error_code ec;
    const bool several = tasks.size() > 1;
    const bool to_stdout = o.output == "-" || (o.output.empty() && tasks.front().from_stdin && !several);
    if (!o.format.empty() && !to_stdout)
        throw UsageProblem(
            "--format sets the format of a result on standard output (-o -); a file's format "
            "comes from its extension");
    if (to_stdout) {
        if (several)
            throw UsageProblem("-o - writes one image to standard output, but " + std::to_string(tasks.size()) +
                               " inputs were given; name an output folder with -o");
        Task& t = tasks.front();
        t.to_stdout = true;
        t.output = t.output_shown = stdout_name;
        t.format = *image::format_for_path("image" + stdout_formats.at(o.format.empty() ? "png" : o.format));
        return tasks;
    }
    if (several && !o.output.empty() && o.output.back() != '/' && !fs::exists(o.output, ec) &&
        image::format_for_path(o.output))
        throw UsageProblem("-o " + in_quotes(o.output) + " names a file, but " + std::to_string(tasks.size()) +
                           " inputs need an output folder; name a folder (-o " +
                           in_quotes(fs::path(o.output).replace_extension().string() + "/") + ")");
    const bool to_folder = !o.output.empty() && (several || fs::is_directory(o.output, ec) || o.output.back() == '/');
    for (const Task& t : tasks)
        if (t.from_stdin && (to_folder || o.output.empty()))
            throw UsageProblem(
                "the result of standard input needs a name: give -o FILE, or -o - for standard "
                "output");
    std::map<fs::path, std::string> folder_checked;  // folder -> why not writable ("" if fine)
    auto folder_problem = [&](const fs::path& dir) -> const std::string& {
        auto it = folder_checked.find(dir);
        if (it == folder_checked.end()) {
            std::string why;
            if (core::can_create_files_in(dir, why)) why.clear();
            it = folder_checked.emplace(dir, why).first;
        }
        return it->second;
    };

    const fs::path out_dir = to_folder ? core::absolute_path(o.output) : fs::path();
    if (to_folder) {
        const fs::path& dir = out_dir;
        if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
            throw UsageProblem("-o " + in_quotes(o.output) + " is a file, but " + std::to_string(tasks.size()) +
                               " inputs need an output folder; name a folder");
        for (Task& t : tasks) {
            t.output = dir / t.input.filename();
            t.output_shown = fs::path(o.output) / t.input.filename();
        }
    } else if (!o.output.empty()) {
        Task& t = tasks.front();
        t.output = core::absolute_path(o.output);
        t.output_shown = o.output;
        if (!image::format_for_path(t.output))
            throw UsageProblem("cannot tell which format to write " + in_quotes(o.output) +
                               " in from its extension; use " + known_extensions);
        bool stream = false;
        if (const std::string refused = output_refusal(t.output, o.output, stream); !refused.empty())
            throw UsageProblem(refused + " (-o)");
        const fs::path dir = t.output.parent_path();
        const fs::path dir_shown = t.output_shown.has_parent_path() ? t.output_shown.parent_path() : fs::path(".");
        if (const std::string& why = stream ? std::string() : folder_problem(dir); !why.empty())
            throw UsageProblem("cannot write " + in_quotes(o.output) + ": the folder " + in_quotes(dir_shown) + " " +
                               (why.starts_with("it ") ? why.substr(3) : "is not writable (" + why + ")") +
                               "; choose another output with -o");
    } else {
        for (Task& t : tasks) {
            const fs::path name = t.input.stem().string() + "-denoised" + t.input.extension().string();
            t.output = t.input.parent_path() / name;
            t.output_shown = t.input_shown.parent_path() / name;
        }
    }

    for (Task& t : tasks) {
        const auto f = image::format_for_path(t.output);
        if (!f) {
            t.problem = "cannot tell which format to write " + in_quotes(t.output_shown) + " in from " +
                        (o.output.empty() || to_folder ? "the input's" : "its") +
                        " extension; name the output with -o and one of " + known_extensions;
            continue;
        }
        t.format = *f;
        bool stream = false;
        if (o.output.empty() || to_folder) t.problem = output_refusal(t.output, t.output_shown.string(), stream);
        if (t.problem.empty() && !stream && !to_folder && o.output.empty()) {
            if (const std::string& why = folder_problem(t.output.parent_path()); !why.empty())
                t.problem = "cannot write " + in_quotes(t.output_shown) + " (" + why + "); choose a folder with -o";
        }
    }
    if (to_folder) make_folder = out_dir;
    return tasks;
}

// The output folder of a batch, once the plan is checked.
void make_output_folder(const fs::path& dir, const std::string& shown) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec)
            throw UsageProblem("cannot create the output folder " + in_quotes(shown) + " (" + ec.message() +
                               "); check the path");
    }
    std::string why;
    if (!core::can_create_files_in(dir, why))
        throw UsageProblem("cannot write into the output folder " + in_quotes(shown) + " (" + why +
                           "); choose a writable folder with -o");
}

std::string format_noise(const JobReport& r) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "sigma %.2f (estimated); %d %s (%s)", r.noise, r.levels,
                  r.levels == 1 ? "level" : "levels", r.levels_reason.c_str());
    return buf;
}

std::string format_quality(const char* what, double psnr, double ssim) {
    char buf[96];
    if (std::isnan(ssim)) std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM   n/a", what, psnr);
    else std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM %6.4f", what, psnr, ssim);
    return buf;
}

class DenoiseRun {
public:
    explicit DenoiseRun(const DenoiseOptions& o) : o_(o) {}

    int run() {
        try {
            setup();
        } catch (const UsageProblem& e) {
            print_error(e.what());
            return 1;
        } catch (const image::ImageError& e) {
            print_error(e.what());
            return 1;
        } catch (const Refused& e) {
            print_error(e.what());
            return 1;
        }

        PoolHooks hooks;
        hooks.prepare = [this](std::size_t i) { return prepare(i); };
        hooks.run = [this](std::size_t i, const std::string& dir) { return work(i, dir); };
        hooks.finished = [this](const JobReport& r) { finished(r); };
        hooks.release = [this](std::size_t i) { release(i); };
        const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(o_.jobs), tasks_.size());
        // The memory is shared out among the workers as the cores are: taken
        // once, before any of them uses some.
        workers_ = std::max<std::size_t>(workers, 1);
        if (const auto m = platform::memory_available()) memory_share_ = std::max<std::uint64_t>(1, *m / workers_);
        // Worker processes share the cores (or the threads asked for) out
        // rather than each taking them all.
        const int cores = o_.threads > 0 ? o_.threads : thread_limit();
        if (o_.threads > 0 || workers > 1)
            set_thread_limit(std::max(1, cores / static_cast<int>(std::max<std::size_t>(workers, 1))));
        batch_line_ = std::make_unique<ProgressLine>(stderr, interactive_ && tasks_.size() > 1);
        started_ = std::chrono::steady_clock::now();
        show_batch();
        const PoolOutcome outcome = run_pool(tasks_.size(), workers, hooks);
        batch_line_.reset();

        if (outcome.signal != 0) {
            if (!o_.quiet) {
                const std::string done =
                    done_ == 0 ? std::string("before any image was done")
                               : "after " + std::to_string(done_) + " of " + std::to_string(tasks_.size()) +
                                     (tasks_.size() == 1 ? " image was done" : " images were done");
                std::fprintf(stderr, "wavedenoise: interrupted (%s) %s; no partial output was left\n",
                             stop_signal_name(outcome.signal), done.c_str());
            }
            return 128 + outcome.signal;
        }
        const std::size_t not_run = tasks_.size() - done_ - failed_;
        const bool reported = !report_ || write_report();
        if (!o_.quiet && (tasks_.size() > 1 || not_run > 0)) {
            if (not_run > 0) std::fprintf(stderr, "%zu done, %zu failed, %zu not run\n", done_, failed_, not_run);
            else std::fprintf(stderr, "%zu done, %zu failed\n", done_, failed_);
        }
        return failed_ == 0 && not_run == 0 && reported ? 0 : 1;
    }

private:
    void setup() {
        library_ = core::absolute_path(library_file());
        std::error_code ec;
        if (!fs::is_regular_file(library_, ec))
            throw UsageProblem("cannot find the library file " + in_quotes(library_) +
                               "; build it (cmake --build build) or name it with --library");

        check_views();
        fs::path output_folder;
        tasks_ = plan_outputs(o_, output_folder);
        if (!o_.workdir.empty()) workdir_root_ = core::absolute_path(o_.workdir);
        check_plan();
        if (!output_folder.empty()) make_output_folder(output_folder, o_.output);

        if (!o_.reference.empty()) {
            const fs::path ref = core::absolute_path(o_.reference);
            try {
                reference_image_ = image::read_image(ref, [&](const image::ImageHeader& h) {
                    if (h.decode_bytes >= (std::uint64_t{16} << 20) && !platform::allocation_fits(2 * h.decode_bytes))
                        throw UsageProblem("the reference " + in_quotes(o_.reference) + " is " +
                                           std::to_string(h.width) + " x " + std::to_string(h.height) +
                                           " pixels, more than the memory available can hold; give a smaller one");
                });
                reference_ = image::luma_plane(reference_image_);
            } catch (const image::ImageError& e) {
                std::string m = e.what();
                if (auto at = m.find(ref.string()); at != std::string::npos)
                    m.replace(at, ref.string().size(), o_.reference);
                throw UsageProblem(m + " (the --reference image)");
            }
        }

        if (!o_.workdir.empty()) {
            fs::create_directories(workdir_root_, ec);
            std::string why;
            if (ec || !core::can_create_files_in(workdir_root_, why))
                throw UsageProblem("cannot use the working directory " + in_quotes(o_.workdir) + " (" +
                                   (ec ? ec.message() : why) + "); choose another with --workdir");
        } else {
            const fs::path root = core::temp_root();
            std::string why;
            if (!core::can_create_files_in(root, why))
                throw UsageProblem("cannot create a working directory in " + in_quotes(root) + " (" + why +
                                   "); set TMPDIR to a writable folder or use --workdir DIR");
        }
        interactive_ = !o_.quiet && ::isatty(STDERR_FILENO);

        for (const Task& t : tasks_) {
            if (t.to_stdout) {
                if (::isatty(STDOUT_FILENO))
                    throw UsageProblem(
                        "standard output is a terminal, not a place for an image; redirect it "
                        "(> out.png) or name a file with -o");
                figures_ = stderr;  // stdout carries the image
            }
            if (t.from_stdin) read_stdin(t);
        }
        if (!o_.report.empty()) {
            try {
                report_ = std::make_unique<ReportParts>(tasks_.size());
            } catch (const std::runtime_error& e) {
                throw UsageProblem(std::string(e.what()) + "; set TMPDIR to a writable folder");
            }
        }
    }

    // --report and --compare, before any output folder is made: a file each
    // (or a FIFO, the null device), whose folder takes new files; the
    // side-by-side image shows one input.
    void check_views() {
        auto check = [&](const std::string& option, const std::string& path) {
            const fs::path abs = core::absolute_path(path);
            std::error_code ec;
            if (fs::is_directory(abs, ec))
                throw UsageProblem(option + " " + in_quotes(path) + " is a folder; name a file");
            bool stream = false;
            if (const std::string refused = output_refusal(abs, path, stream); !refused.empty())
                throw UsageProblem(refused + " (" + option + ")");
            std::string why;
            if (!stream && !core::can_create_files_in(abs.parent_path(), why))
                throw UsageProblem("cannot write " + option + " " + in_quotes(path) + " (" + why +
                                   "); choose another file");
            return abs;
        };
        if (!o_.report.empty()) report_path_ = check("--report", o_.report);
        if (!o_.compare.empty()) {
            if (o_.inputs.size() > 1)
                throw UsageProblem("--compare shows one image, but " + std::to_string(o_.inputs.size()) +
                                   " inputs were given; use --report for a batch");
            compare_path_ = check("--compare", o_.compare);
            if (!image::format_for_path(compare_path_))
                throw UsageProblem("cannot tell which format to write --compare " + in_quotes(o_.compare) +
                                   " in from its extension; use " + known_extensions);
        }
    }

    // One check over every file of the run, before any is made: no output
    // (result, page, side-by-side image, working directory or the exchange
    // file kept in it) is an input (an image, the reference, the library
    // file), and no two outputs are one file.
    void check_plan() const {
        using Role = PlannedPath::Role;
        std::vector<PlannedPath> inputs, outputs;
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
            const Task& t = tasks_[i];
            if (!t.from_stdin) inputs.push_back({Role::image, t.input, t.input_shown.string(), i, {}});
            if (!t.to_stdout) outputs.push_back({Role::result, t.output, t.output_shown.string(), i, t.input_shown});
        }
        if (!o_.reference.empty())
            inputs.push_back({Role::reference, core::absolute_path(o_.reference), o_.reference, 0, {}});
        inputs.push_back({Role::library, library_, library_.string(), 0, {}});
        if (!report_path_.empty()) outputs.push_back({Role::report, report_path_, o_.report, 0, {}});
        if (!compare_path_.empty()) outputs.push_back({Role::compare, compare_path_, o_.compare, 0, {}});
        if (!workdir_root_.empty()) {
            outputs.push_back({Role::workdir, workdir_root_, o_.workdir, 0, {}});
            for (std::size_t i = 0; i < tasks_.size(); ++i) {
                const fs::path dir = kept_workdir(i);
                const fs::path shown = fs::path(o_.workdir) / dir.lexically_relative(workdir_root_);
                outputs.push_back({Role::exchange,
                                   dir / exchange_file_name,
                                   (shown / exchange_file_name).lexically_normal().string(),
                                   i,
                                   {}});
            }
        }
        if (const std::string clash = path_clash(inputs, outputs); !clash.empty()) throw UsageProblem(clash);
    }

    // The working directory of image i under --workdir DIR: DIR itself for
    // one image, DIR/<n>-<name> for each of several.
    fs::path kept_workdir(std::size_t i) const {
        if (tasks_.size() == 1) return workdir_root_;
        return workdir_root_ / (std::to_string(i + 1) + "-" + tasks_[i].input.stem().string());
    }

    // The image on standard input, read no further than its file declares,
    // its header checked as a file's is before the rest is read, and never
    // more of it held than the memory available (stream_input.h).
    void read_stdin(const Task& t) {
        if (::isatty(STDIN_FILENO))
            throw UsageProblem(
                "standard input is a terminal; pipe an image into it (wavedenoise denoise - < in.png) "
                "or name a file");
        const std::uint64_t limit = platform::memory_available().value_or(std::uint64_t{1} << 34);
        stdin_bytes_ = image::read_image_stream(STDIN_FILENO, stdin_name, limit, header_check(t, 0));
    }

    // What is checked from an image's header, before its pixels take any
    // memory: its size for the levels given, or for the fewest and the most
    // that automatic levels choose, and the memory of this worker's share for
    // the call, the decoded image and `held` bytes of its file besides.
    image::HeaderCheck header_check(const Task& t, std::uint64_t held) const {
        return [this, &t, held](const image::ImageHeader& h) {
            const core::Subject subject{in_quotes(t.input_shown), false, "-N "};
            if (const std::string p = core::size_problem(subject, h.width, h.height, core::fewest_levels(o_.levels));
                !p.empty())
                throw Refused(p);
            core::Footprint f;
            f.width = h.width;
            f.height = h.height;
            f.channels = o_.grey ? std::min(h.channels, 2) : h.channels;
            f.levels = core::most_levels(o_.levels, h.width, h.height);
            f.trial_runs = o_.levels.is_automatic();
            f.held = h.decode_bytes + held;
            if (const std::string p = core::memory_problem(subject, f, workers_); !p.empty()) throw Refused(p);
        };
    }

    // In the parent: the job's working directory.
    std::string prepare(std::size_t i) {
        Task& t = tasks_[i];
        if (!t.problem.empty()) throw std::runtime_error(t.problem);
        if (workdir_root_.empty()) {
            t.workdir = private_folders_.emplace(i, core::PrivateFolder(core::temp_root())).first->second.path();
        } else if (tasks_.size() == 1) {
            t.workdir = workdir_root_;
        } else {
            t.workdir = kept_workdir(i);
            std::error_code ec;
            fs::create_directories(t.workdir, ec);
            if (ec)
                throw std::runtime_error("cannot create the working directory " + in_quotes(t.workdir) + " (" +
                                         ec.message() + ")");
        }
        return t.workdir.string();
    }

    void release(std::size_t i) {
        Task& t = tasks_[i];
        private_folders_.erase(i);
        t.workdir.clear();
    }

    // The library is loaded once per worker, on its first job.
    const LoadedLibrary& library() {
        if (!lib_) lib_ = std::make_unique<LoadedLibrary>(library_);
        return *lib_;
    }

    // In a worker: one image, start to finish, inside its working directory.
    JobReport work(std::size_t i, const std::string& workdir) {
        const auto t0 = std::chrono::steady_clock::now();
        const Task& t = tasks_[i];
        JobReport r;
        r.index = i;
        auto fail = [&](const std::string& message) {
            r.ok = false;
            r.error = as_shown(message, t);
            return r;
        };
        struct Back {
            ~Back() {
                if (::chdir("/") != 0) {}
            }
        } back;
        if (::chdir(workdir.c_str()) != 0)
            return fail("cannot enter the working directory " + in_quotes(workdir) + " (" +
                        std::generic_category().message(errno) + ")");
        // This worker's share of the memory, which the run-time holds its
        // allocations against too.
        if (memory_share_ > 0) platform::set_memory_budget(memory_share_);
        try {
            image::Image img =
                t.from_stdin ? image::read_image_bytes(stdin_bytes_, stdin_name, header_check(t, stdin_bytes_.size()))
                             : image::read_image(t.input, header_check(t, 0));
            std::string().swap(stdin_bytes_);  // decoded: the file's bytes are not needed again
            if (o_.grey) img = image::to_grey(img);
            if (!reference_.empty() && (reference_.rows != img.height() || reference_.cols != img.width()))
                return fail(in_quotes(t.input_shown) + " is " + std::to_string(img.width()) + " x " +
                            std::to_string(img.height()) + " pixels but the reference " + in_quotes(o_.reference) +
                            " is " + std::to_string(reference_.cols) + " x " + std::to_string(reference_.rows) +
                            "; give a reference of the same size");

            const LoadedLibrary* lib = nullptr;
            try {
                lib = &library();
            } catch (const std::exception& e) {
                r.fatal = true;
                return fail("cannot load the library " + in_quotes(library_) + ": " + e.what());
            }
            const int levels = choose_levels_for(*lib, img, t, r);
            // Every image starts from the same generator state, whichever
            // worker runs it and whatever ran before: as a fresh host would.
            core::seed_generator(o_.seed);
            // A single image shows its own progress; a batch shows the
            // parent's count of images instead.
            ProgressLine line(stderr, interactive_ && tasks_.size() == 1);
            const std::string label = t.input_shown.filename().string() + ": ";
            DenoiseWatch watch(img.colour_channels(), !o_.report.empty(), [&](const DenoiseWatch::State&) {
                line.show(watch.fraction(), label + watch.describe());
            });
            image::Image out;
            {
                const CallObserverScope observe(line.enabled() || !o_.report.empty() ? &watch : nullptr);
                out = core::denoise_image(*lib, img, levels);
            }
            line.clear();
            out.set_source(image::SampleType::uint8);
            if (img.source() != image::SampleType::uint8 && !o_.quiet)
                r.notes += "wavedenoise: note: " + in_quotes(t.input_shown) + " is " +
                           std::string(image::to_string(img.source())) +
                           "; the result has 8-bit precision (the denoiser's result is 8-bit)" +
                           (o_.sixteen ? ", stored in 16-bit samples" : "") + "\n";

            if (!reference_.empty()) {
                const image::Plane in_luma = image::luma_plane(img), out_luma = image::luma_plane(out);
                r.has_quality = true;
                r.psnr_in = image::psnr(reference_, in_luma);
                r.psnr_out = image::psnr(reference_, out_luma);
                try {
                    r.ssim_in = image::ssim(reference_, in_luma);
                    r.ssim_out = image::ssim(reference_, out_luma);
                } catch (const std::invalid_argument&) {
                    r.ssim_in = r.ssim_out = std::nan("");
                }
            }

            if (!o_.report.empty() || !o_.compare.empty()) show_views(t, img, out, watch, r);

            image::WriteOptions w;
            w.sample = o_.sixteen && image::format_supports(t.format, image::SampleType::uint16)
                           ? image::SampleType::uint16
                           : image::SampleType::uint8;
            w.jpeg_quality = o_.quality;
            // Once begun, the write runs to its end (or fails and removes its
            // temporary) and the parent hears of it; an interrupt waits.
            if (t.to_stdout) {
                const std::string bytes =
                    image::encode_image(stdout_formats.at(o_.format.empty() ? "png" : o_.format), stdout_name, out, w);
                keep_until_reported();
                write_stdout(bytes);
            } else {
                keep_until_reported();
                image::write_image(t.output, out, w);
            }
        } catch (const image::ImageError& e) {
            return fail(e.what());
        } catch (const Refused& e) {
            return fail(e.what());
        } catch (const HostError& e) {
            std::string m = in_quotes(t.input_shown) + ": the denoiser failed: " + e.what();
            // The library's exchange file goes to the working directory,
            // which the user did not name: say where it is.
            if (e.id() == ErrorId::FileError && m.find("Unable to write file 'minimiza2.mat'") != std::string::npos)
                m += " The working directory is in " +
                     in_quotes(workdir_root_.empty() ? core::temp_root() : workdir_root_) +
                     ": set TMPDIR or use --workdir to choose another place.";
            return fail(m);
        } catch (const std::exception& e) {
            return fail(in_quotes(t.input_shown) + ": " + e.what());
        }
        r.ok = true;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    }

    // The levels for an image: as given by -N, or from its noise estimate and
    // trial runs of the candidates, each from the run's generator state.
    // The estimate is taken whenever it is shown (-v, --reference, --report).
    int choose_levels_for(const LoadedLibrary& lib, const image::Image& img, const Task& t, JobReport& r) const {
        const core::LevelsDecision d =
            core::decide_levels(lib, img, o_.levels, o_.seed, o_.verbose || !reference_.empty() || !o_.report.empty());
        r.noise = d.noise;
        r.levels = d.levels;
        if (!d.automatic) {
            r.levels_reason = "-N " + std::to_string(d.levels);
            return r.levels;
        }
        r.levels_reason = o_.levels.str();
        if (d.limited)
            r.levels_reason += "; " + std::to_string(r.levels + 1) + " do not fit a " + std::to_string(img.width()) +
                               " x " + std::to_string(img.height()) + " image";
        if (d.nearly_clean) {
            r.levels_reason += "; below the noise where denoising helps";
            if (!o_.quiet) {
                char sigma[32];
                std::snprintf(sigma, sizeof sigma, "%.2f", r.noise);
                r.notes += "wavedenoise: warning: " + in_quotes(t.input_shown) + " is almost free of noise (sigma " +
                           sigma + ", estimated); the result is likely worse than the input; denoising with " +
                           std::to_string(r.levels) + (r.levels == 1 ? " level" : " levels") +
                           " (-N sets the levels)\n";
            }
        }
        return r.levels;
    }

    // The whole image at once; a closed pipe is an error, not a signal.
    static void write_stdout(const std::string& bytes) {
        std::signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw image::ImageError(
                    image::ImageError::Kind::unwritable, stdout_name,
                    std::string("cannot write the image to standard output (") + std::strerror(errno) + ")");
            done += static_cast<std::size_t>(n);
        }
    }

    // In the parent, as each job ends: its messages go above the batch's bar.
    void finished(const JobReport& report) {
        JobReport r = report;
        // A worker that died could not say which image it was on.
        if (r.worker_died) r.error += " while denoising " + in_quotes(tasks_[r.index].input_shown);
        if (report_ && !r.ok) {
            try {
                report_->write(r.index, failed_section(tasks_[r.index].input_shown.string(), r.error));
            } catch (const image::ImageError&) {
                // The page then lacks the row; the error is printed below.
            }
        }
        if (batch_line_) batch_line_->clear();
        tell_finished(r);
        show_batch();
    }

    void tell_finished(const JobReport& r) {
        const Task& t = tasks_[r.index];
        ++finished_count_;
        if (!r.ok) {
            ++failed_;
            print_error(r.error);
            return;
        }
        ++done_;
        std::fputs(r.notes.c_str(), stderr);
        if (o_.verbose) std::fprintf(stderr, "%s: noise %s\n", t.input_shown.c_str(), format_noise(r).c_str());
        if (r.has_quality) {
            const std::string prefix = tasks_.size() > 1 ? t.input_shown.string() + ": " : "";
            std::fprintf(figures_, "%snoise:  %s\n%s%s\n%s%s\n", prefix.c_str(), format_noise(r).c_str(),
                         prefix.c_str(), format_quality("input:", r.psnr_in, r.ssim_in).c_str(), prefix.c_str(),
                         format_quality("result:", r.psnr_out, r.ssim_out).c_str());
            std::fflush(figures_);
        }
        if (interactive_)
            std::fprintf(stderr, "[%zu/%zu] %s -> %s  %.2f s\n", finished_count_, tasks_.size(), t.input_shown.c_str(),
                         t.output_shown.c_str(), r.seconds);
    }

    // In a worker: the page's part for this image, and the side-by-side image.
    void show_views(const Task& t, const image::Image& in, const image::Image& out, const DenoiseWatch& watch,
                    const JobReport& r) {
        const image::Image* ref = reference_image_.empty() ? nullptr : &reference_image_;
        if (!o_.report.empty()) {
            ImageReport page;
            page.name = t.input_shown.string();
            page.output = t.output_shown.string();
            page.input = &in;
            page.result = &out;
            page.reference = ref;
            page.levels = watch.state().levels;  // as the library was called
            page.noise_sigma = r.noise;
            page.has_quality = r.has_quality;
            page.psnr_in = r.psnr_in;
            page.ssim_in = r.ssim_in;
            page.psnr_out = r.psnr_out;
            page.ssim_out = r.ssim_out;
            page.fits = watch.fits();
            report_->write(r.index, report_section(page));
        }
        if (!o_.compare.empty()) {
            std::vector<const image::Image*> panels{&in, &out};
            if (ref) panels.push_back(ref);
            const image::Image both = side_by_side(panels, choose_crop(image::luma_plane(out)));
            const platform::UninterruptedSection section;
            image::write_image(compare_path_, both);
        }
    }

    // In the parent: the batch's line under the messages.
    void show_batch() {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        if (batch_line_)
            batch_line_->show(
                tasks_.empty() ? 0.0 : static_cast<double>(finished_count_) / static_cast<double>(tasks_.size()),
                batch_text(done_, failed_, tasks_.size(), elapsed), true);
    }

    // In the parent, after the run: the page of every image, in input order.
    bool write_report() {
        try {
            report_->write_page(report_path_);
        } catch (const image::ImageError& e) {
            print_error(std::string(e.what()) + " (the --report page)");
            return false;
        }
        return true;
    }

    const DenoiseOptions& o_;
    fs::path library_;
    std::vector<Task> tasks_;
    image::Plane reference_;
    image::Image reference_image_;
    fs::path report_path_, compare_path_;
    std::unique_ptr<ReportParts> report_;  // with --report
    std::unique_ptr<ProgressLine> batch_line_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    fs::path workdir_root_;
    std::map<std::size_t, core::PrivateFolder> private_folders_;  // of the jobs in progress, without --workdir
    bool interactive_ = false;
    std::FILE* figures_ = stdout;  // where --reference prints
    std::string stdin_bytes_;
    std::unique_ptr<LoadedLibrary> lib_;
    std::size_t workers_ = 1;
    std::uint64_t memory_share_ = 0;  // bytes each worker may use; 0 when unknown
    std::size_t finished_count_ = 0, done_ = 0, failed_ = 0;
};

// A check by one of the core's parsers: its message when it refuses.
template <class T>
CLI::Validator parsed_by(T (*parse)(std::string_view)) {
    return CLI::Validator(
        [parse](std::string& s) -> std::string {
            try {
                parse(s);
                return {};
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
        },
        "");
}

}  // namespace

Action add_denoise_command(CLI::App& app) {
    auto o = std::make_shared<DenoiseOptions>();
    CLI::App* sub = app.add_subcommand("denoise", "Denoise image files (PNG, JPEG, TIFF, PGM/PPM/PNM/PAM)");
    sub->set_version_flag("--version", version_text());
    sub->add_option("INPUT", o->inputs, "Image files to denoise; - reads one from standard input")
        ->required()
        ->type_name("");
    sub->add_option("-o,--output", o->output,
                    "Output file for one input, or folder for several; - writes to standard output (default: "
                    "INPUT with -denoised before the extension; standard output for standard input)")
        ->type_name("PATH");
    sub->add_option_function<std::string>(
           std::string(core::levels_doc.flags), [o](const std::string& s) { o->levels = wavedenoise::parse_levels(s); },
           std::string(core::levels_doc.help))
        ->default_str(wavedenoise::Levels::automatic.str())
        ->type_name(std::string(core::levels_doc.value))
        ->check(parsed_by(wavedenoise::parse_levels));
    sub->add_flag("-v,--verbose", o->verbose, "Print each image's noise estimate and the levels used");
    sub->add_option("--quality", o->quality, "JPEG quality of a JPEG result, 1 to 100")
        ->capture_default_str()
        ->type_name("Q")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                int v = 0;
                if (!CLI::detail::lexical_cast(s, v) || v < 1 || v > 100)
                    return "'" + s + "' is not a JPEG quality; use a whole number from 1 to 100";
                return {};
            },
            ""));
    sub->add_option("--format", o->format,
                    "Format of a result on standard output (-o -): png (default), jpg, tif, pgm, ppm, pnm or pam")
        ->type_name("FMT")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                if (stdout_formats.count(s) == 0)
                    return "'" + s + "' is not a format; use png, jpg, tif, pgm, ppm, pnm or pam";
                return {};
            },
            ""));
    sub->add_option_function<std::string>(
           std::string(core::seed_doc.flags), [o](const std::string& s) { o->seed = wavedenoise::parse_seed(s); },
           std::string(core::seed_doc.help))
        ->type_name(std::string(core::seed_doc.value))
        ->check(parsed_by(wavedenoise::parse_seed));
    sub->add_option("--reference", o->reference,
                    "Clean image: print the noise estimate, and PSNR and SSIM of the input and the result")
        ->type_name("CLEAN");
    sub->add_flag("--grey,--gray", o->grey, "Convert to grey (BT.601 luma) before denoising");
    sub->add_flag("--16bit", o->sixteen, "Write 16-bit samples where the format allows (PNG, TIFF, Netpbm)");
    sub->add_option("-j,--jobs", o->jobs, "Worker processes for several inputs, 1 to 256")
        ->capture_default_str()
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                int v = 0;
                if (!CLI::detail::lexical_cast(s, v) || v < 1 || v > 256)
                    return "'" + s + "' is not a number of jobs; use 1 to 256";
                return {};
            },
            ""));
    sub->add_option_function<std::string>(
           std::string(core::threads_doc.flags),
           [o](const std::string& s) { o->threads = wavedenoise::parse_threads(s); },
           std::string(core::threads_doc.help) + "; shared out among the worker processes of -j")
        ->type_name(std::string(core::threads_doc.value))
        ->check(parsed_by(wavedenoise::parse_threads));
    sub->add_option(std::string(core::workdir_doc.flags), o->workdir,
                    std::string(core::workdir_doc.help) + "; with several inputs each image gets DIR/<n>-<name>")
        ->type_name(std::string(core::workdir_doc.value));
    sub->add_option("--report", o->report,
                    "Write an HTML page (one file, images inline) with the input, the result and the reference "
                    "side by side, the figures, the noise estimate and the fit of every level")
        ->type_name("FILE.html");
    sub->add_option("--compare", o->compare,
                    "Write the input, the result and the reference side by side, each over an enlarged crop, "
                    "as one image (one input only)")
        ->type_name("FILE.png");
    sub->add_flag(
        "-q,--quiet", o->quiet,
        "No progress bar, summary, notes or warnings; errors are still reported (the bar is drawn only when standard "
        "error is a terminal)");
    return [o] { return DenoiseRun(*o).run(); };
}

}  // namespace wd::cli
