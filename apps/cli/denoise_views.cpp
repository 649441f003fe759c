/*
 * Tells the user how a run goes: a progress line, messages and figures per image or page, the
 * report page, the comparison image and the exit status. start() opens the progress line,
 * finished() takes whole images, page_finished() and then stack_finished() take stacks, and end()
 * closes the run. Two sets of counters are kept: units (images and single pages) drive the
 * progress line, while whole images, a stack being one, drive the summary and the exit status.
 * Code that prints clears the progress line first and draws it again afterwards.
 */
#include "apps/cli/denoise_views.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/cli/stop_signals.h"
#include "standin/platform/platform.h"

namespace wd::cli {

namespace {

// Builds the text from the back: the levels come first, then the sigma goes in front of them, then
// the noise model. A negative noise means there is no estimate and leaves the sigma out. With
// noise 4.2, three levels and no model it reads "sigma 4.20 (estimated); 3 levels (...)", the
// reason standing in the brackets.
std::string format_noise(const JobReport& r) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d %s (%s)", r.levels, r.levels == 1 ? "level" : "levels", r.levels_reason.c_str());
    std::string text = buf;
    if (r.noise >= 0.0) {
        std::snprintf(buf, sizeof buf, "sigma %.2f (estimated%s); ", r.noise,
                      r.noise_model.empty() ? "" : ", of the stabilised image");
        text = buf + text;
    }
    return r.noise_model.empty() ? text : r.noise_model + "; " + text;
}

// A NaN ssim means there is no figure and prints as n/a. The label is padded to seven characters,
// the length of "result:", so that the "input:" line above it has its numbers in the same columns.
std::string format_quality(const char* what, double psnr, double ssim) {
    char buf[96];
    if (std::isnan(ssim)) std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM   n/a", what, psnr);
    else std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM %6.4f", what, psnr, ssim);
    return buf;
}

}  // namespace

// Keeps references to the plan and its options, so the plan must outlive this object. The number
// of report parts is fixed here, from the plan's count.
DenoiseViews::DenoiseViews(const DenoisePlan& plan) : plan_(plan), o_(plan.options()) {
    if (!o_.report.empty()) {
        try {
            report_ = std::make_unique<ReportParts>(plan_.report_parts());
        } catch (const std::runtime_error& e) {
            throw UsageProblem(std::string(e.what()) + "; set TMPDIR to a writable folder");
        }
    }
}

void DenoiseViews::start() {
    batch_line_ = std::make_unique<ProgressLine>(stderr, plan_.interactive() && plan_.units().size() > 1);
    // Set before the first drawing, because show_batch() measures the elapsed time from it.
    started_ = std::chrono::steady_clock::now();
    show_batch();
}

// Returns the exit status. An interrupted run gives 128 plus the signal's number, the shell's
// convention (130 for SIGINT, which is 2), and writes no report page. Otherwise the status is 0
// only if no image failed, none was left out and the report page, when asked for, was written.
int DenoiseViews::end(const PoolOutcome& outcome) {
    batch_line_.reset();
    const std::size_t images = plan_.tasks().size();
    if (outcome.signal != 0) {
        if (!o_.quiet) {
            const std::string done = done_ == 0 ? std::string("before any image was done")
                                                : "after " + std::to_string(done_) + " of " + std::to_string(images) +
                                                      (images == 1 ? " image was done" : " images were done");
            std::fprintf(stderr, "wavedenoise: interrupted (%s) %s; no partial output was left\n",
                         stop_signal_name(outcome.signal), done.c_str());
        }
        return 128 + outcome.signal;
    }
    // Images that neither succeeded nor failed: of five with three done and one failed, one was
    // not run, which is enough for the summary line and a status of 1.
    const std::size_t not_run = images - done_ - failed_;
    const bool reported = !report_ || write_report();
    if (!o_.quiet && (images > 1 || not_run > 0)) {
        if (not_run > 0) std::fprintf(stderr, "%zu done, %zu failed, %zu not run\n", done_, failed_, not_run);
        else std::fprintf(stderr, "%zu done, %zu failed\n", done_, failed_);
    }
    return failed_ == 0 && not_run == 0 && reported ? 0 : 1;
}

// For a job that is a whole image. It works on a copy of the report because the error text may be
// extended. The report part of a failed image is written here, while show() writes that of a
// successful one.
void DenoiseViews::finished(const JobReport& report) {
    JobReport r = report;
    const std::size_t task = plan_.units()[r.index].task;
    // A worker that died could not say which image it was on.
    if (r.worker_died) r.error += " while denoising " + in_quotes(plan_.tasks()[task].input_shown);
    if (report_ && !r.ok) {
        try {
            report_->write(plan_.report_part(r.index),
                           failed_section(plan_.tasks()[task].input_shown.string(), r.error));
        } catch (const image::ImageError&) {
            // The page then lacks the row; the error is printed below.
        }
    }
    if (batch_line_) batch_line_->clear();
    count_unit(r.ok);
    tell_finished(r, task);
    show_batch();
}

void DenoiseViews::count_unit(bool ok) {
    ++units_finished_;
    ++(ok ? units_done_ : units_failed_);
}

// A page moves the unit counters only; done_ and failed_ wait for stack_finished(), so that a
// stack of 100 pages counts as one image in the summary.
void DenoiseViews::page_finished(const JobReport& report) {
    const Unit& u = plan_.units()[report.index];
    const Task& t = plan_.tasks()[u.task];
    if (batch_line_) batch_line_->clear();
    count_unit(report.ok);
    if (!report.ok) {
        print_error(report.error + (report.worker_died ? " while denoising " + t.shown_page(u.page) : ""));
    } else {
        const std::string name = t.input_shown.string() + " page " + std::to_string(u.page + 1);
        if (o_.verbose) std::fprintf(stderr, "%s: noise %s\n", name.c_str(), format_noise(report).c_str());
        if (report.has_quality) {
            const std::string prefix = name + ": ";
            std::fprintf(plan_.figures(), "%snoise:  %s\n%s%s\n%s%s\n", prefix.c_str(), format_noise(report).c_str(),
                         prefix.c_str(), format_quality("input:", report.psnr_in, report.ssim_in).c_str(),
                         prefix.c_str(), format_quality("result:", report.psnr_out, report.ssim_out).c_str());
            // Standard output is held back in blocks when it goes to a pipe or a file; the flush
            // brings the figures out as the page ends.
            std::fflush(plan_.figures());
        }
    }
    show_batch();
}

// Closes a stack as one image, once its pages have ended. The entries of pages must be in page
// order, since they become the table's rows as they stand.
void DenoiseViews::stack_finished(std::size_t task, bool ok, const std::string& error, const std::string& notes,
                                  const std::vector<JobReport>& pages) {
    const Task& t = plan_.tasks()[task];
    if (batch_line_) batch_line_->clear();
    ++finished_count_;
    double seconds = 0.0;
    // The sum of the pages' own times, not the time that passed: four pages of 2 s give 8 s even
    // when two workers shared them.
    for (const JobReport& p : pages) seconds += p.seconds;
    if (report_) {
        StackReport page;
        page.name = t.input_shown.string();
        page.output = t.output_shown.string();
        page.ok = ok;
        page.error = error;
        for (std::size_t k = 0; k < pages.size(); ++k) {
            const JobReport& p = pages[k];
            StackReport::Page row;
            row.ok = p.ok;
            row.error = p.error;
            row.levels = p.levels;
            row.noise_sigma = p.noise;
            row.noise_model = p.noise_model;
            row.has_quality = p.has_quality;
            row.psnr_in = p.psnr_in;
            row.ssim_in = p.ssim_in;
            row.psnr_out = p.psnr_out;
            row.ssim_out = p.ssim_out;
            row.seconds = p.seconds;
            page.pages.push_back(row);
        }
        try {
            report_->write(plan_.stack_part(task), stack_section(page));
        } catch (const image::ImageError&) {
            // The page then lacks the stack's table; the outcome is printed below.
        }
    }
    if (!ok) {
        ++failed_;
        if (!error.empty()) print_error(error);
    } else {
        ++done_;
        std::fputs(notes.c_str(), stderr);
        if (plan_.interactive())
            std::fprintf(stderr, "[%zu/%zu] %s -> %s  %zu pages, %.2f s\n", finished_count_, plan_.tasks().size(),
                         t.input_shown.c_str(), t.output_shown.c_str(), pages.size(), seconds);
    }
    show_batch();
}

// The order matters for the line in brackets: finished_count_ goes up first, for failures too, so
// the number shown is the image's place in the order of ending, not in the order of input.
void DenoiseViews::tell_finished(const JobReport& r, std::size_t task) {
    const Task& t = plan_.tasks()[task];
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
        // The figures of a single image need no name before them; with several images the name
        // tells whose they are.
        const std::string prefix = plan_.tasks().size() > 1 ? t.input_shown.string() + ": " : "";
        std::fprintf(plan_.figures(), "%snoise:  %s\n%s%s\n%s%s\n", prefix.c_str(), format_noise(r).c_str(),
                     prefix.c_str(), format_quality("input:", r.psnr_in, r.ssim_in).c_str(), prefix.c_str(),
                     format_quality("result:", r.psnr_out, r.ssim_out).c_str());
        std::fflush(plan_.figures());
    }
    if (plan_.interactive())
        std::fprintf(stderr, "[%zu/%zu] %s -> %s  %.2f s\n", finished_count_, plan_.tasks().size(),
                     t.input_shown.c_str(), t.output_shown.c_str(), r.seconds);
}

// Writes the pictures of a successful job while both images are still in memory. A failed write is
// not caught here but goes to the caller, unlike the report writes in finished() and
// stack_finished().
void DenoiseViews::show(std::size_t j, const image::Image& in, const image::Image& out, const DenoiseWatch& watch,
                        const JobReport& r) const {
    const Unit& u = plan_.units()[j];
    const Task& t = plan_.tasks()[u.task];
    const image::Image* ref = plan_.reference_image().empty() ? nullptr : &plan_.reference_image();
    // A stack shows its first, middle and last page: pages 1, 51 and 100 of 100. With two pages
    // the middle is also the last, and both are shown.
    const bool shown = !t.is_stack() || u.page == 0 || u.page == t.pages / 2 || u.page + 1 == t.pages;
    if (!o_.report.empty() && shown) {
        ImageReport page;
        page.name = t.input_shown.string() +
                    (t.is_stack() ? ", page " + std::to_string(u.page + 1) + " of " + std::to_string(t.pages) : "");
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
        report_->write(plan_.report_part(j), report_section(page));
    }
    if (!o_.compare.empty()) {
        std::vector<const image::Image*> panels{&in, &out};
        if (ref) panels.push_back(ref);
        // The crop is chosen from the result's luma and used for all panels, so that they show the
        // same spot side by side.
        const image::Image both = side_by_side(panels, choose_crop(image::luma_plane(out)));
        // Made after the panels are composed and kept to the end of the block, so it spans the
        // file's writing and not the slower work before it.
        const platform::UninterruptedSection section;
        image::write_image(plan_.compare_path(), both);
    }
}

// Does nothing before start() and after end(), when there is no progress line. Failed units count
// as finished, so three of four ended gives 0.75 whatever their outcome. The check for zero units
// avoids a division by zero.
void DenoiseViews::show_batch() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const std::size_t units = plan_.units().size();
    if (batch_line_)
        batch_line_->show(
            units == 0 ? 0.0 : static_cast<double>(units_finished_) / static_cast<double>(units),
            batch_text(units_done_, units_failed_, units, elapsed, plan_.has_stacks() ? "pages" : "images"), true);
}

// Needs report_ to be set, which end() checks first. A failure is printed and returned as false,
// so that the run ends with status 1 even when the images themselves succeeded.
bool DenoiseViews::write_report() {
    try {
        report_->write_page(plan_.report_path());
    } catch (const image::ImageError& e) {
        print_error(std::string(e.what()) + " (the --report page)");
        return false;
    }
    return true;
}

}  // namespace wd::cli
