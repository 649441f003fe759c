// maltrans2d: the undecimated dyadic wavelet transform (a trous): every
// level filters the previous approximation with the level-1 filters spread
// apart by zeros, so every plane keeps the size of the image.
#include "frame/body.h"
#include "frame/constants.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise::maltrans2d_module {

const mexLocalFunctionTable local_functions = {0, nullptr};

namespace {

ModuleConstants constants;
mxArray* outputs_message;
mxArray* inputs_message;
mxArray* three;
mxArray* hid_default;   // G of the quadratic-spline dyadic wavelet, leading zero tap
mxArray* lod_default;   // H, the quadratic-spline smoothing filter, leading zero tap
mxArray* one;
mxArray* two;
mxArray* zero;

// filter = [f(1), ins, f(2), ins, ..., ins, f(end)]
void insert_zeros(mxArray** filter, const char* filter_name, mxArray* taps, const char* taps_name, mxArray* ins,
                  mxArray** k) {
    mlfAssign(filter, mlfHorzcat(mclArrayRef1(local(taps, taps_name), one), nullptr));
    mclForLoopIterator it;
    for (mclForStart(&it, one, mclMinus(mlfScalar(mclLengthInt(local(taps, taps_name))), one), nullptr); mclForNext(&it, k);)
        mlfAssign(filter, mlfHorzcat(local(*filter, filter_name), local(ins, "ins"),
                                     mclArrayRef1(local(taps, taps_name), mclPlus(local(*k, "k"), one)), nullptr));
    mclDestroyForLoopIterator_(it);
}

mxArray* body(mxArray** ch, mxArray** cv, int nargout, mxArray* x, mxArray* p, mxArray* N, mxArray* type) {
    const mexLocalFunctionTable* saved = mclSetCurrentLocalFunctionTable(&local_functions);
    const int nargin_ = mclNargin(4, x, p, N, type, nullptr);
    mxArray* ca = mclGetUninitializedArray();
    mxArray* hid = mclGetUninitializedArray();
    mxArray* lod = mclGetUninitializedArray();
    mxArray* l_lod = mclGetUninitializedArray();
    mxArray* l_hid = mclGetUninitializedArray();
    mxArray* j = mclGetUninitializedArray();
    mxArray* ins = mclGetUninitializedArray();
    mxArray* k = mclGetUninitializedArray();
    mxArray* lo = nullptr;
    mxArray* hi = nullptr;
    mclCopyArray(&x);
    mclCopyArray(&p);
    mclCopyArray(&N);
    mclCopyArray(&type);

    // 1. Filters: the built-in analysis pair with three inputs, else wfilters(type).
    if (mclEqBool(mlfScalar(nargin_), three)) {
        mlfAssign(&hid, hid_default);
        mlfAssign(&lod, lod_default);
    } else {
        mlfAssign(&lod, mlfNWfilters(4, &hid, nullptr, nullptr, input(type, "type"), nullptr));
    }
    // 2.
    mlfAssign(&l_lod, mlfScalar(mclLengthInt(local(lod, "lod"))));
    mlfAssign(&l_hid, mlfScalar(mclLengthInt(local(hid, "hid"))));
    // 3. Plane 1 of ca is the image.
    mlfIndexAssign(&ca, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), one, input(x, "x"));

    // 4. Levels 1..N.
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
        mxArray* ca_j = mclFeval(3, transfwav_module::gateway, &ch_j, &cv_j,
                                 mlfIndexRef(local(ca, "ca"), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), local(j, "j")),
                                 local(lo, "lo"), local(hi, "hi"), nullptr);
        mlfIndexAssign(&ca, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(j, "j"), one), ca_j);
        mlfIndexAssign(ch, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(j, "j"), one), mlfReturnValue(ch_j));
        mlfIndexAssign(cv, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(j, "j"), one), mlfReturnValue(cv_j));
    }
    mclDestroyForLoopIterator_(level);

    settle_output(ca, 1, nargout, "ca", "maltrans2d");
    settle_output(*ch, 2, nargout, "ch", "maltrans2d");
    settle_output(*cv, 3, nargout, "cv", "maltrans2d");
    mxDestroyArray(hi);
    mxDestroyArray(lo);
    mxDestroyArray(k);
    mxDestroyArray(ins);
    mxDestroyArray(j);
    mxDestroyArray(l_hid);
    mxDestroyArray(l_lod);
    mxDestroyArray(lod);
    mxDestroyArray(hid);
    mxDestroyArray(type);
    mxDestroyArray(N);
    mxDestroyArray(p);
    mxDestroyArray(x);
    mclSetCurrentLocalFunctionTable(saved);
    return ca;
}

mxArray* call_body(mxArray** o[], int nargout, mxArray* in[]) {
    return body(o[0], o[1], nargout, in[0], in[1], in[2], in[3]);
}

}  // namespace

void initialize() {
    constants.count_messages(outputs_message, inputs_message, "maltrans2d", 3, 4);
    constants.number(three, 3);
    constants.row(hid_default, {0, -2, 2});
    constants.row(lod_default, {0, 0.125, 0.375, 0.375, 0.125});
    constants.number(one, 1);
    constants.number(two, 2);
    constants.number(zero, 0);
}

void terminate() { constants.release_all(); }

void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    run_gateway<3, 4>(nlhs, plhs, nrhs, prhs, outputs_message, inputs_message, call_body);
}

}  // namespace wavedenoise::maltrans2d_module

namespace wavedenoise {

mxArray* call_maltrans2d(mxArray** ch, mxArray** cv, mxArray* x, mxArray* p, mxArray* N, mxArray* type) {
    mxArray** places[] = {ch, cv};
    mxArray* in[] = {x, p, N, type};
    return run_entry<3, 4, 2>(-1, places, in, maltrans2d_module::call_body);
}

}  // namespace wavedenoise
