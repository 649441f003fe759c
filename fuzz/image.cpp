// Image decoding: arbitrary bytes as an image file, read as the command-line
// tool reads its inputs (the format from the content, the header checked
// before the pixels are allocated). A decoded 8-bit image's pixels must come
// back the same through PNG and PGM/PAM (Netpbm keeps no resolution or
// colour profile, and PNG rounds a resolution to whole dots per metre), and
// through TIFF when it holds an Exif block.
// The same bytes as a stream (standard input) are read no further than
// their image: what comes back is the start of the bytes, and when it is all
// of them it decodes as the file did.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "image_io.h"
#include "stream_input.h"

using namespace wd;

namespace {

struct TooLarge {};

bool whole_bytes(const image::Image& img) {
    for (float v : img.samples())
        if (!(v >= 0.0f && v <= 255.0f && v == std::floor(v))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_private_directory("wd-fuzz-image");
    return 0;
}

// The bytes read from the file as a stream; empty when refused.
std::string read_as_stream(const image::HeaderCheck& check) {
    const int fd = ::open("in", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::string bytes;
    try {
        bytes = image::read_image_stream(fd, "<stdin>", std::uint64_t{64} << 20, check);
    } catch (const image::ImageError&) {
    } catch (const TooLarge&) {}
    ::close(fd);
    return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_file("in", data, size);
    const image::HeaderCheck check = [](const image::ImageHeader& h) {
        if (h.decode_bytes > (std::uint64_t{64} << 20)) throw TooLarge{};
    };
    const std::string streamed = read_as_stream(check);
    if (streamed.size() > size || std::memcmp(streamed.data(), data, streamed.size()) != 0) std::abort();
    image::Image img;
    try {
        img = image::read_image("in", check);
    } catch (const image::ImageError&) {
        return 0;
    } catch (const TooLarge&) {
        return 0;
    }
    if (streamed.size() == size) {
        image::Image again;
        try {
            again = image::read_image_bytes(streamed, "<stdin>", check);
        } catch (const image::ImageError&) {
            std::abort();  // the file decoded
        } catch (const TooLarge&) {
            std::abort();
        }
        if (!(again == img)) std::abort();
    }
    if (img.empty() || img.width() == 0 || img.height() == 0) std::abort();  // a success must have pixels
    if (img.width() * img.height() > (1u << 16) || !whole_bytes(img)) return 0;
    // An Exif block goes into a TIFF through libexif and libtiff's Exif and
    // GPS directories: whatever the block holds, the pixels come back.
    for (const char* out : {"out.png", img.is_colour() || img.has_alpha() ? "out.pam" : "out.pgm",
                            img.metadata().exif.empty() ? nullptr : "out.tif"}) {
        if (!out) continue;
        image::write_image(out, img);
        image::Image back = image::read_image(out);
        back.set_source(img.source());
        back.metadata() = img.metadata();
        if (!(back == img)) std::abort();
    }
    return 0;
}
