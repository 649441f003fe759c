// rayfit: the negative log-likelihood of the sample in the exchange file
// "minimiza2" under the mixture w*p(.; s1) + (1-w)*p(.; x2) of two Rayleigh
// laws with squared scales s1 (noise, from the file) and x2 (edges).
#include "frame/body.h"
#include "frame/modules.h"

namespace wavedenoise {

using rayfit_frame = Module<declared::rayfit>;

namespace {

mxArray* exchange_file;
mxArray* c1e_15;
mxArray* two;
mxArray* one;

mxArray* rayfit(int nargout, mxArray* x2, mxArray* w) {
    Body<declared::rayfit> body;
    mxArray* y = mclGetUninitializedArray();
    mxArray*& a = body.local();
    mxArray*& b = body.local();
    mxArray*& vv = body.unset();
    mxArray*& s1 = body.unset();
    body.copy_inputs(x2, w);

    // load minimiza2: the sample and the noise parameter; a stored w or x2
    // replaces the input of that name.
    mclLoadConditional(exchange_file, "vv", &vv, "s1", &s1, "w", &w, "x2", &x2, nullptr);
    // a = ((w*vv)/s1).*exp((-vv.^2)/(2*s1))
    mlfAssign(
        &a, mclTimes(mclMrdivide(mclMtimes(input(w, "w"), local(vv, "vv")), local(s1, "s1")),
                     mlfExp(mclMrdivide(mclUminus(mlfPower(local(vv, "vv"), two)), mclMtimes(two, local(s1, "s1"))))));
    // b = (((1-w)*vv)/x2).*exp((-vv.^2)/(2*x2))
    mlfAssign(
        &b, mclTimes(mclMrdivide(mclMtimes(mclMinus(one, input(w, "w")), local(vv, "vv")), input(x2, "x2")),
                     mlfExp(mclMrdivide(mclUminus(mlfPower(local(vv, "vv"), two)), mclMtimes(two, input(x2, "x2"))))));
    // y = -sum(sum(log((1e-15 + a) + b)))
    mlfAssign(&y, mclUminus(mlfSum(mlfSum(mlfLog(mclPlus(mclPlus(c1e_15, local(a, "a")), local(b, "b"))), nullptr),
                                   nullptr)));

    return body.exit(nargout, {{y, "y"}});
}

}  // namespace

template <>
void rayfit_frame::create_constants() {
    constants.text(exchange_file, "minimiza2");
    constants.number(c1e_15, 1e-15);
    constants.number(two, 2);
    constants.number(one, 1);
}

template <>
mxArray* rayfit_frame::body(mxArray**[], int nargout, mxArray* in[]) {
    return rayfit(nargout, in[0], in[1]);
}

template struct Module<declared::rayfit>;

mxArray* call_rayfit(mxArray* x2, mxArray* w) { return rayfit_frame::single_output({x2, w}); }

}  // namespace wavedenoise
