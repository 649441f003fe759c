/*
 * Follows a denoise run from the outside and turns it into progress text. DenoiseWatch is told
 * before and after library functions run, and infers the current stage from their names and order;
 * its state feeds fraction(), describe() and the on_change callback. With keep_fits it also
 * collects each level's fit for the report. ProgressLine redraws one terminal line in place, and
 * batch_text words the counts and the time left for several units of work.
 */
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

// Shares of one wavedenoise call's time by stage, measured on 1024 x 1024
// and 4096 x 4096 images with 3 levels, on one thread and on six. The
// transform's, the fits' and the reconstruction's shares are spread over
// the levels.
constexpr double share_transform = 0.28;
constexpr double share_gradients = 0.20;
constexpr double share_fits = 0.12;
constexpr double share_mask = 0.18;
constexpr double share_reconstruction = 0.22;
// The test is exact floating-point equality, so changing one share means adjusting another until
// the rounded sum is still 1.
static_assert(share_transform + share_gradients + share_fits + share_mask + share_reconstruction == 1.0);

// The inverse transform trims three terms at every level.
constexpr int trims_per_level = 3;

// A fit takes about this many evaluations of its objective.
constexpr double evaluations_per_fit = 60.0;

// Takes the first element of a real double array, even a longer one. On false, v keeps its old
// value, which callers rely on for their defaults.
bool one_value(const mxArray* a, double& v) {
    if (!a || is_marker(a) || a->numel() < 1 || a->complex() || a->cls != mxDOUBLE_CLASS) return false;
    v = wd::real_value(a, 0);
    return true;
}

}  // namespace

DenoiseWatch::DenoiseWatch(int calls, bool keep_fits, std::function<void(const State&)> on_change)
    : keep_fits_(keep_fits), on_change_(std::move(on_change)) {
    // At least one call, because fraction() divides by this number.
    state_.calls = std::max(calls, 1);
}

// Finished calls count whole and the current one by its stage. In call 2 of 3, with 4 levels, 1
// fitted and 30 evaluations into the next fit, within is 0.28 + 0.20 + 0.12 * 1.5 / 4 = 0.525, and
// the result is 1.525 / 3, about 0.51.
double DenoiseWatch::fraction() const {
    const State& s = state_;
    // Zero levels count as one here to keep the divisions below defined.
    const double levels = std::max(s.levels, 1);
    double within = 0.0;
    switch (s.stage) {
        case Stage::waiting: break;
        case Stage::transform: within = share_transform * std::min(s.transformed / levels, 1.0); break;
        case Stage::gradients: within = share_transform; break;
        case Stage::fitting: {
            // A fit that needs more evaluations than expected waits at 0.95 until fmincon returns;
            // the step to the next whole level then moves the bar forward, never back.
            const double fit = std::min(s.evaluations / evaluations_per_fit, 0.95);
            within = share_transform + share_gradients + share_fits * (s.fitted + fit) / levels;
            break;
        }
        case Stage::mask: within = share_transform + share_gradients + share_fits; break;
        case Stage::reconstruction:
            // Three levels make nine trims, so the fifth one stands for 5/9 of this share.
            within = share_transform + share_gradients + share_fits + share_mask +
                     share_reconstruction * std::min(s.trimmed / (trims_per_level * levels), 1.0);
            break;
        case Stage::done: within = 1.0; break;
    }
    // At done, call still numbers the call just ended, so call - 1 plus a within of 1 counts it
    // once.
    const double done_calls = std::max(s.call - 1, 0);
    return std::clamp((done_calls + within) / s.calls, 0.0, 1.0);
}

std::string DenoiseWatch::describe() const {
    const State& s = state_;
    std::string t;
    switch (s.stage) {
        case Stage::waiting: t = "starting"; break;
        case Stage::transform:
            t = "transform: " + std::to_string(s.transformed) + " of " + std::to_string(s.levels) + " levels";
            break;
        case Stage::gradients: t = "gradients"; break;
        case Stage::fitting:
            t = "levels fitted: " + std::to_string(s.fitted) + " of " + std::to_string(s.levels);
            break;
        case Stage::mask: t = "levels fitted: " + std::to_string(s.levels) + ", mask"; break;
        case Stage::reconstruction: t = "levels fitted: " + std::to_string(s.levels) + ", reconstruction"; break;
        case Stage::done: t = "done"; break;
    }
    if (s.calls > 1 && s.call > 0)
        t = "channel " + std::to_string(s.call) + " of " + std::to_string(s.calls) + ": " + t;
    return t;
}

void DenoiseWatch::changed() {
    if (on_change_) on_change_(state_);
}

void DenoiseWatch::before_call(std::string_view name, int nrhs, mxArray* const prhs[]) {
    if (name == "wavedenoise") {
        // Only the outermost wavedenoise call starts a new count; after_call lowers depth_ again
        // for each nested one.
        if (depth_++ > 0) return;
        ++state_.call;
        double n = 0.0;
        // The level count is the second argument. The range test comes before the cast and also
        // rejects NaN; anything missing or outside 0 to 63 gives 0, and the call then starts at
        // the mask stage, with no transform or fits to wait for.
        state_.levels = nrhs >= 2 && one_value(prhs[1], n) && n >= 0 && n < 64 ? static_cast<int>(n) : 0;
        state_.transformed = 0;
        state_.fitted = 0;
        state_.evaluations = 0;
        state_.trimmed = 0;
        state_.stage = state_.levels > 0 ? Stage::transform : Stage::mask;
        // Each call gets its own list, even if it stays empty; keep_fit appends to the last one.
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
    // Every name is paired with the stage it is expected in, so the same function called at
    // another point changes nothing and causes no redraw.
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
    // keep_fit has to run before the increment, since it numbers the level as fitted_ + 1 would:
    // the count so far plus one.
    if (keep_fits_) keep_fit(plhs);
    ++state_.fitted;
    state_.evaluations = 0;
    // The last fit ends the fitting stage, which lets the next wkeep count as reconstruction.
    if (state_.fitted >= state_.levels) state_.stage = Stage::mask;
    changed();
}

// The exchange file still holds what this fit worked on: the library
// rewrites it only before the next level's fit.
void DenoiseWatch::keep_fit(mxArray* const plhs[]) {
    // The fit is added only at the very end, so an unusable point or sample drops the whole level.
    // Readers must go by f.level, not by position in the list.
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

// A null stream disables the line, which spares show() and clear() a test of their own.
ProgressLine::ProgressLine(std::FILE* stream, bool enabled) : stream_(stream), enabled_(enabled && stream) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(double fraction, const std::string& text, bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // The same text is redrawn at most every 50 ms; new text or force draws at once.
    if (drawn_ && !force && text == text_ && now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    text_ = text;
    int columns = 80;
    winsize ws{};
    // Asked at every draw, so a resized terminal is followed; 80 columns stand in when the stream
    // has no known width.
    if (::ioctl(::fileno(stream_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
    const int bar = std::clamp(columns / 4, 10, 40);
    const double f = std::clamp(fraction, 0.0, 1.0);
    // The small addend makes up for rounding: 0.29 * 100 comes out just below 29 and would
    // otherwise show as 28%.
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
    // The carriage return goes back to the line's start, and the escape sequence erases what a
    // longer earlier text left behind.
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

// Rounding comes before the unit is chosen, so 59.6 gives "1 min 00 s" and not "60 s"; 3725 gives
// "1 h 02 min". Negative input counts as zero.
std::string duration_text(double seconds) {
    const long s = std::lround(std::max(seconds, 0.0));
    char buf[32];
    if (s < 60) std::snprintf(buf, sizeof buf, "%ld s", s);
    else if (s < 3600) std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
    return buf;
}

std::string batch_text(std::size_t done, std::size_t failed, std::size_t total, double elapsed_seconds,
                       std::string_view what) {
    const std::size_t finished = done + failed;
    std::string t = std::to_string(done) + " done, " + std::to_string(failed) + " failed of " + std::to_string(total) +
                    " " + std::string(what);
    // The estimate is the mean time per finished unit, failed ones included, times the units left:
    // 4 of 10 finished in 120 s leaves 6 * 30 s, "about 3 min 00 s left". The conditions prevent a
    // division by zero and an unsigned subtraction that wraps.
    if (finished > 0 && finished < total)
        t += ", about " +
             duration_text(elapsed_seconds / static_cast<double>(finished) * static_cast<double>(total - finished)) +
             " left";
    return t;
}

}  // namespace wd::cli
