// The C++ API over the stand-in host: the library is loaded once per process
// from beside the host library, every call runs under one lock with the
// host's current folder set to the call's working folder, and host errors
// come out as wavedenoise::Error.
#include "wavedenoise/wavedenoise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "apps/core/denoise_image.h"
#include "apps/core/workdir.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/services.h"

namespace wavedenoise {

namespace fs = std::filesystem;

std::string version() { return WD_VERSION; }

// ---- Image -----------------------------------------------------------------

namespace {

void check_image_shape(std::size_t rows, std::size_t cols, int channels, std::size_t samples) {
    if (channels < 1 || channels > 4)
        throw std::invalid_argument("an image has 1 to 4 channels (grey, grey + alpha, RGB, RGBA), not " +
                                    std::to_string(channels));
    if (samples != rows * cols * static_cast<std::size_t>(channels))
        throw std::invalid_argument("a " + std::to_string(rows) + " x " + std::to_string(cols) + " image with " +
                                    std::to_string(channels) + " channel(s) has " +
                                    std::to_string(rows * cols * static_cast<std::size_t>(channels)) +
                                    " samples, not " + std::to_string(samples));
}

}  // namespace

Image::Image(std::size_t rows, std::size_t cols, std::vector<std::uint8_t> pixels, int channels)
    : rows_(rows), cols_(cols), channels_(channels), sample_(Sample::uint8), bytes_(std::move(pixels)) {
    check_image_shape(rows, cols, channels, bytes_.size());
}

Image::Image(std::size_t rows, std::size_t cols, std::vector<double> pixels, int channels)
    : rows_(rows), cols_(cols), channels_(channels), sample_(Sample::float64), values_(std::move(pixels)) {
    check_image_shape(rows, cols, channels, values_.size());
}

double Image::at(std::size_t r, std::size_t c, int channel) const {
    const std::size_t i = (r * cols_ + c) * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(channel);
    return sample_ == Sample::uint8 ? bytes_.at(i) : values_.at(i);
}

// ---- Array -----------------------------------------------------------------

namespace {

std::size_t count_of(const std::vector<std::size_t>& dims) {
    std::size_t n = 1;
    for (std::size_t d : dims) n *= d;
    return n;
}

}  // namespace

Array::Array(Class cls, std::vector<std::size_t> dims, std::vector<double> real)
    : cls_(cls), dims_(std::move(dims)), real_(std::move(real)) {
    while (dims_.size() < 2) dims_.push_back(1);
    if (count_of(dims_) != real_.size())
        throw std::invalid_argument("the array's dimensions hold " + std::to_string(count_of(dims_)) + " values, not " +
                                    std::to_string(real_.size()));
}

Array::Array(std::vector<std::size_t> dims, std::vector<double> real, std::vector<double> imag)
    : Array(Class::double_, std::move(dims), std::move(real)) {
    if (imag.size() != real_.size())
        throw std::invalid_argument("a complex array needs as many imaginary parts as real ones");
    imag_ = std::move(imag);
}

double Array::operator()(std::size_t r, std::size_t c, std::size_t p) const {
    const std::size_t rows = dims_[0], cols = dims_[1];
    return real_.at(r + rows * (c + cols * p));
}

// ---- The host side ---------------------------------------------------------

namespace {

// One lock for every call: the library keeps globals and its exchange file
// between the steps of a call.
std::mutex& call_lock() {
    static std::mutex m;
    return m;
}

// Loaded on first use and unloaded at exit, before the host's own tables
// (made while loading) are destroyed.
wd::LoadedLibrary* loaded = nullptr;

void unload() {
    delete loaded;
    loaded = nullptr;
}

const wd::LoadedLibrary& library() {
    if (!loaded) {
        const fs::path file = wd::library_file_beside_host();
        try {
            loaded = new wd::LoadedLibrary(file);
        } catch (const wd::HostError& e) {
            throw Error(e.identifier(), "cannot load the library '" + file.string() + "': " + e.what());
        }
        std::atexit(unload);
    }
    return *loaded;
}

// The working folder of one call: the one asked for (created, kept) or a
// private temporary one removed at the end.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& asked) {
        if (!asked.empty()) {
            folder_ = wd::core::absolute_path(asked);
            std::error_code ec;
            fs::create_directories(folder_, ec);
            std::string why;
            if (ec || !wd::core::can_create_files_in(folder_, why))
                throw Error("wavedenoise:fileError", "cannot use the working folder '" + asked.string() + "' (" +
                                                         (ec ? ec.message() : why) + "); choose another workdir");
        } else {
            try {
                folder_ = wd::core::make_private_directory(wd::core::temp_root());
            } catch (const std::runtime_error& e) {
                throw Error("wavedenoise:fileError",
                            std::string(e.what()) + "; set TMPDIR to a writable folder or pass a workdir");
            }
            remove_ = true;
        }
    }
    ~WorkingFolder() {
        if (remove_) wd::core::remove_tree(folder_);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    const fs::path& path() const { return folder_; }

private:
    fs::path folder_;
    bool remove_ = false;
};

// Runs f with the lock held, the library loaded, the host's current folder
// set and the generator seeded; host errors become Error.
template <class F>
auto run_in_host(const Options& options, F&& f) {
    std::lock_guard<std::mutex> lock(call_lock());
    try {
        const wd::LoadedLibrary& lib = library();
        WorkingFolder folder(options.workdir);
        wd::CurrentFolderScope in_folder(folder.path());
        wd::default_services().seed(options.seed.value_or(wd::fresh_seed));
        return f(lib);
    } catch (const wd::HostError& e) {
        throw Error(e.identifier(), e.what());
    } catch (const std::bad_alloc&) {
        throw Error("wavedenoise:outOfMemory", "Out of memory. Type HELP MEMORY for your options.");
    }
}

mxClassID host_class(Array::Class c) {
    switch (c) {
        case Array::Class::double_: return mxDOUBLE_CLASS;
        case Array::Class::logical: return mxLOGICAL_CLASS;
        case Array::Class::uint8: return mxUINT8_CLASS;
        case Array::Class::char_: return mxCHAR_CLASS;
    }
    return mxDOUBLE_CLASS;
}

wd::Owned to_host(const Array& a) {
    const mxClassID cls = host_class(a.cls());
    wd::Owned h = wd::hold(wd::create(cls, wd::Shape(a.dims())));
    double* re = h->writable_real();
    for (std::size_t i = 0; i < a.numel(); ++i) {
        const double v = a.real()[i];
        if (cls == mxLOGICAL_CLASS && v != 0.0 && v != 1.0)
            throw std::invalid_argument("a logical array holds only 0 and 1, not " + std::to_string(v));
        re[i] = cls == mxDOUBLE_CLASS || cls == mxCHAR_CLASS ? v : wd::convert_value(cls, v);
    }
    if (a.complex()) std::copy(a.imag().begin(), a.imag().end(), h->writable_imag());
    return h;
}

Array from_host(const mxArray* h, std::string_view function, int k) {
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
    std::lock_guard<std::mutex> lock(call_lock());
    wd::Owned h = wd::hold(wd::create_string(text));
    std::vector<double> units(h->numel());
    wd::read_real(h.get(), 0, units.size(), units.data());
    return Array(Class::char_, h->shape.dims(), std::move(units));
}

Image denoise(const Image& image, int levels, const Options& options) {
    if (levels < min_levels || levels > max_levels)
        throw std::invalid_argument(std::to_string(levels) + " levels is out of range; use 1 to 7 levels");
    if (image.empty()) throw std::invalid_argument("the image is empty; give an image of at least 1 x 1 pixels");
    if (const std::size_t need = min_side_for_levels(levels); std::min(image.rows(), image.cols()) < need) {
        const int fit = wd::core::levels_that_fit(image.cols(), image.rows());
        throw std::invalid_argument(
            "the image is " + std::to_string(image.rows()) + " x " + std::to_string(image.cols()) +
            " pixels (rows x columns); " + std::to_string(levels) + (levels == 1 ? " level needs" : " levels need") +
            " at least " + std::to_string(need) + " x " + std::to_string(need) + "; " +
            (fit > 0 ? "use fewer levels (" + std::to_string(fit) + " fits)" : "it is too small to denoise"));
    }

    // Planes as the library takes them: column-major, one per channel.
    const std::size_t rows = image.rows(), cols = image.cols();
    const int channels = image.channels();
    const bool has_alpha = channels == 2 || channels == 4;
    const int colour = has_alpha ? channels - 1 : channels;
    const bool as_uint8 = image.sample() == Sample::uint8;

    std::vector<std::uint8_t> out(rows * cols * static_cast<std::size_t>(channels));
    run_in_host(options, [&](const wd::LoadedLibrary& lib) {
        for (int ch = 0; ch < colour; ++ch) {
            wd::image::Plane plane(rows, cols);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c) plane(r, c) = image.at(r, c, ch);
            const wd::image::Plane y = wd::core::denoise_plane(lib, plane, as_uint8, levels);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c)
                    out[(r * cols + c) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] =
                        static_cast<std::uint8_t>(y(r, c));
        }
        return 0;
    });
    if (has_alpha)
        for (std::size_t i = 0; i < rows * cols; ++i) {
            const double a = image.at(i / cols, i % cols, channels - 1);
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channels - 1)] =
                static_cast<std::uint8_t>(std::clamp(std::round(a), 0.0, 255.0));
        }
    return Image(rows, cols, std::move(out), channels);
}

std::vector<Array> call(std::string_view name, const std::vector<Array>& inputs, int nargout, const Options& options) {
    if (nargout < 0) throw std::invalid_argument("nargout is a count of outputs: 0 or more");
    return run_in_host(options, [&](const wd::LoadedLibrary& lib) {
        std::vector<wd::Owned> held;
        std::vector<mxArray*> in;
        for (const Array& a : inputs) {
            held.push_back(to_host(a));
            in.push_back(held.back().get());
        }
        const std::size_t slots = static_cast<std::size_t>(std::max(nargout, 1));
        std::vector<mxArray*> raw(slots, nullptr);
        lib.call(name, nargout, raw.data(), static_cast<int>(in.size()), in.data());
        std::vector<wd::Owned> results;
        for (mxArray* r : raw) results.push_back(wd::Owned(r));
        std::vector<Array> out;
        for (std::size_t k = 0; k < slots; ++k)
            out.push_back(from_host(results[k].get(), name, static_cast<int>(k + 1)));
        return out;
    });
}

}  // namespace wavedenoise
