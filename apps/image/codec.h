// What the codec files share: error reporting, size checks and the mapping of
// samples onto the 0..255 scale, and the entry points of each codec.
//
// Each codec library reports errors its own way:
//   libpng and libjpeg  longjmp out of their error callbacks;
//   Netpbm              longjmps through a process-wide jmp_buf (or exits);
//   libtiff             returns error codes and calls a per-handle handler.
// A longjmp must not skip a C++ destructor, so each longjmp target is a small
// function whose locals are all trivial: the codec handles, the buffers and
// the error text live in a context struct owned by the caller, which frees
// them by RAII on every path. Error callbacks copy their text into a fixed
// buffer, so nothing can throw while a C library's frames are on the stack.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "image.h"
#include "image_io.h"

namespace wd::image::detail {

namespace fs = std::filesystem;
using Kind = ImageError::Kind;

std::string quoted(const fs::path& p);
[[noreturn]] void read_error(Kind kind, const fs::path& p, const std::string& what);
[[noreturn]] void write_error(Kind kind, const fs::path& p, const std::string& what);
std::string errno_text(int e);

// Copies a C library's message into a fixed buffer without allocating.
template <std::size_t N>
void keep_first(std::array<char, N>& buf, const char* msg) {
    if (buf[0] != '\0' || msg == nullptr) return;
    std::snprintf(buf.data(), N, "%s", msg);
}

template <std::size_t N>
std::string text_or(const std::array<char, N>& buf, const char* fallback) {
    return buf[0] != '\0' ? std::string(buf.data()) : std::string(fallback);
}

// Guards against headers that claim absurd sizes before anything is
// allocated for them: 2^30 samples is 4 GiB of floats.
constexpr std::uint64_t max_samples = std::uint64_t{1} << 30;

// Refuses sizes no image can have (w * h * channels within max_samples).
void check_dimensions(const fs::path& p, std::uint64_t w, std::uint64_t h, std::uint64_t channels);

// Refuses sizes no image can have, then hands the header to the caller's
// check. codec_bytes: what the codec holds besides the image's own samples.
void check_size(const fs::path& p, std::uint64_t w, std::uint64_t h, std::uint64_t channels, std::uint64_t codec_bytes,
                const HeaderCheck& check);

// Bytes from the stream's position to the end of its file; none when the
// stream is not a regular file.
std::optional<std::uint64_t> bytes_left(FILE* fp);
std::optional<std::uint64_t> file_bytes(const fs::path& p);
// The same of an open file (a stream in memory has none).
std::optional<std::uint64_t> file_bytes(int fd);

// A header that declares more pixel data than the file holds.
[[noreturn]] void declares_more(const fs::path& p, const char* format, std::uint64_t w, std::uint64_t h,
                                std::uint64_t need, std::uint64_t have, const char* how);

// What a file's first bytes say it is (16 are enough).
enum class Sniffed { png, jpeg, tiff, pnm, gif, bmp, webp, unknown };
Sniffed sniff(const unsigned char* b, std::size_t n);

// Refuses a file of a format this code does not read, saying which.
[[noreturn]] void refuse_format(Sniffed kind, const fs::path& p);

// Sample mapping onto the 0..255 scale and back

inline float from_bits(std::uint32_t v, std::uint32_t maxval) {
    if (maxval == 255) return static_cast<float>(v);
    return static_cast<float>(static_cast<double>(v) * 255.0 / static_cast<double>(maxval));
}

inline float from_float(double v) {
    if (!(v > 0.0)) return 0.0f;  // NaN too
    if (v >= 1.0) return 255.0f;
    return static_cast<float>(v * 255.0);
}

inline double clamp255(float v) {
    if (!(v > 0.0f)) return 0.0;  // NaN too
    return v >= 255.0f ? 255.0 : static_cast<double>(v);
}

inline std::uint8_t to_u8(float v) { return static_cast<std::uint8_t>(clamp255(v) + 0.5); }
inline std::uint16_t to_u16(float v) { return static_cast<std::uint16_t>(clamp255(v) * 257.0 + 0.5); }
inline float to_f32(float v) { return static_cast<float>(clamp255(v) / 255.0); }

// The codecs. Readers take a stream at the start of the file (libtiff opens
// the file itself, or takes a descriptor); writers take the temporary file of an AtomicOutput and an
// image that already has the channels the format stores.

Image read_png(FILE* fp, const fs::path& path, const HeaderCheck& check);
void write_png(FILE* fp, const fs::path& path, const Image& img, SampleType sample);

Image read_jpeg(FILE* fp, const fs::path& path, const HeaderCheck& check);
void write_jpeg(FILE* fp, const fs::path& path, const Image& img, int quality);

// From the file at path, or from fd (which it then owns and closes) with
// path only naming it in messages.
Image read_tiff(const fs::path& path, const HeaderCheck& check, int fd = -1);
void write_tiff(int fd, const fs::path& path, const Image& img, SampleType sample);
// The pages of a TIFF file (1 for a single image), and page k of it (from 0).
std::size_t count_tiff_pages(const fs::path& path);
Image read_tiff_page(const fs::path& path, std::size_t page, const HeaderCheck& check);

// A multi-page TIFF being written to fd, one page after another.
class TiffStack {
public:
    TiffStack(int fd, const fs::path& path, std::size_t pages);
    ~TiffStack();
    TiffStack(const TiffStack&) = delete;
    TiffStack& operator=(const TiffStack&) = delete;
    void add(const Image& img, SampleType sample);
    // The one page of a TIFF file this code wrote, copied as it is stored.
    void add_copy(const fs::path& single);
    void finish();
    std::size_t written() const { return written_; }

private:
    void begin_page();
    void end_page();
    struct State;
    fs::path path_;
    std::size_t pages_ = 0, written_ = 0;
    std::unique_ptr<State> state_;
};

Image read_pnm(FILE* fp, const fs::path& path, const HeaderCheck& check);
void write_pnm(FILE* fp, const fs::path& path, const Image& img, SampleType sample, bool pam);

}  // namespace wd::image::detail
