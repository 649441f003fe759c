// rayfit: body pending.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::rayfit_module {

// initialize builds the message and number arrays that the file-level pointers refer to, so it has
// to run before gateway, which reads them; terminate releases them together through constants.
const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {
ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* exchange_file;
mxArray* c1e_15;
mxArray* two;
mxArray* one;
}  // namespace

void initialize() {
    // The 1 and 2 are the same limits gateway tests, so change them together.
    constants.count_messages(outputs_message, inputs_message, "rayfit", 1, 2);
    constants.text(exchange_file, "minimiza2");
    constants.number(c1e_15, 1e-15);
    constants.number(two, 2);
    constants.number(one, 1);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    (void)plhs;
    if (nlhs > 1) mlfError(outputs_message);
    if (nrhs > 2) mlfError(inputs_message);
    mclFevalCallMATLAB(0, plhs, 0, nullptr, "rayfit is not available in this build");
}

}  // namespace wavedenoise::rayfit_module
