// The one walker of level-5 MAT-files: every tag of a file is read and each
// array's declared size is held against the bytes the file has for it,
// before any value is read. What it finds is the layout the reader reads
// values from; the writer's output is checked with it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standin/runtime/array.h"
#include "standin/runtime/matfile/format.h"

namespace wd::mat5 {

// Bytes of a file, or of a compressed variable inflated in memory.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // The n bytes at `at` (which lie within size()); false when they cannot
    // be read.
    virtual bool read(std::uint64_t at, void* to, std::size_t n) = 0;
};

// A file read through a small window (the tags of a variable lie close
// together); a read larger than the window goes straight to the file.
class FileSource : public Source {
public:
    explicit FileSource(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t at, void* to, std::size_t n) override;

protected:
    // Up to n bytes at `at`: how many were read, 0 at the end of the file,
    // negative on an error.
    virtual long long read_at(std::uint64_t at, void* to, std::size_t n) = 0;

private:
    bool read_fully(std::uint64_t at, unsigned char* to, std::size_t n);
    std::uint64_t size_;
    unsigned char window_[4096];
    std::uint64_t window_at_ = 0;
    std::size_t window_len_ = 0;
};

// Bytes in memory the source keeps alive.
class MemorySource : public Source {
public:
    MemorySource(std::shared_ptr<Buffer> storage, std::uint64_t size)
        : storage_(std::move(storage)), bytes_(reinterpret_cast<const unsigned char*>(storage_->data())), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t at, void* to, std::size_t n) override;

private:
    std::shared_ptr<Buffer> storage_;
    const unsigned char* bytes_;
    std::uint64_t size_;
};

// What the first 128 bytes say a file is.
struct Header {
    enum Kind { not_mat, level5, level73 } kind = not_mat;
    bool swap = false;  // written in the other byte order
};
Header read_header(const unsigned char* bytes, std::size_t count);

// Whether a file whose header says level 7.3 holds HDF5 data: the HDF5
// signature at 512 bytes or a later power of two (the MAT-file header sits
// in front of it). One that does not is no MAT-file at all.
bool holds_hdf5(Source& file);

// One stored part of an array's values: its data type and where its bytes lie.
struct Part {
    std::uint32_t type = 0;
    std::uint64_t at = 0, bytes = 0;
};

// An array of the file: a variable at its top level or an element of a cell.
struct Variable {
    std::string name;            // a variable's; "" for a cell element
    std::string label;           // for messages: "variable 'x'", "an element of variable 'x'"
    std::string owner;           // the top-level variable it belongs to
    bool empty_element = false;  // an element with no content at all: []
    std::uint32_t cls = 0;       // ArrayClass
    bool complex = false, logical = false;
    std::vector<std::size_t> dims;
    std::uint64_t numel = 0;
    std::string shape;  // "300 x 400"
    Part parts[2];      // real, imaginary
    int part_count = 0;
    std::uint64_t elements_at = 0, end = 0;  // a cell's elements: [elements_at, end)
    int depth = 0;
    bool readable = true;          // of classes the host reads, every element of a cell too
    std::uint64_t host_bytes = 0;  // of the host arrays it becomes (every value a double)
    Source* source = nullptr;      // where its bytes are
};

constexpr int max_cell_depth = 32;
constexpr std::uint64_t max_rank = 1024;

// The walker of one file. Damage raises the host's file error "Unable to read
// MAT-file '<file>': <what is wrong>. File might be corrupt."
class Walker {
public:
    Walker(std::string file, bool swap) : file_(std::move(file)), swap_(swap) {}

    // Every variable of the file after its header, in file order. A
    // compressed variable is inflated into memory the run-time's allocation
    // limit bounds, kept in `inflated`, and walked the same way.
    std::vector<Variable> variables(Source& file, std::vector<std::unique_ptr<Source>>& inflated);

    // The array whose miMATRIX content is [begin, end) of b.
    Variable matrix(Source& b, std::uint64_t begin, std::uint64_t end, int depth, const std::string& owner);

    // The tag at `at` within [at, end).
    struct Tag {
        std::uint32_t type = 0;
        std::uint64_t bytes = 0;  // of data
        std::uint64_t data = 0;   // where the data start
        std::uint64_t next = 0;   // where the next element starts
    };
    Tag tag(Source& b, std::uint64_t at, std::uint64_t end, const std::string& what);

    std::uint16_t u16(const unsigned char* p) const;
    std::uint32_t u32(const unsigned char* p) const;
    std::uint64_t u64(const unsigned char* p) const;
    bool swapped() const { return swap_; }
    const std::string& file() const { return file_; }

    [[noreturn]] void damaged(const std::string& why) const;
    [[noreturn]] void unreadable(const std::string& why) const;

private:
    Variable compressed(Source& file, const Tag& t, std::vector<std::unique_ptr<Source>>& inflated);

    std::string file_;
    bool swap_ = false;
};

}  // namespace wd::mat5
