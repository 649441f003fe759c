// The wavedenoise module as its driver and its two stages share it: the
// module constants and the variables of the body.
#pragma once

#include "host/runtime.h"

namespace wavedenoise::wavedenoise_module {

// Module constants, created by initialize() in this order.
extern mxArray* outputs_message;
extern mxArray* inputs_message;
extern mxArray* pad_size;        // [1 1]
extern mxArray* replicate;       // "replicate"
extern mxArray* empty;           // []
extern mxArray* same;            // "same"
extern mxArray* two;
extern mxArray* one;
extern mxArray* minus_one;
extern mxArray* c20000;
extern mxArray* eleven;
extern mxArray* fifteen;
extern mxArray* c256;
extern mxArray* central;         // "c"
extern mxArray* exchange_file;   // "minimiza2"
extern mxArray* objective;       // "rayfit(x(1),x(2))"
extern mxArray* x0;              // [0.05 0.8]
extern mxArray* A;               // [-1 0]
extern mxArray* c0_9;
extern mxArray* lb;              // [1e-10 1e-10]
extern mxArray* ub;              // [1 1]
extern mxArray* c1e_20;
extern mxArray* multipliers;     // [1.5 1.3 1 1 1 1 1]
extern mxArray* seven;
extern mxArray* four;
extern mxArray* c1e_10;
extern mxArray* c0_3927;
extern mxArray* c0_785398;
extern mxArray* c1_178097;
extern mxArray* zero;

// The variables of wavedenoise's body apart from its inputs and output. Each
// starts as the uninitialised marker; release_variables frees them in the
// reverse order.
struct Variables {
    // driver
    mxArray* ca = mclGetUninitializedArray();
    mxArray* ch = mclGetUninitializedArray();
    mxArray* cv = mclGetUninitializedArray();
    mxArray* s = mclGetUninitializedArray();
    mxArray* mag = mclGetUninitializedArray();
    mxArray* ang = mclGetUninitializedArray();
    mxArray* i = mclGetUninitializedArray();
    // edge likelihood
    mxArray* v = mclGetUninitializedArray();
    mxArray* Mm = mclGetUninitializedArray();
    mxArray* ra = mclGetUninitializedArray();
    mxArray* dim = mclGetUninitializedArray();
    mxArray* t = mclGetUninitializedArray();
    mxArray* c = mclGetUninitializedArray();
    mxArray* locations = mclGetUninitializedArray();
    mxArray* s1 = mclGetUninitializedArray();
    mxArray* sig = mclGetUninitializedArray();
    mxArray* pn = mclGetUninitializedArray();
    mxArray* ped = mclGetUninitializedArray();
    mxArray* sig2 = mclGetUninitializedArray();
    mxArray* pnoise = mclGetUninitializedArray();
    mxArray* pedge = mclGetUninitializedArray();
    mxArray* l = mclGetUninitializedArray();
    // directional mask
    mxArray* mult = mclGetUninitializedArray();
    mxArray* m0 = mclGetUninitializedArray();
    mxArray* m135 = mclGetUninitializedArray();
    mxArray* m45 = mclGetUninitializedArray();
    mxArray* k = mclGetUninitializedArray();
    mxArray* m90 = mclGetUninitializedArray();
    mxArray* mi = mclGetUninitializedArray();
    mxArray* nmask = mclGetUninitializedArray();
    mxArray* jj = mclGetUninitializedArray();
    mxArray* a0 = mclGetUninitializedArray();
    mxArray* a45 = mclGetUninitializedArray();
    mxArray* a135 = mclGetUninitializedArray();
    mxArray* a90 = mclGetUninitializedArray();
};

void release_variables(Variables& w);

// For every level i = 1..s(3)-1: fits the Rayleigh mixture to a sample of
// the level's normalised magnitudes and replaces mag(:,:,i) by the edge
// likelihood; then clears the global vv and the stage's working values.
void edge_likelihood(Variables& w);

// For every level from s(3)-1 down to 1: combines, weights and smooths the
// likelihoods, applies the phase consistency and scales the level's details
// into ch(:,:,i+1) and cv(:,:,i+1); then releases mag and ang.
void directional_mask(Variables& w);

}  // namespace wavedenoise::wavedenoise_module
