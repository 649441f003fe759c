// wavedenoise denoise, what a run shows: in the parent, each image's
// messages and figures as it ends (above the batch's progress bar), the bar,
// the summary and the --report page put together; in a worker, the image's
// part of that page and the --compare side-by-side image.
#pragma once

#include <chrono>
#include <cstddef>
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

    // In the parent: the batch's bar (for several images on a terminal).
    void start();
    // In the parent, as each job of a single image ends: its messages and
    // figures (report.index is the job's number).
    void finished(const JobReport& report);
    // In the parent, as each page of a stack ends: its figures (with -v or
    // --reference) and the bar, which counts pages; its error, if any.
    void page_finished(const JobReport& report);
    // In the parent, once every page of stack `task` is over and its result
    // written (ok) or given up: the stack's notes, its line, and its part
    // of the page with every page's figures.
    void stack_finished(std::size_t task, bool ok, const std::string& error, const std::string& notes,
                        const std::vector<JobReport>& pages);
    // In the parent, after the run: the interrupt note, or the page and the
    // summary. Returns the exit status.
    int end(const PoolOutcome& outcome);

    // In a worker: the page's part for job j's image, and the side-by-side
    // image. Of a stack, only the first, the middle and the last page are
    // shown in full (the others in its table of figures).
    void show(std::size_t j, const image::Image& in, const image::Image& out, const DenoiseWatch& watch,
              const JobReport& r) const;

private:
    void tell_finished(const JobReport& r, std::size_t task);
    void count_unit(bool ok);
    void show_batch();
    bool write_report();

    const DenoisePlan& plan_;
    const DenoiseOptions& o_;
    std::unique_ptr<ReportParts> report_;  // with --report
    std::unique_ptr<ProgressLine> batch_line_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::size_t finished_count_ = 0, done_ = 0, failed_ = 0;              // images (a stack is one)
    std::size_t units_finished_ = 0, units_done_ = 0, units_failed_ = 0;  // jobs: images and pages
};

}  // namespace wd::cli
