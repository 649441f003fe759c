// What the tool shows while it works: the stages of a denoising run as the
// host sees them through its calls by name, and a progress bar on a terminal.
//
// The library tells nothing of its progress, but every call it makes by name
// passes through the host: one wavedenoise call pads the image (padarray),
// transforms it (errargn at every level), takes the gradient angles (angle),
// fits a Rayleigh mixture at each level (imhist, then one fmincon call whose
// objective rayfit the host evaluates again and again), builds the masks (no
// call by name) and reconstructs the image (wkeep three times a level). DenoiseWatch follows those calls; it can also keep what each fit
// worked on, for the report: the sample and the noise parameter s1 the
// library saved in its exchange file, and the point fmincon returned.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
        int transformed = 0;  // levels of the forward transform done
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
    // take.
    double fraction() const;
    // "levels fitted: 2 of 3", "levels fitted: 3, mask", ... with the channel
    // when there are several.
    std::string describe() const;
    // The fits of each call, level 1 first; a level whose exchange file could
    // not be read is missing.
    const std::vector<std::vector<LevelFit>>& fits() const { return fits_; }

    void before_call(std::string_view name, int nrhs, mxArray* const prhs[]) override;
    void after_call(std::string_view name, int nlhs, mxArray* const plhs[], int nrhs, mxArray* const prhs[]) override;

private:
    void changed();
    void keep_fit(mxArray* const plhs[]);

    State state_;
    bool keep_fits_;
    std::function<void(const State&)> on_change_;
    std::vector<std::vector<LevelFit>> fits_;
    int depth_ = 0;  // nesting of wavedenoise calls: only the outermost counts
};

// One line at the foot of a terminal, redrawn in place:
// "[#########           ]  45%  camera.png: levels fitted: 2 of 3".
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

// The line of a batch: "3 done, 1 failed of 10 images, about 1 min 05 s
// left", the time left estimated from the pace so far.
std::string batch_text(std::size_t done, std::size_t failed, std::size_t total, double elapsed_seconds,
                       std::string_view what = "images");

}  // namespace wd::cli
