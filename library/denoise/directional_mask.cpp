// The mask stage of wavedenoise: per level, from the coarsest down, the
// harmonic mean of the likelihoods of up to three levels, weighted, smoothed
// along the direction the gradient angle picks, scaled by the phase
// consistency with the next coarser level, and applied to the level's details.
#include "denoise/wavedenoise.h"
#include "frame/body.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise::wavedenoise_module {

namespace {

// s(3) - 1, the coarsest level.
mxArray* coarsest(Variables& w) { return mclMinus(mclIntArrayRef1(local(w.s, "s"), 3), one); }

// Plane p of a stack.
mxArray* plane(mxArray* stack, const char* name, mxArray* p) {
    return mlfIndexRef(local(stack, name), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), p);
}

// class .* conv2(nmask, m, 'same')
mxArray* smoothed(Variables& w, mxArray* cls, const char* cls_name, mxArray* m, const char* m_name) {
    return mclTimes(local(cls, cls_name), mlfConv2(local(w.nmask, "nmask"), local(m, m_name), same, nullptr));
}

}  // namespace

void directional_mask(Variables& w) {
    // mult; dim = 7; t = exp((-(t.^2)/4)/dim) over t = -3..3, normalised.
    mlfAssign(&w.mult, multipliers);
    mlfAssign(&w.dim, seven);
    mlfAssign(&w.t, mclMinus(mlfColon(one, local(w.dim, "dim"), nullptr),
                             mclMrdivide(mclPlus(local(w.dim, "dim"), one), two)));
    mlfAssign(&w.t,
              mlfExp(mclMrdivide(mclMrdivide(mclUminus(mlfPower(local(w.t, "t"), two)), four), local(w.dim, "dim"))));
    mlfAssign(&w.t, mclMrdivide(local(w.t, "t"), mlfSum(local(w.t, "t"), nullptr)));
    // The four kernels: along rows, the main diagonal, the anti-diagonal, columns.
    mlfAssign(&w.m0, local(w.t, "t"));
    mlfAssign(&w.m135, mlfDiag(local(w.t, "t"), nullptr));
    mlfAssign(&w.m45, empty);
    mclForLoopIterator taps;
    for (mclForStart(&taps, one, local(w.dim, "dim"), nullptr); mclForNext(&taps, &w.k);)
        mclArrayAssign2(&w.m45, mclArrayRef1(local(w.t, "t"), local(w.k, "k")), local(w.k, "k"),
                        mclPlus(mclMinus(local(w.dim, "dim"), local(w.k, "k")), one));
    mclDestroyForLoopIterator_(taps);
    mlfAssign(&w.m90, mlfCtranspose(local(w.m0, "m0")));

    mclForLoopIterator level;
    for (mclForStart(&level, coarsest(w), minus_one, one); mclForNext(&level, &w.i);) {
        // mi = min(i+2, s(3)-1)
        mlfAssign(&w.mi, mlfMin(nullptr, mclPlus(local(w.i, "i"), two), coarsest(w), nullptr));
        // The coarsest level alone; below it the harmonic mean of levels i..mi.
        if (mclEqBool(local(w.i, "i"), coarsest(w))) {
            mlfAssign(&w.nmask, plane(w.mag, "mag", coarsest(w)));
        } else {
            mlfAssign(&w.nmask, zero);
            for (mclForStart(&taps, local(w.i, "i"), local(w.mi, "mi"), nullptr); mclForNext(&taps, &w.k);)
                mlfAssign(&w.nmask, mclPlus(local(w.nmask, "nmask"),
                                            mclRdivide(one, mclPlus(c1e_10, plane(w.mag, "mag", local(w.k, "k"))))));
            mclDestroyForLoopIterator_(taps);
            mlfAssign(&w.nmask,
                      mclRdivide(mclPlus(mclMinus(local(w.mi, "mi"), local(w.i, "i")), one), local(w.nmask, "nmask")));
        }
        // nmask = nmask*mult(i): levels beyond the table's seven entries fail here.
        mlfAssign(&w.nmask, mclMtimes(local(w.nmask, "nmask"), mclArrayRef1(local(w.mult, "mult"), local(w.i, "i"))));
        // The orientation classes of the level's angle.
        mlfAssign(&w.jj, local(w.i, "i"));
        mlfAssign(&w.a0, mclLe(mlfAbs(plane(w.ang, "ang", local(w.jj, "jj"))), c0_3927));
        mlfAssign(&w.a45, mclLt(mlfAbs(mclMinus(plane(w.ang, "ang", local(w.jj, "jj")), c0_785398)), c0_3927));
        mlfAssign(&w.a135, mclLt(mlfAbs(mclPlus(plane(w.ang, "ang", local(w.jj, "jj")), c0_785398)), c0_3927));
        mlfAssign(&w.a90, mclGe(mlfAbs(plane(w.ang, "ang", local(w.jj, "jj"))), c1_178097));
        // Each pixel smoothed along its class's direction.
        mlfAssign(&w.nmask,
                  mclPlus(mclPlus(mclPlus(smoothed(w, w.a0, "a0", w.m0, "m0"), smoothed(w, w.a45, "a45", w.m45, "m45")),
                                  smoothed(w, w.a90, "a90", w.m90, "m90")),
                          smoothed(w, w.a135, "a135", w.m135, "m135")));
        // nmask = nmask .* abs(cos(ang(:,:,i) - ang(:,:,min(i+1, s(3)-1))))
        mlfAssign(
            &w.nmask,
            mclTimes(local(w.nmask, "nmask"),
                     mlfAbs(mlfCos(mclMinus(
                         plane(w.ang, "ang", local(w.i, "i")),
                         plane(w.ang, "ang", mlfMin(nullptr, mclPlus(local(w.i, "i"), one), coarsest(w), nullptr)))))));
        // The level's details, one plane up.
        mlfIndexAssign(&w.ch, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(w.i, "i"), one),
                       mclTimes(local(w.nmask, "nmask"), plane(w.ch, "ch", local(w.i, "i"))));
        mlfIndexAssign(&w.cv, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mclPlus(local(w.i, "i"), one),
                       mclTimes(local(w.nmask, "nmask"), plane(w.cv, "cv", local(w.i, "i"))));
        // nmask is cleared for the next level.
        mlfClear(&w.nmask, nullptr);
    }
    mclDestroyForLoopIterator_(level);

    // mag and ang are released.
    mlfClear(&w.mag, &w.ang, nullptr);
}

}  // namespace wavedenoise::wavedenoise_module
