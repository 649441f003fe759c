#include "tiff_exif.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <libexif/exif-data.h>
#include <libexif/exif-mem.h>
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
        default: return false;
    }
}

bool is_bytes(ExifFormat f) { return f == EXIF_FORMAT_BYTE || f == EXIF_FORMAT_SBYTE || f == EXIF_FORMAT_UNDEFINED; }

// Value i of an entry as a number (a rational as its quotient).
double number(const ExifEntry* e, unsigned long i, ExifByteOrder order) {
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
            return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0.0;
        }
        case EXIF_FORMAT_SRATIONAL: {
            const ExifSRational r = exif_get_srational(b, order);
            return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0.0;
        }
        case EXIF_FORMAT_FLOAT: {
            const ExifLong v = exif_get_long(b, order);
            float f;
            std::memcpy(&f, &v, sizeof f);
            return f;
        }
        case EXIF_FORMAT_DOUBLE: {
            std::uint64_t v = 0;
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
        v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::lowest()),
                       static_cast<double>(std::numeric_limits<T>::max()));
    } else {
        v = std::clamp(v, -static_cast<double>(std::numeric_limits<T>::max()),
                       static_cast<double>(std::numeric_limits<T>::max()));
    }
    return static_cast<T>(v);
}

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
    const TIFFField* f = TIFFFindField(tif, e->tag, TIFF_ANY);
    if (!f || e->components == 0 || !e->data ||
        e->size < e->components * static_cast<unsigned long>(exif_format_get_size(e->format)))
        return false;
    const TIFFDataType type = TIFFFieldDataType(f);
    const auto tag = static_cast<std::uint32_t>(e->tag);
    if (type == TIFF_ASCII) {
        if (e->format != EXIF_FORMAT_ASCII) return false;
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
            values = TIFFFieldSetGetSize(f) == 8 ? packed<double>(e, order) : packed<float>(e, order);
            scalar_kind = 2;
            break;
        default: return false;
    }
    const int count = TIFFFieldReadCount(f);
    const auto n = static_cast<std::uint32_t>(e->components);
    if (TIFFFieldPassCount(f)) {
        if (count == TIFF_VARIABLE2) return TIFFSetField(tif, tag, n, values.data()) == 1;
        if (n > 0xffff) return false;
        return TIFFSetField(tif, tag, static_cast<int>(n), values.data()) == 1;
    }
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
    if (count > 1 && static_cast<std::uint32_t>(count) == n) return TIFFSetField(tif, tag, values.data()) == 1;
    return false;
}

// Writes one of the block's directories as a custom directory; its offset,
// or 0 when it had nothing libtiff keeps.
std::uint64_t write_directory(TIFF* tif, ExifContent* content, ExifByteOrder order, int (*create)(TIFF*),
                              bool& created) {
    if (!content || content->count == 0) return 0;
    created = true;  // even a failed start may have left the image's directory
    if (create(tif) != 0) return 0;
    bool any = false;
    for (unsigned int i = 0; i < content->count; ++i) any = set_entry(tif, content->entries[i], order) || any;
    std::uint64_t offset = 0;
    if (!any || !TIFFWriteCustomDirectory(tif, &offset)) offset = 0;
    return offset;
}

}  // namespace

struct TiffExif::Parsed {
    ExifData* data = nullptr;
    ~Parsed() {
        if (data) exif_data_unref(data);
    }
};

TiffExif::TiffExif(TIFF* tif, const std::vector<unsigned char>& exif) {
    if (exif.empty()) return;
    parsed_ = std::make_unique<Parsed>();
    parsed_->data = exif_data_new();
    if (!parsed_->data) return;
    // As stored: no tags added, none of the maker's notes interpreted.
    exif_data_unset_option(parsed_->data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(parsed_->data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    std::vector<unsigned char> block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), exif.begin(), exif.end());
    exif_data_load_data(parsed_->data, block.data(), static_cast<unsigned int>(block.size()));
    const ExifByteOrder order = exif_data_get_byte_order(parsed_->data);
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

TiffExif::~TiffExif() = default;

void TiffExif::apply(TIFF* tif) const {
    if (!parsed_ || !parsed_->data) return;
    const ExifByteOrder order = exif_data_get_byte_order(parsed_->data);
    if (ExifContent* ifd0 = parsed_->data->ifd[EXIF_IFD_0])
        for (unsigned int i = 0; i < ifd0->count; ++i)
            if (is_camera_tag(ifd0->entries[i]->tag)) set_entry(tif, ifd0->entries[i], order);
    if (exif_offset_) TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_offset_);
    if (gps_offset_) TIFFSetField(tif, TIFFTAG_GPSIFD, gps_offset_);
}

namespace {

// The fraction of small terms nearest v (continued fractions), within the
// precision of a float; negative only when the type is signed.
std::pair<std::int64_t, std::int64_t> fraction(double v, bool is_signed) {
    if (!std::isfinite(v) || (!is_signed && v < 0)) return {0, 1};
    const double limit = is_signed ? 2147483647.0 : 4294967295.0;
    if (std::fabs(v) >= limit) return {v < 0 ? -static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(limit), 1};
    std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = std::fabs(v);
    for (int i = 0; i < 32; ++i) {
        const double a = std::floor(x);
        const double p2 = a * static_cast<double>(p1) + static_cast<double>(p0);
        const double q2 = a * static_cast<double>(q1) + static_cast<double>(q0);
        if (p2 > limit || q2 > limit) break;
        p0 = p1;
        q0 = q1;
        p1 = static_cast<std::int64_t>(p2);
        q1 = static_cast<std::int64_t>(q2);
        if (std::fabs(static_cast<double>(p1) / static_cast<double>(q1) - std::fabs(v)) <= 1e-7 * std::fabs(v)) break;
        if (x - a < 1e-12) break;
        x = 1.0 / (x - a);
    }
    if (q1 == 0) return {0, 1};
    return {v < 0 ? -p1 : p1, q1};
}

// Value i of a libtiff field's data, as libtiff hands it over.
double tiff_value(const void* data, TIFFDataType type, int setget_size, std::uint32_t i) {
    switch (type) {
        case TIFF_BYTE:
        case TIFF_UNDEFINED: return static_cast<const std::uint8_t*>(data)[i];
        case TIFF_SBYTE: return static_cast<const std::int8_t*>(data)[i];
        case TIFF_SHORT: return static_cast<const std::uint16_t*>(data)[i];
        case TIFF_SSHORT: return static_cast<const std::int16_t*>(data)[i];
        case TIFF_LONG: return static_cast<const std::uint32_t*>(data)[i];
        case TIFF_SLONG: return static_cast<const std::int32_t*>(data)[i];
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT:
        case TIFF_DOUBLE:
            return setget_size == 8 ? static_cast<const double*>(data)[i] : static_cast<const float*>(data)[i];
        default: return 0.0;
    }
}

// Adds one of the current directory's fields to the block's directory as an
// entry of the same type; false when it cannot be read.
bool add_entry(TIFF* tif, std::uint32_t tag, ExifContent* content, ExifMem* mem, ExifByteOrder order) {
    const TIFFField* f = TIFFFieldWithTag(tif, tag);
    if (!f) return false;
    const TIFFDataType type = TIFFFieldDataType(f);
    const int count = TIFFFieldReadCount(f);
    const int size = TIFFFieldSetGetSize(f);
    // The values as libtiff keeps them: scalars in a local, arrays behind a pointer.
    std::uint32_t n = 1;
    const void* data = nullptr;
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    float f32 = 0;
    double f64 = 0;
    void* array = nullptr;
    if (type == TIFF_ASCII) {
        char* text = nullptr;
        if (TIFFGetField(tif, tag, &text) != 1 || !text) return false;
        n = static_cast<std::uint32_t>(std::strlen(text) + 1);
        data = text;
    } else if (TIFFFieldPassCount(f)) {
        if (count == TIFF_VARIABLE2) {
            if (TIFFGetField(tif, tag, &n, &array) != 1) return false;
        } else {
            std::uint16_t n16 = 0;
            if (TIFFGetField(tif, tag, &n16, &array) != 1) return false;
            n = n16;
        }
        data = array;
    } else if (count == 1) {
        bool got = false;
        switch (type) {
            case TIFF_BYTE:
            case TIFF_SBYTE:
            case TIFF_UNDEFINED:
                got = TIFFGetField(tif, tag, &u8) == 1;
                data = &u8;
                break;
            case TIFF_SHORT:
            case TIFF_SSHORT:
                got = TIFFGetField(tif, tag, &u16) == 1;
                data = &u16;
                break;
            case TIFF_LONG:
            case TIFF_SLONG:
                got = TIFFGetField(tif, tag, &u32) == 1;
                data = &u32;
                break;
            case TIFF_RATIONAL:
            case TIFF_SRATIONAL:
            case TIFF_FLOAT:
            case TIFF_DOUBLE:
                if (size == 8) {
                    got = TIFFGetField(tif, tag, &f64) == 1;
                    data = &f64;
                } else {
                    got = TIFFGetField(tif, tag, &f32) == 1;
                    data = &f32;
                }
                break;
            default: return false;
        }
        if (!got) return false;
    } else if (count > 1) {
        if (TIFFGetField(tif, tag, &array) != 1) return false;
        n = static_cast<std::uint32_t>(count);
        data = array;
    } else {
        return false;
    }
    if (!data || n == 0) return false;

    // TIFF's type codes are Exif's formats.
    const auto format = static_cast<ExifFormat>(type);
    const unsigned char unit = exif_format_get_size(format);
    if (unit == 0 || n > (1u << 20)) return false;
    ExifEntry* e = exif_entry_new_mem(mem);
    if (!e) return false;
    e->tag = static_cast<ExifTag>(tag);
    e->format = format;
    e->components = n;
    e->size = n * unit;
    e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, e->size));
    if (!e->data) {
        exif_entry_unref(e);
        return false;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char* b = e->data + i * unit;
        const double v = type == TIFF_ASCII ? 0.0 : tiff_value(data, type, size, i);
        switch (type) {
            case TIFF_ASCII: b[0] = static_cast<const unsigned char*>(data)[i]; break;
            case TIFF_BYTE:
            case TIFF_SBYTE:
            case TIFF_UNDEFINED: b[0] = static_cast<const unsigned char*>(data)[i]; break;
            case TIFF_SHORT: exif_set_short(b, order, in_range<std::uint16_t>(v)); break;
            case TIFF_SSHORT: exif_set_sshort(b, order, in_range<std::int16_t>(v)); break;
            case TIFF_LONG: exif_set_long(b, order, in_range<std::uint32_t>(v)); break;
            case TIFF_SLONG: exif_set_slong(b, order, in_range<std::int32_t>(v)); break;
            case TIFF_RATIONAL: {
                const auto [p, q] = fraction(v, false);
                exif_set_rational(b, order, {static_cast<ExifLong>(p), static_cast<ExifLong>(q)});
                break;
            }
            case TIFF_SRATIONAL: {
                const auto [p, q] = fraction(v, true);
                exif_set_srational(b, order, {static_cast<ExifSLong>(p), static_cast<ExifSLong>(q)});
                break;
            }
            case TIFF_FLOAT: {
                const float x = in_range<float>(v);
                ExifLong bits;
                std::memcpy(&bits, &x, sizeof bits);
                exif_set_long(b, order, bits);
                break;
            }
            case TIFF_DOUBLE: {
                std::uint64_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                for (int k = 0; k < 8; ++k)
                    b[order == EXIF_BYTE_ORDER_INTEL ? k : 7 - k] = static_cast<unsigned char>(bits >> (8 * k));
                break;
            }
            default: break;
        }
    }
    exif_content_add_entry(content, e);
    exif_entry_unref(e);  // the directory holds it
    return true;
}

// Every field of the current (custom) directory into the block's directory.
bool add_directory(TIFF* tif, ExifContent* content, ExifMem* mem, ExifByteOrder order) {
    bool any = false;
    const int n = TIFFGetTagListCount(tif);
    for (int i = 0; i < n; ++i) any = add_entry(tif, TIFFGetTagListEntry(tif, i), content, mem, order) || any;
    return any;
}

}  // namespace

std::vector<unsigned char> read_tiff_exif(TIFF* tif) {
    std::vector<unsigned char> block;
    ExifMem* mem = exif_mem_new_default();
    if (!mem) return block;
    ExifData* data = exif_data_new_mem(mem);
    if (!data) {
        exif_mem_unref(mem);
        return block;
    }
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    const ExifByteOrder order = EXIF_BYTE_ORDER_INTEL;
    exif_data_set_byte_order(data, order);

    bool any = false;
    // ImageDescription travels as the image's description of its own.
    for (const unsigned tag : {0x010fu, 0x0110u, 0x0112u, 0x0131u, 0x0132u, 0x013bu, 0x8298u}) {
        if (tag == TIFFTAG_ORIENTATION) {
            std::uint16_t o = 0;
            // Most writers set it: only a turned image says something.
            if (TIFFGetField(tif, tag, &o) != 1 || o == ORIENTATION_TOPLEFT) continue;
        }
        any = add_entry(tif, tag, data->ifd[EXIF_IFD_0], mem, order) || any;
    }
    const tdir_t at = TIFFCurrentDirectory(tif);
    toff_t exif_at = 0, gps_at = 0;
    const bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif_at) == 1 && exif_at != 0;
    const bool has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps_at) == 1 && gps_at != 0;
    if (has_exif && TIFFReadEXIFDirectory(tif, exif_at))
        any = add_directory(tif, data->ifd[EXIF_IFD_EXIF], mem, order) || any;
    if (has_gps && TIFFReadGPSDirectory(tif, gps_at))
        any = add_directory(tif, data->ifd[EXIF_IFD_GPS], mem, order) || any;
    if (has_exif || has_gps) TIFFSetDirectory(tif, at);

    if (any) {
        unsigned char* bytes = nullptr;
        unsigned int size = 0;
        exif_data_save_data(data, &bytes, &size);
        // Without the "Exif\0\0" that opens the saved block.
        if (bytes && size > 6 && std::memcmp(bytes, "Exif\0\0", 6) == 0) block.assign(bytes + 6, bytes + size);
        if (bytes) exif_mem_free(mem, bytes);
    }
    exif_data_unref(data);
    exif_mem_unref(mem);
    return block;
}

}  // namespace wd::image::detail
