#include "codec.h"

#include <system_error>

namespace wd::image::detail {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void read_error(Kind kind, const fs::path& p, const std::string& what) {
    throw ImageError(kind, p, "cannot read " + quoted(p) + ": " + what);
}

void write_error(Kind kind, const fs::path& p, const std::string& what) {
    throw ImageError(kind, p, "cannot write " + quoted(p) + ": " + what);
}

std::string errno_text(int e) { return std::generic_category().message(e); }

void check_size(const fs::path& p, std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
    if (w == 0 || h == 0) read_error(Kind::corrupt, p, "the image has no pixels");
    if (w > max_samples || h > max_samples || w * h > max_samples / channels)
        read_error(Kind::unsupported, p,
                   "the image is too large (" + std::to_string(w) + " x " + std::to_string(h) + ")");
}

}  // namespace wd::image::detail
