// An Exif block carried into a TIFF file: the camera's tags of its first
// directory (Orientation among them) join the image's own directory, and
// its Exif and GPS directories become the file's, through libtiff's
// custom-directory interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tiffio.h>

namespace wd::image::detail {

class TiffExif {
public:
    // Parses the block (libexif) and writes its Exif and GPS directories
    // into the file. Call it on a file opened for writing before the image's
    // fields are set: it leaves a fresh image directory current. A block that
    // cannot be parsed, or tags libtiff does not know, are left out; a value
    // libtiff refuses is reported through the handle's error handler, which
    // the caller may forgive (the image is sound without it).
    TiffExif(TIFF* tif, const std::vector<unsigned char>& exif);
    TiffExif(const TiffExif&) = delete;
    TiffExif& operator=(const TiffExif&) = delete;
    ~TiffExif();

    // Sets the camera's tags and the pointers to the directories written on
    // the image's directory (after its own fields, so that the camera's
    // Orientation replaces the default).
    void apply(TIFF* tif) const;

private:
    struct Parsed;
    std::unique_ptr<Parsed> parsed_;
    std::uint64_t exif_offset_ = 0, gps_offset_ = 0;
};

}  // namespace wd::image::detail
