// Each codec library reports errors its own way:
//   libpng and libjpeg  longjmp out of their error callbacks;
//   Netpbm              longjmps through a process-wide jmp_buf (or exits);
//   libtiff             returns error codes and calls a per-handle handler.
// A longjmp must not skip a C++ destructor, so each longjmp target is a small
// function whose locals are all trivial: the codec handles, the buffers and
// the error text live in a context struct owned by the caller, which frees
// them by RAII on every path. Error callbacks copy their text into a fixed
// buffer, so nothing can throw while a C library's frames are on the stack.

#include "image_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <png.h>

#include <jerror.h>
#include <jpeglib.h>

#include <tiffio.h>

#include <netpbm/pam.h>

namespace wd::image {

namespace fs = std::filesystem;
using Kind = ImageError::Kind;

// ---------------------------------------------------------------------------
// Errors

ImageError::ImageError(Kind kind, fs::path path, const std::string& message)
    : std::runtime_error(message), kind_(kind), path_(std::move(path)) {}

std::string_view to_string(Format f) {
    switch (f) {
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::tiff: return "TIFF";
    case Format::pnm: return "PNM";
    }
    return "unknown";
}

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

[[noreturn]] void read_error(Kind kind, const fs::path& p, const std::string& what) {
    throw ImageError(kind, p, "cannot read " + quoted(p) + ": " + what);
}

[[noreturn]] void write_error(Kind kind, const fs::path& p, const std::string& what) {
    throw ImageError(kind, p, "cannot write " + quoted(p) + ": " + what);
}

std::string errno_text(int e) { return std::generic_category().message(e); }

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

void check_size(const fs::path& p, std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
    if (w == 0 || h == 0) read_error(Kind::corrupt, p, "the image has no pixels");
    if (w > max_samples || h > max_samples || w * h > max_samples / channels)
        read_error(Kind::unsupported, p,
                   "the image is too large (" + std::to_string(w) + " x " + std::to_string(h) + ")");
}

// ---------------------------------------------------------------------------
// Sample mapping onto the 0..255 scale and back

float from_bits(std::uint32_t v, std::uint32_t maxval) {
    if (maxval == 255) return static_cast<float>(v);
    return static_cast<float>(static_cast<double>(v) * 255.0 / static_cast<double>(maxval));
}

float from_float(double v) {
    if (!(v > 0.0)) return 0.0f;  // NaN too
    if (v >= 1.0) return 255.0f;
    return static_cast<float>(v * 255.0);
}

double clamp255(float v) {
    if (!(v > 0.0f)) return 0.0;  // NaN too
    return v >= 255.0f ? 255.0 : static_cast<double>(v);
}

std::uint8_t to_u8(float v) { return static_cast<std::uint8_t>(clamp255(v) + 0.5); }
std::uint16_t to_u16(float v) { return static_cast<std::uint16_t>(clamp255(v) * 257.0 + 0.5); }
float to_f32(float v) { return static_cast<float>(clamp255(v) / 255.0); }

// ---------------------------------------------------------------------------
// Format detection

std::string lower_extension(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

enum class Sniffed { png, jpeg, tiff, pnm, gif, bmp, webp, unknown };

Sniffed sniff(const unsigned char* b, std::size_t n) {
    auto starts = [&](std::initializer_list<unsigned char> magic) {
        if (n < magic.size()) return false;
        return std::equal(magic.begin(), magic.end(), b);
    };
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return Sniffed::png;
    if (starts({0xff, 0xd8, 0xff})) return Sniffed::jpeg;
    if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42}) || starts({'I', 'I', 43, 0}) ||
        starts({'M', 'M', 0, 43}))
        return Sniffed::tiff;
    if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Sniffed::pnm;
    if (starts({'G', 'I', 'F', '8'})) return Sniffed::gif;
    if (starts({'B', 'M'})) return Sniffed::bmp;
    if (n >= 12 && starts({'R', 'I', 'F', 'F'}) && std::memcmp(b + 8, "WEBP", 4) == 0) return Sniffed::webp;
    return Sniffed::unknown;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// ---------------------------------------------------------------------------
// PNG

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::array<char, 256> error{};
    std::uint32_t width = 0, height = 0;
    int channels = 0, bit_depth = 0, source_depth = 0;
    std::vector<unsigned char> pixels;
    std::vector<png_bytep> rows;

    ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

void png_on_error(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngRead*>(png_get_error_ptr(png));
    keep_first(ctx->error, msg);
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

bool png_decode(PngRead& ctx, FILE* fp, const fs::path& path) {
    if (setjmp(png_jmpbuf(ctx.png))) return false;
    png_init_io(ctx.png, fp);
    png_read_info(ctx.png, ctx.info);
    const int color_type = png_get_color_type(ctx.png, ctx.info);
    ctx.source_depth = png_get_bit_depth(ctx.png, ctx.info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(ctx.png);
    if (color_type == PNG_COLOR_TYPE_GRAY && ctx.source_depth < 8) png_set_expand_gray_1_2_4_to_8(ctx.png);
    if (png_get_valid(ctx.png, ctx.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(ctx.png);
    png_set_interlace_handling(ctx.png);
    png_read_update_info(ctx.png, ctx.info);

    ctx.width = png_get_image_width(ctx.png, ctx.info);
    ctx.height = png_get_image_height(ctx.png, ctx.info);
    ctx.channels = png_get_channels(ctx.png, ctx.info);
    ctx.bit_depth = png_get_bit_depth(ctx.png, ctx.info);
    check_size(path, ctx.width, ctx.height, static_cast<std::uint64_t>(ctx.channels));
    const std::size_t rowbytes = png_get_rowbytes(ctx.png, ctx.info);
    ctx.pixels.resize(rowbytes * ctx.height);
    ctx.rows.resize(ctx.height);
    for (std::uint32_t y = 0; y < ctx.height; ++y) ctx.rows[y] = ctx.pixels.data() + y * rowbytes;
    png_read_image(ctx.png, ctx.rows.data());
    png_read_end(ctx.png, nullptr);
    return true;
}

Image read_png(FILE* fp, const fs::path& path) {
    PngRead ctx;
    ctx.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_on_error, png_on_warning);
    if (ctx.png) ctx.info = png_create_info_struct(ctx.png);
    if (!ctx.png || !ctx.info) read_error(Kind::unreadable, path, "out of memory starting the PNG decoder");
    if (!png_decode(ctx, fp, path))
        read_error(Kind::corrupt, path, "damaged or truncated PNG file (" + text_or(ctx.error, "unknown error") + ")");
    if (ctx.channels < 1 || ctx.channels > 4 || (ctx.bit_depth != 8 && ctx.bit_depth != 16))
        read_error(Kind::unsupported, path, "unsupported PNG layout");

    Image img(ctx.width, ctx.height, ctx.channels,
              ctx.source_depth == 16 ? SampleType::uint16 : SampleType::uint8);
    auto out = img.samples();
    const std::size_t per_row = std::size_t{ctx.width} * static_cast<std::size_t>(ctx.channels);
    for (std::uint32_t y = 0; y < ctx.height; ++y) {
        const unsigned char* row = ctx.rows[y];
        float* dst = &out[y * per_row];
        if (ctx.bit_depth == 8) {
            for (std::size_t i = 0; i < per_row; ++i) dst[i] = row[i];
        } else {
            for (std::size_t i = 0; i < per_row; ++i)
                dst[i] = from_bits(static_cast<std::uint32_t>(row[2 * i] << 8 | row[2 * i + 1]), 65535);
        }
    }
    return img;
}

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::array<char, 256> error{};
    std::vector<unsigned char> pixels;
    std::vector<png_bytep> rows;

    ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

void png_on_write_error(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngWrite*>(png_get_error_ptr(png));
    keep_first(ctx->error, msg);
    png_longjmp(png, 1);
}

bool png_encode(PngWrite& ctx, FILE* fp, const Image& img, int depth) {
    if (setjmp(png_jmpbuf(ctx.png))) return false;
    static constexpr int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                          PNG_COLOR_TYPE_RGB_ALPHA};
    png_init_io(ctx.png, fp);
    png_set_IHDR(ctx.png, ctx.info, static_cast<png_uint_32>(img.width()), static_cast<png_uint_32>(img.height()),
                 depth, color_types[img.channels() - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(ctx.png, ctx.info);
    png_write_image(ctx.png, ctx.rows.data());
    png_write_end(ctx.png, nullptr);
    return true;
}

void write_png(FILE* fp, const fs::path& path, const Image& img, SampleType sample) {
    if (img.width() > PNG_UINT_31_MAX || img.height() > PNG_UINT_31_MAX)
        write_error(Kind::unsupported, path, "the image is too large for PNG");
    PngWrite ctx;
    const int depth = sample == SampleType::uint16 ? 16 : 8;
    const std::size_t per_row = img.width() * static_cast<std::size_t>(img.channels());
    const std::size_t rowbytes = per_row * (depth / 8);
    ctx.pixels.resize(rowbytes * img.height());
    ctx.rows.resize(img.height());
    const auto s = img.samples();
    for (std::size_t y = 0; y < img.height(); ++y) {
        unsigned char* row = ctx.pixels.data() + y * rowbytes;
        ctx.rows[y] = row;
        const float* src = &s[y * per_row];
        if (depth == 8) {
            for (std::size_t i = 0; i < per_row; ++i) row[i] = to_u8(src[i]);
        } else {
            for (std::size_t i = 0; i < per_row; ++i) {
                const std::uint16_t v = to_u16(src[i]);
                row[2 * i] = static_cast<unsigned char>(v >> 8);
                row[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
            }
        }
    }
    ctx.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, png_on_write_error, png_on_warning);
    if (ctx.png) ctx.info = png_create_info_struct(ctx.png);
    if (!ctx.png || !ctx.info) write_error(Kind::unwritable, path, "out of memory starting the PNG encoder");
    if (!png_encode(ctx, fp, img, depth))
        write_error(Kind::unwritable, path, "PNG encoder failed (" + text_or(ctx.error, "unknown error") + ")");
}

// ---------------------------------------------------------------------------
// JPEG

struct JpegErrors {
    jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    std::array<char, JMSG_LENGTH_MAX> message;
};

void jpeg_on_error(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (e->message[0] == '\0') (*cinfo->err->format_message)(cinfo, e->message.data());
    std::longjmp(e->jump, 1);
}

// libjpeg only warns about damaged entropy-coded data and fills the gap with
// grey; decoding such a file would hand a damaged image to the denoiser, so
// those warnings stop it. Others (extra bytes between markers, an unknown
// JFIF revision, a bad ICC marker) leave the pixels intact.
// (The arithmetic-decoding warning is not declared in every jerror.h, so it
// is recognised by its text.)
bool is_arith_warning(const jpeg_error_mgr* err) {
    const int code = err->msg_code;
    return code > 0 && code <= err->last_jpeg_message && err->jpeg_message_table[code] != nullptr &&
           std::strstr(err->jpeg_message_table[code], "bad arithmetic code") != nullptr;
}

void jpeg_on_message(j_common_ptr cinfo, int level) {
    if (level != -1) return;  // trace messages
    if (is_arith_warning(cinfo->err)) jpeg_on_error(cinfo);
    switch (cinfo->err->msg_code) {
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
        jpeg_on_error(cinfo);
        break;
    default:
        break;
    }
}

void init_jpeg_errors(JpegErrors& e) {
    jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_on_error;
    e.mgr.emit_message = jpeg_on_message;
    e.message[0] = '\0';
}

struct JpegRead {
    jpeg_decompress_struct cinfo{};
    JpegErrors err{};
    bool created = false;
    bool cmyk = false;
    std::vector<unsigned char> pixels;

    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

bool jpeg_decode(JpegRead& ctx, FILE* fp, const fs::path& path) {
    ctx.cinfo.err = &ctx.err.mgr;
    if (setjmp(ctx.err.jump)) return false;
    ctx.created = true;  // destroying a zeroed struct is harmless
    jpeg_create_decompress(&ctx.cinfo);
    jpeg_stdio_src(&ctx.cinfo, fp);
    jpeg_read_header(&ctx.cinfo, TRUE);
    switch (ctx.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: ctx.cinfo.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: ctx.cmyk = true; return true;
    default: ctx.cinfo.out_color_space = JCS_RGB; break;
    }
    jpeg_start_decompress(&ctx.cinfo);
    const auto w = ctx.cinfo.output_width, h = ctx.cinfo.output_height;
    const auto nc = static_cast<std::size_t>(ctx.cinfo.output_components);
    check_size(path, w, h, nc);
    ctx.pixels.resize(std::size_t{w} * h * nc);
    while (ctx.cinfo.output_scanline < h) {
        JSAMPROW row = ctx.pixels.data() + std::size_t{ctx.cinfo.output_scanline} * w * nc;
        jpeg_read_scanlines(&ctx.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&ctx.cinfo);
    return true;
}

Image read_jpeg(FILE* fp, const fs::path& path) {
    JpegRead ctx;
    init_jpeg_errors(ctx.err);
    if (!jpeg_decode(ctx, fp, path))
        read_error(Kind::corrupt, path,
                   "damaged or truncated JPEG file (" + text_or(ctx.err.message, "unknown error") + ")");
    if (ctx.cmyk) read_error(Kind::unsupported, path, "CMYK JPEG files are not supported; convert to RGB first");
    const int nc = ctx.cinfo.output_components;
    if (nc != 1 && nc != 3) read_error(Kind::unsupported, path, "unsupported JPEG colour layout");
    Image img(ctx.cinfo.output_width, ctx.cinfo.output_height, nc, SampleType::uint8);
    std::copy(ctx.pixels.begin(), ctx.pixels.end(), img.samples().begin());
    return img;
}

struct JpegWrite {
    jpeg_compress_struct cinfo{};
    JpegErrors err{};
    bool created = false;
    std::vector<unsigned char> pixels;

    ~JpegWrite() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

bool jpeg_encode(JpegWrite& ctx, FILE* fp, std::size_t width, std::size_t height, int channels, int quality) {
    ctx.cinfo.err = &ctx.err.mgr;
    if (setjmp(ctx.err.jump)) return false;
    ctx.created = true;
    jpeg_create_compress(&ctx.cinfo);
    jpeg_stdio_dest(&ctx.cinfo, fp);
    ctx.cinfo.image_width = static_cast<JDIMENSION>(width);
    ctx.cinfo.image_height = static_cast<JDIMENSION>(height);
    ctx.cinfo.input_components = channels;
    ctx.cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&ctx.cinfo);
    jpeg_set_quality(&ctx.cinfo, quality, TRUE);
    ctx.cinfo.optimize_coding = TRUE;
    // Full-resolution chroma: a denoised image should not lose colour detail
    // to 4:2:0 subsampling.
    for (int c = 0; c < ctx.cinfo.num_components; ++c) {
        ctx.cinfo.comp_info[c].h_samp_factor = 1;
        ctx.cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&ctx.cinfo, TRUE);
    const std::size_t stride = width * static_cast<std::size_t>(channels);
    while (ctx.cinfo.next_scanline < ctx.cinfo.image_height) {
        JSAMPROW row = ctx.pixels.data() + std::size_t{ctx.cinfo.next_scanline} * stride;
        jpeg_write_scanlines(&ctx.cinfo, &row, 1);
    }
    jpeg_finish_compress(&ctx.cinfo);
    return true;
}

void write_jpeg(FILE* fp, const fs::path& path, const Image& img, int quality) {
    if (img.width() > JPEG_MAX_DIMENSION || img.height() > JPEG_MAX_DIMENSION)
        write_error(Kind::unsupported, path, "the image is too large for JPEG (at most 65500 pixels a side)");
    JpegWrite ctx;
    init_jpeg_errors(ctx.err);
    const int nc = img.colour_channels();
    const auto stride = static_cast<std::size_t>(img.channels());
    const auto s = img.samples();
    const std::size_t n = img.width() * img.height();
    ctx.pixels.resize(n * static_cast<std::size_t>(nc));
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < nc; ++c) ctx.pixels[i * static_cast<std::size_t>(nc) + static_cast<std::size_t>(c)] =
            to_u8(s[i * stride + static_cast<std::size_t>(c)]);
    if (!jpeg_encode(ctx, fp, img.width(), img.height(), nc, quality))
        write_error(Kind::unwritable, path, "JPEG encoder failed (" + text_or(ctx.err.message, "unknown error") + ")");
}

// ---------------------------------------------------------------------------
// TIFF

struct TiffMessages {
    std::array<char, 512> error{};
};

int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMessages*>(user);
    if (m->error[0] != '\0') return 1;
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (module && *module)
        std::snprintf(m->error.data(), m->error.size(), "%s: %s", module, text);
    else
        std::snprintf(m->error.data(), m->error.size(), "%s", text);
    return 1;  // handled: libtiff's global handler prints nothing
}

int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TIFFOpenOptions* tiff_options(TiffMessages& m) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, &m);
    return opts;
}

// Samples as libtiff delivers them, in host byte order.
float tiff_sample(const unsigned char* row, std::size_t index, int bits, bool is_float) {
    switch (bits) {
    case 8: return row[index];
    case 16: {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * index, 2);
        return from_bits(v, 65535);
    }
    case 32: {
        float v;
        std::memcpy(&v, row + 4 * index, 4);
        return from_float(is_float ? static_cast<double>(v) : 0.0);
    }
    default: {
        double v;
        std::memcpy(&v, row + 8 * index, 8);
        return from_float(v);
    }
    }
}

// Reads grey or RGB images of 8 or 16-bit integer or 32/64-bit float samples,
// strips or tiles, either planar configuration. The first extra sample is kept
// as alpha when it is marked as alpha; other extra samples are dropped.
Image read_tiff_direct(TIFF* tif, const fs::path& path, TiffMessages& msgs, std::uint32_t w, std::uint32_t h,
                       int colour, int spp, int bits, bool is_float, bool min_is_white) {
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    const bool alpha = spp > colour && extra_count > 0 &&
                       (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    const bool premultiplied = alpha && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
    const int nc = colour + (alpha ? 1 : 0);
    check_size(path, w, h, static_cast<std::uint64_t>(nc));

    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    Image img(w, h, nc, is_float ? SampleType::float32 : bits == 16 ? SampleType::uint16 : SampleType::uint8);
    auto out = img.samples();
    const auto unc = static_cast<std::size_t>(nc);
    const auto uspp = static_cast<std::size_t>(spp);

    auto failed = [&](const char* what) {
        read_error(Kind::corrupt, path, std::string("damaged or truncated TIFF file (") + text_or(msgs.error, what) + ")");
    };
    // Stores a run of n pixels starting at (x, y): all samples of each pixel
    // when contiguous, only sample s when planes are separate.
    auto store = [&](const unsigned char* src, std::uint32_t x, std::uint32_t y, std::uint32_t n, int s) {
        for (std::uint32_t i = 0; i < n; ++i) {
            float* px = &out[(std::size_t{y} * w + x + i) * unc];
            if (separate) {
                if (s < nc) px[s] = tiff_sample(src, i, bits, is_float);
            } else {
                for (int c = 0; c < nc; ++c)
                    px[c] = tiff_sample(src, i * uspp + static_cast<std::size_t>(c), bits, is_float);
            }
        }
    };
    const int planes = separate ? nc : 1;  // samples beyond nc are never read

    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tile_bytes = TIFFTileSize(tif);
        if (tw == 0 || th == 0 || tile_bytes <= 0) failed("bad tile layout");
        const std::size_t tile_row_bytes = static_cast<std::size_t>(tile_bytes) / th;
        std::vector<unsigned char> buf(static_cast<std::size_t>(tile_bytes));
        for (int s = 0; s < planes; ++s)
            for (std::uint32_t ty = 0; ty < h; ty += th)
                for (std::uint32_t tx = 0; tx < w; tx += tw) {
                    if (TIFFReadTile(tif, buf.data(), tx, ty, 0, static_cast<std::uint16_t>(s)) < 0)
                        failed("cannot read a tile");
                    const std::uint32_t nx = std::min(tw, w - tx), ny = std::min(th, h - ty);
                    for (std::uint32_t r = 0; r < ny; ++r) store(buf.data() + r * tile_row_bytes, tx, ty + r, nx, s);
                }
    } else {
        const tmsize_t line_bytes = TIFFScanlineSize(tif);
        if (line_bytes <= 0) failed("bad strip layout");
        std::vector<unsigned char> buf(static_cast<std::size_t>(line_bytes));
        for (int s = 0; s < planes; ++s)
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif, buf.data(), y, static_cast<std::uint16_t>(s)) < 0)
                    failed("cannot read a row");
                store(buf.data(), 0, y, w, s);
            }
    }

    if (min_is_white || premultiplied) {
        const auto ucolour = static_cast<std::size_t>(colour);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
            float* px = &out[i * unc];
            for (std::size_t c = 0; c < ucolour; ++c) {
                if (min_is_white) px[c] = 255.0f - px[c];
                if (premultiplied) {
                    const float a = px[ucolour];
                    px[c] = a > 0.0f ? std::min(255.0f, px[c] * 255.0f / a) : 0.0f;
                }
            }
        }
    }
    return img;
}

// Everything else libtiff can turn into 8-bit RGBA: palette, bilevel, 2 and
// 4-bit grey, CMYK, YCbCr, old-style JPEG and the like.
Image read_tiff_rgba(TIFF* tif, const fs::path& path, TiffMessages& msgs, std::uint32_t w, std::uint32_t h,
                     bool grey, bool alpha) {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why))
        read_error(Kind::unsupported, path, std::string("unsupported kind of TIFF (") + why + ")");
    const int nc = (grey ? 1 : 3) + (alpha ? 1 : 0);
    check_size(path, w, h, 4);
    std::vector<std::uint32_t> raster(std::size_t{w} * h);
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1))
        read_error(Kind::corrupt, path,
                   "damaged or truncated TIFF file (" + text_or(msgs.error, "cannot decode the image") + ")");
    Image img(w, h, nc, SampleType::uint8);
    auto out = img.samples();
    const auto unc = static_cast<std::size_t>(nc);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t p = raster[i];
        float* px = &out[i * unc];
        if (grey) {
            px[0] = static_cast<float>(TIFFGetR(p));
        } else {
            px[0] = static_cast<float>(TIFFGetR(p));
            px[1] = static_cast<float>(TIFFGetG(p));
            px[2] = static_cast<float>(TIFFGetB(p));
        }
        if (alpha) px[unc - 1] = static_cast<float>(TIFFGetA(p));
    }
    return img;
}

Image read_tiff(const fs::path& path) {
    TiffMessages msgs;
    TIFFOpenOptions* opts = tiff_options(msgs);
    if (!opts) read_error(Kind::unreadable, path, "out of memory starting the TIFF decoder");
    // "m": read through the file, not a mapping that a truncation could fault.
    TiffPtr tif(TIFFOpenExt(path.c_str(), "rm", opts));
    TIFFOpenOptionsFree(opts);
    if (!tif) read_error(Kind::corrupt, path, "damaged TIFF file (" + text_or(msgs.error, "bad header") + ")");

    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        read_error(Kind::corrupt, path, "damaged TIFF file (no image size)");
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const int colour = grey ? 1 : photometric == PHOTOMETRIC_RGB ? 3 : 0;
    const bool integer = format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
    const bool floating = format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64);
    if (colour > 0 && spp >= colour && (integer || floating) && compression != COMPRESSION_OJPEG)
        return read_tiff_direct(tif.get(), path, msgs, w, h, colour, spp, bits, floating,
                                photometric == PHOTOMETRIC_MINISWHITE);
    if (format == SAMPLEFORMAT_IEEEFP)
        read_error(Kind::unsupported, path, std::to_string(bits) + "-bit floating-point TIFF is not supported");
    if (format == SAMPLEFORMAT_INT)
        read_error(Kind::unsupported, path, "TIFF with signed samples is not supported");
    if (bits > 16)
        read_error(Kind::unsupported, path, std::to_string(bits) + "-bit integer TIFF is not supported");

    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    const bool alpha = extra_count > 0 &&
                       (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    return read_tiff_rgba(tif.get(), path, msgs, w, h, grey, alpha);
}

// libtiff closes the descriptor it is given, so it gets a duplicate.
void write_tiff(int fd, const fs::path& path, const Image& img, SampleType sample) {
    if (img.width() > UINT32_MAX || img.height() > UINT32_MAX)
        write_error(Kind::unsupported, path, "the image is too large for TIFF");
    TiffMessages msgs;
    TIFFOpenOptions* opts = tiff_options(msgs);
    if (!opts) write_error(Kind::unwritable, path, "out of memory starting the TIFF encoder");
    const int dup_fd = ::dup(fd);
    if (dup_fd < 0) {
        TIFFOpenOptionsFree(opts);
        write_error(Kind::unwritable, path, errno_text(errno));
    }
    TIFF* raw = TIFFFdOpenExt(dup_fd, path.c_str(), "w", opts);
    TIFFOpenOptionsFree(opts);
    if (!raw) {
        ::close(dup_fd);
        write_error(Kind::unwritable, path, "TIFF encoder failed (" + text_or(msgs.error, "cannot start") + ")");
    }
    TiffPtr tif(raw);
    auto failed = [&] {
        write_error(Kind::unwritable, path, "TIFF encoder failed (" + text_or(msgs.error, "write error") + ")");
    };

    const auto w = static_cast<std::uint32_t>(img.width()), h = static_cast<std::uint32_t>(img.height());
    const int nc = img.channels();
    const int bits = sample == SampleType::uint8 ? 8 : sample == SampleType::uint16 ? 16 : 32;
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(nc));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
                 static_cast<std::uint16_t>(sample == SampleType::float32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 static_cast<std::uint16_t>(img.is_colour() ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(ORIENTATION_TOPLEFT));
    if (img.has_alpha()) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(1), extra);
    }
    const std::uint16_t compression =
        TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));

    const std::size_t per_row = img.width() * static_cast<std::size_t>(nc);
    std::vector<unsigned char> row(per_row * static_cast<std::size_t>(bits / 8));
    const auto s = img.samples();
    for (std::uint32_t y = 0; y < h; ++y) {
        const float* src = &s[y * per_row];
        for (std::size_t i = 0; i < per_row; ++i) {
            switch (sample) {
            case SampleType::uint8: row[i] = to_u8(src[i]); break;
            case SampleType::uint16: {
                const std::uint16_t v = to_u16(src[i]);
                std::memcpy(&row[2 * i], &v, 2);
                break;
            }
            case SampleType::float32: {
                const float v = to_f32(src[i]);
                std::memcpy(&row[4 * i], &v, 4);
                break;
            }
            }
        }
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) failed();
    }
    if (!TIFFFlush(t) || msgs.error[0] != '\0') failed();
    tif.reset();
    if (msgs.error[0] != '\0') failed();
}

// ---------------------------------------------------------------------------
// Netpbm (PBM, PGM, PPM, PAM)
//
// libnetpbm reports errors through pm_error(), which exits the process unless
// a jmp_buf is registered, and registration is process-wide: every use runs
// under one lock, with the caller's jmp_buf (if any) put back afterwards.

std::mutex pnm_mutex;
std::array<char, 512> pnm_error_text{};

void pnm_on_error(const char* msg) { keep_first(pnm_error_text, msg); }
void pnm_on_message(const char*) {}

void pnm_init_locked() {
    static bool done = false;
    if (done) return;
    pm_init("wd-image", 0);
    pm_setusererrormsgfn(pnm_on_error);
    pm_setusermessagefn(pnm_on_message);
    done = true;
}

struct PnmSession {
    std::unique_lock<std::mutex> lock{pnm_mutex};
    std::jmp_buf jump;
    std::jmp_buf* previous = nullptr;
    bool armed = false;
    PnmSession() {
        pnm_init_locked();
        pnm_error_text[0] = '\0';
    }
    ~PnmSession() {
        if (armed) pm_setjmpbuf(previous);
    }
    void arm() {
        pm_setjmpbufsave(&jump, &previous);
        armed = true;
    }
};

struct PnmRead {
    PnmSession session;
    struct pam pam {};
    tuple* row = nullptr;
    int channels = 0;
    bool too_deep = false;
    std::vector<float> samples;

    ~PnmRead() {
        if (row) pnm_freepamrow(row);
    }
};

bool pnm_decode(PnmRead& ctx, FILE* fp, const fs::path& path) {
    if (setjmp(ctx.session.jump)) return false;
    ctx.session.arm();
    pnm_readpaminit(fp, &ctx.pam, PAM_STRUCT_SIZE(opacity_plane));
    if (ctx.pam.depth < 1 || ctx.pam.depth > 4) {
        ctx.too_deep = true;
        return true;
    }
    // Depth 2 and 4 are grey + alpha and RGBA whatever the tuple type says.
    ctx.channels = static_cast<int>(ctx.pam.depth);
    const auto w = static_cast<std::uint32_t>(ctx.pam.width), h = static_cast<std::uint32_t>(ctx.pam.height);
    check_size(path, w, h, ctx.pam.depth);
    const auto maxval = static_cast<std::uint32_t>(ctx.pam.maxval);
    ctx.row = pnm_allocpamrow(&ctx.pam);
    ctx.samples.resize(std::size_t{w} * h * ctx.pam.depth);
    for (std::uint32_t y = 0; y < h; ++y) {
        pnm_readpamrow(&ctx.pam, ctx.row);
        float* dst = &ctx.samples[std::size_t{y} * w * ctx.pam.depth];
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < ctx.pam.depth; ++c)
                *dst++ = from_bits(static_cast<std::uint32_t>(ctx.row[x][c]), maxval);
    }
    return true;
}

Image read_pnm(FILE* fp, const fs::path& path) {
    PnmRead ctx;
    if (!pnm_decode(ctx, fp, path))
        read_error(Kind::corrupt, path,
                   "damaged or truncated Netpbm file (" + text_or(pnm_error_text, "unknown error") + ")");
    if (ctx.too_deep)
        read_error(Kind::unsupported, path,
                   "a PAM image of depth " + std::to_string(ctx.pam.depth) + " is not supported (1 to 4)");
    Image img(static_cast<std::size_t>(ctx.pam.width), static_cast<std::size_t>(ctx.pam.height), ctx.channels,
              ctx.pam.maxval > 255 ? SampleType::uint16 : SampleType::uint8);
    std::copy(ctx.samples.begin(), ctx.samples.end(), img.samples().begin());
    return img;
}

struct PnmWrite {
    PnmSession session;
    struct pam pam {};
    tuple* row = nullptr;

    ~PnmWrite() {
        if (row) pnm_freepamrow(row);
    }
};

bool pnm_encode(PnmWrite& ctx, const Image& img, unsigned maxval) {
    if (setjmp(ctx.session.jump)) return false;
    ctx.session.arm();
    pnm_writepaminit(&ctx.pam);
    ctx.row = pnm_allocpamrow(&ctx.pam);
    const auto s = img.samples();
    const std::size_t nc = ctx.pam.depth;
    for (std::size_t y = 0; y < img.height(); ++y) {
        const float* src = &s[y * img.width() * nc];
        for (std::size_t x = 0; x < img.width(); ++x)
            for (std::size_t c = 0; c < nc; ++c) {
                const float v = src[x * nc + c];
                ctx.row[x][c] = maxval == 255 ? to_u8(v) : to_u16(v);
            }
        pnm_writepamrow(&ctx.pam, ctx.row);
    }
    return true;
}

// img already has the channels the format stores.
void write_pnm(FILE* fp, const fs::path& path, const Image& img, SampleType sample, bool pam) {
    if (img.width() > INT32_MAX || img.height() > INT32_MAX)
        write_error(Kind::unsupported, path, "the image is too large for Netpbm");
    PnmWrite ctx;
    const unsigned maxval = sample == SampleType::uint16 ? 65535 : 255;
    ctx.pam.size = sizeof(struct pam);
    ctx.pam.len = PAM_STRUCT_SIZE(tuple_type);
    ctx.pam.file = fp;
    ctx.pam.plainformat = 0;
    ctx.pam.width = static_cast<int>(img.width());
    ctx.pam.height = static_cast<int>(img.height());
    ctx.pam.depth = static_cast<unsigned>(img.channels());
    ctx.pam.maxval = maxval;
    static constexpr const char* tuple_types[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    std::snprintf(ctx.pam.tuple_type, sizeof ctx.pam.tuple_type, "%s", tuple_types[img.channels() - 1]);
    ctx.pam.format = pam ? PAM_FORMAT : img.channels() == 1 ? RPGM_FORMAT : RPPM_FORMAT;
    if (!pnm_encode(ctx, img, maxval))
        write_error(Kind::unwritable, path,
                    "Netpbm encoder failed (" + text_or(pnm_error_text, "unknown error") + ")");
}

// ---------------------------------------------------------------------------
// Atomic output

// The process umask, read without changing it where Linux shows it: setting
// it to read it back would briefly affect files other threads create.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Where writing through a symbolic link lands, so that renaming replaces the
// file the link names instead of the link itself. Dangling links count.
fs::path follow_links(fs::path p) {
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

// A temporary file beside the target that becomes the target only on
// commit(); destroyed uncommitted, it is closed and removed.
class AtomicOutput {
public:
    explicit AtomicOutput(const fs::path& requested) : shown_(requested), target_(follow_links(requested)) {
        std::error_code ec;
        const auto st = fs::status(target_, ec);
        if (fs::is_directory(st)) write_error(Kind::unwritable, shown_, "it is a directory");
        mode_ = fs::is_regular_file(st) ? static_cast<mode_t>(st.permissions()) & 07777
                                        : static_cast<mode_t>(0666 & ~current_umask());

        const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
        std::string pattern = (dir / ("." + target_.filename().string() + ".tmp-XXXXXX")).string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            const int e = errno;
            write_error(Kind::unwritable, shown_,
                        "cannot create a file in " + quoted(dir) + " (" + errno_text(e) + ")");
        }
        temp_ = name.data();
    }

    ~AtomicOutput() {
        if (committed_) return;
        if (fp_)
            std::fclose(fp_);
        else if (fd_ >= 0)
            ::close(fd_);
        ::unlink(temp_.c_str());
    }

    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    int fd() const { return fd_; }

    FILE* stream() {
        if (!fp_) {
            fp_ = ::fdopen(fd_, "wb");
            if (!fp_) fail(errno);
        }
        return fp_;
    }

    void commit() {
        if (fp_ && (std::fflush(fp_) != 0 || std::ferror(fp_))) fail(errno ? errno : EIO);
        if (::fsync(fd_) != 0) fail(errno);
        if (::fchmod(fd_, mode_) != 0) fail(errno);
        int rc;
        if (fp_) {
            rc = std::fclose(fp_);
            fp_ = nullptr;
        } else {
            rc = ::close(fd_);
        }
        fd_ = -1;
        if (rc != 0) fail(errno);
        if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
        committed_ = true;
        // Make the rename itself durable; the file is in place either way.
        const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }

private:
    [[noreturn]] void fail(int e) { write_error(Kind::unwritable, shown_, errno_text(e)); }

    fs::path shown_;
    fs::path target_;
    fs::path temp_;
    mode_t mode_ = 0644;
    int fd_ = -1;
    FILE* fp_ = nullptr;
    bool committed_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points

std::optional<Format> format_for_path(const fs::path& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".png") return Format::png;
    if (ext == ".jpg" || ext == ".jpeg") return Format::jpeg;
    if (ext == ".tif" || ext == ".tiff") return Format::tiff;
    if (ext == ".pgm" || ext == ".ppm" || ext == ".pnm" || ext == ".pam") return Format::pnm;
    return std::nullopt;
}

bool format_supports(Format f, SampleType t) {
    switch (t) {
    case SampleType::uint8: return true;
    case SampleType::uint16: return f != Format::jpeg;
    case SampleType::float32: return f == Format::tiff;
    }
    return false;
}

Image read_image(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) read_error(Kind::unreadable, path, "it is a directory");
    FilePtr fp(std::fopen(path.c_str(), "rb"));
    if (!fp) {
        const int e = errno;
        read_error(Kind::unreadable, path, errno_text(e));
    }
    unsigned char head[16] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, fp.get());
    if (std::ferror(fp.get())) read_error(Kind::unreadable, path, errno_text(errno));
    if (n == 0) read_error(Kind::corrupt, path, "the file is empty");
    if (std::fseek(fp.get(), 0, SEEK_SET) != 0) read_error(Kind::unreadable, path, errno_text(errno));

    switch (sniff(head, n)) {
    case Sniffed::png: return read_png(fp.get(), path);
    case Sniffed::jpeg: return read_jpeg(fp.get(), path);
    case Sniffed::tiff: fp.reset(); return read_tiff(path);
    case Sniffed::pnm: return read_pnm(fp.get(), path);
    case Sniffed::gif: read_error(Kind::unsupported, path, "GIF files are not supported; convert to PNG");
    case Sniffed::bmp: read_error(Kind::unsupported, path, "BMP files are not supported; convert to PNG");
    case Sniffed::webp: read_error(Kind::unsupported, path, "WebP files are not supported; convert to PNG");
    case Sniffed::unknown: break;
    }
    read_error(Kind::unsupported, path, "not a PNG, JPEG, TIFF or Netpbm (PGM, PPM, PNM, PAM) file");
}

void write_image(const fs::path& path, const Image& img, WriteOptions options) {
    const auto format = format_for_path(path);
    if (!format)
        write_error(Kind::unsupported, path,
                    "unknown image format '" + path.extension().string() +
                        "'; use .png, .jpg, .jpeg, .tif, .tiff, .pgm, .ppm, .pnm or .pam");
    if (img.empty()) write_error(Kind::unsupported, path, "the image is empty");
    if (!format_supports(*format, options.sample))
        write_error(Kind::unsupported, path,
                    std::string(to_string(*format)) + " cannot store " + std::string(to_string(options.sample)) +
                        " samples" +
                        (options.sample == SampleType::float32 ? "; use .tif" : "; use .png, .tif or .pgm/.ppm"));
    if (*format == Format::jpeg && (options.jpeg_quality < 1 || options.jpeg_quality > 100))
        write_error(Kind::unsupported, path,
                    "JPEG quality must be 1 to 100, not " + std::to_string(options.jpeg_quality));

    // What the Netpbm variants store, by extension.
    const std::string ext = lower_extension(path);
    const Image* to_store = &img;
    Image converted;
    if (*format == Format::pnm && ext != ".pam") {
        std::vector<Plane> planes = colour_planes(img);
        if (ext == ".pgm" && planes.size() == 3) planes = {luma_plane(img)};
        if (ext == ".ppm" && planes.size() == 1) planes = {planes[0], planes[0], planes[0]};
        converted = merge_planes(planes, img.source());
        to_store = &converted;
    }

    AtomicOutput out(path);
    switch (*format) {
    case Format::png: write_png(out.stream(), path, *to_store, options.sample); break;
    case Format::jpeg: write_jpeg(out.stream(), path, *to_store, options.jpeg_quality); break;
    case Format::tiff: write_tiff(out.fd(), path, *to_store, options.sample); break;
    case Format::pnm: write_pnm(out.stream(), path, *to_store, options.sample, ext == ".pam"); break;
    }
    out.commit();
}

}  // namespace wd::image
