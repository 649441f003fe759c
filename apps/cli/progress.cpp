#include "apps/cli/progress.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <sys/ioctl.h>
#include <unistd.h>

#include "standin/runtime/array.h"
#include "standin/runtime/matfile.h"
#include "standin/runtime/services.h"

namespace wd::cli {

namespace {

// Shares of one wavedenoise call's time by step, measured on 2048 x 2048
// images with 3 levels: each level of the forward transform; the gradient
// magnitudes, which follow the last level unseen (no call by name between
// them); the angles (where the run-time computes what it kept pending);
// the fits; the mask; the reconstruction and the conversion to 8 bits.
constexpr double share_transform = 0.17;
constexpr double share_magnitudes = 0.08;
constexpr double share_angles = 0.16;
constexpr double share_fits = 0.19;
constexpr double share_mask = 0.26;
constexpr double share_reconstruction = 0.14;
constexpr double share_sum =
    share_transform + share_magnitudes + share_angles + share_fits + share_mask + share_reconstruction;
static_assert(share_sum > 1.0 - 1e-12 && share_sum < 1.0 + 1e-12);

// The inverse transform trims three terms at every level, in this share of
// the reconstruction's time.
constexpr int trims_per_level = 3;
constexpr double share_trims = 0.55;

// A fit takes about this many evaluations of its objective.
constexpr double evaluations_per_fit = 60.0;

// What a job's steps cost per pixel, in the time of a library call's level
// (about 90 ns a pixel on one core), measured at 2048 x 2048: a PNG read;
// the noise estimate of a colour plane; a library call per plane, per level
// and one more; PSNR and SSIM of the input and of the result; an image drawn
// and encoded for the page; the result's write.
constexpr double cost_read = 12.0;
constexpr double cost_estimate = 45.0;
constexpr double cost_call_level = 88.0;
constexpr double cost_quality = 260.0;
constexpr double cost_view_image = 55.0;
constexpr double cost_write = 20.0;

bool one_value(const mxArray* a, double& v) {
    if (!a || is_marker(a) || a->numel() < 1 || a->complex() || a->cls != mxDOUBLE_CLASS) return false;
    v = wd::real_value(a, 0);
    return true;
}

}  // namespace

DenoiseWatch::DenoiseWatch(int calls, bool keep_fits, std::function<void(const State&)> on_change)
    : keep_fits_(keep_fits), on_change_(std::move(on_change)) {
    state_.calls = std::max(calls, 1);
}

std::pair<double, double> DenoiseWatch::call_span() const {
    const State& s = state_;
    const double levels = std::max(s.levels, 1);
    constexpr double gradients = share_transform + share_magnitudes;
    constexpr double fits = gradients + share_angles;
    constexpr double mask = fits + share_fits;
    constexpr double reconstruction = mask + share_mask;
    switch (s.stage) {
        case Stage::waiting: return {0.0, 0.0};
        case Stage::transform: {
            // Level k is under way from its check of counts (errargn) on;
            // the last one runs on into the magnitudes. Before the first,
            // the image is only padded.
            if (s.transformed == 0) return {0.0, 0.0};
            const int k = std::clamp(s.transformed, 1, std::max(s.levels, 1));
            const double from = share_transform * (k - 1) / levels;
            return {from, k >= s.levels ? gradients : share_transform * k / levels};
        }
        case Stage::gradients: return {gradients, fits};
        case Stage::fitting: {
            const double step = share_fits / levels;
            const double from = fits + step * s.fitted;
            return {from + step * std::min(s.evaluations / evaluations_per_fit, 0.95), from + step};
        }
        case Stage::mask: return {mask, reconstruction};
        case Stage::reconstruction: {
            // The trims take a little more than half of the stage; after
            // the last one, the result is cut out and made 8-bit.
            const double trims = trims_per_level * levels, span = share_trims * share_reconstruction;
            const int done = std::min(s.trimmed - 1, static_cast<int>(trims));
            return {reconstruction + span * done / trims,
                    s.trimmed >= trims ? 1.0 : reconstruction + span * (done + 1) / trims};
        }
        case Stage::done: return {1.0, 1.0};
    }
    return {0.0, 0.0};
}

double DenoiseWatch::call_fraction() const { return call_span().first; }

double DenoiseWatch::call_step_end() const { return std::max(call_span().second, call_span().first); }

double DenoiseWatch::fraction() const {
    const double done_calls = std::max(state_.call - 1, 0);
    return std::clamp((done_calls + call_fraction()) / state_.calls, 0.0, 1.0);
}

double DenoiseWatch::step_end() const {
    const double done_calls = std::max(state_.call - 1, 0);
    return std::clamp((done_calls + call_step_end()) / state_.calls, 0.0, 1.0);
}

std::string DenoiseWatch::stage() const {
    const State& s = state_;
    switch (s.stage) {
        case Stage::waiting: return "starting";
        case Stage::transform:
            return "transform: " + std::to_string(s.transformed) + " of " + std::to_string(s.levels) + " levels";
        case Stage::gradients: return "gradients";
        case Stage::fitting: return "levels fitted: " + std::to_string(s.fitted) + " of " + std::to_string(s.levels);
        case Stage::mask: return "levels fitted: " + std::to_string(s.levels) + ", mask";
        case Stage::reconstruction: return "levels fitted: " + std::to_string(s.levels) + ", reconstruction";
        case Stage::done: return "done";
    }
    return {};
}

std::string DenoiseWatch::describe() const {
    const State& s = state_;
    if (s.calls > 1 && s.call > 0)
        return "channel " + std::to_string(s.call) + " of " + std::to_string(s.calls) + ": " + stage();
    return stage();
}

void DenoiseWatch::changed() {
    if (on_change_) on_change_(state_);
}

void DenoiseWatch::before_call(std::string_view name, int nrhs, mxArray* const prhs[]) {
    if (name == "wavedenoise") {
        if (depth_++ > 0) return;
        ++state_.call;
        double n = 0.0;
        state_.levels = nrhs >= 2 && one_value(prhs[1], n) && n >= 0 && n < 64 ? static_cast<int>(n) : 0;
        state_.transformed = 0;
        state_.fitted = 0;
        state_.evaluations = 0;
        state_.trimmed = 0;
        state_.stage = state_.levels > 0 ? Stage::transform : Stage::mask;
        if (keep_fits_) fits_.emplace_back();
        changed();
        return;
    }
    if (depth_ == 0) return;
    // Each level of the forward transform checks its counts (errargn); the
    // gradient angles come next (angle), then each level's histogram and fit
    // (imhist ... fmincon). The first wkeep after the last fit is the
    // inverse transform's.
    const Stage was = state_.stage;
    if (name == "errargn" && was == Stage::transform) {
        ++state_.transformed;
    } else if (name == "angle" && was == Stage::transform) {
        state_.stage = Stage::gradients;
    } else if (name == "imhist" && was == Stage::gradients) {
        state_.stage = Stage::fitting;
    } else if (name == "rayfit" && was == Stage::fitting) {
        ++state_.evaluations;
    } else if (name == "wkeep" && (was == Stage::mask || was == Stage::reconstruction)) {
        state_.stage = Stage::reconstruction;
        ++state_.trimmed;
    } else {
        return;
    }
    changed();
}

void DenoiseWatch::after_call(std::string_view name, int, mxArray* const plhs[], int, mxArray* const[]) {
    if (name == "wavedenoise") {
        if (--depth_ > 0) return;
        state_.stage = Stage::done;
        changed();
        return;
    }
    if (depth_ == 0 || name != "fmincon" || state_.stage != Stage::fitting) return;
    if (keep_fits_) keep_fit(plhs);
    ++state_.fitted;
    state_.evaluations = 0;
    if (state_.fitted >= state_.levels) state_.stage = Stage::mask;
    changed();
}

// The exchange file still holds what this fit worked on: the library
// rewrites it only before the next level's fit.
void DenoiseWatch::keep_fit(mxArray* const plhs[]) {
    LevelFit f;
    f.level = state_.fitted + 1;
    const mxArray* point = plhs ? plhs[0] : nullptr;
    if (!point || is_marker(point) || point->numel() < 2 || point->complex() || point->cls != mxDOUBLE_CLASS) return;
    f.x2 = wd::real_value(point, 0);
    f.w = wd::real_value(point, 1);
    try {
        std::vector<mxArray*> vars = load_mat_named(in_current_folder(mat_file_name("minimiza2")), {"vv", "s1"});
        const Owned vv = hold(vars[0]), s1 = hold(vars[1]);
        if (!one_value(s1.get(), f.s1) || !vv || vv->cls != mxDOUBLE_CLASS || vv->complex()) return;
        f.sample.resize(vv->numel());
        wd::read_real(vv.get(), 0, f.sample.size(), f.sample.data());
    } catch (const std::exception&) {
        return;  // the report does without this level
    }
    fits_.back().push_back(std::move(f));
}

double JobMeter::cost(Step step) const {
    const Plan& p = plan_;
    const double planes = std::max(p.channels, 1);
    switch (step) {
        case Step::read: return cost_read;
        case Step::estimate: return p.estimate ? cost_estimate * planes : 0.0;
        case Step::choose: {
            double c = 0.0;
            for (int n : p.trials) c += cost_call_level * (n + 1);
            return c;
        }
        case Step::denoise: return cost_call_level * (std::max(p.levels, 0) + 1) * planes;
        case Step::quality: return p.quality ? cost_quality : 0.0;
        case Step::views: return cost_view_image * p.view_images;
        case Step::write: return cost_write;
    }
    return 0.0;
}

double JobMeter::before(Step step) const {
    double c = 0.0;
    for (int s = 0; s < static_cast<int>(step); ++s) c += cost(static_cast<Step>(s));
    return c;
}

double JobMeter::total() const { return before(Step::write) + cost(Step::write); }

double JobMeter::fraction() const { return std::clamp((before(step_) + done_ * cost(step_)) / total(), 0.0, 1.0); }

void JobMeter::send(double fraction, double step_end, const std::string& text, const std::string& brief) const {
    if (tell_) tell_({fraction, std::max(step_end, fraction), text, brief});
}

void JobMeter::begin(Step step, const std::string& text, const std::string& brief) {
    step_ = step;
    done_ = 0.0;
    brief_ = brief.empty() ? text : brief;
    within(0.0, 1.0, text);
}

void JobMeter::within(double done, double part_end, const std::string& text, const std::string& brief) {
    done_ = std::clamp(done, 0.0, 1.0);
    const double t = total(), from = before(step_), c = cost(step_);
    send(fraction(), std::clamp((from + std::clamp(part_end, done_, 1.0) * c) / t, 0.0, 1.0), text,
         brief.empty() ? brief_ : brief);
}

void JobMeter::trial(std::size_t k, const DenoiseWatch& watch) {
    const std::vector<int>& calls = plan_.trials;
    if (k >= calls.size()) return;
    double before_k = 0.0, all = 0.0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const double c = calls[i] + 1.0;
        if (i < k) before_k += c;
        all += c;
    }
    const double c = calls[k] + 1.0;
    const std::string run = "run " + std::to_string(k + 1) + " of " + std::to_string(calls.size());
    within((before_k + c * watch.call_fraction()) / all, (before_k + c * watch.call_step_end()) / all,
           "choosing the levels, " + run + " (" + std::to_string(calls[k]) +
               (calls[k] == 1 ? " level): " : " levels): ") + watch.stage(),
           "choosing the levels, " + run);
}

RunProgress::RunProgress(std::vector<double> weights, Clock::time_point start)
    : weights_(std::move(weights)), jobs_(weights_.size()), start_(start) {
    double known = 0.0;
    std::size_t n = 0;
    for (double w : weights_)
        if (w > 0) {
            known += w;
            ++n;
        }
    const double mean = n > 0 ? known / static_cast<double>(n) : 1.0;
    for (double& w : weights_)
        if (!(w > 0)) w = mean;
}

void RunProgress::update(std::size_t job, const JobProgress& p, Clock::time_point now) {
    if (job >= jobs_.size()) return;
    Job& j = jobs_[job];
    if (!j.started) {
        j.started = true;
        j.start = now;
    }
    // Never back: a job whose plan grew says a smaller fraction for a while.
    j.shown = std::max(j.shown, std::clamp(p.fraction, 0.0, 1.0));
    j.last = p;
    j.last.fraction = j.shown;
    j.last.step_end = std::max(std::clamp(p.step_end, 0.0, 1.0), j.shown);
    j.news = now;
}

void RunProgress::finished(std::size_t job) {
    if (job >= jobs_.size()) return;
    jobs_[job].finished = true;
    jobs_[job].shown = 1.0;
}

double RunProgress::job_fraction(std::size_t job, Clock::time_point now) {
    if (job >= jobs_.size()) return 0.0;
    Job& j = jobs_[job];
    if (j.finished || !j.started) return j.shown;
    // The pace so far, fraction per second, carries the bar toward the end
    // of the step under way.
    const double ran = std::chrono::duration<double>(j.news - j.start).count();
    const double silent = std::chrono::duration<double>(now - j.news).count();
    if (ran > 0.0 && silent > 0.0) {
        const double pace = j.last.fraction / ran;
        const double room = 0.9 * (j.last.step_end - j.last.fraction);
        j.shown = std::max(j.shown, j.last.fraction + std::min(pace * silent, room));
    }
    return j.shown;
}

double RunProgress::fraction(Clock::time_point now) {
    double all = 0.0, done = 0.0;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        all += weights_[i];
        done += weights_[i] * job_fraction(i, now);
    }
    return all > 0 ? std::clamp(done / all, 0.0, 1.0) : 0.0;
}

double RunProgress::elapsed(Clock::time_point now) const { return std::chrono::duration<double>(now - start_).count(); }

double RunProgress::job_elapsed(std::size_t job, Clock::time_point now) const {
    if (job >= jobs_.size() || !jobs_[job].started) return 0.0;
    return std::chrono::duration<double>(now - jobs_[job].start).count();
}

std::vector<std::pair<std::size_t, std::string>> RunProgress::in_progress(bool brief) const {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (std::size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].started && !jobs_[i].finished)
            out.emplace_back(i, brief && !jobs_[i].last.brief.empty() ? jobs_[i].last.brief : jobs_[i].last.text);
    return out;
}

ProgressLine::ProgressLine(std::FILE* stream, bool enabled) : stream_(stream), enabled_(enabled && stream) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(double fraction, const std::string& text, bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && !force && text == text_ && now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    text_ = text;
    int columns = 80;
    winsize ws{};
    if (::ioctl(::fileno(stream_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
    const int bar = std::clamp(columns / 4, 10, 40);
    const double f = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(std::floor(f * bar + 1e-9));
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(bar - filled), ' ') + "] ";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(f * 100 + 1e-9)));
    line += percent;
    line += "  " + text;
    // The line must not wrap, or the next redraw starts a line too low.
    if (line.size() >= static_cast<std::size_t>(columns))
        line.resize(static_cast<std::size_t>(std::max(columns - 1, 0)));
    std::fprintf(stream_, "\r%s\033[K", line.c_str());
    std::fflush(stream_);
    drawn_ = true;
}

void ProgressLine::clear() {
    if (!enabled_ || !drawn_) return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
    drawn_ = false;
}

std::string duration_text(double seconds) {
    const long s = std::lround(std::max(seconds, 0.0));
    char buf[32];
    if (s < 60) std::snprintf(buf, sizeof buf, "%ld s", s);
    else if (s < 3600) std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
    return buf;
}

std::string time_text(double fraction, double elapsed_seconds) {
    std::string t = "elapsed " + duration_text(elapsed_seconds);
    if (fraction >= 0.02 && fraction < 1.0 && elapsed_seconds >= 1.0)
        t += ", about " + duration_text(elapsed_seconds * (1.0 - fraction) / fraction) + " left";
    return t;
}

std::string batch_text(std::size_t done, std::size_t failed, std::size_t total, double fraction, double elapsed_seconds,
                       std::string_view what) {
    return std::to_string(done) + " done, " + std::to_string(failed) + " failed of " + std::to_string(total) + " " +
           std::string(what) + ", " + time_text(done + failed < total ? fraction : 1.0, elapsed_seconds);
}

}  // namespace wd::cli
