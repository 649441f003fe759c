// The observer of calls by name: what a front end sees of a denoising run
// (its progress bar and its report rely on this order of calls), that a
// failed call is not reported as returned, and that a scope gives the
// previous observer back.
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "standin/runtime/registry.h"
#include "test_support.h"

namespace wd::test {
namespace {

namespace fs = std::filesystem;

struct Recorder : CallObserver {
    std::vector<std::string> events;  // "+name" before, "-name" after
    std::vector<std::vector<double>> fits;
    void before_call(std::string_view name, int, mxArray* const[]) override {
        events.push_back("+" + std::string(name));
    }
    void after_call(std::string_view name, int, mxArray* const plhs[], int, mxArray* const[]) override {
        events.push_back("-" + std::string(name));
        if (name == "fmincon") fits.push_back(values(plhs[0]));
    }
    // The events without rayfit's and without the padding's, trimming's and
    // convolution's, which come too often to spell out.
    std::string outline() const {
        std::string s;
        for (const std::string& e : events)
            if (e.substr(1) != "rayfit" && e.substr(1) != "wkeep" && e.substr(1) != "conv") s += e + " ";
        return s;
    }
};

// Each test in a scratch folder of its own (the denoiser writes its
// exchange file there).
using CallObserverTest = InScratchFolder;

TEST_F(CallObserverTest, SeesADenoisingRunStageByStage) {
    Array x = zeros({40, 36});
    for (std::size_t i = 0; i < x->numel(); ++i) x->re->data()[i] = static_cast<double>((i * 7919) % 251);
    Array n = scalar(2);
    Recorder rec;
    {
        const CallObserverScope watch(&rec);
        const Call y = call("wavedenoise", 1, {x.get(), n.get()});
        ASSERT_TRUE(y.ok) << y.message;
    }
    EXPECT_EQ(rec.outline(),
              "+wavedenoise +padarray -padarray +errargn -errargn +errargn -errargn +angle -angle "
              "+imhist -imhist +fmincon -fmincon +imhist -imhist +fmincon -fmincon -wavedenoise ");
    // Every fit evaluates its objective between its start and its end; the
    // reconstruction trims three terms a level after the last fit.
    std::size_t last_fit = 0, evaluations = 0, trims_after = 0;
    bool in_fit = false;
    for (std::size_t i = 0; i < rec.events.size(); ++i) {
        const std::string& e = rec.events[i];
        if (e == "+fmincon") in_fit = true;
        if (e == "-fmincon") {
            in_fit = false;
            last_fit = i;
        }
        if (e == "+rayfit") {
            EXPECT_TRUE(in_fit) << "rayfit outside a fit at event " << i;
            ++evaluations;
        }
    }
    for (std::size_t i = last_fit; i < rec.events.size(); ++i) trims_after += rec.events[i] == "+wkeep";
    EXPECT_GT(evaluations, 10u);
    EXPECT_EQ(trims_after, 6u);
    // What fmincon returned: [edge squared scale, noise weight] within the bounds.
    ASSERT_EQ(rec.fits.size(), 2u);
    for (const std::vector<double>& f : rec.fits) {
        ASSERT_EQ(f.size(), 2u);
        for (double v : f) {
            EXPECT_GE(v, 1e-10);
            EXPECT_LE(v, 1.0);
        }
    }
    // Nothing is watched once the scope is over.
    const std::size_t seen = rec.events.size();
    EXPECT_TRUE(call("wavedenoise", 1, {x.get(), n.get()}).ok);
    EXPECT_EQ(rec.events.size(), seen);
}

TEST_F(CallObserverTest, AFailedCallIsNotReportedAsReturnedAndScopesNest) {
    Recorder outer, inner;
    const CallObserverScope a(&outer);
    {
        const CallObserverScope b(&inner);
        Array too_many = scalar(1);
        EXPECT_FALSE(call("touint", 1, {too_many.get(), too_many.get()}).ok);
        EXPECT_FALSE(call("padarray", 1, {}).ok);
    }
    EXPECT_EQ(inner.outline(), "+touint +padarray ");
    EXPECT_EQ(call_observer(), &outer);
    Array v = row({-3, 300});
    EXPECT_TRUE(call("touint", 1, {v.get()}).ok);
    EXPECT_EQ(outer.outline(), "+touint -touint ");
}

}  // namespace
}  // namespace wd::test
