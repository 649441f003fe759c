// lixo: one level of undecimated filtering of a vector with symmetric
// extension; returns the approximation and the detail.
#include "frame/body.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise {

using lixo_frame = Module<declared::lixo>;

namespace {

// Builds one padded copy X of the input and convolves it with the low-pass filter for the
// approximation and with the high-pass filter for the detail, cutting each result back to the
// input's length. The module frame reaches the code through body(), which hands its argument
// arrays on to lixo(). The constants below are shared by all calls and have to be filled by
// create_constants() before lixo() runs.
mxArray* dwt;
mxArray* allowed_inputs;
mxArray* allowed_outputs;
mxArray* star;
mxArray* two;
mxArray* d;
mxArray* one;
mxArray* minus_one;
mxArray* c;

mxArray* lixo(mxArray** d_out, int nargout, mxArray* x, mxArray* arg2, mxArray* arg3) {
    Body<declared::lixo> body;
    const int nargin_ = mclNargin(3, x, arg2, arg3, nullptr);
    mxArray* a = mclGetUninitializedArray();
    mxArray*& LoF_D = body.local();
    mxArray*& HiF_D = body.local();
    mxArray*& lx = body.local();
    mxArray*& lf = body.local();
    mxArray*& X = body.local();
    body.copy_inputs(x, arg2, arg3);

    // Accepted counts: 2 or 3 inputs; 0, 1 or 2 outputs.
    if (mlfTobool(mlfErrargn(dwt, mlfScalar(nargin_), allowed_inputs, mlfScalar(nargout), allowed_outputs, nullptr)))
        mlfError(star);

    // Filters: a wavelet name, or the low-pass and high-pass pair.
    if (mclEqBool(mlfScalar(nargin_), two)) {
        mlfAssign(&LoF_D, mlfNWfilters(2, &HiF_D, nullptr, nullptr, input(arg2, "arg2"), d, nullptr));
    } else {
        mlfAssign(&LoF_D, input(arg2, "arg2"));
        mlfAssign(&HiF_D, input(arg3, "arg3"));
    }

    // Lengths.
    mlfAssign(&lx, mlfScalar(mclLengthInt(input(x, "x"))));
    // The low-pass length alone sets the padding for both convolutions, so the high-pass filter is
    // expected to be no longer. The input needs at least lf elements, because both mirrored pieces
    // index that far into it.
    mlfAssign(&lf, mlfScalar(mclLengthInt(local(LoF_D, "LoF_D"))));

    // Extend by linear index: a row sideways, anything else downwards.
    mxArray* head = mclArrayRef1(input(x, "x"), mlfColon(local(lf, "lf"), minus_one, one));
    // The edge sample is repeated: with lx = 5 and lf = 2 the head is x(2), x(1) and the tail
    // x(5), x(4), which makes X 9 long.
    mxArray* tail = mclArrayRef1(
        input(x, "x"), mlfColon(local(lx, "lx"), minus_one, mclPlus(mclMinus(local(lx, "lx"), local(lf, "lf")), one)));
    if (mclEqBool(mlfSize(mclValueVarargout(), input(x, "x"), one), one))
        mlfAssign(&X, mlfHorzcat(head, input(x, "x"), tail, nullptr));
    else mlfAssign(&X, mlfVertcat(head, input(x, "x"), tail, nullptr));

    // The central lx samples of each full convolution.
    mlfAssign(&a, mlfWkeep(mlfConv(local(X, "X"), local(LoF_D, "LoF_D")), local(lx, "lx"), c, nullptr));
    // The detail is computed and stored through d_out whatever nargout is.
    mlfAssign(d_out, mlfWkeep(mlfConv(local(X, "X"), local(HiF_D, "HiF_D")), local(lx, "lx"), c, nullptr));

    return body.exit(nargout, {{a, "a"}, {*d_out, "d"}});
}

}  // namespace

template <>
void lixo_frame::create_constants() {
    // errargn only requires this name to be text; it plays no part in the result.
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

template <>
mxArray* lixo_frame::body(mxArray** o[], int nargout, mxArray* in[]) {
    // The approximation is the return value, so the extra output slots start with the detail at
    // o[0].
    return lixo(o[0], nargout, in[0], in[1], in[2]);
}

template struct Module<declared::lixo>;

mxArray* call_lixo(mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3) {
    return lixo_frame::multi_output({d}, {x, arg2, arg3});
}

mxArray* call_lixo_n(int nargout, mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3) {
    return lixo_frame::multi_output(nargout, {d}, {x, arg2, arg3});
}

void call_lixo_no_result(mxArray* x, mxArray* arg2, mxArray* arg3) { lixo_frame::no_result({x, arg2, arg3}); }

}  // namespace wavedenoise
