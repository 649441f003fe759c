// What the fuzz targets share: a private working directory, the library
// loaded once, a memory budget small enough that a size the input asks for
// is refused rather than tried, and the check that an input left no host
// array behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "standin/loader/loader.h"
#include "standin/runtime/array.h"

namespace wd::fuzz {

// An input read as a program, a byte at a time (zeros past its end).
class Program {
public:
    Program(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    bool more() const { return at_ < n_; }
    std::uint8_t byte() { return at_ < n_ ? p_[at_++] : 0; }

private:
    const std::uint8_t* p_;
    std::size_t n_, at_ = 0;
};

// Makes a private directory under $TMPDIR (or /tmp), enters it and sets the
// memory budget. Call from LLVMFuzzerInitialize.
void enter_private_directory(const char* prefix);

// The library beside the fuzz target, loaded on first use and kept.
const LoadedLibrary& library();

void write_file(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size);

// Host arrays alive, less the values of the library's globals (a failed
// denoising run may leave its sample in `vv`, as the library means to).
std::size_t arrays_alive();

// An input that ends with more arrays alive than `before` leaked some: the
// target aborts, so libFuzzer keeps the input.
void expect_no_arrays_left(std::size_t before);

}  // namespace wd::fuzz
