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
};

struct PoolOutcome {
    int signal = 0;        // the signal that interrupted the run, else 0
    bool aborted = false;  // a fatal report stopped the run
};

// Runs jobs 0..count-1 on up to `workers` processes (at least one). Must be
// called while the process has a single thread, since it forks.
PoolOutcome run_pool(std::size_t count, std::size_t workers, const PoolHooks& hooks);

// In a worker's run hook: from here until the job's report has reached the
// parent, a stop signal waits. Called before a job's result file is begun.
void keep_until_reported();

}  // namespace wd::cli
