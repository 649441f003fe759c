// wkeep(X, L [, OPT]): the part of length L of a vector X;
// wkeep(X, [R C] [, OPT]): the R x C part of a matrix X (a scalar L with a
// matrix means [L L]).
//
// OPT 'c' (the default) keeps the central part, 'l' ('u') the start and 'r'
// ('d') the end of a vector; a number (a pair [FR FC] for a matrix) gives the
// first index kept. For the central part an excess d = length - L is split
// as the wavelet toolboxes do: floor(d/2) elements go before the part and
// ceil(d/2) after it, so for an odd excess the extra element is dropped at
// the end (the part starts at 1 + floor(d/2)). The result keeps X's class
// and orientation.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"
#include "standin/runtime/threads.h"

namespace wd::functions {
namespace {

constexpr const char* kName = "wkeep";
constexpr const char* kUsage = "wkeep(X, L, 'c') for a vector or wkeep(X, [R C]) for a matrix";

// First kept position (0-based) along each kept dimension.
std::vector<std::size_t> first_positions(int nrhs, mxArray* prhs[], const std::vector<std::size_t>& length,
                                         const std::vector<std::size_t>& keep) {
    const std::size_t nd = keep.size();
    std::vector<std::size_t> first(nd);
    for (std::size_t d = 0; d < nd; ++d) first[d] = (length[d] - keep[d]) / 2;  // central part
    if (nrhs < 3) return first;
    const mxArray* opt = defined_input(kName, prhs, 3);
    if (is_text(opt)) {
        const std::string text = to_string(opt);
        const std::string_view o = nd == 1 ? match_option(kName, text, "part to keep", {"c", "l", "u", "r", "d"})
                                           : match_option(kName, text, "part of a matrix to keep", {"c"});
        if (o == "l" || o == "u") first[0] = 0;
        if (o == "r" || o == "d") first[0] = length[0] - keep[0];
        return first;
    }
    const std::vector<std::size_t> given = counts_input(kName, opt, "the first index (input 3)");
    if (given.size() != nd)
        raise(ErrorId::BadArgument, std::string("wkeep: the first index (input 3) must have ") + std::to_string(nd) +
                                        (nd == 1 ? " element" : " elements") + ", one per dimension kept; it has " +
                                        std::to_string(given.size()) + ".");
    for (std::size_t d = 0; d < nd; ++d) {
        if (given[d] < 1 || given[d] - 1 + keep[d] > length[d])
            raise(ErrorId::BadArgument, "wkeep: keeping " + std::to_string(keep[d]) + " elements from index " +
                                            std::to_string(given[d]) + " runs outside the " +
                                            std::to_string(length[d]) + " there are; start at 1 to " +
                                            std::to_string(length[d] - keep[d] + 1) + ".");
        first[d] = given[d] - 1;
    }
    return first;
}

}  // namespace

KeptBlock kept_block(int nrhs, mxArray* prhs[]) {
    const mxArray* x = array_input(kName, prhs, 1, "X");
    if (x->shape.ndims() != 2)
        raise(ErrorId::BadArgument, "wkeep: X must be a vector or a matrix; it is a " + describe(x) + ".");
    const std::vector<std::size_t> size =
        counts_input(kName, defined_input(kName, prhs, 2), "the size to keep (input 2)");
    if (size.size() > 2)
        raise(ErrorId::BadArgument, "wkeep: the size to keep (input 2) must be a length L or a size [R C].");

    const std::size_t rows = x->shape.rows(), cols = x->shape.cols();
    const bool one_d = size.size() == 1 && x->shape.vector();
    std::vector<std::size_t> length, keep;
    if (one_d) {
        length = {x->numel()};
        keep = {size[0]};
    } else {
        length = {rows, cols};
        keep = {size[0], size.size() == 2 ? size[1] : size[0]};
    }
    for (std::size_t d = 0; d < keep.size(); ++d) {
        if (keep[d] > length[d]) {
            const std::string what =
                one_d ? "values of a vector of " : (d == 0 ? "rows of a matrix with " : "columns of a matrix with ");
            raise(ErrorId::BadArgument, "wkeep: cannot keep " + std::to_string(keep[d]) + " " + what +
                                            std::to_string(length[d]) + "; ask for at most " +
                                            std::to_string(length[d]) + ".");
        }
    }
    const std::vector<std::size_t> first = first_positions(nrhs, prhs, length, keep);

    // Rows r0.. and columns c0.. of the kept block, in X's layout.
    KeptBlock b{0, 0, rows, cols};
    if (one_d) {
        (rows == 1 ? b.c0 : b.r0) = first[0];
        (rows == 1 ? b.cols : b.rows) = keep[0];
    } else {
        b = {first[0], first[1], keep[0], keep[1]};
    }
    return b;
}

void keep_in_place(mxArray* x, const KeptBlock& b) {
    // Each kept column is one contiguous run of X and moves to a place no
    // later than its own, so the columns move down in order. A run of
    // columns whose places all end before the first of them starts, and so
    // before any column not yet moved, moves at once on the pool's threads;
    // the runs grow as the kept columns fall further behind their sources.
    const std::size_t rows = x->shape.rows();
    double* p = x->re->data();
    auto source = [&](std::size_t c) { return b.r0 + (b.c0 + c) * rows; };
    for (std::size_t c = 0; b.rows != 0 && c < b.cols;) {
        const std::size_t end = std::min(b.cols, source(c) / b.rows);
        if (end < c + 2) {
            std::memmove(p + c * b.rows, p + source(c), b.rows * sizeof(double));
            ++c;
            continue;
        }
        auto move = [&](std::size_t k0, std::size_t k1) {
            for (std::size_t k = c + k0; k < c + k1; ++k)
                std::memcpy(p + k * b.rows, p + source(k), b.rows * sizeof(double));
        };
        parallel_for(end - c, b.rows, move);
        c = end;
    }
    x->re->resize_zeroed(b.rows * b.cols);
    x->shape = Shape(b.rows, b.cols);
}

void wkeep(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts(kName, kUsage, nlhs, 1, nrhs, 2, 3);
    const KeptBlock b = kept_block(nrhs, prhs);
    const mxArray* x = prhs[0];
    const std::size_t rows = x->shape.rows();
    Held r(create(x->cls, Shape(b.rows, b.cols)));
    if (x->complex()) r->make_complex();
    const RealDoubles values(x);
    // Column by column: each kept column is one contiguous run of X.
    for (std::size_t c = 0; c < b.cols; ++c) {
        const std::size_t src = b.r0 + (b.c0 + c) * rows, dst = c * b.rows;
        std::copy_n(values.get() + src, b.rows, r->re->data() + dst);
        if (x->complex()) std::copy_n(x->imag_data() + src, b.rows, r->im->data() + dst);
    }
    hand_over(plhs, std::move(r));
}

}  // namespace wd::functions
