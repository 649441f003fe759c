// TIFF through libtiff.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include <tiffio.h>

#include "codec.h"
#include "tiff_exif.h"

namespace wd::image::detail {

namespace {

// Holds the first error libtiff reports on one handle; an empty string means none since it was
// last cleared. The handle's handlers keep a pointer to it and closing may still report, so it
// must outlive the handle: declare it before the TiffPtr.
struct TiffMessages {
    std::array<char, 512> error{};
};

// Keeps the first message and ignores later ones, which are often mere consequences of it. Callers
// clear error[0] to start listening again. Overlong text is cut by the bounded prints, not
// overrun.
int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMessages*>(user);
    if (m->error[0] != '\0') return 1;
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (module && *module) std::snprintf(m->error.data(), m->error.size(), "%s: %s", module, text);
    else std::snprintf(m->error.data(), m->error.size(), "%s", text);
    return 1;  // handled: libtiff's global handler prints nothing
}

// Leaves the message buffer alone, so a warning cannot make a write count as failed.
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Returns options that route messages of the handle to m, or null when memory is short. The caller
// frees them after opening; m itself must stay alive as long as the handle.
TIFFOpenOptions* tiff_options(TiffMessages& m) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, &m);
    return opts;
}

// Samples as libtiff delivers them, in host byte order; integers of a
// min-is-white image turned round before they are mapped (exactly).
float tiff_sample(const unsigned char* row, std::size_t index, int bits, bool is_float, bool invert) {
    switch (bits) {
        // 8-bit samples are already on the 0..255 scale and need no mapping.
        case 8: return invert ? static_cast<float>(255 - row[index]) : row[index];
        case 16: {
            std::uint16_t v;
            // Copied by memcpy because the row is a plain byte buffer, which must not be read
            // through a pointer to a wider type.
            std::memcpy(&v, row + 2 * index, 2);
            return from_bits(invert ? 65535u - v : v, 65535);
        }
        case 32: {
            float v;
            std::memcpy(&v, row + 4 * index, 4);
            // read_directory lets 32-bit samples through to the direct reader only when they are
            // floats.
            return from_float(is_float ? static_cast<double>(v) : 0.0);
        }
        default: {
            double v;
            std::memcpy(&v, row + 8 * index, 8);
            return from_float(v);
        }
    }
}

// A float sample as stored, for the check that every one is finite.
double tiff_float(const unsigned char* row, std::size_t index, int bits) {
    // Expects 32 or 64 bits. Widening a float to double is exact, so NaN and infinities survive
    // for the check.
    if (bits == 32) {
        float v;
        std::memcpy(&v, row + 4 * index, 4);
        return v;
    }
    double v;
    std::memcpy(&v, row + 8 * index, 8);
    return v;
}

// The most pages a stack may have.
constexpr std::size_t max_pages = 100000;

// The images of a file: the numbers of its directories, less those that are
// a reduced copy of another (a thumbnail, a level of a pyramid) or a mask.
// Leaves the file at its first directory.
std::vector<tdir_t> page_directories(TIFF* tif, TiffMessages& msgs) {
    std::vector<tdir_t> pages;
    // The file is already at its first directory when opened, hence the test at the end. The loop
    // stops once it holds max_pages + 1 entries, which bounds the work on an endless chain and
    // still lets count_tiff_pages see that the limit was passed.
    do {
        std::uint32_t kind = 0;
        TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &kind);
        // A directory without the tag leaves kind at 0 and counts as a page. The directory number
        // is stored, since skipped directories make it differ from the position in the list.
        if ((kind & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0) pages.push_back(TIFFCurrentDirectory(tif));
    } while (pages.size() <= max_pages && TIFFReadDirectory(tif));
    TIFFSetDirectory(tif, 0);
    msgs.error[0] = '\0';  // a chain that ends in damage still has its first pages
    return pages;
}

// Opens path, or fd when it is not negative. The descriptor is taken over whatever happens: the
// returned handle closes it, and the failure paths close it before they throw, so the caller must
// not close it again.
TiffPtr open_for_reading(const fs::path& path, TiffMessages& msgs, int fd) {
    TIFFOpenOptions* opts = tiff_options(msgs);
    if (!opts) {
        if (fd >= 0) ::close(fd);
        read_error(Kind::unreadable, path, "out of memory starting the TIFF decoder");
    }
    // "m": read through the file, not a mapping that a truncation could fault.
    TiffPtr tif(fd >= 0 ? TIFFFdOpenExt(fd, path.c_str(), "rm", opts) : TIFFOpenExt(path.c_str(), "rm", opts));
    // The handle has taken over the handler settings, so the options can go at once, on success
    // and failure alike.
    TIFFOpenOptionsFree(opts);
    // libtiff does not close the descriptor when opening fails.
    if (!tif && fd >= 0) ::close(fd);
    if (!tif) read_error(Kind::corrupt, path, "damaged TIFF file (" + text_or(msgs.error, "bad header") + ")");
    return tif;
}

// Reads grey or RGB images of 8 or 16-bit integer or 32/64-bit float samples,
// strips or tiles, either planar configuration. The first extra sample is kept
// as alpha when it is marked as alpha; other extra samples are dropped.
Image read_tiff_direct(TIFF* tif, const fs::path& path, TiffMessages& msgs, std::uint32_t w, std::uint32_t h,
                       int colour, int spp, int bits, bool is_float, bool min_is_white, const HeaderCheck& check) {
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    // Only the first extra sample is looked at. An RGB file with 5 samples per pixel whose first
    // extra is alpha gives nc = 4, and the fifth sample is dropped.
    const bool alpha = spp > colour && extra_count > 0 &&
                       (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    const bool premultiplied = alpha && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
    const int nc = colour + (alpha ? 1 : 0);
    // The buffer of one tile or row, whose size the file declares too (a
    // tile may be far larger than the image), counts with the image.
    const std::int64_t unit = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif);
    // Comes before the image and the row or tile buffer are allocated, so that check can refuse a
    // size the file merely declares.
    check_size(path, w, h, static_cast<std::uint64_t>(nc), static_cast<std::uint64_t>(std::max<std::int64_t>(unit, 0)),
               check);

    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // With one sample per pixel both layouts are the same, so the contiguous path serves.
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    Image img(w, h, nc, is_float ? SampleType::float32 : bits == 16 ? SampleType::uint16 : SampleType::uint8);
    auto out = img.samples();
    const auto unc = static_cast<std::size_t>(nc);
    const auto uspp = static_cast<std::size_t>(spp);

    // Does not return, as read_error throws. The message of libtiff is preferred; what is used
    // when there is none.
    auto failed = [&](const char* what) {
        read_error(Kind::corrupt, path,
                   std::string("damaged or truncated TIFF file (") + text_or(msgs.error, what) + ")");
    };
    // The first sample that is NaN or infinite: x, y, channel, value.
    struct NonFinite {
        bool found = false;
        std::uint32_t x = 0, y = 0;
        int c = 0;
        double v = 0.0;
    } bad;
    // Tests the value as stored, before it is mapped. Only the first bad one is kept, in reading
    // order: tile by tile or plane by plane, which need not be the topmost in the image.
    auto sample = [&](const unsigned char* src, std::size_t index, std::uint32_t x, std::uint32_t y, int c) {
        if (is_float && !bad.found) {
            const double v = tiff_float(src, index, bits);
            if (!std::isfinite(v)) bad = {true, x, y, c, v};
        }
        // Alpha is never turned round, and floats are turned only after the whole image is read.
        return tiff_sample(src, index, bits, is_float, min_is_white && !is_float && c < colour);
    };
    // Stores a run of n pixels starting at (x, y): all samples of each pixel
    // when contiguous, only sample s when planes are separate.
    auto store = [&](const unsigned char* src, std::uint32_t x, std::uint32_t y, std::uint32_t n, int s) {
        for (std::uint32_t i = 0; i < n; ++i) {
            // The product is taken in size_t: at 70000 x 70000 the index reaches 4.9 billion, past
            // what 32 bits hold.
            float* px = &out[(std::size_t{y} * w + x + i) * unc];
            if (separate) {
                if (s < nc) px[s] = sample(src, i, x + i, y, s);
            } else {
                // Steps by the samples stored per pixel but copies just the kept ones. With spp 5
                // and nc 4, pixel 2 takes samples 10 to 13 and passes over 14.
                for (int c = 0; c < nc; ++c) px[c] = sample(src, i * uspp + static_cast<std::size_t>(c), x + i, y, c);
            }
        }
    };
    const int planes = separate ? nc : 1;  // samples beyond nc are never read

    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tile_bytes = TIFFTileSize(tif);
        // Checked before th divides and before tw and th step the loops, which would not advance
        // on 0.
        if (tw == 0 || th == 0 || tile_bytes <= 0) failed("bad tile layout");
        // Length of one row inside the tile buffer. A contiguous 8-bit RGB tile of 256 x 256 has
        // 196608 bytes, so 768 per row.
        const std::size_t tile_row_bytes = static_cast<std::size_t>(tile_bytes) / th;
        std::vector<unsigned char> buf(static_cast<std::size_t>(tile_bytes));
        for (int s = 0; s < planes; ++s)
            for (std::uint32_t ty = 0; ty < h; ty += th)
                for (std::uint32_t tx = 0; tx < w; tx += tw) {
                    if (TIFFReadTile(tif, buf.data(), tx, ty, 0, static_cast<std::uint16_t>(s)) < 0)
                        failed("cannot read a tile");
                    // Tiles at the right and bottom edges are stored at full size, and only the
                    // part inside the image is copied. With w = 600 and tw = 256 the third tile
                    // starts at 512 and gives 88 columns.
                    const std::uint32_t nx = std::min(tw, w - tx), ny = std::min(th, h - ty);
                    for (std::uint32_t r = 0; r < ny; ++r) store(buf.data() + r * tile_row_bytes, tx, ty + r, nx, s);
                }
    } else {
        // For separate planes this is the length of a row of one plane, which is what each read
        // below delivers.
        const tmsize_t line_bytes = TIFFScanlineSize(tif);
        if (line_bytes <= 0) failed("bad strip layout");
        std::vector<unsigned char> buf(static_cast<std::size_t>(line_bytes));
        // Planes outside, rows ascending inside: the rows of a compressed strip are decoded in
        // sequence, and going back would make libtiff start the strip again.
        for (int s = 0; s < planes; ++s)
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif, buf.data(), y, static_cast<std::uint16_t>(s)) < 0)
                    failed("cannot read a row");
                store(buf.data(), 0, y, w, s);
            }
    }

    // Reported only once all samples are read, so damage that stops the decoding is named first.
    // Positions and channel count from 0.
    if (bad.found)
        read_error(Kind::unsupported, path,
                   std::string("it holds ") + (std::isnan(bad.v) ? "NaN" : "an infinity") + " at x " +
                       std::to_string(bad.x) + ", y " + std::to_string(bad.y) +
                       (nc > 1 ? ", channel " + std::to_string(bad.c) : std::string()) +
                       "; only finite samples can be denoised: replace them first");

    if (min_is_white || premultiplied) {
        const auto ucolour = static_cast<std::size_t>(colour);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
            float* px = &out[i * unc];
            for (std::size_t c = 0; c < ucolour; ++c) {
                // Integer samples were turned round in tiff_sample; floats are turned here, on the
                // 0..255 scale, where 200 becomes 55.
                if (min_is_white && is_float) px[c] = 255.0f - px[c];
                if (premultiplied) {
                    const float a = px[ucolour];
                    // Divides the alpha out, as the image holds colour that is not multiplied by
                    // it: colour 30 under alpha 51 becomes 30 * 255 / 51 = 150. Alpha 0 leaves no
                    // colour to recover and gives 0; the minimum caps colour that exceeds its
                    // alpha.
                    px[c] = a > 0.0f ? std::min(255.0f, px[c] * 255.0f / a) : 0.0f;
                }
            }
        }
    }
    return img;
}

// Everything else libtiff can turn into 8-bit RGBA: palette, bilevel, 2 and
// 4-bit grey, CMYK, YCbCr, old-style JPEG and the like.
Image read_tiff_rgba(TIFF* tif, const fs::path& path, TiffMessages& msgs, std::uint32_t w, std::uint32_t h, bool grey,
                     bool alpha, const HeaderCheck& check) {
    // libtiff writes its reason into this buffer and expects 1024 bytes.
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why))
        read_error(Kind::unsupported, path, std::string("unsupported kind of TIFF (") + why + ")");
    const int nc = (grey ? 1 : 3) + (alpha ? 1 : 0);
    // Counts four channels even where fewer are kept, plus the raster that exists beside the
    // image: 4 bytes a pixel, so 4,000,000 bytes for 1000 x 1000. It must precede the raster's
    // allocation.
    check_size(path, w, h, 4, std::uint64_t{w} * h * sizeof(std::uint32_t), check);
    std::vector<std::uint32_t> raster(std::size_t{w} * h);
    // Top-left orientation makes row 0 the top one, where libtiff would otherwise start at the
    // bottom. The final 1 stops at the first error, so a damaged file fails instead of giving a
    // partly filled picture.
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1))
        read_error(Kind::corrupt, path,
                   "damaged or truncated TIFF file (" + text_or(msgs.error, "cannot decode the image") + ")");
    Image img(w, h, nc, SampleType::uint8);
    auto out = img.samples();
    const auto unc = static_cast<std::size_t>(nc);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t p = raster[i];
        float* px = &out[i * unc];
        // A grey image comes back with equal red, green and blue, so one of them is enough.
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

// The image of the directory tif is at.
Image read_directory(TiffPtr& tif, TiffMessages& msgs, const fs::path& path, const HeaderCheck& check, int fd) {
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        read_error(Kind::corrupt, path, "damaged TIFF file (no image size)");
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    // Without the tag, three or more samples are taken as RGB and fewer as grey with black at 0.
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

    Metadata meta;
    float res_x = 0.0f, res_y = 0.0f;
    std::uint16_t res_unit = RESUNIT_INCH;
    // A resolution counts only when both directions are present, positive and finite; otherwise
    // the metadata keeps its defaults and the unit is not read.
    if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &res_x) && TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &res_y) &&
        res_x > 0.0f && res_y > 0.0f && std::isfinite(res_x) && std::isfinite(res_y)) {
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &res_unit);
        meta.x_resolution = res_x;
        meta.y_resolution = res_y;
        meta.unit = res_unit == RESUNIT_CENTIMETER ? Metadata::Unit::centimetre
                    : res_unit == RESUNIT_NONE     ? Metadata::Unit::none
                                                   : Metadata::Unit::inch;
    }
    if (char* text = nullptr; TIFFGetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, &text) && text) meta.description = text;
    // Remembered because the samples are turned to black at 0 on reading; put_image uses it to
    // store a grey image the same way again.
    meta.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
    std::uint32_t icc_size = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size > 0) {
        const auto* b = static_cast<const unsigned char*>(icc);
        // Copied, because the profile's memory belongs to libtiff and lasts no longer than the
        // directory it came from.
        meta.icc.assign(b, b + icc_size);
    }
    // Moves meta out, so it can serve only one image; each use below returns at once.
    auto with_metadata = [&](Image img) {
        img.metadata() = std::move(meta);
        return img;
    };
    // Uncompressed data must all be in the file.
    if (compression == COMPRESSION_NONE && w > 0 && h > 0) {
        std::uint16_t planar = PLANARCONFIG_CONTIG;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
        const auto line = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TIFFScanlineSize64(tif.get())));
        const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
        std::uint64_t need = 0;
        // The second product is tried only if the first fits. An 8-bit RGB image of 1000 x 1000
        // needs 3000 * 1000 = 3,000,000 bytes; with separate planes a line is 1000 bytes and the
        // factor 3 comes from planes.
        const bool overflows =
            __builtin_mul_overflow(line, std::uint64_t{h}, &need) || __builtin_mul_overflow(need, planes, &need);
        // Compared with the size of the whole file, so only a plain shortage is caught here,
        // before memory is taken for the image. When the file size is not known the check is
        // skipped. An fd is still open at this point, as tif owns it.
        if (const auto have = fd >= 0 ? file_bytes(fd) : file_bytes(path);
            have && line > 0 && (overflows || need > *have))
            declares_more(path, "TIFF", w, h, overflows ? UINT64_MAX : need, *have, "of uncompressed samples");
    }

    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    // 0 marks a photometric kind the direct reader does not handle, such as palette or CMYK, and
    // sends the image towards the RGBA reader.
    const int colour = grey ? 1 : photometric == PHOTOMETRIC_RGB ? 3 : 0;
    const bool integer = format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
    const bool floating = format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64);
    // The direct path keeps the full depth of the samples. Old-style JPEG is left to the RGBA
    // reader whatever its layout.
    if (colour > 0 && spp >= colour && (integer || floating) && compression != COMPRESSION_OJPEG)
        return with_metadata(read_tiff_direct(tif.get(), path, msgs, w, h, colour, spp, bits, floating,
                                              photometric == PHOTOMETRIC_MINISWHITE, check));
    // What is left would be reduced to 8 bits by the RGBA reader, so floats, signed samples and
    // deep integers are refused with their own message first.
    if (format == SAMPLEFORMAT_IEEEFP)
        read_error(Kind::unsupported, path, std::to_string(bits) + "-bit floating-point TIFF is not supported");
    if (format == SAMPLEFORMAT_INT) read_error(Kind::unsupported, path, "TIFF with signed samples is not supported");
    if (bits > 16) read_error(Kind::unsupported, path, std::to_string(bits) + "-bit integer TIFF is not supported");

    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    const bool alpha =
        extra_count > 0 && (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    return with_metadata(read_tiff_rgba(tif.get(), path, msgs, w, h, grey, alpha, check));
}

}  // namespace

// Takes over fd as open_for_reading does. The messages are declared before the handle so that they
// are destroyed after it.
Image read_tiff(const fs::path& path, const HeaderCheck& check, int fd) {
    TiffMessages msgs;
    TiffPtr tif = open_for_reading(path, msgs, fd);
    // Several pages (a stack, a scan of many sheets) are refused rather than
    // read as their first.
    if (const std::size_t pages = page_directories(tif.get(), msgs).size(); pages > 1)
        read_error(Kind::unsupported, path,
                   "it holds " + std::to_string(pages) +
                       " pages (a multi-page TIFF); only single images are read whole: read it page by page, or "
                       "split it into one file per page (tiffsplit)");
    return read_directory(tif, msgs, path, check, fd);
}

std::size_t count_tiff_pages(const fs::path& path) {
    TiffMessages msgs;
    TiffPtr tif = open_for_reading(path, msgs, -1);
    const std::size_t pages = page_directories(tif.get(), msgs).size();
    // page_directories stops at max_pages + 1 entries, so the exact number is not known here, only
    // that it is too large.
    if (pages > max_pages)
        read_error(Kind::unsupported, path,
                   "it holds more than " + std::to_string(max_pages) + " pages; split it into smaller stacks");
    return std::max<std::size_t>(pages, 1);
}

// page counts from 0 over the pages, not the directories: if directory 1 is a thumbnail, page 1 is
// directory 2. The messages count from 1. Each call opens the file and walks its directories anew.
Image read_tiff_page(const fs::path& path, std::size_t page, const HeaderCheck& check) {
    TiffMessages msgs;
    TiffPtr tif = open_for_reading(path, msgs, -1);
    const std::vector<tdir_t> pages = page_directories(tif.get(), msgs);
    if (page >= pages.size())
        read_error(Kind::corrupt, path,
                   "it has no page " + std::to_string(page + 1) + " (it holds " + std::to_string(pages.size()) + ")");
    // page_directories cleared the messages, so a text found here comes from this step.
    if (!TIFFSetDirectory(tif.get(), pages[page]))
        read_error(Kind::corrupt, path,
                   "damaged TIFF file (page " + std::to_string(page + 1) + ": " +
                       text_or(msgs.error, "cannot read its directory") + ")");
    return read_directory(tif, msgs, path, check, -1);
}

namespace {

// The caller keeps fd and must close it; the handle owns a duplicate, which is closed with it or,
// when opening fails, right here.
TiffPtr open_for_writing(int fd, const fs::path& path, TiffMessages& msgs) {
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
    return TiffPtr(raw);
}

[[noreturn]] void encoder_failed(const fs::path& path, const TiffMessages& msgs) {
    write_error(Kind::unwritable, path, "TIFF encoder failed (" + text_or(msgs.error, "write error") + ")");
}

// The fields of one image and its rows, in the directory being written.
void put_image(TIFF* t, const fs::path& path, TiffMessages& msgs, const Image& img, SampleType sample) {
    // The size fields of TIFF have 32 bits, so the casts below would cut a larger side.
    if (img.width() > UINT32_MAX || img.height() > UINT32_MAX)
        write_error(Kind::unsupported, path, "the image is too large for TIFF");
    const auto w = static_cast<std::uint32_t>(img.width()), h = static_cast<std::uint32_t>(img.height());
    const int nc = img.channels();
    const int bits = sample == SampleType::uint8 ? 8 : sample == SampleType::uint16 ? 16 : 32;
    const Metadata& meta = img.metadata();
    // A grey page read as min-is-white is stored so again, its samples turned back.
    const bool min_is_white = meta.min_is_white && !img.is_colour();
    // A tag of the Exif block that libtiff refuses is left out; the image is
    // still written. (Pages of a stack come from TIFF files, whose Exif is
    // not read, so a stack never writes one.)
    auto forgiven = [&](auto&& f) {
        // Clears only what f itself reported. An error already there before stays, so a real
        // failure is not forgiven along with a refused tag.
        const bool clean = msgs.error[0] == '\0';
        f();
        if (clean) msgs.error[0] = '\0';
    };
    std::optional<TiffExif> exif;
    if (!meta.exif.empty()) forgiven([&] { exif.emplace(t, meta.exif); });
    // TIFFSetField is variadic and converts nothing, so every argument must already have the type
    // its tag expects; hence the casts here and below. Results are not tested one by one: a
    // refused field leaves its message in msgs, which the callers look at after the image.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(nc));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
                 static_cast<std::uint16_t>(sample == SampleType::float32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 static_cast<std::uint16_t>(img.is_colour() ? PHOTOMETRIC_RGB
                                            : min_is_white  ? PHOTOMETRIC_MINISWHITE
                                                            : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(ORIENTATION_TOPLEFT));
    if (img.has_alpha()) {
        // Alpha is declared as unassociated because the colours are stored without being
        // multiplied by it; read_tiff_direct divides it out on the way in.
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(1), extra);
    }
    if (meta.has_resolution()) {
        const bool metric = meta.unit == Metadata::Unit::centimetre || meta.unit == Metadata::Unit::metre;
        // Pixels per metre become pixels per centimetre: 11811 is written as 118.11.
        const double scale = meta.unit == Metadata::Unit::metre ? 0.01 : 1.0;  // TIFF has no metres
        TIFFSetField(t, TIFFTAG_XRESOLUTION, meta.x_resolution * scale);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, meta.y_resolution * scale);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                     static_cast<std::uint16_t>(meta.unit == Metadata::Unit::none ? RESUNIT_NONE
                                                : metric                          ? RESUNIT_CENTIMETER
                                                                                  : RESUNIT_INCH));
    }
    // A profile that does not suit the number of colour channels written is left out.
    if (meta.icc_fits(img.colour_channels()))
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(meta.icc.size()), meta.icc.data());
    if (!meta.description.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, meta.description.c_str());
    if (exif) forgiven([&] { exif->apply(t); });
    // Falls back to uncompressed strips when libtiff was built without Deflate.
    const std::uint16_t compression =
        TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // The default is worked out from the length of a row, so width, samples per pixel, bits and
    // layout must be set before this line.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));

    // Counts samples, not pixels: 100 pixels of 16-bit RGBA are 400 samples and a row of 800
    // bytes.
    const std::size_t per_row = img.width() * static_cast<std::size_t>(nc);
    std::vector<unsigned char> row(per_row * static_cast<std::size_t>(bits / 8));
    const auto s = img.samples();
    const auto unc = static_cast<std::size_t>(nc);
    for (std::uint32_t y = 0; y < h; ++y) {
        const float* src = &s[y * per_row];
        for (std::size_t i = 0; i < per_row; ++i) {
            // Alpha is the last sample of each pixel. With four channels, i = 7 gives 7 % 4 = 3,
            // which is alpha and is not turned round.
            const bool colour = !(img.has_alpha() && i % unc == unc - 1);
            // Clamped before it is turned, so the result stays within 0..255: 200 is stored as 55,
            // and 300 counts as 255 and becomes 0.
            const float v = min_is_white && colour ? 255.0f - static_cast<float>(clamp255(src[i])) : src[i];
            switch (sample) {
                case SampleType::uint8: row[i] = to_u8(v); break;
                case SampleType::uint16: {
                    const std::uint16_t u = to_u16(v);
                    // Samples are handed over in host byte order; any swapping for the file is
                    // left to libtiff.
                    std::memcpy(&row[2 * i], &u, 2);
                    break;
                }
                case SampleType::float32: {
                    const float f = to_f32(v);
                    std::memcpy(&row[4 * i], &f, 4);
                    break;
                }
            }
        }
        // Rows must go out in ascending order, since a compressed strip is encoded as a sequence.
        // The last argument, the plane, does not matter for contiguous data.
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) encoder_failed(path, msgs);
    }
}

// Copies the fields this writer sets, and the compressed strips as they
// are, of the directory `from` is at into the one `to` is writing.
void copy_directory(TIFF* from, TIFF* to, const fs::path& source, const fs::path& path, const TiffMessages& msgs) {
    // A tag missing in the source is not set in the copy either; the same holds for the two
    // helpers below.
    auto copy16 = [&](ttag_t tag) {
        std::uint16_t v = 0;
        if (TIFFGetField(from, tag, &v)) TIFFSetField(to, tag, v);
    };
    auto copy32 = [&](ttag_t tag) {
        std::uint32_t v = 0;
        if (TIFFGetField(from, tag, &v)) TIFFSetField(to, tag, v);
    };
    auto copy_float = [&](ttag_t tag) {
        float v = 0;
        // A float passed to a variadic function arrives as double, which the cast spells out.
        if (TIFFGetField(from, tag, &v)) TIFFSetField(to, tag, static_cast<double>(v));
    };
    copy32(TIFFTAG_IMAGEWIDTH);
    copy32(TIFFTAG_IMAGELENGTH);
    // The strips are not decoded, so every field that says how to decode them must match the
    // source. The predictor comes after the compression because libtiff knows that tag only once
    // the codec that defines it is chosen.
    for (ttag_t tag :
         {TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLEFORMAT, TIFFTAG_PHOTOMETRIC,
          TIFFTAG_PLANARCONFIG, TIFFTAG_ORIENTATION, TIFFTAG_COMPRESSION, TIFFTAG_RESOLUTIONUNIT, TIFFTAG_PREDICTOR})
        copy16(tag);
    // Must be the same as in the source, or strip k would stand for other rows in the copy.
    copy32(TIFFTAG_ROWSPERSTRIP);
    copy_float(TIFFTAG_XRESOLUTION);
    copy_float(TIFFTAG_YRESOLUTION);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(from, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0)
        TIFFSetField(to, TIFFTAG_EXTRASAMPLES, extra_count, extra);
    std::uint32_t icc_size = 0;
    void* icc = nullptr;
    if (TIFFGetField(from, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size > 0)
        TIFFSetField(to, TIFFTAG_ICCPROFILE, icc_size, icc);
    if (char* text = nullptr; TIFFGetField(from, TIFFTAG_IMAGEDESCRIPTION, &text) && text)
        TIFFSetField(to, TIFFTAG_IMAGEDESCRIPTION, text);
    const tstrip_t strips = TIFFNumberOfStrips(from);
    std::vector<unsigned char> buf;
    for (tstrip_t k = 0; k < strips; ++k) {
        // The size as stored, which for compressed data differs from strip to strip, so the buffer
        // is resized each time.
        const tmsize_t size = TIFFRawStripSize(from, k);
        if (size < 0) read_error(Kind::corrupt, source, "damaged TIFF page (a strip has no size)");
        buf.resize(static_cast<std::size_t>(size));
        if (size > 0 && TIFFReadRawStrip(from, k, buf.data(), size) != size)
            read_error(Kind::corrupt, source, "damaged TIFF page (cannot read a strip)");
        // Read failures name the source file, write failures the stack, with the message libtiff
        // left for the output.
        if (TIFFWriteRawStrip(to, k, buf.data(), size) != size) encoder_failed(path, msgs);
    }
}

}  // namespace

// libtiff closes the descriptor it is given, so it gets a duplicate.
void write_tiff(int fd, const fs::path& path, const Image& img, SampleType sample) {
    TiffMessages msgs;
    TiffPtr tif = open_for_writing(fd, path, msgs);
    put_image(tif.get(), path, msgs, img, sample);
    // The flush writes pending data and the directory. The messages are tested as well, because
    // put_image does not look at the result of setting a field.
    if (!TIFFFlush(tif.get()) || msgs.error[0] != '\0') encoder_failed(path, msgs);
    // Closing may still write and TIFFClose returns nothing, so a failure shows only in the
    // messages, tested again after it.
    tif.reset();
    if (msgs.error[0] != '\0') encoder_failed(path, msgs);
}

// Members are destroyed in reverse order, so the handle closes while the messages it may still
// write to exist. Keep msgs first.
struct TiffStack::State {
    TiffMessages msgs;
    TiffPtr tif;
};

// Starts an empty file. The calls that follow are add or add_copy once per page, then finish. The
// caller keeps fd; pages is used only for the page number tag.
TiffStack::TiffStack(int fd, const fs::path& path, std::size_t pages)
    : path_(path), pages_(pages), state_(std::make_unique<State>()) {
    state_->tif = open_for_writing(fd, path, state_->msgs);
}

// Defined here because unique_ptr needs the complete State to delete it. A stack destroyed without
// finish is closed too, but errors from closing then go unreported.
TiffStack::~TiffStack() = default;

void TiffStack::begin_page() {
    TIFF* t = state_->tif.get();
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, static_cast<std::uint32_t>(FILETYPE_PAGE));
    // Page index from 0, then the total: the third of five pages gets 2 and 5. Both fields have 16
    // bits, so larger values stay at 65535 instead of wrapping round.
    TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(std::min<std::size_t>(written_, 65535)),
                 static_cast<std::uint16_t>(std::min<std::size_t>(pages_, 65535)));
}

// Writes the directory and leaves libtiff with a fresh one, which is why begin_page and the fields
// must be set anew for each page. The counter moves only after success, so it is also the index of
// the next page.
void TiffStack::end_page() {
    if (!TIFFWriteDirectory(state_->tif.get()) || state_->msgs.error[0] != '\0') encoder_failed(path_, state_->msgs);
    ++written_;
}

// Encodes the image straight into the stack. An error throws with the page half written, and its
// message stays in the state, so later calls fail too.
void TiffStack::add(const Image& img, SampleType sample) {
    begin_page();
    put_image(state_->tif.get(), path_, state_->msgs, img, sample);
    end_page();
}

// Takes the page from the first directory of an existing file without decoding it. The source has
// its own messages, so trouble in reading it does not mark the stack as failed.
void TiffStack::add_copy(const fs::path& single) {
    TiffMessages in_msgs;
    TiffPtr in = open_for_reading(single, in_msgs, -1);
    begin_page();
    copy_directory(in.get(), state_->tif.get(), single, path_, state_->msgs);
    end_page();
}

// Must follow the last page. It releases the handle, so no page can be added and finish cannot be
// called again. Errors from closing surface here, which the destructor could not report.
void TiffStack::finish() {
    if (!TIFFFlush(state_->tif.get()) || state_->msgs.error[0] != '\0') encoder_failed(path_, state_->msgs);
    state_->tif.reset();
    if (state_->msgs.error[0] != '\0') encoder_failed(path_, state_->msgs);
}

}  // namespace wd::image::detail
