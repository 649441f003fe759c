// lixo: body pending.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::lixo_module {

// Limits a call to two outputs and three inputs, with its messages and constants built ahead of
// time. gateway passes the message pointers as they are, null before initialize has run, so
// initialize comes first and terminate last.
const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {
ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* dwt;
mxArray* in_counts;
mxArray* out_counts;
mxArray* star;
mxArray* two;
mxArray* d;
mxArray* one;
mxArray* minus_one;
mxArray* c;
}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "lixo", 2, 3);
    constants.text(dwt, "dwt");
    constants.row(in_counts, {2, 3});
    constants.row(out_counts, {0, 1, 2});
    constants.text(star, "*");
    constants.number(two, 2);
    constants.text(d, "d");
    constants.number(one, 1);
    constants.number(minus_one, -1);
    constants.text(c, "c");
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    (void)plhs;
    // The limits here repeat the 2 and 3 given to count_messages; change both together, or the
    // message no longer fits the test.
    if (nlhs > 2) mlfError(outputs_message);
    if (nrhs > 3) mlfError(inputs_message);
    mclFevalCallMATLAB(0, plhs, 0, nullptr, "lixo is not available in this build");
}

}  // namespace wavedenoise::lixo_module
