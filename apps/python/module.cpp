// The Python module `wavedenoise`: numpy arrays in and out over the C++ API.
// What is checked, mapped and chosen is the core's (through the API); here
// Python's values are turned into the API's, each argument named as the
// caller wrote it. The GIL is released while the library runs; the API's
// lock lets one call run at a time in the process.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/core/option_docs.h"
#include "wavedenoise/wavedenoise.hpp"

namespace py = pybind11;
using wavedenoise::Array;
using wavedenoise::Image;
using wavedenoise::ImageView;
using wavedenoise::Sample;

namespace {

// Set once while the module initialises, before the exception translator is registered. The
// translator is a plain function without captures, so it reaches the Python class through this
// global.
py::object error_type;  // wavedenoise.Error, a RuntimeError

// Handed to the API's detail functions so that their messages call the image x and the option
// levels=, as the Python caller wrote them. add_page builds its own instead, to put a page number
// in the message.
const wavedenoise::detail::Naming naming{"x", "levels="};

std::string type_name(const py::handle& h) { return py::str(py::type::of(h).attr("__name__")).cast<std::string>(); }

// Spells a shape as Python prints a tuple, for error messages: (4, 5) for two dimensions, (5,)
// with the trailing comma for one, () for none.
std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtype_text(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// The import finds a module that is already loaded in sys.modules, so calling this repeatedly
// costs a lookup and not a load. It needs the GIL, like every helper here that touches a Python
// object.
py::module_ numpy() { return py::module_::import("numpy"); }

// Both tests are needed because numpy's bool_ is not a subclass of Python's bool. The option
// readers use this to turn away True and False, which would otherwise pass as the numbers 1 and 0.
bool is_bool(const py::handle& h) { return py::isinstance<py::bool_>(h) || py::isinstance(h, numpy().attr("bool_")); }

// A whole number (a Python int or a numpy integer, not a bool) as text.
std::optional<std::string> whole_number(const py::handle& h) {
    // The bool test comes first because a Python bool is an int and would come out as a number. A
    // float has no __index__, so 3.0 gives nullopt as well, and the caller then raises its own
    // TypeError.
    if (is_bool(h) || !PyIndex_Check(h.ptr())) return std::nullopt;
    // Going through text keeps integers of any size exact: 2**40 reaches the parser as
    // "1099511627776" and is judged there, with no narrowing to a C++ type on the way.
    return py::str(py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()))).cast<std::string>();
}

// An API message about an option, with the keyword named.
template <class F>
auto keyword(const char* name, F&& f) {
    // Only std::invalid_argument is reworded, into a ValueError that starts with the keyword, such
    // as "seed: ...". Other exceptions pass through unchanged, among them the TypeErrors raised by
    // the option readers.
    try {
        return f();
    } catch (const std::invalid_argument& e) {
        throw py::value_error(std::string(name) + ": " + e.what());
    }
}

// Text and whole numbers end in the same parser, so 3 and "3" give the same levels and are refused
// with the same message. Values of other types never reach the parser.
wavedenoise::Levels levels_of(const py::handle& levels) {
    if (py::isinstance<py::str>(levels))
        return keyword("levels", [&] { return wavedenoise::parse_levels(levels.cast<std::string>()); });
    if (const auto n = whole_number(levels)) return keyword("levels", [&] { return wavedenoise::parse_levels(*n); });
    throw py::type_error("levels must be 'auto', 'best' or a whole number from 1 to 7, not " + type_name(levels));
}

// None becomes an absent seed and not a number, so that seed=0 stays distinct from no seed at all.
std::optional<std::uint32_t> seed_of(const py::handle& seed) {
    if (seed.is_none()) return std::nullopt;
    if (const auto n = whole_number(seed)) return keyword("seed", [&] { return wavedenoise::parse_seed(*n); });
    throw py::type_error("seed must be None or a whole number from 0 to 4294967295, not " + type_name(seed));
}

// None maps to 0, which lies outside the range of 1 to 1024 that a caller may ask for and so
// cannot be mistaken for a request.
int threads_of(const py::handle& threads) {
    if (threads.is_none()) return 0;
    if (const auto n = whole_number(threads)) return keyword("threads", [&] { return wavedenoise::parse_threads(*n); });
    throw py::type_error("threads must be None or a whole number from 1 to 1024, not " + type_name(threads));
}

std::optional<double> range_of(const py::handle& range) {
    if (range.is_none()) return std::nullopt;
    // PyNumber_Check alone would let complex values in. PyComplex_Check catches Python's complex
    // and numpy's complex128, which derives from it; complex64 does not, hence the extra test
    // against complexfloating.
    if (is_bool(range) || !PyNumber_Check(range.ptr()) || PyComplex_Check(range.ptr()) ||
        py::isinstance(range, numpy().attr("complexfloating")))
        throw py::type_error("data_range must be None or a number, not " + type_name(range));
    const double v = range.cast<double>();
    // The number is checked inside an otherwise default Options, so estimate_noise, write_image
    // and the stack writer, which build no full option set, apply the same rule to data_range as
    // denoise does.
    wavedenoise::Options o;
    o.data_range = v;
    keyword("data_range", [&] {
        wavedenoise::check_options(o);
        return 0;
    });
    return v;
}

// Also reads the path argument of the image file functions. None gives an empty path, which means
// no choice for workdir; the file functions test for empty straight afterwards and raise a
// TypeError.
std::filesystem::path workdir_of(const py::handle& workdir) {
    if (workdir.is_none()) return {};
    if (!py::isinstance<py::str>(workdir) && !py::hasattr(workdir, "__fspath__"))
        throw py::type_error("workdir must be None, a str or a path, not " + type_name(workdir));
    // os.fsdecode takes a str or an object with __fspath__ and returns a str in either case, also
    // when __fspath__ yields bytes. A plain bytes object is refused by the test above.
    return py::module_::import("os").attr("fsdecode")(workdir).cast<std::string>();
}

wavedenoise::NoiseModel noise_of(const py::handle& noise) {
    if (!py::isinstance<py::str>(noise))
        throw py::type_error("noise must be 'gaussian', 'poisson' or 'poisson-gaussian', not " + type_name(noise));
    return keyword("noise", [&] { return wavedenoise::parse_noise(noise.cast<std::string>()); });
}

// Checks the type only. Whether the value is in range and fits the chosen noise model is left to
// check_options, which options_of runs once all fields are filled.
std::optional<double> parameter_of(const py::handle& value, const char* name) {
    if (value.is_none()) return std::nullopt;
    if (is_bool(value) || !PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr()) ||
        py::isinstance(value, numpy().attr("complexfloating")))
        throw py::type_error(std::string(name) + " must be None or a number, not " + type_name(value));
    return value.cast<double>();
}

// Filled by position from denoise, so the order noise, gain, offset, read_sigma has to match the
// braces there and in the default argument of options_of. The fields are py::object and hold their
// own references.
struct PhotonKeywords {
    py::object noise, gain, offset, read_sigma;
};

wavedenoise::Options options_of(const py::handle& levels, const py::handle& seed, const py::handle& workdir,
                                const py::handle& threads, const py::handle& data_range,
                                const PhotonKeywords& photon = {py::str("gaussian"), py::none(), py::none(),
                                                                py::none()}) {
    wavedenoise::Options o;
    o.levels = levels_of(levels);
    o.seed = seed_of(seed);
    o.workdir = workdir_of(workdir);
    o.threads = threads_of(threads);
    o.data_range = range_of(data_range);
    o.noise = noise_of(photon.noise);
    o.gain = parameter_of(photon.gain, "gain");
    o.offset = parameter_of(photon.offset, "offset");
    o.read_sigma = parameter_of(photon.read_sigma, "read_sigma");
    // The readers above judge one argument at a time; this pass sees the whole set, so it can also
    // judge how options go together. Its message is passed on without a keyword in front, because
    // more than one option may be involved.
    try {
        wavedenoise::check_options(o);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    return o;
}

// A PIL image as the array of what it shows: palettes expanded, 1-bit as 0
// and 255, 16-bit as uint16.
bool is_pil_image(const py::handle& h) {
    // Looks Pillow up among the loaded modules instead of importing it, so the module works
    // without Pillow installed. If PIL.Image was never loaded, no object can be an instance of its
    // class, and the answer is false.
    const py::dict modules = py::module_::import("sys").attr("modules");
    return modules.contains("PIL.Image") && py::isinstance(h, modules["PIL.Image"].attr("Image"));
}

py::array from_pil(const py::handle& im, const char* what) {
    // Refuses animations and multi-page files up front, because a conversion would take just the
    // current frame and drop the rest without notice. Not every PIL image has n_frames, hence the
    // hasattr test.
    if (py::hasattr(im, "n_frames") && im.attr("n_frames").cast<long long>() > 1)
        throw py::value_error(std::string(what) + " is a PIL image of " +
                              std::to_string(im.attr("n_frames").cast<long long>()) +
                              " frames or pages; only single images can be denoised: give one at a time "
                              "(im.seek(k), then numpy.asarray(im))");
    std::string mode = im.attr("mode").cast<std::string>();
    py::object img = py::reinterpret_borrow<py::object>(im);
    // numpy would read a 1-bit image as booleans; converting to L first gives the values 0 and
    // 255.
    if (mode == "1") img = img.attr("convert")("L");
    if (mode == "P" || mode == "PA") {
        // Palette indices mean nothing to the denoiser, so they are replaced by their colours. An
        // alpha channel is added only if the image carries transparency, either through mode PA or
        // through an entry in its info: a plain P image gives 3 channels, a transparent one 4.
        const bool transparent = mode == "PA" || py::dict(img.attr("info")).contains("transparency");
        img = img.attr("convert")(transparent ? "RGBA" : "RGB");
    }
    // Read again because the conversions above change the mode; the tests below must see the mode
    // of img and not that of the original.
    mode = img.attr("mode").cast<std::string>();
    if (mode == "L" || mode == "LA" || mode == "RGB" || mode == "RGBA" || mode == "F")
        return numpy().attr("asarray")(img);
    // A prefix test, so the variants with a byte order suffix, such as I;16B, match too. The type
    // "=u2" brings them all to uint16 in the machine's own byte order.
    if (mode.rfind("I;16", 0) == 0) return numpy().attr("asarray")(img).attr("astype")("=u2");
    if (mode == "I") {
        // What Pillow gives for a 16-bit PNG: 32-bit integers that fit 16 bits.
        const py::array a = numpy().attr("asarray")(img);
        // The size test has to stand first, because numpy's min and max raise on an empty array.
        // Otherwise the extremes decide: 0 to 65535 fits uint16 without loss, while -1 or 65536
        // leads to the error below.
        if (a.size() == 0 ||
            (py::int_(a.attr("min")()).cast<long long>() >= 0 && py::int_(a.attr("max")()).cast<long long>() <= 65535))
            return a.attr("astype")("uint16");
        throw py::value_error(std::string(what) +
                              " is a PIL image of mode I with values outside 0..65535; convert it (im.convert('F') "
                              "and data_range) first");
    }
    throw py::type_error(std::string(what) + " is a PIL image of mode " + mode +
                         "; convert it to 'L', 'RGB' or 'RGBA' first (im.convert('RGB'))");
}

// x as an image view of one of the API's sample types; `keep` holds what
// the view points into.
ImageView image_view(const py::handle& x, py::object& keep) {
    // Lists are turned away here although numpy could convert them, because it would pick int64 or
    // float64 for them and the range of the values would be a guess. The message tells the caller
    // how to state the dtype.
    if (py::isinstance<py::list>(x) || py::isinstance<py::tuple>(x))
        throw py::type_error("x is a " + type_name(x) +
                             ", not an image; give a numpy array (numpy.asarray(x, dtype=numpy.uint8) for values on "
                             "0..255)");
    py::array a;
    // The PIL test must come before the __array_interface__ test, since PIL images offer that
    // interface as well. Taken that way, a palette image would arrive as bare indices.
    if (is_pil_image(x)) a = from_pil(x, "x");
    else if (py::isinstance<py::array>(x)) a = py::reinterpret_borrow<py::array>(x);
    else if (py::hasattr(x, "__array__") || py::hasattr(x, "__array_interface__")) a = numpy().attr("asarray")(x);
    else throw py::type_error("x is a " + type_name(x) + ", not an image; give a numpy array or a PIL image");

    const py::ssize_t nd = a.ndim();
    if (nd != 2 && nd != 3)
        throw py::value_error(
            "x must be a 2-D grey image (rows, cols) or a 3-D one (rows, cols, channels); got shape " + shape_text(a));
    const char kind = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    // The API has no 16-bit float sample, so float16 is widened. kind and size keep describing the
    // original dtype, which is why the next test still lists size 2 for floats.
    if (kind == 'f' && size == 2) a = a.attr("astype")("float32");  // handed back as float16
    if ((kind == 'u' && (size == 1 || size == 2)) || (kind == 'f' && (size == 2 || size == 4 || size == 8))) {
        // The view hands raw memory to C++, which reads it in the machine's byte order, so swapped
        // data is converted first. An array that is already native is not copied, and the view
        // then points into the caller's own buffer.
        if (!py::bool_(a.dtype().attr("isnative"))) a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));
    } else {
        throw py::value_error("x has dtype " + dtype_text(a) +
                              "; give uint8, uint16 or floats (x.astype(numpy.uint8) for whole numbers on 0..255, or "
                              "floats with data_range)");
    }
    // Must follow the last conversion: the pointer taken next belongs to this array, which may be
    // a temporary made above. The caller has to keep this object alive for as long as it uses the
    // view.
    keep = a;
    ImageView v;
    v.data = a.data();
    v.sample = a.dtype().kind() == 'u' ? (a.dtype().itemsize() == 1 ? Sample::uint8 : Sample::uint16)
                                       : (a.dtype().itemsize() == 4 ? Sample::float32 : Sample::float64);
    v.rows = static_cast<std::size_t>(a.shape(0));
    v.cols = static_cast<std::size_t>(a.shape(1));
    // Clamped before the cast so that a huge third dimension cannot wrap round to a small or
    // negative int: 5000000000 becomes 1048576, still far more than the 4 channels an image may
    // have.
    v.channels = nd == 3 ? static_cast<int>(std::min<py::ssize_t>(a.shape(2), 1 << 20)) : 1;
    // numpy's strides are signed byte counts, so transposed, reversed and broadcast arrays are
    // described as they are, without a copy: a reversed axis has a negative stride, a broadcast
    // one a stride of 0.
    v.row_stride = a.strides(0);
    v.col_stride = a.strides(1);
    v.channel_stride = nd == 3 ? a.strides(2) : 0;
    return v;
}

py::dtype dtype_of(Sample s) {
    switch (s) {
        case Sample::uint8: return py::dtype::of<std::uint8_t>();
        case Sample::uint16: return py::dtype::of<std::uint16_t>();
        case Sample::float32: return py::dtype::of<float>();
        case Sample::float64: break;
    }
    return py::dtype::of<double>();
}

// An image as a numpy array that owns it, without a copy.
py::array array_of(Image&& y, bool three_d) {
    // The image moves to the heap and the capsule deletes it when the last array referring to it
    // goes. The shape is read from held and not from y, which has been moved from. With the
    // strides left empty numpy assumes C order, so this relies on the image storing its rows one
    // after another without padding.
    auto* held = new Image(std::move(y));
    py::capsule owner(held, [](void* p) { delete static_cast<Image*>(p); });
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(held->rows()), static_cast<py::ssize_t>(held->cols())};
    if (three_d) shape.push_back(held->channels());
    return py::array(dtype_of(held->sample()), shape, {}, held->view().data, owner);
}

// Uses the Python API, so it must run after the GIL is taken back. Stack level 1 places the
// warning on the Python line that made the call, since a C++ function has no Python frame of its
// own.
void warn_nearly_clean(const wavedenoise::Outcome& outcome, const std::string& what) {
    if (!outcome.nearly_clean) return;
    char sigma[32];
    std::snprintf(sigma, sizeof sigma, "%.3g", outcome.noise);
    PyErr_WarnEx(PyExc_UserWarning,
                 (what + " is almost free of noise (sigma " + sigma +
                  ", estimated); the result is likely worse than the input; denoising with " +
                  std::to_string(outcome.levels) + (outcome.levels == 1 ? " level" : " levels") + " (levels sets them)")
                     .c_str(),
                 1);
}

// A stack of pages (pages, rows, cols) or (pages, rows, cols, channels):
// each page denoised as denoise does it, the result of x's shape and dtype.
py::array denoise_pages(const py::object& x, const wavedenoise::Options& o) {
    // Lists and PIL images are separated here: a stack has to come from something that numpy can
    // view as an array, and a plain list offers neither of the two attributes.
    if (!py::isinstance<py::array>(x) && !py::hasattr(x, "__array__") && !py::hasattr(x, "__array_interface__"))
        throw py::type_error("x is a " + type_name(x) +
                             ", not a stack; with stack=True give a numpy array (pages, rows, cols) or (pages, rows, "
                             "cols, channels)");
    const py::array a = numpy().attr("asarray")(x);
    if (a.ndim() != 3 && a.ndim() != 4)
        throw py::value_error(
            "with stack=True x must be 3-D (pages, rows, cols) or 4-D (pages, rows, cols, "
            "channels); got shape " +
            shape_text(a));
    const auto pages = static_cast<std::size_t>(a.shape(0));
    if (pages == 0) throw py::value_error("x is a stack of no pages; give at least one");
    // One owner for each page, sized before the loop so that keep[k] can be filled in place. The
    // views point into these objects, which therefore stay alive until the library has finished
    // with them.
    std::vector<py::object> keep(pages);
    std::vector<ImageView> views;
    for (std::size_t k = 0; k < pages; ++k) views.push_back(image_view(a[py::int_(k)], keep[k]));
    const bool half = a.dtype().kind() == 'f' && a.dtype().itemsize() == 2;
    std::vector<wavedenoise::Outcome> outcomes;
    std::vector<Image> y;
    {
        py::gil_scoped_release unlocked;
        y = wavedenoise::detail::denoise_stack(views, o, &outcomes, naming);
    }
    for (std::size_t k = 0; k < pages; ++k) warn_nearly_clean(outcomes[k], "page " + std::to_string(k + 1) + " of x");
    std::vector<py::object> planes;
    // The flag follows the input's dimensions and not the channel count, so x's shape is kept:
    // pages of a (5, 64, 64, 1) stack come out as (64, 64, 1) and stack to (5, 64, 64, 1) again.
    // numpy's stack copies them into one new array.
    for (Image& page : y) planes.push_back(array_of(std::move(page), a.ndim() == 4));
    py::array out = numpy().attr("stack")(planes);
    return half ? py::array(out.attr("astype")("float16")) : out;
}

// The parameters are plain Python objects so that pybind11 converts nothing on its own; each
// reader can then name the keyword and the type it was given. Options are read before x, so a bad
// option is reported first.
py::array denoise(const py::object& x, const py::object& levels, const py::object& seed, const py::object& workdir,
                  const py::object& threads, const py::object& data_range, const py::object& noise,
                  const py::object& gain, const py::object& offset, const py::object& read_sigma,
                  const py::object& stack) {
    const wavedenoise::Options o =
        options_of(levels, seed, workdir, threads, data_range, {noise, gain, offset, read_sigma});
    // A real bool is required, so a 1 or a non-empty str is not taken for True by Python's truth
    // rules.
    if (!is_bool(stack)) throw py::type_error("stack must be True or False, not " + type_name(stack));
    if (py::bool_(stack)) return denoise_pages(x, o);
    if (py::isinstance<py::array>(x)) {
        const py::array a = py::reinterpret_borrow<py::array>(x);
        // A third dimension above 4 cannot be channels and most likely means pages, so (20, 512,
        // 512) gets a message that points to stack=True. A shape such as (3, 512, 512) is caught
        // here as well, because the last dimension counts, not the first.
        if (a.ndim() == 3 && a.shape(2) > 4)
            throw py::value_error("x has " + std::to_string(a.shape(2)) +
                                  " channels; give 1 (grey), 2 (grey + alpha), 3 (RGB) or 4 (RGBA), or pass "
                                  "stack=True for a stack of " +
                                  std::to_string(a.shape(0)) + " pages (pages, rows, cols)");
    }
    py::object keep;
    const ImageView v = image_view(x, keep);
    // Asked of keep and not of x, since x may be a PIL image without dimensions of its own. It
    // makes a (64, 64, 1) input return with three dimensions, while a (64, 64) one returns with
    // two.
    const bool three_d = py::array(keep).ndim() == 3;
    // Has to look at x itself: image_view has already widened float16 to float32, so neither v nor
    // keep shows the original type any more.
    const bool half =
        py::isinstance<py::array>(x) && py::array(x).dtype().kind() == 'f' && py::array(x).dtype().itemsize() == 2;
    wavedenoise::Outcome outcome;
    Image y;
    {
        // No Python object may be touched inside this block; v is plain C++ data and keep holds
        // the memory it points to. The block ends before the warning and the result array are
        // made, and if the library throws, the GIL is taken back while unwinding, before the
        // exception is translated.
        py::gil_scoped_release unlocked;
        y = wavedenoise::detail::denoise(v, o, &outcome, naming);
    }
    warn_nearly_clean(outcome, "x");
    py::array out = array_of(std::move(y), three_d);
    return half ? py::array(out.attr("astype")("float16")) : out;
}

double estimate_noise(const py::object& x, const py::object& data_range) {
    const std::optional<double> range = range_of(data_range);
    py::object keep;
    const ImageView v = image_view(x, keep);
    // Declared after keep and so destroyed before it: the GIL is held again when keep drops its
    // reference. The same order matters in write_image and add_page.
    py::gil_scoped_release unlocked;
    return wavedenoise::detail::estimate_noise(v, range, naming);
}

py::array read_image(const py::object& path, const py::object& page) {
    const std::filesystem::path file = workdir_of(path);
    if (file.empty()) throw py::type_error("path must be a str or a path, not None");
    std::optional<std::size_t> k;
    if (!page.is_none()) {
        const auto n = whole_number(page);
        if (!n) throw py::type_error("page must be None or a whole number from 0, not " + type_name(page));
        // At most 18 digits are let through, and 999999999999999999 is below the limit of a 64-bit
        // unsigned integer, so stoull cannot overflow. Whether the file has such a page is for the
        // library to find out.
        if ((*n)[0] == '-' || n->size() > 18)
            throw py::value_error("page: " + *n + " is not a page; pages count from 0");
        k = std::stoull(*n);
    }
    Image y;
    {
        py::gil_scoped_release unlocked;
        y = k ? wavedenoise::read_image(file, *k) : wavedenoise::read_image(file);
    }
    // A grey image has one channel and comes back as (rows, cols); only colour or alpha adds a
    // third dimension.
    const bool three_d = y.channels() > 1;
    return array_of(std::move(y), three_d);
}

void write_image(const py::object& path, const py::object& x, const py::object& bits, const py::object& quality,
                 const py::object& data_range) {
    const std::filesystem::path file = workdir_of(path);
    if (file.empty()) throw py::type_error("path must be a str or a path, not None");
    wavedenoise::WriteOptions w;
    const auto b = whole_number(bits), q = whole_number(quality);
    if (!b) throw py::type_error("bits must be 8 or 16, not " + type_name(bits));
    if (!q) throw py::type_error("quality must be a whole number from 1 to 100, not " + type_name(quality));
    // Compared as text, with 0 marking any other value for the test below. quality works the same
    // way: at most three characters go to stoi, so "95" gives 95, while "1000" gives 0 and "-5"
    // gives -5, both refused by the range test.
    w.bits = *b == "8" ? 8 : *b == "16" ? 16 : 0;
    w.jpeg_quality = q->size() <= 3 ? std::stoi(*q) : 0;
    w.data_range = range_of(data_range);
    if (w.bits == 0) throw py::value_error("bits: " + *b + " is not a sample size; use 8 or 16");
    if (w.jpeg_quality < 1 || w.jpeg_quality > 100)
        throw py::value_error("quality: " + *q + " is not a JPEG quality; use a whole number from 1 to 100");
    py::object keep;
    const ImageView v = image_view(x, keep);
    // Runs before the GIL is released because it calls into Python, and before anything is
    // written. A non-zero result means the caller's filters turned the warning into an exception,
    // which is then raised with the file untouched.
    if (const std::string dropped = wavedenoise::dropped_channels(file, v.channels); !dropped.empty())
        if (PyErr_WarnEx(PyExc_UserWarning, ("'" + file.string() + "': " + dropped).c_str(), 1) != 0)
            throw py::error_already_set();
    py::gil_scoped_release unlocked;
    wavedenoise::detail::write_image(file, v, w, naming);
}

std::size_t count_pages(const py::object& path) {
    const std::filesystem::path file = workdir_of(path);
    if (file.empty()) throw py::type_error("path must be a str or a path, not None");
    py::gil_scoped_release unlocked;
    return wavedenoise::count_pages(file);
}

// wavedenoise.StackWriter(path, pages, bits=8, data_range=None).
std::unique_ptr<wavedenoise::StackWriter> make_stack_writer(const py::object& path, const py::object& pages,
                                                            const py::object& bits, const py::object& data_range) {
    const std::filesystem::path file = workdir_of(path);
    if (file.empty()) throw py::type_error("path must be a str or a path, not None");
    const auto n = whole_number(pages), b = whole_number(bits);
    if (!n) throw py::type_error("pages must be a whole number from 1, not " + type_name(pages));
    if (!b) throw py::type_error("bits must be 8 or 16, not " + type_name(bits));
    // Nine digits at most, so the number fits unsigned long even where that has 32 bits: 999999999
    // is below 4294967295. The text is an integer's decimal form, so "0" is the one spelling of
    // zero.
    if ((*n)[0] == '-' || *n == "0" || n->size() > 9)
        throw py::value_error("pages: " + *n + " is not a number of pages; give 1 or more");
    wavedenoise::WriteOptions w;
    w.bits = *b == "8" ? 8 : *b == "16" ? 16 : 0;
    if (w.bits == 0) throw py::value_error("bits: " + *b + " is not a sample size; use 8 or 16");
    w.data_range = range_of(data_range);
    py::gil_scoped_release unlocked;
    return std::make_unique<wavedenoise::StackWriter>(file, std::stoul(*n), w);
}

void add_page(wavedenoise::StackWriter& writer, const py::object& x) {
    py::object keep;
    const ImageView v = image_view(x, keep);
    // Pages count from 1 in messages: with two pages written, a refused third one is called page
    // 3.
    const wavedenoise::detail::Naming page{"page " + std::to_string(writer.written() + 1), "levels="};
    py::gil_scoped_release unlocked;
    writer.add(v, page);
}

// ---- call -------------------------------------------------------------------

// The host's dimensions of an array: 0-d is 1 x 1, 1-d a row.
std::vector<std::size_t> host_dims(const py::array& a) {
    if (a.ndim() == 0) return {1, 1};
    if (a.ndim() == 1) return {1, static_cast<std::size_t>(a.shape(0))};
    std::vector<std::size_t> dims;
    for (py::ssize_t d = 0; d < a.ndim(); ++d) dims.push_back(static_cast<std::size_t>(a.shape(d)));
    return dims;
}

// Calls f(pointer to element) for every element in column-major order.
template <class F>
void for_each_column_major(const py::array& a, F f) {
    const auto nd = static_cast<std::size_t>(a.ndim());
    const auto* base = static_cast<const char*>(a.data());
    // Must come before the walk below, which calls f before it tests any limit and would read an
    // element that does not exist.
    if (a.size() == 0) return;
    if (nd == 0) {
        f(base);
        return;
    }
    // Works like an odometer whose first digit turns fastest. For shape (2, 3) the order is (0,0),
    // (1,0), (0,1), (1,1), (0,2), (1,2). An index that reaches its limit returns to 0 and carries
    // into the next dimension; a carry out of the last one ends the walk.
    std::vector<py::ssize_t> index(nd, 0);
    for (;;) {
        const char* p = base;
        // The address is built from byte strides each time, so any memory layout, negative strides
        // included, is read in the same logical order.
        for (std::size_t d = 0; d < nd; ++d) p += index[d] * a.strides(static_cast<py::ssize_t>(d));
        f(p);
        std::size_t d = 0;
        while (d < nd && ++index[d] == a.shape(static_cast<py::ssize_t>(d))) index[d++] = 0;
        if (d == nd) return;
    }
}

// Copies the bytes instead of dereferencing, because an element of a strided numpy array need not
// be aligned for T. 64-bit integers beyond 2**53 are rounded to the nearest double.
template <class T>
double element(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

// Returns the reader once per array, so the dtype is not examined again for each element. It
// expects a dtype that host_array_of has already let through or converted: floats are 4 or 8 bytes
// wide here, and a kind that is none of b, f or i is read as unsigned.
double (*reader_of(const py::dtype& dt))(const char*) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'b') return element<bool>;
    if (kind == 'f') return size == 4 ? element<float> : element<double>;
    if (kind == 'i')
        return size == 1   ? element<std::int8_t>
               : size == 2 ? element<std::int16_t>
               : size == 4 ? element<std::int32_t>
                           : element<std::int64_t>;
    return size == 1   ? element<std::uint8_t>
           : size == 2 ? element<std::uint16_t>
           : size == 4 ? element<std::uint32_t>
                       : element<std::uint64_t>;
}

// Input k of call as a host array: numbers, booleans, complex values, str.
Array host_array_of(const py::handle& h, std::size_t k) {
    const std::string name = "input " + std::to_string(k);
    if (py::isinstance<py::str>(h)) return Array::string(h.cast<std::string>());
    py::array a;
    if (is_pil_image(h)) a = from_pil(h, name.c_str());
    else a = py::array::ensure(h);
    const bool given_array = py::isinstance<py::array>(h);
    // Python objects that numpy can only wrap as dtype object, such as a dict, are reported as the
    // wrong type. A real array of dtype object goes on to the dtype error further down, since the
    // argument itself is of the right kind.
    if (!a || (!given_array && a.dtype().kind() == 'O')) {
        PyErr_Clear();
        if (py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h))
            throw py::type_error(name + " is a " + type_name(h) +
                                 " that does not make an array of numbers (rows of different lengths, or not numbers)");
        throw py::type_error(name + " is a " + type_name(h) + ", not an array, a number or a str");
    }
    const char kind = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    // Judges the dtype as given. Half, extended and wide complex floats are not in it and need not
    // be: the chain below converts them before its last branch looks at known.
    const bool known = kind == 'b' || (kind == 'f' && (size == 4 || size == 8)) ||
                       (kind == 'c' && (size == 8 || size == 16)) ||
                       ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8));
    if (kind == 'f' && size == 2) a = a.attr("astype")("float32");
    else if (kind == 'f' && size > 8) a = a.attr("astype")("float64");
    else if (kind == 'c' && size > 16) a = a.attr("astype")("complex128");
    else if (!known) throw py::value_error(name + " has dtype " + dtype_text(a) + "; give numbers, booleans or a str");
    // element copies raw bytes, so foreign byte order has to go first: a big-endian int16 holding
    // 1 would read as 256 on a little-endian machine.
    if (!py::bool_(a.dtype().attr("isnative"))) a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));

    const std::vector<std::size_t> dims = host_dims(a);
    if (a.dtype().kind() == 'c') {
        Array out = Array::zeros(Array::Class::double_, dims, true);
        double* re = out.real_data();
        double* im = out.imag_data();
        const bool single = a.dtype().itemsize() == 8;
        std::size_t i = 0;
        for_each_column_major(a, [&](const char* p) {
            if (single) {
                std::complex<float> z;
                std::memcpy(&z, p, sizeof z);
                re[i] = z.real();
                // i advances here, once per element and after the real part was stored, so both
                // parts share one index. Swapping the two lines would shift the real parts by one.
                im[i++] = z.imag();
            } else {
                std::complex<double> z;
                std::memcpy(&z, p, sizeof z);
                re[i] = z.real();
                im[i++] = z.imag();
            }
        });
        return out;
    }
    // Booleans and uint8 keep their class; every other number becomes double. The elements are
    // stored as doubles whatever the class, which is why one loop with one reader serves all
    // three.
    const Array::Class cls = a.dtype().kind() == 'b'                       ? Array::Class::logical
                             : a.dtype().is(py::dtype::of<std::uint8_t>()) ? Array::Class::uint8
                                                                           : Array::Class::double_;
    Array out = Array::zeros(cls, dims);
    double* re = out.real_data();
    const auto read = reader_of(a.dtype());
    std::size_t i = 0;
    for_each_column_major(a, [&](const char* p) { re[i++] = read(p); });
    return out;
}

// The host's values are in column-major order already, so a Fortran-ordered array takes them in a
// straight copy without reordering. values must not hold more elements than dims allow, as nothing
// here compares the two.
template <class T>
py::object fortran_array(const std::vector<std::size_t>& dims, const std::vector<T>& values) {
    std::vector<py::ssize_t> shape(dims.begin(), dims.end());
    py::array_t<T, py::array::f_style> out(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::object python_of(const Array& a) {
    switch (a.cls()) {
        case Array::Class::char_: {
            // Text is a char array of at most one row. One with several rows has no single str to
            // become, so it is returned as a uint16 array of its character units.
            if (a.dims().size() == 2 && a.dims()[0] <= 1) {
                // Each element is one UTF-16 unit, so characters outside the basic plane take two
                // elements and are joined by the decoder. The length it is given counts bytes, two
                // per unit, and the null byte order stands for the machine's own.
                std::u16string units(a.real().begin(), a.real().end());
                return py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units.data()),
                                          static_cast<Py_ssize_t>(units.size() * 2), nullptr, nullptr));
            }
            return fortran_array<std::uint16_t>(a.dims(), {a.real().begin(), a.real().end()});
        }
        case Array::Class::uint8: return fortran_array<std::uint8_t>(a.dims(), {a.real().begin(), a.real().end()});
        case Array::Class::logical: return fortran_array<bool>(a.dims(), {a.real().begin(), a.real().end()});
        case Array::Class::double_: break;
    }
    if (a.complex()) {
        std::vector<std::complex<double>> z(a.numel());
        for (std::size_t i = 0; i < z.size(); ++i) z[i] = {a.real()[i], a.imag()[i]};
        return fortran_array(a.dims(), z);
    }
    return fortran_array(a.dims(), a.real());
}

py::object call(const py::object& name, const py::args& arrays, const py::object& nargout, const py::object& seed,
                const py::object& workdir, const py::object& threads) {
    if (!py::isinstance<py::str>(name)) throw py::type_error("name must be a str, not " + type_name(name));
    const auto n = whole_number(nargout);
    if (!n) throw py::type_error("nargout must be a whole number from 0 to 64, not " + type_name(nargout));
    // Text of more than three characters or with a minus sign becomes -1, so stoi sees small
    // numbers only: "64" gives 64, while "1000" and "-2" give -1 and fail the range test below.
    const int count = n->size() <= 3 && (*n)[0] != '-' ? std::stoi(*n) : -1;
    if (count < 0 || count > wavedenoise::max_nargout)
        throw py::value_error("nargout: " + *n + " is out of range; ask for 0 to " +
                              std::to_string(wavedenoise::max_nargout) + " outputs");
    wavedenoise::Options o;
    o.seed = seed_of(seed);
    o.workdir = workdir_of(workdir);
    o.threads = threads_of(threads);
    std::vector<Array> in;
    // Every input is copied into an Array of its own while the GIL is held, so the library does
    // not read numpy memory during the call. k + 1 makes messages count inputs from 1.
    for (std::size_t k = 0; k < arrays.size(); ++k) in.push_back(host_array_of(arrays[k], k + 1));
    const std::string fn = name.cast<std::string>();
    std::vector<Array> out;
    {
        py::gil_scoped_release unlocked;
        out = wavedenoise::call(fn, in, count, o);
    }
    // nargout 0 and 1 both return the bare first output, not a tuple, so the library has to supply
    // one output even for 0. at() throws if it did not, instead of reading past the end.
    if (count <= 1) return python_of(out.at(0));
    py::tuple t(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) t[k] = python_of(out[k]);
    return t;
}

// One keyword's paragraph of a docstring, from the options' own help.
std::string keyword_doc(const wd::core::OptionDoc& d) {
    return std::string(d.name) + ": " + std::string(d.help) + ".\n";
}

}  // namespace

PYBIND11_MODULE(wavedenoise, m) {
    using namespace wd::core;
    m.doc() = R"(Edge-preserving wavelet denoising of images held as numpy arrays.

denoise(x, levels="auto", seed=None, workdir=None, threads=None,
data_range=None, *, noise="gaussian", gain=None, offset=None,
read_sigma=None, stack=False) denoises a grey or colour image and returns it in x's
dtype; estimate_noise(x) gives the noise the automatic levels look at;
read_image(path) and write_image(path, x) read and write image files as the
command-line tool does; call(name, *arrays, nargout=1) calls one of the
library's seven functions by name (wavedenoise, rayfit, maltrans2d,
invmaltrans2d, lixo, transfwav, touint). Failures of the library raise
wavedenoise.Error (a RuntimeError) with the host's identifier in its
`identifier` attribute; a call that would need more memory than there is
raises MemoryError before it takes any.

The library keeps state between the steps of a call, so one call runs at a
time in a process (threads wait for each other); use several processes, for
example a Dask cluster of worker processes, to denoise in parallel.)";
    m.attr("__version__") = wavedenoise::version();
    m.attr("MIN_LEVELS") = wavedenoise::min_levels;
    m.attr("MAX_LEVELS") = wavedenoise::max_levels;

    // The borrowed reference keeps the class alive after the temporary py::exception object is
    // gone. That object also puts the class into the module as Error, which the next statement
    // depends on.
    error_type =
        py::reinterpret_borrow<py::object>(py::exception<wavedenoise::Error>(m, "Error", PyExc_RuntimeError).ptr());
    m.attr("Error").attr("__doc__") =
        "A failure of the library or the host. str(e) is the host's message, e.identifier its identifier "
        "(for example 'wavedenoise:indexOutOfRange').";
    // Exceptions of other types leave this function again, and pybind11 offers them to its next
    // translator. An error of the API that reports lack of memory becomes a plain MemoryError,
    // without the identifier attribute.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const wavedenoise::Error& e) {
            if (e.identifier() == "wavedenoise:outOfMemory") {
                PyErr_SetString(PyExc_MemoryError, e.what());
                return;
            }
            // The instance is made by hand, because the identifier has to be attached before the
            // exception is raised; PyErr_SetString would leave no place for it.
            py::object inst = error_type(e.what());
            inst.attr("identifier") = e.identifier();
            PyErr_SetObject(error_type.ptr(), inst.ptr());
        }
    });

    // Put together from the options' own help, so the text for a keyword is kept in one place. The
    // names used here, noise_doc included, are the option entries from wd::core.
    const std::string denoise_doc =
        R"(Denoise an image with the library's wavedenoise; the result has x's shape and dtype.

x: a 2-D array (rows, cols), or 3-D (rows, cols, channels) with 1 to 4
   channels (grey, grey + alpha, RGB, RGBA), of dtype uint8, uint16, float32
   or float64 (any layout: views, transposes and broadcasts are read as
   they are), or a PIL image (palettes expanded, 1-bit as 0 and 255).
)" + keyword_doc(levels_doc) +
        R"(   The image needs at least 2**(levels+1) - 1 pixels a side (15 for 3 levels).
)" + keyword_doc(seed_doc) +
        keyword_doc(workdir_doc) + keyword_doc(threads_doc) + keyword_doc(data_range_doc) + keyword_doc(noise_doc) +
        keyword_doc(gain_doc) + keyword_doc(offset_doc) + keyword_doc(read_sigma_doc) +
        R"(   The photon models' parameters are in x's own units (the values as stored).
stack: True when x is a stack of pages (slices of a volume, frames of a
   series): a 3-D array (pages, rows, cols) or 4-D (pages, rows, cols,
   channels), each page denoised on its own with the same options (its noise
   and the photon model's parameters estimated on its own, the generator
   seeded afresh), the result a stack of x's shape. False (the default): a
   3-D array is one image (rows, cols, channels).

The result comes back on x's own scale: uint8 as the denoiser's 8-bit
result, uint16 as that times 257 (the tool's --16bit), floats as
result * data_range / 255 (with noise="poisson" or "poisson-gaussian" at
the data's own precision: uint16 counts in, uint16 counts out). Colour
channels are denoised in turn with the
generator seeded once, alpha passed through: for the same image, levels
and seed, the command-line tool's result bit for bit. With levels="auto" a
nearly clean image warns (UserWarning) that the result is likely worse.

Raises ValueError for a bad shape, dtype, value (NaN or infinity) or
option, or an image too small for the levels; TypeError for an argument of
the wrong kind (a list, a bool for levels); MemoryError when the call would
need more memory than there is; wavedenoise.Error when the library fails.)";
    // The py::arg entries must stay in the order of denoise's parameters, since pybind11 matches
    // them by position. Names are passed through data(), which works only as long as each is a
    // whole, null-terminated string. Everything after kw_only() has to be given by keyword.
    m.def("denoise", &denoise, py::arg("x"), py::arg(levels_doc.name.data()) = "auto",
          py::arg(seed_doc.name.data()) = py::none(), py::arg(workdir_doc.name.data()) = py::none(),
          py::arg(threads_doc.name.data()) = py::none(), py::arg(data_range_doc.name.data()) = py::none(),
          py::kw_only(), py::arg(noise_doc.name.data()) = "gaussian", py::arg(gain_doc.name.data()) = py::none(),
          py::arg(offset_doc.name.data()) = py::none(), py::arg(read_sigma_doc.name.data()) = py::none(),
          py::arg("stack") = false, denoise_doc.c_str());

    // From here on noise_doc means this string and hides the option entry of the same name. The
    // denoise binding, which needs the entry, therefore has to stay above this line.
    const std::string noise_doc =
        R"(The noise of an image as the automatic levels see it, on x's own scale.

The median absolute value of the finest diagonal Haar details over 0.6745
(the mean over the colour channels), like scikit-image's estimate_sigma.
x as for denoise; )" +
        keyword_doc(data_range_doc);
    m.def("estimate_noise", &estimate_noise, py::arg("x"), py::arg(data_range_doc.name.data()) = py::none(),
          noise_doc.c_str());

    m.def("count_pages", &count_pages, py::arg("path"),
          R"(The pages of an image file: the images of a multi-page TIFF (less
thumbnails and masks), 1 for any other file. Read one with
read_image(path, page=k).)");

    // The factory returns a unique_ptr, pybind11's default holder, so Python owns the writer and
    // destroys it with the last reference.
    py::class_<wavedenoise::StackWriter>(m, "StackWriter", R"(A multi-page TIFF written page by page.

StackWriter(path, pages, bits=8, data_range=None); add(x) writes the next
page (x as for denoise, each page in its own dtype's depth: uint8 8-bit,
uint16 16-bit, floats as float samples on 0..1 of data_range; bits=16 stores
uint8 pages in 16 bits); commit() puts the file in place. Each page goes to
the file as it is added. A writer dropped before commit() leaves nothing.)")
        .def(py::init(&make_stack_writer), py::arg("path"), py::arg("pages"), py::arg("bits") = 8,
             py::arg(data_range_doc.name.data()) = py::none())
        .def("add", &add_page, py::arg("x"), "Write the next page.")
        .def(
            "commit", [](wavedenoise::StackWriter& w) { w.commit(); }, "Put the stack in place.")
        .def_property_readonly("written", &wavedenoise::StackWriter::written, "The pages written so far.");

    m.def("read_image", &read_image, py::arg("path"), py::arg("page") = py::none(),
          R"(Read an image file as the command-line tool reads it.

PNG, JPEG, TIFF and PGM/PPM/PNM/PAM, recognised from the file's bytes;
palettes expanded, 1-bit as 0 and 255, alpha kept. Returns a numpy array
(rows, cols) for grey, (rows, cols, channels) otherwise, in the file's
sample type: uint8 for 8-bit files, uint16 for 16-bit ones, float64 on 0..1
for float ones; denoise maps each onto the denoiser's scale exactly as the
tool does. page=k reads page k (from 0) of a multi-page TIFF, with its own
size and type (count_pages says how many); without it a file of several
images (a multi-page TIFF, an animated PNG) is refused. Raises wavedenoise.Error (identifier 'wavedenoise:fileError')
or MemoryError.)");

    // bits and quality have defaults but no C++ type in the signature; write_image takes them as
    // objects and makes its own checks, so a float or a bool gets a message that names the
    // argument.
    m.def("write_image", &write_image, py::arg("path"), py::arg("x"), py::arg("bits") = 8, py::arg("quality") = 95,
          py::arg(data_range_doc.name.data()) = py::none(),
          R"(Write an image file as the command-line tool writes its results.

The format comes from the extension (.png, .jpg, .tif, .pgm, .ppm, .pnm,
.pam); x as for denoise, mapped onto 0..255 by data_range. bits=16 stores
16-bit samples where the format has them (as the tool's --16bit); quality
is JPEG's. The file is replaced in one step. A format that holds fewer
channels than x (colour into .pgm, alpha into .jpg, .pgm, .ppm, .pnm) warns
(UserWarning) that the colour becomes luma or the alpha is dropped.)");

    // The positional arguments after name are all gathered into arrays, so nargout and the options
    // can be given by keyword only. No py::arg stands for the gathered inputs themselves.
    m.def("call", &call, py::arg("name"), py::arg("nargout") = 1, py::arg(seed_doc.name.data()) = py::none(),
          py::arg(workdir_doc.name.data()) = py::none(), py::arg(threads_doc.name.data()) = py::none(),
          R"(call(name, *arrays, nargout=1, seed=None, workdir=None, threads=None)

Call one of the library's functions by name, as the host does, and return
its first output, or a tuple of nargout outputs when nargout > 1 (0 to 64).

Inputs are numpy arrays (or numbers, lists of numbers, or str for text):
uint8 stays uint8, bool becomes logical, complex stays complex (both parts),
every other number becomes double; a 0-d array is 1 x 1 and a 1-d array a
row; any layout is read as it is seen. Outputs come back as numpy arrays in
the host's dimensions (at least 2-D, trailing singleton dimensions
dropped), in Fortran order; text as str. An output the function left
unassigned (the host warns) comes back as an empty (0, 0) array.

seed, workdir and threads are as for denoise: rayfit, for example, reads
the exchange file that a wavedenoise run left in the same workdir.

Example: ca, ch, cv = call("maltrans2d", x, numpy.empty((0, 0)), 3, nargout=3)

Raises TypeError or ValueError for inputs that are not host arrays,
MemoryError when they cannot be held, and wavedenoise.Error with the host's
identifier and message when the call fails (unknown name, too many inputs
or outputs, errors inside).)");

    m.def("version", &wavedenoise::version, "The version of the library package, as a str.");
}
