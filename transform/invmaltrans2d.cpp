// invmaltrans2d: body pending.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::invmaltrans2d_module {

// Checks the argument counts of a call and keeps the constant arrays for it. initialize fills the
// pointers through one ModuleConstants object, gateway reads the two messages among them, and
// terminate releases them all, so gateway has to run between those two.
const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {
ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* four;
mxArray* hir_default;
mxArray* lor_default;
mxArray* lod_default;
mxArray* one;
mxArray* two;
mxArray* minus_one;
mxArray* zero;
}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "invmaltrans2d", 1, 5);
    constants.number(four, 4);
    // The six nonzero values cancel in pairs to a sum of 0; the closing 0 gives the row the seven
    // entries of lor_default.
    constants.row(hir_default, {0.0078, 0.0547, 0.1719, -0.1719, -0.0547, -0.0078, 0});
    constants.row(lor_default, {0.0078, 0.0469, 0.1172, 0.6563, 0.1172, 0.0469, 0.0078});
    constants.row(lod_default, {0, 0.125, 0.375, 0.375, 0.125});
    constants.number(one, 1);
    constants.number(two, 2);
    constants.number(minus_one, -1);
    constants.number(zero, 0);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    (void)plhs;
    if (nlhs > 1) mlfError(outputs_message);
    if (nrhs > 5) mlfError(inputs_message);
    mclFevalCallMATLAB(0, plhs, 0, nullptr, "invmaltrans2d is not available in this build");
}

}  // namespace wavedenoise::invmaltrans2d_module
