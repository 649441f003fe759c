/*
 * Takes one unit of the plan, an image or one page of a stack, from its file or the bytes of
 * standard input to a written result. run() enters the working directory, decodes under the plan's
 * header check, denoises by one of two routes (a level count chosen first, or a noise model that
 * settles the levels itself), measures, shows and writes. What it learns on the way gathers in one
 * JobReport, and the exceptions caught around that work become a failed report. The library is
 * loaded on first use and kept for later jobs of the same worker.
 */
#include "apps/cli/denoise_job.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "apps/cli/progress.h"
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
        // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
        // ended: if 65536 of 100000 bytes go out, the next call offers the remaining 34464.
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        // A signal that arrives before any byte is written is no failure; the same bytes are
        // offered again.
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
    // Float samples count as running from 0 to 1, so their range is 1.0.
    return t == image::SampleType::uint8 ? 255.0 : t == image::SampleType::uint16 ? 65535.0 : 1.0;
}

// The samples a result is stored in: 8 bits (16 with --16bit) for the
// library's 8-bit result; with a photon model the input's own type where
// the format has it, else the nearest it has.
image::SampleType result_sample(image::Format format, image::SampleType source, bool sixteen, bool photon) {
    using image::SampleType;
    // The steps go from wide to narrow, and their order lets a type fall twice: float32 becomes
    // uint16 where the format has no float, then uint8 where it has no 16 bits either. With
    // --16bit an 8-bit result is first raised to uint16, and a JPEG brings it back to uint8.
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
        // Only the first match is replaced. The new text contains the old, so a search repeated
        // from the same place would find it again without end.
        if (const auto at = m.find(name); at != std::string::npos) m.replace(at, std::strlen(name), flag);
    }
    return m;
}

}  // namespace

const LoadedLibrary& DenoiseJob::library() {
    // If loading throws, lib_ stays empty and the next call tries again. The path is absolute,
    // which matters because run() has changed directory by now.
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
    // Returns a copy of the report as it stands, so notes and levels gathered before the failure
    // still reach the parent. The paths are turned back into the user's spelling, and page index 0
    // of 3 reads "page 1 of 3".
    auto fail = [&](const std::string& message) {
        r.ok = false;
        r.error = as_shown(message, t);
        if (t.is_stack()) r.error += " (page " + std::to_string(u.page + 1) + " of " + std::to_string(t.pages) + ")";
        return r;
    };
    // Leaves the working directory on each way out of run(), early returns included, so that the
    // worker does not stand in a folder the parent is about to release. Failing to do so is
    // ignored.
    struct Back {
        ~Back() {
            if (::chdir("/") != 0) {}
        }
    } back;
    // Files the library writes under a bare name land here, apart from those of jobs running
    // alongside. The plan's own paths are absolute and still hold after the change.
    if (::chdir(workdir.c_str()) != 0)
        return fail("cannot enter the working directory " + in_quotes(workdir) + " (" +
                    std::generic_category().message(errno) + ")");
    // This worker's share of the memory, which the run-time holds its
    // allocations against too.
    if (plan_.memory_share() > 0) platform::set_memory_budget(plan_.memory_share());
    try {
        // The second argument of header_check is the memory already held: for standard input the
        // encoded file is in memory while it is decoded, so its size counts; a file on disk adds
        // 0.
        image::Image img = t.from_stdin   ? image::read_image_bytes(plan_.stdin_bytes(), stdin_name,
                                                                    plan_.header_check(t, plan_.stdin_bytes().size()))
                           : t.is_stack() ? image::read_page(t.input, u.page, plan_.header_check(t, 0))
                                          : image::read_image(t.input, plan_.header_check(t, 0));
        // Swapping with an empty string gives the memory back, where clear() would be free to keep
        // it.
        std::string().swap(plan_.stdin_bytes());  // decoded: the file's bytes are not needed again
        if (o.grey) img = image::to_grey(img);
        // The comparison with the reference goes pixel by pixel, so a mismatch is refused before
        // the costly denoising rather than after it.
        if (!plan_.reference().empty() &&
            (plan_.reference().rows != img.height() || plan_.reference().cols != img.width()))
            return fail(in_quotes(t.input_shown) + " is " + std::to_string(img.width()) + " x " +
                        std::to_string(img.height()) + " pixels but the reference " + in_quotes(o.reference) + " is " +
                        std::to_string(plan_.reference().cols) + " x " + std::to_string(plan_.reference().rows) +
                        "; give a reference of the same size");

        const LoadedLibrary* lib = nullptr;
        // Loading has a try of its own because its failure is not about this image. The fatal mark
        // lets the parent tell it from an image that failed.
        try {
            lib = &library();
        } catch (const std::exception& e) {
            r.fatal = true;
            return fail("cannot load the library " + in_quotes(plan_.library()) + ": " + e.what());
        }
        const bool photon = o.noise != wavedenoise::NoiseModel::gaussian;
        // With a photon model the 0 is not used: denoise_with_model settles the levels and hands
        // them back in the outcome. Otherwise the choice is made before the generator is seeded
        // below, so random numbers it may draw do not shift those of the denoising.
        const int levels = photon ? 0 : choose_levels(*lib, img, t, r);
        // Every image starts from the same generator state, whichever
        // worker runs it and whatever ran before: as a fresh host would.
        core::seed_generator(o.seed);
        // A single image shows its own progress; a batch shows the
        // parent's count of images instead.
        ProgressLine line(stderr, plan_.interactive() && plan_.units().size() == 1);
        const std::string label = t.input_shown.filename().string() + ": ";
        // The callback refers to line, label and the watch itself, so all three have to stay in
        // scope as long as calls are observed.
        DenoiseWatch watch(img.colour_channels(), !o.report.empty(),
                           [&](const DenoiseWatch::State&) { line.show(watch.fraction(), label + watch.describe()); });
        image::Image out;
        {
            // Calls are observed only if someone uses the result: a progress line that is drawn,
            // or a report. The block ends the observation before the line is cleared, so a late
            // call cannot draw it again.
            const CallObserverScope observe(line.enabled() || !o.report.empty() ? &watch : nullptr);
            if (photon) {
                core::NoiseModelOutcome model;
                // Caught here rather than by the general handler at the end, because only these
                // messages speak of parameters that have a flag to name.
                try {
                    out = core::denoise_with_model(*lib, img, file_range(img.source()), o.core_options(), &model);
                } catch (const std::invalid_argument& e) {
                    return fail(in_quotes(t.input_shown) + ": " + with_flags(e.what()));
                }
                tell_levels(model.levels, img, t, r);
                r.noise_model = core::describe(model);
                // The three figures are those of the first channel; a colour image's whole model
                // is told by the description stored just before.
                r.gain = model.channels.front().params.gain;
                r.offset = model.channels.front().params.offset;
                r.read_sigma = model.channels.front().params.read_sigma;
            } else {
                out = core::denoise_image(*lib, img, levels);
            }
        }
        line.clear();
        // The result of this route has 8-bit precision whatever the input was, and the image is
        // marked so. The input's own type is still read from img when the stored type is chosen.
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

        // Both images are reduced to luma, as the reference was, so colour and grey files are
        // measured on the same footing.
        if (!plan_.reference().empty()) {
            const image::Plane in_luma = image::luma_plane(img), out_luma = image::luma_plane(out);
            r.has_quality = true;
            r.psnr_in = image::psnr(plan_.reference(), in_luma);
            r.psnr_out = image::psnr(plan_.reference(), out_luma);
            try {
                r.ssim_in = image::ssim(plan_.reference(), in_luma);
                r.ssim_out = image::ssim(plan_.reference(), out_luma);
            } catch (const std::invalid_argument&) {
                // When SSIM refuses the images, both values become NaN, even if the first had been
                // computed; PSNR keeps its figures.
                r.ssim_in = r.ssim_out = std::nan("");
            }
        }

        // The decoded pixels exist only in this worker, so whatever the report or the side-by-side
        // image needs of them has to be taken now.
        if (!o.report.empty() || !o.compare.empty()) views_.show(i, img, out, watch, r);

        // Standard output has only a display name, so a made-up name such as image.png carries the
        // format to the check for channels it cannot hold.
        const std::filesystem::path stored_as =
            t.to_stdout ? std::filesystem::path("image" + stdout_formats().at(o.format.empty() ? "png" : o.format))
                        : t.output;
        if (const std::string dropped = image::dropped_channels(stored_as, out.channels());
            !dropped.empty() && !o.quiet)
            r.notes += "wavedenoise: note: " + in_quotes(t.output_shown) + ": " + dropped + "\n";

        image::WriteOptions w;
        w.sample = stored;
        w.jpeg_quality = o.quality;
        // Once begun, the write runs to its end (or fails and removes its
        // temporary) and the parent hears of it; an interrupt waits.
        if (t.to_stdout) {
            // Encoded in full before the first byte goes out, so an encoding error leaves standard
            // output untouched.
            const std::string bytes =
                image::encode_image(stdout_formats().at(o.format.empty() ? "png" : o.format), stdout_name, out, w);
            keep_until_reported();
            write_stdout(bytes);
        } else {
            keep_until_reported();
            // A page goes to a file of its own, because t.output is the same path for all the
            // pages of a stack.
            image::write_image(t.is_stack() ? t.page_file(u.page) : t.output, out, w);
        }
    } catch (const image::ImageError& e) {
        return fail(e.what());
    } catch (const Refused& e) {
        return fail(e.what());
    } catch (const HostError& e) {
        // The denoiser's messages do not name the image, so it is put in front here, while errors
        // of the image layer and refusals pass on as they are.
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
    // Set only once the result is written. The time covers the whole job, and for a worker's first
    // job that includes loading the library.
    r.ok = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

int DenoiseJob::choose_levels(const LoadedLibrary& lib, const image::Image& img, const Task& t, JobReport& r) const {
    const DenoiseOptions& o = plan_.options();
    // The last argument is true when a figure will be shown that needs the noise estimate: with
    // --verbose, a reference or a report, even if -N fixes the levels.
    tell_levels(
        core::decide_levels(lib, img, o.levels, o.seed, o.verbose || !plan_.reference().empty() || !o.report.empty()),
        img, t, r);
    return r.levels;
}

void DenoiseJob::tell_levels(const core::LevelsDecision& d, const image::Image& img, const Task& t,
                             JobReport& r) const {
    const DenoiseOptions& o = plan_.options();
    r.noise = d.noise;
    r.levels = d.levels;
    // With a fixed count the reason is just the option, such as "-N 3", and the warnings about an
    // automatic choice do not apply.
    if (!d.automatic) {
        r.levels_reason = "-N " + std::to_string(d.levels);
        return;
    }
    // The reason grows by clauses. If the image limited the choice to 4 levels, the text adds that
    // 5 do not fit its size.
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
