// wavedenoise denoise, what a run shows: in the parent, each image's
// messages and figures as it ends (above the progress bar), the bar drawn
// from what the workers tell of their jobs, the summary and the --report
// page put together with the run's facts and a row per image; in a worker,
// the image's part of that page and the --compare side-by-side image.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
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

    // In the parent: the bar (on a terminal), its jobs weighed by their
    // pixels from their headers.
    void start();
    // In the parent, as a job tells how far it is, and now and then.
    void progress(std::size_t j, const JobProgress& p);
    void tick();
    // In the parent, as each job of a single image ends: its messages and
    // figures (report.index is the job's number).
    void finished(const JobReport& report);
    // In the parent, as each page of a stack ends: its figures (with -v or
    // --reference) and the bar, which counts pages; its error, if any.
    void page_finished(const JobReport& report);
    // A page not run, as its stack had failed already: counted, not told.
    void page_skipped(std::size_t job);
    // In the parent, once every page of stack `task` is over and its result
    // written (ok) or given up: the stack's notes, its line, and its part
    // of the page with every page's figures.
    void stack_finished(std::size_t task, bool ok, const std::string& error, const std::string& notes,
                        const std::vector<JobReport>& pages);
    // In the parent, after the run: the interrupt note, or the page and the
    // summary. Returns the exit status.
    int end(const PoolOutcome& outcome);

    // In a worker: the page's part for job j's image, and the side-by-side
    // image; ref is the image's reference (null without one). Of a stack,
    // only the first, the middle and the last page are shown in full (the
    // others in its table of figures). on_progress is told how far it is
    // (the share done, where the image under way ends).
    void show(std::size_t j, const image::Image& in, const image::Image& out, const image::Image* ref,
              const DenoiseWatch& watch, const JobReport& r,
              const std::function<void(double, double)>& on_progress) const;

private:
    void tell_finished(const JobReport& r, std::size_t task);
    void count_unit(bool ok);
    void show_bar(bool force);
    bool write_report();

    const DenoisePlan& plan_;
    const DenoiseOptions& o_;
    std::unique_ptr<ReportParts> report_;  // with --report
    std::unique_ptr<ProgressLine> line_;
    std::unique_ptr<RunProgress> run_;  // on a terminal
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string started_text_;
    std::size_t finished_count_ = 0, done_ = 0, failed_ = 0;              // images (a stack is one)
    std::size_t units_finished_ = 0, units_done_ = 0, units_failed_ = 0;  // jobs: images and pages
    std::vector<SummaryRow> rows_;                                        // with --report, one per image
};

}  // namespace wd::cli
