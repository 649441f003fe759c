/*
 * Computes conv2 by visiting the non-zero kernel elements only. The entry point picks the image
 * and the kernel, turns the kernel into a list of taps and the shape option into a region (output
 * size plus offsets), and lets apply run the real and imaginary parts through convolve_region.
 * That routine works on output columns in parallel and fuses up to eight taps into one pass where
 * their row ranges overlap. The two-vector form makes two such passes through a temporary array.
 */
#include "standin/runtime/convolution.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "host/runtime.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/threads.h"

namespace wd {

// The order of this list is the order in which products are summed later, so changing it can
// change the rounding of results. A NaN tap compares unequal to 0 and is kept.
std::vector<Tap> nonzero_taps(const double* kernel, std::size_t rows, std::size_t cols) {
    std::vector<Tap> taps;
    for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i)
            if (kernel[i + j * rows] != 0) taps.push_back({i, j, kernel[i + j * rows]});
    return taps;
}

namespace {

// Also the size of the dispatch table in add_taps_n: one instance of add_taps is built for each
// count from 1 to 8.
constexpr std::size_t max_fused_taps = 8;

// o[k] = 0 + v[0] * s[0][k] + v[1] * s[1][k] + ...: per element the same
// additions in the same order as one pass per tap over zeros, with the sum in
// a register.
template <std::size_t T>
void add_taps(double* __restrict o, const double* const* s, const double* v, long len) {
    // Local copies, so that the inner loop does not go back through s and v for each element.
    const double* p[T];
    double w[T];
    for (std::size_t t = 0; t < T; ++t) {
        p[t] = s[t];
        w[t] = v[t];
    }
#pragma GCC ivdep
    for (long k = 0; k < len; ++k) {
        double acc = 0.0;
        for (std::size_t t = 0; t < T; ++t) acc += w[t] * p[t][k];
        o[k] = acc;
    }
}

// Turns a run-time tap count into a call of the matching template instance: n = 3 picks table[2],
// which is add_taps<3>. n must lie between 1 and the length of the sequence; the caller's fused
// test ensures it.
template <std::size_t... I>
void add_taps_n(std::size_t n, double* o, const double* const* s, const double* v, long len,
                std::index_sequence<I...>) {
    using Fn = void (*)(double*, const double* const*, const double*, long);
    static constexpr Fn table[] = {add_taps<I + 1>...};
    table[n - 1](o, s, v, len);
}

}  // namespace

void convolve_region(const double* a, std::size_t ra, std::size_t ca, const std::vector<Tap>& taps, double* out,
                     std::size_t out_rows, std::size_t out_cols, std::size_t row_offset, std::size_t col_offset) {
    // Per tap: the shift from output to source and the output rows it reaches.
    struct Shifted {
        // Output row k reads source row k + shift_r, which is inside the source for k in [m0, m1).
        long shift_r, shift_c, m0, m1;
        double value;
    };
    std::vector<Shifted> shifted;
    for (const Tap& t : taps) {
        // Signed arithmetic, because shifts go below zero. With ra = 5, 7 output rows, offset 0
        // and a tap in row 2, shift_r is -2, m0 is 2 and m1 is min(7, 5 + 2) = 7: output rows 2 to
        // 6 read source rows 0 to 4.
        const long shift_r = static_cast<long>(row_offset) - static_cast<long>(t.row);
        const long shift_c = static_cast<long>(col_offset) - static_cast<long>(t.col);
        const long m0 = std::max<long>(0, -shift_r);
        const long m1 = std::min<long>(static_cast<long>(out_rows), static_cast<long>(ra) - shift_r);
        // A tap that reaches no output row is dropped here, so the column loop never meets an
        // empty range.
        if (m0 < m1) shifted.push_back({shift_r, shift_c, m0, m1, t.value});
    }
    const long source_columns = static_cast<long>(ca);
    // Output columns are independent; within one, the taps are added in order.
    // Rows that every tap of the column reaches take all taps in one pass.
    parallel_for(
        out_cols, out_rows * std::max<std::size_t>(shifted.size(), 1), [&](std::size_t first, std::size_t last) {
            struct Active {
                const double* source;  // the source column
                long shift_r, m0, m1;
                double value;
            };
            std::vector<Active> active;
            active.reserve(shifted.size());
            // Scratch space belongs to one chunk of columns: threads share nothing but the input
            // and the taps, and the columns of a chunk reuse it.
            std::vector<const double*> starts(shifted.size());
            std::vector<double> values(shifted.size());
            for (long n = static_cast<long>(first); n < static_cast<long>(last); ++n) {
                double* column = out + static_cast<std::size_t>(n) * out_rows;
                active.clear();
                long common0 = 0, common1 = static_cast<long>(out_rows);
                for (const Shifted& t : shifted) {
                    const long source = n + t.shift_c;
                    // Outside the source the input counts as 0, so the tap adds nothing to this
                    // column.
                    if (source < 0 || source >= source_columns) continue;
                    active.push_back({a + static_cast<std::size_t>(source) * ra, t.shift_r, t.m0, t.m1, t.value});
                    // Narrows to the rows all active taps reach. Ranges [0, 5) and [2, 7) leave
                    // [2, 5) for the fused pass; rows 0, 1, 5 and 6 go tap by tap.
                    common0 = std::max(common0, t.m0);
                    common1 = std::min(common1, t.m1);
                }
                const bool fused = !active.empty() && common0 < common1 && active.size() <= max_fused_taps;
                // An empty common range at 0 makes the second fill and the second loop below cover
                // the whole column.
                if (!fused) common0 = common1 = 0;
                // Rows outside the common ones from zeros, tap by tap.
                std::fill(column, column + common0, 0.0);
                std::fill(column + common1, column + out_rows, 0.0);
                for (const Active& t : active) {
                    const double v = t.value;
                    for (long k = t.m0, end = std::min(t.m1, common0); k < end; ++k)
                        column[k] += v * t.source[k + t.shift_r];
                    for (long k = std::max(t.m0, common1); k < t.m1; ++k) column[k] += v * t.source[k + t.shift_r];
                }
                if (!fused) continue;
                for (std::size_t i = 0; i < active.size(); ++i) {
                    // Not before the start of the column: common0 is at least this tap's m0, which
                    // is at least -shift_r.
                    starts[i] = active[i].source + (common0 + active[i].shift_r);
                    values[i] = active[i].value;
                }
                add_taps_n(active.size(), column + common0, starts.data(), values.data(), common1 - common0,
                           std::make_index_sequence<max_fused_taps>{});
            }
        });
}

namespace {

const mxArray* real_plane(const mxArray* a, const char* what) {
    numeric_operand(a, "conv2");
    if (a->shape.ndims() > 2) raise(ErrorId::BadArgument, std::string("conv2: ") + what + " must be 2-D.");
    return a;
}

enum class Mode { Full, Same, Valid };

Mode shape_option(const mxArray* s) {
    const std::string text = to_string(s);
    if (text == "full") return Mode::Full;
    if (text == "same") return Mode::Same;
    if (text == "valid") return Mode::Valid;
    raise(ErrorId::BadArgument, "Unknown shape parameter '" + text + "'; use 'full', 'same' or 'valid'.");
}

struct Region {
    std::size_t rows, cols, row_offset, col_offset;
};

// For a 5 x 5 image and a 3 x 3 kernel, full gives 7 x 7 at offset 0, same gives 5 x 5 at offset
// 1, and valid gives 3 x 3 at offset 2. With an empty operand, same keeps the size of A and the
// others give 0 x 0.
Region region(Mode mode, std::size_t ra, std::size_t ca, std::size_t kr, std::size_t kc) {
    if (ra == 0 || ca == 0 || kr == 0 || kc == 0) {
        if (mode == Mode::Same) return {ra, ca, 0, 0};
        return {0, 0, 0, 0};
    }
    switch (mode) {
        case Mode::Full: return {ra + kr - 1, ca + kc - 1, 0, 0};
        case Mode::Same: return {ra, ca, kr / 2, kc / 2};
        // The sizes are unsigned, so a kernel larger than the image must be caught before the
        // subtraction wraps.
        case Mode::Valid: return {ra >= kr ? ra - kr + 1 : 0, ca >= kc ? ca - kc + 1 : 0, kr - 1, kc - 1};
    }
    return {0, 0, 0, 0};
}

// Convolves each part (real, imaginary) of a with the taps into out.
mxArray* apply(const mxArray* a, const std::vector<Tap>& taps, const Region& r) {
    mxArray* out = create(mxDOUBLE_CLASS, Shape(r.rows, r.cols));
    const std::size_t ra = a->shape.rows(), ca = a->shape.cols();
    auto part = [&](const double* from, double* to) {
        if (a->numel()) convolve_region(from, ra, ca, taps, to, r.rows, r.cols, r.row_offset, r.col_offset);
        else std::fill(to, to + out->numel(), 0.0);
    };
    if (out->numel()) part(RealDoubles(a).get(), out->re->data());
    if (a->complex()) {
        // Needs no zeros first, since convolve_region writes every element.
        out->im = Buffer::uninitialized(out->numel());
        if (out->numel()) part(a->imag_data(), out->im->data());
        out->drop_zero_imag();
    }
    return out;
}

// Only the image may be complex: taps hold a single real value.
void require_real_kernel(const mxArray* k) {
    if (k->complex()) raise(ErrorId::BadArgument, "conv2: complex kernels are not supported by this host.");
}

}  // namespace
}  // namespace wd

using namespace wd;

// The class of the third argument decides the form: text is a shape name, anything else is the
// matrix of the separable form. The operands are read until the result is complete, so they are
// consumed last.
extern "C" mxArray* mlfConv2(mxArray* a, mxArray* b, mxArray* c, mxArray* d) {
    // conv2(A, B [, shape]) or conv2(u, v, A [, shape]).
    const bool separable = c && c->cls != mxCHAR_CLASS;
    mxArray* shape_arg = separable ? d : c;
    const Mode mode = shape_arg ? shape_option(shape_arg) : Mode::Full;
    mxArray* out;
    if (!separable) {
        real_plane(a, "the first input");
        real_plane(b, "the kernel");
        // Convolution commutes: the smaller operand serves as the kernel (the
        // filter, whichever side it is passed on); the region stays that of A.
        const bool swap = a->numel() < b->numel();
        const mxArray* image = swap ? b : a;
        const mxArray* kernel = swap ? a : b;
        require_real_kernel(kernel);
        const auto taps = nonzero_taps(RealDoubles(kernel).get(), kernel->shape.rows(), kernel->shape.cols());
        // Uses a and b unswapped. For a 2 x 2 A and a 3 x 3 B with 'same', B becomes the image,
        // yet the output is 2 x 2 at offset 1.
        Region r = region(mode, a->shape.rows(), a->shape.cols(), b->shape.rows(), b->shape.cols());
        out = apply(image, taps, r);
    } else {
        // Each column of A with u, then each row of the result with v.
        real_plane(a, "u");
        real_plane(b, "v");
        real_plane(c, "A");
        require_real_kernel(a);
        require_real_kernel(b);
        // Only the lengths count, so u and v may each be given as a row or a column.
        const std::size_t lu = a->numel(), lv = b->numel();
        const auto col_taps = nonzero_taps(RealDoubles(a).get(), lu, 1);
        const auto row_taps = nonzero_taps(RealDoubles(b).get(), 1, lv);
        const Region full = region(mode, c->shape.rows(), c->shape.cols(), lu, lv);
        // The first pass settles the rows and leaves the columns alone. For a 4 x 5 A, u of length
        // 3 and v of length 2, full gives 6 x 5 here and 6 x 6 after the second pass.
        const Region rows_pass{full.rows, c->shape.cols(), full.row_offset, 0};
        mxArray* tmp = apply(c, col_taps, rows_pass);
        out = apply(tmp, row_taps, Region{full.rows, full.cols, 0, full.col_offset});
        destroy(tmp);
    }
    consume(a);
    consume(b);
    consume(c);
    consume(d);
    return out;
}
