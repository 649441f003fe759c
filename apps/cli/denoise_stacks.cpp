/*
 * Puts the pages of a stack back together while page jobs end in any order. The constructor gives
 * a stack its folder and per-page slots; page_finished then records a job's report, passes it to
 * the views and lets append_ready move on as far as the pages in hand allow. The first failure
 * sets the stack's error, which stops further appending and makes skip_reason answer for the pages
 * still waiting.
 */
#include "apps/cli/denoise_stacks.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace wd::cli {

namespace fs = std::filesystem;

DenoiseStacks::DenoiseStacks(DenoisePlan& plan, DenoiseViews& views) : plan_(plan), views_(views) {
    for (std::size_t i = 0; i < plan_.tasks().size(); ++i) {
        Task& t = plan_.tasks()[i];
        if (!t.is_stack()) continue;
        Stack s;
        try {
            s.folder = core::PrivateFolder(core::temp_root());
        } catch (const std::runtime_error& e) {
            throw UsageProblem(std::string(e.what()) + "; set TMPDIR to a writable folder");
        }
        t.pages_folder = s.folder.path();
        s.over.assign(t.pages, 0);
        s.pages.resize(t.pages);
        stacks_.emplace(i, std::move(s));
    }
}

// An image that is no stack has no entry in stacks_, so it gets the empty answer. page_finished
// recognises a skipped page by the opening words "not denoised: ", so the two texts must change
// together.
std::string DenoiseStacks::skip_reason(std::size_t job) const {
    const Unit& u = plan_.units()[job];
    const auto it = stacks_.find(u.task);
    if (it == stacks_.end() || it->second.error.empty()) return {};
    return "not denoised: the stack " + in_quotes(plan_.tasks()[u.task].input_shown) + " failed already";
}

void DenoiseStacks::page_finished(const JobReport& report) {
    const Unit& u = plan_.units()[report.index];
    const Task& t = plan_.tasks()[u.task];
    Stack& s = stacks_.at(u.task);
    const bool skipped = !report.ok && !s.error.empty() && report.error.starts_with("not denoised: ");
    if (!skipped) views_.page_finished(report);
    s.over[u.page] = 1;
    s.pages[u.page] = report;
    ++s.ended;
    if (!report.ok && s.error.empty()) {
        s.error = in_quotes(t.output_shown) + " was not written: page " + std::to_string(u.page + 1) + " of " +
                  std::to_string(t.pages) + " of " + in_quotes(t.input_shown) + " failed";
        s.writer.reset();  // nothing is left at the target
    }
    if (report.ok) {
        std::istringstream lines(report.notes);
        for (std::string line; std::getline(lines, line);)
            if (s.note_lines.insert(line).second) s.notes += line + "\n";
    }
    // Runs before the end check, so that a failed append or commit is already in s.error when the
    // views hear the outcome.
    if (s.error.empty()) append_ready(u.task, s);
    if (s.ended < t.pages) return;
    views_.stack_finished(u.task, s.error.empty(), s.error, s.notes, s.pages);
    s.writer.reset();
    s.folder.remove();
}

// The pages whose turn it is, appended to the result in order; the last
// commits it.
void DenoiseStacks::append_ready(std::size_t task, Stack& s) {
    const Task& t = plan_.tasks()[task];
    try {
        // With four pages, if page 3 ends first nothing is appended; page 1 then goes in alone,
        // and page 2 brings page 3 with it, leaving next at 3.
        while (s.next < t.pages && s.over[s.next] && s.pages[s.next].ok) {
            if (!s.writer) s.writer = std::make_unique<image::StackWriter>(t.output, t.pages);
            const fs::path page = t.page_file(s.next);
            s.writer->add_copy(page);
            std::error_code ec;
            fs::remove(page, ec);
            ++s.next;
        }
        if (s.next == t.pages) {
            s.writer->commit();
            s.writer.reset();
        }
    } catch (const image::ImageError& e) {
        s.error = as_shown(e.what(), t);
        s.writer.reset();
    }
}

}  // namespace wd::cli
