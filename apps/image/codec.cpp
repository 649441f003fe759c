/*
 * Gives the codecs one way to recognise a file, to refuse it and to word the failure. sniff()
 * picks a format from the first bytes and refuse_format() words the refusal of the others;
 * check_size() vets the size a header claims, while bytes_left() and file_bytes() tell how much
 * data is really there. The refusals worded here end in read_error() or write_error(), which throw
 * and do not return.
 */
#include "codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <system_error>

#include <sys/stat.h>

namespace wd::image::detail {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void read_error(Kind kind, const fs::path& p, const std::string& what) {
    throw ImageError(kind, p, "cannot read " + quoted(p) + ": " + what);
}

void write_error(Kind kind, const fs::path& p, const std::string& what) {
    throw ImageError(kind, p, "cannot write " + quoted(p) + ": " + what);
}

std::string errno_text(int e) { return std::generic_category().message(e); }

Sniffed sniff(const unsigned char* b, std::size_t n) {
    auto starts = [&](std::initializer_list<unsigned char> magic) {
        // The length is tested first, so a file shorter than the signature is not read past its
        // end.
        if (n < magic.size()) return false;
        return std::equal(magic.begin(), magic.end(), b);
    };
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return Sniffed::png;
    if (starts({0xff, 0xd8, 0xff})) return Sniffed::jpeg;
    // 'II' marks little-endian and 'MM' big-endian order, so the two-byte number after it appears
    // with its bytes swapped.
    if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42}) || starts({'I', 'I', 43, 0}) ||
        starts({'M', 'M', 0, 43}))
        return Sniffed::tiff;
    if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Sniffed::pnm;
    if (starts({'G', 'I', 'F', '8'})) return Sniffed::gif;
    if (starts({'B', 'M'})) return Sniffed::bmp;
    // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped; n >= 12 covers the
    // last byte memcmp() reads.
    if (n >= 12 && starts({'R', 'I', 'F', 'F'}) && std::memcmp(b + 8, "WEBP", 4) == 0) return Sniffed::webp;
    return Sniffed::unknown;
}

void refuse_format(Sniffed kind, const fs::path& p) {
    // The cases need no break because read_error() does not return.
    switch (kind) {
        case Sniffed::gif:
            read_error(Kind::unsupported, p, "it is a GIF file, a format not supported; convert it to PNG");
        case Sniffed::bmp:
            read_error(Kind::unsupported, p, "it is a BMP file, a format not supported; convert it to PNG");
        case Sniffed::webp:
            read_error(Kind::unsupported, p, "it is a WebP file, a format not supported; convert it to PNG");
        default: read_error(Kind::unsupported, p, "not a PNG, JPEG, TIFF or Netpbm (PGM, PPM, PNM, PAM) file");
    }
}

void check_dimensions(const fs::path& p, std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
    if (w == 0 || h == 0) read_error(Kind::corrupt, p, "the image has no pixels");
    // Both sides are at most 2^30 when w * h is computed, so the product cannot wrap 64 bits. The
    // limit is divided by channels, which must not be 0: 3 channels leave 357913941 pixels, so
    // 20000 x 20000 is refused in RGB but passes as grey.
    if (w > max_samples || h > max_samples || w * h > max_samples / channels)
        read_error(Kind::unsupported, p,
                   "the image is too large (" + std::to_string(w) + " x " + std::to_string(h) + ")");
}

void check_size(const fs::path& p, std::uint64_t w, std::uint64_t h, std::uint64_t channels, std::uint64_t codec_bytes,
                const HeaderCheck& check) {
    check_dimensions(p, w, h, channels);
    if (!check) return;
    ImageHeader header;
    header.width = static_cast<std::size_t>(w);
    header.height = static_cast<std::size_t>(h);
    header.channels = static_cast<int>(channels);
    // 1920 x 1080 in RGB is 6220800 floats, so 24883200 bytes plus codec_bytes.
    header.decode_bytes = w * h * channels * sizeof(float) + codec_bytes;
    check(header);
}

std::optional<std::uint64_t> bytes_left(FILE* fp) {
    struct stat st {};
    const long at = std::ftell(fp);
    if (at < 0 || ::fstat(::fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A position at or past the end gives 0 instead of an unsigned difference that wraps round.
    return size > static_cast<std::uint64_t>(at) ? size - static_cast<std::uint64_t>(at) : 0;
}

std::optional<std::uint64_t> file_bytes(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> file_bytes(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void declares_more(const fs::path& p, const char* format, std::uint64_t w, std::uint64_t h, std::uint64_t need,
                   std::uint64_t have, const char* how) {
    read_error(Kind::corrupt, p,
               std::string("damaged or truncated ") + format + " file (it declares " + std::to_string(w) + " x " +
                   std::to_string(h) + " pixels, " + std::to_string(need) + " bytes " + how + ", but holds only " +
                   std::to_string(have) + ")");
}

}  // namespace wd::image::detail
