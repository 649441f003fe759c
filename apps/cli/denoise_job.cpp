#include "apps/cli/denoise_job.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "apps/cli/progress.h"
#include "apps/cli/report.h"
#include "apps/core/auto_levels.h"
#include "apps/core/denoise_image.h"
#include "apps/core/noise_model.h"
#include "apps/core/workdir.h"
#include "image_io.h"
#include "quality.h"
#include "standin/platform/platform.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/registry.h"

namespace wd::cli {

namespace {

// The whole image at once; a closed pipe is an error, not a signal.
void write_stdout(const std::string& bytes) {
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw image::ImageError(
                image::ImageError::Kind::unwritable, stdout_name,
                std::string("cannot write the image to standard output (") + std::strerror(errno) + ")");
        done += static_cast<std::size_t>(n);
    }
}

// The data range of a file's samples: what the image layer maps onto 0..255.
double file_range(image::SampleType t) {
    return t == image::SampleType::uint8 ? 255.0 : t == image::SampleType::uint16 ? 65535.0 : 1.0;
}

// The samples a result is stored in: 8 bits (16 with --16bit) for the
// library's 8-bit result; with a photon model the input's own type where
// the format has it, else the nearest it has.
image::SampleType result_sample(image::Format format, image::SampleType source, bool sixteen, bool photon) {
    using image::SampleType;
    SampleType want = photon ? source : SampleType::uint8;
    if (sixteen && want == SampleType::uint8) want = SampleType::uint16;
    if (want == SampleType::float32 && !image::format_supports(format, want)) want = SampleType::uint16;
    if (want == SampleType::uint16 && !image::format_supports(format, want)) want = SampleType::uint8;
    return want;
}

// The core's message about the noise model, with the tool's flags.
std::string with_flags(std::string m) {
    for (const auto& [name, flag] : {std::pair{"read-out sigma", "read-out sigma (--read-sigma)"},
                                     std::pair{"give the gain", "give the gain (--gain)"}}) {
        if (const auto at = m.find(name); at != std::string::npos) m.replace(at, std::strlen(name), flag);
    }
    return m;
}

std::string join_remarks(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "; " + b;
}

// Stops reading a reference at its header: of another size, or too large
// for the memory left (width and height 0).
struct OtherSize {
    std::size_t width, height;
};

}  // namespace

// The image's reference: --reference's, or DIR/<name> of --reference-dir,
// read here. A reference of the folder that is missing, unreadable or of
// another size is said (a warning and the summary's remark); the image is
// denoised all the same.
void DenoiseJob::find_reference(std::size_t i, const image::Image& img, const Task& t, JobReport& r,
                                Reference& ref) const {
    if (!plan_.reference().empty()) {
        ref.image = &plan_.reference_image();
        ref.luma = &plan_.reference();
        return;
    }
    if (!plan_.has_reference_dir() || t.from_stdin) return;
    const std::filesystem::path path = plan_.reference_for(i), shown = plan_.reference_shown_for(i);
    std::string why;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        why = in_quotes(shown) + " does not exist";
    } else {
        try {
            ref.own = image::read_image(path, [&](const image::ImageHeader& h) {
                if (h.width != img.width() || h.height != img.height()) throw OtherSize{h.width, h.height};
                if (h.decode_bytes >= platform::checked_allocation && !platform::allocation_fits(2 * h.decode_bytes))
                    throw OtherSize{0, 0};
            });
            ref.own_luma = image::luma_plane(ref.own);
            ref.image = &ref.own;
            ref.luma = &ref.own_luma;
            return;
        } catch (const OtherSize& other) {
            why = other.width == 0
                      ? in_quotes(shown) + " is more than the memory left can hold beside the image"
                      : in_quotes(shown) + " is " + std::to_string(other.width) + " x " + std::to_string(other.height) +
                            " pixels, the image " + std::to_string(img.width()) + " x " + std::to_string(img.height());
        } catch (const image::ImageError& e) {
            std::string m = e.what();
            if (auto at = m.find(path.string()); at != std::string::npos) m.replace(at, path.string().size(), shown);
            why = m;
        }
    }
    r.remark = join_remarks(r.remark, "no reference: " + why);
    if (!plan_.options().quiet)
        r.notes += "wavedenoise: warning: no reference for " + in_quotes(t.input_shown) + ": " + why +
                   "; denoised without figures (put a clean image of the same size there)\n";
}

const LoadedLibrary& DenoiseJob::library() {
    if (!lib_) lib_ = std::make_unique<LoadedLibrary>(plan_.library());
    return *lib_;
}

JobReport DenoiseJob::run(std::size_t i, const std::string& workdir) {
    const auto t0 = std::chrono::steady_clock::now();
    const DenoiseOptions& o = plan_.options();
    const Unit& u = plan_.units()[i];
    const Task& t = plan_.tasks()[u.task];
    JobReport r;
    r.index = i;
    auto fail = [&](const std::string& message) {
        r.ok = false;
        r.error = as_shown(message, t);
        if (t.is_stack()) r.error += " (page " + std::to_string(u.page + 1) + " of " + std::to_string(t.pages) + ")";
        return r;
    };
    struct Back {
        ~Back() {
            if (::chdir("/") != 0) {}
        }
    } back;
    if (::chdir(workdir.c_str()) != 0)
        return fail("cannot enter the working directory " + in_quotes(workdir) + " (" +
                    std::generic_category().message(errno) + ")");
    // This worker's share of the memory, which the run-time holds its
    // allocations against too.
    if (plan_.memory_share() > 0) platform::set_memory_budget(plan_.memory_share());
    // On a terminal the parent draws the bar from what the job tells it.
    JobMeter meter([&](const JobProgress& p) {
        if (plan_.interactive()) report_progress(p);
    });
    try {
        const bool views = !o.report.empty() || !o.compare.empty();
        const bool photon = o.noise != wavedenoise::NoiseModel::gaussian;
        JobMeter::Plan& planned = meter.plan();
        planned.estimate =
            !photon && (o.levels.is_automatic() || o.verbose || plan_.has_references() || !o.report.empty());
        planned.levels = o.levels.is_automatic() ? 2 : o.levels.count();
        meter.begin(JobMeter::Step::read, "reading");
        // What the job will do, as far as the header tells, before the
        // pixels are decoded.
        const image::HeaderCheck check = plan_.header_check(t, t.from_stdin ? plan_.stdin_bytes().size() : 0);
        const image::HeaderCheck check_and_plan = [&](const image::ImageHeader& h) {
            check(h);
            const int colour = o.grey ? 1 : (h.channels >= 3 ? 3 : 1);
            planned.channels = colour;
            if (o.levels.is_automatic() && !photon)
                planned.trials =
                    core::trial_calls(10.0, o.levels.is_best() ? core::LevelMethod::best : core::LevelMethod::automatic,
                                      core::levels_that_fit(h.width, h.height), colour);
        };
        image::Image img = t.from_stdin   ? image::read_image_bytes(plan_.stdin_bytes(), stdin_name, check_and_plan)
                           : t.is_stack() ? image::read_page(t.input, u.page, check_and_plan)
                                          : image::read_image(t.input, check_and_plan);
        std::string().swap(plan_.stdin_bytes());  // decoded: the file's bytes are not needed again
        if (o.grey) img = image::to_grey(img);
        r.width = img.width();
        r.height = img.height();
        r.channels = img.channels();
        planned.channels = img.colour_channels();
        if (!plan_.reference().empty() &&
            (plan_.reference().rows != img.height() || plan_.reference().cols != img.width()))
            return fail(in_quotes(t.input_shown) + " is " + std::to_string(img.width()) + " x " +
                        std::to_string(img.height()) + " pixels but the reference " + in_quotes(o.reference) + " is " +
                        std::to_string(plan_.reference().cols) + " x " + std::to_string(plan_.reference().rows) +
                        "; give a reference of the same size");
        Reference ref;
        find_reference(u.task, img, t, r, ref);
        planned.quality = ref.luma != nullptr;
        if (!o.report.empty()) planned.view_images = 3 + (ref.image ? 2 : 0);
        if (!o.compare.empty()) planned.view_images += 2 + (ref.image ? 1 : 0);

        const LoadedLibrary* lib = nullptr;
        try {
            lib = &library();
        } catch (const std::exception& e) {
            r.fatal = true;
            return fail("cannot load the library " + in_quotes(plan_.library()) + ": " + e.what());
        }
        // A photon model's image is stabilised and its levels decided first.
        std::optional<core::StabilisedImage> stabilised;
        if (photon) {
            try {
                stabilised = core::stabilise_image(*lib, img, file_range(img.source()), o.core_options());
            } catch (const std::invalid_argument& e) {
                return fail(in_quotes(t.input_shown) + ": " + with_flags(e.what()));
            }
            tell_levels(stabilised->outcome.levels, img, t, r);
        }
        if (planned.estimate) meter.begin(JobMeter::Step::estimate, "estimating the noise", "noise estimate");
        const int levels = photon ? r.levels : choose_levels(*lib, img, t, r, ref.luma != nullptr, meter);
        planned.levels = levels;
        // Every image starts from the same generator state, whichever
        // worker runs it and whatever ran before: as a fresh host would.
        core::seed_generator(o.seed);
        meter.begin(JobMeter::Step::denoise, "starting");
        DenoiseWatch watch(img.colour_channels(), !o.report.empty(), [&](const DenoiseWatch::State&) {
            const double whole = watch.fraction(), end = watch.step_end();
            meter.within(whole, end, watch.describe(), watch.stage());
        });
        image::Image out;
        {
            const CallObserverScope observe(plan_.interactive() || !o.report.empty() ? &watch : nullptr);
            if (photon) {
                out = core::restore_image(*lib, *stabilised, img, file_range(img.source()), o.core_options());
                const core::NoiseModelOutcome& model = stabilised->outcome;
                r.noise_model = core::describe(model);
                r.gain = model.channels.front().params.gain;
                r.offset = model.channels.front().params.offset;
                r.read_sigma = model.channels.front().params.read_sigma;
            } else {
                out = core::denoise_image(*lib, img, levels);
            }
        }
        if (!photon) out.set_source(image::SampleType::uint8);
        // A stack's pages keep their own sample type, as its other tags.
        const image::SampleType stored = result_sample(t.format, img.source(), o.sixteen, photon || t.is_stack());
        if (!photon && img.source() != image::SampleType::uint8 && !o.quiet)
            r.notes += "wavedenoise: note: " + in_quotes(t.input_shown) + " is " +
                       std::string(image::to_string(img.source())) +
                       "; the result has 8-bit precision (the denoiser's result is 8-bit)" +
                       (stored != image::SampleType::uint8
                            ? ", stored in " + std::string(image::to_string(stored)) + " samples"
                            : std::string()) +
                       "\n";

        if (ref.luma) {
            meter.begin(JobMeter::Step::quality, "measuring against the reference", "PSNR and SSIM");
            const image::Plane in_luma = image::luma_plane(img), out_luma = image::luma_plane(out);
            r.has_quality = true;
            r.psnr_in = image::psnr(*ref.luma, in_luma);
            r.psnr_out = image::psnr(*ref.luma, out_luma);
            // The two SSIMs take nearly all of the time, a sixth of each at a
            // time.
            auto part = [&](double from, const char* what) {
                const std::string text = std::string("measuring against the reference: SSIM of the ") + what;
                meter.within(from, from + 0.45 / 6, text);
                return [&meter, from, text](double done) {
                    meter.within(from + 0.45 * done, from + 0.45 * std::min(done + 1.0 / 6, 1.0), text);
                };
            };
            try {
                r.ssim_in = image::ssim(*ref.luma, in_luma, 255.0, part(0.1, "input"));
                r.ssim_out = image::ssim(*ref.luma, out_luma, 255.0, part(0.55, "result"));
            } catch (const std::invalid_argument&) {
                r.ssim_in = r.ssim_out = std::nan("");
            }
        }
        if (!o.report.empty()) r.remark = join_remarks(r.remark, fit_remarks(watch.fits()));

        if (views) {
            meter.begin(JobMeter::Step::views,
                        o.report.empty() ? "drawing the side-by-side image" : "drawing the report's images",
                        o.report.empty() ? "side-by-side image" : "report");
            views_.show(i, img, out, ref.image, watch, r, [&](double done, double end) {
                meter.within(done, end,
                             o.report.empty() ? "drawing the side-by-side image" : "drawing the report's images");
            });
        }

        const std::filesystem::path stored_as =
            t.to_stdout ? std::filesystem::path("image" + stdout_formats().at(o.format.empty() ? "png" : o.format))
                        : t.output;
        if (const std::string dropped = image::dropped_channels(stored_as, out.channels());
            !dropped.empty() && !o.quiet)
            r.notes += "wavedenoise: note: " + in_quotes(t.output_shown) + ": " + dropped + "\n";

        meter.begin(JobMeter::Step::write, "writing " + t.output_shown.filename().string(), "writing");
        image::WriteOptions w;
        w.sample = stored;
        w.jpeg_quality = o.quality;
        // Once begun, the write runs to its end (or fails and removes its
        // temporary) and the parent hears of it; an interrupt waits.
        if (t.to_stdout) {
            const std::string bytes =
                image::encode_image(stdout_formats().at(o.format.empty() ? "png" : o.format), stdout_name, out, w);
            keep_until_reported();
            write_stdout(bytes);
        } else {
            keep_until_reported();
            image::write_image(t.is_stack() ? t.page_file(u.page) : t.output, out, w);
        }
    } catch (const image::ImageError& e) {
        // A stack is read page by page from its file, which a stream is not.
        if (t.from_stdin && std::string_view(e.what()).find("(a multi-page TIFF)") != std::string_view::npos)
            return fail(std::string(e.what()) +
                        "; standard input takes one image: name the stack's file (wavedenoise denoise stack.tif -o "
                        "out.tif) and its pages are denoised one by one");
        return fail(e.what());
    } catch (const Refused& e) {
        return fail(e.what());
    } catch (const HostError& e) {
        std::string m = in_quotes(t.input_shown) + ": the denoiser failed: " + e.what();
        // The library's exchange file goes to the working directory,
        // which the user did not name: say where it is.
        if (e.id() == ErrorId::FileError && m.find("Unable to write file 'minimiza2.mat'") != std::string::npos)
            m += " The working directory is in " +
                 in_quotes(plan_.workdir_root().empty() ? core::temp_root() : plan_.workdir_root()) +
                 ": set TMPDIR or use --workdir to choose another place.";
        return fail(m);
    } catch (const std::exception& e) {
        return fail(in_quotes(t.input_shown) + ": " + e.what());
    }
    r.ok = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

int DenoiseJob::choose_levels(const LoadedLibrary& lib, const image::Image& img, const Task& t, JobReport& r,
                              bool measured, JobMeter& meter) const {
    const DenoiseOptions& o = plan_.options();
    // The trial runs are watched for the bar alone: their fits are not the
    // result's.
    std::size_t trial = 0;
    DenoiseWatch runs(1, false, [&](const DenoiseWatch::State& s) {
        if (s.stage == DenoiseWatch::Stage::done) ++trial;
        else meter.trial(trial, runs);
    });
    const CallObserverScope observe(plan_.interactive() ? &runs : nullptr);
    tell_levels(core::decide_levels(lib, img, o.levels, o.seed, o.verbose || measured || !o.report.empty(),
                                    [&](const std::vector<int>& calls) {
                                        meter.plan().trials = calls;
                                        if (!calls.empty()) meter.begin(JobMeter::Step::choose, "choosing the levels");
                                    }),
                img, t, r);
    return r.levels;
}

void DenoiseJob::tell_levels(const core::LevelsDecision& d, const image::Image& img, const Task& t,
                             JobReport& r) const {
    const DenoiseOptions& o = plan_.options();
    r.noise = d.noise;
    r.levels = d.levels;
    r.levels_automatic = d.automatic;
    if (!d.automatic) {
        r.levels_reason = "-N " + std::to_string(d.levels);
        return;
    }
    r.levels_reason = o.levels.str();
    if (d.limited)
        r.levels_reason += "; " + std::to_string(r.levels + 1) + " do not fit a " + std::to_string(img.width()) +
                           " x " + std::to_string(img.height()) + " image";
    if (d.nearly_clean) {
        r.levels_reason += "; below the noise where denoising helps";
        if (!o.quiet) {
            char sigma[32];
            std::snprintf(sigma, sizeof sigma, "%.2f", r.noise);
            r.notes += "wavedenoise: warning: " + in_quotes(t.input_shown) + " is almost free of noise (sigma " +
                       sigma + ", estimated); the result is likely worse than the input; denoising with " +
                       std::to_string(r.levels) + (r.levels == 1 ? " level" : " levels") + " (-N sets the levels)\n";
        }
    }
}

}  // namespace wd::cli
