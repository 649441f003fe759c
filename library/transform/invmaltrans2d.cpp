// invmaltrans2d: rebuilds the image from the coefficient stacks, coarsest
// level first, and returns every intermediate approximation as an 8-bit
// plane raised by N grey levels.
#include "frame/body.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise {

using invmaltrans2d_frame = Module<declared::invmaltrans2d>;

namespace {

mxArray* four;
mxArray* hir_default;  // K of the quadratic-spline dyadic wavelet, trailing zero tap, four decimals
mxArray* lor_default;  // L, four decimals
mxArray* lod_default;  // the analysis low-pass filter
mxArray* one;
mxArray* two;
mxArray* minus_one;
mxArray* zero;

// Appends ins and taps(k + 1) to filter.
void append_tap(mxArray** filter, const char* filter_name, mxArray* ins, mxArray* taps, const char* taps_name,
                mxArray* k) {
    // Arrays count from 1 and k starts at 1, so k + 1 skips the first tap, which the caller has
    // already placed in the filter.
    mlfAssign(filter, mlfHorzcat(local(*filter, filter_name), local(ins, "ins"),
                                 mclArrayRef1(local(taps, taps_name), mclPlus(local(k, "k"), one)), nullptr));
}

// xx extended symmetrically by lf samples: across the columns, then across the rows.
void extend(mxArray** xx, mxArray* lf, mxArray* rx, mxArray* cx) {
    // The edge sample is repeated: with lf = 2 and cx = 5, a row a b c d e becomes b a a b c d e e
    // d. The indices stay within the plane only while lf is no larger than cx and rx.
    mxArray* left = mlfIndexRef(local(*xx, "xx"), "(?,?)", mlfCreateColonIndex(), mlfColon(lf, minus_one, one));
    mxArray* right = mlfIndexRef(local(*xx, "xx"), "(?,?)", mlfCreateColonIndex(),
                                 mlfColon(cx, minus_one, mclPlus(mclMinus(cx, lf), one)));
    mlfAssign(xx, mlfHorzcat(left, local(*xx, "xx"), right, nullptr));
    // These rows come from the plane already widened, which fills the corners too. rx still holds
    // because the first step added columns only.
    mxArray* top = mlfIndexRef(local(*xx, "xx"), "(?,?)", mlfColon(lf, minus_one, one), mlfCreateColonIndex());
    mxArray* bottom = mlfIndexRef(local(*xx, "xx"), "(?,?)", mlfColon(rx, minus_one, mclPlus(mclMinus(rx, lf), one)),
                                  mlfCreateColonIndex());
    mlfAssign(xx, mlfVertcat(top, local(*xx, "xx"), bottom, nullptr));
}

// The central s(1) x s(2) block.
mxArray* central(mxArray* full, mxArray* s) {
    // s comes from a three-dimensional stack, so only its first two elements are passed as the
    // block size.
    return mlfWkeep(full, mclArrayRef1(local(s, "s"), mlfColon(one, two, nullptr)), nullptr);
}

mxArray* invmaltrans2d(int nargout, mxArray* ca, mxArray* ch, mxArray* cv, mxArray* N, mxArray* type) {
    Body<declared::invmaltrans2d> body;
    // When the gateway gets four inputs, type arrives as null and copy_inputs leaves it so; the
    // built-in filter branch does not read it.
    const int nargin_ = mclNargin(5, ca, ch, cv, N, type, nullptr);
    mxArray* x = mclGetUninitializedArray();
    mxArray*& hir = body.local();
    mxArray*& lor = body.local();
    mxArray*& lod = body.local();
    mxArray*& s = body.local();
    mxArray*& l = body.local();
    mxArray*& lorr = body.local();
    mxArray*& i = body.local();
    mxArray*& ins = body.local();
    mxArray*& k = body.local();
    mxArray*& sx = body.local();
    mxArray*& rx = body.local();
    mxArray*& cx = body.local();
    mxArray*& lf = body.local();
    mxArray*& xx = body.local();
    // These three start as null, so reading one before its first assignment raises the
    // undefined-variable error, where the marker would only be reported.
    mxArray*& lo = body.unset();
    mxArray*& kk = body.unset();
    mxArray*& ll = body.unset();
    body.copy_inputs(ca, ch, cv, N, type);

    // Filters: the built-in synthesis filters with four inputs, else wfilters(type).
    if (mclEqBool(mlfScalar(nargin_), four)) {
        mlfAssign(&hir, hir_default);
        mlfAssign(&lor, lor_default);
        mlfAssign(&lod, lod_default);
    } else {
        // wfilters returns its filters in the order lod, analysis high-pass, lor, hir. The null
        // place drops the second one while the count stays at four.
        mlfAssign(&lod, mlfNWfilters(4, nullptr, &lor, &hir, input(type, "type"), nullptr));
    }
    // s = size(ca)
    mlfAssign(&s, mlfSize(mclValueVarargout(), input(ca, "ca"), nullptr));
    // x(:,:,N+1) = ca(:,:,N+1)
    mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(input(N, "N"), one),
                   mlfIndexRef(input(ca, "ca"), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                               mclPlus(input(N, "N"), one)));
    // l = length(lor); lorr = lod reversed.
    mlfAssign(&l, mlfScalar(mclLengthInt(local(lor, "lor"))));
    // The default lod 0, 0.125, 0.375, 0.375, 0.125 becomes 0.125, 0.375, 0.375, 0.125, 0.
    mlfAssign(&lorr,
              mclArrayRef1(local(lod, "lod"), mlfColon(mlfScalar(mclLengthInt(local(lod, "lod"))), minus_one, one)));

    // Levels N down to 1.
    mclForLoopIterator level;
    // Each pass reads plane i + 1 of x and writes plane i, so the levels must run downwards. Plane
    // 1, the finest, is finished last.
    for (mclForStart(&level, input(N, "N"), minus_one, one); mclForNext(&level, &i);) {
        // The gap between taps is 2^(i-1) - 1 zeros: none at level 1, one at level 2, three at
        // level 3. The seven default synthesis taps thus span 7, 13 and 25 samples.
        mlfAssign(&ins, mlfZeros(one, mclMinus(mclMpower(two, mclMinus(local(i, "i"), one)), one), nullptr));
        mlfClear(&lo, &kk, &ll, nullptr);
        mlfAssign(&lo, mlfHorzcat(mclArrayRef1(local(lorr, "lorr"), one), nullptr));
        mlfAssign(&kk, mlfHorzcat(mclArrayRef1(local(hir, "hir"), one), nullptr));
        mlfAssign(&ll, mlfHorzcat(mclArrayRef1(local(lor, "lor"), one), nullptr));
        mclForLoopIterator taps;
        // One loop serves both filters, so hir needs at least as many taps as lor; the trailing
        // zero in the default hir makes both seven long.
        for (mclForStart(&taps, one, mclMinus(local(l, "l"), one), nullptr); mclForNext(&taps, &k);) {
            append_tap(&kk, "kk", ins, hir, "hir", k);
            append_tap(&ll, "ll", ins, lor, "lor", k);
        }
        mclDestroyForLoopIterator_(taps);
        // lod may differ in length from lor, so lo gets its own loop; the default five taps give k
        // = 1 to 4.
        for (mclForStart(&taps, one, mclMinus(mlfScalar(mclLengthInt(local(lod, "lod"))), one), nullptr);
             mclForNext(&taps, &k);)
            append_tap(&lo, "lo", ins, lorr, "lorr", k);
        mclDestroyForLoopIterator_(taps);

        mlfAssign(&sx, mlfSize(mclValueVarargout(), local(x, "x"), nullptr));
        mlfAssign(&rx, mclIntArrayRef1(local(sx, "sx"), 1));
        mlfAssign(&cx, mclIntArrayRef1(local(sx, "sx"), 2));
        // The border is as wide as the spread filter, so it grows with the level: 5, 9 and 17
        // samples for the default lod at levels 1, 2 and 3.
        mlfAssign(&lf, mlfScalar(mclLengthInt(local(lo, "lo"))));
        mlfAssign(&xx, mlfIndexRef(local(x, "x"), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                                   mclPlus(local(i, "i"), one)));
        extend(&xx, local(lf, "lf"), local(rx, "rx"), local(cx, "cx"));

        // The detail terms without extension, the approximation after it.
        mxArray* t1 = central(mlfConv2(local(ll, "ll"), local(kk, "kk"),
                                       mlfIndexRef(input(ch, "ch"), "(?,?,?)", mlfCreateColonIndex(),
                                                   mlfCreateColonIndex(), mclPlus(local(i, "i"), one)),
                                       nullptr),
                              s);
        // conv2 applies its first filter down the columns and its second along the rows. ch
        // therefore gets ll down and kk across, and cv the reverse; swapping the pair would mix up
        // the two directions.
        mxArray* t2 = central(mlfConv2(local(kk, "kk"), local(ll, "ll"),
                                       mlfIndexRef(input(cv, "cv"), "(?,?,?)", mlfCreateColonIndex(),
                                                   mlfCreateColonIndex(), mclPlus(local(i, "i"), one)),
                                       nullptr),
                              s);
        // With 256 rows and lf = 5, extension gives 266 rows and the full convolution 270; keeping
        // the central 256 drops 7 at each end, which removes the border and the filter's overhang
        // together.
        mxArray* t3 = central(mlfConv2(local(lo, "lo"), local(lo, "lo"), local(xx, "xx"), nullptr), s);
        // x(:,:,i) = (t1 + t2) + t3
        mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), local(i, "i"),
                       mclPlus(mclPlus(t1, t2), t3));
    }
    mclDestroyForLoopIterator_(level);

    // Raise by N, clamp and convert.
    // The sum is assigned before touint reads it: a direct entry does not
    // consume a temporary handed to it.
    mlfAssign(&x, mclPlus(mlfDouble(local(x, "x")), input(N, "N")));
    mlfAssign(&x, call_touint(local(x, "x")));

    // x is not one of the body's locals, so it outlives the release of the locals and input copies
    // that happens here.
    return body.exit(nargout, {{x, "x"}});
}

}  // namespace

template <>
void invmaltrans2d_frame::create_constants() {
    constants.number(four, 4);
    // The taps are antisymmetric and sum to zero, so a constant stretch of detail coefficients
    // adds nothing to the image.
    constants.row(hir_default, {0.0078, 0.0547, 0.1719, -0.1719, -0.0547, -0.0078, 0});
    constants.row(lor_default, {0.0078, 0.0469, 0.1172, 0.6563, 0.1172, 0.0469, 0.0078});
    // The taps sum to 1, so the low-pass keeps the mean level of the approximation from one level
    // to the next.
    constants.row(lod_default, {0, 0.125, 0.375, 0.375, 0.125});
    constants.number(one, 1);
    constants.number(two, 2);
    constants.number(minus_one, -1);
    constants.number(zero, 0);
}

// The places for further outputs go unused because this function declares a single output.
template <>
mxArray* invmaltrans2d_frame::body(mxArray**[], int nargout, mxArray* in[]) {
    return invmaltrans2d(nargout, in[0], in[1], in[2], in[3], in[4]);
}

// This must come after the two specialisations above, since it instantiates the frame members that
// call them.
template struct Module<declared::invmaltrans2d>;

mxArray* call_invmaltrans2d(mxArray* ca, mxArray* ch, mxArray* cv, mxArray* N, mxArray* type) {
    return invmaltrans2d_frame::single_output({ca, ch, cv, N, type});
}

}  // namespace wavedenoise
