// wavedenoise: pads the image, transforms it, estimates an edge likelihood
// per level, shrinks the detail coefficients by a directional mask built
// from it and reconstructs the image.
#include "denoise/wavedenoise.h"

#include "frame/body.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise {

using wavedenoise_frame = Module<declared::wavedenoise>;

namespace wavedenoise_module {

mxArray* pad_size;
mxArray* replicate;
mxArray* empty;
mxArray* same;
mxArray* two;
mxArray* one;
mxArray* minus_one;
mxArray* c20000;
mxArray* eleven;
mxArray* fifteen;
mxArray* c256;
mxArray* central;
mxArray* exchange_file;
mxArray* objective;
mxArray* x0;
mxArray* A;
mxArray* c0_9;
mxArray* lb;
mxArray* ub;
mxArray* c1e_20;
mxArray* multipliers;
mxArray* seven;
mxArray* four;
mxArray* c1e_10;
mxArray* c0_3927;
mxArray* c0_785398;
mxArray* c1_178097;
mxArray* zero;

namespace {

// Planes 2..s(3) of a stack.
mxArray* detail_planes(mxArray* stack, const char* name, mxArray* s) {
    return mlfIndexRef(local(stack, name), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                       mlfColon(two, mclIntArrayRef1(local(s, "s"), 3), nullptr));
}

mxArray* wavedenoise(int nargout, mxArray* x, mxArray* N) {
    Body<declared::wavedenoise> body;
    mxArray* y = mclGetUninitializedArray();
    Variables w{body};
    body.copy_inputs(x, N);

    // x = double(x)
    mlfAssign(&x, mlfDouble(input(x, "x")));
    // x = padarray(x, [1 1], 'replicate')
    mlfAssign(&x, mlfPadarray(input(x, "x"), pad_size, replicate, nullptr));
    // [ca, ch, cv] = maltrans2d(x, [], N): three inputs, the default analysis filters.
    mlfAssign(&w.ca, call_maltrans2d(&w.ch, &w.cv, input(x, "x"), empty, input(N, "N"), nullptr));
    // s = size(ca)
    mlfAssign(&w.s, mlfSize(mclValueVarargout(), local(w.ca, "ca"), nullptr));
    // mag = sqrt(ch.^2 + cv.^2)
    mlfAssign(&w.mag, mlfSqrt(mclPlus(mlfPower(local(w.ch, "ch"), two), mlfPower(local(w.cv, "cv"), two))));
    // ang = angle(cv + sqrt(-1)*ch)
    mlfAssign(&w.ang, mlfAngle(mclPlus(local(w.cv, "cv"), mclMtimes(mlfSqrt(minus_one), local(w.ch, "ch")))));
    // Plane j is level j from here on; ca keeps the coarsest approximation.
    mlfAssign(&w.ca, mlfIndexRef(local(w.ca, "ca"), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                                 mclIntArrayRef1(local(w.s, "s"), 3)));
    mlfAssign(&w.ch, detail_planes(w.ch, "ch", w.s));
    mlfAssign(&w.cv, detail_planes(w.cv, "cv", w.s));
    mlfAssign(&w.mag, detail_planes(w.mag, "mag", w.s));
    mlfAssign(&w.ang, detail_planes(w.ang, "ang", w.s));

    // mag(:,:,i) = edge likelihood of level i; the global vv is cleared.
    edge_likelihood(w);
    // ch(:,:,i+1), cv(:,:,i+1) = the masked details of level i; mag and ang are released.
    directional_mask(w);

    // ca(:,:,s(3)) = ca
    mlfIndexAssign(&w.ca, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclIntArrayRef1(local(w.s, "s"), 3),
                   local(w.ca, "ca"));
    // y = invmaltrans2d(ca, ch, cv, N): four inputs, the default synthesis filters.
    mlfAssign(&y, call_invmaltrans2d(local(w.ca, "ca"), local(w.ch, "ch"), local(w.cv, "cv"), input(N, "N"), nullptr));
    // y = y(:,:,1)
    mlfAssign(&y, mlfIndexRef(local(y, "y"), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), one));
    // y = y(2:s(1)-1, 2:s(2)-1)
    mlfAssign(&y, mlfIndexRef(local(y, "y"), "(?,?)",
                              mlfColon(two, mclMinus(mclIntArrayRef1(local(w.s, "s"), 1), one), nullptr),
                              mlfColon(two, mclMinus(mclIntArrayRef1(local(w.s, "s"), 2), one), nullptr)));
    // y = touint(y)
    mlfAssign(&y, call_touint(local(y, "y")));

    return body.exit(nargout, {{y, "y"}});
}

}  // namespace
}  // namespace wavedenoise_module

template <>
void wavedenoise_frame::create_constants() {
    using namespace wavedenoise_module;
    constants.row(pad_size, {1, 1});
    constants.text(replicate, "replicate");
    constants.empty(empty);
    constants.text(same, "same");
    constants.number(two, 2);
    constants.number(one, 1);
    constants.number(minus_one, -1);
    constants.number(c20000, 20000);
    constants.number(eleven, 11);
    constants.number(fifteen, 15);
    constants.number(c256, 256);
    constants.text(central, "c");
    constants.text(exchange_file, "minimiza2");
    constants.text(objective, "rayfit(x(1),x(2))");
    constants.row(x0, {0.05, 0.8});
    constants.row(A, {-1, 0});
    constants.number(c0_9, 0.9);
    constants.row(lb, {1e-10, 1e-10});
    constants.row(ub, {1, 1});
    constants.number(c1e_20, 1e-20);
    constants.row(multipliers, {1.5, 1.3, 1, 1, 1, 1, 1});
    constants.number(seven, 7);
    constants.number(four, 4);
    constants.number(c1e_10, 1e-10);
    constants.number(c0_3927, 0.3927);
    constants.number(c0_785398, 0.785398);
    constants.number(c1_178097, 1.178097);
    constants.number(zero, 0);
}

template <>
mxArray* wavedenoise_frame::body(mxArray**[], int nargout, mxArray* in[]) {
    return wavedenoise_module::wavedenoise(nargout, in[0], in[1]);
}

template struct Module<declared::wavedenoise>;

mxArray* call_wavedenoise(mxArray* x, mxArray* N) { return wavedenoise_frame::single_output({x, N}); }

}  // namespace wavedenoise
