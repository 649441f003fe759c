// JPEG through libjpeg.

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>  // before jpeglib.h, which needs FILE
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "codec.h"

namespace wd::image::detail {

namespace {

// What opens an APP1 marker that holds an Exif block.
constexpr std::array<unsigned char, 6> exif_header{'E', 'x', 'i', 'f', 0, 0};
// The most a marker holds besides its length field.
constexpr std::size_t max_marker_bytes = 65533;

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
        case JWRN_NOT_SEQUENTIAL: jpeg_on_error(cinfo); break;
        default: break;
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
    Metadata metadata;

    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

bool jpeg_decode(JpegRead& ctx, FILE* fp, const fs::path& path, const HeaderCheck& check) {
    ctx.cinfo.err = &ctx.err.mgr;
    if (setjmp(ctx.err.jump)) return false;
    ctx.created = true;  // destroying a zeroed struct is harmless
    jpeg_create_decompress(&ctx.cinfo);
    jpeg_stdio_src(&ctx.cinfo, fp);
    jpeg_save_markers(&ctx.cinfo, JPEG_APP0 + 2, 0xffff);  // an ICC profile
    jpeg_save_markers(&ctx.cinfo, JPEG_APP0 + 1, 0xffff);  // Exif (or XMP)
    jpeg_read_header(&ctx.cinfo, TRUE);
    // The first APP1 marker that holds Exif, without its header.
    for (jpeg_saved_marker_ptr m = ctx.cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length <= exif_header.size() ||
            std::memcmp(m->data, exif_header.data(), exif_header.size()) != 0)
            continue;
        ctx.metadata.exif.assign(m->data + exif_header.size(), m->data + m->data_length);
        break;
    }
    // JFIF density: unit 0 gives only the aspect ratio, and 1:1 is no
    // information at all.
    const auto& c = ctx.cinfo;
    if (c.saw_JFIF_marker && c.X_density > 0 && c.Y_density > 0 &&
        (c.density_unit == 1 || c.density_unit == 2 || c.X_density != c.Y_density)) {
        ctx.metadata.x_resolution = c.X_density;
        ctx.metadata.y_resolution = c.Y_density;
        ctx.metadata.unit = c.density_unit == 1   ? Metadata::Unit::inch
                            : c.density_unit == 2 ? Metadata::Unit::centimetre
                                                  : Metadata::Unit::none;
    }
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    if (jpeg_read_icc_profile(&ctx.cinfo, &icc, &icc_size) && icc) {
        ctx.metadata.icc.assign(icc, icc + icc_size);
        std::free(icc);
    }
    switch (ctx.cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE: ctx.cinfo.out_color_space = JCS_GRAYSCALE; break;
        case JCS_CMYK:
        case JCS_YCCK: ctx.cmyk = true; return true;
        default: ctx.cinfo.out_color_space = JCS_RGB; break;
    }
    // Checked before the decoder allocates its buffers (a progressive file's
    // hold every coefficient of the image).
    jpeg_calc_output_dimensions(&ctx.cinfo);
    const auto w = ctx.cinfo.output_width, h = ctx.cinfo.output_height;
    const auto nc = static_cast<std::size_t>(ctx.cinfo.output_components);
    const std::uint64_t coefficients =
        ctx.cinfo.progressive_mode ? std::uint64_t{w} * h * static_cast<std::uint64_t>(ctx.cinfo.num_components) * 2
                                   : 0;
    check_size(path, w, h, nc, std::uint64_t{w} * h * nc + coefficients, check);
    jpeg_start_decompress(&ctx.cinfo);
    ctx.pixels.resize(std::size_t{w} * h * nc);
    while (ctx.cinfo.output_scanline < h) {
        JSAMPROW row = ctx.pixels.data() + std::size_t{ctx.cinfo.output_scanline} * w * nc;
        jpeg_read_scanlines(&ctx.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&ctx.cinfo);
    return true;
}

}  // namespace

Image read_jpeg(FILE* fp, const fs::path& path, const HeaderCheck& check) {
    JpegRead ctx;
    init_jpeg_errors(ctx.err);
    if (!jpeg_decode(ctx, fp, path, check))
        read_error(Kind::corrupt, path,
                   "damaged or truncated JPEG file (" + text_or(ctx.err.message, "unknown error") + ")");
    if (ctx.cmyk) read_error(Kind::unsupported, path, "CMYK JPEG files are not supported; convert to RGB first");
    const int nc = ctx.cinfo.output_components;
    if (nc != 1 && nc != 3) read_error(Kind::unsupported, path, "unsupported JPEG colour layout");
    Image img(ctx.cinfo.output_width, ctx.cinfo.output_height, nc, SampleType::uint8);
    img.metadata() = std::move(ctx.metadata);
    std::copy(ctx.pixels.begin(), ctx.pixels.end(), img.samples().begin());
    return img;
}

namespace {

struct JpegWrite {
    jpeg_compress_struct cinfo{};
    JpegErrors err{};
    bool created = false;
    bool has_density = false;
    UINT8 density_unit = 0;
    UINT16 x_density = 1, y_density = 1;
    std::vector<unsigned char> exif;  // the APP1 marker's data, header included
    std::vector<unsigned char> pixels;

    ~JpegWrite() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

bool jpeg_encode(JpegWrite& ctx, FILE* fp, std::size_t width, std::size_t height, int channels, int quality,
                 const Metadata& meta) {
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
    if (ctx.has_density) {
        ctx.cinfo.write_JFIF_header = TRUE;
        ctx.cinfo.density_unit = ctx.density_unit;
        ctx.cinfo.X_density = ctx.x_density;
        ctx.cinfo.Y_density = ctx.y_density;
    }
    jpeg_start_compress(&ctx.cinfo, TRUE);
    if (!ctx.exif.empty())
        jpeg_write_marker(&ctx.cinfo, JPEG_APP0 + 1, ctx.exif.data(), static_cast<unsigned int>(ctx.exif.size()));
    if (meta.icc_fits(channels))
        jpeg_write_icc_profile(&ctx.cinfo, meta.icc.data(), static_cast<unsigned int>(meta.icc.size()));
    const std::size_t stride = width * static_cast<std::size_t>(channels);
    while (ctx.cinfo.next_scanline < ctx.cinfo.image_height) {
        JSAMPROW row = ctx.pixels.data() + std::size_t{ctx.cinfo.next_scanline} * stride;
        jpeg_write_scanlines(&ctx.cinfo, &row, 1);
    }
    jpeg_finish_compress(&ctx.cinfo);
    return true;
}

}  // namespace

void write_jpeg(FILE* fp, const fs::path& path, const Image& img, int quality) {
    if (img.width() > JPEG_MAX_DIMENSION || img.height() > JPEG_MAX_DIMENSION)
        write_error(Kind::unsupported, path, "the image is too large for JPEG (at most 65500 pixels a side)");
    JpegWrite ctx;
    init_jpeg_errors(ctx.err);
    const Metadata& meta = img.metadata();
    if (meta.has_resolution()) {
        // JFIF keeps whole dots per inch or per centimetre, or an aspect ratio.
        double x = meta.x_resolution, y = meta.y_resolution;
        ctx.density_unit = meta.unit == Metadata::Unit::none ? 0 : meta.unit == Metadata::Unit::centimetre ? 2 : 1;
        if (meta.unit == Metadata::Unit::inch || meta.unit == Metadata::Unit::metre) {
            x = meta.x_per_inch();
            y = meta.y_per_inch();
        }
        if (x >= 0.5 && y >= 0.5 && x < 65535.5 && y < 65535.5) {
            ctx.has_density = true;
            ctx.x_density = static_cast<UINT16>(std::lround(x));
            ctx.y_density = static_cast<UINT16>(std::lround(y));
        }
    }
    // A block too large for one marker (from a PNG, say) is left out.
    if (!meta.exif.empty() && meta.exif.size() + exif_header.size() <= max_marker_bytes) {
        ctx.exif.assign(exif_header.begin(), exif_header.end());
        ctx.exif.insert(ctx.exif.end(), meta.exif.begin(), meta.exif.end());
    }
    const int nc = img.colour_channels();
    const auto stride = static_cast<std::size_t>(img.channels());
    const auto s = img.samples();
    const std::size_t n = img.width() * img.height();
    ctx.pixels.resize(n * static_cast<std::size_t>(nc));
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < nc; ++c)
            ctx.pixels[i * static_cast<std::size_t>(nc) + static_cast<std::size_t>(c)] =
                to_u8(s[i * stride + static_cast<std::size_t>(c)]);
    if (!jpeg_encode(ctx, fp, img.width(), img.height(), nc, quality, meta))
        write_error(Kind::unwritable, path, "JPEG encoder failed (" + text_or(ctx.err.message, "unknown error") + ")");
}

}  // namespace wd::image::detail
