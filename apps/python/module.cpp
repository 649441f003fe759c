// The Python module `wavedenoise`: numpy arrays in and out over the C++ API.
// The GIL is released while the library runs; the API's lock lets one call
// run at a time in the process.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wavedenoise/wavedenoise.hpp"

namespace py = pybind11;
using wavedenoise::Array;
using wavedenoise::Image;

namespace {

py::object error_type;  // wavedenoise.Error, a RuntimeError

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtype_text(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

std::optional<std::uint32_t> seed_of(const py::object& seed) {
    if (seed.is_none()) return std::nullopt;
    if (!py::isinstance<py::int_>(seed) || py::isinstance<py::bool_>(seed))
        throw py::type_error("seed must be None or a whole number from 0 to 4294967295, not " +
                             py::str(py::type::of(seed).attr("__name__")).cast<std::string>());
    const auto v = seed.cast<long long>();
    if (v < 0 || v > 4294967295LL)
        throw py::value_error(std::to_string(v) + " is not a seed; use a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(v);
}

wavedenoise::Options options_of(const py::object& seed, const py::object& workdir) {
    wavedenoise::Options o;
    o.seed = seed_of(seed);
    if (!workdir.is_none()) o.workdir = py::module_::import("os").attr("fspath")(workdir).cast<std::string>();
    return o;
}

Image image_of(const py::array& x) {
    const py::ssize_t nd = x.ndim();
    if (nd != 2 && nd != 3)
        throw py::value_error(
            "x must be a 2-D grey image (rows, cols) or a 3-D one (rows, cols, channels); got shape " + shape_text(x));
    const auto rows = static_cast<std::size_t>(x.shape(0)), cols = static_cast<std::size_t>(x.shape(1));
    const int channels = nd == 3 ? static_cast<int>(x.shape(2)) : 1;
    if (channels < 1 || channels > 4)
        throw py::value_error("x has " + std::to_string(channels) +
                              " channels; give 1 (grey), 2 (grey + alpha), 3 (RGB) or 4 (RGBA): got shape " +
                              shape_text(x));
    if (rows == 0 || cols == 0) throw py::value_error("x is empty: shape " + shape_text(x));
    const char kind = x.dtype().kind();
    const std::size_t n = rows * cols * static_cast<std::size_t>(channels);
    if (x.dtype().is(py::dtype::of<std::uint8_t>())) {
        auto c = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(x);
        return Image(rows, cols, std::vector<std::uint8_t>(c.data(), c.data() + n), channels);
    }
    if (kind == 'f') {
        auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x);
        return Image(rows, cols, std::vector<double>(c.data(), c.data() + n), channels);
    }
    throw py::value_error("x has dtype " + dtype_text(x) +
                          "; give uint8, or floats on the 0..255 scale (x.astype(numpy.uint8) or x.astype(float))");
}

py::array_t<std::uint8_t> array_of(const Image& y, bool three_d) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(y.rows()), static_cast<py::ssize_t>(y.cols())};
    if (three_d) shape.push_back(y.channels());
    py::array_t<std::uint8_t> out(shape);
    std::copy(y.bytes().begin(), y.bytes().end(), out.mutable_data());
    return out;
}

py::array_t<std::uint8_t> denoise(const py::array& x, int levels, const py::object& seed, const py::object& workdir) {
    const Image in = image_of(x);
    const wavedenoise::Options o = options_of(seed, workdir);
    Image y;
    {
        py::gil_scoped_release unlocked;
        y = wavedenoise::denoise(in, levels, o);
    }
    return array_of(y, x.ndim() == 3);
}

// numpy to a host array: 0-d is 1 x 1, 1-d a row, column-major inside.
Array host_array_of(const py::handle& h, std::size_t k) {
    if (py::isinstance<py::str>(h)) return Array::string(h.cast<std::string>());
    const py::array a = py::array::ensure(h);
    if (!a) throw py::type_error("input " + std::to_string(k) + " is not an array or a number");
    std::vector<std::size_t> dims;
    if (a.ndim() == 0) dims = {1, 1};
    else if (a.ndim() == 1) dims = {1, static_cast<std::size_t>(a.shape(0))};
    else
        for (py::ssize_t d = 0; d < a.ndim(); ++d) dims.push_back(static_cast<std::size_t>(a.shape(d)));
    const std::size_t n = static_cast<std::size_t>(a.size());
    const char kind = a.dtype().kind();
    if (kind == 'c') {
        auto f = py::array_t<std::complex<double>, py::array::f_style | py::array::forcecast>::ensure(a);
        std::vector<double> re(n), im(n);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] = f.data()[i].real();
            im[i] = f.data()[i].imag();
        }
        return Array(dims, std::move(re), std::move(im));
    }
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::value_error("input " + std::to_string(k) + " has dtype " + dtype_text(a) +
                              "; give numbers, booleans or a str");
    auto f = py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(a);
    std::vector<double> values(f.data(), f.data() + n);
    const Array::Class cls = kind == 'b'                                   ? Array::Class::logical
                             : a.dtype().is(py::dtype::of<std::uint8_t>()) ? Array::Class::uint8
                                                                           : Array::Class::double_;
    return Array(cls, dims, std::move(values));
}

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
            if (a.dims().size() == 2 && a.dims()[0] <= 1) {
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

py::object call(const std::string& name, const py::args& arrays, int nargout, const py::object& seed,
                const py::object& workdir) {
    if (nargout < 0) throw py::value_error("nargout must be 0 or more, not " + std::to_string(nargout));
    std::vector<Array> in;
    for (std::size_t k = 0; k < arrays.size(); ++k) in.push_back(host_array_of(arrays[k], k + 1));
    const wavedenoise::Options o = options_of(seed, workdir);
    std::vector<Array> out;
    {
        py::gil_scoped_release unlocked;
        out = wavedenoise::call(name, in, nargout, o);
    }
    if (nargout <= 1) return python_of(out.at(0));
    py::tuple t(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) t[k] = python_of(out[k]);
    return t;
}

}  // namespace

PYBIND11_MODULE(wavedenoise, m) {
    m.doc() = R"(Edge-preserving wavelet denoising of images held as numpy arrays.

denoise(x, levels=3, seed=None, workdir=None) denoises a grey or colour image;
call(name, *arrays, nargout=1) calls one of the library's seven functions by
name (wavedenoise, rayfit, maltrans2d, invmaltrans2d, lixo, transfwav,
touint). Failures of the library raise wavedenoise.Error (a RuntimeError)
with the host's identifier in its `identifier` attribute.

The library keeps state between the steps of a call, so one call runs at a
time in a process (threads wait for each other); use several processes, for
example a Dask cluster of worker processes, to denoise in parallel.)";
    m.attr("__version__") = wavedenoise::version();
    m.attr("MIN_LEVELS") = wavedenoise::min_levels;
    m.attr("MAX_LEVELS") = wavedenoise::max_levels;

    error_type =
        py::reinterpret_borrow<py::object>(py::exception<wavedenoise::Error>(m, "Error", PyExc_RuntimeError).ptr());
    m.attr("Error").attr("__doc__") =
        "A failure of the library or the host. str(e) is the host's message, e.identifier its identifier "
        "(for example 'wavedenoise:indexOutOfRange').";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const wavedenoise::Error& e) {
            py::object inst = error_type(e.what());
            inst.attr("identifier") = e.identifier();
            PyErr_SetObject(error_type.ptr(), inst.ptr());
        }
    });

    m.def("denoise", &denoise, py::arg("x"), py::arg("levels") = 3, py::arg("seed") = py::none(),
          py::arg("workdir") = py::none(),
          R"(Denoise an image with the library's wavedenoise and return it as uint8.

x: a 2-D array (rows, cols), or 3-D (rows, cols, channels) with 1 to 4
   channels (grey, grey + alpha, RGB, RGBA); dtype uint8, or float with values
   on the 0..255 scale (values outside are saturated).
levels: wavelet levels, 1 to 7. The image needs at least 2**(levels+1) - 1
   pixels a side (15 for 3 levels).
seed: seed of the host's random generator (0 to 4294967295). None starts it
   from a freshly started host's state, as the command-line tool does without
   --seed, so the same image always gives the same result.
workdir: a folder for the library's exchange file, created if missing and
   kept. None: a private temporary folder, removed after the call.

Colour channels are denoised in turn with the generator seeded once, alpha
passed through: the command-line tool's result for the same image, bit for
bit. Returns a uint8 array of x's shape.

Raises ValueError for a bad shape, dtype, levels or seed, or an image too
small for the levels; wavedenoise.Error when the library fails.)");

    m.def("call", &call, py::arg("name"), py::arg("nargout") = 1, py::arg("seed") = py::none(),
          py::arg("workdir") = py::none(),
          R"(call(name, *arrays, nargout=1, seed=None, workdir=None)

Call one of the library's functions by name, as the host does, and return
its first output, or a tuple of nargout outputs when nargout > 1.

Inputs are numpy arrays (or numbers, or str for text): uint8 stays uint8,
bool becomes logical, complex stays complex, every other number becomes
double; a 0-d array is 1 x 1 and a 1-d array a row. Outputs come back as
numpy arrays in the host's dimensions (at least 2-D, trailing singleton
dimensions dropped), in Fortran order; text as str. An output the function
left unassigned (the host warns) comes back as an empty (0, 0) array.

seed and workdir are as for denoise: rayfit, for example, reads the exchange
file that a wavedenoise run left in the same workdir.

Example: ca, ch, cv = call("maltrans2d", x, numpy.empty((0, 0)), 3, nargout=3)

Raises wavedenoise.Error with the host's identifier and message when the
call fails (unknown name, too many inputs or outputs, errors inside).)");

    m.def("version", &wavedenoise::version, "The version of the library package, as a str.");
}
