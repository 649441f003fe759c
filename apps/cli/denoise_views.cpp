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

std::string format_quality(const char* what, double psnr, double ssim) {
    char buf[96];
    if (std::isnan(ssim)) std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM   n/a", what, psnr);
    else std::snprintf(buf, sizeof buf, "%-7s PSNR %6.2f dB  SSIM %6.4f", what, psnr, ssim);
    return buf;
}

}  // namespace

DenoiseViews::DenoiseViews(const DenoisePlan& plan) : plan_(plan), o_(plan.options()) {
    if (!o_.report.empty()) {
        try {
            report_ = std::make_unique<ReportParts>(plan_.tasks().size());
        } catch (const std::runtime_error& e) {
            throw UsageProblem(std::string(e.what()) + "; set TMPDIR to a writable folder");
        }
    }
}

void DenoiseViews::start() {
    batch_line_ = std::make_unique<ProgressLine>(stderr, plan_.interactive() && plan_.tasks().size() > 1);
    started_ = std::chrono::steady_clock::now();
    show_batch();
}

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
    const std::size_t not_run = images - done_ - failed_;
    const bool reported = !report_ || write_report();
    if (!o_.quiet && (images > 1 || not_run > 0)) {
        if (not_run > 0) std::fprintf(stderr, "%zu done, %zu failed, %zu not run\n", done_, failed_, not_run);
        else std::fprintf(stderr, "%zu done, %zu failed\n", done_, failed_);
    }
    return failed_ == 0 && not_run == 0 && reported ? 0 : 1;
}

void DenoiseViews::finished(const JobReport& report) {
    JobReport r = report;
    // A worker that died could not say which image it was on.
    if (r.worker_died) r.error += " while denoising " + in_quotes(plan_.tasks()[r.index].input_shown);
    if (report_ && !r.ok) {
        try {
            report_->write(r.index, failed_section(plan_.tasks()[r.index].input_shown.string(), r.error));
        } catch (const image::ImageError&) {
            // The page then lacks the row; the error is printed below.
        }
    }
    if (batch_line_) batch_line_->clear();
    tell_finished(r);
    show_batch();
}

void DenoiseViews::tell_finished(const JobReport& r) {
    const Task& t = plan_.tasks()[r.index];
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

void DenoiseViews::show(const Task& t, const image::Image& in, const image::Image& out, const DenoiseWatch& watch,
                        const JobReport& r) const {
    const image::Image* ref = plan_.reference_image().empty() ? nullptr : &plan_.reference_image();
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
        image::write_image(plan_.compare_path(), both);
    }
}

void DenoiseViews::show_batch() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const std::size_t images = plan_.tasks().size();
    if (batch_line_)
        batch_line_->show(images == 0 ? 0.0 : static_cast<double>(finished_count_) / static_cast<double>(images),
                          batch_text(done_, failed_, images, elapsed), true);
}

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
