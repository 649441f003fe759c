// Results to look at: the side-by-side image of --compare and the HTML page
// of --report.
//
// The page is one self-contained file: every image is inline (a base64 PNG),
// every chart an inline SVG, so it can be mailed or archived as it is. At
// the top, the run (its command line, version, date and time taken) and a
// summary of a row per image, failures first. For each image it shows the
// input, the result, the reference when there is one and the differences
// (result - input, result - reference), labelled, side by side with the same
// zoomed crop under each and a switch to see them at 1:1; the PSNR and SSIM
// figures; the noise estimate; and, for every level the library fitted, the
// histogram of the sample it fitted with the two Rayleigh laws drawn over
// it, with a note in plain words where a fit does not separate noise from
// edges.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/progress.h"
#include "apps/core/workdir.h"
#include "image.h"

namespace wd::cli {

// A square of the image shown enlarged: its top-left corner, its side and
// the enlargement.
struct Crop {
    std::size_t x = 0, y = 0, size = 0;
    int zoom = 1;
};

// The square of the plane with the most detail (the largest sum of gradient
// magnitudes), a quarter of the shorter side (16 to 128 pixels, no more than
// the image), enlarged to about 256 pixels.
Crop choose_crop(const image::Plane& luma);

// The panels (input, result, reference: images of one size) side by side,
// each with the crop marked, over the crop enlarged by nearest neighbour.
// Grey when every panel is grey, else RGB; alpha is dropped.
image::Image side_by_side(const std::vector<const image::Image*>& panels, const Crop& crop);

// The difference of two images of one size, a - b of their luma, as a grey
// image: mid-grey (128) is no difference, each grey level of difference
// `gain` levels brighter or darker (clamped to 0..255). The gain is the
// largest of 1, 2, 4 and 8 that keeps 99 % of the differences unclamped.
image::Image difference_image(const image::Image& a, const image::Image& b, int& gain);

// In plain words, what is wrong with a level's fit for telling noise from
// edges (empty when nothing is): the two laws nearly one, nearly all of the
// sample in one of them, or no fit at all.
std::string fit_problem(const LevelFit& fit);
// The summary's remark on a run's fits: "the fit of level 3 does not
// separate noise from edges" (empty when every fit does).
std::string fit_remarks(const std::vector<std::vector<LevelFit>>& fits);

// What the page shows of one image.
struct ImageReport {
    std::size_t index = 0;  // the input's place on the command line, for the page's links
    bool anchored = true;   // the link's target (not for a stack's pages: the stack is)
    std::string name;       // the input, as the user named it
    std::string output;     // the result's file, likewise
    const image::Image* input = nullptr;
    const image::Image* result = nullptr;
    const image::Image* reference = nullptr;  // null without --reference
    int levels = 0;
    double noise_sigma = -1.0;  // negative when not estimated
    std::string noise_model;    // a photon model's parameters ("poisson: gain 2, ..."), when one was used
    bool has_quality = false;
    double psnr_in = 0.0, ssim_in = 0.0, psnr_out = 0.0, ssim_out = 0.0;
    // The fits of each wavedenoise call (one per colour channel), level 1 first.
    std::vector<std::vector<LevelFit>> fits;
    // Told how far the section is as its images are encoded: the share
    // done and where the image under way ends.
    std::function<void(double, double)> on_progress;
};

// One image's row of the page's summary, from what the parent heard of it.
struct SummaryRow {
    std::size_t index = 0;
    std::string name;
    enum class Status { done, failed, not_run } status = Status::not_run;
    std::size_t width = 0, height = 0;  // 0 when the image was not read
    int levels = 0;
    bool automatic = false;  // the levels were chosen for the image
    double noise = -1.0;     // negative when not estimated
    bool has_quality = false;
    double psnr_in = 0.0, ssim_in = 0.0, psnr_out = 0.0, ssim_out = 0.0;
    double seconds = 0.0;
    std::string text;  // the error of a failed image, the remark of a done one
};

// What the page says of the run as a whole.
struct RunFacts {
    std::string command_line;  // as typed, quoted for a POSIX shell where needed
    std::string version;
    std::string started;  // local date and time
    double seconds = 0.0;
};

// The top of the page: the run's facts and the summary, a row per image,
// the failed ones first, then those not run, then the rest in input order.
std::string page_top(const RunFacts& facts, const std::vector<SummaryRow>& rows);

// The order of the images' sections: the failed ones first, then the rest
// in input order.
std::vector<std::size_t> section_order(const std::vector<SummaryRow>& rows);

// A command line's words as one line a POSIX shell reads back the same.
std::string shell_line(const std::vector<std::string>& words);

// The page's part for one image, and for one that failed.
std::string report_section(const ImageReport& r);
std::string failed_section(std::size_t index, const std::string& name, const std::string& error);

// What the page shows of a stack (a multi-page TIFF) besides the sections
// of a few of its pages: every page's figures in one table.
struct StackReport {
    std::size_t index = 0;  // the input's place on the command line, for the page's links
    struct Page {
        bool ok = false;
        std::string error;
        int levels = 0;
        double noise_sigma = -1.0;  // negative when not estimated
        std::string noise_model;    // the photon model's parameters, when one was used
        bool has_quality = false;
        double psnr_in = 0.0, ssim_in = 0.0, psnr_out = 0.0, ssim_out = 0.0;
        double seconds = 0.0;
    };
    std::string name, output;
    bool ok = false;
    std::string error;  // why the stack failed
    std::vector<Page> pages;
};

std::string stack_section(const StackReport& r);

// The page of a run, put together at the end from one part per image,
// each written to a file of its own as its image is done (by whichever
// process did it), so that a batch of large images is never held in memory.
// The parts live in a private folder under temp_root(), removed with the
// object.
class ReportParts {
public:
    explicit ReportParts(std::size_t images);
    ~ReportParts();
    ReportParts(const ReportParts&) = delete;
    ReportParts& operator=(const ReportParts&) = delete;

    // Image i's part, in one step: a reader sees the whole of it or nothing.
    void write(std::size_t i, std::string_view html) const;
    // The page: top, then the parts in the order given (images without a
    // part are left out), written in one step to target. Throws
    // image::ImageError.
    void write_page(const std::filesystem::path& target, std::string_view top,
                    const std::vector<std::size_t>& order) const;

private:
    std::filesystem::path part(std::size_t i) const;
    core::PrivateFolder folder_;
    std::size_t images_;
};

// The histogram of a fit's sample (as a density) with the noise law
// w p(v; s1) and the edge law (1 - w) p(v; x2) drawn over it, as an SVG.
std::string histogram_svg(const LevelFit& fit);

// Writes text to path in one step (a temporary renamed over it). Throws
// image::ImageError (unwritable) on failure, leaving path untouched.
void write_text_file(const std::filesystem::path& path, std::string_view text);

// An image as PNG file bytes (8-bit samples), and bytes as base64.
std::string png_bytes(const image::Image& img);
std::string base64(std::string_view bytes);

}  // namespace wd::cli
