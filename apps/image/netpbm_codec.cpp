// Netpbm (PBM, PGM, PPM, PAM) through libnetpbm.
//
// libnetpbm reports errors through pm_error(), which exits the process unless
// a jmp_buf is registered, and registration is process-wide: every use runs
// under one lock, with the caller's jmp_buf (if any) put back afterwards.

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <netpbm/pam.h>

#include "codec.h"

namespace wd::image::detail {

namespace {

// The length of struct pam up to and including a member: what
// PAM_STRUCT_SIZE computes, without its member access through a null pointer.
#define WD_PAM_STRUCT_SIZE(member) (offsetof(struct pam, member) + sizeof(pam::member))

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
    int images = 1;             // in the file: a Netpbm stream may hold several
    struct pam next {};         // a later image's header
    tuple* next_row = nullptr;  // and a row of it

    ~PnmRead() {
        if (row) pnm_freepamrow(row);
        if (next_row) pnm_freepamrow(next_row);
    }
};

// Whether another image follows: its magic number after white space. The
// stream is left at the magic number, or where it was.
bool another_image(FILE* fp) {
    const long at = std::ftell(fp);
    int c = std::getc(fp);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') c = std::getc(fp);
    const long magic = std::ftell(fp) - 1;
    const int d = c == 'P' ? std::getc(fp) : EOF;
    const bool found = d >= '1' && d <= '7';
    if (at >= 0) std::fseek(fp, found ? magic : at, SEEK_SET);
    return found && at >= 0;
}

// Refuses a header that declares more samples than the file holds. Raw
// files hold every sample in one or two bytes (a bit, for PBM); plain ones
// in at least one character.
void check_raster(const struct pam& pam, FILE* fp, const fs::path& path) {
    const auto w = static_cast<std::uint64_t>(pam.width), h = static_cast<std::uint64_t>(pam.height);
    const std::uint64_t bytes_per_sample = pam.maxval > 255 ? 2 : 1;
    const bool raw =
        pam.format == RPBM_FORMAT || pam.format == RPGM_FORMAT || pam.format == RPPM_FORMAT || pam.format == PAM_FORMAT;
    const std::uint64_t need = pam.format == RPBM_FORMAT ? h * ((w + 7) / 8)
                               : raw                     ? w * h * pam.depth * bytes_per_sample
                                                         : w * h * pam.depth;
    if (const auto have = bytes_left(fp); have && need > *have)
        declares_more(path, "Netpbm", w, h, need, *have, raw ? "of samples" : "of samples at the least");
}

bool pnm_decode(PnmRead& ctx, FILE* fp, const fs::path& path, const HeaderCheck& check) {
    if (setjmp(ctx.session.jump)) return false;
    ctx.session.arm();
    pnm_readpaminit(fp, &ctx.pam, WD_PAM_STRUCT_SIZE(opacity_plane));
    if (ctx.pam.depth < 1 || ctx.pam.depth > 4) {
        ctx.too_deep = true;
        return true;
    }
    // Depth 2 and 4 are grey + alpha and RGBA whatever the tuple type says.
    ctx.channels = static_cast<int>(ctx.pam.depth);
    const auto w = static_cast<std::uint32_t>(ctx.pam.width), h = static_cast<std::uint32_t>(ctx.pam.height);
    check_dimensions(path, w, h, ctx.pam.depth);
    check_raster(ctx.pam, fp, path);
    check_size(path, w, h, ctx.pam.depth, std::uint64_t{w} * h * ctx.pam.depth * sizeof(float), check);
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
    // The images after it are counted (row by row, one row held), so that a
    // stream of several is refused rather than read as its first.
    while (ctx.images < 100000 && another_image(fp)) {
        pnm_readpaminit(fp, &ctx.next, WD_PAM_STRUCT_SIZE(opacity_plane));
        check_dimensions(path, static_cast<std::uint64_t>(ctx.next.width), static_cast<std::uint64_t>(ctx.next.height),
                         std::max(1u, ctx.next.depth));
        check_raster(ctx.next, fp, path);
        if (ctx.next_row) pnm_freepamrow(ctx.next_row);
        ctx.next_row = nullptr;
        ctx.next_row = pnm_allocpamrow(&ctx.next);
        for (int y = 0; y < ctx.next.height; ++y) pnm_readpamrow(&ctx.next, ctx.next_row);
        ++ctx.images;
    }
    return true;
}

}  // namespace

Image read_pnm(FILE* fp, const fs::path& path, const HeaderCheck& check) {
    PnmRead ctx;
    if (!pnm_decode(ctx, fp, path, check))
        read_error(Kind::corrupt, path,
                   "damaged or truncated Netpbm file (" + text_or(pnm_error_text, "unknown error") + ")");
    if (ctx.too_deep)
        read_error(Kind::unsupported, path,
                   "a PAM image of depth " + std::to_string(ctx.pam.depth) + " is not supported (1 to 4)");
    if (ctx.images > 1)
        read_error(Kind::unsupported, path,
                   "it holds " + std::to_string(ctx.images) +
                       " images (a Netpbm stream); only single images can be denoised: split it (pamsplit) and "
                       "denoise each");
    Image img(static_cast<std::size_t>(ctx.pam.width), static_cast<std::size_t>(ctx.pam.height), ctx.channels,
              ctx.pam.maxval > 255 ? SampleType::uint16 : SampleType::uint8);
    std::copy(ctx.samples.begin(), ctx.samples.end(), img.samples().begin());
    return img;
}

namespace {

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

}  // namespace

// img already has the channels the format stores.
void write_pnm(FILE* fp, const fs::path& path, const Image& img, SampleType sample, bool pam) {
    if (img.width() > INT32_MAX || img.height() > INT32_MAX)
        write_error(Kind::unsupported, path, "the image is too large for Netpbm");
    PnmWrite ctx;
    const unsigned maxval = sample == SampleType::uint16 ? 65535 : 255;
    ctx.pam.size = sizeof(struct pam);
    ctx.pam.len = WD_PAM_STRUCT_SIZE(tuple_type);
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
        write_error(Kind::unwritable, path, "Netpbm encoder failed (" + text_or(pnm_error_text, "unknown error") + ")");
}

}  // namespace wd::image::detail
