// wavedenoise denoise, the job: one image in a worker process, start to
// finish, inside its working directory. It is read (its header checked
// first), made grey with --grey, its levels chosen, denoised through the
// core, measured against the reference, shown (the views' parts made in the
// worker) and written; what happened goes back to the parent as a JobReport.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "apps/cli/denoise_plan.h"
#include "apps/cli/denoise_views.h"
#include "apps/cli/worker_pool.h"
#include "apps/core/denoise_image.h"
#include "image.h"
#include "standin/loader/loader.h"

namespace wd::cli {

class DenoiseJob {
public:
    DenoiseJob(DenoisePlan& plan, const DenoiseViews& views) : plan_(plan), views_(views) {}

    // Image i in the working directory the parent prepared for it.
    JobReport run(std::size_t i, const std::string& workdir);

private:
    // The library, loaded once per worker on its first job.
    const LoadedLibrary& library();
    // The levels as given by -N, or chosen for the image (the reason and any
    // warning go into the report).
    int choose_levels(const LoadedLibrary& lib, const image::Image& img, const Task& t, JobReport& r) const;
    // What the levels decided came from, in the report.
    void tell_levels(const core::LevelsDecision& d, const image::Image& img, const Task& t, JobReport& r) const;

    DenoisePlan& plan_;
    const DenoiseViews& views_;
    std::unique_ptr<LoadedLibrary> lib_;
};

}  // namespace wd::cli
