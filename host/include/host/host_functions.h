/* Entries of the host functions the library calls by name.
 *
 * Each entry gathers its inputs up to the first null, packs them as the
 * function's variable inputs, asks the host for the stated number of results
 * through mclFevalCallMATLAB, returns result 1 and stores further results in
 * the places given (releasing those not asked for). */
#ifndef WAVEDENOISE_HOST_HOST_FUNCTIONS_H
#define WAVEDENOISE_HOST_HOST_FUNCTIONS_H

#include "runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

mxArray* mlfPadarray(mxArray* a, ...);
mxArray* mlfAngle(mxArray* a);
mxArray* mlfNImhist(int nargout, mxArray** locations, mxArray* a, ...);
mxArray* mlfConv(mxArray* a, mxArray* b);
mxArray* mlfWkeep(mxArray* a, ...);
mxArray* mlfFmincon(mxArray* objective, ...);
mxArray* mlfNWfilters(int nargout, mxArray** hi_d, mxArray** lo_r, mxArray** hi_r, mxArray* name, ...);
mxArray* mlfErrargn(mxArray* a, ...);

#ifdef __cplusplus
}
#endif

#endif
