/* Host arrays as the library sees them: an opaque handle and its class.
 *
 * Every input, output, variable and constant of the library is a handle to a
 * host array. Whoever holds a handle owns it and releases it through the
 * run-time; a null handle means "no array at all".
 */
#ifndef WAVEDENOISE_HOST_MXARRAY_H
#define WAVEDENOISE_HOST_MXARRAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;

/* 16-bit character unit of host strings. */
typedef uint16_t mxChar;

/* Class ids. The numbers are those of the MAT-file array classes; 0 is the
 * class of the run-time's uninitialised marker. */
typedef enum mxClassID {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxDOUBLE_CLASS = 6,
    mxUINT8_CLASS = 9
} mxClassID;

mxClassID mxGetClassID(const mxArray* a);
void mxDestroyArray(mxArray* a);

#ifdef __cplusplus
}
#endif

#endif
