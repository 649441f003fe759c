// wavedenoise denoise, the plan of a run: everything known and checked
// before any image is touched. The options; each input's task (where its
// result goes, in which format, or what makes it fail at once); one check
// that no output is an input and no two outputs are one file; the library
// file, the reference image, the working-directory folder, standard input
// (read with a bound); and the workers' shares of the memory and the cores.
// The job (denoise_job.h) and the views (denoise_views.h) work from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image.h"
#include "image_io.h"
#include "wavedenoise/options.hpp"

namespace wd::cli {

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
    wavedenoise::NoiseModel noise = wavedenoise::NoiseModel::gaussian;
    std::optional<double> gain, offset, read_sigma;  // the photon models' parameters, when given

    // The core's options of one image.
    wavedenoise::Options core_options() const;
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

std::string in_quotes(const std::filesystem::path& p);

void print_error(const std::string& message);

// "-" names standard input or output.
inline constexpr const char* stdin_name = "<stdin>";
inline constexpr const char* stdout_name = "<stdout>";

// The --format names and the extension each writes as.
const std::map<std::string, std::string>& stdout_formats();

// The --format name a mistyped one is near ("pgn": "png"); none for a word
// far from all, or the name of a format of its own (gif, bmp, webp, ...).
std::optional<std::string> meant_format(const std::string& word);

struct Task {
    std::filesystem::path input, input_shown;  // absolute; as the user named it
    std::filesystem::path output, output_shown;
    bool from_stdin = false, to_stdout = false;
    image::Format format = image::Format::png;
    std::string problem;            // known before the run: the job fails at once
    std::filesystem::path workdir;  // set when the job is prepared (of a single image)
    // A multi-page TIFF (a stack) has several pages, each a job of its own;
    // its result is put together from the pages' files in `pages_folder`
    // (made by the parent before the workers start).
    std::size_t pages = 1;
    std::filesystem::path pages_folder;
    bool is_stack() const { return pages > 1; }
    // Where the worker writes page k of a stack.
    std::filesystem::path page_file(std::size_t k) const {
        return pages_folder / ("page-" + std::to_string(k + 1) + ".tif");
    }
    // "'stack.tif' page 3 of 100", or the input's name in quotes.
    std::string shown_page(std::size_t k) const;
};

// One job of the run: an image, or one page of a stack.
struct Unit {
    std::size_t task = 0;
    std::size_t page = 0;
};

// Says the same thing with the paths the user typed: the workers see only
// absolute ones.
std::string as_shown(std::string message, const Task& t);

class DenoisePlan {
public:
    // Makes and checks the plan. Throws UsageProblem (a mistake of the user's,
    // said with what to do), image::ImageError or Refused (standard input's
    // image refused from its header).
    explicit DenoisePlan(const DenoiseOptions& o);

    const DenoiseOptions& options() const { return o_; }
    std::vector<Task>& tasks() { return tasks_; }
    const std::vector<Task>& tasks() const { return tasks_; }
    // The jobs, in order: each image, and each page of each stack.
    const std::vector<Unit>& units() const { return units_; }
    bool has_stacks() const { return units_.size() != tasks_.size(); }
    // The --report page's parts: one per image, and for a stack one for its
    // pages' figures followed by one for each of its pages.
    std::size_t report_parts() const { return report_parts_; }
    std::size_t report_part(std::size_t unit) const { return unit_part_[unit]; }
    std::size_t stack_part(std::size_t task) const { return task_part_[task]; }
    const std::filesystem::path& library() const { return library_; }
    // With --reference: its luma and the image itself (empty without).
    const image::Plane& reference() const { return reference_; }
    const image::Image& reference_image() const { return reference_image_; }
    const std::filesystem::path& report_path() const { return report_path_; }
    const std::filesystem::path& compare_path() const { return compare_path_; }
    // --workdir made absolute (empty without), and job j's folder in it.
    const std::filesystem::path& workdir_root() const { return workdir_root_; }
    std::filesystem::path kept_workdir(std::size_t j) const;
    // The progress bar and per-image lines are drawn (stderr is a terminal).
    bool interactive() const { return interactive_; }
    // Where --reference's figures go: stdout, or stderr when it carries the image.
    std::FILE* figures() const { return figures_; }
    // The file read from standard input, until it is decoded.
    std::string& stdin_bytes() { return stdin_bytes_; }

    // What is checked from an image's header, before its pixels take any
    // memory: its size for the levels given, or for the fewest and the most
    // that automatic levels choose, and the memory of a worker's share for
    // the call, the decoded image and `held` bytes of its file besides.
    image::HeaderCheck header_check(const Task& t, std::uint64_t held) const;

    // The worker processes of the run, and each one's share of the memory
    // (0 when unknown) and of the cores, taken once before any of them uses
    // some: call it just before the workers start.
    void share_out();
    std::size_t workers() const { return workers_; }
    std::uint64_t memory_share() const { return memory_share_; }

private:
    void check_views();
    void check_plan() const;
    void read_stdin(const Task& t);
    void plan_units();

    const DenoiseOptions& o_;
    std::filesystem::path library_;
    std::vector<Task> tasks_;
    std::vector<Unit> units_;
    std::size_t report_parts_ = 0;
    std::vector<std::size_t> unit_part_, task_part_;
    image::Plane reference_;
    image::Image reference_image_;
    std::filesystem::path report_path_, compare_path_;
    std::filesystem::path workdir_root_;
    bool interactive_ = false;
    std::FILE* figures_ = stdout;
    std::string stdin_bytes_;
    std::size_t workers_ = 1;
    std::uint64_t memory_share_ = 0;
};

}  // namespace wd::cli
