#include "standin/runtime/array.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "standin/platform/platform.h"
#include "standin/runtime/context.h"
#include "standin/runtime/fused.h"
#include "standin/runtime/host_error.h"

namespace wd {

Shape::Shape(std::vector<std::size_t> dims) : dims_(std::move(dims)) {
    while (dims_.size() < 2) dims_.push_back(dims_.empty() ? 0 : 1);
    while (dims_.size() > 2 && dims_.back() == 1) dims_.pop_back();
}

std::size_t Shape::numel() const {
    std::size_t n = 1;
    for (std::size_t d : dims_)
        if (__builtin_mul_overflow(n, d, &n)) return SIZE_MAX;  // no allocation can hold it
    return n;
}

std::string Shape::str() const {
    std::string s;
    for (std::size_t i = 0; i < dims_.size(); ++i) {
        if (i) s += 'x';
        s += std::to_string(dims_[i]);
    }
    return s;
}

namespace {

// Large blocks are kept for reuse when released: the transform allocates and
// frees planes of the same few sizes over and over, and fresh pages from the
// system cost more than the arithmetic done in them.
class BlockCache {
public:
    static constexpr std::size_t min_bytes = std::size_t{1} << 20;
    static constexpr std::size_t max_block_bytes = std::size_t{256} << 20;   // a 4096 x 4096 plane fits; whole stacks do not
    static constexpr std::size_t max_cached_bytes = std::size_t{2} << 30;

    double* take(std::size_t n, std::size_t& capacity) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = blocks_.size();
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            if (blocks_[i].capacity >= n && blocks_[i].capacity <= 2 * n &&
                (best == blocks_.size() || blocks_[i].capacity < blocks_[best].capacity))
                best = i;
        if (best == blocks_.size()) return nullptr;
        Block b = blocks_[best];
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(best));
        cached_ -= b.capacity * sizeof(double);
        capacity = b.capacity;
        return b.data;
    }
    void give(double* p, std::size_t capacity) {
        const std::size_t bytes = capacity * sizeof(double);
        if (bytes > max_block_bytes) {
            std::free(p);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        while (!blocks_.empty() && cached_ + bytes > max_cached_bytes) {
            std::free(blocks_.front().data);
            cached_ -= blocks_.front().capacity * sizeof(double);
            blocks_.erase(blocks_.begin());
        }
        blocks_.push_back({p, capacity});
        cached_ += bytes;
    }
private:
    struct Block {
        double* data;
        std::size_t capacity;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::size_t cached_ = 0;
};

// Never destroyed: buffers may still be released while the process exits.
BlockCache& block_cache() {
    static BlockCache* c = new BlockCache;
    return *c;
}

// Large requests are held against the memory the process may use before
// any of it is taken, so a size that cannot fit fails at once rather than
// after the system has paged everything else out.
constexpr std::size_t checked_bytes = std::size_t{16} << 20;

void check_fits(std::size_t n) {
    if (n > SIZE_MAX / sizeof(double)) raise_out_of_memory();
    if (n * sizeof(double) >= checked_bytes && !platform::allocation_fits(n * sizeof(double))) raise_out_of_memory();
}

double* allocate(std::size_t n, std::size_t& capacity) {
    capacity = n;
    if (n == 0) return nullptr;
    if (n > SIZE_MAX / sizeof(double)) raise_out_of_memory();
    if (n * sizeof(double) >= BlockCache::min_bytes)
        if (double* p = block_cache().take(n, capacity)) return p;
    check_fits(n);
    auto* p = static_cast<double*>(std::malloc(n * sizeof(double)));
    if (!p) raise_out_of_memory();
    return p;
}

void release(double* p, std::size_t capacity) {
    if (!p) return;
    if (capacity * sizeof(double) >= BlockCache::min_bytes) block_cache().give(p, capacity);
    else std::free(p);
}

}  // namespace

std::shared_ptr<Buffer> Buffer::uninitialized(std::size_t n) {
    std::shared_ptr<Buffer> b(new Buffer);
    b->data_ = allocate(n, b->capacity_);
    b->size_ = n;
    return b;
}

std::shared_ptr<Buffer> Buffer::zeros(std::size_t n) {
    auto b = uninitialized(n);
    if (n) std::memset(b->data_, 0, n * sizeof(double));
    return b;
}

std::shared_ptr<Buffer> Buffer::copy_of(const double* p, std::size_t n) {
    auto b = uninitialized(n);
    if (n) std::memcpy(b->data_, p, n * sizeof(double));
    return b;
}

Buffer::~Buffer() { release(data_, capacity_); }

void Buffer::resize_zeroed(std::size_t n) {
    if (n > capacity_) {
        // Half as much again leaves room for a stack growing plane by plane
        // without doubling a large one; realloc moves large blocks by remapping.
        std::size_t cap = std::max(n, size_ + size_ / 2);
        if (cap > n && cap <= SIZE_MAX / sizeof(double) && !platform::allocation_fits(cap * sizeof(double))) cap = n;
        check_fits(cap);
        auto* p = static_cast<double*>(std::realloc(data_, cap * sizeof(double)));
        if (!p) raise_out_of_memory();
        data_ = p;
        capacity_ = cap;
    }
    if (n > size_) std::memset(data_ + size_, 0, (n - size_) * sizeof(double));
    size_ = n;
}

bool is_numeric(mxClassID c) {
    return c == mxDOUBLE_CLASS || c == mxUINT8_CLASS || c == mxLOGICAL_CLASS || c == mxCHAR_CLASS;
}

namespace {
mxArray* link_new(mxArray* a) {
    current_owner().adopt(a);
    count_created();
    a->temporary = true;
    return a;
}
}  // namespace

mxArray* create(mxClassID cls, const Shape& shape) {
    auto* a = new mxArray_tag;
    a->cls = cls;
    a->shape = shape;
    try {
        a->re = Buffer::uninitialized(cls == mxCELL_CLASS ? 0 : shape.numel());
    } catch (...) {
        delete a;
        throw;
    }
    if (cls == mxCELL_CLASS) a->cells.assign(shape.numel(), nullptr);
    return link_new(a);
}

mxArray* create_pending(mxClassID cls, const Shape& shape, std::shared_ptr<Fused> values) {
    auto* a = new mxArray_tag;
    a->cls = cls;
    a->shape = shape;
    a->pending = std::move(values);
    return link_new(a);
}

mxArray* create_zeros(mxClassID cls, const Shape& shape) {
    mxArray* a = create(cls, shape);
    if (a->numel() && cls != mxCELL_CLASS) std::memset(a->re->data(), 0, a->numel() * sizeof(double));
    return a;
}

mxArray* create_double(const Shape& shape, std::span<const double> values) {
    mxArray* a = create(mxDOUBLE_CLASS, shape);
    if (!values.empty()) std::memcpy(a->re->data(), values.data(), values.size() * sizeof(double));
    return a;
}

mxArray* create_scalar(double v) {
    mxArray* a = create(mxDOUBLE_CLASS, Shape(1, 1));
    a->re->data()[0] = v;
    return a;
}

mxArray* create_string(std::string_view text) {
    // UTF-8 to UTF-16 code units.
    std::vector<double> units;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0) { cp = c & 0x07u; len = 4; }
        else if (c >= 0xE0) { cp = c & 0x0Fu; len = 3; }
        else if (c >= 0xC0) { cp = c & 0x1Fu; len = 2; }
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(0xD800 + (cp >> 10));
            units.push_back(0xDC00 + (cp & 0x3FF));
        } else {
            units.push_back(cp);
        }
    }
    mxArray* a = create(mxCHAR_CLASS, Shape(units.empty() ? 0 : 1, units.size()));
    if (!units.empty()) std::memcpy(a->re->data(), units.data(), units.size() * sizeof(double));
    return a;
}

mxArray* create_cell(const Shape& shape) { return create(mxCELL_CLASS, shape); }

void set_cell(mxArray* cell, std::size_t i, mxArray* element) {
    force(element);
    destroy(cell->cells[i]);
    if (element && element->owner) element->owner->release(element);
    if (element) element->temporary = false;
    cell->cells[i] = element;
}

mxArray* shallow_copy(const mxArray* a) {
    force(a);
    auto* c = new mxArray_tag;
    c->cls = a->cls;
    c->shape = a->shape;
    c->re = a->re;
    c->im = a->im;
    link_new(c);
    try {
        for (mxArray* e : a->cells) {
            c->cells.push_back(nullptr);
            if (e) set_cell(c, c->cells.size() - 1, shallow_copy(e));
        }
    } catch (...) {
        destroy(c);
        throw;
    }
    return c;
}

void keep(mxArray* a) {
    force(a);
    if (a && !is_marker(a)) a->temporary = false;
}

void destroy(mxArray* a) {
    if (!a || is_marker(a) || a->colon) return;
    for (mxArray* e : a->cells) destroy(e);
    if (a->owner) a->owner->release(a);
    count_destroyed();
    delete a;
}

double convert_value(mxClassID cls, double v) {
    switch (cls) {
        case mxUINT8_CLASS:
            if (std::isnan(v)) return 0;
            if (v <= 0) return 0;
            if (v >= 255) return 255;
            return std::floor(v + 0.5);   // half away from zero for positives
        case mxLOGICAL_CLASS:
            if (std::isnan(v)) raise(ErrorId::BadArgument, "NaN's cannot be converted to logicals.");
            return v != 0 ? 1 : 0;
        case mxCHAR_CLASS:
            if (std::isnan(v) || v <= 0) return 0;
            if (v >= 65535) return 65535;
            return std::floor(v + 0.5);
        default:
            return v;
    }
}

std::string to_string(const mxArray* a) {
    std::string out;
    if (!a || a->cls == mxCELL_CLASS || a->colon || is_marker(a)) return out;
    const double* p = a->real_data();
    for (std::size_t i = 0; i < a->numel(); ++i) {
        auto cp = static_cast<std::uint32_t>(p[i]);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < a->numel()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(p[++i]) - 0xDC00);
        }
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else { out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    }
    return out;
}

std::string class_name(mxClassID c) {
    switch (c) {
        case mxDOUBLE_CLASS: return "double";
        case mxUINT8_CLASS: return "uint8";
        case mxLOGICAL_CLASS: return "logical";
        case mxCHAR_CLASS: return "char";
        case mxCELL_CLASS: return "cell";
        default: return "unknown";
    }
}

double scalar_value(const mxArray* a, const char* what) {
    if (!a || is_marker(a) || a->colon || !is_numeric(a->cls) || a->numel() != 1)
        raise(ErrorId::BadArgument, std::string(what) + " must be a real scalar.");
    return a->real_data()[0];
}

mxArray* uninitialized_marker() {
    static mxArray_tag marker = [] {
        mxArray_tag m;
        m.cls = mxUNKNOWN_CLASS;
        m.re = nullptr;
        return m;
    }();
    return &marker;
}

}  // namespace wd

double* mxArray_tag::writable_real() {
    wd::force(this);
    if (re.use_count() > 1) re = wd::Buffer::copy_of(re->data(), numel());
    return re->data();
}

double* mxArray_tag::writable_imag() {
    wd::force(this);
    if (im && im.use_count() > 1) im = wd::Buffer::copy_of(im->data(), numel());
    return im ? im->data() : nullptr;
}

void mxArray_tag::make_complex() {
    if (!im) im = wd::Buffer::zeros(numel());
}

void mxArray_tag::drop_zero_imag() {
    if (!im) return;
    const double* p = im->data();
    for (std::size_t i = 0, n = numel(); i < n; ++i)
        if (p[i] != 0) return;
    im.reset();
}
