// The level-5 MAT-file format: the header, the data types of its elements
// and the classes and flags of its arrays. The one table of them that the
// walker, the reader and the writer share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wd::mat5 {

// Data types of the format's elements.
enum DataType : std::uint32_t {
    miINT8 = 1,
    miUINT8 = 2,
    miINT16 = 3,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miSINGLE = 7,
    miDOUBLE = 9,
    miINT64 = 12,
    miUINT64 = 13,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16,
    miUTF16 = 17,
    miUTF32 = 18,
};

// Array classes of a matrix element (the low byte of its flags word).
enum ArrayClass : std::uint32_t {
    mxCELL = 1,
    mxSTRUCT = 2,
    mxOBJECT = 3,
    mxCHAR = 4,
    mxSPARSE = 5,
    mxDOUBLE = 6,
    mxSINGLE = 7,
    mxINT8 = 8,
    mxUINT8 = 9,
    mxINT16 = 10,
    mxUINT16 = 11,
    mxINT32 = 12,
    mxUINT32 = 13,
    mxINT64 = 14,
    mxUINT64 = 15,
};

// The flags of an array, the second byte of its flags word. The other bits
// of that byte are reserved: writers leave them 0 and readers ignore them.
constexpr std::uint32_t flag_complex = 0x08, flag_global = 0x04, flag_logical = 0x02;

constexpr std::size_t header_bytes = 128;
// Bytes 124..125 of the header: the version, in the file's byte order;
// 126..127: "IM" as written on the machine that wrote it.
constexpr std::uint16_t version_5 = 0x0100, version_73 = 0x0200;

// Bytes of one value of a numeric data type; 0 for any other type.
constexpr std::size_t type_size(std::uint32_t type) {
    switch (type) {
        case miINT8:
        case miUINT8:
        case miUTF8: return 1;
        case miINT16:
        case miUINT16:
        case miUTF16: return 2;
        case miINT32:
        case miUINT32:
        case miSINGLE:
        case miUTF32: return 4;
        case miDOUBLE:
        case miINT64:
        case miUINT64: return 8;
        default: return 0;
    }
}

// Whether an array of this class holds numbers the host reads as values.
constexpr bool numeric_class(std::uint32_t cls) { return cls >= mxDOUBLE && cls <= mxUINT64; }

constexpr std::uint64_t padded8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

}  // namespace wd::mat5
