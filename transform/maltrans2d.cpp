// maltrans2d: body pending.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::maltrans2d_module {

const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {
ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* three;
mxArray* hid_default;
mxArray* lod_default;
mxArray* one;
mxArray* two;
mxArray* zero;
}  // namespace

// Builds the messages and constant rows that live until terminate, in file-level pointers shared
// by every call.
void initialize() {
    constants.count_messages(outputs_message, inputs_message, "maltrans2d", 3, 4);
    constants.number(three, 3);
    // The row sums to 0, while lod_default sums to 1: 0.125 + 0.375 + 0.375 + 0.125.
    constants.row(hid_default, {0, -2, 2});
    constants.row(lod_default, {0, 0.125, 0.375, 0.375, 0.125});
    constants.number(one, 1);
    constants.number(two, 2);
    constants.number(zero, 0);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    (void)plhs;
    // Outputs are tested before inputs, so a call with 4 outputs and 5 inputs meets the outputs
    // error first. Smaller counts, zero included, pass both tests.
    if (nlhs > 3) mlfError(outputs_message);
    if (nrhs > 4) mlfError(inputs_message);
    mclFevalCallMATLAB(0, plhs, 0, nullptr, "maltrans2d is not available in this build");
}

}  // namespace wavedenoise::maltrans2d_module
