// transfwav: one level of undecimated two-dimensional filtering with
// symmetric extension; returns the approximation and the row and column details.
#include "frame/body.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise {

using transfwav_frame = Module<declared::transfwav>;

namespace {

mxArray* dwt2;
mxArray* allowed_inputs;
mxArray* allowed_outputs;
mxArray* star;
mxArray* d;
mxArray* one;
mxArray* minus_one;

mxArray* transfwav(mxArray** ch, mxArray** cv, int nargout, mxArray* x, mxArray* arg2, mxArray* arg3) {
    Body<declared::transfwav> body;
    const int nargin_ = mclNargin(3, x, arg2, arg3, nullptr);
    mxArray* ca = mclGetUninitializedArray();
    mxArray*& LoF_D = body.local();
    mxArray*& HiF_D = body.local();
    mxArray*& sx = body.local();
    mxArray*& rx = body.local();
    mxArray*& cx = body.local();
    mxArray*& lf = body.local();
    mxArray*& X1 = body.local();
    mxArray*& X = body.local();
    body.copy_inputs(x, arg2, arg3);

    // Accepted counts: 2 or 3 inputs; 0, 1 or 3 outputs.
    if (mlfTobool(mlfErrargn(dwt2, mlfScalar(nargin_), allowed_inputs, mlfScalar(nargout), allowed_outputs, nullptr)))
        mlfError(star);

    // Filters: a wavelet name, or the low-pass and high-pass pair.
    if (nargin_ == 2) {
        mlfAssign(&LoF_D, mlfNWfilters(2, &HiF_D, nullptr, nullptr, input(arg2, "arg2"), d, nullptr));
    } else {
        mlfAssign(&LoF_D, input(arg2, "arg2"));
        mlfAssign(&HiF_D, input(arg3, "arg3"));
    }

    // Sizes; lf mirrored samples at each end, from the low-pass filter.
    mlfAssign(&sx, mlfSize(mclValueVarargout(), input(x, "x"), nullptr));
    mlfAssign(&rx, mclIntArrayRef1(local(sx, "sx"), 1));
    mlfAssign(&cx, mclIntArrayRef1(local(sx, "sx"), 2));
    mlfAssign(&lf, mlfScalar(mclLengthInt(local(LoF_D, "LoF_D"))));

    // X1 = [x(:, lf:-1:1), x, x(:, cx:-1:cx-lf+1)], the pieces taken left to right.
    mxArray* left =
        mlfIndexRef(input(x, "x"), "(?,?)", mlfCreateColonIndex(), mlfColon(local(lf, "lf"), minus_one, one));
    mxArray* right =
        mlfIndexRef(input(x, "x"), "(?,?)", mlfCreateColonIndex(),
                    mlfColon(local(cx, "cx"), minus_one, mclPlus(mclMinus(local(cx, "cx"), local(lf, "lf")), one)));
    mlfAssign(&X1, mlfHorzcat(left, input(x, "x"), right, nullptr));

    // X = [X1(lf:-1:1, :); X1; X1(rx:-1:rx-lf+1, :)]
    mxArray* top =
        mlfIndexRef(local(X1, "X1"), "(?,?)", mlfColon(local(lf, "lf"), minus_one, one), mlfCreateColonIndex());
    mxArray* bottom =
        mlfIndexRef(local(X1, "X1"), "(?,?)",
                    mlfColon(local(rx, "rx"), minus_one, mclPlus(mclMinus(local(rx, "rx"), local(lf, "lf")), one)),
                    mlfCreateColonIndex());
    mlfAssign(&X, mlfVertcat(top, local(X1, "X1"), bottom, nullptr));

    // ch: HiF_D along each row.
    mlfAssign(ch, mlfWkeep(mlfConv2(local(HiF_D, "HiF_D"), local(X, "X"), nullptr, nullptr), local(sx, "sx"), nullptr));
    // cv: HiF_D' along each column.
    mlfAssign(cv, mlfWkeep(mlfConv2(mlfCtranspose(local(HiF_D, "HiF_D")), local(X, "X"), nullptr, nullptr),
                           local(sx, "sx"), nullptr));
    // ca: LoF_D along every column, then along every row.
    mlfAssign(&ca,
              mlfWkeep(mlfConv2(local(LoF_D, "LoF_D"), mlfCtranspose(local(LoF_D, "LoF_D")), local(X, "X"), nullptr),
                       local(sx, "sx"), nullptr));

    return body.exit(nargout, {{ca, "ca"}, {*ch, "ch"}, {*cv, "cv"}});
}

}  // namespace

template <>
void transfwav_frame::create_constants() {
    constants.text(dwt2, "dwt2");
    constants.row(allowed_inputs, {2, 3});
    constants.row(allowed_outputs, {0, 1, 3});
    constants.text(star, "*");
    constants.text(d, "d");
    constants.number(one, 1);
    constants.number(minus_one, -1);
}

template <>
mxArray* transfwav_frame::body(mxArray** o[], int nargout, mxArray* in[]) {
    return transfwav(o[0], o[1], nargout, in[0], in[1], in[2]);
}

template struct Module<declared::transfwav>;

mxArray* call_transfwav(mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3) {
    return transfwav_frame::multi_output({ch, cv}, {x, arg2, arg3});
}

mxArray* call_transfwav_n(int nargout, mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3) {
    return transfwav_frame::multi_output(nargout, {ch, cv}, {x, arg2, arg3});
}

void call_transfwav_no_result(mxArray* x, mxArray* arg2, mxArray* arg3) { transfwav_frame::no_result({x, arg2, arg3}); }

}  // namespace wavedenoise
