/*
 * Carries an Exif block into a TIFF in two stages. The constructor parses the block with libexif
 * and writes its Exif and GPS directories at once, keeping their file offsets and the parsed data.
 * apply later sets the chosen first-directory tags and those offsets on the image's own directory,
 * so it has to run on the same file after construction. Both stages pass entries through
 * set_entry, which asks libtiff how it keeps a tag, converts the values by way of double and calls
 * TIFFSetField with matching argument types. An entry that does not fit is skipped and the rest go
 * on.
 */
#include "tiff_exif.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

namespace wd::image::detail {

namespace {

// The tags of an Exif block's first directory that describe the picture
// rather than its storage (which the TIFF writer sets itself).
bool is_camera_tag(ExifTag tag) {
    switch (static_cast<unsigned>(tag)) {
        case 0x010e:  // ImageDescription
        case 0x010f:  // Make
        case 0x0110:  // Model
        case 0x0112:  // Orientation
        case 0x0131:  // Software
        case 0x0132:  // DateTime
        case 0x013b:  // Artist
        case 0x8298:  // Copyright
            return true;
        // Storage tags such as Compression (0x0103) or StripOffsets (0x0111) end here; copied
        // over, they would describe a different file's layout.
        default: return false;
    }
}

bool is_bytes(ExifFormat f) { return f == EXIF_FORMAT_BYTE || f == EXIF_FORMAT_SBYTE || f == EXIF_FORMAT_UNDEFINED; }

// Value i of an entry as a number (a rational as its quotient).
double number(const ExifEntry* e, unsigned long i, ExifByteOrder order) {
    // No bounds check here: set_entry has already made sure that e->size covers all components.
    const unsigned char* b = e->data + i * exif_format_get_size(e->format);
    switch (e->format) {
        case EXIF_FORMAT_BYTE:
        case EXIF_FORMAT_UNDEFINED: return b[0];
        case EXIF_FORMAT_SBYTE: return static_cast<signed char>(b[0]);
        case EXIF_FORMAT_SHORT: return exif_get_short(b, order);
        case EXIF_FORMAT_SSHORT: return exif_get_sshort(b, order);
        case EXIF_FORMAT_LONG: return exif_get_long(b, order);
        case EXIF_FORMAT_SLONG: return exif_get_slong(b, order);
        case EXIF_FORMAT_RATIONAL: {
            const ExifRational r = exif_get_rational(b, order);
            // A rational with a zero denominator becomes 0 instead of dividing by zero; 1/200
            // gives 0.005.
            return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0.0;
        }
        case EXIF_FORMAT_SRATIONAL: {
            const ExifSRational r = exif_get_srational(b, order);
            return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0.0;
        }
        case EXIF_FORMAT_FLOAT: {
            // The four bytes are put in order as an integer first, then their bits are
            // reinterpreted as a float.
            const ExifLong v = exif_get_long(b, order);
            float f;
            std::memcpy(&f, &v, sizeof f);
            return f;
        }
        case EXIF_FORMAT_DOUBLE: {
            std::uint64_t v = 0;
            // Byte k of the result, counted from the lowest, is b[k] in Intel order and b[7 - k]
            // otherwise. For 1.0 in Motorola order the first byte, 0x3f, is taken at k = 7 and
            // shifted by 56 into the top.
            for (int k = 0; k < 8; ++k) v |= std::uint64_t{b[order == EXIF_BYTE_ORDER_INTEL ? k : 7 - k]} << (8 * k);
            double d;
            std::memcpy(&d, &v, sizeof d);
            return d;
        }
        default: return 0.0;
    }
}

// A number in T's range (NaN as 0), as a cast alone does not promise.
template <class T>
T in_range(double v) {
    if (!(v == v)) return T{};
    if constexpr (std::is_integral_v<T>) {
        // For uint16_t, 70000 becomes 65535 and -1 becomes 0; the cast below then drops any
        // fraction, so 2.9 gives 2.
        v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::lowest()),
                       static_cast<double>(std::numeric_limits<T>::max()));
    } else {
        // Infinities and doubles too large for a float end at the largest finite value of their
        // sign.
        v = std::clamp(v, -static_cast<double>(std::numeric_limits<T>::max()),
                       static_cast<double>(std::numeric_limits<T>::max()));
    }
    return static_cast<T>(v);
}

// Converts all components to a contiguous array of T in the machine's own byte order, the form in
// which libtiff takes array values from memory.
template <class T>
std::vector<unsigned char> packed(const ExifEntry* e, ExifByteOrder order) {
    std::vector<unsigned char> out(e->components * sizeof(T));
    for (unsigned long i = 0; i < e->components; ++i) {
        const T v = in_range<T>(number(e, i, order));
        std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
    }
    return out;
}

// Sets one entry as the field libtiff knows under its tag, in the type
// libtiff keeps it in; false when libtiff does not know the tag or the entry
// does not fit it.
bool set_entry(TIFF* tif, const ExifEntry* e, ExifByteOrder order) {
    // The lookup uses the fields of the directory now current, so the result depends on which
    // directory was created last.
    const TIFFField* f = TIFFFindField(tif, e->tag, TIFF_ANY);
    if (!f || e->components == 0 || !e->data ||
        e->size < e->components * static_cast<unsigned long>(exif_format_get_size(e->format)))
        return false;
    const TIFFDataType type = TIFFFieldDataType(f);
    const auto tag = static_cast<std::uint32_t>(e->tag);
    if (type == TIFF_ASCII) {
        if (e->format != EXIF_FORMAT_ASCII) return false;
        // Exif text may lack its terminating NUL, so the length is bounded by e->size and the copy
        // supplies one. Anything after the first NUL is dropped.
        const std::string text(reinterpret_cast<const char*>(e->data),
                               strnlen(reinterpret_cast<const char*>(e->data), e->size));
        return TIFFSetField(tif, tag, text.c_str()) == 1;
    }
    if (e->format == EXIF_FORMAT_ASCII) return false;
    std::vector<unsigned char> values;
    std::size_t scalar_kind = 0;  // 1 integer, 2 floating: how a single value is passed
    switch (type) {
        case TIFF_BYTE:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED:
            // Byte formats are copied unchanged, so a signed -1 stays 0xff in the array; going
            // through packed would clamp it to 0.
            values = is_bytes(e->format) ? std::vector<unsigned char>(e->data, e->data + e->components)
                                         : packed<std::uint8_t>(e, order);
            scalar_kind = 1;
            break;
        case TIFF_SHORT:
            values = packed<std::uint16_t>(e, order);
            scalar_kind = 1;
            break;
        case TIFF_SSHORT:
            values = packed<std::int16_t>(e, order);
            scalar_kind = 1;
            break;
        case TIFF_LONG:
            values = packed<std::uint32_t>(e, order);
            scalar_kind = 1;
            break;
        case TIFF_SLONG:
            values = packed<std::int32_t>(e, order);
            scalar_kind = 1;
            break;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT:
        case TIFF_DOUBLE:
            // The element width has to be the one libtiff expects for this field, or it would
            // misread the array.
            values = TIFFFieldSetGetSize(f) == 8 ? packed<double>(e, order) : packed<float>(e, order);
            scalar_kind = 2;
            break;
        default: return false;
    }
    const int count = TIFFFieldReadCount(f);
    const auto n = static_cast<std::uint32_t>(e->components);
    // TIFFSetField is variadic, so nothing converts the arguments: each call below must pass
    // exactly the type libtiff reads for this field. The count goes as 32 bits for TIFF_VARIABLE2
    // and as an int otherwise, where more than 65535 values are refused.
    if (TIFFFieldPassCount(f)) {
        if (count == TIFF_VARIABLE2) return TIFFSetField(tif, tag, n, values.data()) == 1;
        if (n > 0xffff) return false;
        return TIFFSetField(tif, tag, static_cast<int>(n), values.data()) == 1;
    }
    // A single-value field takes the value itself, not a pointer, and any further components are
    // ignored. Types narrower than int are passed as int, floating ones as double.
    if (count == 1) {
        const double v = number(e, 0, order);
        if (scalar_kind == 2)
            return TIFFSetField(tif, tag, in_range<float>(v) == v ? v : double{in_range<float>(v)}) == 1;
        if (type == TIFF_LONG) return TIFFSetField(tif, tag, in_range<std::uint32_t>(v)) == 1;
        if (type == TIFF_SLONG) return TIFFSetField(tif, tag, in_range<std::int32_t>(v)) == 1;
        if (type == TIFF_SHORT) return TIFFSetField(tif, tag, static_cast<int>(in_range<std::uint16_t>(v))) == 1;
        if (type == TIFF_SSHORT) return TIFFSetField(tif, tag, static_cast<int>(in_range<std::int16_t>(v))) == 1;
        return TIFFSetField(tif, tag, static_cast<int>(in_range<std::uint8_t>(v))) == 1;
    }
    // No count is passed here, so libtiff reads as many values as the field defines. An entry with
    // two values for a three-value field is therefore left out, as it would be read past its end.
    if (count > 1 && static_cast<std::uint32_t>(count) == n) return TIFFSetField(tif, tag, values.data()) == 1;
    return false;
}

// Writes one of the block's directories as a custom directory; its offset,
// or 0 when it had nothing libtiff keeps.
std::uint64_t write_directory(TIFF* tif, ExifContent* content, ExifByteOrder order, int (*create)(TIFF*),
                              bool& created) {
    if (!content || content->count == 0) return 0;
    created = true;  // even a failed start may have left the image's directory
    // The create functions return 0 on success.
    if (create(tif) != 0) return 0;
    bool any = false;
    // set_entry stands first so that it runs for each entry; with any in front, the || would stop
    // at the first success.
    for (unsigned int i = 0; i < content->count; ++i) any = set_entry(tif, content->entries[i], order) || any;
    std::uint64_t offset = 0;
    if (!any || !TIFFWriteCustomDirectory(tif, &offset)) offset = 0;
    return offset;
}

}  // namespace

// Owns the libexif data, which has to outlive the constructor because apply still reads the first
// directory from it.
struct TiffExif::Parsed {
    ExifData* data = nullptr;
    ~Parsed() {
        if (data) exif_data_unref(data);
    }
};

TiffExif::TiffExif(TIFF* tif, const std::vector<unsigned char>& exif) {
    // With no block, parsed_ stays null and both offsets stay 0, so apply does nothing.
    if (exif.empty()) return;
    parsed_ = std::make_unique<Parsed>();
    parsed_->data = exif_data_new();
    if (!parsed_->data) return;
    // As stored: no tags added, none of the maker's notes interpreted.
    exif_data_unset_option(parsed_->data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(parsed_->data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    // libexif looks for this six-byte marker ahead of the TIFF header, so exif is expected to
    // start at the header itself.
    std::vector<unsigned char> block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), exif.begin(), exif.end());
    // Loading returns no status; a block that yields no entries shows up as empty directories, for
    // which write_directory returns 0.
    exif_data_load_data(parsed_->data, block.data(), static_cast<unsigned int>(block.size()));
    const ExifByteOrder order = exif_data_get_byte_order(parsed_->data);
    // Shared by both calls below; it stays false when both directories are empty, and the current
    // directory is then left untouched.
    bool created = false;
    exif_offset_ = write_directory(tif, parsed_->data->ifd[EXIF_IFD_EXIF], order, TIFFCreateEXIFDirectory, created);
    gps_offset_ = write_directory(tif, parsed_->data->ifd[EXIF_IFD_GPS], order, TIFFCreateGPSDirectory, created);
    // Back to an image directory (TIFFCreateDirectory does not free the
    // custom directory's values).
    if (created) {
        TIFFFreeDirectory(tif);
        TIFFCreateDirectory(tif);
    }
}

// Defaulted here, where Parsed is complete, as unique_ptr needs that to delete it.
TiffExif::~TiffExif() = default;

void TiffExif::apply(TIFF* tif) const {
    if (!parsed_ || !parsed_->data) return;
    const ExifByteOrder order = exif_data_get_byte_order(parsed_->data);
    // Results of set_entry are ignored, so one unsuitable tag does not hold back the others.
    if (ExifContent* ifd0 = parsed_->data->ifd[EXIF_IFD_0])
        for (unsigned int i = 0; i < ifd0->count; ++i)
            if (is_camera_tag(ifd0->entries[i]->tag)) set_entry(tif, ifd0->entries[i], order);
    // An offset of 0 means that no directory was written, so no pointer is set.
    if (exif_offset_) TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_offset_);
    if (gps_offset_) TIFFSetField(tif, TIFFTAG_GPSIFD, gps_offset_);
}

}  // namespace wd::image::detail
