// A pool of forked worker processes that run numbered jobs and report back
// to the parent through pipes.
//
// Jobs run in processes rather than threads because each one changes the
// current directory (see workdir.h), which is shared by all threads of a
// process. Each worker is forked once and runs jobs one after another; the
// parent hands out job numbers one at a time, so a slow job never holds up
// the rest. A worker that dies (a crash, a kill) fails its job and is
// replaced while jobs remain.
//
// SIGINT, SIGTERM and SIGHUP stop the run: the parent signals the workers,
// waits until every one has ended, releases the jobs in progress and returns
// the signal number. A worker takes those signals in a thread of its own
// (stop_signals.h) and ends only while no uninterrupted section is open; a
// job that has begun writing its result holds one until its report has
// reached the parent (keep_until_reported), so a result file is either
// complete and counted or never there.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>

namespace wd::cli {

struct JobReport {
    std::size_t index = 0;
    bool ok = false;
    // The worker cannot run jobs at all (the library does not load, say):
    // nothing more is handed out.
    bool fatal = false;
    double seconds = 0.0;
    // Full-reference quality of the input and of the result, when asked for.
    bool has_quality = false;
    double psnr_in = 0.0, ssim_in = 0.0, psnr_out = 0.0, ssim_out = 0.0;
    std::string error;
    // The worker died while it ran the job (error says how: "the worker
    // process was killed by signal 9 (Killed)"). Set in the parent only.
    bool worker_died = false;
    // The noise estimate (negative when not taken) and the levels used.
    double noise = -1.0;
    int levels = 0;
    // What the levels came from, for -v and --reference: "auto", "-N", ...
    std::string levels_reason;
    // With a photon noise model: its parameters ("poisson: gain 2, ...").
    std::string noise_model;
    double gain = 0.0, offset = 0.0, read_sigma = 0.0;  // of its first colour channel
    // Lines for stderr about a job that succeeded (notices, warnings).
    std::string notes;
    // The image as read (0 x 0 when it was not), and whether its levels
    // were chosen for it (-N auto or best) rather than given.
    std::size_t width = 0, height = 0;
    int channels = 0;
    bool levels_automatic = false;
    // What the --report summary says of a job that succeeded besides
    // "done": a reference missing or of another size, a level whose fit
    // does not separate noise from edges ("; " between them).
    std::string remark;
};

// Where a job in progress stands, as its worker tells the parent: the
// fraction done, the fraction at which the step under way ends (the bar may
// move toward it at the job's pace while no news comes) and what it is
// doing ("channel 2 of 3: levels fitted: 1 of 3"), and that in brief for a
// batch's line ("levels fitted: 1 of 3").
struct JobProgress {
    double fraction = 0.0, step_end = 0.0;
    std::string text, brief;
};

struct PoolHooks {
    // In the parent, before job i is handed out; what it returns goes to the
    // worker with the job (a worker is forked before most jobs are prepared,
    // so it cannot see what the parent did since). An exception fails the
    // job without running it; its message becomes the report's error.
    std::function<std::string(std::size_t)> prepare;
    // In a worker process, with the job's number and what prepare returned.
    // An exception fails the job with its message.
    std::function<JobReport(std::size_t, const std::string&)> run;
    // In the parent, once for every job that ran or failed to start.
    std::function<void(const JobReport&)> finished;
    // In the parent, after a prepared job is over (finished, its worker dead,
    // or the run interrupted) and its worker no longer touches its files.
    std::function<void(std::size_t)> release;
    // In the parent, for each report_progress() of job i's worker.
    std::function<void(std::size_t, const JobProgress&)> progress;
    // In the parent, about every tick_ms while jobs run (when set).
    std::function<void()> tick;
    int tick_ms = 100;
};

struct PoolOutcome {
    int signal = 0;        // the signal that interrupted the run, else 0
    bool aborted = false;  // a fatal report stopped the run
};

// Runs jobs 0..count-1 on up to `workers` processes (at least one). Must be
// called while the process has a single thread, since it forks.
PoolOutcome run_pool(std::size_t count, std::size_t workers, const PoolHooks& hooks);

// In a worker's run hook: tells the parent how far the job is. Cheap to
// call often: an update whose text is unchanged goes out at most every
// 50 ms.
void report_progress(const JobProgress& p);

// In a worker's run hook: from here until the job's report has reached the
// parent, a stop signal waits. Called before a job's result file is begun.
void keep_until_reported();

}  // namespace wd::cli
