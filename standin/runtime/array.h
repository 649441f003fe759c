// Host arrays: class, shape and column-major storage shared copy-on-write.
//
// Every numeric class keeps its values as doubles; the class decides how
// values are converted on the way in (uint8 rounds and saturates, logical is
// 0/1) and how operations treat the array. Complex arrays carry a second
// buffer for the imaginary parts.
#pragma once

#include <cstddef>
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
// written in full.
class Buffer {
public:
    static std::shared_ptr<Buffer> uninitialized(std::size_t n);
    static std::shared_ptr<Buffer> zeros(std::size_t n);
    static std::shared_ptr<Buffer> copy_of(const double* p, std::size_t n);

    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    double* data() { return data_; }
    const double* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Grows to n values, new ones zero; amortised when growing at the end.
    void resize_zeroed(std::size_t n);

private:
    Buffer() = default;
    double* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct Owner;
struct Fused;

// Computes the values of a pending element-wise result (see fused.h); does
// nothing to any other array.
void force(const mxArray_tag* a);

}  // namespace wd

struct mxArray_tag {
    mxClassID cls = mxDOUBLE_CLASS;
    wd::Shape shape;
    std::shared_ptr<wd::Buffer> re;   // numel values
    std::shared_ptr<wd::Buffer> im;   // null for a real array
    std::vector<mxArray*> cells;      // cell class: owned elements
    std::shared_ptr<wd::Fused> pending;   // values not computed yet: re is null until they are
    bool temporary = false;
    bool colon = false;               // the colon index marker

    // Ownership: the context (or the static owner) whose list holds the array.
    wd::Owner* owner = nullptr;
    mxArray_tag* prev = nullptr;
    mxArray_tag* next = nullptr;

    std::size_t numel() const { return shape.numel(); }
    bool complex() const { return im != nullptr; }
    const double* real_data() const {
        if (pending) wd::force(this);
        return re->data();
    }
    const double* imag_data() const {
        if (pending) wd::force(this);
        return im ? im->data() : nullptr;
    }
    // Makes the buffers private to this array before a write.
    double* writable_real();
    double* writable_imag();
    void make_complex();      // adds a zero imaginary part
    void drop_zero_imag();    // a complex result with no imaginary part is real
};

namespace wd {

bool is_numeric(mxClassID c);

// Creation. New arrays belong to the current context and are temporaries.
mxArray* create(mxClassID cls, const Shape& shape);          // uninitialised values
mxArray* create_zeros(mxClassID cls, const Shape& shape);
mxArray* create_double(const Shape& shape, std::span<const double> values);
mxArray* create_scalar(double v);
mxArray* create_string(std::string_view text);
mxArray* create_cell(const Shape& shape);                    // elements null
// Stores element i of a cell, which then owns it (it leaves its context).
void set_cell(mxArray* cell, std::size_t i, mxArray* element);
mxArray* shallow_copy(const mxArray* a);                     // shares buffers
void destroy(mxArray* a);

// Value conversion into a class: uint8 rounds half away from zero and
// saturates, NaN becoming 0; logical must be 0 or 1.
double convert_value(mxClassID cls, double v);

std::string to_string(const mxArray* a);   // char array text (UTF-16 -> UTF-8)
std::string class_name(mxClassID c);
double scalar_value(const mxArray* a, const char* what);   // errors if not a real scalar

// Releases a temporary argument once an operation is done with it.
inline void consume(mxArray* a) {
    if (a && a->temporary) destroy(a);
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

// The uninitialised marker, shared and never released.
mxArray* uninitialized_marker();
inline bool is_marker(const mxArray* a) { return a == uninitialized_marker(); }

}  // namespace wd
