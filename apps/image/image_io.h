// Reading and writing image files: PNG, JPEG, TIFF and the Netpbm family,
// each through its reference library. FORMATS.md lists what each format
// holds and how samples are mapped.
//
// Reading trusts the file's leading bytes, not its name. Writing picks the
// format from the extension of the target and never leaves a partial file:
// the image goes to a temporary file in the target's directory, which is
// flushed to disk and then renamed over the target; any failure removes it.
//
// Safe to call from several threads; Netpbm keeps global state, so its files
// are read and written one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "image.h"

namespace wd::image {

enum class Format { png, jpeg, tiff, pnm };

std::string_view to_string(Format f);  // "PNG", "JPEG", "TIFF", "PNM"

class ImageError : public std::runtime_error {
public:
    enum class Kind {
        unreadable,   // cannot open or read the file
        unsupported,  // a format, variant or option this code does not handle
        corrupt,      // the file is damaged or truncated
        unwritable,   // cannot create, write or rename the output
    };

    ImageError(Kind kind, std::filesystem::path path, const std::string& message);
    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Kind kind_;
    std::filesystem::path path_;
};

struct WriteOptions {
    // uint16 is allowed for PNG, TIFF and PNM; float32 for TIFF only; JPEG
    // stores 8 bits. Integer samples are clamped to 0..255 and rounded before
    // scaling; float samples are stored as clamp(v, 0, 255) / 255.
    SampleType sample = SampleType::uint8;
    int jpeg_quality = 95;  // 1..100
};

// The format a file of this name is written in, by its extension (case
// ignored): .png; .jpg, .jpeg; .tif, .tiff; .pgm, .ppm, .pnm, .pam. Empty for
// any other name.
std::optional<Format> format_for_path(const std::filesystem::path& path);

// Whether a writer of the format stores samples of that type.
bool format_supports(Format f, SampleType t);

// What a file declares, known from its header before any pixel is decoded.
struct ImageHeader {
    std::size_t width = 0;
    std::size_t height = 0;
    int channels = 0;
    // What decoding holds at its peak: the image and the codec's own buffers.
    std::uint64_t decode_bytes = 0;
};

// Called once the header is read, before anything of the image's size is
// allocated; it refuses the file by throwing, and read_image passes the
// exception on as it is.
using HeaderCheck = std::function<void(const ImageHeader&)>;

// Throws ImageError on any failure; the message names the file. A file whose
// header declares more pixels than its data can hold (an uncompressed one
// shorter than its pixels, a PNG beyond what deflate can expand to) is
// refused as damaged before its pixels are allocated.
Image read_image(const std::filesystem::path& path, const HeaderCheck& check = {});

// What read_image checks before it decodes: that the file is there, is a
// regular file (not a folder) and not empty, and is of a format read_image
// reads. Throws ImageError as read_image would; reads only the file's first
// bytes.
void check_image_file(const std::filesystem::path& path);

// An image file held in memory (standard input, say), any format read_image
// reads. Messages call it `name`; check as for read_image.
Image read_image_bytes(std::string_view bytes, const std::filesystem::path& name, const HeaderCheck& check = {});

// The pages of an image file: the images of a multi-page TIFF (its
// directories, less reduced copies such as thumbnails and masks), 1 for any
// other file (whose several images read_image refuses). Reads the file's
// directories only. Throws ImageError as read_image does.
std::size_t count_pages(const std::filesystem::path& path);

// Page `page` (from 0) of a file, its header checked as read_image checks
// it: of a multi-page TIFF its own size, samples and tags; page 0 of any
// other file the image itself.
Image read_page(const std::filesystem::path& path, std::size_t page, const HeaderCheck& check = {});

// A multi-page TIFF written page by page: each page goes to the file as it
// is added (nothing of the earlier ones is held), each with its own size,
// sample type, photometric interpretation, resolution, profile and
// description, marked a page with its number. Like write_image's, the file
// replaces the target on commit() and is removed if the writer is destroyed
// before; a FIFO or device cannot take one (libtiff seeks). Throws
// ImageError.
class StackWriter {
public:
    StackWriter(const std::filesystem::path& path, std::size_t pages);
    ~StackWriter();
    StackWriter(const StackWriter&) = delete;
    StackWriter& operator=(const StackWriter&) = delete;

    // The next page; options.sample as for write_image (jpeg_quality unused).
    void add(const Image& page, WriteOptions options = {});
    // The next page from a single-image TIFF file this code wrote, copied
    // as it is stored (its samples bit for bit).
    void add_copy(const std::filesystem::path& single_page_tiff);
    void commit();
    std::size_t written() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Throws ImageError, with the target untouched and no temporary left, on an
// unknown extension, an option the format cannot honour, an empty image or
// any failure to write.
//
// What is stored, by extension:
//   .png .tif .tiff .pam   all channels, alpha included
//   .jpg .jpeg             grey or RGB; alpha is dropped
//   .pgm                   grey (colour is converted by BT.601 luma)
//   .ppm                   RGB (grey is replicated)
//   .pnm                   PGM for grey, PPM for colour
// PGM, PPM and PNM drop alpha.
void write_image(const std::filesystem::path& path, const Image& img, WriteOptions options = {});

// What a file of this name (by its extension) loses of an image of
// `channels` channels, said with what to do: "PGM stores grey, so the
// colour becomes its BT.601 luma; write .png, .tif or .ppm to keep it", or
// that the alpha channel is dropped. Empty when the file keeps every
// channel (or the extension is unknown).
std::string dropped_channels(const std::filesystem::path& path, int channels);

// The file write_image would write to a target of this extension (".png",
// ".pgm", ...: it picks the format and variant), in memory; messages call it
// `name`. TIFF too.
std::string encode_image(std::string_view extension, const std::filesystem::path& name, const Image& img,
                         WriteOptions options = {});

}  // namespace wd::image
