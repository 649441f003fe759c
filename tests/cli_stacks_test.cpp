// The tool's noise models (--noise, --gain, --offset, --read-sigma) and its
// multi-page TIFF stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"

namespace wd::cli_test {
namespace {

// Counts of a scene with an edge and a ramp: gain * Poisson(lambda) +
// offset, as 16-bit samples (a float on the 0..255 scale, as read).
struct Counts {
    Image noisy;
    std::vector<double> clean;  // gain * lambda + offset, row by row
};

Counts poisson_counts(std::size_t w, std::size_t h, double gain, double offset, unsigned seed) {
    std::mt19937 rng(seed);
    Counts c{Image(w, h, 1, SampleType::uint16), {}};
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const double lambda =
                20.0 + (x > w / 2 ? 150.0 : 0.0) + 60.0 * static_cast<double>(y) / static_cast<double>(h);
            const double z = gain * std::poisson_distribution<int>(lambda)(rng) + offset;
            c.noisy.at(x, y, 0) = static_cast<float>(z * 255.0 / 65535.0);
            c.clean.push_back(gain * lambda + offset);
        }
    return c;
}

double counts_at(const Image& img, std::size_t x, std::size_t y) { return img.at(x, y, 0) * 65535.0 / 255.0; }

double mean_square_error(const Image& img, const std::vector<double>& clean) {
    double sum = 0.0;
    for (std::size_t y = 0; y < img.height(); ++y)
        for (std::size_t x = 0; x < img.width(); ++x) {
            const double d = counts_at(img, x, y) - clean[y * img.width() + x];
            sum += d * d;
        }
    return sum / static_cast<double>(clean.size());
}

class Noise : public Cli {};

// A photon model keeps the data's range and precision: 16-bit counts in,
// 16-bit whole counts out, nearer the clean scene than the input; -v says
// which parameters were used and where they came from.
TEST_F(Noise, PhotonModelsKeepTheCountsAndSayWhatWasUsed) {
    const Counts c = poisson_counts(96, 96, 3.0, 0.0, 5);
    write_image(at("counts.tif"), c.noisy, {SampleType::uint16});
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--noise", "poisson", "--gain", "3"},
         "counts.tif: noise poisson: gain 3, offset 0, read-out sigma 0 (given)"},
        {{"--noise", "poisson-gaussian", "--gain", "3", "--offset", "0", "--read-sigma", "0"},
         "counts.tif: noise poisson-gaussian: gain 3, offset 0, read-out sigma 0 (given)"},
        {{"--noise", "poisson"}, "counts.tif: noise poisson: gain "},
    };
    for (const Case& k : cases) {
        std::vector<std::string> args{"denoise", "counts.tif", "-o", "out.tif", "-N", "2", "-v", "--report", "r.html"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
        const std::string model = k.said.substr(k.said.find("noise ") + 6);
        const std::string page = slurp(at("r.html"));
        EXPECT_NE(page.find("noise model " + model), std::string::npos) << "the report lacks " << model;
        // With the levels given, a photon model takes no Gaussian estimate,
        // and the page claims none.
        EXPECT_EQ(page.find("noise estimate &sigma; &asymp; -"), std::string::npos);
        if (k.args.size() == 2) {
            EXPECT_NE(r.err.find("(estimated"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("8-bit precision"), std::string::npos) << r.err;
        const Image out = read_image(at("out.tif"));
        ASSERT_EQ(out.source(), SampleType::uint16);
        for (std::size_t y = 0; y < out.height(); ++y)
            for (std::size_t x = 0; x < out.width(); ++x) {
                const double v = counts_at(out, x, y);
                ASSERT_NEAR(v, std::round(v), 1e-3) << "not a whole count at " << x << ", " << y;
            }
        EXPECT_LT(mean_square_error(out, c.clean), 0.5 * mean_square_error(c.noisy, c.clean));
    }
}

// The gaussian model is the default and gives today's result: 8 bits.
TEST_F(Noise, GaussianIsTheDefault) {
    const Counts c = poisson_counts(48, 48, 3.0, 0.0, 6);
    write_image(at("counts.tif"), c.noisy, {SampleType::uint16});
    ASSERT_EQ(run({"denoise", "counts.tif", "-o", "a.tif", "-N", "2", "-q"}).status, 0);
    ASSERT_EQ(run({"denoise", "counts.tif", "-o", "b.tif", "-N", "2", "-q", "--noise", "gaussian"}).status, 0);
    EXPECT_EQ(slurp(at("a.tif")), slurp(at("b.tif")));
    EXPECT_EQ(read_image(at("a.tif")).source(), SampleType::uint8);
}

// ---------------------------------------------------------------------------
// Stacks

// Pages of their own sizes, sample types and tags.
std::vector<Image> stack_pages() {
    struct Page {
        std::size_t w, h;
        SampleType type;
        std::string description;
        double resolution;
        bool min_is_white;
    };
    const Page pages[] = {
        {40, 36, SampleType::uint8, "first page", 72.0, false},    {48, 40, SampleType::uint16, "", 0.0, false},
        {36, 44, SampleType::float32, "float page", 300.0, false}, {40, 40, SampleType::uint8, "", 96.0, true},
        {44, 36, SampleType::uint16, "fifth", 150.0, false},
    };
    std::vector<Image> out;
    unsigned seed = 1;
    for (const Page& p : pages) {
        Image img = noisy_sample(p.w, p.h, 18.0);
        img = add_gaussian_noise(img, 1.0, seed++);  // a noise of its own on each page
        img.set_source(p.type);
        for (float& v : img.samples()) {
            v = std::clamp(std::round(v), 0.0f, 255.0f);
            if (p.type == SampleType::uint16) v = static_cast<float>(v * 257.0 * 255.0 / 65535.0);
            if (p.type == SampleType::float32) v = static_cast<float>(v / 255.0 * 255.0);
        }
        img.metadata().description = p.description;
        img.metadata().min_is_white = p.min_is_white;
        if (p.resolution > 0) {
            img.metadata().x_resolution = img.metadata().y_resolution = p.resolution;
            img.metadata().unit = Metadata::Unit::inch;
        }
        out.push_back(std::move(img));
    }
    return out;
}

void write_stack(const fs::path& path, const std::vector<Image>& pages) {
    StackWriter w(path, pages.size());
    for (const Image& p : pages) w.add(p, {p.source()});
    w.commit();
}

class Stacks : public Cli {};

// Each page of the result is the page denoised alone, in order, with its
// tags and sample type, whatever the number of workers; the bar and -v
// count pages.
TEST_F(Stacks, PagesComeBackInOrderWithTheirTagsAndType) {
    const std::vector<Image> pages = stack_pages();
    write_stack(at("stack.tif"), pages);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        Image single = pages[k];
        write_image(at("p" + std::to_string(k) + ".tif"), single, {single.source()});
    }
    const Result one = run({"denoise", "stack.tif", "-o", "one.tif", "-N", "2", "-j", "1", "-v"});
    ASSERT_EQ(one.status, 0) << one.err;
    const Result four = run({"denoise", "stack.tif", "-o", "four.tif", "-N", "2", "-j", "4", "-q"});
    ASSERT_EQ(four.status, 0) << four.err;
    EXPECT_EQ(slurp(at("one.tif")), slurp(at("four.tif"))) << "the workers changed the result";
    for (std::size_t k = 0; k < pages.size(); ++k)
        EXPECT_NE(one.err.find("stack.tif page " + std::to_string(k + 1) + ": noise "), std::string::npos) << one.err;

    ASSERT_EQ(count_pages(at("one.tif")), pages.size());
    std::vector<std::string> singles;
    for (std::size_t k = 0; k < pages.size(); ++k) singles.push_back("p" + std::to_string(k) + ".tif");
    std::vector<std::string> args{"denoise"};
    args.insert(args.end(), singles.begin(), singles.end());
    args.insert(args.end(), {"-o", "singles", "-N", "2", "-q"});
    ASSERT_EQ(run(args).status, 0);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        const Image got = read_page(at("one.tif"), k);
        const Image alone = read_image(at("singles/" + singles[k]));
        EXPECT_EQ(got.source(), pages[k].source()) << "page " << k;
        EXPECT_EQ(got.metadata(), pages[k].metadata()) << "page " << k;
        ASSERT_EQ(got.width(), alone.width()) << "page " << k;
        ASSERT_EQ(got.height(), alone.height()) << "page " << k;
        for (std::size_t i = 0; i < got.samples().size(); ++i)
            ASSERT_NEAR(got.samples()[i], alone.samples()[i], 1e-3) << "page " << k << ", sample " << i;
    }
    EXPECT_TRUE(tmp_is_empty()) << "the pages' files were left behind";
}

// A page that fails fails the stack: nothing at the target, no temporary
// left, the page named; a stack that cannot be written as one is refused
// before any page is read.
TEST_F(Stacks, AFailedPageLeavesNoResultAndStacksNeedATiff) {
    std::vector<Image> pages = stack_pages();
    Image small(12, 40, 1);  // too small for 3 levels
    for (std::size_t i = 0; i < small.samples().size(); ++i) small.samples()[i] = static_cast<float>(i % 200);
    pages.insert(pages.begin() + 2, small);
    write_stack(at("stack.tif"), pages);
    const auto before = work_listing();
    const Result r = run({"denoise", "stack.tif", "-o", "out.tif", "-N", "3", "-j", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'stack.tif' is 12 x 40 pixels; it needs at least 15 x 15 pixels for 3 levels"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(page 3 of 6)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'out.tif' was not written: page 3 of 6 of 'stack.tif' failed"), std::string::npos) << r.err;
    EXPECT_EQ(work_listing(), before);
    EXPECT_TRUE(tmp_is_empty());

    const Result png = run({"denoise", "stack.tif", "-o", "out.png", "-N", "1"});
    EXPECT_EQ(png.status, 1);
    expect_one_error_line(png.err, "'stack.tif' holds 6 pages; a stack is written as a multi-page TIFF");
    const Result compare = run({"denoise", "stack.tif", "-o", "out.tif", "--compare", "c.png"});
    EXPECT_EQ(compare.status, 1);
    expect_one_error_line(compare.err, "--compare shows one image, but 'stack.tif' holds 6 pages; use --report");
    const Result piped = run_with_stdin({"denoise", "-", "-o", "out.tif", "-N", "1"}, "stack.tif");
    EXPECT_EQ(piped.status, 1);
    expect_one_error_line(piped.err, "it holds 6 pages (a multi-page TIFF); only single images are read whole");
    EXPECT_NE(piped.err.find("standard input takes one image: name the stack's file"), std::string::npos);
    EXPECT_EQ(work_listing(), before);
}

// An interrupt once the result is begun (its first pages appended) leaves
// neither the result nor the pages' files.
TEST_F(Stacks, AnInterruptLeavesNoPartialStack) {
    std::vector<Image> pages;
    for (unsigned k = 0; k < 40; ++k) pages.push_back(add_gaussian_noise(make_sample_image(384, 384), 20.0, k));
    write_stack(at("stack.tif"), pages);
    Process p = start({"denoise", "stack.tif", "-o", "out.tif", "-N", "4", "-j", "2", "--threads", "1"});
    // The result's temporary beside the target: the first pages are in.
    auto begun = [&] {
        for (const std::string& name : work_listing())
            if (name.starts_with(".out.tif")) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!begun() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(p.pid(), SIGINT);
    const Result r = p.wait();
    if (r.status == 0) GTEST_SKIP() << "the run ended before the signal";
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(work_listing(), (std::vector<std::string>{"stack.tif"}));
    EXPECT_TRUE(tmp_is_empty());
}

// The report shows a stack's table of every page's figures and the first,
// the middle and the last page in full; a kept working directory has a
// folder for each page.
TEST_F(Stacks, TheReportShowsAFewPagesAndEveryPagesFigures) {
    write_stack(at("stack.tif"), stack_pages());
    const Result r =
        run({"denoise", "stack.tif", "-o", "out.tif", "-N", "2", "-j", "2", "--report", "r.html", "--workdir", "kept"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 1; k <= 5; ++k)
        EXPECT_TRUE(fs::exists(at("kept/1-stack/page-" + std::to_string(k) + "/minimiza2.mat"))) << "page " << k;
    const std::string page = slurp(at("r.html"));
    EXPECT_NE(page.find("stack.tif: a stack of 5 pages"), std::string::npos);
    for (const char* shown : {"stack.tif, page 1 of 5", "stack.tif, page 3 of 5", "stack.tif, page 5 of 5"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    for (const char* left_out : {"stack.tif, page 2 of 5", "stack.tif, page 4 of 5"})
        EXPECT_EQ(page.find(left_out), std::string::npos) << left_out;
    EXPECT_EQ(page.find("<tr><td>5</td>") != std::string::npos, true) << "no row for page 5";
    // The summary has one row for the stack, linked to its table, which
    // comes before its pages.
    EXPECT_NE(page.find("<a href=\"#image-1\">stack.tif</a>"), std::string::npos);
    EXPECT_NE(page.find("done; 5 pages (their figures in the stack's table)"), std::string::npos);
    EXPECT_LT(page.find("id=\"image-1\""), page.find("stack.tif, page 1 of 5"));
    EXPECT_EQ(page.find("id=\"image-1\""), page.rfind("id=\"image-1\""));
}

}  // namespace
}  // namespace wd::cli_test
