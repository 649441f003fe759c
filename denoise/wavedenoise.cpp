// wavedenoise: body pending.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::wavedenoise_module {

// The module keeps its constant arrays in file-level pointers that initialize fills through one
// ModuleConstants object and terminate releases together. gateway reads the two count messages
// from them, so initialize has to come first and no call may follow terminate.
const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {
ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* pad_size;
mxArray* replicate;
mxArray* empty;
mxArray* three;
mxArray* two;
mxArray* one;
mxArray* minus_one;
mxArray* c20000;
mxArray* eleven;
mxArray* fifteen;
mxArray* c256;
mxArray* c;
mxArray* exchange_file;
mxArray* objective;
mxArray* x0;
mxArray* A;
mxArray* c0_9;
mxArray* lb;
mxArray* ub;
mxArray* c1e_20;
mxArray* mult;
mxArray* seven;
mxArray* four;
mxArray* c1e_10;
mxArray* c0_3927;
mxArray* c0_785398;
mxArray* c1_178097;
mxArray* zero;
}  // namespace

void initialize() {
    // The limits 1 and 2 are repeated in gateway's tests.
    constants.count_messages(outputs_message, inputs_message, "wavedenoise", 1, 2);
    constants.row(pad_size, {1, 1});
    constants.text(replicate, "replicate");
    constants.empty(empty);
    constants.number(three, 3);
    constants.number(two, 2);
    constants.number(one, 1);
    constants.number(minus_one, -1);
    constants.number(c20000, 20000);
    constants.number(eleven, 11);
    constants.number(fifteen, 15);
    constants.number(c256, 256);
    constants.text(c, "c");
    // The rayfit module holds the same name, so a change here has to be made there too.
    constants.text(exchange_file, "minimiza2");
    // The expression reads two elements of x, so x0, lb and ub hold two values each; the start
    // 0.05, 0.8 lies within 1e-10 to 1.
    constants.text(objective, "rayfit(x(1),x(2))");
    constants.row(x0, {0.05, 0.8});
    constants.row(A, {-1, 0});
    constants.number(c0_9, 0.9);
    constants.row(lb, {1e-10, 1e-10});
    constants.row(ub, {1, 1});
    constants.number(c1e_20, 1e-20);
    constants.row(mult, {1.5, 1.3, 1, 1, 1, 1, 1});
    constants.number(seven, 7);
    constants.number(four, 4);
    constants.number(c1e_10, 1e-10);
    // These three are rounded separately: twice 0.3927 is 0.7854, not 0.785398, so deriving one
    // from another would change results.
    constants.number(c0_3927, 0.3927);
    constants.number(c0_785398, 0.785398);
    constants.number(c1_178097, 1.178097);
    constants.number(zero, 0);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    if (nlhs > 1) mlfError(outputs_message);
    if (nrhs > 2) mlfError(inputs_message);
    mclFevalCallMATLAB(0, plhs, 0, nullptr, "wavedenoise is not available in this build");
}

}  // namespace wavedenoise::wavedenoise_module
