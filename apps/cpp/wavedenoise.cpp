// The C++ API: a thin layer over the core (apps/core), which checks, maps,
// chooses the levels and calls the library; here the API's types are turned
// into the core's and the host's errors into wavedenoise::Error.
#include "wavedenoise/wavedenoise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "apps/core/auto_levels.h"
#include "apps/core/denoise_image.h"
#include "apps/core/memory_image.h"
#include "apps/core/noise_model.h"
#include "apps/core/session.h"
#include "image_io.h"
#include "standin/platform/platform.h"
#include "standin/runtime/array.h"
#include "standin/runtime/host_error.h"

namespace wavedenoise {

namespace fs = std::filesystem;
namespace core = wd::core;

std::string version() { return WD_VERSION; }

namespace {

const char* const workdir_option = "Options::workdir";

core::Subject subject_of(const detail::Naming& n) { return {n.image, true, n.levels}; }

// When the platform cannot tell how much memory is free, have is empty and the sentence reads "and
// less are available", so the message still makes sense without a figure.
std::string out_of_memory(const std::string& what, std::uint64_t need, const std::string& advice) {
    const auto have = wd::platform::memory_available();
    return what + " needs about " + wd::platform::memory_text(need) + " of memory and " +
           (have ? wd::platform::memory_text(*have) : std::string("less")) + " are available; " + advice;
}

// Throws Error (outOfMemory) unless `bytes` more fit in the memory available.
void need_memory(const std::string& what, std::uint64_t bytes, const std::string& advice) {
    // Nothing is reserved here. The answer holds only at the moment of the call, so an allocation
    // that follows can still fail; host_errors turns the resulting bad_alloc into the same
    // outOfMemory identifier.
    if (!wd::platform::allocation_fits(bytes))
        throw Error("wavedenoise:outOfMemory", out_of_memory(what, bytes, advice));
}

// Returns rows * cols * channels, or throws if the product does not fit in size_t. The channel
// count is checked first, because a negative int cast to size_t would become a huge factor and be
// reported as an oversized image. Zero rows or columns pass and give 0.
std::size_t checked_samples(std::size_t rows, std::size_t cols, int channels) {
    if (channels < 1 || channels > 4)
        throw std::invalid_argument("an image has 1 to 4 channels (grey, grey + alpha, RGB, RGBA), not " +
                                    std::to_string(channels));
    std::size_t n = 0;
    if (__builtin_mul_overflow(rows, cols, &n) || __builtin_mul_overflow(n, static_cast<std::size_t>(channels), &n))
        throw std::invalid_argument("a " + std::to_string(rows) + " x " + std::to_string(cols) +
                                    " image has more samples than memory can address");
    return n;
}

// The vector's length must match exactly: a 2 x 3 image with 3 channels takes 18 samples, and 17
// or 19 are both refused. An image without rows or columns must come with an empty vector.
void check_samples(std::size_t rows, std::size_t cols, int channels, std::size_t samples) {
    const std::size_t n = checked_samples(rows, cols, channels);
    if (samples != n)
        throw std::invalid_argument("a " + std::to_string(rows) + " x " + std::to_string(cols) + " image with " +
                                    std::to_string(channels) + " channel(s) has " + std::to_string(n) +
                                    " samples, not " + std::to_string(samples));
}

// Runs f with the host's errors as Error.
template <class F>
auto host_errors(F&& f) {
    try {
        return f();
    } catch (const wd::HostError& e) {
        throw Error(e.identifier(), e.what());
    } catch (const std::bad_alloc&) {
        throw Error("wavedenoise:outOfMemory", std::string(wd::out_of_memory_text));
    } catch (const wd::image::ImageError& e) {
        throw Error("wavedenoise:fileError", e.what());
    }
}

// T must be the C++ type of input.sample, which result_image guarantees by its switch. The input
// view is handed to write_result along with the result, and range is the data range the image was
// scaled with, so the samples return to the caller's scale.
template <class T>
Image make_image(std::size_t rows, std::size_t cols, int channels, const core::ImageView& input,
                 const wd::image::Image& result, double range) {
    std::vector<T> out(rows * cols * static_cast<std::size_t>(channels));
    core::write_result(result, input, range, out.data());
    return Image(rows, cols, std::move(out), channels);
}

Image result_image(const core::ImageView& input, const wd::image::Image& result, double range) {
    switch (input.sample) {
        case Sample::uint8:
            return make_image<std::uint8_t>(input.rows, input.cols, input.channels, input, result, range);
        case Sample::uint16:
            return make_image<std::uint16_t>(input.rows, input.cols, input.channels, input, result, range);
        case Sample::float32: return make_image<float>(input.rows, input.cols, input.channels, input, result, range);
        case Sample::float64: return make_image<double>(input.rows, input.cols, input.channels, input, result, range);
    }
    // Each enumerator returns above, so this is reached only if sample holds a value outside the
    // enumeration.
    return {};
}

}  // namespace

// ---- Image -----------------------------------------------------------------

Image::Image(std::size_t rows, std::size_t cols, std::vector<std::uint8_t> pixels, int channels)
    : rows_(rows), cols_(cols), channels_(channels), pixels_(std::move(pixels)) {
    // The size is read from pixels_, not from the parameter, which has already been moved from.
    // The index given to std::get is the position of the type in the variant, so reordering the
    // variant's alternatives would break all four constructors.
    check_samples(rows, cols, channels, std::get<0>(pixels_).size());
}
Image::Image(std::size_t rows, std::size_t cols, std::vector<std::uint16_t> pixels, int channels)
    : rows_(rows), cols_(cols), channels_(channels), pixels_(std::move(pixels)) {
    check_samples(rows, cols, channels, std::get<1>(pixels_).size());
}
Image::Image(std::size_t rows, std::size_t cols, std::vector<float> pixels, int channels)
    : rows_(rows), cols_(cols), channels_(channels), pixels_(std::move(pixels)) {
    check_samples(rows, cols, channels, std::get<2>(pixels_).size());
}
Image::Image(std::size_t rows, std::size_t cols, std::vector<double> pixels, int channels)
    : rows_(rows), cols_(cols), channels_(channels), pixels_(std::move(pixels)) {
    check_samples(rows, cols, channels, std::get<3>(pixels_).size());
}

// The samples are interleaved by row: the channels of a pixel lie side by side, then come the next
// column and the next row. In an image 5 columns wide with 3 channels, pixel (1, 2) channel 1 is
// at (1 * 5 + 2) * 3 + 1 = 22. The value is widened to double but not rescaled.
double Image::at(std::size_t r, std::size_t c, int channel) const {
    if (r >= rows_ || c >= cols_ || channel < 0 || channel >= channels_)
        throw std::out_of_range("pixel (" + std::to_string(r) + ", " + std::to_string(c) + ") channel " +
                                std::to_string(channel) + " is outside the " + std::to_string(rows_) + " x " +
                                std::to_string(cols_) + " image of " + std::to_string(channels_) + " channel(s)");
    const std::size_t i = (r * cols_ + c) * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(channel);
    return std::visit([i](const auto& v) { return static_cast<double>(v[i]); }, pixels_);
}

ImageView Image::view() const {
    return std::visit(
        [this](const auto& v) {
            // An empty vector's data() may be null, so no pixel pointer is passed on. The view
            // still carries the sample type and the channel count, while its other fields keep
            // their defaults.
            if (v.empty()) {
                ImageView e;
                e.sample = sample();
                e.channels = channels_;
                return e;
            }
            // The view is built on the vector's own pointer and no sample is copied here, so the
            // Image has to stay alive and unchanged while the view is in use.
            return ImageView::interleaved(v.data(), rows_, cols_, channels_);
        },
        pixels_);
}

// ---- Denoising -------------------------------------------------------------

Image detail::denoise(const ImageView& image, const Options& options, Outcome* outcome, const Naming& naming) {
    const core::Subject subject = subject_of(naming);
    check_options(options);
    core::check_view(image, subject);
    const double range = core::data_range_for(image.sample, options.data_range);
    // The size is tested against the fewest levels the options allow, so an image is refused only
    // if even that choice does not fit. The memory estimate below takes the opposite end, the most
    // levels, because the level actually used may not be known until trials have run.
    if (const std::string p = core::size_problem(subject, image.cols, image.rows, core::fewest_levels(options.levels));
        !p.empty())
        throw std::invalid_argument(p);
    // Before anything is taken: the image on 0..255 and the result in the
    // image's type besides what the core holds.
    core::Footprint f;
    f.width = image.cols;
    f.height = image.rows;
    f.channels = image.channels;
    f.levels = core::most_levels(options.levels, image.cols, image.rows);
    f.trial_runs = options.levels.is_automatic();
    // The first factor is widened to 64 bits so that the whole product is computed in 64 bits. The
    // float copy alone takes 4 bytes a sample: a 1000 x 1000 RGB image adds 12,000,000 bytes here,
    // before interleaved_bytes is added.
    f.held = std::uint64_t{image.rows} * image.cols * static_cast<std::uint64_t>(image.channels) * sizeof(float) +
             core::interleaved_bytes(image);
    if (options.noise != NoiseModel::gaussian)
        f.held += core::noise_model_bytes(image.cols, image.rows, image.channels);
    if (const std::string p = core::memory_problem(subject, f); !p.empty()) throw Error("wavedenoise:outOfMemory", p);

    return host_errors([&] {
        const wd::image::Image scaled = core::scaled_image(image, range, subject);
        // These live outside the block below because they are needed after the session has ended:
        // the session is destroyed at the block's closing brace, before the outcome is filled in
        // and the result is converted.
        core::LevelsDecision d;
        core::NoiseModelOutcome model;
        wd::image::Image result;
        {
            core::Session session(options, workdir_option);
            if (options.noise != NoiseModel::gaussian) {
                try {
                    result = core::denoise_with_model(session.library(), scaled, range, options, &model);
                } catch (const std::invalid_argument& e) {
                    // The model's message does not get the image's name from this call, so it is
                    // put in front here. In a stack this is what tells the caller which page was
                    // at fault. The type stays std::invalid_argument, which host_errors lets
                    // through.
                    throw std::invalid_argument(subject.name + ": " + e.what());
                }
                d = model.levels;
            } else {
                d = core::decide_levels(session.library(), scaled, options.levels, options.seed);
                // The generator is seeded after the levels are decided, so whatever decide_levels
                // drew from it cannot change the numbers this run gets. Moved above that call, the
                // same seed and level could give different results for automatic and fixed levels.
                core::seed_generator(options.seed);
                result = core::denoise_image(session.library(), scaled, d.levels);
            }
        }
        // The outcome is written only once denoising has succeeded, so an exception before this
        // point leaves the caller's object as it was. The parameters are those of the first
        // channel, even when the model holds several; with the Gaussian model the list is empty
        // and these fields are not touched.
        if (outcome && !model.channels.empty()) {
            const core::PoissonGaussian& p = model.channels.front().params;
            outcome->gain = p.gain;
            outcome->offset = p.offset;
            outcome->read_sigma = p.read_sigma;
            outcome->estimated = model.channels.front().estimated;
            outcome->noise_model = core::describe(model);
        }
        if (outcome) {
            outcome->levels = d.levels;
            outcome->automatic = d.automatic;
            // The noise was measured on the 0..255 scale and is returned in the caller's units: 5
            // becomes 5 * 65535 / 255 = 1285 for a range of 65535, and about 0.0196 for a range of
            // 1. With levels set by the caller the field is 0, which then does not mean that the
            // image has no noise.
            outcome->noise = d.automatic ? d.noise * range / 255.0 : 0.0;
            outcome->nearly_clean = d.nearly_clean;
        }
        return result_image(image, result, range);
    });
}

Image denoise(const ImageView& image, const Options& options, Outcome* outcome) {
    return detail::denoise(image, options, outcome, {});
}

Image denoise(const Image& image, const Options& options, Outcome* outcome) {
    return detail::denoise(image.view(), options, outcome, {});
}

// Page numbers in messages count from 1 while k counts from 0: k = 1 of 5 pages gives "page 2 of 5
// of the stack". The comparison depends on the exact text "the image"; a stack with any other name
// keeps that name.
detail::Naming detail::page_naming(const Naming& stack, std::size_t k, std::size_t pages) {
    Naming n = stack;
    n.image = "page " + std::to_string(k + 1) + " of " + std::to_string(pages) + " of " +
              (stack.image == "the image" ? std::string("the stack") : stack.image);
    return n;
}

// Each page goes through detail::denoise on its own, so the level choice and the seeding start
// afresh for every page. The first page that fails ends the call and the finished images are lost.
std::vector<Image> detail::denoise_stack(const std::vector<ImageView>& pages, const Options& options,
                                         std::vector<Outcome>* outcomes, const Naming& naming) {
    if (pages.empty()) throw std::invalid_argument("the stack has no pages; give at least one");
    check_options(options);
    std::vector<Image> out;
    // All entries are reset before the loop, so the list matches the pages in length and order. If
    // page k throws, the entries before it are filled in and the later ones still hold their
    // defaults. The list is not resized again, so the pointers into it stay valid.
    if (outcomes) outcomes->assign(pages.size(), Outcome{});
    for (std::size_t k = 0; k < pages.size(); ++k)
        out.push_back(detail::denoise(pages[k], options, outcomes ? &(*outcomes)[k] : nullptr,
                                      page_naming(naming, k, pages.size())));
    return out;
}

std::vector<Image> denoise_stack(const std::vector<ImageView>& pages, const Options& options,
                                 std::vector<Outcome>* outcomes) {
    detail::Naming naming;
    naming.image = "the stack";
    return detail::denoise_stack(pages, options, outcomes, naming);
}

std::vector<Image> denoise_stack(const std::vector<Image>& pages, const Options& options,
                                 std::vector<Outcome>* outcomes) {
    // The views refer to the images in pages, which the caller keeps alive for the length of this
    // call.
    std::vector<ImageView> views;
    for (const Image& p : pages) views.push_back(p.view());
    detail::Naming naming;
    naming.image = "the stack";
    return detail::denoise_stack(views, options, outcomes, naming);
}

double detail::estimate_noise(const ImageView& image, std::optional<double> data_range, const Naming& naming) {
    const core::Subject subject = subject_of(naming);
    core::check_view(image, subject);
    const double range = core::data_range_for(image.sample, data_range);
    const std::uint64_t pixels = std::uint64_t{image.rows} * image.cols;
    // The image on 0..255, and the estimate's own planes.
    need_memory(subject.name + " is " + core::size_text(subject, image.cols, image.rows) + "; estimating its noise",
                pixels * static_cast<std::uint64_t>(image.channels) * (sizeof(float) + sizeof(double)) + pixels * 2,
                "use a smaller image");
    return host_errors([&] {
        const wd::image::Image scaled = core::scaled_image(image, range, subject);
        // The estimate is made on the 0..255 scale, so it is multiplied by range / 255 to give it
        // in the units of the image passed in.
        return core::estimate_noise(scaled) * range / 255.0;
    });
}

double estimate_noise(const ImageView& image, std::optional<double> data_range) {
    return detail::estimate_noise(image, data_range, {});
}

double estimate_noise(const Image& image, std::optional<double> data_range) {
    return detail::estimate_noise(image.view(), data_range, {});
}

// ---- Files -----------------------------------------------------------------

std::size_t count_pages(const fs::path& file) {
    return host_errors([&] { return wd::image::count_pages(file); });
}

namespace {

// With no page number the reader's whole-image call is used, otherwise the call for one page. Both
// get the same memory check, and the samples are returned in the type that memory_sample picks for
// the decoded image.
Image read_file_page(const fs::path& file, std::optional<std::size_t> page) {
    return host_errors([&] {
        const auto check = [&file](const wd::image::ImageHeader& h) {
            // Decoding, and the samples handed back (double at most).
            need_memory("reading '" + file.string() + "' (" + std::to_string(h.width) + " x " +
                            std::to_string(h.height) + " pixels)",
                        h.decode_bytes +
                            std::uint64_t{h.width} * h.height * static_cast<std::uint64_t>(h.channels) * sizeof(double),
                        "use a smaller image");
        };
        const wd::image::Image img =
            page ? wd::image::read_page(file, *page, check) : wd::image::read_image(file, check);
        const Sample s = core::memory_sample(img);
        const std::size_t rows = img.height(), cols = img.width();
        const int channels = img.channels();
        // The argument serves only to carry the sample type; its value is not used. T must match
        // s, because write_samples is told the type by s and given the buffer as T.
        auto fill = [&](auto tag) {
            using T = decltype(tag);
            std::vector<T> v(rows * cols * static_cast<std::size_t>(channels));
            core::write_samples(img, s, v.data());
            return Image(rows, cols, std::move(v), channels);
        };
        switch (s) {
            case Sample::uint8: return fill(std::uint8_t{});
            case Sample::uint16: return fill(std::uint16_t{});
            case Sample::float32: return fill(float{});
            // Leaves the switch for the final return, which builds the double image and also gives
            // the function a return value on every path.
            case Sample::float64: break;
        }
        return fill(double{});
    });
}

}  // namespace

Image read_image(const fs::path& file) { return read_file_page(file, std::nullopt); }

Image read_image(const fs::path& file, std::size_t page) { return read_file_page(file, page); }

// ---- Stacks ----------------------------------------------------------------

struct StackWriter::State {
    WriteOptions options;
    wd::image::StackWriter writer;
    State(const fs::path& file, std::size_t pages, const WriteOptions& o) : options(o), writer(file, pages) {}
};

StackWriter::StackWriter(const fs::path& file, std::size_t pages, const WriteOptions& options) : state_(nullptr) {
    if (options.bits != 8 && options.bits != 16)
        throw std::invalid_argument("bits: " + std::to_string(options.bits) + " is not a sample size; use 8 or 16");
    if (pages == 0) throw std::invalid_argument("pages: a stack has at least one page");
    // The options are checked before the State is made, so a bad bit depth or a page count of 0 is
    // refused before the file's writer is constructed. If construction throws, state_ is still
    // null and nothing is left to delete.
    state_ = host_errors([&] { return new State(file, pages, options); });
}

// Destroys the underlying writer without calling commit, so finishing a stack takes an explicit
// commit before the object goes away.
StackWriter::~StackWriter() { delete state_; }

void StackWriter::add(const ImageView& v, const detail::Naming& naming) {
    const core::Subject subject = subject_of(naming);
    core::check_view(v, subject);
    State& st = *state_;
    const double range = core::data_range_for(v.sample, st.options.data_range);
    need_memory("writing " + subject.name + " (" + core::size_text(subject, v.cols, v.rows) + ")",
                std::uint64_t{v.rows} * v.cols * static_cast<std::uint64_t>(v.channels) * (sizeof(float) + 4),
                "use a smaller image");
    host_errors([&] {
        const wd::image::Image scaled = core::scaled_image(v, range, subject);
        wd::image::WriteOptions w;
        // 16 bits only widens: a uint8 page is stored as uint16, and every other source type is
        // kept. Asking for 8 bits therefore does not narrow a uint16 page, unlike in write_image,
        // where the bit depth picks the type.
        w.sample = scaled.source() == wd::image::SampleType::uint8 && st.options.bits == 16
                       ? wd::image::SampleType::uint16
                       : scaled.source();
        st.writer.add(scaled, w);
        return 0;
    });
}

void StackWriter::add(const ImageView& page) {
    detail::Naming n;
    // The page is named after the count already written, so the first one is "page 1". The name is
    // used in messages only.
    n.image = "page " + std::to_string(written() + 1);
    add(page, n);
}

void StackWriter::add(const Image& page) { add(page.view()); }

void StackWriter::commit() {
    host_errors([&] {
        state_->writer.commit();
        return 0;
    });
}

std::size_t StackWriter::written() const { return state_->writer.written(); }

void write_image(const fs::path& file, const ImageView& image, const WriteOptions& options) {
    detail::write_image(file, image, options, {});
}

void write_image(const fs::path& file, const Image& image, const WriteOptions& options) {
    detail::write_image(file, image.view(), options, {});
}

// Both public overloads come here. The options are checked before the image, and the image and the
// memory before the file is written, so a bad argument leaves an existing file alone.
void detail::write_image(const fs::path& file, const ImageView& v, const WriteOptions& options, const Naming& naming) {
    const core::Subject subject = subject_of(naming);
    if (options.bits != 8 && options.bits != 16)
        throw std::invalid_argument("bits: " + std::to_string(options.bits) + " is not a sample size; use 8 or 16");
    if (options.jpeg_quality < 1 || options.jpeg_quality > 100)
        throw std::invalid_argument("jpeg_quality: " + std::to_string(options.jpeg_quality) +
                                    " is not a JPEG quality; use a whole number from 1 to 100");
    core::check_view(v, subject);
    const double range = core::data_range_for(v.sample, options.data_range);
    need_memory("writing " + subject.name + " (" + core::size_text(subject, v.cols, v.rows) + ")",
                std::uint64_t{v.rows} * v.cols * static_cast<std::uint64_t>(v.channels) * (sizeof(float) + 2),
                "use a smaller image");
    host_errors([&] {
        const wd::image::Image scaled = core::scaled_image(v, range, subject);
        wd::image::WriteOptions w;
        const auto format = wd::image::format_for_path(file);
        // 16 bits is a wish that the format has to support. If the path's format is not recognised
        // or cannot hold uint16 samples, the image is written as uint8 and no error is raised
        // here.
        w.sample = options.bits == 16 && format && wd::image::format_supports(*format, wd::image::SampleType::uint16)
                       ? wd::image::SampleType::uint16
                       : wd::image::SampleType::uint8;
        w.jpeg_quality = options.jpeg_quality;
        wd::image::write_image(file, scaled, w);
        return 0;
    });
}

std::string dropped_channels(const fs::path& file, int channels) { return wd::image::dropped_channels(file, channels); }

// ---- Array -----------------------------------------------------------------

namespace {

// The product starts at 1, so an empty list counts as one value, and a dimension of 0 makes the
// count 0. Each step is checked for overflow, as a wrapped product could match a short vector by
// chance.
std::size_t count_of(const std::vector<std::size_t>& dims) {
    std::size_t n = 1;
    for (std::size_t d : dims)
        if (__builtin_mul_overflow(n, d, &n))
            throw std::invalid_argument("the array's dimensions hold more values than memory can address");
    return n;
}

}  // namespace

// Missing dimensions are filled up with 1 before counting, so {5} becomes 5 x 1 and an empty list
// becomes 1 x 1, which needs exactly one value. operator() relies on there being at least two.
// Whether the values suit the class is not checked here but in to_host.
Array::Array(Class cls, std::vector<std::size_t> dims, std::vector<double> real)
    : cls_(cls), dims_(std::move(dims)), real_(std::move(real)) {
    while (dims_.size() < 2) dims_.push_back(1);
    if (count_of(dims_) != real_.size())
        throw std::invalid_argument("the array's dimensions hold " + std::to_string(count_of(dims_)) + " values, not " +
                                    std::to_string(real_.size()));
}

Array::Array(std::vector<std::size_t> dims, std::vector<double> real, std::vector<double> imag)
    : Array(Class::double_, std::move(dims), std::move(real)) {
    // The delegated constructor has already matched the real part to the dimensions, so comparing
    // the two lengths is enough. Complex arrays made this way have class double_.
    if (imag.size() != real_.size())
        throw std::invalid_argument("a complex array needs as many imaginary parts as real ones");
    imag_ = std::move(imag);
    complex_ = true;
}

Array Array::zeros(Class cls, std::vector<std::size_t> dims, bool complex) {
    while (dims.size() < 2) dims.push_back(1);
    const std::size_t n = count_of(dims);
    std::size_t bytes = 0;
    const std::string what = "an array of " + std::to_string(n) + (complex ? " complex values" : " values");
    // The count can fit in size_t while its bytes do not: with a 64-bit size_t, 2^61 real values
    // need 2^64 bytes. No true figure can be given then, so the message uses the largest 64-bit
    // number.
    if (__builtin_mul_overflow(n, sizeof(double) * (complex ? 2 : 1), &bytes))
        throw Error("wavedenoise:outOfMemory", out_of_memory(what, UINT64_MAX, "use smaller arrays"));
    need_memory(what, bytes, "use smaller arrays");
    // The complex constructor takes no class and sets double_, so cls has an effect on real arrays
    // only.
    if (complex) return Array(std::move(dims), std::vector<double>(n), std::vector<double>(n));
    return Array(cls, std::move(dims), std::vector<double>(n));
}

// Values are stored by column, and p counts through all dimensions after the second as if they
// were one. For dimensions {4, 5, 2, 3} there are 6 planes, and element (1, 2, 3) is at 1 + 4 * (2
// + 5 * 3) = 69. Only the real part is returned.
double Array::operator()(std::size_t r, std::size_t c, std::size_t p) const {
    const std::size_t rows = dims_[0], cols = dims_[1];
    std::size_t planes = 1;
    for (std::size_t d = 2; d < dims_.size(); ++d) planes *= dims_[d];
    if (r >= rows || c >= cols || p >= planes)
        throw std::out_of_range("element (" + std::to_string(r) + ", " + std::to_string(c) + ", " + std::to_string(p) +
                                ") is outside the array");
    return real_[r + rows * (c + cols * p)];
}

// ---- Calls by name ---------------------------------------------------------

namespace {

mxClassID host_class(Array::Class c) {
    switch (c) {
        case Array::Class::double_: return mxDOUBLE_CLASS;
        case Array::Class::logical: return mxLOGICAL_CLASS;
        case Array::Class::uint8: return mxUINT8_CLASS;
        case Array::Class::char_: return mxCHAR_CLASS;
    }
    return mxDOUBLE_CLASS;
}

// Input k as a host array; its values are checked against its class first.
wd::Owned to_host(const Array& a, std::size_t k) {
    const mxClassID cls = host_class(a.cls());
    const std::string name = "input " + std::to_string(k);
    if (a.complex() && cls != mxDOUBLE_CLASS)
        throw std::invalid_argument(name + " is a complex " + wd::class_name(cls) + " array; only doubles are complex");
    for (const double v : a.real()) {
        // NaN differs from both 0 and 1, so it is refused here too.
        if (cls == mxLOGICAL_CLASS && v != 0.0 && v != 1.0)
            throw std::invalid_argument(name + ": a logical array holds only 0 and 1, not " + std::to_string(v));
        // The range is tested in negated form so that NaN, for which every comparison is false, is
        // refused along with fractions and values out of range.
        if (cls == mxCHAR_CLASS && !(v >= 0.0 && v <= 65535.0 && v == std::floor(v)))
            throw std::invalid_argument(name + ": a char array holds UTF-16 code units 0 to 65535, not " +
                                        std::to_string(v));
    }
    wd::Owned h = wd::hold(wd::create(cls, wd::Shape(a.dims())));
    double* re = h->writable_real();
    for (std::size_t i = 0; i < a.numel(); ++i) {
        const double v = a.real()[i];
        // Doubles need no conversion and chars were found to be whole code units above, so both
        // are copied as they are. The remaining classes go through convert_value, which matters
        // for uint8, whose values were not checked in the loop above.
        re[i] = cls == mxDOUBLE_CLASS || cls == mxCHAR_CLASS ? v : wd::convert_value(cls, v);
    }
    if (a.complex()) {
        h->make_complex();
        std::copy(a.imag().begin(), a.imag().end(), h->writable_imag());
    }
    return h;
}

Array from_host(const mxArray* h, std::string_view function, int k) {
    // An output that was not set, or that holds a marker, becomes a default Array, so the list
    // returned by call keeps its positions.
    if (!h || wd::is_marker(h)) return {};
    Array::Class cls;
    switch (h->cls) {
        case mxDOUBLE_CLASS: cls = Array::Class::double_; break;
        case mxLOGICAL_CLASS: cls = Array::Class::logical; break;
        case mxUINT8_CLASS: cls = Array::Class::uint8; break;
        case mxCHAR_CLASS: cls = Array::Class::char_; break;
        default:
            throw Error("wavedenoise:badArgument", "output " + std::to_string(k) + " of " + std::string(function) +
                                                       " is a " + wd::class_name(h->cls) +
                                                       " array, which this interface does not convert");
    }
    std::vector<double> re(h->numel());
    wd::read_real(h, 0, re.size(), re.data());  // as stored: a uint8 result's bytes are not widened
    if (h->complex()) {
        std::vector<double> im(h->imag_data(), h->imag_data() + h->numel());
        return Array(h->shape.dims(), std::move(re), std::move(im));
    }
    return Array(cls, h->shape.dims(), std::move(re));
}

}  // namespace

Array Array::string(std::string_view text) {
    // This function opens no Session, so it takes the process-wide lock itself for as long as it
    // works with the host string. The lock is declared first and is therefore released after the
    // string has been destroyed.
    std::lock_guard<std::mutex> lock(core::process_lock());
    wd::Owned h = wd::hold(wd::create_string(text));
    std::vector<double> units(h->numel());
    wd::read_real(h.get(), 0, units.size(), units.data());
    return Array(Class::char_, h->shape.dims(), std::move(units));
}

// Checks the request, copies the inputs into host arrays, runs the named function and copies the
// outputs back. The returned arrays own their values, so they do not depend on the session, which
// ends with the call.
std::vector<Array> call(std::string_view name, const std::vector<Array>& inputs, int nargout, const Options& options) {
    if (nargout < 0 || nargout > max_nargout)
        throw std::invalid_argument("nargout: " + std::to_string(nargout) + " is out of range; ask for 0 to " +
                                    std::to_string(max_nargout) + " outputs");
    check_options(options);
    // The inputs' host copies, before any is made.
    std::uint64_t bytes = 0;
    // Each real value counts 8 bytes and each complex one 16, whatever the class, because the host
    // copies hold doubles: a 1000 x 1000 uint8 array counts 8,000,000 bytes.
    for (const Array& a : inputs) bytes += std::uint64_t{a.numel()} * sizeof(double) * (a.complex() ? 2 : 1);
    need_memory("the host's copies of the inputs", bytes, "use smaller arrays");
    return host_errors([&] {
        core::Session session(options, workdir_option);
        // held owns the host arrays and in only borrows their pointers, so held has to last until
        // the library call is over. Both are declared after the session and are destroyed before
        // it.
        std::vector<wd::Owned> held;
        std::vector<mxArray*> in;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            held.push_back(to_host(inputs[k], k + 1));
            in.push_back(held.back().get());
        }
        // With nargout 0 there is still one slot, so a function may hand back a value nobody asked
        // for. The library gets the original nargout, and the returned list has one entry, a
        // default Array if the slot stayed null.
        const std::size_t slots = static_cast<std::size_t>(std::max(nargout, 1));
        std::vector<mxArray*> raw(slots, nullptr);
        session.library().call(name, nargout, raw.data(), static_cast<int>(in.size()), in.data());
        std::vector<wd::Owned> results;
        // All outputs get an owner before the first is converted. from_host throws on a class it
        // cannot convert, and the outputs after that one would otherwise never be released.
        for (mxArray* r : raw) results.push_back(wd::Owned(r));
        std::vector<Array> out;
        for (std::size_t k = 0; k < slots; ++k)
            out.push_back(from_host(results[k].get(), name, static_cast<int>(k + 1)));
        return out;
    });
}

}  // namespace wavedenoise
