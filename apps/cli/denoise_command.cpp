// wavedenoise denoise [options] INPUT...: denoises image files through the
// library, one worker process per job slot, each image in a private working
// directory. USAGE.md describes the command. The run is its plan (what is
// checked before any image, denoise_plan.h), its job (one image in a worker,
// denoise_job.h) and its views (what the user sees, denoise_views.h); here
// they are put together over the worker pool, and the options declared.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "apps/cli/commands.h"
#include "apps/cli/denoise_job.h"
#include "apps/cli/denoise_plan.h"
#include "apps/cli/denoise_stacks.h"
#include "apps/cli/denoise_views.h"
#include "apps/cli/worker_pool.h"
#include "apps/core/option_docs.h"
#include "apps/core/workdir.h"
#include "image_io.h"

namespace wd::cli {

namespace fs = std::filesystem;

namespace {

// Runs one denoise command in the parent process. The parts are optionals because each is built
// from references to the ones before it: views from the plan, then stacks and job from plan and
// views. Their declaration order keeps this sound at the end too, since members are destroyed in
// reverse and the plan goes after all that refer to it.
class DenoiseRun {
public:
    // Keeps a reference, not a copy, so the options must outlive the run; the action returned
    // below holds them through its shared pointer while run() works.
    explicit DenoiseRun(const DenoiseOptions& o) : o_(o) {}

    // Returns the exit status: 1 when the plan, the views or the stacks refuse the command,
    // otherwise what the views make of the pool's outcome. Other exception types thrown here pass
    // through to the caller.
    int run() {
        try {
            plan_.emplace(o_);
            views_.emplace(*plan_);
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
        // Set up only after the plan stands, in a try of its own: a refusal here ends the run in
        // the same way, before any worker starts.
        try {
            stacks_.emplace(*plan_, *views_);
        } catch (const UsageProblem& e) {
            print_error(e.what());
            return 1;
        }
        // Building the job loads nothing. The library is loaded on the first call of run(), which
        // takes place in a worker, so the parent does not carry it.
        job_.emplace(*plan_, *views_);

        PoolHooks hooks;
        // The hooks speak of units, not inputs: index i is one page or one image, and
        // units()[i].task leads back to the input it came from.
        hooks.prepare = [this](std::size_t i) { return prepare(i); };
        hooks.run = [this](std::size_t i, const std::string& dir) { return job_->run(i, dir); };
        // A page's report goes to the stacks, because the user's result is the whole file and not
        // the page; a plain image's report goes straight to the views.
        hooks.finished = [this](const JobReport& r) {
            if (plan_->tasks()[plan_->units()[r.index].task].is_stack()) stacks_->page_finished(r);
            else views_->finished(r);
        };
        hooks.release = [this](std::size_t i) { release(i); };
        // Must come before run_pool: the jobs read the memory share set here and work under the
        // thread limit it sets.
        plan_->share_out();
        views_->start();
        const PoolOutcome outcome = run_pool(plan_->units().size(), plan_->workers(), hooks);
        stacks_.reset();  // an interrupted stack leaves nothing behind
        return views_->end(outcome);
    }

private:
    // In the parent: the job's working directory.
    std::string prepare(std::size_t i) {
        // All the pages of a stack share one Task, so what is written to it here is seen by the
        // other pages' jobs as well.
        Task& t = plan_->tasks()[plan_->units()[i].task];
        // A problem found while planning was stored rather than thrown, so that the other images
        // still run. It surfaces here, as the reason this one job does not start.
        if (!t.problem.empty()) throw std::runtime_error(t.problem);
        if (const std::string skip = stacks_->skip_reason(i); !skip.empty()) throw std::runtime_error(skip);
        fs::path dir;
        // Without --workdir the folder is private to the job. The map owns it under the unit's
        // index until release(i), since several jobs can be in progress at once.
        if (plan_->workdir_root().empty()) {
            dir = private_folders_.emplace(i, core::PrivateFolder(core::temp_root())).first->second.path();
        } else if (plan_->units().size() == 1) {
            // The plan's constructor has already created this folder and tested that files can be
            // made in it, so nothing is left to create.
            dir = plan_->workdir_root();
        } else {
            // For page 3 of the second input b.tif this is DIR/2-b/page-3. create_directories also
            // makes the parents and accepts a folder that is already there.
            dir = plan_->kept_workdir(i);
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec)
                throw std::runtime_error("cannot create the working directory " + in_quotes(dir) + " (" + ec.message() +
                                         ")");
        }
        // A stack's pages would overwrite one another's entry in the shared Task, so only a plain
        // image records its folder.
        if (!t.is_stack()) t.workdir = dir;
        return dir.string();
    }

    // In the parent, once the job's worker no longer touches its folder.
    void release(std::size_t i) {
        // With --workdir the map has no entry for i and the erase does nothing, which leaves the
        // kept folder on disk.
        private_folders_.erase(i);
        plan_->tasks()[plan_->units()[i].task].workdir.clear();
    }

    const DenoiseOptions& o_;
    std::optional<DenoisePlan> plan_;
    std::optional<DenoiseViews> views_;
    std::optional<DenoiseStacks> stacks_;
    std::optional<DenoiseJob> job_;
    std::map<std::size_t, core::PrivateFolder> private_folders_;  // of the jobs in progress, without --workdir
};

// A check by one of the core's parsers: its message when it refuses.
template <class T>
CLI::Validator parsed_by(T (*parse)(std::string_view)) {
    // The parser runs for its exception alone and its value is dropped. An empty string tells
    // CLI11 that the text is accepted; any other string is shown as the error.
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

// The options live in a shared pointer because the parse callbacks and the returned action run
// after this function has returned.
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
    // CLI11 runs the check before the callback, so the text is parsed twice: first to turn a
    // refusal into a message, then to store the value. The callback therefore sees only text the
    // parser has accepted.
    sub->add_option_function<std::string>(
           std::string(core::levels_doc.flags), [o](const std::string& s) { o->levels = wavedenoise::parse_levels(s); },
           std::string(core::levels_doc.help))
        ->default_str(wavedenoise::Levels::automatic.str())
        ->type_name(std::string(core::levels_doc.value))
        ->check(parsed_by(wavedenoise::parse_levels));
    sub->add_flag("-v,--verbose", o->verbose,
                  "Print each image's noise estimate, the noise model's parameters and the levels used");
    // The text must convert to an int as a whole and lie in 1 to 100, so 100 passes while 0, 101
    // and words are refused with one message.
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
    // The check matters beyond its message: the plan and the job later look the word up with at(),
    // which would throw for a key that is not in the table. The lookup is case-sensitive, so PNG
    // is not a key.
    sub->add_option("--format", o->format,
                    "Format of a result on standard output (-o -): png (default), jpg, tif, pgm, ppm, pnm or pam")
        ->type_name("FMT")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                if (stdout_formats().count(s) == 0) {
                    const auto meant = meant_format(s);
                    return "'" + s + "' is not a format; " + (meant ? "did you mean '" + *meant + "'? " : "") +
                           "use png, jpg, tif, pgm, ppm, pnm or pam";
                }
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
    // This is an upper limit: the plan lowers it to the number of images and pages, so -j 8 with
    // three images starts three workers.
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
    sub->add_option_function<std::string>(
           std::string(core::noise_doc.flags), [o](const std::string& s) { o->noise = wavedenoise::parse_noise(s); },
           std::string(core::noise_doc.help))
        ->default_str("gaussian")
        ->type_name(std::string(core::noise_doc.value))
        ->check(parsed_by(wavedenoise::parse_noise));
    // The three noise parameters differ only in their texts and target field, so each is a pair of
    // its documentation and a pointer to member, through which the callback stores the value.
    for (const auto& [doc, field] :
         {std::pair{&core::gain_doc, &DenoiseOptions::gain}, std::pair{&core::offset_doc, &DenoiseOptions::offset},
          std::pair{&core::read_sigma_doc, &DenoiseOptions::read_sigma}}) {
        const std::string name(doc->name);
        // parse_parameter also takes the option's name for its messages, so parsed_by, which wraps
        // parsers of one argument, does not fit. The lambdas hold their own copy of name, as the
        // loop variable is gone when they run.
        sub->add_option_function<std::string>(
               std::string(doc->flags),
               [o, name, field](const std::string& s) { (*o).*field = wavedenoise::parse_parameter(s, name); },
               std::string(doc->help))
            ->type_name(std::string(doc->value))
            ->check(CLI::Validator(
                [name](std::string& s) -> std::string {
                    try {
                        wavedenoise::parse_parameter(s, name);
                        return {};
                    } catch (const std::invalid_argument& e) {
                        return e.what();
                    }
                },
                ""));
    }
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
    // Capturing the shared pointer by value keeps the options alive for the whole run, which
    // itself holds only references to them.
    return [o] { return DenoiseRun(*o).run(); };
}

}  // namespace wd::cli
