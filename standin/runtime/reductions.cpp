// sum, max and min.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/runtime.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/threads.h"

namespace wd {
namespace {

// The dimension a reduction runs along when none is given: the first one
// that is not a singleton.
std::size_t default_dim(const Shape& s) {
    if (s.ndims() == 2 && s.rows() == 0 && s.cols() == 0) return 0;
    for (std::size_t d = 0; d < s.ndims(); ++d)
        if (s[d] != 1) return d;
    return 0;
}

std::size_t dim_argument(mxArray* dim, const Shape& s) {
    if (!dim) return default_dim(s);
    const double d = scalar_value(numeric_operand(dim, "dim"), "The dimension argument");
    if (!(d >= 1) || d != std::floor(d))
        raise(ErrorId::BadIndex, "Dimension argument must be a positive integer scalar.");
    return static_cast<std::size_t>(d) - 1;
}

// Splits the array around dimension d: outer blocks of n values strided by inner.
struct Layout {
    std::size_t inner = 1, n = 1, outer = 1;
    Shape result;
};

Layout layout(const Shape& s, std::size_t d) {
    Layout l;
    std::vector<std::size_t> dims = s.dims();
    if (d >= dims.size()) dims.resize(d + 1, 1);
    for (std::size_t k = 0; k < d; ++k) l.inner *= dims[k];
    l.n = dims[d];
    for (std::size_t k = d + 1; k < dims.size(); ++k) l.outer *= dims[k];
    dims[d] = 1;
    // sum([]) is 0 and max([]) is []: an empty 0x0 keeps one row of results.
    l.result = Shape(dims);
    return l;
}

// Integer sums stay in their class.
void in_class(mxArray* out, mxClassID cls) {
    if (cls != mxUINT8_CLASS) return;
    double* p = out->re->data();
    for (std::size_t i = 0; i < out->numel(); ++i) p[i] = convert_value(mxUINT8_CLASS, p[i]);
    out->cls = mxUINT8_CLASS;
}

// The sum along the first dimension of an element-wise result not yet
// computed: its values are computed a block at a time and added as they
// come, each total in the order of its elements, as over the stored values.
// Null, with a left as it was, when a is complex or turns out complex (a log
// or sqrt meets a negative value).
// The values of a part are computed on the pool's threads, a grain each,
// and then added on the calling thread in their order: the same total as one
// running sum over the elements.
mxArray* sum_pending(mxArray* a, const Layout& l) {
    mxArray* out = create_zeros(mxDOUBLE_CLASS, l.result);
    double* dst = out->re->data();
    constexpr std::size_t part = std::size_t{1} << 16, grain = 1024, cost = 16;
    const std::size_t n = a->numel();
    std::vector<double> values(std::min(part, n));
    std::size_t o = 0, k = 0;  // the total and the element of it that the next value belongs to
    double acc = 0;
    for (std::size_t first = 0; first < n; first += part) {
        const std::size_t len = std::min(part, n - first);
        std::atomic<bool> whole{true};
        auto compute = [&](std::size_t b, std::size_t e) {
            if (whole.load(std::memory_order_relaxed) &&
                !expression::evaluate_range(a, first + b, first + e, values.data() + b))
                whole.store(false, std::memory_order_relaxed);
        };
        parallel_ranges(len, grain, cost, RangeBody(compute));
        if (!whole.load()) {
            destroy(out);
            return nullptr;
        }
        for (std::size_t i = 0; i < len; ++i) {
            acc += values[i];
            if (++k == l.n) dst[o++] = acc, acc = 0, k = 0;
        }
    }
    in_class(out, a->cls);
    consume(a);
    return out;
}

mxArray* sum(mxArray* a, mxArray* dim) {
    checked_operand(a, "sum");
    if (expression::is_pending(a) && a->temporary()) {
        const std::size_t d = dim_argument(dim, a->shape);
        const Layout l = layout(a->shape, d);
        if (l.inner == 1 && l.n > 0) {
            if (mxArray* out = sum_pending(a, l)) {
                consume(dim);
                return out;
            }
        }
    }
    numeric_operand(a, "sum");
    const std::size_t d = dim_argument(dim, a->shape);
    Layout l = layout(a->shape, d);
    const Shape& s = a->shape;
    if (!dim && s.ndims() == 2 && s.rows() == 0 && s.cols() == 0) l.result = Shape(1, 1);  // sum([]) is 0
    mxArray* out = create_zeros(mxDOUBLE_CLASS, l.result);
    if (a->complex()) out->im = Buffer::zeros(out->numel());
    auto add = [&](const auto* src, double* dst) {
        for (std::size_t o = 0; o < l.outer; ++o) {
            double* acc = dst + o * l.inner;
            for (std::size_t k = 0; k < l.n; ++k) {
                const auto* col = src + (o * l.n + k) * l.inner;
                for (std::size_t i = 0; i < l.inner; ++i) acc[i] += col[i];
            }
        }
    };
    with_real_values(a, [&](const auto* src) { add(src, out->re->data()); });
    if (a->complex()) add(a->imag_data(), out->im->data());
    in_class(out, a->cls);
    out->drop_zero_imag();
    consume(a);
    consume(dim);
    return out;
}

// max/min along a dimension; NaN is skipped unless all values are NaN. The
// index is that of the first extreme value.
mxArray* extreme(bool want_max, mxArray** index_place, mxArray* a, mxArray* b, mxArray* dim) {
    const char* name = want_max ? "max" : "min";
    numeric_operand(a, name);
    auto better = [want_max](double x, double y) { return want_max ? x > y : x < y; };
    if (b && !(b->numel() == 0 && !b->colon)) {
        // Element-wise form max(a, b).
        numeric_operand(b, name);
        if (index_place)
            raise(ErrorId::BadArgument,
                  std::string(name) + " with two matrices to compare and two output arguments is not supported.");
        if (!(a->shape == b->shape) && a->numel() != 1 && b->numel() != 1)
            raise(ErrorId::DimensionMismatch, "Matrix dimensions must agree.");
        const Shape s = a->numel() == 1 ? b->shape : a->shape;
        const mxClassID cls = (a->cls == mxUINT8_CLASS || b->cls == mxUINT8_CLASS) ? mxUINT8_CLASS : mxDOUBLE_CLASS;
        mxArray* out = create(cls, s);
        const std::size_t n = s.numel(), na = a->numel(), nb = b->numel();
        double* o = out->re->data();
        with_real_values(a, [&](const auto* pa) {
            with_real_values(b, [&](const auto* pb) {
                for (std::size_t i = 0; i < n; ++i) {
                    const double x = pa[na == 1 ? 0 : i], y = pb[nb == 1 ? 0 : i];
                    double r = std::isnan(x) ? y : std::isnan(y) ? x : (better(y, x) ? y : x);
                    o[i] = cls == mxUINT8_CLASS ? convert_value(cls, r) : r;
                }
            });
        });
        consume(a);
        consume(b);
        consume(dim);
        return out;
    }
    const std::size_t d = dim_argument(dim, a->shape);
    Layout l = layout(a->shape, d);
    if (a->numel() == 0) l.result = Shape(0, 0);
    mxArray* out = create(a->cls == mxLOGICAL_CLASS || a->cls == mxCHAR_CLASS ? mxDOUBLE_CLASS : a->cls, l.result);
    mxArray* idx = index_place ? create(mxDOUBLE_CLASS, l.result) : nullptr;
    double* const values = out->re->data();
    double* const places = idx ? idx->re->data() : nullptr;
    // Each result on its own, in the order of its elements: the results on
    // the pool's threads, a slab of them at a time.
    if (a->numel() > 0)
        with_real_values(a, [&](const auto* src) {
            auto slabs = [&](std::size_t first, std::size_t last) {
                for (std::size_t o = first; o < last; ++o)
                    for (std::size_t i = 0; i < l.inner; ++i) {
                        double best = NAN;
                        std::size_t at = 0;
                        for (std::size_t k = 0; k < l.n; ++k) {
                            const double v = src[(o * l.n + k) * l.inner + i];
                            if (std::isnan(v)) continue;
                            if (std::isnan(best) || better(v, best)) best = v, at = k;
                        }
                        values[o * l.inner + i] = best;
                        if (places) places[o * l.inner + i] = static_cast<double>(at + 1);
                    }
            };
            parallel_for(l.outer, l.n * l.inner, slabs);
        });
    if (index_place) mclCopyOutputArg(index_place, idx);
    consume(a);
    consume(b);
    consume(dim);
    return out;
}

}  // namespace
}  // namespace wd

extern "C" {

mxArray* mlfSum(mxArray* a, mxArray* dim) { return wd::sum(a, dim); }
mxArray* mlfMax(mxArray** index_place, mxArray* a, mxArray* b, mxArray* dim) {
    return wd::extreme(true, index_place, a, b, dim);
}
mxArray* mlfMin(mxArray** index_place, mxArray* a, mxArray* b, mxArray* dim) {
    return wd::extreme(false, index_place, a, b, dim);
}

}  // extern "C"
