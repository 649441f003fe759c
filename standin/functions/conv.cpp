// conv(A, B): full convolution of two vectors, numel(A) + numel(B) - 1 values.
//
// As the host language's conv, the longer vector is filtered by the shorter
// one, and the result takes the orientation of the vector filtered: A's when
// A is longer, B's otherwise (B's on equal lengths too, since then B is the
// one filtered). Every output value sums its terms in increasing order of the
// filter's taps, zero taps included, so non-finite values propagate as the
// plain sum says.
#include <algorithm>
#include <vector>

#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"

namespace wd::functions {
namespace {

constexpr const char* kName = "conv";

const mxArray* vector_input(mxArray* prhs[], int position, const char* what) {
    const mxArray* v = array_input(kName, prhs, position, what);
    if (v->numel() == 0 || !v->shape.vector())
        raise(ErrorId::BadArgument, std::string("conv: ") + what + " (input " + std::to_string(position) +
                                        ") must be a non-empty vector; it is a " + describe(v) +
                                        ". Use conv2 for matrices.");
    return v;
}

// out[m + k] += f[k] * s[m], tap by tap.
void filter_into(const double* s, std::size_t ns, const double* f, std::size_t nf, double sign, double* out) {
    for (std::size_t k = 0; k < nf; ++k) {
        const double t = sign * f[k];
        double* o = out + k;
        for (std::size_t m = 0; m < ns; ++m) o[m] += t * s[m];
    }
}

}  // namespace

void conv(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts(kName, "conv(A, B) with vectors A and B", nlhs, 1, nrhs, 2, 2);
    const mxArray* a = vector_input(prhs, 1, "A");
    const mxArray* b = vector_input(prhs, 2, "B");
    const bool a_filtered = a->numel() > b->numel();
    const mxArray* s = a_filtered ? a : b;  // the vector filtered
    const mxArray* f = a_filtered ? b : a;  // the filter
    const std::size_t ns = s->numel(), nf = f->numel(), n = ns + nf - 1;
    const Shape shape = s->shape.rows() == 1 ? Shape(1, n) : Shape(n, 1);

    Held r(create_zeros(mxDOUBLE_CLASS, shape));
    double* re = r->re->data();
    const RealDoubles sv(s), fv(f);
    filter_into(sv.get(), ns, fv.get(), nf, 1.0, re);
    if (s->complex() || f->complex()) {
        r->make_complex();
        double* im = r->im->data();
        if (s->complex() && f->complex()) filter_into(s->imag_data(), ns, f->imag_data(), nf, -1.0, re);
        if (f->complex()) filter_into(sv.get(), ns, f->imag_data(), nf, 1.0, im);
        if (s->complex()) filter_into(s->imag_data(), ns, fv.get(), nf, 1.0, im);
        r->drop_zero_imag();
    }
    hand_over(plhs, std::move(r));
}

}  // namespace wd::functions
