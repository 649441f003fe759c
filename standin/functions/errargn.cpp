// errargn(NAME, NIN, ALLOWED_IN, NOUT, ALLOWED_OUT): logical true when the
// count of inputs NIN is not among ALLOWED_IN or the count of outputs NOUT
// is not among ALLOWED_OUT, false when both are allowed. NAME, the function
// whose counts are checked, only has to be text.
#include <string>

#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"

namespace wd::functions {
namespace {

constexpr const char* kName = "errargn";

double count_input(mxArray* prhs[], int position, const char* what) {
    const mxArray* a = array_input(kName, prhs, position, what);
    if (a->numel() != 1 || a->complex() || a->cls == mxCHAR_CLASS)
        raise(ErrorId::BadArgument, std::string("errargn: ") + what + " (input " + std::to_string(position) +
                                        ") must be a real number, such as nargin; it is a " + describe(a) + ".");
    return real_value(a, 0);
}

bool allowed(double n, mxArray* prhs[], int position, const char* what) {
    const mxArray* list = array_input(kName, prhs, position, what);
    if (list->complex() || list->cls == mxCHAR_CLASS)
        raise(ErrorId::BadArgument, std::string("errargn: ") + what + " (input " + std::to_string(position) +
                                        ") must be a real array of counts, such as [1 2]; it is a " + describe(list) +
                                        ".");
    for (std::size_t i = 0; i < list->numel(); ++i)
        if (real_value(list, i) == n) return true;
    return false;
}

}  // namespace

void errargn(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts(kName, "errargn(NAME, nargin, ALLOWED_IN, nargout, ALLOWED_OUT)", nlhs, 1, nrhs, 5, 5);
    text_input(kName, prhs, 1, "NAME");
    const double nin = count_input(prhs, 2, "NIN");
    const double nout = count_input(prhs, 4, "NOUT");
    const bool ok_in = allowed(nin, prhs, 3, "ALLOWED_IN");
    const bool ok_out = allowed(nout, prhs, 5, "ALLOWED_OUT");
    Held r(create(mxLOGICAL_CLASS, Shape(1, 1)));
    r->re->data()[0] = ok_in && ok_out ? 0.0 : 1.0;
    hand_over(plhs, std::move(r));
}

}  // namespace wd::functions
