// angle(Z): the phase atan2(imag(Z), real(Z)) of every element, in [-pi, pi],
// as a double array of the size of Z. A real element has phase 0, or pi
// when it is negative (or -0).
#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"
#include "standin/runtime/threads.h"
#include "standin/runtime/vector_math.h"

namespace wd::functions {

void phases(const double* re, const double* im, double* out, std::size_t n) {
    parallel_for(n, 1,
                 [&](std::size_t b, std::size_t e) { atan2_values(im ? im + b : nullptr, re + b, out + b, e - b); });
}

void angle(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts("angle", "angle(Z)", nlhs, 1, nrhs, 1, 1);
    const mxArray* z = array_input("angle", prhs, 1, "Z");
    Held r(create(mxDOUBLE_CLASS, z->shape));
    const std::size_t n = z->numel();
    const RealDoubles values(z);
    const double* re = n ? values.get() : nullptr;
    const double* im = n ? z->imag_data() : nullptr;
    double* out = n ? r->re->data() : nullptr;
    phases(re, im, out, n);
    hand_over(plhs, std::move(r));
}

}  // namespace wd::functions
