// The MEX file of one library function. Octave finds the function by this
// file's name; the call goes to the shared core, which holds the library
// once for every function of the session.
#include "apps/octave/core/entry.h"

#ifndef WD_OCTAVE_FUNCTION
#error "WD_OCTAVE_FUNCTION names the library function of this MEX file"
#endif

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    wdoctave_call(WD_OCTAVE_FUNCTION, nlhs, plhs, nrhs, prhs);
}
