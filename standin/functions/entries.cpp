// The entry routines through which the library calls host functions by
// name: each gathers its inputs up to the first absent one and asks the
// registry for the function of that name.
#include <algorithm>
#include <cstdarg>
#include <vector>

#include "host/host_functions.h"
#include "standin/functions/gateways.h"
#include "standin/runtime/array.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/registry.h"

using namespace wd;

extern "C" {

#define WD_HOST_ENTRY(first, name, nargout, places)          \
    va_list ap;                                              \
    va_start(ap, first);                                     \
    std::vector<mxArray*> inputs = gather_inputs(first, ap); \
    va_end(ap);                                              \
    return call_host_function(name, nargout, places, std::move(inputs));

mxArray* mlfPadarray(mxArray* a, ...){WD_HOST_ENTRY(a, "padarray", 1, nullptr)} mxArray* mlfWkeep(mxArray* a, ...) {
    va_list ap;
    va_start(ap, a);
    std::vector<mxArray*> inputs = gather_inputs(a, ap);
    va_end(ap);
    // A real temporary matrix handed over whole (wkeep(conv2(...), sx))
    // becomes its kept block in its own storage, unless another wkeep was
    // registered or an observer watches the calls by name.
    const RegisteredFunction* f = find_function("wkeep");
    const std::size_t nrhs = inputs.size();
    if (a && !call_observer() && !is_marker(a) && !a->colon && a->temporary() && !expression::is_pending(a) &&
        a->cls == mxDOUBLE_CLASS && !a->complex() && a->re && !a->re->is_view() && !a->re->bytes() &&
        exclusive(a->re) && f && f->entry == functions::wkeep && nrhs >= 2 && nrhs <= 3 &&
        std::find(inputs.begin() + 1, inputs.begin() + static_cast<std::ptrdiff_t>(nrhs), a) ==
            inputs.begin() + static_cast<std::ptrdiff_t>(nrhs)) {
        bool kept = false;
        functions::KeptBlock b{};
        try {
            b = functions::kept_block(static_cast<int>(nrhs), inputs.data());
            kept = true;
        } catch (...) {
            // The call by name below reports the error and releases the inputs.
        }
        if (kept) {
            functions::keep_in_place(a, b);
            for (std::size_t i = 1; i < nrhs; ++i)
                if (std::find(inputs.begin() + 1, inputs.begin() + static_cast<std::ptrdiff_t>(i), inputs[i]) ==
                    inputs.begin() + static_cast<std::ptrdiff_t>(i))
                    consume(inputs[i]);
            return a;
        }
    }
    return call_host_function("wkeep", 1, nullptr, std::move(inputs));
}
mxArray* mlfFmincon(mxArray* objective,
                    ...){WD_HOST_ENTRY(objective, "fmincon", 1, nullptr)} mxArray* mlfErrargn(mxArray* a, ...){
    WD_HOST_ENTRY(a, "errargn", 1, nullptr)}

mxArray* mlfNImhist(int nargout, mxArray** locations, mxArray* a, ...) {
    mxArray** places[] = {locations};
    WD_HOST_ENTRY(a, "imhist", nargout, places)
}

mxArray* mlfNWfilters(int nargout, mxArray** hi_d, mxArray** lo_r, mxArray** hi_r, mxArray* name, ...) {
    mxArray** places[] = {hi_d, lo_r, hi_r};
    WD_HOST_ENTRY(name, "wfilters", nargout, places)
}

mxArray* mlfAngle(mxArray* a) {
    // A temporary handed over whole (angle(cv + sqrt(-1)*ch)) is served here
    // unless another angle was registered or an observer watches the calls
    // by name (it then sees this one as well). Of a pending value, the phases
    // stay pending over its parts; a complex array takes the phases in its
    // real part.
    const RegisteredFunction* f = find_function("angle");
    if (a && !call_observer() && !is_marker(a) && !a->colon && a->temporary() && a->cls == mxDOUBLE_CLASS && f &&
        f->entry == functions::angle) {
        if (mxArray* phases = expression::angle(a)) return phases;
        if (a->complex() && exclusive(a->re) && exclusive(a->im)) {
            functions::phases(a->re->data(), a->im->data(), a->re->data(), a->numel());
            a->im.reset();
            return a;
        }
    }
    return call_host_function("angle", 1, nullptr, {a});
}
mxArray* mlfConv(mxArray* a, mxArray* b) { return call_host_function("conv", 1, nullptr, {a, b}); }

}  // extern "C"
