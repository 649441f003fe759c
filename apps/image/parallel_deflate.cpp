#include "parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include "standin/platform/parallel.h"

namespace wd::image::detail {

namespace {

constexpr std::size_t window = std::size_t{32} << 10;

struct Part {
    std::vector<unsigned char> out;
    uLong adler = 1;
    std::size_t size = 0;
};

// Raw deflate data of data[from..to), primed with what comes before it and
// ended on a byte boundary (a sync flush), or with the final block at the end.
void compress_part(const unsigned char* data, std::size_t from, std::size_t to, bool last, int level, int strategy,
                   Part& part) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&z};
    if (from > 0) {
        const std::size_t dict = std::min(window, from);
        if (deflateSetDictionary(&z, data + from - dict, static_cast<uInt>(dict)) != Z_OK)
            throw std::runtime_error("zlib refused the dictionary");
    }
    const std::size_t n = to - from;
    part.out.resize(deflateBound(&z, static_cast<uLong>(n)) + 16);
    z.next_in = const_cast<unsigned char*>(data + from);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = part.out.data();
    z.avail_out = static_cast<uInt>(part.out.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    const int rc = deflate(&z, flush);
    if ((last && rc != Z_STREAM_END) || (!last && (rc != Z_OK || z.avail_in != 0)))
        throw std::runtime_error("zlib could not compress the data");
    part.out.resize(part.out.size() - z.avail_out);
    part.adler = adler32(1, data + from, static_cast<uInt>(n));
    part.size = n;
}

}  // namespace

std::vector<unsigned char> zlib_stream(const unsigned char* data, std::size_t n, int level, int strategy) {
    const std::size_t parts = std::max<std::size_t>(1, (n + deflate_part - 1) / deflate_part);
    std::vector<Part> done(parts);
    std::exception_ptr error;
    std::mutex m;
    auto body = [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            try {
                const std::size_t from = k * deflate_part, to = std::min(n, from + deflate_part);
                compress_part(data, from, to, k + 1 == parts, level, strategy, done[k]);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (!error) error = std::current_exception();
            }
        }
    };
    // A part is costly enough to be worth a thread of its own.
    platform::parallel_ranges(parts, 1, platform::parallel_threshold, platform::RangeBody(body));
    if (error) std::rethrow_exception(error);

    std::size_t total = 2 + 4;
    for (const Part& p : done) total += p.out.size();
    std::vector<unsigned char> stream;
    stream.reserve(total);
    // CMF: deflate with a 32 kB window; FLG: no preset dictionary, the level
    // class, and the check bits that make the pair a multiple of 31.
    const unsigned cmf = 0x78;
    const unsigned level_class = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = level_class << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    stream.push_back(static_cast<unsigned char>(cmf));
    stream.push_back(static_cast<unsigned char>(flg));
    uLong adler = 1;
    for (const Part& p : done) {
        stream.insert(stream.end(), p.out.begin(), p.out.end());
        adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.size));
    }
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<unsigned char>(adler >> shift));
    return stream;
}

}  // namespace wd::image::detail
