/*
 * Turns the options into a checked list of work before any image is denoised. The constructor runs
 * in stages that build on one another: outputs per input, then pages as units, then the worker
 * count and a clash check over all paths, and only then are folders made, the reference read and
 * standard input taken. A mistake that concerns the whole command throws UsageProblem, while one
 * that concerns a single input is stored in its Task so that the rest can go on. Later the jobs
 * ask the plan for header checks and memory shares.
 */
#include "apps/cli/denoise_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "apps/cli/options.h"
#include "apps/cli/path_plan.h"
#include "apps/cli/suggest.h"
#include "apps/core/denoise_image.h"
#include "apps/core/noise_model.h"
#include "apps/core/workdir.h"
#include "standin/platform/output_file.h"
#include "standin/platform/platform.h"
#include "standin/runtime/threads.h"
#include "stream_input.h"

namespace wd::cli {

namespace fs = std::filesystem;

std::string in_quotes(const fs::path& p) { return "'" + p.string() + "'"; }

// Returns a key of stdout_formats() or nothing; meant_name relies on that when it looks the answer
// up with at(). Formats the tool does not handle are turned away first, since "gif" is one letter
// from "tif" and would get a misleading hint.
std::optional<std::string> meant_format(const std::string& word) {
    // Formats of their own, not typing mistakes.
    static const char* const others[] = {"gif", "bmp", "webp", "heic", "heif", "avif",
                                         "jxl", "jp2", "exr",  "tga",  "ico",  "svg"};
    std::string w = word;
    // The cast to unsigned char is needed because tolower is undefined for the negative values a
    // plain char may hold, as in UTF-8 text.
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* o : others)
        if (w == o) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [name, ext] : stdout_formats()) names.push_back(name);
    return closest(word, names);
}

void print_error(const std::string& message) { std::fprintf(stderr, "wavedenoise: error: %s\n", message.c_str()); }

// The one table of format words, for --format as well as for hints about a mistyped extension.
// Both jpg and jpeg lead to .jpg, and tif and tiff to .tif. It is built on first use and handed
// out by reference.
const std::map<std::string, std::string>& stdout_formats() {
    static const std::map<std::string, std::string> formats{
        {"png", ".png"}, {"jpg", ".jpg"}, {"jpeg", ".jpg"}, {"tif", ".tif"}, {"tiff", ".tif"},
        {"pgm", ".pgm"}, {"ppm", ".ppm"}, {"pnm", ".pnm"},  {"pam", ".pam"},
    };
    return formats;
}

// k counts from 0 and the text from 1, so the first page of three reads "page 1 of 3".
std::string Task::shown_page(std::size_t k) const {
    return in_quotes(input_shown) +
           (is_stack() ? " page " + std::to_string(k + 1) + " of " + std::to_string(pages) : std::string());
}

// Errors from the image layer name the absolute path; this puts back the path as the user typed
// it, for the input and then the output.
std::string as_shown(std::string message, const Task& t) {
    auto swap = [&](const fs::path& abs, const fs::path& shown) {
        const std::string from = abs.string(), to = shown.string();
        // An empty search text would match at each position. Equal texts need no work, which is
        // the case for standard input, whose two names are the same.
        if (from.empty() || from == to) return;
        // The search resumes behind the text just inserted, so a shown path that contains the
        // absolute one cannot be replaced over and over.
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    };
    swap(t.input, t.input_shown);
    swap(t.output, t.output_shown);
    return message;
}

namespace {

const char* known_extensions = ".png, .jpg, .jpeg, .tif, .tiff, .pgm, .ppm, .pnm or .pam";

// The name meant, when its extension is near a known one: " (did you mean 'x.png'?)".
std::string meant_name(const std::string& name) {
    const fs::path p(name);
    std::string ext = p.extension().string();
    // An extension of "" or a lone "." gives nothing to compare.
    if (ext.size() < 2) return {};
    const auto meant = meant_format(ext.substr(1));
    if (!meant) return {};
    // The hint uses the table's extension for the word, so a name taken to mean tiff is offered
    // with .tif.
    return " (did you mean " + in_quotes(fs::path(p).replace_extension(stdout_formats().at(*meant))) + "?)";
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
    // Two ways to refuse are used here. A throw ends the whole command and serves for -o, --format
    // and standard input, which concern all of it. Text in t.problem fails one input only, so a
    // batch goes on without it.
    std::vector<Task> tasks;
    for (const std::string& in : o.inputs) {
        Task t;
        t.from_stdin = in == "-";
        t.input_shown = t.from_stdin ? stdin_name : in;
        t.input = t.from_stdin ? fs::path(stdin_name) : core::absolute_path(in);
        tasks.push_back(std::move(t));
    }
    // Standard input can be read once, so a second "-" would find nothing left.
    const auto from_stdin = std::count_if(tasks.begin(), tasks.end(), [](const Task& t) { return t.from_stdin; });
    if (from_stdin > 1)
        throw UsageProblem("standard input ('-') is named " + std::to_string(from_stdin) +
                           " times; it holds one image, so name it once");

    std::error_code ec;
    const bool several = tasks.size() > 1;
    // Standard output is used when asked for, or when a lone "-" comes without -o, since there is
    // no input name to derive a file from. Taking front() is sound because INPUT is a required
    // option.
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
        // The optional is read without a test: the word has passed the check of --format or is the
        // default png, and the table maps it to an extension of a supported format.
        t.format = *image::format_for_path("image" + stdout_formats().at(o.format.empty() ? "png" : o.format));
        return tasks;
    }
    // Catches "-o out.png" with several inputs, which would otherwise make a folder named out.png;
    // the message proposes out/ instead. A trailing slash or an existing path states the intent
    // and is not questioned here.
    if (several && !o.output.empty() && o.output.back() != '/' && !fs::exists(o.output, ec) &&
        image::format_for_path(o.output))
        throw UsageProblem("-o " + in_quotes(o.output) + " names a file, but " + std::to_string(tasks.size()) +
                           " inputs need an output folder; name a folder (-o " +
                           in_quotes(fs::path(o.output).replace_extension().string() + "/") + ")");
    // One input also goes into a folder if the path is an existing directory or ends in a slash.
    // The test for an empty string comes first because back() is undefined on one.
    const bool to_folder = !o.output.empty() && (several || fs::is_directory(o.output, ec) || o.output.back() == '/');
    // Without -o this is reached only when "-" is one of several inputs, as a lone "-" has already
    // gone to standard output.
    for (const Task& t : tasks)
        if (t.from_stdin && (to_folder || o.output.empty()))
            throw UsageProblem(
                "the result of standard input needs a name: give -o FILE, or -o - for standard "
                "output");
    std::map<fs::path, std::string> folder_checked;  // folder -> why not writable ("" if fine)
    // Remembers the answer per folder, so a hundred images from one folder test it once. Returning
    // a reference is sound because a std::map does not move its elements when others are added.
    auto folder_problem = [&](const fs::path& dir) -> const std::string& {
        auto it = folder_checked.find(dir);
        if (it == folder_checked.end()) {
            std::string why;
            // An empty text is the only sign of success for the callers, so whatever the test left
            // in it is cleared.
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
        // Only the file name is kept, so a/x.png and b/x.png both become x.png in the folder. That
        // clash is not noticed here but by check_plan.
        for (Task& t : tasks) {
            t.output = dir / t.input.filename();
            t.output_shown = fs::path(o.output) / t.input.filename();
        }
    } else if (!o.output.empty()) {
        // With a single named output there is no other image to go on with, so each problem in
        // this branch throws.
        Task& t = tasks.front();
        t.output = core::absolute_path(o.output);
        t.output_shown = o.output;
        if (!image::format_for_path(t.output))
            throw UsageProblem("cannot tell which format to write " + in_quotes(o.output) + " in from its extension" +
                               meant_name(o.output) + "; use " + known_extensions);
        bool stream = false;
        if (const std::string refused = output_refusal(t.output, o.output, stream); !refused.empty())
            throw UsageProblem(refused + " (-o)");
        const fs::path dir = t.output.parent_path();
        // A bare name such as out.png has no parent part; the message then calls the folder '.'.
        const fs::path dir_shown = t.output_shown.has_parent_path() ? t.output_shown.parent_path() : fs::path(".");
        // A FIFO or the null device gets no new file beside it, so its folder is not tested. A
        // reason that begins with "it " loses those three letters, so that it reads on from "the
        // folder '...' ".
        if (const std::string& why = stream ? std::string() : folder_problem(dir); !why.empty())
            throw UsageProblem("cannot write " + in_quotes(o.output) + ": the folder " + in_quotes(dir_shown) + " " +
                               (why.starts_with("it ") ? why.substr(3) : "is not writable (" + why + ")") +
                               "; choose another output with -o");
    } else {
        // The result stands beside its input: pics/a.png gives pics/a-denoised.png. The extension
        // is kept, so the format stays the same.
        for (Task& t : tasks) {
            const fs::path name = t.input.stem().string() + "-denoised" + t.input.extension().string();
            t.output = t.input.parent_path() / name;
            t.output_shown = t.input_shown.parent_path() / name;
        }
    }

    for (Task& t : tasks) {
        // What is wrong with the input comes first: a folder, a missing
        // file or a format not read has no result to name.
        if (!t.from_stdin) {
            try {
                image::check_image_file(t.input);
            } catch (const image::ImageError& e) {
                t.problem = as_shown(e.what(), t);
                continue;
            }
        }
        // The format follows the output's name, which for derived names has the input's extension.
        // A readable image with an unknown extension therefore gets this far and fails here.
        const auto f = image::format_for_path(t.output);
        if (!f) {
            t.problem = "cannot tell which format to write " + in_quotes(t.output_shown) + " in from " +
                        (o.output.empty() || to_folder ? "the input's" : "its") +
                        " extension; name the output with -o and one of " + known_extensions;
            continue;
        }
        t.format = *f;
        bool stream = false;
        // Only for derived names: the branch for -o FILE has already examined its path and would
        // have thrown.
        if (o.output.empty() || to_folder) t.problem = output_refusal(t.output, t.output_shown.string(), stream);
        // An output folder is left out because it may not exist yet; make_output_folder tests it
        // once it does.
        if (t.problem.empty() && !stream && !to_folder && o.output.empty()) {
            if (const std::string& why = folder_problem(t.output.parent_path()); !why.empty())
                t.problem = "cannot write " + in_quotes(t.output_shown) + " (" + why + "); choose a folder with -o";
        }
    }
    // Only announced to the constructor, which makes the folder after check_plan, so a refused
    // command leaves no empty folder behind.
    if (to_folder) make_folder = out_dir;
    return tasks;
}

// The output folder of a batch, once the plan is checked.
void make_output_folder(const fs::path& dir, const std::string& shown) {
    // Tests the folder whether it was just made or was there before, since an existing one may
    // still be closed to new files.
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

}  // namespace

// Hands over just the options the core knows. The constructor uses the result to validate them and
// the job to run a noise model, so an option added to the core has to be copied here to reach
// either.
wavedenoise::Options DenoiseOptions::core_options() const {
    wavedenoise::Options c;
    c.levels = levels;
    c.seed = seed;
    c.threads = threads;
    c.noise = noise;
    c.gain = gain;
    c.offset = offset;
    c.read_sigma = read_sigma;
    return c;
}

namespace {

// The core's message about the noise model's options, with the tool's flags.
std::string with_flags(std::string m) {
    const std::pair<const char*, const char*> names[] = {
        {"read_sigma", "--read-sigma"}, {"gain", "--gain"}, {"offset", "--offset"}};
    // The core begins such a message with the parameter's own name, so only the start is compared:
    // "gain ..." becomes "--gain ...", while the same word further on is left alone.
    for (const auto& [name, flag] : names)
        if (m.starts_with(name)) {
            m.replace(0, std::strlen(name), flag);
            break;
        }
    // Replaces the 5 letters of "noise" by 7. The old text then starts at at + 2, so searching on
    // from at + 9 steps past it; a search from at would find it again without end.
    for (std::size_t at = m.find("noise poisson"); at != std::string::npos; at = m.find("noise poisson", at + 9))
        m.replace(at, 5, "--noise");
    return m;
}

}  // namespace

// The order of the steps matters. Units need the tasks, the worker count needs the units, and
// check_plan needs both along with the working root. Folders are created only after check_plan has
// passed.
DenoisePlan::DenoisePlan(const DenoiseOptions& o) : o_(o) {
    try {
        wavedenoise::check_options(o_.core_options());
    } catch (const std::invalid_argument& e) {
        throw UsageProblem(with_flags(e.what()));
    }
    // Made absolute because each job changes directory before it loads the library, and a relative
    // path would then point elsewhere.
    library_ = core::absolute_path(library_file());
    std::error_code ec;
    if (!fs::is_regular_file(library_, ec))
        throw UsageProblem("cannot find the library file " + in_quotes(library_) +
                           "; build it (cmake --build build) or name it with --library");

    check_views();
    fs::path output_folder;
    tasks_ = plan_outputs(o_, output_folder);
    plan_units();
    // More workers than units would stand idle, so -j 8 with 3 units gives 3. The result is at
    // least 1, as share_out divides by it.
    workers_ = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(o_.jobs), units_.size()));
    if (!o_.workdir.empty()) workdir_root_ = core::absolute_path(o_.workdir);
    check_plan();
    if (!output_folder.empty()) make_output_folder(output_folder, o_.output);

    if (!o_.reference.empty()) {
        const fs::path ref = core::absolute_path(o_.reference);
        try {
            reference_image_ = image::read_image(ref, [&](const image::ImageHeader& h) {
                // Up to 16 MiB of decoding the reference is read without asking. From there on
                // twice the amount must fit, so one of 20 MiB needs 40 MiB; the image and its luma
                // plane are both kept for the run.
                if (h.decode_bytes >= (std::uint64_t{16} << 20) && !platform::allocation_fits(2 * h.decode_bytes))
                    throw UsageProblem("the reference " + in_quotes(o_.reference) + " is " + std::to_string(h.width) +
                                       " x " + std::to_string(h.height) +
                                       " pixels, more than the memory available can hold; give a smaller one");
            });
            reference_ = image::luma_plane(reference_image_);
        } catch (const image::ImageError& e) {
            std::string m = e.what();
            // The image layer reports the absolute path; the user sees the one given to
            // --reference.
            if (auto at = m.find(ref.string()); at != std::string::npos)
                m.replace(at, ref.string().size(), o_.reference);
            throw UsageProblem(m + " (the --reference image)");
        }
    }

    if (!o_.workdir.empty()) {
        // The writing test runs only if creation succeeded, so the message takes its reason from
        // ec in the one case and from why in the other.
        fs::create_directories(workdir_root_, ec);
        std::string why;
        if (ec || !core::can_create_files_in(workdir_root_, why))
            throw UsageProblem("cannot use the working directory " + in_quotes(o_.workdir) + " (" +
                               (ec ? ec.message() : why) + "); choose another with --workdir");
    } else {
        // The jobs will make their private folders here. Testing once now gives a single error
        // before the run instead of one per image.
        const fs::path root = core::temp_root();
        std::string why;
        if (!core::can_create_files_in(root, why))
            throw UsageProblem("cannot create a working directory in " + in_quotes(root) + " (" + why +
                               "); set TMPDIR to a writable folder or use --workdir DIR");
    }
    interactive_ = !o_.quiet && ::isatty(STDERR_FILENO);

    // Comes last because reading standard input uses it up: the other checks have passed before a
    // byte is taken from the pipe, including the one for a terminal at the output.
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
}

// --report and --compare, before any output folder is made: a file each
// (or a FIFO, the null device), whose folder takes new files; the
// side-by-side image shows one input.
void DenoisePlan::check_views() {
    // Returns the absolute path, since the file is written later while messages keep the user's
    // spelling. The parent folder has to exist already; unlike an output folder it is not created.
    auto check = [&](const std::string& option, const std::string& path) {
        const fs::path abs = core::absolute_path(path);
        std::error_code ec;
        if (fs::is_directory(abs, ec)) throw UsageProblem(option + " " + in_quotes(path) + " is a folder; name a file");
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
        // Counts inputs only, because pages are not known yet; a single input with several pages
        // is turned away in plan_units.
        if (o_.inputs.size() > 1)
            throw UsageProblem("--compare shows one image, but " + std::to_string(o_.inputs.size()) +
                               " inputs were given; use --report for a batch");
        compare_path_ = check("--compare", o_.compare);
        if (!image::format_for_path(compare_path_))
            throw UsageProblem("cannot tell which format to write --compare " + in_quotes(o_.compare) +
                               " in from its extension" + meant_name(o_.compare) + "; use " + known_extensions);
    }
}

// The pages of every input: a multi-page TIFF is a stack, denoised page by
// page (each page a job), whose result is a multi-page TIFF. A file that
// cannot be read is one job, which reports why.
void DenoisePlan::plan_units() {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        Task& t = tasks_[i];
        // The bytes of standard input have not been read at this point, so its pages are not
        // counted.
        if (!t.from_stdin) {
            try {
                t.pages = image::count_pages(t.input);
            } catch (const image::ImageError&) {
                t.pages = 1;
            }
        }
        // A task that already has a problem keeps it, as the first reason found is the one to
        // report.
        if (t.is_stack() && t.problem.empty()) {
            const std::string pages = in_quotes(t.input_shown) + " holds " + std::to_string(t.pages) + " pages";
            if (t.to_stdout)
                t.problem = pages +
                            "; a stack is written as a multi-page TIFF file, not to standard output: name "
                            "a .tif file with -o";
            else if (t.format != image::Format::tiff)
                t.problem = pages + "; a stack is written as a multi-page TIFF: name a .tif or .tiff output (-o)";
            if (!o_.compare.empty())
                throw UsageProblem("--compare shows one image, but " + pages +
                                   "; use --report, which shows a few pages and every page's figures");
        }
        // Numbers the parts of the report in order, counting on through all inputs. From 0, an
        // image takes part 0; a stack of 3 pages after it takes 1 for its figures and 2, 3 and 4
        // for its pages; the next image gets 5. For a plain image the task's part and the unit's
        // part are the same.
        task_part_.push_back(report_parts_);
        if (t.is_stack()) ++report_parts_;  // the pages' figures
        // A stack that cannot be written fails as one job, before any page is read.
        const std::size_t jobs = t.problem.empty() ? t.pages : 1;
        for (std::size_t k = 0; k < jobs; ++k) {
            units_.push_back({i, k});
            unit_part_.push_back(report_parts_++);
        }
        // The failed stack counts as a single page from here on, in line with its one unit. This
        // has to come after the lines above, which still need the true count for the figures'
        // part.
        if (!t.problem.empty()) t.pages = 1;
    }
}

// One check over every file of the run, before any is made: no output
// (result, page, side-by-side image, working directory or the exchange
// file kept in it) is an input (an image, the reference, the library
// file), and no two outputs are one file.
void DenoisePlan::check_plan() const {
    using Role = PlannedPath::Role;
    // Each entry carries the path to compare, the name to show and the index of its task, which is
    // 0 for files that belong to the whole run.
    std::vector<PlannedPath> inputs, outputs;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        const Task& t = tasks_[i];
        if (!t.from_stdin) inputs.push_back({Role::image, t.input, t.input_shown.string(), i, {}});
        if (!t.to_stdout) outputs.push_back({Role::result, t.output, t.output_shown.string(), i, t.input_shown});
    }
    if (!o_.reference.empty())
        inputs.push_back({Role::reference, core::absolute_path(o_.reference), o_.reference, 0, {}});
    // The library file counts as an input, so an output that would overwrite it is refused like
    // one that would overwrite an image.
    inputs.push_back({Role::library, library_, library_.string(), 0, {}});
    if (!report_path_.empty()) outputs.push_back({Role::report, report_path_, o_.report, 0, {}});
    if (!compare_path_.empty()) outputs.push_back({Role::compare, compare_path_, o_.compare, 0, {}});
    if (!workdir_root_.empty()) {
        outputs.push_back({Role::workdir, workdir_root_, o_.workdir, 0, {}});
        // One exchange file per unit, because the library writes it into the directory of each
        // job; under --workdir it stays there and could meet a result of the same name.
        for (std::size_t j = 0; j < units_.size(); ++j) {
            const fs::path dir = kept_workdir(j);
            // Shows the user's own root with the rest of the path added. For a single unit the
            // relative part is ".", and lexically_normal turns w/./file into w/file.
            const fs::path shown = fs::path(o_.workdir) / dir.lexically_relative(workdir_root_);
            outputs.push_back({Role::exchange,
                               dir / exchange_file_name,
                               (shown / exchange_file_name).lexically_normal().string(),
                               units_[j].task,
                               {}});
        }
    }
    if (const std::string clash = path_clash(inputs, outputs); !clash.empty()) throw UsageProblem(clash);
}

// The working directory of job j under --workdir DIR: DIR itself for one
// image, DIR/<n>-<name> for each of several, and DIR/<n>-<name>/page-<k>
// for each page of a stack.
fs::path DenoisePlan::kept_workdir(std::size_t j) const {
    // Counts units, not inputs: one stack of several pages gets folders of its own even if it is
    // the only input, such as DIR/1-scan/page-1.
    if (units_.size() == 1) return workdir_root_;
    const Unit& u = units_[j];
    // The leading number keeps apart inputs that share a name: a/x.png and b/x.png become 1-x and
    // 2-x.
    const fs::path image = workdir_root_ / (std::to_string(u.task + 1) + "-" + tasks_[u.task].input.stem().string());
    return tasks_[u.task].is_stack() ? image / ("page-" + std::to_string(u.page + 1)) : image;
}

// The image on standard input, read no further than its file declares,
// its header checked as a file's is before the rest is read, and never
// more of it held than the memory available (stream_input.h).
void DenoisePlan::read_stdin(const Task& t) {
    if (::isatty(STDIN_FILENO))
        throw UsageProblem(
            "standard input is a terminal; pipe an image into it (wavedenoise denoise - < in.png) "
            "or name a file");
    // If the free memory cannot be told, the limit is 2^34 bytes, which is 16 GiB. The header
    // check gets 0 as memory held because the bytes are still to come; the job checks again with
    // their full size.
    const std::uint64_t limit = platform::memory_available().value_or(std::uint64_t{1} << 34);
    stdin_bytes_ = image::read_image_stream(STDIN_FILENO, stdin_name, limit, header_check(t, 0));
}

// Builds the test that the image layer calls with a header's size; it throws Refused if the image
// is too small or too large to denoise. The function refers to the plan and to t, so both must
// outlive it. held is memory in use beside the decoded image.
image::HeaderCheck DenoisePlan::header_check(const Task& t, std::uint64_t held) const {
    return [this, &t, held](const image::ImageHeader& h) {
        const core::Subject subject{in_quotes(t.input_shown), false, "-N "};
        // Asks whether the size can take the fewest levels the options allow, whereas the memory
        // estimate below assumes the most. An image is thus refused for its size only if no
        // permitted count fits.
        if (const std::string p = core::size_problem(subject, h.width, h.height, core::fewest_levels(o_.levels));
            !p.empty())
            throw Refused(p);
        core::Footprint f;
        f.width = h.width;
        f.height = h.height;
        // Grey conversion leaves at most one channel and an alpha channel, so RGBA counts as 2 and
        // a grey image stays at 1.
        f.channels = o_.grey ? std::min(h.channels, 2) : h.channels;
        f.levels = core::most_levels(o_.levels, h.width, h.height);
        f.trial_runs = o_.levels.is_automatic();
        f.held = h.decode_bytes + held;
        // The model's own memory comes on top, for at most three channels: an RGBA image counts as
        // 3 here although its footprint has 4.
        if (o_.noise != wavedenoise::NoiseModel::gaussian)
            f.held += core::noise_model_bytes(h.width, h.height, std::min(f.channels, 3));
        // The number of workers goes into the estimate because that many images can be in memory
        // together. It is already set when the constructor checks standard input.
        if (const std::string p = core::memory_problem(subject, f, workers_); !p.empty()) throw Refused(p);
    };
}

void DenoisePlan::share_out() {
    // The memory is shared out among the workers as the cores are.
    if (const auto m = platform::memory_available()) memory_share_ = std::max<std::uint64_t>(1, *m / workers_);
    // Worker processes share the cores (or the threads asked for) out
    // rather than each taking them all.
    const int cores = o_.threads > 0 ? o_.threads : thread_limit();
    // Whole division, but at least one thread each: 8 cores for 3 workers give 2, and 2 threads
    // for 4 workers give 1 rather than 0. A single worker without --threads keeps the limit it
    // has.
    if (o_.threads > 0 || workers_ > 1) set_thread_limit(std::max(1, cores / static_cast<int>(workers_)));
}

}  // namespace wd::cli
