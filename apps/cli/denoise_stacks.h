// wavedenoise denoise, the stacks of a run: a multi-page TIFF's pages go to
// the workers as jobs of their own, each worker writes its page to a file
// of the stack's private folder, and the parent appends the pages to the
// result in order as they arrive (a page that comes early waits on disk),
// so that neither the parent nor any worker holds more than one page. The
// result is committed once its last page is in, and given up (nothing left
// at the target) when a page fails or the run is interrupted.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/cli/denoise_plan.h"
#include "apps/cli/denoise_views.h"
#include "apps/cli/worker_pool.h"
#include "apps/core/workdir.h"
#include "image_io.h"

namespace wd::cli {

class DenoiseStacks {
public:
    // Makes each stack's private folder (under the working directories'
    // root) and names it in the plan's tasks: call before the workers start.
    // Throws UsageProblem when a folder cannot be made.
    DenoiseStacks(DenoisePlan& plan, DenoiseViews& views);

    // In the parent, for a job that is a page of a stack: whether one
    // before it failed, so that it need not run (the reason, else empty).
    std::string skip_reason(std::size_t job) const;
    // In the parent, as a job that is a page of a stack ends.
    void page_finished(const JobReport& report);

private:
    struct Stack {
        core::PrivateFolder folder;
        std::unique_ptr<image::StackWriter> writer;
        std::vector<char> over;  // per page: its job has ended
        std::vector<JobReport> pages;
        std::size_t next = 0;   // the first page not yet appended
        std::size_t ended = 0;  // pages whose job has ended
        std::string error;      // the first failure: the stack is given up
        std::string notes;      // the pages' notes, each line once
        std::set<std::string> note_lines;
    };
    void append_ready(std::size_t task, Stack& s);

    DenoisePlan& plan_;
    DenoiseViews& views_;
    std::map<std::size_t, Stack> stacks_;  // by task
};

}  // namespace wd::cli
