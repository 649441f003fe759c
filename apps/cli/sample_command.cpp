// wavedenoise sample NOISY [--clean CLEAN] [--sigma S] [--size W[xH]] [--noise-seed K]:
// writes the project's synthetic test image with Gaussian noise, and its
// clean version, for demonstrations and benchmarks.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "apps/cli/commands.h"
#include "apps/cli/path_plan.h"
#include "apps/cli/stop_signals.h"
#include "apps/core/workdir.h"
#include "image_io.h"
#include "sample_image.h"
#include "standin/platform/platform.h"

namespace wd::cli {

namespace {

// Registers the subcommand that generates a test image, adds noise to it, and writes the noisy
// file and, on request, the clean one. Parsing fills a shared options object, and the returned
// action reads it later. The action checks the size and the two paths before it generates
// anything, so a bad request leaves no file behind. Stop signals are taken over before the image
// work, and both writes share one uninterrupted section.
struct SampleOptions {
    std::string noisy;
    std::string clean;
    double sigma = 20.0;
    std::string size = "256";
    std::uint64_t noise_seed = 1;
};

// "512" or "640x480".
bool parse_size(const std::string& s, std::size_t& w, std::size_t& h) {
    // For "640x480" x is 3, so stoul must consume exactly 3 characters, then all of "480". "12a"
    // fails because only 2 of 3 are used, and "640x" because stoul throws on the empty rest. w may
    // already be set when false is returned.
    const auto x = s.find_first_of("xX");
    try {
        std::size_t used = 0;
        w = std::stoul(s.substr(0, x), &used);
        if (used != (x == std::string::npos ? s.size() : x)) return false;
        if (x == std::string::npos) {
            h = w;
            return true;
        }
        const std::string rest = s.substr(x + 1);
        h = std::stoul(rest, &used);
        return used == rest.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

Action add_sample_command(CLI::App& app) {
    // Shared because parsing writes to these fields after this function has returned; the action's
    // copy of the pointer keeps them alive.
    auto o = std::make_shared<SampleOptions>();
    CLI::App* sub =
        app.add_subcommand("sample", "Write the synthetic test image with Gaussian noise (and its clean version)");
    sub->add_option("noisy", o->noisy, "Noisy image to write (format from the extension)")
        ->required()
        ->type_name("NOISY");
    sub->add_option("--clean", o->clean, "Also write the clean image here")->type_name("CLEAN");
    sub->add_option("--sigma", o->sigma, "Standard deviation of the noise on the 0..255 scale")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 255.0));
    sub->add_option("--size", o->size, "Width, or WIDTHxHEIGHT, at least 16")
        ->capture_default_str()
        ->type_name("W[xH]");
    sub->add_option("--noise-seed", o->noise_seed, "Seed of the noise")->capture_default_str()->type_name("K");
    return [o] {
        std::size_t w = 0, h = 0;
        // The upper bound also catches "-5", which stoul accepts and wraps to a huge number.
        if (!parse_size(o->size, w, h) || w < 16 || h < 16 || w > 65536 || h > 65536) {
            std::fprintf(stderr, "wavedenoise: error: --size '%s' is not a size; give W or WxH, each 16 to 65536\n",
                         o->size.c_str());
            return 2;
        }
        if (!o->clean.empty() && same_file(core::absolute_path(o->noisy), core::absolute_path(o->clean))) {
            std::fprintf(stderr,
                         "wavedenoise: error: '%s' and --clean '%s' name the same file, which would then hold only "
                         "the clean image; choose two\n",
                         o->noisy.c_str(), o->clean.c_str());
            return 1;
        }
        // An interrupt waits for the files being written, so none is left
        // half done, and says which were.
        static std::atomic<int> written{0};
        // Must come before the image work, while the process still has a single thread. The
        // handler holds its own copy of o, as it runs on a detached thread.
        take_stop_signals([o](int sig) {
            const int n = written.load();
            // With --clean, 1 remains when the second write threw after the first had succeeded.
            std::fprintf(stderr, "wavedenoise: interrupted (%s); %s\n", stop_signal_name(sig),
                         n == 0                        ? "nothing was written"
                         : n == 1 && !o->clean.empty() ? ("only '" + o->noisy + "' was written").c_str()
                                                       : "every file was written");
        });
        try {
            const image::Image clean = image::make_sample_image(w, h);
            const image::Image noisy = image::add_gaussian_noise(clean, o->sigma, o->noise_seed);
            // Opened only once both images exist, so a signal during the computation need not
            // wait. It closes with the try block, before end_unless_stopped, which would otherwise
            // wait forever on a signal thread that is itself waiting for this section.
            const platform::UninterruptedSection section;
            image::write_image(o->noisy, noisy);
            written = 1;
            if (!o->clean.empty()) image::write_image(o->clean, clean);
            written = 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wavedenoise: error: %s\n", e.what());
            end_unless_stopped();
            return 1;
        }
        end_unless_stopped();
        return 0;
    };
}

}  // namespace wd::cli
