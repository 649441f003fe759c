// The one entry point of the Octave core: each MEX file hands its call here
// with the name of its function. Octave's side only (Octave's mxArray).
#pragma once

#include "mex.h"

#if defined(__GNUC__)
#define WDOCTAVE_API __attribute__((visibility("default")))
#else
#define WDOCTAVE_API
#endif

extern "C" WDOCTAVE_API void wdoctave_call(const char* name, int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]);
