// PNG through libpng.

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "codec.h"
#include "parallel_deflate.h"
#include "standin/platform/parallel.h"

namespace wd::image::detail {

namespace {

// Everything one decode owns, kept in read_png's frame rather than in png_decode. A libpng error
// leaves png_decode by longjmp, which runs no destructors, so the buffers must belong to the
// caller.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::array<char, 256> error{};
    std::uint32_t width = 0, height = 0;
    // source_depth is the depth stored in the file, bit_depth the one after libpng's expansion. A
    // 4-bit palette image has 4 and 8.
    int channels = 0, bit_depth = 0, source_depth = 0;
    std::vector<unsigned char> pixels;
    std::vector<png_bytep> rows;
    Metadata metadata;
    std::uint32_t frames = 0;  // of an animated PNG (its acTL chunk), else 0

    // Runs on each way out of read_png. libpng accepts pointers that are still null, so a
    // half-finished start needs no special case.
    ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

// libpng knows no animation: the acTL chunk that makes a PNG animated comes
// here, before the image data, with the number of frames.
int png_on_chunk(png_structp png, png_unknown_chunkp chunk) {
    // The pointer is the one png_decode registers with png_set_read_user_chunk_fn. Returning 0
    // tells libpng the chunk was not handled, 1 that it was.
    auto* ctx = static_cast<PngRead*>(png_get_user_chunk_ptr(png));
    if (std::memcmp(chunk->name, "acTL", 4) != 0) return 0;
    // The count is big-endian: 00 00 00 0C gives 12. A chunk too short to hold it leaves frames at
    // 0, and the file is read as a still image.
    if (chunk->size >= 4)
        ctx->frames = static_cast<std::uint32_t>(chunk->data[0]) << 24 |
                      static_cast<std::uint32_t>(chunk->data[1]) << 16 |
                      static_cast<std::uint32_t>(chunk->data[2]) << 8 | chunk->data[3];
    return 1;
}

// libpng forbids an error handler to return. This one stores the text in the context, where it
// outlives the jump, and goes back to the setjmp in png_decode.
void png_on_error(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngRead*>(png_get_error_ptr(png));
    keep_first(ctx->error, msg);
    png_longjmp(png, 1);
}

// Ignores warnings, for reading and writing alike. With a null handler instead, libpng would print
// them to stderr.
void png_on_warning(png_structp, png_const_charp) {}

// Deflate expands its input at most about 1032 times.
constexpr std::uint64_t max_deflate_ratio = 1100;

// Returns false only when a libpng error has jumped back here; refusals of a readable but unwanted
// file go through read_error and the check functions.
bool png_decode(PngRead& ctx, FILE* fp, const fs::path& path, const HeaderCheck& check) {
    // Must come before the libpng calls below, whose errors land here. No local that needs a
    // destructor may be alive across such a call, and results that must survive go into ctx.
    if (setjmp(png_jmpbuf(ctx.png))) return false;
    png_init_io(ctx.png, fp);
    static const png_byte animation[] = "acTL";
    // Has to be set before png_read_info, which is the call that meets acTL. The last argument
    // counts names, not bytes.
    png_set_keep_unknown_chunks(ctx.png, PNG_HANDLE_CHUNK_ALWAYS, animation, 1);
    png_set_read_user_chunk_fn(ctx.png, &ctx, png_on_chunk);
    png_read_info(ctx.png, ctx.info);
    // An acTL chunk that announces a single frame is let through and decoded like a plain PNG.
    if (ctx.frames > 1)
        read_error(Kind::unsupported, path,
                   "it is an animated PNG of " + std::to_string(ctx.frames) +
                       " frames; only single images can be denoised: extract the frames (apngdis) and denoise each");
    png_uint_32 res_x = 0, res_y = 0;
    int res_unit = 0;
    // The numbers are kept in the file's own unit, not converted to inches: 2835 per metre stays
    // 2835.
    if (png_get_pHYs(ctx.png, ctx.info, &res_x, &res_y, &res_unit)) {
        ctx.metadata.x_resolution = res_x;
        ctx.metadata.y_resolution = res_y;
        ctx.metadata.unit = res_unit == PNG_RESOLUTION_METER ? Metadata::Unit::metre : Metadata::Unit::none;
    }
    png_charp icc_name = nullptr;
    png_bytep icc = nullptr;
    png_uint_32 icc_size = 0;
    int icc_compression = 0;
    // The profile belongs to the info struct and goes when that is destroyed, hence the copy.
    if (png_get_iCCP(ctx.png, ctx.info, &icc_name, &icc_compression, &icc, &icc_size) && icc && icc_size > 0)
        ctx.metadata.icc.assign(icc, icc + icc_size);
    // The filtered rows the file's compressed data must expand to.
    const std::uint64_t file_rows =
        std::uint64_t{png_get_image_height(ctx.png, ctx.info)} * (png_get_rowbytes(ctx.png, ctx.info) + 1);
    // Colour type and depth are read before png_read_update_info, which makes the getters report
    // the expanded layout instead.
    const int color_type = png_get_color_type(ctx.png, ctx.info);
    ctx.source_depth = png_get_bit_depth(ctx.png, ctx.info);
    // These three expansions leave 1 to 4 channels of 8 or 16 bits. Low-depth grey is scaled, not
    // just unpacked: the 2-bit value 2 becomes 170. Transparency, of a palette or of a single
    // colour, becomes an alpha channel.
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(ctx.png);
    if (color_type == PNG_COLOR_TYPE_GRAY && ctx.source_depth < 8) png_set_expand_gray_1_2_4_to_8(ctx.png);
    if (png_get_valid(ctx.png, ctx.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(ctx.png);
    // png_read_image makes the interlace passes itself, so the returned number of passes is not
    // needed.
    png_set_interlace_handling(ctx.png);
    png_read_update_info(ctx.png, ctx.info);

    // From here on the getters describe the decoded rows: an 8-bit palette image with transparency
    // now reports 4 channels and 4 bytes a pixel.
    ctx.width = png_get_image_width(ctx.png, ctx.info);
    ctx.height = png_get_image_height(ctx.png, ctx.info);
    ctx.channels = png_get_channels(ctx.png, ctx.info);
    ctx.bit_depth = png_get_bit_depth(ctx.png, ctx.info);
    // file_rows was taken before the expansions, since only the stored rows come out of the
    // compressed data. An 8-bit RGB image of 1000 x 1000 needs 1000 * 3001 = 3,001,000 bytes; 1774
    // bytes of file allow 2,999,976 and are refused, 1775 pass. The extra 1 MiB keeps small images
    // from being refused.
    if (const auto have = file_bytes(::fileno(fp)); have && file_rows > max_deflate_ratio * *have + (1u << 20))
        declares_more(path, "PNG", ctx.width, ctx.height, file_rows, *have, "of rows to inflate from its data");
    const std::size_t rowbytes = png_get_rowbytes(ctx.png, ctx.info);
    // Called with the size of the two buffers before either is allocated, so a refusal costs no
    // memory.
    check_size(path, ctx.width, ctx.height, static_cast<std::uint64_t>(ctx.channels),
               std::uint64_t{rowbytes} * ctx.height + sizeof(png_bytep) * ctx.height, check);
    ctx.pixels.resize(rowbytes * ctx.height);
    ctx.rows.resize(ctx.height);
    // The pointers lead into pixels, which must not be resized from here on: png_read_image writes
    // through them and read_png later reads through them.
    for (std::uint32_t y = 0; y < ctx.height; ++y) ctx.rows[y] = ctx.pixels.data() + y * rowbytes;
    png_read_image(ctx.png, ctx.rows.data());
    // An eXIf chunk may follow the image data.
    png_read_end(ctx.png, ctx.info);
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(ctx.png, ctx.info, &exif_size, &exif) && exif && exif_size > 0)
        ctx.metadata.exif.assign(exif, exif + exif_size);
    return true;
}

}  // namespace

// Decodes into bytes first and converts to floats afterwards, when no libpng error can jump any
// more and worker threads may be used.
Image read_png(FILE* fp, const fs::path& path, const HeaderCheck& check) {
    PngRead ctx;
    // &ctx becomes the error pointer that png_on_error casts back to PngRead, so the two types
    // must agree.
    ctx.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_on_error, png_on_warning);
    if (ctx.png) ctx.info = png_create_info_struct(ctx.png);
    if (!ctx.png || !ctx.info) read_error(Kind::unreadable, path, "out of memory starting the PNG decoder");
    if (!png_decode(ctx, fp, path, check))
        read_error(Kind::corrupt, path, "damaged or truncated PNG file (" + text_or(ctx.error, "unknown error") + ")");
    // The conversion below relies on this: it takes a depth other than 8 to be 16 and reads two
    // bytes a sample.
    if (ctx.channels < 1 || ctx.channels > 4 || (ctx.bit_depth != 8 && ctx.bit_depth != 16))
        read_error(Kind::unsupported, path, "unsupported PNG layout");

    // The sample type follows the file's own depth, so a 1-bit or 4-bit image counts as uint8.
    Image img(ctx.width, ctx.height, ctx.channels, ctx.source_depth == 16 ? SampleType::uint16 : SampleType::uint8);
    img.metadata() = std::move(ctx.metadata);
    auto out = img.samples();
    const std::size_t per_row = std::size_t{ctx.width} * static_cast<std::size_t>(ctx.channels);
    auto convert = [&](std::size_t first, std::size_t last) {
        for (std::size_t y = first; y < last; ++y) {
            const unsigned char* row = ctx.rows[y];
            float* dst = &out[y * per_row];
            // 8-bit samples are stored as they are, as floats from 0 to 255; 16-bit ones are
            // scaled by from_bits.
            if (ctx.bit_depth == 8) {
                for (std::size_t i = 0; i < per_row; ++i) dst[i] = row[i];
            } else {
                // PNG stores the high byte first: 12 34 (hex) reads as 0x1234, or 4660.
                for (std::size_t i = 0; i < per_row; ++i)
                    dst[i] = from_bits(static_cast<std::uint32_t>(row[2 * i] << 8 | row[2 * i + 1]), 65535);
            }
        }
    };
    // A grain is about 32768 samples: with 3000 a row, 10 rows; wider rows than that go one at a
    // time. Ranges write separate rows of the image, so they need no lock.
    platform::parallel_ranges(ctx.height,
                              std::max<std::size_t>(1, (std::size_t{32} << 10) / std::max<std::size_t>(per_row, 1)),
                              per_row, platform::RangeBody(convert));
    return img;
}

namespace {

// The writing counterpart of PngRead, held by write_png for the same reason: png_encode can be
// left by longjmp.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::array<char, 256> error{};
    bool has_resolution = false, res_in_metres = false;
    png_uint_32 res_x = 0, res_y = 0;
    // Borrowed from the image's metadata, which outlives this struct inside write_png; null means
    // that no profile is written.
    const std::vector<unsigned char>* icc = nullptr;
    std::vector<unsigned char> exif;  // a copy: libpng takes a non-const pointer
    std::vector<unsigned char> pixels;
    std::vector<png_bytep> rows;
    std::vector<unsigned char> data;  // the compressed image data

    // Both pointers are still null if filtering or compression fails, which libpng accepts.
    ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

// A row of samples as the file stores them: 8-bit, or 16-bit big-endian.
void convert_row(const float* src, unsigned char* row, std::size_t n, int depth) {
    // n counts samples, so row must have room for n bytes at depth 8 and 2 * n otherwise.
    if (depth == 8) {
        for (std::size_t i = 0; i < n; ++i) row[i] = to_u8(src[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t v = to_u16(src[i]);
            row[2 * i] = static_cast<unsigned char>(v >> 8);
            row[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
        }
    }
}

// Separate from png_on_error because the error pointer leads to a PngWrite here.
void png_on_write_error(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngWrite*>(png_get_error_ptr(png));
    keep_first(ctx->error, msg);
    png_longjmp(png, 1);
}

// The filter that libpng's own choice takes for a row: of None, Sub, Up,
// Average and Paeth, the one whose bytes, read as signed, have the smallest
// sum of magnitudes (the first of equal ones). `prior` is the row above, or
// zeros; `bpp` the bytes of a pixel. Writes the filter byte and the row to
// out; `trial` holds n bytes of scratch. Each filter is its own loop, which
// the compiler vectorises.
void filter_row(const unsigned char* row, const unsigned char* prior, std::size_t n, std::size_t bpp,
                unsigned char* out, unsigned char* trial) {
    // A byte of 250 stands for -6 and costs 6; 128 costs 128.
    auto cost = [](const unsigned char* f, std::size_t len) {
        std::size_t sum = 0;
        for (std::size_t i = 0; i < len; ++i) sum += f[i] < 128 ? f[i] : 256 - f[i];
        return sum;
    };
    // The first pixel has no left neighbour, which the filters count as zero; the loops over head
    // handle those bytes.
    const std::size_t head = std::min(bpp, n);
    // The best candidate so far lives in out itself, starting with the unfiltered row, and is
    // overwritten only by a strictly cheaper one.
    unsigned char* best = out + 1;
    std::memcpy(best, row, n);
    std::size_t best_cost = cost(row, n);
    int best_type = 0;
    auto consider = [&](int type) {
        const std::size_t c = cost(trial, n);
        if (c < best_cost) {
            best_cost = c;
            best_type = type;
            std::memcpy(best, trial, n);
        }
    };
    // Differences wrap modulo 256: 3 after 5 is stored as 254, and the decoder's addition wraps
    // back to 3.
    for (std::size_t i = 0; i < head; ++i) trial[i] = row[i];  // Sub
    for (std::size_t i = head; i < n; ++i) trial[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
    consider(1);
    for (std::size_t i = 0; i < n; ++i) trial[i] = static_cast<unsigned char>(row[i] - prior[i]);  // Up
    consider(2);
    for (std::size_t i = 0; i < head; ++i) trial[i] = static_cast<unsigned char>(row[i] - prior[i] / 2);  // Average
    for (std::size_t i = head; i < n; ++i)
        trial[i] = static_cast<unsigned char>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
    consider(3);
    // With left and upper left both zero, the Paeth predictor always comes to the byte above, so
    // this equals Up.
    for (std::size_t i = 0; i < head; ++i) trial[i] = static_cast<unsigned char>(row[i] - prior[i]);  // Paeth
    for (std::size_t i = head; i < n; ++i) {
        const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
        // Distances of a + b - c from a, b and c. For a = 10, b = 20, c = 12 they are 8, 2 and 6,
        // so b predicts. Ties must go to a, then b, as in the decoder, or the row would not be
        // restored.
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        trial[i] = static_cast<unsigned char>(row[i] - predicted);
    }
    consider(4);
    out[0] = static_cast<unsigned char>(best_type);
}

// The image data: every row filtered and the whole compressed, on the
// run-time's threads.
std::vector<unsigned char> image_data(const std::vector<png_bytep>& rows, std::size_t rowbytes, std::size_t bpp) {
    // Each filtered row takes one byte more than its pixels, for the filter type in front.
    const std::size_t height = rows.size(), stride = rowbytes + 1;
    std::vector<unsigned char> filtered(height * stride);
    const std::vector<unsigned char> zeros(rowbytes, 0);
    // Filters read the original rows, never filtered output, so rows can be done in any order.
    // Each range has its own scratch buffer, and the row above the first is all zeros.
    auto filter = [&](std::size_t first, std::size_t last) {
        std::vector<unsigned char> trial(rowbytes);
        for (std::size_t y = first; y < last; ++y)
            filter_row(rows[y], y ? rows[y - 1] : zeros.data(), rowbytes, bpp, &filtered[y * stride], trial.data());
    };
    // About 64 KiB of output per grain: a stride of 3001 gives 21 rows. The cost per row is
    // counted five times over, once for each filter tried.
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{64} << 10) / stride);
    platform::parallel_ranges(height, grain, 5 * stride, platform::RangeBody(filter));
    // zlib's level 4 instead of its default 6: on denoised photographs the
    // file is under 1 % larger and the encoder takes a fraction of the time.
    // Filtered data compresses best with the strategy made for it, as libpng
    // has it.
    return zlib_stream(filtered.data(), filtered.size(), 4, Z_FILTERED);
}

// Writes the file around image data that is already compressed. The header and metadata must be
// set before png_write_info, which writes them out.
bool png_encode(PngWrite& ctx, FILE* fp, const Image& img, int depth) {
    if (setjmp(png_jmpbuf(ctx.png))) return false;
    // Indexed by channels - 1: two channels are grey with alpha, four are RGB with alpha.
    static constexpr int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                          PNG_COLOR_TYPE_RGB_ALPHA};
    png_init_io(ctx.png, fp);
    png_set_IHDR(ctx.png, ctx.info, static_cast<png_uint_32>(img.width()), static_cast<png_uint_32>(img.height()),
                 depth, color_types[img.channels() - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (ctx.has_resolution)
        png_set_pHYs(ctx.png, ctx.info, ctx.res_x, ctx.res_y,
                     ctx.res_in_metres ? PNG_RESOLUTION_METER : PNG_RESOLUTION_UNKNOWN);
    if (ctx.icc)
        png_set_iCCP(ctx.png, ctx.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, ctx.icc->data(),
                     static_cast<png_uint_32>(ctx.icc->size()));
    if (!ctx.exif.empty())
        png_set_eXIf_1(ctx.png, ctx.info, static_cast<png_uint_32>(ctx.exif.size()), ctx.exif.data());
    // libpng writes the signature and the chunks around the image data (the
    // eXIf chunk among those before it), which is made beforehand and goes
    // out in IDAT chunks of 1 MiB.
    png_write_info(ctx.png, ctx.info);
    constexpr std::size_t chunk = std::size_t{1} << 20;
    static const png_byte idat[5] = "IDAT", iend[5] = "IEND";
    // The chunks are cuts through one zlib stream, at arbitrary places, which decoders join again:
    // 2.5 MiB goes out as 1, 1 and 0.5 MiB. png_write_chunk adds length and CRC.
    for (std::size_t at = 0; at < ctx.data.size(); at += chunk)
        png_write_chunk(ctx.png, idat, ctx.data.data() + at, std::min(chunk, ctx.data.size() - at));
    // Written by hand, because png_write_end reports an error when libpng has not written the
    // image data itself.
    png_write_chunk(ctx.png, iend, nullptr, 0);
    png_write_flush(ctx.png);
    return true;
}

}  // namespace

// Converts samples to bytes, filters and compresses them, and only then starts libpng, so the
// threaded work and its exceptions stay clear of the setjmp in png_encode.
void write_png(FILE* fp, const fs::path& path, const Image& img, SampleType sample) {
    if (img.width() > PNG_UINT_31_MAX || img.height() > PNG_UINT_31_MAX)
        write_error(Kind::unsupported, path, "the image is too large for PNG");
    PngWrite ctx;
    const Metadata& meta = img.metadata();
    if (meta.has_resolution()) {
        // PNG keeps pixels per metre, or a bare aspect ratio.
        ctx.res_in_metres = meta.unit != Metadata::Unit::none;
        // Converts from inches to metres: 300 per inch becomes 11811.02, stored as 11811.
        const double x = ctx.res_in_metres ? meta.x_per_inch() / 0.0254 : meta.x_resolution;
        const double y = ctx.res_in_metres ? meta.y_per_inch() / 0.0254 : meta.y_resolution;
        // 0.5 is the least value that rounds to 1, so zero is never written, and the upper limit
        // keeps the result within PNG's 31 bits. A NaN fails the comparisons too. Otherwise the
        // file gets no resolution.
        if (x >= 0.5 && y >= 0.5 && x < PNG_UINT_31_MAX && y < PNG_UINT_31_MAX) {
            ctx.has_resolution = true;
            ctx.res_x = static_cast<png_uint_32>(std::lround(x));
            ctx.res_y = static_cast<png_uint_32>(std::lround(y));
        }
    }
    if (meta.icc_fits(img.colour_channels())) ctx.icc = &meta.icc;
    // libpng refuses a block that does not open with a byte-order mark.
    if (meta.exif.size() >= 2 &&
        (std::memcmp(meta.exif.data(), "II", 2) == 0 || std::memcmp(meta.exif.data(), "MM", 2) == 0))
        ctx.exif = meta.exif;
    const int depth = sample == SampleType::uint16 ? 16 : 8;
    const std::size_t per_row = img.width() * static_cast<std::size_t>(img.channels());
    const std::size_t rowbytes = per_row * (depth / 8);
    ctx.pixels.resize(rowbytes * img.height());
    ctx.rows.resize(img.height());
    const auto s = img.samples();
    for (std::size_t y = 0; y < img.height(); ++y) ctx.rows[y] = ctx.pixels.data() + y * rowbytes;
    auto convert = [&](std::size_t first, std::size_t last) {
        for (std::size_t y = first; y < last; ++y) convert_row(&s[y * per_row], ctx.rows[y], per_row, depth);
    };
    platform::parallel_ranges(img.height(),
                              std::max<std::size_t>(1, (std::size_t{32} << 10) / std::max<std::size_t>(per_row, 1)),
                              per_row, platform::RangeBody(convert));
    try {
        // The last argument is the distance in bytes to the same sample of the pixel on the left:
        // 3 for 8-bit RGB, 8 for 16-bit RGBA. A std::bad_alloc is not caught here and passes to
        // the caller.
        ctx.data = image_data(ctx.rows, rowbytes, static_cast<std::size_t>(img.channels()) * (depth / 8));
    } catch (const std::runtime_error& e) {
        write_error(Kind::unwritable, path, std::string("PNG encoder failed (") + e.what() + ")");
    }
    ctx.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, png_on_write_error, png_on_warning);
    if (ctx.png) ctx.info = png_create_info_struct(ctx.png);
    if (!ctx.png || !ctx.info) write_error(Kind::unwritable, path, "out of memory starting the PNG encoder");
    if (!png_encode(ctx, fp, img, depth))
        write_error(Kind::unwritable, path, "PNG encoder failed (" + text_or(ctx.error, "unknown error") + ")");
}

}  // namespace wd::image::detail
