#include "codec.h"

#include <cstdio>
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

void check_dimensions(const fs::path& p, std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
    if (w == 0 || h == 0) read_error(Kind::corrupt, p, "the image has no pixels");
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
    header.decode_bytes = w * h * channels * sizeof(float) + codec_bytes;
    check(header);
}

std::optional<std::uint64_t> bytes_left(FILE* fp) {
    struct stat st {};
    const long at = std::ftell(fp);
    if (at < 0 || ::fstat(::fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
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
