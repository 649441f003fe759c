// A zlib stream made on several threads, as pigz makes one: the data is cut
// into parts of a fixed size, each part compressed on its own (primed with
// the 32 kB before it, so the ratio barely suffers) and ended on a byte
// boundary, and the parts' raw deflate data joined under one zlib header and
// one Adler-32 checksum. Any inflater reads it as one stream. The parts do
// not depend on the number of threads, so neither do the bytes.
#pragma once

#include <cstddef>
#include <vector>

namespace wd::image::detail {

// Uncompressed bytes per part.
constexpr std::size_t deflate_part = std::size_t{256} << 10;

// The zlib stream of data[0..n) at the given zlib level (0..9) and strategy
// (Z_DEFAULT_STRATEGY, Z_FILTERED, ...), the parts compressed on the
// run-time's threads. Throws std::bad_alloc when zlib
// cannot have its memory, std::runtime_error when it fails otherwise.
std::vector<unsigned char> zlib_stream(const unsigned char* data, std::size_t n, int level, int strategy);

}  // namespace wd::image::detail
