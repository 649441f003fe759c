// Format detection, and the entry points that hand each file to its codec
// (png_codec.cpp, jpeg_codec.cpp, tiff_codec.cpp, netpbm_codec.cpp) and each
// output to an AtomicOutput.

#include "image_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_output.h"
#include "codec.h"

namespace wd::image {

namespace fs = std::filesystem;
using Kind = ImageError::Kind;
using namespace detail;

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

// Lower-cases the extension so that photo.PNG and photo.png are treated alike; the cast to
// unsigned char is needed because tolower() is undefined for negative values other than EOF.
std::string lower_extension(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

// unique_ptr does not call its deleter on null, so a failed fdopen() held in a FilePtr never
// reaches fclose().
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// Goes by the name alone, to choose an output format. Reading uses sniff() on the content, so a
// JPEG named .png is still read as JPEG.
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

namespace {

// The file opened for reading, its first bytes read and the stream back at
// its start: refused unless it is a regular file that is not empty.
FilePtr open_image_file(const fs::path& path, Sniffed& kind) {
    // The error_code overload does not throw; a path that cannot be examined goes on to open(),
    // whose errno gives the reason.
    std::error_code ec;
    if (fs::is_directory(path, ec))
        read_error(Kind::unreadable, path, "it is a folder, not an image file; name the image files in it");
    // Opened without blocking (a FIFO would wait for a writer) and refused
    // unless it is a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) read_error(Kind::unreadable, path, "there is no such file; check the name");
        read_error(Kind::unreadable, path, errno_text(e));
    }
    struct stat st {};
    // Tested on the open descriptor, not the path, so the answer is about the very file that will
    // be read even if the name changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        read_error(Kind::unreadable, path, "it is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here fp owns the descriptor and closes it on every throw below; only when fdopen()
    // fails must it be closed by hand.
    FilePtr fp(::fdopen(fd, "rb"));
    if (!fp) {
        const int e = errno;
        ::close(fd);
        read_error(Kind::unreadable, path, errno_text(e));
    }
    unsigned char head[16] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, fp.get());
    // Tested before the count, since a read that fails at once also yields 0 bytes and would be
    // reported as an empty file.
    if (std::ferror(fp.get())) read_error(Kind::unreadable, path, errno_text(errno));
    if (n == 0) read_error(Kind::corrupt, path, "the file is empty");
    if (std::fseek(fp.get(), 0, SEEK_SET) != 0) read_error(Kind::unreadable, path, errno_text(errno));
    kind = sniff(head, n);
    return fp;
}

}  // namespace

// Reads the signature only and decodes nothing, so a file that passes here can still be refused by
// read_image() as damaged.
void check_image_file(const fs::path& path) {
    Sniffed kind = Sniffed::unknown;
    const FilePtr fp = open_image_file(path, kind);
    if (kind != Sniffed::png && kind != Sniffed::jpeg && kind != Sniffed::tiff && kind != Sniffed::pnm)
        refuse_format(kind, path);
}

Image read_image(const fs::path& path, const HeaderCheck& check) {
    Sniffed kind = Sniffed::unknown;
    FilePtr fp = open_image_file(path, kind);
    switch (kind) {
        case Sniffed::png: return read_png(fp.get(), path, check);
        case Sniffed::jpeg: return read_jpeg(fp.get(), path, check);
        // read_tiff() opens the path itself, so the stream opened for sniffing is closed first.
        case Sniffed::tiff: fp.reset(); return read_tiff(path, check);
        case Sniffed::pnm: return read_pnm(fp.get(), path, check);
        default: refuse_format(kind, path);
    }
}

namespace {

// Whether the file's first bytes say TIFF (other failures are read_image's to report).
bool is_tiff_file(const fs::path& path) {
    // fopen() would block on a FIFO with no writer, so callers test is_regular_file() first.
    FilePtr fp(std::fopen(path.c_str(), "rb"));
    if (!fp) return false;
    unsigned char head[16] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, fp.get());
    return sniff(head, n) == Sniffed::tiff;
}

}  // namespace

std::size_t count_pages(const fs::path& path) {
    std::error_code ec;
    // Anything not recognised as a TIFF counts as one page, a missing file included; the error is
    // left to the read that follows.
    if (!fs::is_regular_file(path, ec) || !is_tiff_file(path)) return 1;
    return count_tiff_pages(path);
}

Image read_page(const fs::path& path, std::size_t page, const HeaderCheck& check) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && is_tiff_file(path) && count_tiff_pages(path) > 1)
        return read_tiff_page(path, page, check);
    // Pages count from 0 in the code but from 1 in the message: page 2 of a PNG gives "it has no
    // page 3 (it holds 1)". Page 0 goes on to read_image(), which reports a missing or unsupported
    // file.
    if (page > 0) read_error(Kind::corrupt, path, "it has no page " + std::to_string(page + 1) + " (it holds 1)");
    return read_image(path, check);
}

// Holds one multi-page output. The member order matters: stack is declared after out, so it is
// destroyed first, while the descriptor it writes to is still open. Pages go through stack, and
// the target is replaced only by out.commit().
struct StackWriter::State {
    State(const fs::path& path, std::size_t pages) : shown(path), out(path) {
        if (out.streaming())
            write_error(Kind::unsupported, path,
                        "a multi-page TIFF cannot be written through a stream (libtiff seeks); name a file");
        stack = std::make_unique<TiffStack>(out.fd(), path, pages);
    }
    // Runs one step on the stack. A failure of kind unwritable is handed to out while errno is
    // still fresh, so that a full disk is named as the cause; other kinds pass unchanged.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const ImageError& e) {
            if (e.kind() != Kind::unwritable) throw;
            out.rethrow_write_failure(e);
        }
    }
    fs::path shown;
    AtomicOutput out;
    std::unique_ptr<TiffStack> stack;
};

StackWriter::StackWriter(const fs::path& path, std::size_t pages) {
    // An unknown extension gives nullopt, which also differs from Format::tiff, so it is refused
    // here before an output is opened.
    if (format_for_path(path) != Format::tiff)
        write_error(Kind::unsupported, path, "a multi-page image is written as TIFF; name a .tif or .tiff file");
    state_ = std::make_unique<State>(path, pages);
}

StackWriter::~StackWriter() = default;

void StackWriter::add(const Image& page, WriteOptions options) {
    if (page.empty()) write_error(Kind::unsupported, state_->shown, "the image is empty");
    state_->guarded([&] { state_->stack->add(page, options.sample); });
}

void StackWriter::add_copy(const fs::path& single) {
    state_->guarded([&] { state_->stack->add_copy(single); });
}

void StackWriter::commit() {
    // finish() must complete the TIFF through the descriptor before out.commit() puts the file in
    // place. out.commit() words its own errors, so it stays outside guarded().
    state_->guarded([&] { state_->stack->finish(); });
    state_->out.commit();
}

std::size_t StackWriter::written() const { return state_->stack->written(); }

Image read_image_bytes(std::string_view bytes, const fs::path& name, const HeaderCheck& check) {
    if (bytes.empty()) read_error(Kind::corrupt, name, "it is empty");
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
    const Sniffed kind = sniff(head, std::min<std::size_t>(bytes.size(), 16));
    if (kind == Sniffed::tiff) {
        // libtiff seeks: it reads from a file in memory.
        const int fd = ::memfd_create("wavedenoise-decode", MFD_CLOEXEC);
        if (fd < 0) read_error(Kind::unreadable, name, errno_text(errno));
        // write() may take only part of the bytes, so the loop goes on from put. An interrupted
        // call is retried, and a result of 0 counts as a failure so that the loop cannot spin.
        std::size_t put = 0;
        while (put < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int e = errno;
                ::close(fd);
                read_error(Kind::unreadable, name, errno_text(e));
            }
            put += static_cast<std::size_t>(n);
        }
        // The writes left the offset at the end of the data, and decoding is to start at byte 0.
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            const int e = errno;
            ::close(fd);
            read_error(Kind::unreadable, name, errno_text(e));
        }
        // read_tiff() takes over fd and closes it, so it must not be closed here.
        return read_tiff(name, check, fd);
    }
    if (kind != Sniffed::png && kind != Sniffed::jpeg && kind != Sniffed::pnm) refuse_format(kind, name);
    // fmemopen() takes a non-const buffer, but mode "rb" only reads from it. The stream works on
    // the caller's bytes directly, so they must outlive the decoding.
    FilePtr fp(::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"));
    if (!fp) read_error(Kind::unreadable, name, errno_text(errno));
    switch (kind) {
        case Sniffed::png: return read_png(fp.get(), name, check);
        case Sniffed::jpeg: return read_jpeg(fp.get(), name, check);
        default: return read_pnm(fp.get(), name, check);
    }
}

namespace {

// Checks the options against the format and gives the image with the
// channels the format's variant stores (`converted` holds it when it differs).
const Image& prepare_write(const fs::path& as, const fs::path& path, const Image& img, const WriteOptions& options,
                           Format& format, Image& converted) {
    // The format comes from as, while path only names the output in messages: encode_image()
    // passes a made-up name for the first, write_image() the same path twice. The returned
    // reference is to img or to converted, so both must outlive its use.
    const auto f = format_for_path(as);
    if (!f)
        write_error(Kind::unsupported, path,
                    "unknown image format '" + as.extension().string() +
                        "'; use .png, .jpg, .jpeg, .tif, .tiff, .pgm, .ppm, .pnm or .pam");
    format = *f;
    if (img.empty()) write_error(Kind::unsupported, path, "the image is empty");
    if (!format_supports(format, options.sample))
        write_error(Kind::unsupported, path,
                    std::string(to_string(format)) + " cannot store " + std::string(to_string(options.sample)) +
                        " samples" +
                        (options.sample == SampleType::float32 ? "; use .tif" : "; use .png, .tif or .pgm/.ppm"));
    if (format == Format::jpeg && (options.jpeg_quality < 1 || options.jpeg_quality > 100))
        write_error(Kind::unsupported, path,
                    "JPEG quality must be 1 to 100, not " + std::to_string(options.jpeg_quality));

    // What the Netpbm variants store, by extension.
    const std::string ext = lower_extension(as);
    if (format == Format::pnm && ext != ".pam") {
        // Taking only the colour planes is what drops alpha. RGBA to .pgm then becomes one luma
        // plane, grey + alpha to .ppm becomes the grey plane three times, and .pnm keeps its one
        // or three planes.
        std::vector<Plane> planes = colour_planes(img);
        if (ext == ".pgm" && planes.size() == 3) planes = {luma_plane(img)};
        if (ext == ".ppm" && planes.size() == 1) planes = {planes[0], planes[0], planes[0]};
        converted = merge_planes(planes, img.source());
        converted.metadata() = img.metadata();
        return converted;
    }
    return img;
}

// Writes through `stream` (PNG, JPEG, Netpbm) or `fd` (TIFF).
void store(Format format, bool pam, const fs::path& path, const Image& img, const WriteOptions& options, FILE* stream,
           int fd) {
    switch (format) {
        case Format::png: write_png(stream, path, img, options.sample); break;
        case Format::jpeg: write_jpeg(stream, path, img, options.jpeg_quality); break;
        case Format::tiff: write_tiff(fd, path, img, options.sample); break;
        case Format::pnm: write_pnm(stream, path, img, options.sample, pam); break;
    }
}

// The file in memory (a file, since libtiff seeks; a growing buffer will
// not do).
std::string encode_prepared(Format format, bool pam, const fs::path& as, const Image& to_store,
                            const WriteOptions& options) {
    const int fd = ::memfd_create("wavedenoise-encode", MFD_CLOEXEC);
    if (fd < 0) write_error(Kind::unwritable, as, errno_text(errno));
    // Closes fd on every way out, throws included. The stream below works on a duplicate, so
    // closing one leaves the other open.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (format == Format::tiff) {
        store(format, pam, as, to_store, options, nullptr, fd);
    } else {
        const int dup_fd = ::dup(fd);
        FilePtr fp(dup_fd >= 0 ? ::fdopen(dup_fd, "wb") : nullptr);
        if (!fp) {
            const int e = errno;
            if (dup_fd >= 0) ::close(dup_fd);
            write_error(Kind::unwritable, as, errno_text(e));
        }
        store(format, pam, as, to_store, options, fp.get(), -1);
        // The flush is explicit because a failure left to FilePtr would be lost: its deleter
        // ignores the result of fclose().
        if (std::fflush(fp.get()) != 0) write_error(Kind::unwritable, as, errno_text(errno));
    }
    // The end offset is the size of the encoded image. The duplicate shares its offset with fd, so
    // fd must be rewound before the bytes are read back.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) write_error(Kind::unwritable, as, errno_text(errno));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) write_error(Kind::unwritable, as, n < 0 ? errno_text(errno) : "short read of the encoded image");
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

// Says what a write to this path would lose, or gives an empty string. The Netpbm rules repeat
// those of prepare_write() and must change with them: four channels to .pgm lose colour and alpha,
// two channels only alpha, and .pam nothing.
std::string dropped_channels(const fs::path& path, int channels) {
    const auto format = format_for_path(path);
    if (!format) return {};
    const std::string ext = lower_extension(path);
    const bool alpha = channels == 2 || channels == 4;
    const bool grey_only = ext == ".pgm" && channels >= 3;
    const bool alpha_lost = alpha && (*format == Format::jpeg || (*format == Format::pnm && ext != ".pam"));
    // The name is used only where something is lost, so the final "PGM" is also reached for .png
    // or .tif but not shown.
    const std::string name = *format == Format::jpeg ? "JPEG" : ext == ".pnm" ? "PNM" : ext == ".ppm" ? "PPM" : "PGM";
    if (grey_only && alpha_lost)
        return name +
               " stores grey without alpha, so the colour becomes its BT.601 luma and the alpha channel is dropped; "
               "write .png, .tif or .pam to keep them";
    if (grey_only)
        return name + " stores grey, so the colour becomes its BT.601 luma; write .png, .tif or .ppm to keep it";
    if (alpha_lost)
        return name + " stores no alpha, so the alpha channel is dropped; write .png, .tif or .pam to keep it";
    return {};
}

void write_image(const fs::path& path, const Image& img, WriteOptions options) {
    Format format = Format::png;
    Image converted;
    // The options are checked before the output is opened, so a refusal here leaves no temporary
    // file behind.
    const Image& to_store = prepare_write(path, path, img, options, format, converted);
    const bool pam = lower_extension(path) == ".pam";
    AtomicOutput out(path);
    try {
        // libtiff seeks, which a FIFO cannot: it gets the file made in memory.
        if (format == Format::tiff && out.streaming()) out.write(encode_prepared(format, pam, path, to_store, options));
        else store(format, pam, path, to_store, options, format == Format::tiff ? nullptr : out.stream(), out.fd());
    } catch (const ImageError& e) {
        // Called before anything else in the handler, so that errno still belongs to the failed
        // write.
        out.rethrow_write_failure(e);
    }
    // An exception above skips this, and out is then destroyed uncommitted, which leaves an
    // existing regular file as it was.
    out.commit();
}

std::string encode_image(std::string_view extension, const fs::path& as, const Image& img, WriteOptions options) {
    Format format = Format::png;
    Image converted;
    // The extension, dot included, is put after a base name because std::filesystem takes ".png"
    // alone as a file name without an extension.
    const fs::path kind = "image" + std::string(extension);
    const Image& to_store = prepare_write(kind, as, img, options, format, converted);
    return encode_prepared(format, lower_extension(kind) == ".pam", as, to_store, options);
}

}  // namespace wd::image
