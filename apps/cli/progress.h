// What the tool shows while it works: the stages of a denoising run as the
// host sees them through its calls by name, and a progress bar on a terminal.
//
// The library tells nothing of its progress, but every call it makes by name
// passes through the host: one wavedenoise call pads the image (padarray),
// transforms it (errargn at every level), takes the gradient angles (angle),
// fits a Rayleigh mixture at each level (imhist, then one fmincon call whose
// objective rayfit the host evaluates again and again), builds the masks (no
// call by name) and reconstructs the image (wkeep three times a level).
// DenoiseWatch follows those calls; it can also keep what each fit worked
// on, for the report: the sample and the noise parameter s1 the library
// saved in its exchange file, and the point fmincon returned.
//
// A job (one image in a worker) weighs its steps with JobMeter and tells
// the parent where it stands; the parent (RunProgress) weighs the jobs by
// their pixels and draws the one ProgressLine.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/worker_pool.h"
#include "standin/runtime/registry.h"

namespace wd::cli {

// One level's fit: the sample of normalised magnitudes, the noise law's
// squared scale s1, and the fitted edge law's squared scale x2 and noise
// weight w. The mixture is w p(v; s1) + (1 - w) p(v; x2) with the Rayleigh
// density p(v; q) = (v / q) exp(-v^2 / (2 q)).
struct LevelFit {
    int level = 0;
    double s1 = 0.0, x2 = 0.0, w = 0.0;
    std::vector<double> sample;
};

class DenoiseWatch : public CallObserver {
public:
    enum class Stage { waiting, transform, gradients, fitting, mask, reconstruction, done };

    struct State {
        int call = 0;         // the wavedenoise call under way, from 1 (a colour image makes one per channel)
        int calls = 1;        // how many are expected
        int levels = 0;       // N of the call under way
        int transformed = 0;  // levels of the forward transform begun
        int fitted = 0;       // levels fitted so far
        int evaluations = 0;  // objective evaluations of the fit under way
        int trimmed = 0;      // terms of the inverse transform done
        Stage stage = Stage::waiting;
    };

    // calls: the wavedenoise calls the run makes. With keep_fits, every
    // level's fit is read and kept (see fits()). on_change, when given, is
    // told of every change of state.
    DenoiseWatch(int calls, bool keep_fits, std::function<void(const State&)> on_change = {});

    const State& state() const { return state_; }
    // How far the whole run is, 0..1, the stages weighted by the time they
    // take; and where the step under way ends (the next point the calls
    // will show), at least fraction().
    double fraction() const;
    double step_end() const;
    // The same within the call under way.
    double call_fraction() const;
    double call_step_end() const;
    // "levels fitted: 2 of 3", "levels fitted: 3, mask", ... with the channel
    // when there are several; stage() without it.
    std::string describe() const;
    std::string stage() const;
    // The fits of each call, level 1 first; a level whose exchange file could
    // not be read is missing.
    const std::vector<std::vector<LevelFit>>& fits() const { return fits_; }

    void before_call(std::string_view name, int nrhs, mxArray* const prhs[]) override;
    void after_call(std::string_view name, int nlhs, mxArray* const plhs[], int nrhs, mxArray* const prhs[]) override;

private:
    void changed();
    void keep_fit(mxArray* const plhs[]);
    // The call's fraction at the start and at the end of the step under way.
    std::pair<double, double> call_span() const;

    State state_;
    bool keep_fits_;
    std::function<void(const State&)> on_change_;
    std::vector<std::vector<LevelFit>> fits_;
    int depth_ = 0;  // nesting of wavedenoise calls: only the outermost counts
};

// How far one image's job is, from its steps weighted by what each costs a
// pixel (measured at 2048 x 2048): reading, the noise estimate, the trial
// runs that choose the levels, the library's calls, the figures against the
// reference, the report's images and the write. What the job will do is
// refined as it becomes known; every change goes to `tell`.
class JobMeter {
public:
    enum class Step { read, estimate, choose, denoise, quality, views, write };
    struct Plan {
        int channels = 1;         // colour planes
        bool estimate = false;    // the noise is estimated
        std::vector<int> trials;  // the levels of each trial call
        int levels = 2;           // of the result's calls
        bool quality = false;     // PSNR and SSIM against a reference
        int view_images = 0;      // full-size images encoded for the report or the side-by-side image
    };

    explicit JobMeter(std::function<void(const JobProgress&)> tell) : tell_(std::move(tell)) {}

    Plan& plan() { return plan_; }
    // A step begins, saying what it does (and that in brief, when shorter).
    void begin(Step step, const std::string& text, const std::string& brief = "");
    // Within the step under way: the share of it done, where its part under
    // way ends (both 0..1) and what it is doing (in brief: the step's, when
    // not given).
    void within(double done, double part_end, const std::string& text, const std::string& brief = "");
    // The trial run k (from 0) of the levels' choice is at this point of its call.
    void trial(std::size_t k, const DenoiseWatch& watch);

    // The job's fraction now, and the costs behind it (per pixel).
    double fraction() const;
    double cost(Step step) const;

private:
    double before(Step step) const;
    double total() const;
    void send(double fraction, double step_end, const std::string& text, const std::string& brief) const;

    std::function<void(const JobProgress&)> tell_;
    Plan plan_;
    Step step_ = Step::read;
    std::string brief_;
    double done_ = 0.0;
};

// What the parent shows of a run's jobs: each one's last news, moved on at
// its own pace toward the end of its step while no news comes (never past
// 90 % of the way there), the jobs weighted by their pixels.
class RunProgress {
public:
    using Clock = std::chrono::steady_clock;
    // weights: each job's pixels (0 when unknown: the mean of the known).
    explicit RunProgress(std::vector<double> weights, Clock::time_point start = Clock::now());

    void update(std::size_t job, const JobProgress& p, Clock::time_point now = Clock::now());
    void finished(std::size_t job);

    // A job's fraction (0 before its first news), the run's, its elapsed
    // seconds and the jobs in progress with what each is doing (in brief,
    // or as the job said it).
    double job_fraction(std::size_t job, Clock::time_point now = Clock::now());
    double fraction(Clock::time_point now = Clock::now());
    double elapsed(Clock::time_point now = Clock::now()) const;
    double job_elapsed(std::size_t job, Clock::time_point now = Clock::now()) const;
    std::vector<std::pair<std::size_t, std::string>> in_progress(bool brief = true) const;

private:
    struct Job {
        bool started = false, finished = false;
        Clock::time_point start{}, news{};
        JobProgress last;
        double shown = 0.0;
    };
    std::vector<double> weights_;
    std::vector<Job> jobs_;
    Clock::time_point start_;
};

// One line at the foot of a terminal, redrawn in place:
// "[#########           ]  45%  elapsed 3 s, about 4 s left  camera.png: levels fitted: 2 of 3".
class ProgressLine {
public:
    // Draws on stream only when enabled (a terminal, not quiet).
    ProgressLine(std::FILE* stream, bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool enabled() const { return enabled_; }
    // Redraws with the fraction done and the text after the bar: at once
    // when the text or force says so, else at most every 50 ms.
    void show(double fraction, const std::string& text, bool force = false);
    // Takes the line off the screen, so that other output can follow; the
    // next show() draws it again.
    void clear();

private:
    std::FILE* stream_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::string text_;
};

// "12 s", "3 min 05 s", "1 h 02 min".
std::string duration_text(double seconds);

// "elapsed 12 s, about 8 s left": the time left from the pace so far, once
// there is a pace to tell (a fraction of at least 2 % after a second).
std::string time_text(double fraction, double elapsed_seconds);

// The line of a batch: "3 done, 1 failed of 10 images, elapsed 40 s, about
// 1 min 05 s left", fraction being the run's (by pixels); `what` the jobs
// counted ("images", "pages").
std::string batch_text(std::size_t done, std::size_t failed, std::size_t total, double fraction, double elapsed_seconds,
                       std::string_view what = "images");

}  // namespace wd::cli
