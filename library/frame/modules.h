// The seven modules of the library: each has a gateway for the host, an
// initializer and a terminator for its constants, and direct entries through
// which the other functions of the library call it.
#pragma once

#include "host/runtime.h"

namespace wavedenoise {

#define WD_MODULE(name)                                                          \
    namespace name##_module {                                                    \
    void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);          \
    void initialize();                                                           \
    void terminate();                                                            \
    extern const mexLocalFunctionTable local_functions;                          \
    }

WD_MODULE(wavedenoise)
WD_MODULE(rayfit)
WD_MODULE(maltrans2d)
WD_MODULE(invmaltrans2d)
WD_MODULE(lixo)
WD_MODULE(transfwav)
WD_MODULE(touint)
#undef WD_MODULE

// Direct entries.
mxArray* call_wavedenoise(mxArray* x, mxArray* N);                       // single-output
mxArray* call_rayfit(mxArray* x2, mxArray* w);                           // single-output
mxArray* call_maltrans2d(mxArray** ch, mxArray** cv, mxArray* x, mxArray* p, mxArray* N, mxArray* type);  // multi-output
mxArray* call_invmaltrans2d(mxArray* ca, mxArray* ch, mxArray* cv, mxArray* N, mxArray* type);          // single-output
mxArray* call_touint(mxArray* x);                                        // single-output
mxArray* call_lixo(mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3);                              // multi-output
mxArray* call_lixo_n(int nargout, mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3);               // with count
void call_lixo_no_result(mxArray* x, mxArray* arg2, mxArray* arg3);
mxArray* call_transfwav(mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3);          // multi-output
mxArray* call_transfwav_n(int nargout, mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3);
void call_transfwav_no_result(mxArray* x, mxArray* arg2, mxArray* arg3);

// The library's registered globals.
extern mxArray* global_DWT_Ext_Mode;
extern mxArray* global_vv;

}  // namespace wavedenoise
