// padarray(A, PADSIZE [, PADVAL | METHOD] [, DIRECTION])
//
// Pads dimension d of A by PADSIZE(d) elements: with the constant PADVAL
// (0 when not given) or, by METHOD, with the nearest edge element
// ('replicate'), the mirror image including the edge ('symmetric') or the
// periodic continuation ('circular'). DIRECTION 'both' (the default) pads
// before and after, 'pre' and 'post' only one side. The result has the
// class of A; an empty A gives an array of PADVAL of the padded size.
#include <algorithm>
#include <string>
#include <vector>

#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"
#include "standin/runtime/threads.h"

namespace wd::functions {
namespace {

constexpr const char* kName = "padarray";
constexpr const char* kUsage = "padarray(A, PADSIZE, METHOD, DIRECTION), e.g. padarray(A, [1 1], 'replicate')";

enum class Method { Constant, Replicate, Symmetric, Circular };
enum class Direction { Both, Pre, Post };

struct Options {
    Method method = Method::Constant;
    double value = 0;
    Direction direction = Direction::Both;
};

Direction direction_of(std::string_view d) {
    return d == "pre" ? Direction::Pre : d == "post" ? Direction::Post : Direction::Both;
}

Options options(int nrhs, mxArray* prhs[]) {
    Options o;
    if (nrhs >= 3) {
        const mxArray* third = defined_input(kName, prhs, 3);
        if (is_text(third)) {
            const std::string_view m = match_option(kName, to_string(third), "padding method or direction",
                                                    {"replicate", "symmetric", "circular", "both", "pre", "post"});
            if (m == "replicate") o.method = Method::Replicate;
            else if (m == "symmetric") o.method = Method::Symmetric;
            else if (m == "circular") o.method = Method::Circular;
            else if (nrhs == 3) o.direction = direction_of(m);
            else
                raise(ErrorId::BadArgument, "padarray: input 3 names the direction '" + std::string(m) +
                                                "', which goes last; give the method or PADVAL as input 3.");
        } else {
            if (!is_numeric(third->cls) || third->numel() != 1 || third->complex())
                raise(ErrorId::BadArgument, "padarray: PADVAL (input 3) must be a real scalar or one of " +
                                                std::string("'replicate', 'symmetric', 'circular'; it is a ") +
                                                describe(third) + ".");
            o.value = real_value(third, 0);
        }
    }
    if (nrhs >= 4)
        o.direction = direction_of(
            match_option(kName, text_input(kName, prhs, 4, "DIRECTION"), "direction", {"both", "pre", "post"}));
    return o;
}

// Source index of output position o (0-based) along a dimension of n
// elements padded by `before`; -1 for the constant.
long source_index(long o, long before, long n, Method m) {
    const long i = o - before;
    if (i >= 0 && i < n) return i;
    switch (m) {
        case Method::Constant: return -1;
        case Method::Replicate: return std::clamp(i, 0L, n - 1);
        case Method::Circular: return ((i % n) + n) % n;
        case Method::Symmetric: {
            const long period = 2 * n;
            const long k = ((i % period) + period) % period;
            return k < n ? k : period - 1 - k;
        }
    }
    return -1;
}

}  // namespace

void padarray(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts(kName, kUsage, nlhs, 1, nrhs, 2, 4);
    const mxArray* a = array_input(kName, prhs, 1, "A");
    const std::vector<std::size_t> pad = counts_input(kName, defined_input(kName, prhs, 2), "PADSIZE (input 2)");
    const Options o = options(nrhs, prhs);
    const double fill = convert_value(a->cls, o.value);

    const std::size_t nd = std::max(a->shape.ndims(), pad.size());
    std::vector<std::size_t> in(nd), out(nd), before(nd);
    for (std::size_t d = 0; d < nd; ++d) {
        const std::size_t p = d < pad.size() ? pad[d] : 0;
        in[d] = a->shape[d];
        before[d] = o.direction == Direction::Post ? 0 : p;
        out[d] = in[d] + (o.direction == Direction::Both ? 2 * p : p);
    }
    // An empty array has no edge to copy: every method pads it with PADVAL.
    const Method method = a->numel() == 0 ? Method::Constant : o.method;

    Held r(create(a->cls, Shape(out)));
    if (a->complex()) r->make_complex();
    const std::size_t total = r->numel();
    if (total == 0) return hand_over(plhs, std::move(r));

    // Per dimension: the source offset (index times stride) of each output
    // position, or -1 where the constant goes.
    std::vector<std::vector<long>> map(nd);
    std::size_t stride = 1;
    for (std::size_t d = 0; d < nd; ++d) {
        map[d].resize(out[d]);
        for (std::size_t k = 0; k < out[d]; ++k) {
            const long s =
                source_index(static_cast<long>(k), static_cast<long>(before[d]), static_cast<long>(in[d]), method);
            map[d][k] = s < 0 ? -1 : s * static_cast<long>(stride);
        }
        stride *= in[d];
    }

    const RealDoubles values(a);
    const double* re = a->numel() ? values.get() : nullptr;
    const double* im = a->numel() ? a->imag_data() : nullptr;
    double* ore = r->re->data();
    double* oim = r->complex() ? r->im->data() : nullptr;
    // Columns of the result (runs along the first dimension) on the pool's
    // threads, each element from its own source.
    const std::size_t column = out[0], columns = total / out[0];
    auto fill_columns = [&](std::size_t first, std::size_t last) {
        std::vector<std::size_t> sub(nd, 0);
        for (std::size_t d = 1, rest = first; d < nd; ++d) {
            sub[d] = rest % out[d];
            rest /= out[d];
        }
        for (std::size_t i = first * column, end = last * column; i < end; ++i) {
            long src = 0;
            for (std::size_t d = 0; d < nd && src >= 0; ++d) src = map[d][sub[d]] < 0 ? -1 : src + map[d][sub[d]];
            if (src < 0) {
                ore[i] = fill;
                if (oim) oim[i] = 0;
            } else {
                ore[i] = re[src];
                if (oim) oim[i] = im[src];
            }
            for (std::size_t d = 0; d < nd && ++sub[d] == out[d]; ++d) sub[d] = 0;
        }
    };
    parallel_for(columns, column * nd, fill_columns);

    hand_over(plhs, std::move(r));
}

}  // namespace wd::functions
