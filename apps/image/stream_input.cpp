#include "stream_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "codec.h"
#include "standin/platform/platform.h"

namespace wd::image {

namespace {

using namespace detail;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The bytes of the stream read so far, never more than the limit (and a
// read's worth).
class Input {
public:
    Input(int fd, const fs::path& name, std::uint64_t limit) : fd_(fd), name_(name), limit_(limit) {
        // A file redirected to the stream says its size: too large is known
        // at once, and the bytes are held without growing.
        struct stat st {};
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size >= at) {
            const auto size = static_cast<std::uint64_t>(st.st_size - at);
            if (size > limit_) too_large();
            bytes_.reserve(static_cast<std::size_t>(size));
        }
    }

    const fs::path& name() const { return name_; }
    std::uint64_t size() const { return bytes_.size(); }
    bool ended() const { return eof_; }
    unsigned char operator[](std::uint64_t i) const { return static_cast<unsigned char>(bytes_[i]); }
    const char* data() const { return bytes_.data(); }
    void reserve(std::uint64_t n) {
        if (n <= limit_) bytes_.reserve(static_cast<std::size_t>(n));
    }

    // Holds the first n bytes of the stream; false when it ends before.
    bool hold(std::uint64_t n) {
        while (bytes_.size() < n) {
            if (eof_) return false;
            if (bytes_.size() > limit_) too_large();
            read_more();
        }
        return true;
    }

    // What was read, for the decoder.
    std::string take() { return std::move(bytes_); }

    // The image ends at `end`: nothing may follow it but, where `spaces`,
    // white space (of which the first character is kept: a plain Netpbm
    // decoder reads one past the last number). Returns the image's bytes.
    std::string take_ending_at(std::uint64_t end, const char* format, bool spaces) {
        std::uint64_t after = 0;  // bytes looked at past the end
        if (spaces && hold(end + 1) && is_space((*this)[end])) ++end;
        for (;;) {
            for (std::uint64_t i = end; i < bytes_.size(); ++i) {
                if (!spaces || !is_space((*this)[i]))
                    read_error(Kind::corrupt, name_,
                               std::string("more data follows the end of the ") + format + " image (from byte " +
                                   std::to_string(end + after + (i - end) + 1) + " on); give one image at a time");
            }
            after += bytes_.size() - end;
            bytes_.resize(static_cast<std::size_t>(end));
            if (eof_) break;
            if (after > limit_) too_large();
            read_more();
        }
        return take();
    }

private:
    void read_more() {
        constexpr std::uint64_t chunk = 1 << 16;
        const std::size_t at = bytes_.size();
        const auto room = static_cast<std::size_t>(std::min(chunk, limit_ + 1 - std::min(limit_, bytes_.size())));
        bytes_.resize(at + room);
        ssize_t n;
        do n = ::read(fd_, bytes_.data() + at, room);
        while (n < 0 && errno == EINTR);
        const int e = errno;
        bytes_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) read_error(Kind::unreadable, name_, errno_text(e));
        if (n == 0) eof_ = true;
    }

    [[noreturn]] void too_large() const {
        read_error(Kind::unsupported, name_,
                   "the image runs past " + platform::memory_text(limit_) +
                       ", the memory available for it; give a smaller image");
    }

    int fd_;
    fs::path name_;
    std::uint64_t limit_;
    std::string bytes_;
    bool eof_ = false;
};

std::uint32_t be32(const Input& in, std::uint64_t at) {
    return std::uint32_t{in[at]} << 24 | std::uint32_t{in[at + 1]} << 16 | std::uint32_t{in[at + 2]} << 8 | in[at + 3];
}
std::uint32_t be16(const Input& in, std::uint64_t at) { return std::uint32_t{in[at]} << 8 | in[at + 1]; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// --- Netpbm: a header of numbers (PBM, PGM, PPM) or of lines (PAM), then
// the samples, raw (bytes) or plain (numbers in text).

// Skips white space and comments; false at the end of the stream.
bool skip_space(Input& in, std::uint64_t& pos) {
    for (;;) {
        if (!in.hold(pos + 1)) return false;
        const unsigned char c = in[pos];
        if (c == '#') {
            while (in.hold(pos + 1) && in[pos] != '\n' && in[pos] != '\r') ++pos;
        } else if (is_space(c)) {
            ++pos;
        } else {
            return true;
        }
    }
}

// A decimal number at pos; false when there is none or it is absurd.
bool number(Input& in, std::uint64_t& pos, std::uint64_t& value) {
    value = 0;
    const std::uint64_t start = pos;
    while (in.hold(pos + 1) && is_digit(in[pos])) {
        value = value * 10 + (in[pos] - '0');
        if (value > 0xffffffffu) return false;
        ++pos;
    }
    return pos > start;
}

// One line of a PAM header, without its newline; false at the end.
bool line(Input& in, std::uint64_t& pos, std::string& text) {
    text.clear();
    for (;;) {
        if (!in.hold(pos + 1)) return false;
        const char c = static_cast<char>(in[pos++]);
        if (c == '\n') return true;
        text += c;
    }
}

std::string read_pnm_stream(Input& in, const HeaderCheck& check) {
    const char kind = static_cast<char>(in[1]);
    std::uint64_t pos = 2, width = 0, height = 0, depth = 1, maxval = 1;
    if (kind == '7') {
        std::string text;
        bool ended = false;
        while (!ended && line(in, pos, text)) {
            const auto key_end = text.find_first_of(" \t");
            const std::string key = text.substr(0, key_end);
            const std::string value = key_end == std::string::npos ? "" : text.substr(key_end + 1);
            std::uint64_t* field = key == "WIDTH"    ? &width
                                   : key == "HEIGHT" ? &height
                                   : key == "DEPTH"  ? &depth
                                   : key == "MAXVAL" ? &maxval
                                                     : nullptr;
            if (field) *field = std::strtoull(value.c_str(), nullptr, 10);
            ended = key == "ENDHDR";
        }
        if (!ended) return in.take();  // the decoder says what is wrong
    } else {
        const bool bits = kind == '1' || kind == '4';
        if (!skip_space(in, pos) || !number(in, pos, width) || !skip_space(in, pos) || !number(in, pos, height))
            return in.take();
        if (!bits && (!skip_space(in, pos) || !number(in, pos, maxval))) return in.take();
        depth = kind == '3' || kind == '6' ? 3 : 1;
        // One white-space character ends the header.
        if (!in.hold(pos + 1) || !is_space(in[pos])) return in.take();
        ++pos;
    }
    if (width == 0 || height == 0 || depth == 0 || maxval == 0 || maxval > 65535) return in.take();

    const bool raw = kind >= '4';
    if (raw) {
        const std::uint64_t per_sample = maxval > 255 ? 2 : 1;
        check_dimensions(in.name(), width, height, depth);  // before the sizes below can overflow
        const std::uint64_t samples = kind == '4' ? height * ((width + 7) / 8) : width * height * depth * per_sample;
        const std::uint64_t end = pos + samples;
        check_size(in.name(), width, height, depth, end, check);
        in.reserve(end);
        if (!in.hold(end)) declares_more(in.name(), "Netpbm", width, height, samples, in.size() - pos, "of samples");
        return in.take_ending_at(end, "Netpbm", false);
    }
    // Plain: a number (for PBM, a digit) per sample.
    check_size(in.name(), width, height, depth, 0, check);
    const std::uint64_t samples = width * height * depth;
    for (std::uint64_t n = 0; n < samples; ++n) {
        if (!skip_space(in, pos)) return in.take();
        if (kind == '1') {
            if (in[pos] != '0' && in[pos] != '1') return in.take();
            ++pos;
        } else {
            std::uint64_t v = 0;
            if (!number(in, pos, v)) return in.take();
        }
    }
    return in.take_ending_at(pos, "Netpbm", true);
}

// --- PNG: the signature, then chunks (length, type, data, CRC) to IEND.

std::string read_png_stream(Input& in, const HeaderCheck& check) {
    if (!in.hold(8 + 8 + 13) || be32(in, 8) != 13 || std::memcmp(in.data() + 12, "IHDR", 4) != 0) return in.take();
    const std::uint32_t width = be32(in, 16), height = be32(in, 20);
    const unsigned depth = in[24], colour = in[25];
    const int channels = colour == 0 ? 1 : colour == 2 || colour == 3 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
    if (width == 0 || height == 0 || channels == 0) return in.take();
    // At least the rows the decoder holds, besides the samples.
    check_size(in.name(), width, height, static_cast<std::uint64_t>(channels),
               std::uint64_t{width} * height * static_cast<std::uint64_t>(channels) * (depth > 8 ? 2 : 1), check);
    std::uint64_t pos = 8;
    for (;;) {
        if (!in.hold(pos + 8)) return in.take();
        const std::uint32_t length = be32(in, pos);
        const char* type = in.data() + pos + 4;
        if (length > 0x7fffffffu ||
            !std::all_of(type, type + 4, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
            return in.take();
        const bool last = std::memcmp(type, "IEND", 4) == 0;
        pos += 12 + std::uint64_t{length};
        if (last) {
            if (!in.hold(pos)) return in.take();
            return in.take_ending_at(pos, "PNG", false);
        }
    }
}

// --- JPEG: marker segments to the end-of-image marker; after each start of
// scan, entropy-coded data in which 0xFF is followed by 0 (a stuffed byte)
// or a restart marker.

bool is_frame(unsigned m) { return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc; }

std::string read_jpeg_stream(Input& in, const HeaderCheck& check) {
    std::uint64_t pos = 2;
    bool checked = false;
    for (;;) {
        if (!in.hold(pos + 2)) return in.take();
        // Bytes between segments (the decoder skips them) and fill bytes.
        if (in[pos] != 0xff || in[pos + 1] == 0xff || in[pos + 1] == 0x00) {
            pos += in[pos] == 0xff && in[pos + 1] == 0x00 ? 2 : 1;
            continue;
        }
        const unsigned marker = in[pos + 1];
        if (marker == 0xd9) return in.take_ending_at(pos + 2, "JPEG", false);
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        if (marker == 0xd8 || !in.hold(pos + 4)) return in.take();
        const std::uint32_t length = be16(in, pos + 2);
        if (length < 2) return in.take();
        if (is_frame(marker) && !checked) {
            if (!in.hold(pos + 10)) return in.take();
            const std::uint32_t height = be16(in, pos + 5), width = be16(in, pos + 7), components = in[pos + 9];
            if (width > 0 && height > 0 && components > 0) {
                check_size(in.name(), width, height, components, std::uint64_t{width} * height * components, check);
                checked = true;
            }
        }
        pos += 2 + length;
        if (marker != 0xda) continue;
        for (;;) {  // the scan's data, up to the next marker
            if (!in.hold(pos + 2)) return in.take();
            const char* from = in.data() + pos;
            const void* ff = std::memchr(from, 0xff, static_cast<std::size_t>(in.size() - pos - 1));
            if (!ff) {
                pos = in.size() - 1;
                continue;
            }
            pos += static_cast<std::uint64_t>(static_cast<const char*>(ff) - from);
            const unsigned next = in[pos + 1];
            if (next == 0x00 || (next >= 0xd0 && next <= 0xd7)) {
                pos += 2;
                continue;
            }
            break;
        }
    }
}

// --- TIFF: the directory and the data may be anywhere, so the whole stream
// is read (up to the limit) and checked when it is decoded.

std::string read_tiff_stream(Input& in) {
    while (in.hold(in.size() + 1)) {}
    return in.take();
}

}  // namespace

std::string read_image_stream(int fd, const fs::path& name, std::uint64_t limit, const HeaderCheck& check) {
    Input in(fd, name, limit);
    in.hold(16);
    if (in.size() == 0) read_error(Kind::corrupt, name, "it is empty");
    switch (const Sniffed kind = sniff(reinterpret_cast<const unsigned char*>(in.data()), in.size())) {
        case Sniffed::pnm: return read_pnm_stream(in, check);
        case Sniffed::png: return read_png_stream(in, check);
        case Sniffed::jpeg: return read_jpeg_stream(in, check);
        case Sniffed::tiff: return read_tiff_stream(in);
        default: refuse_format(kind, name);
    }
}

}  // namespace wd::image
