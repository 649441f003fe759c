// Host arrays: class, shape and column-major storage shared copy-on-write.
//
// Every numeric class holds its values as doubles or, for large uint8 and
// logical values, as bytes (see Buffer); the class decides how values are
// converted on the way in (uint8 rounds and saturates, logical is 0/1) and
// how operations treat the array. Complex arrays carry a second buffer for
// the imaginary parts. An element-wise result may still be pending: its
// values are computed when they are read (standin/runtime/expression/).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/mxarray.h"

namespace wd {

// Dimensions with the host's rules: at least two, trailing singletons dropped.
class Shape {
public:
    Shape() : dims_{0, 0} {}
    Shape(std::size_t rows, std::size_t cols) : dims_{rows, cols} {}
    explicit Shape(std::vector<std::size_t> dims);

    std::size_t ndims() const { return dims_.size(); }
    std::size_t operator[](std::size_t d) const { return d < dims_.size() ? dims_[d] : 1; }
    std::size_t rows() const { return dims_[0]; }
    std::size_t cols() const { return dims_[1]; }
    std::size_t numel() const;
    bool empty() const { return numel() == 0; }
    bool scalar() const { return numel() == 1; }
    bool vector() const { return ndims() == 2 && (dims_[0] == 1 || dims_[1] == 1); }
    const std::vector<std::size_t>& dims() const { return dims_; }

    // Column-major linear offset of 0-based subscripts.
    std::size_t offset(std::size_t r, std::size_t c, std::size_t p = 0) const {
        return r + dims_[0] * (c + (*this)[1] * p);
    }
    bool operator==(const Shape& o) const = default;
    std::string str() const;  // "3x4x2"

private:
    std::vector<std::size_t> dims_;
};

// A growable block of doubles. Not zeroed unless asked: most results are
// written in full. A view shows a consecutive run of another buffer's values
// (a plane of a stack) and keeps that buffer alive; nothing is copied until
// one of them is written.
//
// Whole numbers 0..255 (uint8 and logical values) may be kept as bytes, an
// eighth of the room; the first read of them as doubles makes the doubles,
// which from then on are the values (the bytes stay, unused, until the
// buffer goes, so a byte pointer handed out earlier stays valid).
class Buffer {
public:
    static std::shared_ptr<Buffer> uninitialized(std::size_t n);
    // Room for n values kept as bytes, not initialised: write them through
    // bytes() before anything reads the buffer.
    static std::shared_ptr<Buffer> uninitialized_bytes(std::size_t n);
    static std::shared_ptr<Buffer> zeros(std::size_t n);
    static std::shared_ptr<Buffer> copy_of(const double* p, std::size_t n);
    // Values [offset, offset + n) of base, shared with it.
    static std::shared_ptr<Buffer> view(const std::shared_ptr<Buffer>& base, std::size_t offset, std::size_t n);

    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // The values as doubles: values kept as bytes are widened first, and
    // from then on the doubles are the values (the storage changes form).
    double* data() {
        if (bytes_.load(std::memory_order_acquire)) widen();
        return data_;
    }
    const double* data() const { return const_cast<Buffer*>(this)->data(); }
    // The doubles as they are: null while the values are kept as bytes.
    const double* doubles() const { return bytes() ? nullptr : data_; }
    // The values as bytes while they are kept so (null once they are doubles).
    std::uint8_t* bytes() const { return bytes_.load(std::memory_order_acquire); }
    std::size_t size() const { return size_; }
    bool is_view() const { return base_ != nullptr; }
    // The buffer the values live in (this one unless a view), and where in
    // its storage they start.
    const Buffer* storage() const { return base_ ? base_.get() : this; }
    std::size_t storage_offset() const { return base_ ? static_cast<std::size_t>(data_ - base_->data_) : 0; }
    // The size of the storage the values live in: the viewed buffer's for a
    // view.
    std::size_t storage_size() const { return base_ ? base_->size_ : size_; }
    // Grows to n values, new ones zero (or left as they are, for a caller
    // that writes them all); amortised when growing at the end. A view
    // first takes its values into storage of its own.
    void resize_zeroed(std::size_t n, bool zero_new = true);
    // A view that alone holds its buffer's storage takes it, keeping only
    // its own values.
    void shrink_to_view();

    // Whether b's values may be written in place: nothing else holds b, nor
    // the buffer b is a view of.
    friend bool exclusive(const std::shared_ptr<Buffer>& b) {
        return b && b.use_count() == 1 && (!b->base_ || b->base_.use_count() == 1);
    }

private:
    Buffer() = default;
    void own_storage();
    void widen();
    double* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::atomic<std::uint8_t*> bytes_{nullptr};  // the values, while kept as bytes
    std::uint8_t* byte_storage_ = nullptr;       // released with the buffer
    std::size_t byte_capacity_ = 0;              // in doubles
    std::shared_ptr<Buffer> base_;               // a view's buffer
};
bool exclusive(const std::shared_ptr<Buffer>& b);

// Large blocks released by arrays are kept for reuse, never more than the
// current or the previous call had in use at its peak. The run-time calls
// call_returned_to_host when the outermost call returns; a host that goes
// idle can give every kept block back with release_cached_blocks.
void call_returned_to_host();
void release_cached_blocks();
// Bytes in large blocks: in use by arrays, and kept for reuse.
struct BlockUsage {
    std::size_t in_use = 0;
    std::size_t cached = 0;
};
BlockUsage block_usage();

struct Owner;
namespace expression {
struct Pending;
// Computes a pending value (see expression/expression.h); nothing happens to
// any other array.
void evaluate(const mxArray_tag* a);
}  // namespace expression

// Marks an array as a temporary of the library's statements (an operation
// handed it releases it) or not. The run-time's own: a front end holds its
// arrays through keep or hold below.
void set_temporary(mxArray_tag* a, bool temporary);

}  // namespace wd

struct mxArray_tag {
    mxClassID cls = mxDOUBLE_CLASS;
    wd::Shape shape;
    std::shared_ptr<wd::Buffer> re;                    // numel values
    std::shared_ptr<wd::Buffer> im;                    // null for a real array
    std::vector<mxArray*> cells;                       // cell class: owned elements
    std::shared_ptr<wd::expression::Pending> pending;  // values not computed yet: re is null until they are
    bool colon = false;                                // the colon index marker

    // A temporary: released by the operation it is handed to.
    bool temporary() const { return temporary_; }
    // The context (or the static owner) whose list holds the array.
    wd::Owner* owner() const { return owner_; }

    std::size_t numel() const { return shape.numel(); }
    // Whether the array is complex. A pending value is computed first: only
    // then is it known whether its imaginary parts are all zero.
    bool complex() const;
    // The real parts as doubles where the caller needs them in place: a
    // pending value is computed, and values kept as bytes are widened to
    // doubles, which the array holds from then on. A caller that only reads
    // or copies values uses the reads below, which keep the storage as it is.
    const double* widened_real() const;
    // The imaginary parts (null for a real array); a pending value is
    // computed first.
    const double* imag_data() const;
    // Makes the buffers private to this array before a write.
    double* writable_real();
    double* writable_imag();
    void make_complex();    // adds a zero imaginary part
    void drop_zero_imag();  // a complex result with no imaginary part is real

private:
    friend struct wd::Owner;
    friend void wd::set_temporary(mxArray_tag*, bool);
    bool temporary_ = false;
    wd::Owner* owner_ = nullptr;
    mxArray_tag* prev_ = nullptr;
    mxArray_tag* next_ = nullptr;
};

namespace wd {

bool is_numeric(mxClassID c);

// Creation. New arrays belong to the current context and are temporaries.
mxArray* create(mxClassID cls, const Shape& shape);  // uninitialised values
mxArray* create_zeros(mxClassID cls, const Shape& shape);
// A uint8 or logical array whose values are kept as bytes, not initialised:
// write them through a->re->bytes() before anything reads the array.
mxArray* create_bytes(mxClassID cls, const Shape& shape);
mxArray* create_double(const Shape& shape, std::span<const double> values);
mxArray* create_scalar(double v);
mxArray* create_string(std::string_view text);
mxArray* create_cell(const Shape& shape);  // elements null
// Stores element i of a cell, which then owns it (it leaves its context).
void set_cell(mxArray* cell, std::size_t i, mxArray* element);
mxArray* shallow_copy(const mxArray* a);  // shares buffers
// A temporary of that class and shape whose values are pending.
mxArray* create_pending(mxClassID cls, const Shape& shape, std::shared_ptr<expression::Pending> values);
// A temporary of that class and shape showing `count` values of a from
// `offset` on (a plane of a stack, say), shared with it until one of them is
// written.
mxArray* create_view(const mxArray* a, const Shape& shape, std::size_t offset);
// Copies out the values of an array that views a small part of a buffer
// nothing else holds, so that the rest of that buffer is released.
void compact_view(mxArray* a);
void destroy(mxArray* a);

// Value conversion into a class: uint8 rounds half away from zero and
// saturates, NaN becoming 0; logical must be 0 or 1.
double convert_value(mxClassID cls, double v);

// Reads that keep the storage as it is: a pending value is computed, values
// kept as bytes are read as bytes.
//
// f(p), p the real parts where they are stored: a const double* or, for
// values kept as bytes, a const std::uint8_t* (a generic lambda serves both).
template <class F>
decltype(auto) with_real_values(const mxArray* a, F&& f);
// Real parts first..first+count-1 as doubles into out.
void read_real(const mxArray* a, std::size_t first, std::size_t count, double* out);
// The same as bytes, of an array whose values are whole numbers 0..255 (a
// uint8 or logical one).
void read_bytes(const mxArray* a, std::size_t first, std::size_t count, std::uint8_t* out);
// Real part i.
double real_value(const mxArray* a, std::size_t i);
// The real parts as doubles in one run, for a caller that needs a pointer:
// the array's own doubles, or a copy of its bytes that lives as long as this.
class RealDoubles {
public:
    explicit RealDoubles(const mxArray* a);
    const double* get() const { return p_; }
    double operator[](std::size_t i) const { return p_[i]; }

private:
    std::vector<double> copy_;
    const double* p_ = nullptr;
};

std::string to_string(const mxArray* a);  // char array text (UTF-16 -> UTF-8)
std::string class_name(mxClassID c);
double scalar_value(const mxArray* a, const char* what);  // errors if not a real scalar

// Releases a temporary argument once an operation is done with it.
inline void consume(mxArray* a) {
    if (a && a->temporary()) destroy(a);
}

// An array the host's own code holds (a front end, a host function, a
// test): released through the run-time when the handle goes.
struct Release {
    void operator()(mxArray* a) const { destroy(a); }
};
using Owned = std::unique_ptr<mxArray, Release>;

// Marks an array as held by the host's code rather than a temporary of the
// library's statements: operations read it and never release it.
void keep(mxArray* a);

// Takes an array into a handle, kept (see keep).
inline Owned hold(mxArray* a) {
    keep(a);
    return Owned(a);
}

template <class F>
decltype(auto) with_real_values(const mxArray* a, F&& f) {
    expression::evaluate(a);
    if (const std::uint8_t* bytes = a->re->bytes()) return f(static_cast<const std::uint8_t*>(bytes));
    return f(a->re->doubles());
}

// The uninitialised marker, shared and never released.
mxArray* uninitialized_marker();
inline bool is_marker(const mxArray* a) { return a == uninitialized_marker(); }

}  // namespace wd
