#include "standin/runtime/array.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include "standin/platform/platform.h"
#include "standin/runtime/context.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/threads.h"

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

// Large blocks are pages mapped for the block alone, so that a released one
// goes back to the system whole instead of leaving a hole in the heap. The
// transform and the mask stage allocate and release planes of the same few
// sizes over and over, and fresh pages cost more than the arithmetic done in
// them: released blocks are kept for reuse, but the blocks in use and the
// blocks kept together never exceed the most that the current call, or the
// call before it, has had in use at once. So a batch of calls on images of
// one size runs on the same pages from the second call on, and a small call
// after a large one gives back what only the large one needed.
constexpr std::size_t large_bytes = std::size_t{1} << 20;
// Few blocks are ever worth keeping: a call's planes come in a few sizes.
constexpr std::size_t max_cached_blocks = 32;

#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
// The heap serves every block (the sanitizer then checks each access).
constexpr bool mapped_blocks = false;
void* map_block(std::size_t bytes) { return std::malloc(bytes); }
void unmap_block(void* p, std::size_t) { std::free(p); }
void* remap_block(void* p, std::size_t, std::size_t bytes) { return std::realloc(p, bytes); }
void move_pages(double*, std::size_t, double*) {}
void populate(void*, std::size_t) {}
void* shrink_block(void* p, std::size_t bytes) { return std::realloc(p, bytes); }
#else
constexpr bool mapped_blocks = true;
// Blocks of this size or more ask for huge pages where the system gives
// them on request: a plane's pages then fault in, and sit in the TLB, 2 MB
// at a time (2048 x 2048 with five levels: 0.90 of the time on one thread).
constexpr std::size_t huge_page_bytes = std::size_t{4} << 20;
void* map_block(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
    if (bytes >= huge_page_bytes) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}
void unmap_block(void* p, std::size_t bytes) { munmap(p, bytes); }
void* shrink_block(void*, std::size_t) { return nullptr; }  // mapped blocks split instead
// Faults in fresh pages that are about to be written whole, in one call
// rather than one fault a page (a kernel without the call leaves them to
// fault in as they are written).
void populate(void* p, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    madvise(p, bytes, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}
// Moves the pages of [from, from + bytes) over those at to, without copying
// their values; the source is unmapped. A range over several mappings moves
// in parts.
void move_pages(double* from, std::size_t bytes, double* to) {
    constexpr std::size_t page = 4096;
    if (mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED) return;
    if (bytes <= 16 * page) {
        std::memcpy(to, from, bytes);
        munmap(from, bytes);
        return;
    }
    const std::size_t half = bytes / 2 / page * page;
    move_pages(from, half, to);
    move_pages(from + half / sizeof(double), bytes - half, to + half / sizeof(double));
}
void* remap_block(void* p, std::size_t old_bytes, std::size_t bytes) {
    void* q = mremap(p, old_bytes, bytes, MREMAP_MAYMOVE);
    if (q != MAP_FAILED) return q;
    // A block joined from pieces of several mappings moves piece by piece.
    q = map_block(bytes);
    if (!q) return nullptr;
    move_pages(static_cast<double*>(p), std::min(old_bytes, bytes), static_cast<double*>(q));
    if (old_bytes > bytes) unmap_block(static_cast<char*>(p) + bytes, old_bytes - bytes);
    return q;
}
#endif

// Fresh memory of platform::checked_allocation or more is held against the
// memory the process may use before any of it is taken.
void check_fits(std::size_t bytes) {
    if (bytes >= platform::checked_allocation && !platform::allocation_fits(bytes)) raise_out_of_memory();
}

class BlockPool {
public:
    // A block of at least n doubles (its capacity, in doubles, set); fresh
    // is set when its values are known to be zero, and `unfilled` to the
    // bytes at its end that are fresh pages not touched yet.
    double* take(std::size_t n, std::size_t& capacity, bool& fresh, std::size_t& unfilled) {
        unfilled = 0;
        const std::size_t bytes = round_up(n * sizeof(double));
        std::lock_guard<std::mutex> lock(mutex_);
        // The smallest kept block that holds n; mapped pages split, so a
        // larger one gives its front and keeps the rest.
        std::size_t best = blocks_.size();
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            if (blocks_[i].bytes >= bytes && (mapped_blocks || blocks_[i].bytes <= 2 * bytes) &&
                (best == blocks_.size() || blocks_[i].bytes < blocks_[best].bytes))
                best = i;
        if (best != blocks_.size()) {
            Block b = blocks_[best];
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(best));
            cached_ -= b.bytes;
            if (mapped_blocks && b.bytes > bytes) {
                keep_rest({b.data + bytes / sizeof(double), b.bytes - bytes});
                b.bytes = bytes;
            } else if (b.bytes > bytes) {
                // A heap block is shrunk to the size asked for, so that what
                // is counted in use is what a fresh block would have been.
                if (void* q = shrink_block(b.data, bytes)) {
                    b.data = static_cast<double*>(q);
                    b.bytes = bytes;
                }
            }
            in_use_ += b.bytes;
            capacity = b.bytes / sizeof(double);
            fresh = false;
            return b.data;
        }
        // Fresh pages, filled with the kept blocks' own pages as far as
        // they go: nothing kept is given back only to be mapped again.
        check_fits(bytes > cached_ ? bytes - cached_ : 0);
        if (!mapped_blocks) make_room(bytes);
        auto* p = static_cast<double*>(map_block(bytes));
        if (!p && !blocks_.empty()) {
            // The system is short of room: what is kept goes first.
            while (!blocks_.empty()) drop_oldest();
            p = static_cast<double*>(map_block(bytes));
        }
        if (!p) return nullptr;
        const std::size_t moved = fill(p, bytes);
        if (mapped_blocks) unfilled = bytes - moved;
        in_use_ += bytes;
        peak_ = std::max(peak_, in_use_);
        capacity = bytes / sizeof(double);
        fresh = mapped_blocks && moved == 0;
        return p;
    }

    void give(double* p, std::size_t capacity) {
        const std::size_t bytes = capacity * sizeof(double);
        std::lock_guard<std::mutex> lock(mutex_);
        in_use_ -= bytes;
        Block b{p, bytes};
        cached_ += bytes;
        if (mapped_blocks) {
            // Pieces of one mapping that meet are kept as one block again.
            for (std::size_t i = 0; i < blocks_.size();) {
                const Block k = blocks_[i];
                if (end(k) == b.data) b = {k.data, k.bytes + b.bytes};
                else if (end(b) == k.data) b.bytes += k.bytes;
                else {
                    ++i;
                    continue;
                }
                blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (blocks_.size() == max_cached_blocks) drop_oldest();
        blocks_.push_back(b);
    }

    // Grows (or shrinks) a block taken from the pool to n doubles; with
    // zero_tail, what it grows by is fresh pages, zero (fresh_tail then set).
    double* resize(double* p, std::size_t capacity, std::size_t n, std::size_t& new_capacity, bool zero_tail,
                   bool& fresh_tail) {
        fresh_tail = false;
        const std::size_t old_bytes = capacity * sizeof(double), bytes = round_up(n * sizeof(double));
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes > old_bytes) check_fits(bytes - old_bytes > cached_ ? bytes - old_bytes - cached_ : 0);
        if (bytes > old_bytes && !mapped_blocks) make_room(bytes - old_bytes);
        auto* q = static_cast<double*>(remap_block(p, old_bytes, bytes));
        if (!q) return nullptr;
        if (bytes > old_bytes && zero_tail && mapped_blocks) fresh_tail = true;
        else if (bytes > old_bytes) fill(q + old_bytes / sizeof(double), bytes - old_bytes);
        in_use_ = in_use_ - old_bytes + bytes;
        peak_ = std::max(peak_, in_use_);
        // Fresh pages were mapped beside the kept ones: kept blocks go until
        // the two together are within the peak again.
        if (fresh_tail)
            while (!blocks_.empty() && in_use_ + cached_ > std::max(peak_, previous_peak_)) drop_oldest();
        new_capacity = bytes / sizeof(double);
        return static_cast<double*>(q);
    }

    // A call returned to the host: the next one may keep what this one
    // used at its peak. Whether it used large blocks at all.
    bool call_returned() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool used = peak_ > in_use_;
        previous_peak_ = peak_;
        peak_ = in_use_;
        while (!blocks_.empty() && in_use_ + cached_ > previous_peak_) drop_oldest();
        return used;
    }

    void release_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!blocks_.empty()) drop_oldest();
        peak_ = in_use_;
        previous_peak_ = 0;
    }

    BlockUsage usage() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {in_use_, cached_};
    }

private:
    struct Block {
        double* data;
        std::size_t bytes;
    };
    static const double* end(const Block& b) { return b.data + b.bytes / sizeof(double); }
    static std::size_t round_up(std::size_t bytes) {
        constexpr std::size_t page = 4096;
        return (bytes + page - 1) / page * page;
    }
    // Moves kept pages into [to, to + bytes), largest blocks first; the
    // bytes filled.
    std::size_t fill(double* to, std::size_t bytes) {
        std::size_t filled = 0;
        while (mapped_blocks && filled < bytes && !blocks_.empty()) {
            auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                            [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
            Block b = *largest;
            blocks_.erase(largest);
            const std::size_t use = std::min(b.bytes, bytes - filled);
            move_pages(b.data, use, to + filled / sizeof(double));
            cached_ -= b.bytes;
            if (b.bytes > use) keep_rest({b.data + use / sizeof(double), b.bytes - use});
            filled += use;
        }
        return filled;
    }
    void keep_rest(Block rest) {
        if (rest.bytes >= large_bytes) {
            blocks_.push_back(rest);
            cached_ += rest.bytes;
        } else {
            unmap_block(rest.data, rest.bytes);
        }
    }

    // Gives kept blocks back until `bytes` more in use would not take the
    // total beyond the budget (or nothing is kept).
    void make_room(std::size_t bytes) {
        const std::size_t budget = std::max({peak_, previous_peak_, in_use_ + bytes});
        while (!blocks_.empty() && in_use_ + cached_ + bytes > budget) drop_oldest();
    }
    void drop_oldest() {
        unmap_block(blocks_.front().data, blocks_.front().bytes);
        cached_ -= blocks_.front().bytes;
        blocks_.erase(blocks_.begin());
    }

    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::size_t in_use_ = 0, cached_ = 0, peak_ = 0, previous_peak_ = 0;
};

// Never destroyed: buffers may still be released while the process exits.
BlockPool& block_pool() {
    static BlockPool* p = [] {
#if defined(__GLIBC__)
        // Buffers below the pool's size come from the heap, not from fresh
        // mappings (whose pages fault in at every call): the thresholds the
        // allocator would reach by itself once a buffer of that size was freed.
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_bytes));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * large_bytes));
#endif
        return new BlockPool;
    }();
    return *p;
}

bool large(std::size_t capacity) { return capacity * sizeof(double) >= large_bytes; }

// More doubles than any block can hold, with room for rounding to pages.
bool too_many(std::size_t n) { return n > (std::numeric_limits<std::size_t>::max() - large_bytes) / sizeof(double); }

// Storage for n doubles; fresh is set when it is known to hold zeros.
double* allocate(std::size_t n, std::size_t& capacity, bool& fresh, bool whole = true) {
    capacity = n;
    fresh = false;
    if (n == 0) return nullptr;
    if (too_many(n)) raise_out_of_memory();
    if (!large(n)) {
        auto* p = static_cast<double*>(std::malloc(n * sizeof(double)));
        if (!p) raise_out_of_memory();
        return p;
    }
    std::size_t unfilled = 0;
    double* p = block_pool().take(n, capacity, fresh, unfilled);
    if (!p) raise_out_of_memory();
    // Fresh pages of a block that is to be written whole (not room to grow
    // into) are faulted in at once, a part a thread, rather than one fault
    // a page as they are written.
    if (whole && unfilled) {
        constexpr std::size_t page = 4096, pages_a_part = 512;
        char* const first = reinterpret_cast<char*>(p) + (capacity * sizeof(double) - unfilled);
        auto part = [&](std::size_t b, std::size_t e) { populate(first + b * page, (e - b) * page); };
        parallel_ranges(unfilled / page, pages_a_part, page / sizeof(double), part, false);
    }
    return p;
}

void release(double* p, std::size_t capacity) {
    if (!p) return;
    if (large(capacity)) block_pool().give(p, capacity);
    else std::free(p);
}

// Storage p of `capacity` doubles grown to n, the first `keep` values kept.
// With zero_tail, the values beyond the old capacity are to be zeros: set
// fresh_tail when they are zeros already (fresh pages).
double* reallocate(double* p, std::size_t capacity, std::size_t keep, std::size_t n, std::size_t& new_capacity,
                   bool zero_tail = false, bool* fresh_tail = nullptr) {
    if (too_many(n)) raise_out_of_memory();
    if (fresh_tail) *fresh_tail = false;
    if (p && large(capacity) && large(n)) {
        bool fresh = false;
        double* q = block_pool().resize(p, capacity, n, new_capacity, zero_tail, fresh);
        if (fresh_tail) *fresh_tail = fresh;
        if (!q) raise_out_of_memory();
        return q;
    }
    if (p && !large(capacity) && !large(n)) {
        auto* q = static_cast<double*>(std::realloc(p, n * sizeof(double)));
        if (!q) raise_out_of_memory();
        new_capacity = n;
        return q;
    }
    bool fresh = false;
    double* q = allocate(n, new_capacity, fresh, false);
    if (keep) std::memcpy(q, p, keep * sizeof(double));
    release(p, capacity);
    return q;
}

}  // namespace

void call_returned_to_host() {
    const bool used = block_pool().call_returned();
#if defined(__GLIBC__)
    // After a call of large arrays, what its small ones left in the heap goes
    // back as well.
    if (used) malloc_trim(0);
#else
    (void)used;
#endif
}

void release_cached_blocks() { block_pool().release_all(); }

BlockUsage block_usage() { return block_pool().usage(); }

std::shared_ptr<Buffer> Buffer::uninitialized(std::size_t n) {
    std::shared_ptr<Buffer> b(new Buffer);
    bool fresh = false;
    b->data_ = allocate(n, b->capacity_, fresh);
    b->size_ = n;
    return b;
}

std::shared_ptr<Buffer> Buffer::uninitialized_bytes(std::size_t n) {
    std::shared_ptr<Buffer> b(new Buffer);
    bool fresh = false;
    auto* storage =
        reinterpret_cast<std::uint8_t*>(allocate((n + sizeof(double) - 1) / sizeof(double), b->byte_capacity_, fresh));
    b->byte_storage_ = storage;
    b->size_ = n;
    b->bytes_.store(n ? storage : nullptr, std::memory_order_release);
    return b;
}

namespace {
std::mutex& widen_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void Buffer::widen() {
    std::lock_guard<std::mutex> lock(widen_mutex());
    const std::uint8_t* from = bytes_.load(std::memory_order_relaxed);
    if (!from) return;  // another thread made the doubles
    bool fresh = false;
    double* to = allocate(size_, capacity_, fresh);
    // On this thread alone: a thread of the pool may be the one waiting here.
    for (std::size_t i = 0; i < size_; ++i) to[i] = from[i];
    data_ = to;
    bytes_.store(nullptr, std::memory_order_release);
}

std::shared_ptr<Buffer> Buffer::zeros(std::size_t n) {
    std::shared_ptr<Buffer> b(new Buffer);
    bool fresh = false;
    b->data_ = allocate(n, b->capacity_, fresh);
    b->size_ = n;
    if (n && !fresh) std::memset(b->data_, 0, n * sizeof(double));
    return b;
}

std::shared_ptr<Buffer> Buffer::copy_of(const double* p, std::size_t n) {
    auto b = uninitialized(n);
    if (n) std::memcpy(b->data_, p, n * sizeof(double));
    return b;
}

std::shared_ptr<Buffer> Buffer::view(const std::shared_ptr<Buffer>& base, std::size_t offset, std::size_t n) {
    const std::shared_ptr<Buffer>& storage = base->base_ ? base->base_ : base;
    storage->data();  // a view shows doubles
    std::shared_ptr<Buffer> b(new Buffer);
    b->data_ = base->data_ + offset;
    b->size_ = n;
    b->base_ = storage;
    return b;
}

Buffer::~Buffer() {
    if (!base_) release(data_, capacity_);
    release(reinterpret_cast<double*>(byte_storage_), byte_capacity_);
}

void Buffer::own_storage() {
    if (!base_) return;
    if (base_.use_count() == 1) {
        // The view is all that is left of its buffer: it takes the storage
        // and moves its values to the front.
        Buffer& b = *base_;
        if (data_ != b.data_) std::memmove(b.data_, data_, size_ * sizeof(double));
        data_ = b.data_;
        capacity_ = b.capacity_;
        b.data_ = nullptr;
        b.capacity_ = 0;
    } else {
        bool fresh = false;
        double* p = allocate(size_, capacity_, fresh);
        if (size_) std::memcpy(p, data_, size_ * sizeof(double));
        data_ = p;
    }
    base_.reset();
}

void Buffer::shrink_to_view() {
    // Nothing else holds the storage: the values move to its front and the
    // rest is given back, with no second block in the meantime.
    own_storage();
    if (capacity_ > size_ && size_ > 0) data_ = reallocate(data_, capacity_, size_, size_, capacity_);
}

void Buffer::resize_zeroed(std::size_t n, bool zero_new) {
    data();
    own_storage();
    if (n > capacity_) {
        // Half as much again leaves room for a stack growing plane by plane
        // without doubling a large one; large blocks move by remapping. The
        // room is left out when the memory the process may use has none.
        std::size_t cap = std::max(n, size_ + size_ / 2);
        if (cap > n && !too_many(cap) && !platform::allocation_fits(cap * sizeof(double))) cap = n;
        const std::size_t old_capacity = capacity_;
        bool fresh_tail = false;
        data_ = reallocate(data_, capacity_, size_, cap, capacity_, zero_new, &fresh_tail);
        // Fresh pages are zeros already: only the old room is cleared.
        if (zero_new && fresh_tail) {
            if (old_capacity > size_) std::memset(data_ + size_, 0, (old_capacity - size_) * sizeof(double));
            size_ = n;
            return;
        }
    }
    if (n > size_ && zero_new) std::memset(data_ + size_, 0, (n - size_) * sizeof(double));
    size_ = n;
}

void set_temporary(mxArray* a, bool temporary) { a->temporary_ = temporary; }

bool is_numeric(mxClassID c) {
    return c == mxDOUBLE_CLASS || c == mxUINT8_CLASS || c == mxLOGICAL_CLASS || c == mxCHAR_CLASS;
}

namespace {
mxArray* link_new(mxArray* a) {
    current_owner().adopt(a);
    count_created();
    set_temporary(a, true);
    return a;
}

// A new array of that class and shape whose values are the buffer
// make_buffer() returns; nothing is left behind if it fails.
template <class F>
mxArray* create_with(mxClassID cls, const Shape& shape, F make_buffer) {
    auto* a = new mxArray_tag;
    a->cls = cls;
    a->shape = shape;
    try {
        a->re = make_buffer();
    } catch (...) {
        delete a;
        throw;
    }
    if (cls == mxCELL_CLASS) a->cells.assign(shape.numel(), nullptr);
    return link_new(a);
}
}  // namespace

mxArray* create(mxClassID cls, const Shape& shape) {
    return create_with(cls, shape, [&] { return Buffer::uninitialized(cls == mxCELL_CLASS ? 0 : shape.numel()); });
}

mxArray* create_pending(mxClassID cls, const Shape& shape, std::shared_ptr<expression::Pending> values) {
    auto* a = new mxArray_tag;
    a->cls = cls;
    a->shape = shape;
    a->pending = std::move(values);
    return link_new(a);
}

mxArray* create_bytes(mxClassID cls, const Shape& shape) {
    return create_with(cls, shape, [&] { return Buffer::uninitialized_bytes(shape.numel()); });
}

mxArray* create_zeros(mxClassID cls, const Shape& shape) {
    if (cls == mxCELL_CLASS) return create(cls, shape);
    return create_with(cls, shape, [&] { return Buffer::zeros(shape.numel()); });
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
        if (c >= 0xF0) {
            cp = c & 0x07u;
            len = 4;
        } else if (c >= 0xE0) {
            cp = c & 0x0Fu;
            len = 3;
        } else if (c >= 0xC0) {
            cp = c & 0x1Fu;
            len = 2;
        }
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
    expression::evaluate(element);
    destroy(cell->cells[i]);
    if (element && element->owner()) element->owner()->release(element);
    if (element) set_temporary(element, false);
    cell->cells[i] = element;
}

mxArray* shallow_copy(const mxArray* a) {
    expression::evaluate(a);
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

mxArray* create_view(const mxArray* a, const Shape& shape, std::size_t offset) {
    expression::evaluate(a);
    auto* v = new mxArray_tag;
    v->cls = a->cls;
    v->shape = shape;
    try {
        if (const std::uint8_t* bytes = a->re->bytes()) {
            // Values kept as bytes: the run's bytes are copied, which costs
            // less than making the doubles of the whole buffer to show a part.
            v->re = Buffer::uninitialized_bytes(shape.numel());
            if (shape.numel()) std::memcpy(v->re->bytes(), bytes + offset, shape.numel());
        } else {
            v->re = Buffer::view(a->re, offset, shape.numel());
        }
        if (a->im) v->im = Buffer::view(a->im, offset, shape.numel());
    } catch (...) {
        delete v;
        throw;
    }
    return link_new(v);
}

void compact_view(mxArray* a) {
    auto compact = [](std::shared_ptr<Buffer>& b) {
        if (b && b->is_view() && exclusive(b) && 2 * b->size() <= b->storage_size()) b->shrink_to_view();
    };
    compact(a->re);
    compact(a->im);
}

void keep(mxArray* a) {
    expression::evaluate(a);
    if (a && !is_marker(a)) set_temporary(a, false);
}

void destroy(mxArray* a) {
    if (!a || is_marker(a) || a->colon) return;
    expression::forget(a);
    for (mxArray* e : a->cells) destroy(e);
    if (a->owner()) a->owner()->release(a);
    count_destroyed();
    delete a;
}

void read_real(const mxArray* a, std::size_t first, std::size_t count, double* out) {
    with_real_values(a, [&](const auto* p) { std::copy(p + first, p + first + count, out); });
}

void read_bytes(const mxArray* a, std::size_t first, std::size_t count, std::uint8_t* out) {
    with_real_values(a, [&](const auto* p) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(p[first + i]);
    });
}

RealDoubles::RealDoubles(const mxArray* a) {
    expression::evaluate(a);
    if (a->re->bytes()) {
        copy_.resize(a->numel());
        read_real(a, 0, copy_.size(), copy_.data());
        p_ = copy_.data();
    } else {
        p_ = a->re->doubles();
    }
}

double real_value(const mxArray* a, std::size_t i) {
    return with_real_values(a, [&](const auto* p) { return static_cast<double>(p[i]); });
}

std::string to_string(const mxArray* a) {
    std::string out;
    if (!a || a->cls == mxCELL_CLASS || a->colon || is_marker(a)) return out;
    std::vector<double> units(a->numel());
    read_real(a, 0, units.size(), units.data());
    const double* p = units.data();
    for (std::size_t i = 0; i < a->numel(); ++i) {
        auto cp = static_cast<std::uint32_t>(p[i]);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < a->numel()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(p[++i]) - 0xDC00);
        }
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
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
    return real_value(a, 0);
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

bool mxArray_tag::complex() const {
    wd::expression::evaluate(this);
    return im != nullptr;
}

const double* mxArray_tag::widened_real() const {
    wd::expression::evaluate(this);
    return re->data();
}

const double* mxArray_tag::imag_data() const {
    wd::expression::evaluate(this);
    return im ? im->data() : nullptr;
}

double* mxArray_tag::writable_real() {
    wd::expression::evaluate(this);
    if (!exclusive(re)) {
        // The copy is made from the values as they are stored: a buffer
        // kept as bytes that others hold stays bytes.
        std::shared_ptr<wd::Buffer> copy = wd::Buffer::uninitialized(numel());
        wd::read_real(this, 0, numel(), copy->data());
        re = std::move(copy);
    }
    return re->data();
}

double* mxArray_tag::writable_imag() {
    wd::expression::evaluate(this);
    if (im && !exclusive(im)) im = wd::Buffer::copy_of(im->data(), numel());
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
