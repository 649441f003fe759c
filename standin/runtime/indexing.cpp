// Indexing by scalar, range, colon and logical mask; assignment that grows
// the array with zeros.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "host/runtime.h"
#include "standin/runtime/assignment_observer.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/loops.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/threads.h"

namespace wd {
namespace {

// One subscript, resolved to 0-based positions.
struct Index {
    bool colon = false;
    bool logical = false;
    std::vector<std::size_t> pos;
    const mxArray* source = nullptr;

    std::size_t count(std::size_t extent) const { return colon ? extent : pos.size(); }
    std::size_t at(std::size_t k) const { return colon ? k : pos[k]; }
    std::size_t needed_extent(std::size_t extent) const {
        if (colon) return extent;
        std::size_t m = 0;
        for (std::size_t p : pos) m = std::max(m, p + 1);
        return m;
    }
    // True when positions k..k+n are consecutive, so a block copy serves.
    bool consecutive() const {
        if (colon) return true;
        for (std::size_t k = 1; k < pos.size(); ++k)
            if (pos[k] != pos[0] + k) return false;
        return true;
    }
};

// Elements of a pending mask computed at once.
constexpr std::size_t mask_part = std::size_t{1} << 16;

[[noreturn]] void index_exceeds() { raise(ErrorId::IndexOutOfRange, "Index exceeds matrix dimensions."); }

Index resolve(const mxArray* idx) {
    Index r;
    r.source = idx;
    if (!idx) raise(ErrorId::UndefinedVariable, "Undefined index value.");
    if (idx->colon) {
        r.colon = true;
        return r;
    }
    if (is_marker(idx) || !is_numeric(idx->cls))
        raise(ErrorId::BadIndex, "Subscript indices must either be real positive integers or logicals.");
    const std::size_t n = idx->numel();
    if (idx->cls == mxLOGICAL_CLASS && expression::is_pending(idx)) {
        // A pending mask (x(x < 0) = 0) is computed a part at a time, only
        // to find its true positions.
        r.logical = true;
        bool whole = true;
        for (std::size_t start = 0; whole && start < n; start += mask_part) {
            const std::size_t len = std::min(mask_part, n - start);
            mxArray* view = expression::rebase(idx, start, Shape(len, 1));
            whole = view != nullptr;
            if (!view) break;
            const Owned part = hold(view);
            with_real_values(part.get(), [&](const auto* p) {
                for (std::size_t i = 0; i < len; ++i)
                    if (p[i] != 0) r.pos.push_back(start + i);
            });
        }
        if (whole) return r;
        r.pos.clear();  // computed whole below
    }
    if (idx->cls == mxLOGICAL_CLASS) {
        r.logical = true;
        with_real_values(idx, [&](const auto* p) {
            for (std::size_t i = 0; i < n; ++i)
                if (p[i] != 0) r.pos.push_back(i);
        });
        return r;
    }
    r.pos.resize(n);
    with_real_values(idx, [&](const auto* p) {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = p[i];
            if (!(v >= 1) || v != std::floor(v))
                raise(ErrorId::BadIndex, "Subscript indices must either be real positive integers or logicals.");
            if (v >= 0x1p53) index_exceeds();  // beyond any array
            r.pos[i] = static_cast<std::size_t>(v) - 1;
        }
    });
    return r;
}

// Extents seen by n subscripts: the last one spans all remaining dimensions.
std::vector<std::size_t> extents(const Shape& s, std::size_t n) {
    std::vector<std::size_t> e(n, 1);
    for (std::size_t d = 0; d < n; ++d) e[d] = s[d];
    for (std::size_t d = n; d < s.ndims(); ++d) e[n - 1] *= s[d];
    return e;
}

// Offset in the source (or target) of column j of the indexed block: the
// subscripts 2.. of column j, in column-major order, through their strides.
std::size_t column_base(const std::vector<Index>& ix, const std::vector<std::size_t>& counts,
                        const std::vector<std::size_t>& stride, std::size_t j) {
    std::size_t base = 0;
    for (std::size_t d = 1; d < ix.size(); ++d) {
        base += ix[d].at(j % counts[d]) * stride[d];
        j /= counts[d];
    }
    return base;
}

// Results of fewer values are copied rather than shared.
constexpr std::size_t min_view = 1024;

// Whether the subscripts select one consecutive run of the source (whole
// leading dimensions, then a range, then single positions: x(:,:,k),
// x(:,:,a:b), x(:,j)), and its offset.
bool contiguous_block(const std::vector<Index>& ix, const std::vector<std::size_t>& ext,
                      const std::vector<std::size_t>& counts, std::size_t& offset) {
    std::size_t total = 1;
    for (std::size_t c : counts) total *= c;
    if (total < min_view) return false;
    std::size_t d = 0;
    auto first = [&](std::size_t k) { return ix[k].colon ? std::size_t{0} : ix[k].pos[0]; };
    while (d + 1 < ix.size() && counts[d] == ext[d] && ix[d].consecutive() && first(d) == 0) ++d;
    if (!ix[d].consecutive()) return false;
    for (std::size_t k = d + 1; k < ix.size(); ++k)
        if (counts[k] != 1) return false;
    offset = 0;
    std::size_t stride = 1;
    for (std::size_t k = 0; k < ix.size(); ++k) {
        offset += first(k) * stride;
        stride *= ext[k];
    }
    return true;
}

void release_indices(std::vector<mxArray*>& idx) {
    for (mxArray* i : idx) consume(i);
}

// A result of `count` values read from a: kept as bytes when a's are and the
// result is large, else doubles.
mxArray* create_like(const mxArray* a, const Shape& shape) {
    if (a->re->bytes() && shape.numel() >= expression::fuse_threshold) return create_bytes(a->cls, shape);
    return create(a->cls, shape);
}

// f(p) with p where out's real values go: doubles or bytes.
template <class F>
void with_destination(mxArray* out, F&& f) {
    if (std::uint8_t* bytes = out->re->bytes()) f(bytes);
    else f(out->re->data());
}

mxArray* reference(mxArray* a, std::vector<mxArray*> idx) {
    checked_operand(a, "subsref");
    std::vector<Index> ix;
    for (mxArray* i : idx) ix.push_back(resolve(i));
    // A run of consecutive values: a view of them, and of a pending value a
    // pending part.
    auto view = [&](const Shape& shape, std::size_t offset) {
        mxArray* out = expression::rebase(a, offset, shape);
        if (!out) out = create_view(a, shape, offset);
        release_indices(idx);
        consume(a);
        return out;
    };
    mxArray* out;
    if (ix.size() == 1) {
        const Index& i = ix[0];
        const std::size_t n = a->numel();
        const std::size_t count = i.count(n);
        for (std::size_t k = 0; !i.colon && k < count; ++k)
            if (i.pos[k] >= n) index_exceeds();
        Shape shape;
        const Shape& as = a->shape;
        const bool a_vector = as.ndims() == 2 && (as.rows() == 1 || as.cols() == 1);
        if (i.colon) shape = Shape(count, 1);
        else if (i.logical)
            shape =
                (as.ndims() == 2 && as.rows() == 1 && i.source->shape.rows() == 1) ? Shape(1, count) : Shape(count, 1);
        else if (a_vector && i.source->shape.vector()) shape = as.rows() == 1 ? Shape(1, count) : Shape(count, 1);
        else shape = i.source->shape;
        if (count >= min_view && i.consecutive()) return view(shape, i.colon ? 0 : i.pos[0]);
        expression::evaluate(a);
        const bool cx = a->complex();
        out = create_like(a, shape);
        if (cx) out->im = Buffer::uninitialized(count);
        with_real_values(a, [&](const auto* src) {
            with_destination(out, [&](auto* dst) {
                if (i.consecutive()) {
                    const std::size_t first = i.colon ? 0 : (count ? i.pos[0] : 0);
                    std::copy(src + first, src + first + count, dst);
                } else {
                    using To = std::remove_pointer_t<decltype(dst)>;
                    for (std::size_t k = 0; k < count; ++k) dst[k] = static_cast<To>(src[i.pos[k]]);
                }
            });
        });
        if (cx) {
            const double* srci = a->imag_data();
            double* dsti = out->im->data();
            for (std::size_t k = 0; k < count; ++k) dsti[k] = srci[i.colon ? k : i.pos[k]];
        }
    } else {
        const auto ext = extents(a->shape, ix.size());
        std::vector<std::size_t> counts(ix.size());
        for (std::size_t d = 0; d < ix.size(); ++d) {
            counts[d] = ix[d].count(ext[d]);
            for (std::size_t k = 0; !ix[d].colon && k < counts[d]; ++k)
                if (ix[d].pos[k] >= ext[d]) index_exceeds();
        }
        std::size_t offset = 0;
        if (contiguous_block(ix, ext, counts, offset)) return view(Shape(counts), offset);
        expression::evaluate(a);
        const bool cx = a->complex();
        out = create_like(a, Shape(counts));
        if (cx) out->im = Buffer::uninitialized(out->numel());
        const std::size_t total = out->numel();
        if (total) {
            // Strides of the source over the subscript extents.
            std::vector<std::size_t> stride(ix.size(), 1);
            for (std::size_t d = 1; d < ix.size(); ++d) stride[d] = stride[d - 1] * ext[d - 1];
            const std::size_t inner = counts[0];
            const bool block = ix[0].consecutive();
            // Each column of the result is read independently of the others.
            auto columns = [&](const auto* src, auto* dst) {
                parallel_for(total / inner, inner, [&](std::size_t first, std::size_t last) {
                    for (std::size_t j = first; j < last; ++j) {
                        const std::size_t base = column_base(ix, counts, stride, j);
                        const std::size_t done = j * inner;
                        if (block) {
                            const std::size_t from = base + ix[0].at(0);
                            std::copy(src + from, src + from + inner, dst + done);
                        } else {
                            using To = std::remove_pointer_t<decltype(dst)>;
                            for (std::size_t r = 0; r < inner; ++r)
                                dst[done + r] = static_cast<To>(src[base + ix[0].at(r)]);
                        }
                    }
                });
            };
            with_real_values(a, [&](const auto* src) { with_destination(out, [&](auto* dst) { columns(src, dst); }); });
            if (cx) columns(a->imag_data(), out->im->data());
        }
    }
    release_indices(idx);
    consume(a);
    return out;
}

// Whether growing from one shape to the other appends along the last
// dimension, which keeps every old offset.
bool appends(const Shape& from, const Shape& to) {
    bool only_last = from.ndims() <= to.ndims();
    for (std::size_t d = 0; only_last && d + 1 < to.ndims(); ++d) only_last = from[d] == to[d];
    return only_last;
}

// Grows t to a larger shape, old contents kept and new elements zero; when
// it appends and the caller writes every new real value (written_whole),
// those are not zeroed first.
void grow(mxArray* t, const Shape& to, bool written_whole = false) {
    const Shape& from = t->shape;
    if (appends(from, to)) {
        t->writable_real();
        t->re->resize_zeroed(to.numel(), !written_whole);
        if (t->im) {
            t->writable_imag();
            t->im->resize_zeroed(to.numel());
        }
        t->shape = to;
        return;
    }
    auto regrid = [&](const std::shared_ptr<Buffer>& old) {
        auto fresh = Buffer::zeros(to.numel());
        const std::size_t rows = from[0];
        const std::size_t columns = from.numel() / std::max<std::size_t>(rows, 1);
        for (std::size_t c = 0; rows && c < columns; ++c) {
            // Column c of the old array, as subscripts (c1, c2, ...) of dims 1..
            std::size_t rem = c, dst = 0, stride = to[0];
            for (std::size_t d = 1; d < std::max(from.ndims(), to.ndims()); ++d) {
                const std::size_t sub = rem % from[d];
                rem /= from[d];
                dst += sub * stride;
                stride *= to[d];
            }
            std::memcpy(fresh->data() + dst, old->data() + c * rows, rows * sizeof(double));
        }
        return fresh;
    };
    t->re = regrid(t->re);
    if (t->im) t->im = regrid(t->im);
    t->shape = to;
}

mxClassID assigned_class(const mxArray* target, const mxArray* value) {
    if (target->numel() == 0 && target->cls != mxCHAR_CLASS) return value->cls;
    if (target->cls == mxLOGICAL_CLASS && value->cls != mxLOGICAL_CLASS) return mxDOUBLE_CLASS;
    return target->cls;
}

// x(:,:,k) = a pending expression: its values go straight into the run of
// the target's storage they are for, when nothing but the expression shares
// that storage and each of its reads of it is that run itself or apart from
// it (every element is read before it is written, as in place elsewhere).
bool assigned_in_place(mxArray* t, const std::vector<Index>& ix, const std::vector<std::size_t>& ext,
                       const std::vector<std::size_t>& counts, mxArray* value) {
    if (!expression::is_pending(value) || t->cls != mxDOUBLE_CLASS || t->complex() || !t->re || t->re->is_view() ||
        t->re->bytes())
        return false;
    std::size_t offset = 0;
    if (!contiguous_block(ix, ext, counts, offset) || !expression::may_write_in_place(value, t->re, offset))
        return false;
    expression::write_into(value, t->re->data() + offset);
    return true;
}

void assign(mxArray** place, std::vector<mxArray*> idx, mxArray* value) {
    checked_operand(value, "subsasgn");
    // x(x < c) = c, x(x > c) = c: x's new values stay pending over its old
    // ones (a stack whose storage another variable shares is not copied).
    if (idx.size() == 1 && *place && !is_marker(*place) && !(*place)->colon && value->numel() == 1)
        if (mxArray* r = expression::clamped(*place, idx[0], value)) {
            mxArray* t = *place;
            consume(idx[0]);
            consume(value);
            expression::forget(t);
            t->re.reset();
            t->im.reset();
            t->pending = std::move(r->pending);
            destroy(r);
            expression::to_hold(t);
            notify_assigned(t);
            return;
        }
    // a(...) = a: read the value as it was before the target changes.
    if (value == *place) value = shallow_copy(value);
    if (!*place || is_marker(*place)) {
        mxArray* e = create(value->cls, Shape(0, 0));
        set_temporary(e, false);
        *place = e;
    } else if ((*place)->cls == mxCELL_CLASS || (*place)->colon) {
        raise(ErrorId::BadArgument,
              "Conversion to " + class_name((*place)->cls) + " from " + class_name(value->cls) + " is not possible.");
    }
    mxArray* t = *place;
    std::vector<Index> ix;
    for (mxArray* i : idx) ix.push_back(resolve(i));
    // Resolved subscripts are spent: a pending mask over the target
    // (x(x < 0) = 0) no longer holds its values when they are written.
    for (mxArray*& i : idx)
        if (i != value) {
            consume(i);
            i = nullptr;
        }
    // The target is written in place: a pending target is computed first, and
    // the variables still pending over its storage before it changes.
    expression::evaluate(t);
    expression::settle_readers(t->re, t);
    expression::settle_readers(t->im, t);
    const std::size_t vn = value->numel();
    const mxClassID cls = assigned_class(t, value);

    std::vector<std::size_t> ext, counts(ix.size());
    Shape new_shape = t->shape;
    if (ix.size() == 1) {
        const std::size_t n = t->numel();
        ext = {n};
        const Index& i = ix[0];
        if (i.colon && n == 0) {
            // x(:) = v on an empty array takes the value's shape.
            new_shape = value->shape;
            ext = {vn};
        } else {
            const std::size_t need = i.needed_extent(n);
            if (need > n) {
                const Shape& s = t->shape;
                if (n == 0) new_shape = Shape(1, need);
                else if (s.ndims() == 2 && s.rows() == 1) new_shape = Shape(1, need);
                else if (s.ndims() == 2 && s.cols() == 1) new_shape = Shape(need, 1);
                else raise(ErrorId::IndexOutOfRange, "In an assignment A(I) = B, a matrix A cannot be resized.");
                ext = {need};
            }
        }
        counts[0] = i.count(ext[0]);
    } else {
        const bool empty = t->numel() == 0;
        ext = extents(t->shape, ix.size());
        std::vector<std::size_t> dims(ix.size());
        for (std::size_t d = 0; d < ix.size(); ++d) {
            std::size_t e = ext[d];
            if (ix[d].colon && empty) e = value->shape[d];  // a(:,:,k) = plane on an empty array
            const std::size_t need = std::max(e, ix[d].needed_extent(e));
            if (need > ext[d] && d == ix.size() - 1 && t->shape.ndims() > ix.size())
                raise(ErrorId::IndexOutOfRange, "Attempt to grow array along ambiguous dimension.");
            dims[d] = need;
            counts[d] = ix[d].count(need);
        }
        if (t->shape.ndims() > ix.size()) {
            // The last subscript spans the trailing dimensions, which stay as
            // they are; the ones before it may grow.
            std::vector<std::size_t> full = t->shape.dims();
            for (std::size_t d = 0; d + 1 < ix.size(); ++d) full[d] = dims[d];
            new_shape = Shape(full);
        } else {
            new_shape = Shape(dims);
        }
        ext = extents(new_shape, ix.size());
    }
    std::size_t total = 1;
    for (std::size_t c : counts) total *= c;
    if (vn != 1 && vn != total)
        raise(ErrorId::DimensionMismatch,
              ix.size() == 1 ? "In an assignment  A(I) = B, the number of elements in B and I must be the same."
                             : "Subscripted assignment dimension mismatch.");

    if (total == 0 && new_shape == t->shape) {
        // Nothing selected: the target keeps its values and shares them.
        release_indices(idx);
        consume(value);
        notify_assigned(t);
        return;
    }
    if (new_shape == t->shape && vn == total && assigned_in_place(t, ix, ext, counts, value)) {
        t->cls = cls;
        release_indices(idx);
        consume(value);
        notify_assigned(t);
        return;
    }
    expression::evaluate(value);
    if (!(new_shape == t->shape)) {
        if (t->numel() == 0) {
            t->re = Buffer::zeros(new_shape.numel());
            t->im.reset();
            t->shape = new_shape;
        } else {
            // x(:,:,k+1) = plane: the new plane is written whole.
            std::size_t offset = 0;
            const bool whole = appends(t->shape, new_shape) && vn == total && total == new_shape.numel() - t->numel() &&
                               contiguous_block(ix, ext, counts, offset) && offset == t->numel();
            grow(t, new_shape, whole);
        }
    }
    t->writable_real();
    if (value->complex()) t->make_complex();
    t->writable_imag();
    const bool convert = cls != mxDOUBLE_CLASS && cls != value->cls;
    t->cls = cls;

    double* dst = t->re->data();
    double* dsti = t->im ? t->im->data() : nullptr;
    const double* srci = value->imag_data();
    if (total)
        with_real_values(value, [&](const auto* src) {
            auto put = [&](std::size_t to, std::size_t from) {
                const std::size_t f = vn == 1 ? 0 : from;
                dst[to] = convert ? convert_value(cls, src[f]) : src[f];
                if (dsti) dsti[to] = srci ? srci[f] : 0;
            };
            std::vector<std::size_t> stride(ix.size(), 1);
            for (std::size_t d = 1; d < ix.size(); ++d) stride[d] = stride[d - 1] * ext[d - 1];
            const std::size_t inner = counts[0];
            const bool block = ix[0].consecutive() && vn != 1 && !convert && !dsti;
            // Columns write disjoint elements unless an index repeats a
            // position: only ranges and colons are written in parallel.
            bool disjoint = true;
            for (const Index& i : ix) disjoint &= i.consecutive();
            auto columns = [&](std::size_t first, std::size_t last) {
                for (std::size_t j = first; j < last; ++j) {
                    const std::size_t base = column_base(ix, counts, stride, j);
                    const std::size_t done = j * inner;
                    if (block) {
                        std::copy(src + done, src + done + inner, dst + base + ix[0].at(0));
                    } else {
                        for (std::size_t r = 0; r < inner; ++r) put(base + ix[0].at(r), done + r);
                    }
                }
            };
            if (disjoint) parallel_for(total / inner, inner, columns);
            else columns(0, total / inner);
        });
    if (t->im) t->drop_zero_imag();
    release_indices(idx);
    consume(value);
    notify_assigned(t);
}

std::size_t pattern_count(const char* pattern) {
    const std::string p = pattern ? pattern : "";
    if (p.size() < 3 || p.front() != '(' || p.back() != ')')
        raise(ErrorId::BadArgument, "Unsupported index pattern '" + p + "'.");
    return static_cast<std::size_t>(std::count(p.begin(), p.end(), '?'));
}

mxArray* int_index(int i) { return create_scalar(static_cast<double>(i)); }

}  // namespace
}  // namespace wd

using namespace wd;

extern "C" {

mxArray* mlfCreateColonIndex(void) {
    static mxArray_tag colon = [] {
        mxArray_tag c;
        c.colon = true;
        c.cls = mxCHAR_CLASS;
        return c;
    }();
    return &colon;
}

mxArray* mlfIndexRef(mxArray* a, const char* pattern, ...) {
    const std::size_t n = pattern_count(pattern);
    std::vector<mxArray*> idx(n);
    va_list ap;
    va_start(ap, pattern);
    for (std::size_t i = 0; i < n; ++i) idx[i] = va_arg(ap, mxArray*);
    va_end(ap);
    return reference(a, idx);
}

void mlfIndexAssign(mxArray** a, const char* pattern, ...) {
    const std::size_t n = pattern_count(pattern);
    std::vector<mxArray*> idx(n);
    va_list ap;
    va_start(ap, pattern);
    for (std::size_t i = 0; i < n; ++i) idx[i] = va_arg(ap, mxArray*);
    mxArray* value = va_arg(ap, mxArray*);
    va_end(ap);
    assign(a, idx, value);
}

mxArray* mclArrayRef1(mxArray* a, mxArray* i) { return reference(a, {i}); }
mxArray* mclArrayRef2(mxArray* a, mxArray* i, mxArray* j) { return reference(a, {i, j}); }
mxArray* mclIntArrayRef1(mxArray* a, int i) { return reference(a, {int_index(i)}); }
void mclArrayAssign1(mxArray** a, mxArray* value, mxArray* i) { assign(a, {i}, value); }
void mclArrayAssign2(mxArray** a, mxArray* value, mxArray* i, mxArray* j) { assign(a, {i, j}, value); }
void mclIntArrayAssign1(mxArray** a, mxArray* value, int i) { assign(a, {int_index(i)}, value); }

mxArray* mlfColon(mxArray* start, mxArray* step_or_end, mxArray* end) {
    const ColonRange r = colon_operands(start, step_or_end, end);
    mxArray* out = create(mxDOUBLE_CLASS, Shape(1, r.count));
    for (std::size_t k = 0; k < r.count; ++k) out->re->data()[k] = r.at(k);
    consume(start);
    consume(step_or_end);
    consume(end);
    return out;
}

}  // extern "C"
