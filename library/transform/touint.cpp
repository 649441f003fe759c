// touint: clamp to 0..255, then the host's 8-bit unsigned conversion.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::touint_module {

const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {

ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* zero;
mxArray* c255;

mxArray* body(int nargout, mxArray* x) {
    const mexLocalFunctionTable* saved = mclSetCurrentLocalFunctionTable(&local_functions);
    mxArray* y = mclGetUninitializedArray();
    mclCopyArray(&x);

    // x(x < 0) = 0; x(x > 255) = 255; y = uint8(x)
    mclArrayAssign1(&x, zero, mclLt(input(x, "x"), zero));
    mclArrayAssign1(&x, c255, mclGt(input(x, "x"), c255));
    mlfAssign(&y, mlfUint8(input(x, "x")));

    settle_output(y, 1, nargout, "y", "touint");
    mxDestroyArray(x);
    mclSetCurrentLocalFunctionTable(saved);
    return y;
}

mxArray* call_body(mxArray**[], int nargout, mxArray* in[]) { return body(nargout, in[0]); }

}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "touint", 1, 1);
    constants.number(zero, 0);
    constants.number(c255, 255);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    run_gateway<1, 1>(nlhs, plhs, nrhs, prhs, outputs_message, inputs_message, call_body);
}

}  // namespace wavedenoise::touint_module

namespace wavedenoise {

mxArray* call_touint(mxArray* x) {
    mxArray* in[] = {x};
    return run_entry<1, 1, 0>(1, nullptr, in, touint_module::call_body);
}

}  // namespace wavedenoise
