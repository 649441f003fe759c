// rayfit: the negative log-likelihood of the sample in the exchange file
// "minimiza2" under the mixture w*p(.; s1) + (1-w)*p(.; x2) of two Rayleigh
// laws with squared scales s1 (noise, from the file) and x2 (edges).
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"

namespace wavedenoise::rayfit_module {

const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {

ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* exchange_file;
mxArray* c1e_15;
mxArray* two;
mxArray* one;

mxArray* body(int nargout, mxArray* x2, mxArray* w) {
    const mexLocalFunctionTable* saved = mclSetCurrentLocalFunctionTable(&local_functions);
    mxArray* y = mclGetUninitializedArray();
    mxArray* a = mclGetUninitializedArray();
    mxArray* b = mclGetUninitializedArray();
    mxArray* vv = nullptr;
    mxArray* s1 = nullptr;
    mclCopyArray(&x2);
    mclCopyArray(&w);

    // load minimiza2: the sample and the noise parameter; a stored w or x2
    // replaces the input of that name.
    mclLoadConditional(exchange_file, "vv", &vv, "s1", &s1, "w", &w, "x2", &x2, nullptr);
    // a = ((w*vv)/s1).*exp((-vv.^2)/(2*s1))
    mlfAssign(&a, mclTimes(mclMrdivide(mclMtimes(input(w, "w"), local(vv, "vv")), local(s1, "s1")),
                           mlfExp(mclMrdivide(mclUminus(mlfPower(local(vv, "vv"), two)), mclMtimes(two, local(s1, "s1"))))));
    // b = (((1-w)*vv)/x2).*exp((-vv.^2)/(2*x2))
    mlfAssign(&b, mclTimes(mclMrdivide(mclMtimes(mclMinus(one, input(w, "w")), local(vv, "vv")), input(x2, "x2")),
                           mlfExp(mclMrdivide(mclUminus(mlfPower(local(vv, "vv"), two)), mclMtimes(two, input(x2, "x2"))))));
    // y = -sum(sum(log((1e-15 + a) + b)))
    mlfAssign(&y, mclUminus(mlfSum(mlfSum(mlfLog(mclPlus(mclPlus(c1e_15, local(a, "a")), local(b, "b"))), nullptr), nullptr)));

    settle_output(y, 1, nargout, "y", "rayfit");
    mxDestroyArray(s1);
    mxDestroyArray(vv);
    mxDestroyArray(b);
    mxDestroyArray(a);
    mxDestroyArray(w);
    mxDestroyArray(x2);
    mclSetCurrentLocalFunctionTable(saved);
    return y;
}

mxArray* call_body(mxArray**[], int nargout, mxArray* in[]) { return body(nargout, in[0], in[1]); }

}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "rayfit", 1, 2);
    constants.text(exchange_file, "minimiza2");
    constants.number(c1e_15, 1e-15);
    constants.number(two, 2);
    constants.number(one, 1);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    run_gateway<1, 2>(nlhs, plhs, nrhs, prhs, outputs_message, inputs_message, call_body);
}

}  // namespace wavedenoise::rayfit_module

namespace wavedenoise {

mxArray* call_rayfit(mxArray* x2, mxArray* w) {
    mxArray* in[] = {x2, w};
    return run_entry<1, 2, 0>(1, nullptr, in, rayfit_module::call_body);
}

}  // namespace wavedenoise
