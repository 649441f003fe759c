// lixo: one level of undecimated filtering of a vector with symmetric
// extension; returns the approximation and the detail.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise::lixo_module {

const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {

ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* dwt;
mxArray* allowed_inputs;
mxArray* allowed_outputs;
mxArray* star;
mxArray* two;
mxArray* d;
mxArray* one;
mxArray* minus_one;
mxArray* c;

mxArray* body(mxArray** d_out, int nargout, mxArray* x, mxArray* arg2, mxArray* arg3) {
    const mexLocalFunctionTable* saved = mclSetCurrentLocalFunctionTable(&local_functions);
    const int nargin_ = mclNargin(3, x, arg2, arg3, nullptr);
    mxArray* a = mclGetUninitializedArray();
    mxArray* LoF_D = mclGetUninitializedArray();
    mxArray* HiF_D = mclGetUninitializedArray();
    mxArray* lx = mclGetUninitializedArray();
    mxArray* lf = mclGetUninitializedArray();
    mxArray* X = mclGetUninitializedArray();
    mclCopyArray(&x);
    mclCopyArray(&arg2);
    mclCopyArray(&arg3);

    // 1. Accepted counts: 2 or 3 inputs; 0, 1 or 2 outputs.
    if (mlfTobool(mlfErrargn(dwt, mlfScalar(nargin_), allowed_inputs, mlfScalar(nargout), allowed_outputs, nullptr)))
        mlfError(star);

    // 2. Filters: a wavelet name, or the low-pass and high-pass pair.
    if (mclEqBool(mlfScalar(nargin_), two)) {
        mlfAssign(&LoF_D, mlfNWfilters(2, &HiF_D, nullptr, nullptr, input(arg2, "arg2"), d, nullptr));
    } else {
        mlfAssign(&LoF_D, input(arg2, "arg2"));
        mlfAssign(&HiF_D, input(arg3, "arg3"));
    }

    // 3. Lengths.
    mlfAssign(&lx, mlfScalar(mclLengthInt(input(x, "x"))));
    mlfAssign(&lf, mlfScalar(mclLengthInt(local(LoF_D, "LoF_D"))));

    // 4. Extend by linear index: a row sideways, anything else downwards.
    mxArray* head = mclArrayRef1(input(x, "x"), mlfColon(local(lf, "lf"), minus_one, one));
    mxArray* tail = mclArrayRef1(input(x, "x"), mlfColon(local(lx, "lx"), minus_one,
                                                          mclPlus(mclMinus(local(lx, "lx"), local(lf, "lf")), one)));
    if (mclEqBool(mlfSize(mclValueVarargout(), input(x, "x"), one), one))
        mlfAssign(&X, mlfHorzcat(head, input(x, "x"), tail, nullptr));
    else
        mlfAssign(&X, mlfVertcat(head, input(x, "x"), tail, nullptr));

    // 5. The central lx samples of each full convolution.
    mlfAssign(&a, mlfWkeep(mlfConv(local(X, "X"), local(LoF_D, "LoF_D")), local(lx, "lx"), c, nullptr));
    mlfAssign(d_out, mlfWkeep(mlfConv(local(X, "X"), local(HiF_D, "HiF_D")), local(lx, "lx"), c, nullptr));

    settle_output(a, 1, nargout, "a", "lixo");
    settle_output(*d_out, 2, nargout, "d", "lixo");
    mxDestroyArray(X);
    mxDestroyArray(lf);
    mxDestroyArray(lx);
    mxDestroyArray(HiF_D);
    mxDestroyArray(LoF_D);
    mxDestroyArray(arg3);
    mxDestroyArray(arg2);
    mxDestroyArray(x);
    mclSetCurrentLocalFunctionTable(saved);
    return a;
}

mxArray* call_body(mxArray** o[], int nargout, mxArray* in[]) { return body(o[0], nargout, in[0], in[1], in[2]); }

}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "lixo", 2, 3);
    constants.text(dwt, "dwt");
    constants.row(allowed_inputs, {2, 3});
    constants.row(allowed_outputs, {0, 1, 2});
    constants.text(star, "*");
    constants.number(two, 2);
    constants.text(d, "d");
    constants.number(one, 1);
    constants.number(minus_one, -1);
    constants.text(c, "c");
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    run_gateway<2, 3>(nlhs, plhs, nrhs, prhs, outputs_message, inputs_message, call_body);
}

}  // namespace wavedenoise::lixo_module

namespace wavedenoise {

mxArray* call_lixo(mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3) {
    mxArray** places[] = {d};
    mxArray* in[] = {x, arg2, arg3};
    return run_entry<2, 3, 1>(-1, places, in, lixo_module::call_body);
}

mxArray* call_lixo_n(int nargout, mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3) {
    mxArray** places[] = {d};
    mxArray* in[] = {x, arg2, arg3};
    return run_entry<2, 3, 1>(nargout, places, in, lixo_module::call_body);
}

void call_lixo_no_result(mxArray* x, mxArray* arg2, mxArray* arg3) {
    mxArray* in[] = {x, arg2, arg3};
    run_entry_no_result<2, 3>(in, lixo_module::call_body);
}

}  // namespace wavedenoise
