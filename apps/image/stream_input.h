// One image file read from a stream (standard input), with a bound on what
// is held: the stream is never read further than the image it carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "image_io.h"

namespace wd::image {

// Reads the bytes of one image file from fd, for read_image_bytes to decode.
// The format is recognised from the first bytes (anything but PNG, JPEG,
// TIFF and Netpbm is refused at once), then:
//   Netpbm   the header is read and checked, then exactly the samples it
//            declares (a plain file: that many numbers, then only white
//            space);
//   PNG      the IHDR chunk is read and checked, then chunk by chunk to IEND;
//   JPEG     the frame header is checked as it comes, then marker by marker
//            (through the entropy-coded data) to the end-of-image marker;
//   TIFF     whose directory may be anywhere in the file: the whole stream.
// `check` sees each header as read_image's does (the decoded image's
// samples, plus the bytes held here), before the pixel data is read. No more
// than `limit` bytes are held in any case: a longer stream is refused as too
// large, and so is data after the image's end. Throws ImageError (or what
// check throws); a file damaged in a way the decoder reports itself is
// handed over as far as it was read, for read_image_bytes to say so.
std::string read_image_stream(int fd, const std::filesystem::path& name, std::uint64_t limit,
                              const HeaderCheck& check = {});

}  // namespace wd::image
