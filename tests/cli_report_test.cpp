// The pieces of the tool's report on their own: the noise estimate, the
// crop it enlarges, the fit chart on odd data, base64, and the progress
// fraction of a run's stages.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "apps/cli/progress.h"
#include "apps/cli/report.h"
#include "apps/core/auto_levels.h"
#include "image.h"
#include "sample_image.h"
#include "standin/runtime/array.h"

namespace wd::cli {
namespace {

using image::Plane;

// Checks the report and progress helpers one at a time, with results worked out by hand or drawn
// from seeded generators so that a run repeats. Image tests build a small plane or picture with
// one known property and ask what the helper makes of it. Progress tests feed made-up call events,
// fractions and clock times through the watch, the meter and the run object, and compare the
// fraction and text after a step. Order matters there, because these objects carry state from one
// event to the next. The page tests look for exact pieces of markup and for their order.
Plane noisy_flat(std::size_t rows, std::size_t cols, double level, double sigma, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    Plane p(rows, cols, level);
    for (double& v : p.data) v += noise(gen);
    return p;
}

// The flat plane holds doubles that are never clipped, so the estimate has no bias to allow for
// and the tolerance can stay at 5 to 7.5 percent of sigma.
TEST(NoiseEstimate, FindsTheSigmaOfGaussianNoise) {
    const struct {
        double sigma;
        double tolerance;
    } cases[] = {{2, 0.15}, {5, 0.3}, {20, 1.0}, {50, 2.5}};
    for (const auto& c : cases) {
        EXPECT_NEAR(core::estimate_noise(noisy_flat(256, 300, 128, c.sigma, 11)), c.sigma, c.tolerance) << c.sigma;
        // Edges and ramps barely move it: the finest diagonal band sees noise.
        // (Stronger noise is clipped at 0 on the sample's dark background,
        // and the estimate then reads low.)
        if (c.sigma > 20) continue;
        const image::Image clean = image::make_sample_image(256, 256);
        Plane p = image::luma_plane(image::add_gaussian_noise(clean, c.sigma, 5));
        // The constant 0.6 leaves room for the picture's own fine detail, which counts most when
        // the noise is weak: 0.8 is allowed at sigma 2, 2.6 at sigma 20.
        EXPECT_NEAR(core::estimate_noise(p), c.sigma, 0.1 * c.sigma + 0.6) << c.sigma;
    }
    EXPECT_EQ(core::estimate_noise(Plane(64, 64, 77.0)), 0.0);
    // A single row has no neighbouring row to take a diagonal difference with; the answer still
    // has to be a plain 0, not NaN.
    EXPECT_EQ(core::estimate_noise(Plane(1, 64, 77.0)), 0.0);
}

TEST(Crop, EnlargesTheSquareWithTheMostDetail) {
    Plane p(200, 320, 50.0);
    // A checkerboard patch at rows 120.., columns 200..
    for (std::size_t r = 120; r < 170; ++r)
        for (std::size_t c = 200; c < 250; ++c) p(r, c) = ((r + c) % 2) ? 200.0 : 20.0;
    const Crop crop = choose_crop(p);
    EXPECT_EQ(crop.size, 50u);  // a quarter of the shorter side
    EXPECT_EQ(crop.zoom, 5);    // about 256 pixels
    // The patch covers columns 200 to 249 and is as wide as the crop, so x from 175 to 225 means
    // that at least half its width is inside. The rows are held the same way, y from 95 to 145.
    // The exact position is left open, so the search may move in steps.
    EXPECT_GE(crop.x + crop.size, 200u + 25u);
    EXPECT_LE(crop.x, 225u);
    EXPECT_GE(crop.y + crop.size, 120u + 25u);
    EXPECT_LE(crop.y, 145u);

    // The sizes fit a quarter of the shorter side held between 16 and 128, but no larger than the
    // side itself: 40 / 4 = 10 becomes 16, 2000 / 4 = 500 becomes 128, and a side of 8 gives 8.
    // The zoom is about 256 / size, held to 8. These planes are constant, so no square wins on
    // detail and the crop must still lie inside.
    const struct {
        std::size_t rows, cols, size;
        int zoom;
    } sizes[] = {{8, 10, 8, 8}, {40, 64, 16, 8}, {2000, 3000, 128, 2}, {600, 500, 125, 2}};
    for (const auto& s : sizes) {
        const Crop c = choose_crop(Plane(s.rows, s.cols, 1.0));
        EXPECT_EQ(c.size, s.size) << s.rows << " x " << s.cols;
        EXPECT_EQ(c.zoom, s.zoom) << s.rows << " x " << s.cols;
        EXPECT_LE(c.x + c.size, s.cols);
        EXPECT_LE(c.y + c.size, s.rows);
    }
}

TEST(FitChart, DrawsTheLawsOrSaysWhyNot) {
    LevelFit f;
    f.level = 2;
    f.s1 = 0.01;
    f.x2 = 0.09;
    f.w = 0.8;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 5000; ++i) {
        // Picks the law first, s1 with probability w, then draws from it by inverting the Rayleigh
        // distribution. Both s1 and x2 are squared scales, so they go under the root as they are.
        const double q = u(gen) < f.w ? f.s1 : f.x2;
        // u is below 1, so the logarithm's argument never reaches 0. The cut at 1 touches about
        // 0.4 percent of the edge draws, exp(-1 / 0.18).
        f.sample.push_back(std::min(1.0, std::sqrt(-2 * q * std::log(1 - u(gen)))));  // Rayleigh draws
    }
    const std::string svg = histogram_svg(f);
    // With a start position of 0, rfind can match only at the beginning, so this asks whether the
    // text starts with the tag.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("stroke=\"#1f5fbf\""), std::string::npos);  // noise law
    EXPECT_NE(svg.find("stroke=\"#c0392b\""), std::string::npos);  // edge law
    // The search runs over the whole markup, labels included: a caption with a word such as "info"
    // would fail the next check as well.
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    EXPECT_EQ(svg.find("inf"), std::string::npos);

    // A constant image's level: NaN everywhere.
    LevelFit bad = f;
    for (double& v : bad.sample) v = std::nan("");
    EXPECT_NE(histogram_svg(bad).find("no finite sample or fit"), std::string::npos);
    // Starting again from the good fit leaves one cause at a time to bring the message: first the
    // sample, then x2, then an empty sample.
    bad = f;
    bad.x2 = std::nan("");
    EXPECT_NE(histogram_svg(bad).find("no finite sample or fit"), std::string::npos);
    bad = f;
    bad.sample.clear();
    EXPECT_NE(histogram_svg(bad).find("no finite sample or fit"), std::string::npos);
}

TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
    // The length is given because a plain literal would end at the zero byte. The bits split into
    // 63, 63, 56 and 0, which are '/', '/', '4' and 'A'; bytes above 127 must not be widened as
    // negative numbers on the way.
    EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Progress, TheFractionGrowsThroughTheStagesOfEveryCall) {
    DenoiseWatch w(2, false);
    const Owned image = hold(create_scalar(0)), levels = hold(create_scalar(2));
    // These are borrowed pointers: image and levels own the arrays and must outlive the calls to
    // step. The second input carries the level count, 2, that the texts below show.
    mxArray* inputs[2] = {image.get(), levels.get()};
    mxArray* none[1] = {nullptr};
    double last = w.fraction(), last_end = w.step_end();
    EXPECT_EQ(last, 0.0);
    std::vector<std::string> seen;
    // Plays one event: '+' is the start of the named call, '-' its return. The checks compare with
    // last and last_end from the previous event, so those are updated only after them.
    auto step = [&](const std::string& event) {
        const std::string name = event.substr(1);
        if (event[0] == '+') w.before_call(name, 2, inputs);
        else w.after_call(name, 1, none, 2, inputs);
        const double f = w.fraction();
        EXPECT_GE(f, last) << event << ": " << w.describe();
        // A new stage starts no earlier than where the last one was said to
        // end, so a bar that moved toward that end never has to go back.
        if (!seen.empty() && seen.back() != w.describe()) {
            EXPECT_GE(f, last_end - 1e-12) << event;
        }
        EXPECT_GE(w.step_end(), f) << event;
        last = f;
        last_end = w.step_end();
        // A text is kept only when it differs from the one before, so events that leave the
        // description alone do not shift the indexes checked below.
        if (seen.empty() || seen.back() != w.describe()) seen.push_back(w.describe());
    };
    // One watch sees both calls and moves to the second channel by itself, so the fraction is 0.5
    // after the first return and 1 after the second.
    for (int call = 0; call < 2; ++call) {
        for (const char* e :
             {"+wavedenoise", "+padarray", "+errargn", "+errargn", "+angle",   "+imhist", "+fmincon",
              "+rayfit",      "+rayfit",   "-fmincon", "+imhist",  "+fmincon", "+rayfit", "-fmincon",
              "+wkeep",       "+wkeep",    "+wkeep",   "+wkeep",   "+wkeep",   "+wkeep",  "-wavedenoise"})
            step(e);
        EXPECT_NEAR(w.fraction(), (call + 1) / 2.0, 1e-12);
    }
    EXPECT_EQ(seen[0], "channel 1 of 2: transform: 0 of 2 levels");
    EXPECT_EQ(seen[2], "channel 1 of 2: transform: 2 of 2 levels");
    EXPECT_EQ(seen[3], "channel 1 of 2: gradients");
    EXPECT_EQ(seen[4], "channel 1 of 2: levels fitted: 0 of 2");
    EXPECT_EQ(seen[5], "channel 1 of 2: levels fitted: 1 of 2");
    EXPECT_EQ(seen[6], "channel 1 of 2: levels fitted: 2, mask");
    EXPECT_EQ(seen[7], "channel 1 of 2: levels fitted: 2, reconstruction");
    EXPECT_EQ(seen[8], "channel 1 of 2: done");
    EXPECT_EQ(w.describe(), "channel 2 of 2: done");

    EXPECT_EQ(duration_text(5.4), "5 s");
    EXPECT_EQ(duration_text(65), "1 min 05 s");
    // 3725 s is 1 h 2 min 5 s; from an hour up the seconds are dropped.
    EXPECT_EQ(duration_text(3725), "1 h 02 min");
    // The time left comes from the run's fraction (by pixels), not from
    // the count of images.
    EXPECT_EQ(batch_text(3, 1, 10, 0.4, 40.0), "3 done, 1 failed of 10 images, elapsed 40 s, about 1 min 00 s left");
    // This case tells the two ways apart: 40 s * 0.2 / 0.8 is 10 s, whereas 4 of 10 images would
    // give 60 s. In the case above both give 60.
    EXPECT_EQ(batch_text(3, 1, 10, 0.8, 40.0), "3 done, 1 failed of 10 images, elapsed 40 s, about 10 s left");
    EXPECT_EQ(batch_text(9, 1, 10, 1.0, 40.0), "9 done, 1 failed of 10 images, elapsed 40 s");
    // Nothing is done yet, so there is no pace to divide by and the time left is omitted.
    EXPECT_EQ(batch_text(0, 0, 10, 0.0, 0.0), "0 done, 0 failed of 10 images, elapsed 0 s");
    EXPECT_EQ(time_text(0.5, 6.0), "elapsed 6 s, about 6 s left");
    // Taken at its word, 1 percent in 6 s would promise 594 s more.
    EXPECT_EQ(time_text(0.01, 6.0), "elapsed 6 s");  // no pace to tell yet
    EXPECT_EQ(time_text(0.5, 0.4), "elapsed 0 s");
}

TEST(Progress, ARunWeighsItsImagesByPixelsAndMovesOnAtEachOnesPace) {
    using Clock = RunProgress::Clock;
    // Times are passed in rather than read from the clock, so the test can jump 30 s ahead without
    // waiting.
    const Clock::time_point t0{};
    auto at = [&](double s) {
        // Seconds in floating point do not convert to the clock's whole ticks by themselves; the
        // cast cuts to a tick, which the 1e-9 tolerances below allow for.
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    // 1, 4 and an unknown number of megapixels (weighed as the mean, 2.5).
    RunProgress run({1e6, 4e6, 0.0}, t0);
    EXPECT_EQ(run.fraction(at(0)), 0.0);
    run.update(0, {0.0, 0.1, "reading", "reading"}, at(0));
    run.finished(0);
    EXPECT_NEAR(run.fraction(at(1)), 1.0 / 7.5, 1e-12);  // not a third: the small image is done
    // Job 1 ran 2 s to 20 %; its step ends at 50 %. Silent for 1 s more, it
    // moves on at 10 % a second; never past 90 % of the way to the step's end.
    run.update(1, {0.0, 0.05, "reading", "reading"}, at(1));
    run.update(1, {0.2, 0.5, "levels fitted: 1 of 3", ""}, at(3));
    EXPECT_NEAR(run.job_fraction(1, at(3)), 0.2, 1e-12);
    EXPECT_NEAR(run.job_fraction(1, at(4)), 0.3, 1e-9);
    // At 10 percent a second, 27 s of silence would carry the job far past its end; the cap holds
    // it at 0.47.
    EXPECT_NEAR(run.job_fraction(1, at(30)), 0.2 + 0.9 * 0.3, 1e-9);
    // News of a smaller fraction (its plan grew) does not take the bar back.
    run.update(1, {0.25, 0.3, "levels fitted: 2 of 3", ""}, at(31));
    // The job already showed 0.47, so the reported 0.25 is not taken over, even though the new
    // step's end, 0.3, lies lower too.
    EXPECT_NEAR(run.job_fraction(1, at(31)), 0.47, 1e-9);
    // Job 0 counts in full with weight 1, job 1 with 0.47 of 4, and job 2, not started, adds
    // nothing: 2.88 / 7.5 = 0.384.
    EXPECT_NEAR(run.fraction(at(31)), (1.0 + 4.0 * 0.47) / 7.5, 1e-9);
    const auto busy = run.in_progress();
    // Job 0 has finished and job 2 has sent no news, so neither is listed. The assertion stops the
    // test before busy[0] is read from an empty list.
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].first, 1u);
    EXPECT_EQ(busy[0].second, "levels fitted: 2 of 3");
    // A job's time runs from its first update, at 1 s, while the run's own time counts from t0.
    EXPECT_NEAR(run.job_elapsed(1, at(31)), 30.0, 1e-9);
    EXPECT_NEAR(run.elapsed(at(31)), 31.0, 1e-9);
}

TEST(Progress, AJobWeighsItsStepsByWhatTheyCost) {
    std::vector<JobProgress> told;
    JobMeter m([&](const JobProgress& p) { told.push_back(p); });
    m.plan().channels = 1;
    m.plan().estimate = true;
    m.plan().levels = 3;
    m.plan().quality = true;
    m.plan().view_images = 5;
    m.begin(JobMeter::Step::read, "reading");
    m.begin(JobMeter::Step::estimate, "estimating the noise");
    // The trial runs become known once the noise is: the bar's plan grows.
    m.plan().trials = {2, 3};
    m.begin(JobMeter::Step::choose, "choosing the levels");
    DenoiseWatch w(1, false);
    const Owned image = hold(create_scalar(0)), levels = hold(create_scalar(3));
    mxArray* inputs[2] = {image.get(), levels.get()};
    mxArray* none[1] = {nullptr};
    w.before_call("wavedenoise", 2, inputs);
    // The index counts from 0 while the text counts from 1. The watch must already have seen the
    // call begin, since its description and fraction go into the report.
    m.trial(1, w);
    EXPECT_NE(told.back().text.find("choosing the levels, run 2 of 2 (3 levels): transform"), std::string::npos)
        << told.back().text;
    // The second run has 3 levels to the first one's 2: 3/7 of the step is left.
    const double choose = m.cost(JobMeter::Step::choose), all = [&] {
        double c = 0;
        for (auto s : {JobMeter::Step::read, JobMeter::Step::estimate, JobMeter::Step::choose, JobMeter::Step::denoise,
                       JobMeter::Step::quality, JobMeter::Step::views, JobMeter::Step::write})
            c += m.cost(s);
        return c;
    }();
    const double before = m.cost(JobMeter::Step::read) + m.cost(JobMeter::Step::estimate);
    // A run weighs its levels plus one, so the trials weigh 3 and 4. As the second begins, 3/7 of
    // the step is behind it.
    EXPECT_NEAR(told.back().fraction, (before + choose * 3.0 / 7.0) / all, 1e-12);
    w.after_call("wavedenoise", 1, none, 2, inputs);
    for (auto s : {JobMeter::Step::denoise, JobMeter::Step::quality, JobMeter::Step::views, JobMeter::Step::write})
        m.begin(s, "next");
    // The end of the last step has to be the end of the job: the steps' costs must add up to the
    // total.
    m.within(1.0, 1.0, "written");
    EXPECT_NEAR(told.back().fraction, 1.0, 1e-12);
    // After the plan grew, every step starts further on than the one before.
    for (std::size_t i = 4; i < told.size(); ++i) {
        EXPECT_GE(told[i].fraction, told[i - 1].fraction - 1e-12) << i << ": " << told[i].text;
        EXPECT_GE(told[i].step_end, told[i].fraction) << i;
    }
    // The denoising of a grey image weighs the level count plus one.
    EXPECT_NEAR(m.cost(JobMeter::Step::denoise) / m.cost(JobMeter::Step::choose), 4.0 / 7.0, 1e-12);
}

TEST(Report, SaysInPlainWordsWhenAFitDoesNotSeparateNoiseFromEdges) {
    // The rows stand on both sides of the limits: an x2 of 2.5 times s1 is reported and 3 times is
    // not; a w of 0.971 passes while 0.995 and 0.005 do not. A NaN must get its own message, as
    // comparisons with it are false.
    const struct {
        double s1, x2, w;
        const char* says;  // empty: nothing to say
    } cases[] = {
        {0.00673, 0.0843, 0.971, ""},
        {0.195, 0.216, 0.5, "is only 1.1 times the noise law"},
        {0.02, 0.05, 0.9, "is only 2.5 times the noise law"},
        {0.02, 0.06, 0.9, ""},
        {0.01, 0.2, 0.995, "nearly all of the sample in the noise law"},
        {0.01, 0.2, 0.005, "nearly all of the sample in the edge law"},
        {std::nan(""), 0.2, 0.5, "there is no fit at this level"},
    };
    for (const auto& c : cases) {
        LevelFit f;
        f.level = 2;
        f.s1 = c.s1;
        f.x2 = c.x2;
        f.w = c.w;
        const std::string why = fit_problem(f);
        if (*c.says == 0) {
            EXPECT_EQ(why, "") << c.s1 << " " << c.x2 << " " << c.w;
            continue;
        }
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_NE(why.find("separate noise from edges"), std::string::npos) << why;
    }
    LevelFit good, poor;
    good.s1 = 0.01, good.x2 = 0.2, good.w = 0.8, good.level = 1;
    poor = good;
    poor.x2 = 0.011;
    poor.level = 2;
    // The outer list is channels, the inner one levels. It holds copies, so the change of
    // poor.level below leaves the first channel's entry at level 2.
    std::vector<std::vector<LevelFit>> fits{{good, poor}};
    EXPECT_EQ(fit_remarks(fits), "the fit of level 2 does not separate noise from edges");
    poor.level = 3;
    fits.push_back({good, poor});  // another channel
    // Levels are gathered over the channels into one sentence, with the plural wording; level 1 is
    // good in both and is not named.
    EXPECT_EQ(fit_remarks(fits), "the fits of levels 2 and 3 do not separate noise from edges");
    EXPECT_EQ(fit_remarks({{good}}), "");
}

TEST(Report, TheDifferenceImageIsMidGreyForNoneAndAmplifiedToShow) {
    image::Image a(4, 2, 1), b(4, 2, 1);
    const float av[] = {10, 20, 30, 40, 50, 60, 70, 250}, bv[] = {10, 21, 29, 40, 50, 60, 70, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        a.samples()[i] = av[i];
        b.samples()[i] = bv[i];
    }
    int gain = 0;
    // One difference of 250 in eight: above the 99th percentile, so the
    // gain is set by the rest (1): 8, and that pixel clamps at white.
    image::Image d = difference_image(a, b, gain);
    EXPECT_EQ(gain, 8);
    // A pixel is 128 + gain * (a - b): 20 against 21 gives 120, 30 against 29 gives 136. The sign
    // shows which image is brighter.
    const float want[] = {128, 120, 136, 128, 128, 128, 128, 255};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(d.samples()[i], want[i]) << i;
    // Differences of 100 everywhere: no gain, no clamping.
    for (float& v : b.samples()) v = 0;
    for (float& v : a.samples()) v = 100;
    d = difference_image(a, b, gain);
    // Doubling would put 128 + 200 past white, so the gain stays at 1 and the pixels become 228.
    EXPECT_EQ(gain, 1);
    for (float v : d.samples()) EXPECT_EQ(v, 228.0f);
    image::Image other(3, 2, 1);
    EXPECT_THROW(difference_image(a, other, gain), std::invalid_argument);
}

TEST(Report, TheTopOfThePageHasTheRunAndASummaryWithFailuresFirst) {
    EXPECT_EQ(shell_line({"wavedenoise", "denoise", "a b.png", "-o", "out/", "it's"}),
              "wavedenoise denoise 'a b.png' -o out/ 'it'\\''s'");
    // An empty argument needs its quotes, or it would vanish when the line is pasted into a shell.
    EXPECT_EQ(shell_line({"x", ""}), "x ''");
    std::vector<SummaryRow> rows(4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].index = i;
        rows[i].name = "img" + std::to_string(i) + ".png";
    }
    rows[0].status = SummaryRow::Status::done;
    rows[0].width = 640, rows[0].height = 480, rows[0].levels = 2, rows[0].automatic = true, rows[0].noise = 12.345;
    rows[0].has_quality = true;
    rows[0].psnr_in = 20.5, rows[0].psnr_out = 30.25, rows[0].ssim_in = 0.5, rows[0].ssim_out = 0.875;
    rows[0].seconds = 1.5;
    rows[1].status = SummaryRow::Status::failed;
    rows[1].text = "'img1.png' is not a PNG <file>";
    rows[2].status = SummaryRow::Status::not_run;
    rows[3].status = SummaryRow::Status::done;
    rows[3].levels = 3, rows[3].width = 10, rows[3].height = 20;
    rows[3].text = "no reference: 'refs/img3.png' does not exist";
    RunFacts facts{"wavedenoise denoise img*.png -o out/", "wavedenoise 9.9", "2030-01-02 03:04:05 UTC", 65.0};
    const std::string top = page_top(facts, rows);
    EXPECT_NE(top.find("<code>wavedenoise denoise img*.png -o out/</code>"), std::string::npos);
    EXPECT_NE(top.find("wavedenoise 9.9"), std::string::npos);
    EXPECT_NE(top.find("2030-01-02 03:04:05 UTC"), std::string::npos);
    EXPECT_NE(top.find("1 min 05 s"), std::string::npos);
    EXPECT_NE(top.find("Summary: 4 images, 2 done, 1 failed, 1 not run"), std::string::npos);
    // The closing tag is part of the search, so that a row's link is found and not the same file
    // name inside an error text.
    const std::size_t r1 = top.find("img1.png</a>"), r2 = top.find("img2.png</a>"), r0 = top.find("img0.png</a>"),
                      r3 = top.find("img3.png</a>");
    EXPECT_LT(r1, r2);
    EXPECT_LT(r2, r0);
    EXPECT_LT(r0, r3);
    // The anchor counts from 1, so the row with index 1 links to image-2.
    EXPECT_NE(top.find("<tr class=\"failed\"><td><a href=\"#image-2\">img1.png</a>"), std::string::npos);
    // The message comes from outside the page's markup, so its angle brackets must arrive escaped.
    EXPECT_NE(top.find("failed: 'img1.png' is not a PNG &lt;file&gt;"), std::string::npos);
    EXPECT_NE(top.find("<td>640 &times; 480</td><td>2 (auto)</td><td>12.35</td><td>20.50 dB</td><td>30.25 dB</td>"
                       "<td>0.5000</td><td>0.8750</td><td>1.50 s</td><td class=\"status\">done</td>"),
              std::string::npos)
        << top;
    // Row 3 has no noise figure and no quality measured. Those five cells stay empty instead of
    // showing zeros that would read as results, and the levels count as given because automatic
    // was not set.
    EXPECT_NE(top.find("<td>3 (given)</td><td></td><td></td><td></td><td></td><td></td>"), std::string::npos);
    EXPECT_NE(top.find("done; no reference: 'refs/img3.png' does not exist"), std::string::npos);
    // The sections follow the table's order: failed, not run, then done, with the input order kept
    // among the done ones.
    EXPECT_EQ(section_order(rows), (std::vector<std::size_t>{1, 2, 0, 3}));
}

}  // namespace
}  // namespace wd::cli
