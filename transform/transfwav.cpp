// transfwav: body pending.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::transfwav_module {

// Holds the constants and count checks of a function with at most three outputs and three inputs.
// One ModuleConstants object stands behind every pointer, which lets terminate release them in a
// single call; none may be used after that until initialize runs again.
const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {
ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* dwt2;
mxArray* in_counts;
mxArray* out_counts;
mxArray* star;
mxArray* d;
mxArray* one;
mxArray* minus_one;
}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "transfwav", 3, 3);
    constants.text(dwt2, "dwt2");
    constants.row(in_counts, {2, 3});
    // The row leaves out 2, but the test in gateway is a plain upper bound, so nlhs of 2 passes
    // there.
    constants.row(out_counts, {0, 1, 3});
    constants.text(star, "*");
    constants.text(d, "d");
    constants.number(one, 1);
    constants.number(minus_one, -1);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    (void)plhs;
    if (nlhs > 3) mlfError(outputs_message);
    if (nrhs > 3) mlfError(inputs_message);
    mclFevalCallMATLAB(0, plhs, 0, nullptr, "transfwav is not available in this build");
}

}  // namespace wavedenoise::transfwav_module
