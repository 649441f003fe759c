// Gateways of the host functions, as the registry calls them.
#pragma once

#include <cstddef>

#include "host/mxarray.h"

namespace wd::functions {

void padarray(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);
void angle(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);
// The phases of n elements, out[i] = atan2(im[i], re[i]) (im null: real
// elements); out may be re itself.
void phases(const double* re, const double* im, double* out, std::size_t n);
void imhist(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);
void conv(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);
void wkeep(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);
// The block wkeep(prhs...) keeps, 0-based rows r0.. and columns c0.. of X
// (prhs[0]); raises wkeep's errors for bad arguments.
struct KeptBlock {
    std::size_t r0, c0, rows, cols;
};
KeptBlock kept_block(int nrhs, mxArray* prhs[]);
// Makes the real matrix x, whose values nothing else holds, its kept block.
void keep_in_place(mxArray* x, const KeptBlock& b);
void errargn(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);
void wfilters(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);
void fmincon(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);

}  // namespace wd::functions
