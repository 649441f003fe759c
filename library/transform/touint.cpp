// touint: clamp to 0..255, then the host's 8-bit unsigned conversion.
#include "frame/body.h"
#include "frame/modules.h"

namespace wavedenoise {

using touint_frame = Module<declared::touint>;

namespace {

// Limits x in two masked assignments and converts the outcome to 8 bits, using two constants that
// create_constants() must fill first.
mxArray* zero;
mxArray* c255;

mxArray* touint(int nargout, mxArray* x) {
    Body<declared::touint> body;
    mxArray* y = mclGetUninitializedArray();
    body.copy_inputs(x);

    // x(x < 0) = 0; x(x > 255) = 255; y = uint8(x)
    mclArrayAssign1(&x, zero, mclLt(input(x, "x"), zero));
    // NaN fails both comparisons, so it reaches the conversion unchanged.
    mclArrayAssign1(&x, c255, mclGt(input(x, "x"), c255));
    // Values are in range by now: -3 has become 0 and 300 has become 255, while 17 is untouched.
    mlfAssign(&y, mlfUint8(input(x, "x")));

    return body.exit(nargout, {{y, "y"}});
}

}  // namespace

template <>
void touint_frame::create_constants() {
    constants.number(zero, 0);
    constants.number(c255, 255);
}

template <>
mxArray* touint_frame::body(mxArray**[], int nargout, mxArray* in[]) {
    return touint(nargout, in[0]);
}

template struct Module<declared::touint>;

mxArray* call_touint(mxArray* x) { return touint_frame::single_output({x}); }

}  // namespace wavedenoise
