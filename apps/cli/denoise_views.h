// wavedenoise denoise, what a run shows: in the parent, each image's
// messages and figures as it ends (above the batch's progress bar), the bar,
// the summary and the --report page put together; in a worker, the image's
// part of that page and the --compare side-by-side image.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "apps/cli/denoise_plan.h"
#include "apps/cli/progress.h"
#include "apps/cli/report.h"
#include "apps/cli/worker_pool.h"
#include "image.h"

namespace wd::cli {

class DenoiseViews {
public:
    // Makes the page's private folder with --report. Throws UsageProblem.
    explicit DenoiseViews(const DenoisePlan& plan);

    // In the parent: the bar (on a terminal), its images weighed by their
    // pixels from their headers.
    void start();
    // In the parent, as a job tells how far it is, and now and then.
    void progress(std::size_t i, const JobProgress& p);
    void tick();
    // In the parent, as each job ends: its messages and figures.
    void finished(const JobReport& report);
    // In the parent, after the run: the interrupt note, or the page and the
    // summary. Returns the exit status.
    int end(const PoolOutcome& outcome);

    // In a worker: the page's part for this image, and the side-by-side
    // image; ref is the image's reference (null without one). on_progress
    // is told how far it is (the share done, where the image under way ends).
    void show(const Task& t, const image::Image& in, const image::Image& out, const image::Image* ref,
              const DenoiseWatch& watch, const JobReport& r,
              const std::function<void(double, double)>& on_progress) const;

private:
    void tell_finished(const JobReport& r);
    void show_bar(bool force);
    bool write_report();

    const DenoisePlan& plan_;
    const DenoiseOptions& o_;
    std::unique_ptr<ReportParts> report_;  // with --report
    std::unique_ptr<ProgressLine> line_;
    std::unique_ptr<RunProgress> run_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string started_text_;
    std::size_t finished_count_ = 0, done_ = 0, failed_ = 0;
    std::vector<SummaryRow> rows_;  // with --report
};

}  // namespace wd::cli
