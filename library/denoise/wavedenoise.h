// The wavedenoise module as its driver and its two stages share it: the
// module constants and the variables of the body.
#pragma once

#include "frame/body.h"
#include "frame/modules.h"
#include "host/runtime.h"

namespace wavedenoise::wavedenoise_module {

// Module constants, created in this order after the two count messages.
extern mxArray* pad_size;   // [1 1]
extern mxArray* replicate;  // "replicate"
extern mxArray* empty;      // []
extern mxArray* same;       // "same"
extern mxArray* two;
extern mxArray* one;
extern mxArray* minus_one;
extern mxArray* c20000;
extern mxArray* eleven;
extern mxArray* fifteen;
extern mxArray* c256;
extern mxArray* central;        // "c"
extern mxArray* exchange_file;  // "minimiza2"
extern mxArray* objective;      // "rayfit(x(1),x(2))"
extern mxArray* x0;             // [0.05 0.8]
extern mxArray* A;              // [-1 0]
extern mxArray* c0_9;
extern mxArray* lb;  // [1e-10 1e-10]
extern mxArray* ub;  // [1 1]
extern mxArray* c1e_20;
extern mxArray* multipliers;  // [1.5 1.3 1 1 1 1 1]
extern mxArray* seven;
extern mxArray* four;
extern mxArray* c1e_10;
extern mxArray* c0_3927;
extern mxArray* c0_785398;
extern mxArray* c1_178097;
extern mxArray* zero;

// The variables of wavedenoise's body apart from its inputs and output, each
// a local variable of the body's scope: it starts as the uninitialised marker
// and is released on exit, in the reverse order of this list.
struct Variables {
    Body<declared::wavedenoise>& body;
    // driver
    mxArray*& ca = body.local();
    mxArray*& ch = body.local();
    mxArray*& cv = body.local();
    mxArray*& s = body.local();
    mxArray*& mag = body.local();
    mxArray*& ang = body.local();
    mxArray*& i = body.local();
    // edge likelihood
    mxArray*& v = body.local();
    mxArray*& Mm = body.local();
    mxArray*& ra = body.local();
    mxArray*& dim = body.local();
    mxArray*& t = body.local();
    mxArray*& c = body.local();
    mxArray*& locations = body.local();
    mxArray*& s1 = body.local();
    mxArray*& sig = body.local();
    mxArray*& pn = body.local();
    mxArray*& ped = body.local();
    mxArray*& sig2 = body.local();
    mxArray*& pnoise = body.local();
    mxArray*& pedge = body.local();
    mxArray*& l = body.local();
    // directional mask
    mxArray*& mult = body.local();
    mxArray*& m0 = body.local();
    mxArray*& m135 = body.local();
    mxArray*& m45 = body.local();
    mxArray*& k = body.local();
    mxArray*& m90 = body.local();
    mxArray*& mi = body.local();
    mxArray*& nmask = body.local();
    mxArray*& jj = body.local();
    mxArray*& a0 = body.local();
    mxArray*& a45 = body.local();
    mxArray*& a135 = body.local();
    mxArray*& a90 = body.local();
};

// For every level i = 1..s(3)-1: fits the Rayleigh mixture to a sample of
// the level's normalised magnitudes and replaces mag(:,:,i) by the edge
// likelihood; then clears the global vv and the stage's working values.
void edge_likelihood(Variables& w);

// For every level from s(3)-1 down to 1: combines, weights and smooths the
// likelihoods, applies the phase consistency and scales the level's details
// into ch(:,:,i+1) and cv(:,:,i+1); then releases mag and ang.
void directional_mask(Variables& w);

}  // namespace wavedenoise::wavedenoise_module
