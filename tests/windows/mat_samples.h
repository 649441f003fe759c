// Level-5 MAT-files made by hand for the tests and the fuzz seeds: an
// element builder in either byte order, compressed variables, and the sound
// files of every kind the reader takes that the shared table of damaged
// files cuts and flips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace wd::mat_samples {

using Bytes = std::vector<std::uint8_t>;

enum : std::uint32_t {
    miINT8 = 1,
    miUINT8 = 2,
    miINT16 = 3,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miDOUBLE = 9,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16
};
enum : std::uint32_t { cCELL = 1, cCHAR = 4, cDOUBLE = 6, cUINT8 = 9, cINT16 = 10 };
constexpr std::uint32_t fCOMPLEX = 0x08, fLOGICAL = 0x02;

// Element by element, in either byte order.
struct Writer {
    bool big = false;
    void put(Bytes& b, std::uint64_t v, int n) const;
    Bytes header() const;
    Bytes element(std::uint32_t type, const Bytes& data) const;
    Bytes doubles(std::initializer_list<double> v) const;
    Bytes units(std::initializer_list<std::uint16_t> v) const;
    // A variable: class with its flags, dimensions, name, then `rest` (the
    // values, or a cell's elements) as given.
    Bytes var(std::uint32_t cls, std::uint32_t flags, std::vector<std::int32_t> dims, const std::string& name,
              std::initializer_list<Bytes> rest) const;
    Bytes file(std::initializer_list<Bytes> vars) const;
};

// A variable element deflated into an miCOMPRESSED one.
Bytes compressed(const Bytes& var);

// A compressed uint8 variable of zeros, deflated as it is made (its values
// are never all in memory).
Bytes compressed_zeros(const std::string& name, std::int32_t rows, std::int32_t cols);

// Sound files of every kind the reader takes, small enough to cut at every
// length, by name: what the host writes (the exchange file, every class),
// text as UTF-8 and logicals stored as bytes, a compressed variable and the
// other byte order. `scratch` is a folder for the host's writer.
std::vector<std::pair<std::string, Bytes>> sound_files(const std::filesystem::path& scratch);

Bytes slurp(const std::filesystem::path& p);

}  // namespace wd::mat_samples
