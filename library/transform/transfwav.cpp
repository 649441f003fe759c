// transfwav: one level of undecimated two-dimensional filtering with
// symmetric extension; returns the approximation and the row and column details.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise::transfwav_module {

const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {

ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* dwt2;
mxArray* allowed_inputs;
mxArray* allowed_outputs;
mxArray* star;
mxArray* d;
mxArray* one;
mxArray* minus_one;

mxArray* body(mxArray** ch, mxArray** cv, int nargout, mxArray* x, mxArray* arg2, mxArray* arg3) {
    const mexLocalFunctionTable* saved = mclSetCurrentLocalFunctionTable(&local_functions);
    const int nargin_ = mclNargin(3, x, arg2, arg3, nullptr);
    mxArray* ca = mclGetUninitializedArray();
    mxArray* LoF_D = mclGetUninitializedArray();
    mxArray* HiF_D = mclGetUninitializedArray();
    mxArray* sx = mclGetUninitializedArray();
    mxArray* rx = mclGetUninitializedArray();
    mxArray* cx = mclGetUninitializedArray();
    mxArray* lf = mclGetUninitializedArray();
    mxArray* X1 = mclGetUninitializedArray();
    mxArray* X = mclGetUninitializedArray();
    mclCopyArray(&x);
    mclCopyArray(&arg2);
    mclCopyArray(&arg3);

    // 1. Accepted counts: 2 or 3 inputs; 0, 1 or 3 outputs.
    if (mlfTobool(mlfErrargn(dwt2, mlfScalar(nargin_), allowed_inputs, mlfScalar(nargout), allowed_outputs, nullptr)))
        mlfError(star);

    // 2. Filters: a wavelet name, or the low-pass and high-pass pair.
    if (nargin_ == 2) {
        mlfAssign(&LoF_D, mlfNWfilters(2, &HiF_D, nullptr, nullptr, input(arg2, "arg2"), d, nullptr));
    } else {
        mlfAssign(&LoF_D, input(arg2, "arg2"));
        mlfAssign(&HiF_D, input(arg3, "arg3"));
    }

    // 3. Sizes; lf mirrored samples at each end, from the low-pass filter.
    mlfAssign(&sx, mlfSize(mclValueVarargout(), input(x, "x"), nullptr));
    mlfAssign(&rx, mclIntArrayRef1(local(sx, "sx"), 1));
    mlfAssign(&cx, mclIntArrayRef1(local(sx, "sx"), 2));
    mlfAssign(&lf, mlfScalar(mclLengthInt(local(LoF_D, "LoF_D"))));

    // 4. X1 = [x(:, lf:-1:1), x, x(:, cx:-1:cx-lf+1)], the pieces taken left to right.
    mxArray* left = mlfIndexRef(input(x, "x"), "(?,?)", mlfCreateColonIndex(), mlfColon(local(lf, "lf"), minus_one, one));
    mxArray* right = mlfIndexRef(input(x, "x"), "(?,?)", mlfCreateColonIndex(),
                                 mlfColon(local(cx, "cx"), minus_one, mclPlus(mclMinus(local(cx, "cx"), local(lf, "lf")), one)));
    mlfAssign(&X1, mlfHorzcat(left, input(x, "x"), right, nullptr));

    // 5. X = [X1(lf:-1:1, :); X1; X1(rx:-1:rx-lf+1, :)]
    mxArray* top = mlfIndexRef(local(X1, "X1"), "(?,?)", mlfColon(local(lf, "lf"), minus_one, one), mlfCreateColonIndex());
    mxArray* bottom = mlfIndexRef(local(X1, "X1"), "(?,?)",
                                  mlfColon(local(rx, "rx"), minus_one, mclPlus(mclMinus(local(rx, "rx"), local(lf, "lf")), one)),
                                  mlfCreateColonIndex());
    mlfAssign(&X, mlfVertcat(top, local(X1, "X1"), bottom, nullptr));

    // 6. ch: HiF_D along each row.
    mlfAssign(ch, mlfWkeep(mlfConv2(local(HiF_D, "HiF_D"), local(X, "X"), nullptr, nullptr), local(sx, "sx"), nullptr));
    // 7. cv: HiF_D' along each column.
    mlfAssign(cv, mlfWkeep(mlfConv2(mlfCtranspose(local(HiF_D, "HiF_D")), local(X, "X"), nullptr, nullptr),
                           local(sx, "sx"), nullptr));
    // 8. ca: LoF_D along every column, then along every row.
    mlfAssign(&ca, mlfWkeep(mlfConv2(local(LoF_D, "LoF_D"), mlfCtranspose(local(LoF_D, "LoF_D")), local(X, "X"), nullptr),
                            local(sx, "sx"), nullptr));

    settle_output(ca, 1, nargout, "ca", "transfwav");
    settle_output(*ch, 2, nargout, "ch", "transfwav");
    settle_output(*cv, 3, nargout, "cv", "transfwav");
    mxDestroyArray(X);
    mxDestroyArray(X1);
    mxDestroyArray(lf);
    mxDestroyArray(cx);
    mxDestroyArray(rx);
    mxDestroyArray(sx);
    mxDestroyArray(HiF_D);
    mxDestroyArray(LoF_D);
    mxDestroyArray(arg3);
    mxDestroyArray(arg2);
    mxDestroyArray(x);
    mclSetCurrentLocalFunctionTable(saved);
    return ca;
}

mxArray* call_body(mxArray** o[], int nargout, mxArray* in[]) { return body(o[0], o[1], nargout, in[0], in[1], in[2]); }

}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "transfwav", 3, 3);
    constants.text(dwt2, "dwt2");
    constants.row(allowed_inputs, {2, 3});
    constants.row(allowed_outputs, {0, 1, 3});
    constants.text(star, "*");
    constants.text(d, "d");
    constants.number(one, 1);
    constants.number(minus_one, -1);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    run_gateway<3, 3>(nlhs, plhs, nrhs, prhs, outputs_message, inputs_message, call_body);
}

}  // namespace wavedenoise::transfwav_module

namespace wavedenoise {

mxArray* call_transfwav(mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3) {
    mxArray** places[] = {ch, cv};
    mxArray* in[] = {x, arg2, arg3};
    return run_entry<3, 3, 2>(-1, places, in, transfwav_module::call_body);
}

mxArray* call_transfwav_n(int nargout, mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3) {
    mxArray** places[] = {ch, cv};
    mxArray* in[] = {x, arg2, arg3};
    return run_entry<3, 3, 2>(nargout, places, in, transfwav_module::call_body);
}

void call_transfwav_no_result(mxArray* x, mxArray* arg2, mxArray* arg3) {
    mxArray* in[] = {x, arg2, arg3};
    run_entry_no_result<3, 3>(in, transfwav_module::call_body);
}

}  // namespace wavedenoise
