// Octave's side of the adapter: Octave's arrays to neutral values and back,
// Octave's globals around each call, the services the host draws on (rand,
// warning), and the report of a failed call as an Octave error.
//
// Only Octave's MEX interface is used here; the host run-time is reached
// through host_bridge.h alone.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "apps/octave/core/entry.h"
#include "apps/octave/core/host_bridge.h"
#include "apps/octave/core/value.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/services.h"

namespace wdoctave {

namespace {

mxArray* text(const std::string& s) { return mxCreateString(s.c_str()); }

// ---- services -----------------------------------------------------------------

// The host's random numbers are Octave's rand, so that rand("seed", s) or
// rand("state", s) make a run repeatable; its warnings are Octave's warnings.
// Octave's own errors inside these calls are trapped and unwind through the
// library as forwarded errors, never as Octave's exceptions.
class OctaveServices final : public wd::HostServices {
public:
    void uniform(double* out, std::size_t n) override {
        if (n == 0) return;
        mxArray* size = mxCreateDoubleMatrix(1, 2, mxREAL);
        mxGetPr(size)[0] = static_cast<double>(n);
        mxGetPr(size)[1] = 1;
        mxArray* drawn = nullptr;
        mexSetTrapFlag(1);
        const int status = mexCallMATLAB(1, &drawn, 1, &size, "rand");
        mexSetTrapFlag(0);
        mxDestroyArray(size);
        const bool usable = status == 0 && drawn && mxIsDouble(drawn) && !mxIsComplex(drawn) && !mxIsSparse(drawn) &&
                            static_cast<std::size_t>(mxGetNumberOfElements(drawn)) == n;
        if (usable) std::copy(mxGetPr(drawn), mxGetPr(drawn) + n, out);
        if (drawn) mxDestroyArray(drawn);
        if (!usable)
            wd::raise(wd::ErrorId::GeneratorFailed,
                      "Octave's rand did not return " + std::to_string(n) + " uniform numbers.");
    }

    void warning(const std::string& identifier, const std::string& message) override {
        mxArray* args[3] = {text(identifier), text("%s"), text(message)};
        mexSetTrapFlag(1);
        const int status = mexCallMATLAB(0, nullptr, 3, args, "warning");
        mexSetTrapFlag(0);
        for (mxArray* a : args) mxDestroyArray(a);
        // Octave raises a warning it was told to treat as an error.
        if (status != 0) throw wd::HostError(identifier, message);
    }
};

OctaveServices& services() {
    static OctaveServices s;
    return s;
}

// ---- Octave arrays to values -------------------------------------------------

template <class T>
void copy_as_double(const void* data, std::size_t n, std::vector<double>& out) {
    const T* p = static_cast<const T*>(data);
    out.assign(p, p + n);
}

bool is_numeric_class(mxClassID cls) {
    switch (cls) {
        case mxDOUBLE_CLASS:
        case mxSINGLE_CLASS:
        case mxINT8_CLASS:
        case mxUINT8_CLASS:
        case mxINT16_CLASS:
        case mxUINT16_CLASS:
        case mxINT32_CLASS:
        case mxUINT32_CLASS:
        case mxINT64_CLASS:
        case mxUINT64_CLASS: return true;
        default: return false;
    }
}

// Values of a numeric class as doubles.
bool numeric_values(mxClassID cls, const void* data, std::size_t n, std::vector<double>& out) {
    if (n == 0) {
        out.clear();
        return true;
    }
    switch (cls) {
        case mxDOUBLE_CLASS: copy_as_double<double>(data, n, out); return true;
        case mxSINGLE_CLASS: copy_as_double<float>(data, n, out); return true;
        case mxINT8_CLASS: copy_as_double<std::int8_t>(data, n, out); return true;
        case mxUINT8_CLASS: copy_as_double<std::uint8_t>(data, n, out); return true;
        case mxINT16_CLASS: copy_as_double<std::int16_t>(data, n, out); return true;
        case mxUINT16_CLASS: copy_as_double<std::uint16_t>(data, n, out); return true;
        case mxINT32_CLASS: copy_as_double<std::int32_t>(data, n, out); return true;
        case mxUINT32_CLASS: copy_as_double<std::uint32_t>(data, n, out); return true;
        case mxINT64_CLASS: copy_as_double<std::int64_t>(data, n, out); return true;
        case mxUINT64_CLASS: copy_as_double<std::uint64_t>(data, n, out); return true;
        default: return false;
    }
}

std::optional<Failure> from_octave(const mxArray* a, Value& v, const std::string& what);

std::optional<Failure> unsupported(const mxArray* a, const std::string& what) {
    return Failure{"wavedenoise:badArgument", what + " is of class '" + std::string(mxGetClassName(a)) +
                                                  "'; only numeric, logical, char and cell arrays can be passed."};
}

std::optional<Failure> from_full(const mxArray* a, Value& v, const std::string& what) {
    const mwSize nd = mxGetNumberOfDimensions(a);
    const mwSize* d = mxGetDimensions(a);
    v.dims.assign(d, d + nd);
    const std::size_t n = static_cast<std::size_t>(mxGetNumberOfElements(a));
    const mxClassID cls = mxGetClassID(a);
    if (cls != mxCELL_CLASS)
        if (auto f = room_for(n * (mxIsComplex(a) ? 2 : 1))) return f;
    v.complex = false;
    v.im.clear();
    switch (cls) {
        case mxCELL_CLASS:
            v.kind = Kind::Cell;
            v.cells.assign(n, Value{});
            for (std::size_t i = 0; i < n; ++i) {
                const mxArray* e = mxGetCell(a, static_cast<mwIndex>(i));
                if (!e) continue;  // an unset element is []
                if (auto f = from_octave(e, v.cells[i], what + ", element " + std::to_string(i + 1))) return f;
            }
            return std::nullopt;
        case mxLOGICAL_CLASS: {
            v.kind = Kind::Logical;
            const mxLogical* p = mxGetLogicals(a);
            v.re.resize(n);
            for (std::size_t i = 0; i < n; ++i) v.re[i] = p[i] ? 1.0 : 0.0;
            return std::nullopt;
        }
        case mxCHAR_CLASS: {
            // One character unit per element, so that the shape is kept.
            v.kind = Kind::Char;
            const mxChar* p = mxGetChars(a);
            v.re.resize(n);
            for (std::size_t i = 0; i < n; ++i) v.re[i] = static_cast<unsigned char>(p[i]);
            return std::nullopt;
        }
        default: break;
    }
    // Numeric: uint8 keeps its class, every other class becomes double. The
    // data of other classes (structs, function handles, objects) must not be
    // asked for.
    if (!is_numeric_class(cls)) return unsupported(a, what);
    v.kind = cls == mxUINT8_CLASS ? Kind::Uint8 : Kind::Double;
    if (!numeric_values(cls, mxGetData(a), n, v.re)) return unsupported(a, what);
    if (mxIsComplex(a)) {
        v.kind = Kind::Double;
        v.complex = true;
        if (!numeric_values(cls, mxGetImagData(a), n, v.im)) return unsupported(a, what);
    }
    return std::nullopt;
}

std::optional<Failure> from_octave(const mxArray* a, Value& v, const std::string& what) {
    const mxClassID cls = mxGetClassID(a);
    if (!is_numeric_class(cls) && cls != mxLOGICAL_CLASS) return from_full(a, v, what);
    if (!mxIsSparse(a)) return from_full(a, v, what);
    mxArray* in = const_cast<mxArray*>(a);
    mxArray* full = nullptr;
    mexSetTrapFlag(1);
    const int status = mexCallMATLAB(1, &full, 1, &in, "full");
    mexSetTrapFlag(0);
    if (status != 0 || !full) return unsupported(a, what);
    auto f = from_full(full, v, what);
    mxDestroyArray(full);
    return f;
}

// ---- values to Octave arrays -------------------------------------------------

double to_range(double x, double lo, double hi) {
    if (std::isnan(x)) return 0;
    return std::clamp(std::round(x), lo, hi);
}

mxArray* to_octave(const Value& v) {
    std::vector<mwSize> dims(v.dims.begin(), v.dims.end());
    while (dims.size() < 2) dims.push_back(dims.empty() ? 0 : 1);
    const mwSize nd = static_cast<mwSize>(dims.size());
    const std::size_t n = v.numel();
    auto re = [&](std::size_t i) { return i < v.re.size() ? v.re[i] : 0.0; };
    switch (v.complex ? Kind::Double : v.kind) {
        case Kind::Cell: {
            mxArray* a = mxCreateCellArray(nd, dims.data());
            for (std::size_t i = 0; i < n && i < v.cells.size(); ++i)
                mxSetCell(a, static_cast<mwIndex>(i), to_octave(v.cells[i]));
            return a;
        }
        case Kind::Logical: {
            mxArray* a = mxCreateLogicalArray(nd, dims.data());
            mxLogical* p = mxGetLogicals(a);
            for (std::size_t i = 0; i < n; ++i) p[i] = re(i) != 0;
            return a;
        }
        case Kind::Char: {
            // Units beyond one byte have no char of Octave's to go to.
            mxArray* a = mxCreateCharArray(nd, dims.data());
            mxChar* p = mxGetChars(a);
            for (std::size_t i = 0; i < n; ++i) {
                const double c = re(i);
                p[i] = static_cast<mxChar>(c >= 0 && c <= 255 ? static_cast<unsigned char>(c) : '?');
            }
            return a;
        }
        case Kind::Uint8: {
            mxArray* a = mxCreateNumericArray(nd, dims.data(), mxUINT8_CLASS, mxREAL);
            auto* p = static_cast<std::uint8_t*>(mxGetData(a));
            for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(to_range(re(i), 0, 255));
            return a;
        }
        case Kind::Double: break;
    }
    mxArray* a = mxCreateNumericArray(nd, dims.data(), mxDOUBLE_CLASS, v.complex ? mxCOMPLEX : mxREAL);
    double* pr = mxGetPr(a);
    for (std::size_t i = 0; i < n; ++i) pr[i] = re(i);
    if (v.complex) {
        double* pi = mxGetPi(a);
        for (std::size_t i = 0; i < n; ++i) pi[i] = i < v.im.size() ? v.im[i] : 0.0;
    }
    return a;
}

// ---- one call ----------------------------------------------------------------

// Arrays a call leaves in its context are freed when it ends; with
// WAVEDENOISE_CHECK_ARRAYS set (or in a debug build) they are also reported,
// as the warning wavedenoise:leakedArrays. Arrays lost outside any context
// cannot be freed and are always reported.
bool checking_arrays() {
#ifndef NDEBUG
    return true;
#else
    const char* env = std::getenv("WAVEDENOISE_CHECK_ARRAYS");
    return env && *env && std::string(env) != "0";
#endif
}

std::string arrays_report(const char* name, const CallResult& r) {
    std::string s = std::string(name) + ":";
    if (r.left_behind) s += " " + std::to_string(r.left_behind) + " host array(s) left behind (freed)";
    if (r.lost)
        s += std::string(r.left_behind ? ";" : "") + " the count of live host arrays changed by " +
             std::to_string(r.lost);
    return s + ".";
}

// What is left to report once every C++ object of the call is gone: the
// arguments of Octave's warning and error, (identifier, "%s", message).
// Octave's error leaves the MEX function by unwinding, so it is raised last,
// from a frame that holds nothing but these pointers.
struct Report {
    mxArray* warning[3] = {nullptr, nullptr, nullptr};
    mxArray* error[3] = {nullptr, nullptr, nullptr};
};

void set(mxArray* (&args)[3], const Failure& f) {
    args[0] = text(f.identifier);
    args[1] = text("%s");
    args[2] = text(f.message);
}

void run(const char* name, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], Report& report) noexcept {
    try {
        if (auto f = ensure_library(services())) return set(report.error, *f);

        std::vector<Value> inputs(static_cast<std::size_t>(std::max(nrhs, 0)));
        for (int i = 0; i < nrhs; ++i)
            if (auto f = from_octave(prhs[i], inputs[static_cast<std::size_t>(i)],
                                     "Input " + std::to_string(i + 1) + " of " + name))
                return set(report.error, *f);

        // Octave's globals are the values; the host's slots hold them only
        // while the call runs.
        const std::vector<std::string>& names = global_names();
        std::vector<MaybeValue> globals(names.size());
        for (std::size_t g = 0; g < names.size(); ++g) {
            mxArray* value = mexGetVariable("global", names[g].c_str());
            if (!value) continue;
            Value v;
            auto f = from_octave(value, v, "Global variable '" + names[g] + "'");
            mxDestroyArray(value);
            if (f) return set(report.error, *f);
            globals[g] = std::move(v);
        }

        CallResult result = call(name, nlhs, inputs, globals);
        inputs.clear();

        for (std::size_t g = 0; g < names.size(); ++g) {
            const MaybeValue& v = g < result.globals.size() ? result.globals[g] : MaybeValue{};
            mxArray* value = v ? to_octave(*v) : mxCreateDoubleMatrix(0, 0, mxREAL);
            mexPutVariable("global", names[g].c_str(), value);
            mxDestroyArray(value);
        }

        if (result.lost != 0 || (result.left_behind != 0 && checking_arrays()))
            set(report.warning, {wd::identifier(wd::WarningId::LeakedArrays), arrays_report(name, result)});
        if (result.failure) return set(report.error, *result.failure);

        const int slots = std::max(nlhs, 1);
        for (int k = 0; k < slots; ++k) {
            const MaybeValue& v = result.outputs[static_cast<std::size_t>(k)];
            plhs[k] = v ? to_octave(*v) : nullptr;
        }
    } catch (const std::bad_alloc&) {
        set(report.error, {wd::identifier(wd::ErrorId::OutOfMemory), std::string(wd::out_of_memory_text)});
    } catch (...) {
        set(report.error, {wd::identifier(wd::ErrorId::Internal), "Internal error in the Octave adapter."});
    }
}

}  // namespace

}  // namespace wdoctave

extern "C" void wdoctave_call(const char* name, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    wdoctave::Report report;
    wdoctave::run(name, nlhs, plhs, nrhs, prhs, report);
    mexSetTrapFlag(0);
    if (report.warning[0]) mexCallMATLAB(0, nullptr, 3, report.warning, "warning");
    if (report.error[0]) {
        // error(id, "%s", message) keeps the message as it is; Octave's
        // mexErrMsgIdAndTxt would put the function's name in front of it.
        mexCallMATLAB(0, nullptr, 3, report.error, "error");
        mexErrMsgIdAndTxt(mxArrayToString(report.error[0]), "%s", mxArrayToString(report.error[2]));
    }
}
