// The edge-likelihood stage of wavedenoise: per level, a two-law Rayleigh
// mixture (noise, edges) fitted to a random sample of the normalised
// magnitudes, and the posterior probability of the edge law at every pixel.
#include "denoise/wavedenoise.h"
#include "frame/body.h"
#include "frame/modules.h"
#include "host/host_functions.h"

namespace wavedenoise::wavedenoise_module {

namespace {

// The place through which the global vv is assigned: the slot once it holds
// an array, the slot mclInitGlobal creates before that.
mxArray** vv_place() { return global_vv ? &global_vv : mclInitGlobal(&global_vv); }

// (a / q) .* exp((-a.^2) / (2*q)), the Rayleigh density with squared scale q.
mxArray* rayleigh(mxArray* a, const char* a_name, mxArray* q, const char* q_name) {
    return mclTimes(mclMrdivide(local(a, a_name), local(q, q_name)),
                    mlfExp(mclMrdivide(mclUminus(mlfPower(local(a, a_name), two)), mclMtimes(two, local(q, q_name)))));
}

}  // namespace

void edge_likelihood(Variables& w) {
    mclForLoopIterator level;
    for (mclForStart(&level, one, mclMinus(mclIntArrayRef1(local(w.s, "s"), 3), one), nullptr);
         mclForNext(&level, &w.i);) {
        // v = mag(:,:,i); Mm = max(max(v)); v = v/Mm, unless the plane is all zero.
        mlfAssign(&w.v, mlfIndexRef(local(w.mag, "mag"), "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                                    local(w.i, "i")));
        mlfAssign(&w.Mm, mlfMax(nullptr, mlfMax(nullptr, local(w.v, "v"), nullptr, nullptr), nullptr, nullptr));
        if (mlfTobool(mclGt(local(w.Mm, "Mm"), zero))) mlfAssign(&w.v, mclMrdivide(local(w.v, "v"), local(w.Mm, "Mm")));
        // ra = rand(size(v))
        mlfAssign(&w.ra, mlfNRand(1, mlfSize(mclValueVarargout(), local(w.v, "v"), nullptr), nullptr));
        // vv = v(ra <= (20000/s(1))/s(2)): about 20000 values, all of a smaller plane.
        mlfAssign(vv_place(), mclArrayRef1(local(w.v, "v"),
                                           mclLe(local(w.ra, "ra"),
                                                 mclMrdivide(mclMrdivide(c20000, mclIntArrayRef1(local(w.s, "s"), 1)),
                                                             mclIntArrayRef1(local(w.s, "s"), 2)))));
        // t: 11 taps of exp((-t.^2/15)/dim) over t = -5..5, normalised.
        mlfAssign(&w.dim, eleven);
        mlfAssign(&w.t, mclMinus(mlfColon(one, local(w.dim, "dim"), nullptr),
                                 mclMrdivide(mclPlus(local(w.dim, "dim"), one), two)));
        mlfAssign(&w.t, mlfExp(mclMrdivide(mclMrdivide(mclUminus(mlfPower(local(w.t, "t"), two)), fifteen),
                                           local(w.dim, "dim"))));
        mlfAssign(&w.t, mclMrdivide(local(w.t, "t"), mlfSum(local(w.t, "t"), nullptr)));
        // [c, locations] = imhist(v): 256 bins over 0..1.
        mlfAssign(&w.c, mlfNImhist(2, &w.locations, local(w.v, "v"), nullptr));
        // c = wkeep(conv(c, t), 256, 'c')
        mlfAssign(&w.c, mlfWkeep(mlfConv(local(w.c, "c"), local(w.t, "t")), c256, central, nullptr));
        // [~, s1] = max(c): the first maximum's bin; the maximum itself is not used.
        mxDestroyArray(mlfMax(&w.s1, local(w.c, "c"), nullptr, nullptr));
        // s1 = (s1/256)^2, the noise law's squared scale.
        mlfAssign(&w.s1, mclMpower(mclMrdivide(local(w.s1, "s1"), c256), two));
        // The exchange file that rayfit reads.
        mlfSave(exchange_file, "w", "vv", mclVg(&global_vv, "vv"), "s1", local(w.s1, "s1"), nullptr);
        // sig = fmincon('rayfit(x(1),x(2))', x0, A, -s1/0.9, [], [], lb, ub)
        mlfAssign(&w.sig, mlfFmincon(objective, x0, A, mclMrdivide(mclUminus(local(w.s1, "s1")), c0_9), empty, empty,
                                     lb, ub, nullptr));
        // pn = sig(2); ped = 1 - pn; sig2 = sig(1)
        mlfAssign(&w.pn, mclIntArrayRef1(local(w.sig, "sig"), 2));
        mlfAssign(&w.ped, mclMinus(one, local(w.pn, "pn")));
        mlfAssign(&w.sig2, mclIntArrayRef1(local(w.sig, "sig"), 1));
        // Both densities over the whole plane.
        mlfAssign(&w.pnoise, rayleigh(w.v, "v", w.s1, "s1"));
        mlfAssign(&w.pedge, rayleigh(w.v, "v", w.sig2, "sig2"));
        // l = 1 - (pn*pnoise)./((pn*pnoise + ped*pedge) + 1e-20)
        mlfAssign(&w.l,
                  mclMinus(one, mclRdivide(mclMtimes(local(w.pn, "pn"), local(w.pnoise, "pnoise")),
                                           mclPlus(mclPlus(mclMtimes(local(w.pn, "pn"), local(w.pnoise, "pnoise")),
                                                           mclMtimes(local(w.ped, "ped"), local(w.pedge, "pedge"))),
                                                   c1e_20))));
        // mag(:,:,i) = l
        mlfIndexAssign(&w.mag, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), local(w.i, "i"),
                       local(w.l, "l"));
    }
    mclDestroyForLoopIterator_(level);

    // clear global vv, and the level's working values
    mlfClear(&global_vv, &w.v, &w.pnoise, &w.pedge, &w.l, &w.c, &w.locations, nullptr);
}

}  // namespace wavedenoise::wavedenoise_module
