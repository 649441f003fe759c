// The entry routines through which the library calls host functions by
// name: each gathers its inputs up to the first absent one and asks the
// registry for the function of that name.
#include <cstdarg>
#include <vector>

#include "host/host_functions.h"
#include "standin/functions/gateways.h"
#include "standin/runtime/array.h"
#include "standin/runtime/registry.h"

using namespace wd;

extern "C" {

#define WD_HOST_ENTRY(first, name, nargout, places)            \
    va_list ap;                                                 \
    va_start(ap, first);                                        \
    std::vector<mxArray*> inputs = gather_inputs(first, ap);    \
    va_end(ap);                                                 \
    return call_host_function(name, nargout, places, std::move(inputs));

mxArray* mlfPadarray(mxArray* a, ...) { WD_HOST_ENTRY(a, "padarray", 1, nullptr) }
mxArray* mlfWkeep(mxArray* a, ...) { WD_HOST_ENTRY(a, "wkeep", 1, nullptr) }
mxArray* mlfFmincon(mxArray* objective, ...) { WD_HOST_ENTRY(objective, "fmincon", 1, nullptr) }
mxArray* mlfErrargn(mxArray* a, ...) { WD_HOST_ENTRY(a, "errargn", 1, nullptr) }

mxArray* mlfNImhist(int nargout, mxArray** locations, mxArray* a, ...) {
    mxArray** places[] = {locations};
    WD_HOST_ENTRY(a, "imhist", nargout, places)
}

mxArray* mlfNWfilters(int nargout, mxArray** hi_d, mxArray** lo_r, mxArray** hi_r, mxArray* name, ...) {
    mxArray** places[] = {hi_d, lo_r, hi_r};
    WD_HOST_ENTRY(name, "wfilters", nargout, places)
}

mxArray* mlfAngle(mxArray* a) {
    // A complex temporary handed over whole (angle(cv + sqrt(-1)*ch)) takes
    // the phases in its real part, unless another angle was registered or an
    // observer watches the calls by name (it then sees this one as well).
    const RegisteredFunction* f = find_function("angle");
    if (a && !call_observer() && !is_marker(a) && !a->colon && a->temporary() && a->cls == mxDOUBLE_CLASS &&
        a->complex() && exclusive(a->re) && exclusive(a->im) && f && f->entry == functions::angle) {
        functions::phases(a->re->data(), a->im->data(), a->re->data(), a->numel());
        a->im.reset();
        return a;
    }
    return call_host_function("angle", 1, nullptr, {a});
}
mxArray* mlfConv(mxArray* a, mxArray* b) { return call_host_function("conv", 1, nullptr, {a, b}); }

}  // extern "C"
