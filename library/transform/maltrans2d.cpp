// maltrans2d: the undecimated dyadic wavelet transform (a trous): every
// level filters the previous approximation with the level-1 filters spread
// apart by zeros, so every plane keeps the size of the image.
#include "frame/body.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise {

using maltrans2d_frame = Module<declared::maltrans2d>;

// transfwav's frame is instantiated with its body, in its own file.
extern template struct Module<declared::transfwav>;

namespace {

mxArray* three;
mxArray* hid_default;  // G of the quadratic-spline dyadic wavelet, leading zero tap
mxArray* lod_default;  // H, the quadratic-spline smoothing filter, leading zero tap
mxArray* one;
mxArray* two;
mxArray* zero;

// filter = [f(1), ins, f(2), ins, ..., ins, f(end)]
void insert_zeros(mxArray** filter, const char* filter_name, mxArray* taps, const char* taps_name, mxArray* ins,
                  mxArray** k) {
    mlfAssign(filter, mlfHorzcat(mclArrayRef1(local(taps, taps_name), one), nullptr));
    mclForLoopIterator it;
    for (mclForStart(&it, one, mclMinus(mlfScalar(mclLengthInt(local(taps, taps_name))), one), nullptr);
         mclForNext(&it, k);)
        mlfAssign(filter, mlfHorzcat(local(*filter, filter_name), local(ins, "ins"),
                                     mclArrayRef1(local(taps, taps_name), mclPlus(local(*k, "k"), one)), nullptr));
    mclDestroyForLoopIterator_(it);
}

mxArray* maltrans2d(mxArray** ch, mxArray** cv, int nargout, mxArray* x, mxArray* p, mxArray* N, mxArray* type) {
    Body<declared::maltrans2d> body;
    const int nargin_ = mclNargin(4, x, p, N, type, nullptr);
    mxArray* ca = mclGetUninitializedArray();
    mxArray*& hid = body.local();
    mxArray*& lod = body.local();
    mxArray*& l_lod = body.local();
    mxArray*& l_hid = body.local();
    mxArray*& j = body.local();
    mxArray*& ins = body.local();
    mxArray*& k = body.local();
    mxArray*& lo = body.unset();
    mxArray*& hi = body.unset();
    body.copy_inputs(x, p, N, type);

    // Filters: the built-in analysis pair with three inputs, else wfilters(type).
    if (mclEqBool(mlfScalar(nargin_), three)) {
        mlfAssign(&hid, hid_default);
        mlfAssign(&lod, lod_default);
    } else {
        mlfAssign(&lod, mlfNWfilters(4, &hid, nullptr, nullptr, input(type, "type"), nullptr));
    }
    // The lengths of the two filters.
    mlfAssign(&l_lod, mlfScalar(mclLengthInt(local(lod, "lod"))));
    mlfAssign(&l_hid, mlfScalar(mclLengthInt(local(hid, "hid"))));
    // Plane 1 of ca is the image.
    mlfIndexAssign(&ca, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), one, input(x, "x"));

    // Levels 1..N.
    mclForLoopIterator level;
    for (mclForStart(&level, one, input(N, "N"), nullptr); mclForNext(&level, &j);) {
        // ins: 2^(j-1) - 1 zeros between consecutive taps.
        mlfAssign(&ins, mlfZeros(one, mclMinus(mclMpower(two, mclMinus(local(j, "j"), one)), one), nullptr));
        mlfClear(&lo, &hi, nullptr);
        insert_zeros(&lo, "lo", lod, "lod", ins, &k);
        insert_zeros(&hi, "hi", hid, "hid", ins, &k);
        // [ca(:,:,j+1), ch(:,:,j+1), cv(:,:,j+1)] = transfwav(ca(:,:,j), lo, hi)
        mxArray* ch_j = nullptr;
        mxArray* cv_j = nullptr;
        mxArray* ca_j = mclFeval(
            3, Module<declared::transfwav>::gateway, &ch_j, &cv_j,
            mlfIndexRef(local(ca, "ca"), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), local(j, "j")),
            local(lo, "lo"), local(hi, "hi"), nullptr);
        mlfIndexAssign(&ca, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(j, "j"), one), ca_j);
        mlfIndexAssign(ch, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(j, "j"), one),
                       mlfReturnValue(ch_j));
        mlfIndexAssign(cv, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(j, "j"), one),
                       mlfReturnValue(cv_j));
    }
    mclDestroyForLoopIterator_(level);

    return body.exit(nargout, {{ca, "ca"}, {*ch, "ch"}, {*cv, "cv"}});
}

}  // namespace

template <>
void maltrans2d_frame::create_constants() {
    constants.number(three, 3);
    constants.row(hid_default, {0, -2, 2});
    constants.row(lod_default, {0, 0.125, 0.375, 0.375, 0.125});
    constants.number(one, 1);
    constants.number(two, 2);
    constants.number(zero, 0);
}

template <>
mxArray* maltrans2d_frame::body(mxArray** o[], int nargout, mxArray* in[]) {
    return maltrans2d(o[0], o[1], nargout, in[0], in[1], in[2], in[3]);
}

template struct Module<declared::maltrans2d>;

mxArray* call_maltrans2d(mxArray** ch, mxArray** cv, mxArray* x, mxArray* p, mxArray* N, mxArray* type) {
    return maltrans2d_frame::multi_output({ch, cv}, {x, p, N, type});
}

}  // namespace wavedenoise
