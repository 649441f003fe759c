// wavedenoise denoise [options] INPUT...: denoises image files through the
// library, one worker process per job slot, each image in a private working
// directory. USAGE.md describes the command.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
#include "apps/cli/denoise_image.h"
#include "apps/cli/stop_signals.h"
#include "apps/cli/workdir.h"
#include "apps/cli/worker_pool.h"
#include "image_io.h"
#include "quality.h"
#include "standin/loader/loader.h"
#include "standin/platform/platform.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/services.h"
#include "standin/runtime/threads.h"

namespace wd::cli {

namespace fs = std::filesystem;

namespace {

// The generator's state in a freshly started host.
constexpr std::uint32_t default_seed = fresh_seed;

struct DenoiseOptions {
    std::vector<std::string> inputs;
    std::string output;
    int levels = 3;
    std::uint32_t seed = default_seed;
    bool quiet = false;
    bool grey = false;
    bool sixteen = false;
    std::string reference;
    int jobs = 1;
    int threads = 0;   // 0: the run-time's default
    std::string workdir;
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

struct Task {
    fs::path input, input_shown;    // absolute; as the user named it
    fs::path output, output_shown;
    image::Format format = image::Format::png;
    std::string problem;            // known before the run: the job fails at once
    fs::path workdir;               // set when the job is prepared
};

const char* known_extensions = ".png, .jpg, .jpeg, .tif, .tiff, .pgm, .ppm, .pnm or .pam";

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

bool same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// Where each input's result goes, checked before any work: the folders exist
// (an output folder is created) and take new files, no result overwrites an
// input, and no two results share a name.
std::vector<Task> plan_outputs(const DenoiseOptions& o) {
    std::vector<Task> tasks;
    for (const std::string& in : o.inputs) {
        Task t;
        t.input_shown = in;
        t.input = absolute_path(in);
        tasks.push_back(std::move(t));
    }

    std::error_code ec;
    const bool several = tasks.size() > 1;
    const bool to_folder =
        !o.output.empty() && (several || fs::is_directory(o.output, ec) || o.output.back() == '/');
    std::map<fs::path, std::string> folder_checked;  // folder -> why not writable ("" if fine)
    auto folder_problem = [&](const fs::path& dir) -> const std::string& {
        auto it = folder_checked.find(dir);
        if (it == folder_checked.end()) {
            std::string why;
            if (can_create_files_in(dir, why)) why.clear();
            it = folder_checked.emplace(dir, why).first;
        }
        return it->second;
    };

    const fs::path out_dir = to_folder ? absolute_path(o.output) : fs::path();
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
        t.output = absolute_path(o.output);
        t.output_shown = o.output;
        if (!image::format_for_path(t.output))
            throw UsageProblem("cannot tell which format to write " + in_quotes(o.output) +
                               " in from its extension; use " + known_extensions);
        const fs::path dir = t.output.parent_path();
        const fs::path dir_shown = t.output_shown.has_parent_path() ? t.output_shown.parent_path() : fs::path(".");
        if (const std::string& why = folder_problem(dir); !why.empty())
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
                        (o.output.empty() || to_folder ? "the input's" : "its") + " extension; name the output with -o and one of " +
                        known_extensions;
            continue;
        }
        t.format = *f;
        if (!to_folder && o.output.empty()) {
            if (const std::string& why = folder_problem(t.output.parent_path()); !why.empty())
                t.problem = "cannot write " + in_quotes(t.output_shown) + " (" + why + "); choose a folder with -o";
        }
    }

    for (std::size_t i = 0; i < tasks.size(); ++i) {
        for (std::size_t k = 0; k < tasks.size(); ++k) {
            if (same_file(tasks[i].output, tasks[k].input))
                throw UsageProblem("the result of " + in_quotes(tasks[i].input_shown) + " would overwrite " +
                                   (i == k ? std::string("it") : in_quotes(tasks[k].input_shown)) +
                                   "; choose another output with -o");
            if (k > i && same_file(tasks[i].output, tasks[k].output))
                throw UsageProblem(in_quotes(tasks[i].input_shown) + " and " + in_quotes(tasks[k].input_shown) +
                                   " would both be written to " + in_quotes(tasks[i].output_shown) +
                                   "; give inputs of different names or denoise them separately");
        }
    }

    if (to_folder) {
        if (!fs::exists(out_dir, ec)) {
            fs::create_directories(out_dir, ec);
            if (ec)
                throw UsageProblem("cannot create the output folder " + in_quotes(o.output) + " (" + ec.message() +
                                   "); check the path");
        }
        if (const std::string& why = folder_problem(out_dir); !why.empty())
            throw UsageProblem("cannot write into the output folder " + in_quotes(o.output) + " (" + why +
                               "); choose a writable folder with -o");
    }
    return tasks;
}

std::string format_quality(const char* what, double psnr, double ssim) {
    char buf[96];
    if (std::isnan(ssim))
        std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM   n/a", what, psnr);
    else
        std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM %6.4f", what, psnr, ssim);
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
        const int cores = o_.threads > 0 ? o_.threads : available_cores();
        if (o_.threads > 0 || workers > 1) set_thread_limit(std::max(1, cores / static_cast<int>(std::max<std::size_t>(workers, 1))));
        const PoolOutcome outcome = run_pool(tasks_.size(), workers, hooks);

        if (outcome.signal != 0) {
            if (!o_.quiet) {
                const std::string done = done_ == 0 ? std::string("before any image was done")
                                                    : "after " + std::to_string(done_) + " of " +
                                                          std::to_string(tasks_.size()) +
                                                          (tasks_.size() == 1 ? " image was done" : " images were done");
                std::fprintf(stderr, "wavedenoise: interrupted (%s) %s; no partial output was left\n",
                             stop_signal_name(outcome.signal), done.c_str());
            }
            return 128 + outcome.signal;
        }
        const std::size_t not_run = tasks_.size() - done_ - failed_;
        if (!o_.quiet && (tasks_.size() > 1 || not_run > 0)) {
            if (not_run > 0)
                std::fprintf(stderr, "%zu done, %zu failed, %zu not run\n", done_, failed_, not_run);
            else
                std::fprintf(stderr, "%zu done, %zu failed\n", done_, failed_);
        }
        return failed_ == 0 && not_run == 0 ? 0 : 1;
    }

private:
    void setup() {
        library_ = absolute_path(library_file());
        std::error_code ec;
        if (!fs::is_regular_file(library_, ec))
            throw UsageProblem("cannot find the library file " + in_quotes(library_) +
                               "; build it (cmake --build build) or name it with --library");

        tasks_ = plan_outputs(o_);

        if (!o_.reference.empty()) {
            const fs::path ref = absolute_path(o_.reference);
            for (const Task& t : tasks_)
                if (same_file(t.output, ref))
                    throw UsageProblem("the result of " + in_quotes(t.input_shown) + " would overwrite the reference " +
                                       in_quotes(o_.reference) + "; choose another output with -o");
            try {
                reference_ = image::luma_plane(image::read_image(ref, [&](const image::ImageHeader& h) {
                    if (h.decode_bytes >= (std::uint64_t{16} << 20) && !platform::allocation_fits(2 * h.decode_bytes))
                        throw UsageProblem("the reference " + in_quotes(o_.reference) + " is " +
                                           std::to_string(h.width) + " x " + std::to_string(h.height) +
                                           " pixels, more than the memory available can hold; give a smaller one");
                }));
            } catch (const image::ImageError& e) {
                std::string m = e.what();
                if (auto at = m.find(ref.string()); at != std::string::npos) m.replace(at, ref.string().size(), o_.reference);
                throw UsageProblem(m + " (the --reference image)");
            }
        }

        if (!o_.workdir.empty()) {
            workdir_root_ = absolute_path(o_.workdir);
            fs::create_directories(workdir_root_, ec);
            std::string why;
            if (ec || !can_create_files_in(workdir_root_, why))
                throw UsageProblem("cannot use the working directory " + in_quotes(o_.workdir) + " (" +
                                   (ec ? ec.message() : why) + "); choose another with --workdir");
        } else {
            const fs::path root = temp_root();
            std::string why;
            if (!can_create_files_in(root, why))
                throw UsageProblem("cannot create a working directory in " + in_quotes(root) + " (" + why +
                                   "); set TMPDIR to a writable folder or use --workdir DIR");
        }
        interactive_ = !o_.quiet && ::isatty(STDERR_FILENO);
    }

    // In the parent: the job's working directory.
    std::string prepare(std::size_t i) {
        Task& t = tasks_[i];
        if (!t.problem.empty()) throw std::runtime_error(t.problem);
        if (workdir_root_.empty()) {
            t.workdir = make_private_directory(temp_root());
        } else if (tasks_.size() == 1) {
            t.workdir = workdir_root_;
        } else {
            t.workdir = workdir_root_ / (std::to_string(i + 1) + "-" + t.input.stem().string());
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
        if (workdir_root_.empty()) remove_tree(t.workdir);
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
                if (::chdir("/") != 0) {
                }
            }
        } back;
        if (::chdir(workdir.c_str()) != 0)
            return fail("cannot enter the working directory " + in_quotes(workdir) + " (" +
                        std::generic_category().message(errno) + ")");
        // This worker's share of the memory, which the run-time holds its
        // allocations against too.
        if (memory_share_ > 0) platform::set_memory_budget(memory_share_);
        try {
            // The size and the memory are checked from the file's header,
            // before its pixels take any memory.
            image::Image img = image::read_image(t.input, [&](const image::ImageHeader& h) {
                if (const std::string p = size_problem(h.width, h.height, o_.levels); !p.empty())
                    throw Refused(in_quotes(t.input_shown) + " " + p);
                if (const std::string p = memory_problem(h.width, h.height, o_.levels, h.decode_bytes, workers_);
                    !p.empty())
                    throw Refused(in_quotes(t.input_shown) + " " + p);
            });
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
            // Every image starts from the same generator state, whichever
            // worker runs it and whatever ran before: as a fresh host would.
            default_services().seed(o_.seed);
            image::Image out = denoise_image(*lib, img, o_.levels);
            out.set_source(image::SampleType::uint8);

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

            image::WriteOptions w;
            w.sample = o_.sixteen && image::format_supports(t.format, image::SampleType::uint16)
                           ? image::SampleType::uint16
                           : image::SampleType::uint8;
            // Once begun, the write runs to its end (or fails and removes its
            // temporary) and the parent hears of it; an interrupt waits.
            keep_until_reported();
            image::write_image(t.output, out, w);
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
                     in_quotes(workdir_root_.empty() ? temp_root() : workdir_root_) +
                     ": set TMPDIR or use --workdir to choose another place.";
            return fail(m);
        } catch (const std::exception& e) {
            return fail(in_quotes(t.input_shown) + ": " + e.what());
        }
        r.ok = true;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    }

    // In the parent, as each job ends.
    void finished(const JobReport& r) {
        const Task& t = tasks_[r.index];
        ++finished_count_;
        if (!r.ok) {
            ++failed_;
            print_error(r.error);
            return;
        }
        ++done_;
        if (r.has_quality) {
            const std::string prefix = tasks_.size() > 1 ? t.input_shown.string() + ": " : "";
            std::printf("%s%s\n%s%s\n", prefix.c_str(), format_quality("input:", r.psnr_in, r.ssim_in).c_str(),
                        prefix.c_str(), format_quality("result:", r.psnr_out, r.ssim_out).c_str());
            std::fflush(stdout);
        }
        if (interactive_)
            std::fprintf(stderr, "[%zu/%zu] %s -> %s  %.2f s\n", finished_count_, tasks_.size(),
                         t.input_shown.c_str(), t.output_shown.c_str(), r.seconds);
    }

    const DenoiseOptions& o_;
    fs::path library_;
    std::vector<Task> tasks_;
    image::Plane reference_;
    fs::path workdir_root_;
    bool interactive_ = false;
    std::unique_ptr<LoadedLibrary> lib_;
    std::size_t workers_ = 1;
    std::uint64_t memory_share_ = 0;  // bytes each worker may use; 0 when unknown
    std::size_t finished_count_ = 0, done_ = 0, failed_ = 0;
};

}  // namespace

Action add_denoise_command(CLI::App& app) {
    auto o = std::make_shared<DenoiseOptions>();
    CLI::App* sub = app.add_subcommand("denoise", "Denoise image files (PNG, JPEG, TIFF, PGM/PPM/PNM/PAM)");
    sub->set_version_flag("--version", version_text());
    sub->add_option("INPUT", o->inputs, "Image files to denoise")->required()->type_name("");
    sub->add_option("-o,--output", o->output,
                    "Output file for one input, or folder for several (default: INPUT with -denoised before "
                    "the extension)")
        ->type_name("PATH");
    sub->add_option("-N,--levels", o->levels, "Wavelet levels, 1 to 7")
        ->capture_default_str()
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                int v = 0;
                if (!CLI::detail::lexical_cast(s, v) || v < min_levels || v > max_levels)
                    return s + " levels is out of range; use 1 to 7 levels";
                return {};
            },
            ""));
    sub->add_option("--seed", o->seed, "Seed of the host's random generator (default: its fresh state)")
        ->type_name("S")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                std::uint64_t v = 0;
                if (s.empty() || s[0] == '-' || !CLI::detail::lexical_cast(s, v) || v > 4294967295u)
                    return "'" + s + "' is not a seed; use a whole number from 0 to 4294967295";
                return {};
            },
            ""));
    sub->add_option("--reference", o->reference, "Clean image: print PSNR and SSIM of the input and the result")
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
    sub->add_option("--threads", o->threads,
                    "Threads of the run-time, shared out among the worker processes of -j (default: every core, "
                    "fewer while other work keeps the cores busy)")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                int v = 0;
                if (!CLI::detail::lexical_cast(s, v) || v < 1 || v > 1024)
                    return "'" + s + "' is not a number of threads; use 1 to 1024";
                return {};
            },
            ""));
    sub->add_option("--workdir", o->workdir,
                    "Keep the working directory (the library's exchange file) in DIR instead of a removed "
                    "temporary one")
        ->type_name("DIR");
    sub->add_flag("-q,--quiet", o->quiet, "No progress or summary; errors are still reported");
    return [o] { return DenoiseRun(*o).run(); };
}

}  // namespace wd::cli
