// Concatenation, transpose, diag, zeros, size and length.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "host/runtime.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/threads.h"

namespace wd {
namespace {

// Collects an argument list that a null must end. A null in the middle drops whatever follows it,
// and when first is null nothing is read from ap.
std::vector<mxArray*> gather(mxArray* first, va_list ap) {
    std::vector<mxArray*> v;
    for (mxArray* a = first; a; a = va_arg(ap, mxArray*)) v.push_back(a);
    return v;
}

// Class of the joined result: uint8 wins over char, and char over the rest. It is logical only
// when every part is, so logical beside double gives double.
mxClassID concat_class(const std::vector<mxArray*>& parts) {
    bool any_char = false, any_uint8 = false, all_logical = true;
    for (mxArray* a : parts) {
        any_char |= a->cls == mxCHAR_CLASS;
        any_uint8 |= a->cls == mxUINT8_CLASS;
        all_logical &= a->cls == mxLOGICAL_CLASS;
    }
    if (any_uint8) return mxUINT8_CLASS;
    if (any_char) return mxCHAR_CLASS;
    if (all_logical && !parts.empty()) return mxLOGICAL_CLASS;
    return mxDOUBLE_CLASS;
}

// Concatenates along dimension dim (0 rows, 1 columns). Empty 0x0 operands
// take no part, as in the host language.
mxArray* concatenate(std::vector<mxArray*> all, std::size_t dim) {
    std::vector<mxArray*> parts;
    for (mxArray* a : all) {
        // Every operand is checked, even one that is then left out, and before any result is
        // created.
        numeric_operand(a, dim == 0 ? "vertcat" : "horzcat");
        if (!(a->shape.ndims() == 2 && a->shape.rows() == 0 && a->shape.cols() == 0)) parts.push_back(a);
    }
    mxArray* out;
    if (parts.empty()) {
        // With nothing left to join, the first operand still decides the class of the 0 by 0
        // result.
        out = create(all.empty() ? mxDOUBLE_CLASS : all[0]->cls, Shape(0, 0));
    } else {
        const Shape& s0 = parts[0]->shape;
        const std::size_t nd = std::max<std::size_t>(s0.ndims(), 2);
        std::vector<std::size_t> dims(nd);
        for (std::size_t d = 0; d < nd; ++d) dims[d] = s0[d];
        dims[dim] = 0;
        bool cx = false;
        for (mxArray* a : parts) {
            // Runs over the longer of the two dimension lists. A dimension the first part lacks
            // must be 1 here, so a 2x3x2 part cannot follow a 2x3 one.
            for (std::size_t d = 0; d < std::max(nd, a->shape.ndims()); ++d)
                if (d != dim && a->shape[d] != (d < nd ? dims[d] : 1))
                    raise(ErrorId::DimensionMismatch, "Dimensions of arrays being concatenated are not consistent.");
            dims[dim] += a->shape[dim];
            cx |= a->complex();
        }
        // Taken from parts, not all, so a 0x0 double beside logical operands leaves the result
        // logical.
        const mxClassID cls = concat_class(parts);
        const Shape shape(dims);
        out = create(cls, shape);
        // Must start as zeros: a real part beside a complex one writes nothing to its share of the
        // imaginary values.
        if (cx) out->im = Buffer::zeros(shape.numel());
        // Each operand gives a block per outer step; the blocks of one step
        // lie side by side in the result. An operand's blocks are copied on
        // the pool's threads.
        std::size_t outer = 1;
        for (std::size_t d = dim + 1; d < nd; ++d) outer *= dims[d];
        double* dst = out->re->data();
        double* dsti = cx ? out->im->data() : nullptr;
        if (shape.numel() == 0) outer = 0;  // nothing to copy, however many empty blocks (0 x 1e12)
        // Elements per outer step. A 2x3 above a 1x3 gives outer 3, step 3 and blocks of 2 and 1,
        // so column o of the second part lands at o * 3 + 2. A 2x3 beside a 2x1 gives outer 1,
        // step 8 and blocks of 6 and 2.
        const std::size_t step = outer ? shape.numel() / outer : 0;
        std::size_t first = 0;  // where the operand's block starts within a step
        for (mxArray* a : parts) {
            std::size_t block = a->shape[dim];
            for (std::size_t d = 0; d < dim; ++d) block *= a->shape[d];
            with_real_values(a, [&](const auto* values) {
                auto copy = [&](std::size_t o0, std::size_t o1) {
                    for (std::size_t o = o0; o < o1; ++o) {
                        const auto* src = values + o * block;
                        double* to = dst + o * step + first;
                        // The source elements need not be doubles, but the result's are. A plain
                        // copy is enough while the class stays the same; otherwise each value must
                        // first be brought into the result's class.
                        if (cls == a->cls) std::copy(src, src + block, to);
                        else
                            for (std::size_t k = 0; k < block; ++k) to[k] = convert_value(cls, src[k]);
                        if (dsti && a->im)
                            std::memcpy(dsti + o * step + first, a->imag_data() + o * block, block * sizeof(double));
                    }
                };
                // As a single item the block would form one grain and stay on the calling thread.
                // Cut by elements, a long one can be shared among threads.
                if (outer == 1 && dsti == nullptr && cls == a->cls) {
                    // One block: copied in ranges.
                    auto range = [&](std::size_t k0, std::size_t k1) {
                        std::copy(values + k0, values + k1, dst + first + k0);
                    };
                    parallel_for(block, 1, range);
                } else {
                    // Different outer steps write to separate stretches of the result, so the
                    // threads need no lock.
                    parallel_for(outer, block, copy);
                }
            });
            first += block;
        }
    }
    // Comes after the copies, which read the operands' values, and goes through all so that the
    // 0x0 operands left out of parts are consumed too.
    for (mxArray* a : all) consume(a);
    return out;
}

// Turns size arguments into dimensions. A single scalar n gives n by n, a single array gives one
// dimension per element, and several arguments give one dimension each.
std::vector<std::size_t> size_arguments(const std::vector<mxArray*>& args, const char* fn) {
    std::vector<std::size_t> dims;
    auto as_dim = [&](double v) {
        // NaN has to be caught first: it fails both comparisons below and would reach the cast.
        if (std::isnan(v)) raise(ErrorId::BadArgument, std::string("Size arguments of ") + fn + " must be numbers.");
        if (v >= 0x1p53) raise_out_of_memory();  // no array has a side this long
        // Negative sizes count as 0 and fractions are dropped, so -2 gives 0 and 3.7 gives 3.
        return v <= 0 ? std::size_t{0} : static_cast<std::size_t>(std::floor(v));
    };
    if (args.size() == 1) {
        const mxArray* a = numeric_operand(args[0], fn);
        if (a->numel() == 1) {
            const std::size_t n = as_dim(real_value(a, 0));
            dims = {n, n};
        } else {
            for (std::size_t i = 0; i < a->numel(); ++i) dims.push_back(as_dim(real_value(a, i)));
        }
    } else {
        for (mxArray* a : args) dims.push_back(as_dim(scalar_value(numeric_operand(a, fn), "A size argument")));
    }
    if (dims.empty()) dims = {1, 1};
    return dims;
}

}  // namespace

std::vector<std::size_t> size_from_arguments(const std::vector<mxArray*>& args, const char* fn) {
    return size_arguments(args, fn);
}

}  // namespace wd

using namespace wd;

extern "C" {

mxArray* mlfHorzcat(mxArray* a, ...) {
    va_list ap;
    va_start(ap, a);
    auto parts = gather(a, ap);
    // gather has already advanced ap, so all that may be done with it here is to end it.
    va_end(ap);
    return concatenate(parts, 1);
}

mxArray* mlfVertcat(mxArray* a, ...) {
    va_list ap;
    va_start(ap, a);
    auto parts = gather(a, ap);
    va_end(ap);
    return concatenate(parts, 0);
}

mxArray* mlfCtranspose(mxArray* a) {
    numeric_operand(a, "ctranspose");
    if (a->shape.ndims() > 2) raise(ErrorId::BadArgument, "Transpose on ND array is not defined.");
    const std::size_t r = a->shape.rows(), c = a->shape.cols();
    mxArray* out = create(a->cls, Shape(c, r));
    double* dst = out->re->data();
    with_real_values(a, [&](const auto* src) {
        // Storage is by columns: element (i, j) sits at i + j * r and moves to j + i * c. In a 2x3
        // operand, element (0, 1) goes from position 2 to position 1.
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t i = 0; i < r; ++i) dst[j + i * c] = src[i + j * r];
    });
    // The transpose is conjugating, hence the minus sign. The buffer may start uninitialized
    // because the loops write every element.
    if (a->complex()) {
        out->im = Buffer::uninitialized(r * c);
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t i = 0; i < r; ++i) out->im->data()[j + i * c] = -a->imag_data()[i + j * r];
    }
    consume(a);
    return out;
}

// Builds a square matrix from a vector or empty operand, or takes a diagonal out of a matrix as a
// column. A null k means the main diagonal.
mxArray* mlfDiag(mxArray* v, mxArray* k) {
    numeric_operand(v, "diag");
    const double kv = k ? scalar_value(numeric_operand(k, "diag"), "The diagonal offset") : 0;
    // Written as a negated test so that NaN is rejected along with infinities.
    if (!(std::fabs(kv) < 0x1p53)) raise(ErrorId::BadArgument, "The diagonal offset must be a finite number.");
    const long off = static_cast<long>(kv);
    const std::size_t shift = static_cast<std::size_t>(off < 0 ? -off : off);
    mxArray* out;
    if (v->shape.vector() || v->numel() == 0) {
        const std::size_t n = v->numel(), m = n + shift;
        out = create_zeros(v->cls, Shape(m, m));
        for (std::size_t i = 0; i < n; ++i) {
            // Positive offsets lie above the main diagonal, negative ones below. Two values with
            // offset 1 give m = 3 and go to (0, 1) and (1, 2), which are positions 3 and 7.
            const std::size_t r = off >= 0 ? i : i + shift, c = off >= 0 ? i + shift : i;
            out->re->data()[r + c * m] = real_value(v, i);
        }
    } else {
        const std::size_t rows = v->shape.rows(), cols = v->shape.cols();
        std::vector<double> d;
        for (std::size_t i = 0;; ++i) {
            const std::size_t r = off >= 0 ? i : i + shift, c = off >= 0 ? i + shift : i;
            // The only way out of the loop. An offset beyond the matrix stops at i = 0 and gives a
            // 0 by 1 result.
            if (r >= rows || c >= cols) break;
            d.push_back(real_value(v, r + c * rows));
        }
        out = create(v->cls, Shape(d.size(), 1));
        if (!d.empty()) std::memcpy(out->re->data(), d.data(), d.size() * sizeof(double));
    }
    consume(v);
    consume(k);
    return out;
}

mxArray* mlfZeros(mxArray* a, ...) {
    std::vector<mxArray*> args;
    if (a) {
        va_list ap;
        va_start(ap, a);
        args = gather(a, ap);
        va_end(ap);
    }
    // The sizes are read here, before the arguments are consumed. Without arguments the result is
    // 1 by 1.
    mxArray* out = create_zeros(mxDOUBLE_CLASS, Shape(size_from_arguments(args, "zeros")));
    for (mxArray* x : args) consume(x);
    return out;
}

mxArray* mclValueVarargout(void) { return nullptr; }

mxArray* mlfSize(mxArray* varargout_marker, mxArray* a, mxArray* dim) {
    (void)varargout_marker;
    if (!a) raise(ErrorId::UndefinedVariable, "Undefined value passed to 'size'.");
    // A copy, so the sizes do not depend on a once it is consumed. A marker counts as 0 by 0.
    const Shape s = is_marker(a) ? Shape(0, 0) : a->shape;
    mxArray* out;
    if (dim) {
        const double d = scalar_value(numeric_operand(dim, "size"), "The dimension argument of size");
        // The first test is negated to reject NaN; the second rejects fractions such as 2.5.
        if (!(d >= 1) || d != std::floor(d))
            raise(ErrorId::BadIndex, "Dimension argument must be a positive integer scalar.");
        out = create_scalar(static_cast<double>(s[static_cast<std::size_t>(d) - 1]));
    } else {
        out = create(mxDOUBLE_CLASS, Shape(1, s.ndims()));
        for (std::size_t d = 0; d < s.ndims(); ++d) out->re->data()[d] = static_cast<double>(s[d]);
    }
    consume(a);
    consume(dim);
    return out;
}

int mclLengthInt(mxArray* a) {
    if (!a) raise(ErrorId::UndefinedVariable, "Undefined value passed to 'length'.");
    std::size_t n = 0;
    // An array with no elements has length 0 whatever its other sides, so 0x5 gives 0 and not 5.
    if (!is_marker(a) && a->numel() > 0)
        for (std::size_t d : a->shape.dims()) n = std::max(n, d);
    consume(a);
    return static_cast<int>(n);
}

}  // extern "C"
