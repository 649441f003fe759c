/* The host run-time as the library is compiled against it.
 *
 * Ownership rules, shared by every operation:
 * - A result of an operation is a temporary. Passing a temporary to an
 *   operation hands it over: the operation releases it when done. Variables,
 *   inputs and module constants are never temporaries; an operation only
 *   reads them.
 * - mlfAssign stores a value into a variable, releasing what the variable held;
 *   a temporary is taken as it is, anything else is copied.
 * - Gateways and direct entries only read their inputs (the body copies
 *   them): hand them variables, not temporaries. mclFeval and the host
 *   function entries do take temporary inputs and release them.
 * - Errors never return: they unwind to the host, which frees everything the
 *   failed call created.
 * Variadic lists end with a null handle.
 */
#ifndef WAVEDENOISE_HOST_RUNTIME_H
#define WAVEDENOISE_HOST_RUNTIME_H

#include "mxarray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- library loading and contexts ---------------------------------------- */

typedef struct mexLocalFunctionTable {
    int count;
    const void* functions;
} mexLocalFunctionTable;

void mclMexLibraryInit(void);
void mlfEnterNewContext(int nplaces, int ninputs, ...);
void mlfRestorePreviousContext(int nplaces, int ninputs, ...);
const mexLocalFunctionTable* mclSetCurrentLocalFunctionTable(const mexLocalFunctionTable* table);
int mclNargin(int n, ...);

/* ---- lifetime -------------------------------------------------------------- */

mxArray* mclGetUninitializedArray(void);
mxArray* mclCreateEmptyArray(void);
void mlfAssign(mxArray** variable, mxArray* value);
void mlfClear(mxArray** variable, ...);
void mclCopyArray(mxArray** input);
mxArray* mlfScalar(double value);
mxArray* mclVe(mxArray* value);
mxArray* mlfReturnValue(mxArray* value);
void mclCopyOutputArg(mxArray** place, mxArray* holder);

/* ---- module constants ------------------------------------------------------ */

mxArray* mclInitializeDouble(double value);
mxArray* mclInitializeDoubleVector(int rows, int cols, const double* values);
mxArray* mclInitializeString(int length, const mxChar* chars);

/* ---- reports for guarded reads and outputs -------------------------------- */

/* kind 0: an input, kind 1: a local variable or output. Raises the
 * undefined-variable error. */
mxArray* mclValidateError(int kind, const char* name);
/* Reports a read of an uninitialised variable; true asks the reader to use an
 * empty array instead. */
int mclUninitWarning(const char* name);
void mclValidateOutputWarning(const char* output, const char* function);

/* ---- arithmetic ------------------------------------------------------------ */

mxArray* mclPlus(mxArray* a, mxArray* b);
mxArray* mclMinus(mxArray* a, mxArray* b);
mxArray* mclUminus(mxArray* a);
mxArray* mclTimes(mxArray* a, mxArray* b);
mxArray* mclRdivide(mxArray* a, mxArray* b);
mxArray* mlfPower(mxArray* a, mxArray* b);
mxArray* mclMtimes(mxArray* a, mxArray* b);
mxArray* mclMrdivide(mxArray* a, mxArray* b);
mxArray* mclMpower(mxArray* a, mxArray* b);

/* ---- comparison and truth -------------------------------------------------- */

mxArray* mclLt(mxArray* a, mxArray* b);
mxArray* mclLe(mxArray* a, mxArray* b);
mxArray* mclGt(mxArray* a, mxArray* b);
mxArray* mclGe(mxArray* a, mxArray* b);
int mclEqBool(mxArray* a, mxArray* b);
int mlfTobool(mxArray* a);

/* ---- indexing ---------------------------------------------------------------
 * Patterns are "(?)", "(?,?)" and "(?,?,?)"; mlfIndexAssign takes the indices
 * and then the value. An index may be a colon (mlfCreateColonIndex), a range,
 * a vector of positions or a logical mask. Assignment beyond the size grows
 * the array with zeros. */

mxArray* mlfIndexRef(mxArray* a, const char* pattern, ...);
void mlfIndexAssign(mxArray** a, const char* pattern, ...);
mxArray* mlfCreateColonIndex(void);
mxArray* mclArrayRef1(mxArray* a, mxArray* i);
mxArray* mclArrayRef2(mxArray* a, mxArray* i, mxArray* j);
mxArray* mclIntArrayRef1(mxArray* a, int i);
void mclArrayAssign1(mxArray** a, mxArray* value, mxArray* i);
void mclArrayAssign2(mxArray** a, mxArray* value, mxArray* i, mxArray* j);
void mclIntArrayAssign1(mxArray** a, mxArray* value, int i);
/* a:b when step_or_end is the end and end is null; a:step:end otherwise. */
mxArray* mlfColon(mxArray* start, mxArray* step_or_end, mxArray* end);

/* ---- shape ----------------------------------------------------------------- */

mxArray* mlfHorzcat(mxArray* a, ...);
mxArray* mlfVertcat(mxArray* a, ...);
mxArray* mlfCtranspose(mxArray* a);
mxArray* mlfDiag(mxArray* v, mxArray* k);
mxArray* mlfZeros(mxArray* a, ...);
/* The marker that asks a multi-result operation for its value form. */
mxArray* mclValueVarargout(void);
mxArray* mlfSize(mxArray* varargout_marker, mxArray* a, mxArray* dim);
int mclLengthInt(mxArray* a);

/* ---- loops ----------------------------------------------------------------- */

typedef struct mclForLoopState* mclForLoopIterator;
/* for v = start:end, or start:step:end when end is given. */
void mclForStart(mclForLoopIterator* it, mxArray* start, mxArray* step_or_end, mxArray* end);
int mclForNext(mclForLoopIterator* it, mxArray** variable);
void mclDestroyForLoopIterator_(mclForLoopIterator it);
int mclForIntStart(int start);
int mclForIntEnd(mxArray* end);

/* ---- element-wise functions ---------------------------------------------- */

mxArray* mlfAbs(mxArray* a);
mxArray* mlfCos(mxArray* a);
mxArray* mlfExp(mxArray* a);
mxArray* mlfLog(mxArray* a);
mxArray* mlfSqrt(mxArray* a);
mxArray* mlfFloor(mxArray* a);
mxArray* mlfDouble(mxArray* a);
mxArray* mlfUint8(mxArray* a);

/* ---- reductions, convolution, random numbers ------------------------------ */

mxArray* mlfSum(mxArray* a, mxArray* dim);
/* max(a), max(a,[],dim) or max(a,b); the index of the first maximum goes to
 * index_place when it is not null. */
mxArray* mlfMax(mxArray** index_place, mxArray* a, mxArray* b, mxArray* dim);
mxArray* mlfMin(mxArray** index_place, mxArray* a, mxArray* b, mxArray* dim);
/* conv2(A,B), conv2(u,v,A), conv2(A,B,shape), conv2(u,v,A,shape). */
mxArray* mlfConv2(mxArray* a, mxArray* b, mxArray* c, mxArray* d);
/* rand(...): uniform numbers on (0,1) from the host's generator. */
mxArray* mlfNRand(int nargout, mxArray* a, ...);

/* ---- MAT-files -------------------------------------------------------------- */

/* save(file, mode, "name", value, ..., NULL): mode "w" creates or replaces. */
void mlfSave(mxArray* file, const char* mode, ...);
/* load(file) into ("name", &variable, ..., NULL): sets each variable the file holds. */
void mclLoadConditional(mxArray* file, ...);

/* ---- errors, calls, globals ---------------------------------------------- */

void mlfError(mxArray* message);

typedef void (*mxFunctionPtr)(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);

/* Calls a gateway for nlhs results: after the gateway come nlhs - 1 places
 * (mxArray**) for results 2..nlhs, then the inputs up to the first null.
 * Result 1 is returned. */
mxArray* mclFeval(int nlhs, mxFunctionPtr gateway, ...);
/* Calls a function by name through the host's registry. */
void mclFevalCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);

mxArray** mclInitGlobal(mxArray** slot);
mxArray* mclVg(mxArray** slot, const char* name);

#ifdef __cplusplus
}
#endif

#endif
