/*
 * Loads and saves uncompressed level-5 MAT-files. For loading, the whole file is taken into
 * memory, its header settles the byte order, and the top-level elements are visited in file order;
 * each wanted one is decoded recursively into a host array, most numeric classes widening to
 * double. For saving, every variable is checked first, then streamed through a sink with its size
 * computed ahead of its content. Damage and unsupported content are raised as file errors that
 * name the file. When WD_MAT_LEVEL5 is defined, thin functions at the end offer the same work in
 * namespace wd.
 */
#include "standin/runtime/matfile_level5.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "standin/platform/output_file.h"
#include "standin/platform/platform.h"
#include "standin/runtime/host_error.h"

namespace wd::level5 {
namespace {

// Data types of the format's elements.
enum : std::uint32_t {
    // These numbers are stored in files as they stand, so they cannot be renumbered.
    miINT8 = 1,
    miUINT8 = 2,
    miINT16 = 3,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miSINGLE = 7,
    miDOUBLE = 9,
    miINT64 = 12,
    miUINT64 = 13,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16,
    miUTF16 = 17,
    miUTF32 = 18,
};
// Array classes of a matrix element.
enum : std::uint32_t {
    // Class codes as the file stores them, distinct from the host's mxClassID values;
    // Reader::matrix and Writer::matrix translate between the two.
    mxCELL = 1,
    mxSTRUCT = 2,
    mxOBJECT = 3,
    mxCHAR = 4,
    mxSPARSE = 5,
    mxDOUBLE = 6,
    mxSINGLE = 7,
    mxINT8 = 8,
    mxUINT8 = 9,
    mxINT16 = 10,
    mxUINT16 = 11,
    mxINT32 = 12,
    mxUINT32 = 13,
    mxINT64 = 14,
    mxUINT64 = 15,
};
constexpr std::uint32_t flag_complex = 0x08, flag_logical = 0x02;
constexpr std::size_t header_bytes = 128;

// Rounds up to a multiple of 8: 5 becomes 12 & ~7 = 8, while 0 and 8 stay as they are.
std::size_t padded8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Bytes per stored value. 0 marks a type that holds no plain values, such as a matrix or an
// unknown code, and read_values relies on it to refuse those before dividing by the size.
std::size_t type_size(std::uint32_t type) {
    switch (type) {
        case miINT8:
        case miUINT8:
        case miUTF8: return 1;
        case miINT16:
        case miUINT16:
        case miUTF16: return 2;
        case miINT32:
        case miUINT32:
        case miSINGLE:
        case miUTF32: return 4;
        case miDOUBLE:
        case miINT64:
        case miUINT64: return 8;
        default: return 0;
    }
}

// ---------------------------------------------------------------- reading

// A data element: its type and the span of its data in the file.
struct Element {
    // The span is data to data + size, without padding; next skips the padding as well.
    std::uint32_t type = 0;
    std::size_t data = 0, size = 0;
    std::size_t next = 0;  // where the following element starts
};

// Holds the file's bytes and decodes from them by offset. Nothing changes after construction, so
// elements can be visited and decoded in whatever order the caller likes.
class Reader {
public:
    Reader(std::vector<unsigned char> bytes, std::string file) : f_(std::move(bytes)), file_(std::move(file)) {
        // The length test has to come first because the mark is read at bytes 126 and 127. The
        // mark in turn has to be settled before the version, since u16 depends on swap_.
        if (f_.size() < header_bytes) not_a_mat_file();
        if (f_[126] == 'I' && f_[127] == 'M') swap_ = false;
        else if (f_[126] == 'M' && f_[127] == 'I') swap_ = true;
        else not_a_mat_file();
        if (u16(124) != 0x0100) not_a_mat_file();
    }

    std::size_t size() const { return f_.size(); }

    // The element at `at`, which must lie within [at, end).
    Element element(std::size_t at, std::size_t end, const std::string& what) const {
        // The subtraction is unsigned and needs at <= end. That holds along a chain of elements
        // because next is never set beyond end.
        if (end - at < 8) damaged(what);
        Element e;
        const std::uint32_t word = u32(at);
        // An ordinary tag has a type below 65536, so a non-zero upper half can only be the size of
        // a small element. The word 0x00020001 means type 1 with 2 bytes of data.
        if (word >> 16) {  // small element: size and type in one word, data in the next four bytes
            e.type = word & 0xFFFF;
            e.size = word >> 16;
            e.data = at + 4;
            e.next = at + 8;
            if (e.size > 4) damaged(what);
        } else {
            e.type = word;
            e.size = u32(at + 4);
            e.data = at + 8;
            // Comparing with the space left, rather than adding the size to the offset, keeps a
            // huge declared size from wrapping round.
            if (e.size > end - e.data) damaged(what);
            // A compressed element is not padded; the others end on an 8-byte boundary.
            e.next = e.type == miCOMPRESSED ? e.data + e.size : std::min(end, e.data + padded8(e.size));
        }
        return e;
    }

    // The name of the variable whose matrix element is e, without reading its values.
    std::string variable_name(const Element& m) const {
        // The name is the third sub-element, after flags and dimensions, so those are stepped
        // over. Their types are not checked here; matrix() does that if the variable is wanted.
        // This lets a variable of an unreadable class be passed by when nobody asks for it.
        const std::size_t end = m.data + m.size;
        Element flags = element(m.data, end, "");
        Element dims = element(flags.next, end, "");
        Element name = element(dims.next, end, "");
        return std::string(reinterpret_cast<const char*>(f_.data() + name.data), name.size);
    }

    mxArray* matrix(const Element& m, const std::string& name_hint) const {
        // Reached for cell elements only: at top level variable_name runs first and raises on an
        // element with no content.
        if (m.size == 0) return create(mxDOUBLE_CLASS, Shape(0, 0));  // an empty element stands for []
        const std::size_t end = m.data + m.size;
        const Element flags = element(m.data, end, name_hint);
        if (flags.type != miUINT32 || flags.size != 8) damaged(name_hint);
        const std::uint32_t word = u32(flags.data);
        // The low byte is the class and the next byte the flags: 0x0806 is class 6, double, with
        // the complex flag 0x08.
        const std::uint32_t cls = word & 0xFF, bits = (word >> 8) & 0xFF;
        const Element dims_el = element(flags.next, end, name_hint);
        if (dims_el.type != miINT32 || dims_el.size % 4 != 0 || dims_el.size == 0) damaged(name_hint);
        const Element name_el = element(dims_el.next, end, name_hint);
        if (name_el.type != miINT8 && name_el.type != miUINT8) damaged(name_hint);
        const std::string name(reinterpret_cast<const char*>(f_.data() + name_el.data), name_el.size);
        // Cell elements usually have no name of their own, so messages fall back on the variable
        // that contains them.
        const std::string& who = name.empty() ? name_hint : name;

        std::vector<std::size_t> dims;
        std::size_t n = 1;
        for (std::size_t i = 0; i < dims_el.size / 4; ++i) {
            const auto d = static_cast<std::int32_t>(u32(dims_el.data + 4 * i));
            if (d < 0) damaged(who);
            const auto ud = static_cast<std::size_t>(d);
            // Tests the product by division before multiplying, so n cannot overflow. A zero
            // dimension skips the division and makes n zero.
            if (ud && n > std::numeric_limits<std::size_t>::max() / ud) damaged(who);
            n *= ud;
            dims.push_back(ud);
        }
        const Shape shape(dims);

        if (cls == mxCELL) {
            mxArray* cell = create_cell(shape);
            // Owned keeps the cell until release() hands it to the caller, so a damaged element
            // part-way through does not leave a half-filled cell behind.
            Owned hold_cell(cell);
            std::size_t at = name_el.next;
            // Elements lie one after another with no index of their own; their order in the file
            // gives the position. Each must be a full matrix element, and following next within
            // the same end keeps them all inside this cell.
            for (std::size_t i = 0; i < n; ++i) {
                const Element e = element(at, end, who);
                if (e.type != miMATRIX) damaged(who);
                set_cell(cell, i, matrix(e, who));
                at = e.next;
            }
            return hold_cell.release();
        }
        mxClassID out = mxDOUBLE_CLASS;
        // The class picks the host array, while the data type of the values element, looked at
        // later in read_values, says how each number is stored. The two may differ, as when a
        // double array holds small integers as miUINT8. Integer and single classes become double,
        // except uint8, which stays uint8; the logical flag overrides either choice.
        switch (cls) {
            case mxCHAR: out = mxCHAR_CLASS; break;
            case mxUINT8: out = bits & flag_logical ? mxLOGICAL_CLASS : mxUINT8_CLASS; break;
            case mxDOUBLE:
            case mxSINGLE:
            case mxINT8:
            case mxINT16:
            case mxUINT16:
            case mxINT32:
            case mxUINT32:
            case mxINT64:
            case mxUINT64: out = bits & flag_logical ? mxLOGICAL_CLASS : mxDOUBLE_CLASS; break;
            default:
                raise(ErrorId::FileError,
                      "Variable '" + who + "' in '" + file_ + "' is of a class this host cannot read.");
        }
        const Element real = element(name_el.next, end, who);
        mxArray* a = create(out, shape);
        Owned hold_a(a);
        read_values(real, n, out, a->re->data(), who);
        if (bits & flag_complex) {
            // Only arrays that become host doubles may have an imaginary part; a complex flag on
            // char, uint8 or logical counts as damage. The imaginary values follow the real ones
            // as a second element of the same count.
            if (out != mxDOUBLE_CLASS) damaged(who);
            const Element imag = element(real.next, end, who);
            a->im = Buffer::uninitialized(n);
            read_values(imag, n, out, a->im->data(), who);
        }
        return hold_a.release();
    }

    [[noreturn]] void damaged(const std::string& name) const {
        raise(ErrorId::FileError, "Unable to read file '" + file_ + "': " +
                                      (name.empty() ? std::string("it is damaged or truncated.")
                                                    : "variable '" + name + "' is damaged or truncated."));
    }
    [[noreturn]] void not_a_mat_file() const {
        raise(ErrorId::FileError, "Unable to read file '" + file_ + "': not a MAT-file, or unreadable.");
    }
    const std::string& file() const { return file_; }

private:
    // Copying the bytes out avoids a misaligned access, as offsets need not suit the type. Callers
    // have already checked that the bytes exist. With swap_ set, 0x0001 comes back as 0x0100.
    std::uint16_t u16(std::size_t at) const {
        std::uint16_t v;
        std::memcpy(&v, f_.data() + at, 2);
        return swap_ ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v;
        std::memcpy(&v, f_.data() + at, 4);
        return swap_ ? __builtin_bswap32(v) : v;
    }
    std::uint64_t u64(std::size_t at) const {
        std::uint64_t v;
        std::memcpy(&v, f_.data() + at, 8);
        return swap_ ? __builtin_bswap64(v) : v;
    }

    // Signed types are cast before widening, so byte 0xFF gives -1 as miINT8 and 255 as miUINT8.
    // 64-bit integers beyond 2^53 are rounded to the nearest double.
    double value(std::uint32_t type, std::size_t at) const {
        switch (type) {
            case miINT8: return static_cast<std::int8_t>(f_[at]);
            case miUINT8:
            case miUTF8: return f_[at];
            case miINT16: return static_cast<std::int16_t>(u16(at));
            case miUINT16:
            case miUTF16: return u16(at);
            case miINT32: return static_cast<std::int32_t>(u32(at));
            case miUINT32:
            case miUTF32: return u32(at);
            case miSINGLE: {
                // The bits are swapped as an integer and only then viewed as a float, so a value
                // in the wrong byte order never exists as a floating-point number.
                const std::uint32_t b = u32(at);
                float x;
                std::memcpy(&x, &b, 4);
                return x;
            }
            case miDOUBLE: {
                const std::uint64_t b = u64(at);
                double x;
                std::memcpy(&x, &b, 8);
                return x;
            }
            case miINT64: return static_cast<double>(static_cast<std::int64_t>(u64(at)));
            case miUINT64: return static_cast<double>(u64(at));
            default: return 0;
        }
    }

    // Characters stored as UTF-8 become UTF-16 code units, as the host keeps text.
    std::vector<double> decode_utf8(const Element& e, const std::string& who) const {
        std::vector<double> units;
        const unsigned char* p = f_.data() + e.data;
        for (std::size_t i = 0; i < e.size;) {
            std::uint32_t cp = p[i];
            // The lead byte tells how many bytes follow: 0xE2 >> 4 is 0xE, so two more. A
            // continuation byte in lead position gives -1 and counts as damage, as does a sequence
            // that runs past the element's end.
            int more = cp < 0x80 ? 0 : (cp >> 5) == 0x6 ? 1 : (cp >> 4) == 0xE ? 2 : (cp >> 3) == 0x1E ? 3 : -1;
            if (more < 0 || i + static_cast<std::size_t>(more) >= e.size) damaged(who);
            // Strips the length bits from the lead byte; each continuation byte then adds six bits
            // below them.
            cp &= more == 0 ? 0x7F : more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07;
            for (int k = 1; k <= more; ++k) {
                if ((p[i + k] & 0xC0) != 0x80) damaged(who);
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            i += 1 + static_cast<std::size_t>(more);
            // Code points above 0xFFFF take two units. For 0x1F600 the remainder is 0xF600, which
            // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units.push_back(0xD800 + (cp >> 10));
                units.push_back(0xDC00 + (cp & 0x3FF));
            } else {
                units.push_back(cp);
            }
        }
        return units;
    }

    // Fills exactly n doubles at out, which must have room for them. The count in the file has to
    // match the dimensions exactly; a shortfall or a surplus raises.
    void read_values(const Element& e, std::size_t n, mxClassID cls, double* out, const std::string& who) const {
        // UTF-8 uses a varying number of bytes per character, so its length can only be held
        // against n after decoding, and n counts UTF-16 units.
        if (cls == mxCHAR_CLASS && e.type == miUTF8) {
            const std::vector<double> units = decode_utf8(e, who);
            if (units.size() != n) damaged(who);
            std::copy(units.begin(), units.end(), out);
            return;
        }
        const std::size_t size = type_size(e.type);
        if (size == 0)
            raise(ErrorId::FileError, "Unable to read file '" + file_ + "': variable '" + who +
                                          "' is stored in a form this host cannot read.");
        // The quotient alone would let a ragged tail through: 7 bytes of miINT16 give 3 values,
        // and only the remainder of 1 shows the damage.
        if (e.size / size != n || e.size % size != 0) damaged(who);
        // Doubles already in the host's byte order need no conversion and are copied in one go.
        if (e.type == miDOUBLE && !swap_) {
            if (n) std::memcpy(out, f_.data() + e.data, n * sizeof(double));
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = value(e.type, e.data + i * size);
        }
        // Any non-zero stored value becomes 1, so logical arrays hold just 0 and 1.
        if (cls == mxLOGICAL_CLASS)
            for (std::size_t i = 0; i < n; ++i) out[i] = out[i] != 0 ? 1 : 0;
    }

    std::vector<unsigned char> f_;
    std::string file_;
    bool swap_ = false;
};

Reader open_for_reading(const std::filesystem::path& path) {
    // Existence and file kind are tested before opening so that a missing file gets its own
    // message and a folder is never read.
    std::error_code ec;
    const std::string file = path.string();
    if (!std::filesystem::exists(path, ec))
        raise(ErrorId::FileError, "Unable to read file '" + file + "': No such file or directory.");
    if (!std::filesystem::is_regular_file(path, ec))
        raise(ErrorId::FileError, "Unable to read file '" + file + "': not a MAT-file, or unreadable.");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in || size > std::numeric_limits<std::size_t>::max())
        raise(ErrorId::FileError, "Unable to read file '" + file + "': not a MAT-file, or unreadable.");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank between the size query and the read comes up short here.
    if (static_cast<std::size_t>(in.gcount()) != bytes.size())
        raise(ErrorId::FileError, "Unable to read file '" + file + "': not a MAT-file, or unreadable.");
    return Reader(std::move(bytes), file);
}

// Calls visit(element, name) for every top-level variable until it returns false.
template <class Visit>
void each_variable(const Reader& r, Visit visit) {
    // Starts right after the header and ends exactly at the file's end; leftover bytes too few for
    // a tag raise in element(). Compressed variables are tested for ahead of the general type
    // check to give a message that says how to get round them.
    for (std::size_t at = header_bytes; at < r.size();) {
        const Element e = r.element(at, r.size(), "");
        if (e.type == miCOMPRESSED)
            raise(ErrorId::FileError, "Unable to read file '" + r.file() +
                                          "': it holds compressed variables, which this build cannot read. "
                                          "Save it uncompressed (MATLAB: save -v6; scipy: savemat) and try again.");
        if (e.type != miMATRIX) r.damaged("");
        if (!visit(e, r.variable_name(e))) return;
        at = e.next;
    }
}

// ---------------------------------------------------------------- writing

class Writer {
public:
    explicit Writer(const Sink& out) : out_(out) {}

    // Adds up to header_bytes, 116 + 8 + 2 + 2 = 128, the offset at which each_variable starts.
    // Values are put in memory order, matching the "IM" mark on a little-endian machine.
    void header() {
        std::string text = "MATLAB 5.0 MAT-file, written by wavedenoise";
        text.resize(116, ' ');
        put(text.data(), text.size());
        const char subsystem[8] = {};
        put(subsystem, 8);
        const std::uint16_t version = 0x0100;
        put(&version, 2);
        put("IM", 2);
    }

    void variable(const std::string& name, const mxArray* a) { matrix(name, a); }

    // Bytes a matrix element takes, its tag included.
    static std::uint64_t matrix_bytes(const std::string& name, const mxArray* a) {
        // Has to follow matrix() exactly, since the result becomes the tag's size. A 1 x 5 char
        // array named "label" takes 24 for tag and flags, 16 for dims, 8 + 8 for the name and 8 +
        // 16 for its 10 bytes of text: 80 in all, 72 of them declared.
        std::uint64_t n = 8 + 16;                // tag, flags
        n += 8 + padded8(4 * a->shape.ndims());  // dims
        n += name.empty() ? 8 : name.size() <= 4 ? 8 : 8 + padded8(name.size());
        const std::uint64_t count = a->numel();
        if (a->cls == mxCELL_CLASS) {
            for (const mxArray* e : a->cells) n += e ? matrix_bytes("", e) : empty_bytes();
        } else {
            const std::uint64_t width = a->cls == mxDOUBLE_CLASS ? 8 : a->cls == mxCHAR_CLASS ? 2 : 1;
            n += 8 + padded8(static_cast<std::size_t>(count * width));
            if (a->complex()) n += 8 + padded8(static_cast<std::size_t>(count * 8));
        }
        return n;
    }

    bool good() const { return good_; }

private:
    static std::uint64_t empty_bytes() { return 8 + 16 + 16 + 8 + 8; }

    void put(const void* p, std::size_t n) {
        // Failure sticks: once the sink returns false, later output is dropped and good() stays
        // false.
        if (good_) good_ = out_(p, n);
    }
    void tag(std::uint32_t type, std::uint32_t size) {
        const std::uint32_t t[2] = {type, size};
        put(t, 8);
    }
    void pad(std::size_t n) {
        static const char zeros[8] = {};
        // Sends nothing when n is already a multiple of 8; after 5 bytes it adds 3 zeros.
        if (n % 8) put(zeros, 8 - n % 8);
    }

    void matrix(const std::string& name, const mxArray* a) {
        // The size field leaves out the element's own 8-byte tag. It has to be known now because
        // the sink takes bytes in order and cannot go back to fill it in.
        const std::uint64_t total = matrix_bytes(name, a) - 8;
        tag(miMATRIX, static_cast<std::uint32_t>(total));
        std::uint32_t cls = mxDOUBLE, bits = 0;
        switch (a->cls) {
            case mxDOUBLE_CLASS:
                cls = mxDOUBLE;
                bits = a->complex() ? flag_complex : 0;
                break;
            case mxUINT8_CLASS: cls = mxUINT8; break;
            case mxLOGICAL_CLASS:
                cls = mxUINT8;
                bits = flag_logical;
                break;
            case mxCHAR_CLASS: cls = mxCHAR; break;
            case mxCELL_CLASS: cls = mxCELL; break;
            default: break;  // refused before writing starts
        }
        tag(miUINT32, 8);
        const std::uint32_t flags[2] = {cls | (bits << 8), 0};
        put(flags, 8);
        const auto& dims = a->shape.dims();
        tag(miINT32, static_cast<std::uint32_t>(4 * dims.size()));
        for (std::size_t d : dims) {
            const auto v = static_cast<std::int32_t>(d);
            put(&v, 4);
        }
        pad(4 * dims.size());
        if (name.empty()) {
            tag(miINT8, 0);
        } else if (name.size() <= 4) {
            // A short name shares its tag's 8 bytes, so no padding follows. matrix_bytes counts 8
            // for it by the same limit of four.
            const std::uint32_t small = (static_cast<std::uint32_t>(name.size()) << 16) | miINT8;
            char data[4] = {};
            std::memcpy(data, name.data(), name.size());
            put(&small, 4);
            put(data, 4);
        } else {
            tag(miINT8, static_cast<std::uint32_t>(name.size()));
            put(name.data(), name.size());
            pad(name.size());
        }
        const std::size_t n = a->numel();
        if (a->cls == mxCELL_CLASS) {
            for (const mxArray* e : a->cells) {
                if (e) {
                    matrix("", e);
                } else {  // a cell element never set is the empty double matrix
                    // Its output has to come to the 56 bytes that empty_bytes() counted for this
                    // slot.
                    const mxArray_tag empty;
                    matrix("", &empty);
                }
            }
            return;
        }
        if (a->cls == mxDOUBLE_CLASS) {
            tag(miDOUBLE, static_cast<std::uint32_t>(8 * n));
            if (n) put(a->real_data(), 8 * n);
            if (a->complex()) {
                tag(miDOUBLE, static_cast<std::uint32_t>(8 * n));
                if (n) put(a->imag_data(), 8 * n);
            }
            return;
        }
        // With no elements the pointer stays null, and neither loop below touches it.
        const double* v = n ? a->real_data() : nullptr;
        if (a->cls == mxCHAR_CLASS) {
            std::vector<std::uint16_t> units(n);
            for (std::size_t i = 0; i < n; ++i) units[i] = static_cast<std::uint16_t>(v[i]);
            tag(miUINT16, static_cast<std::uint32_t>(2 * n));
            put(units.data(), 2 * n);
            pad(2 * n);
        } else {
            std::vector<std::uint8_t> bytes(n);
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(v[i]);
            tag(miUINT8, static_cast<std::uint32_t>(n));
            put(bytes.data(), n);
            pad(n);
        }
    }

    // Held by reference, so the sink has to outlive the writer; save_mat keeps its lambda in a
    // named Sink for that reason.
    const Sink& out_;
    bool good_ = true;
};

// Refuses what the format or this writer cannot hold, before any file is made.
void check_writable(const std::string& name, const mxArray* a) {
    // Cell elements are checked under the variable's name, so the message points at something the
    // user can recognise. The total size is not judged here; save_mat compares it separately.
    switch (a->cls) {
        case mxDOUBLE_CLASS:
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS:
        case mxCHAR_CLASS:
        case mxCELL_CLASS: break;
        default: raise(ErrorId::BadArgument, "Variable '" + name + "' cannot be saved: it holds no value.");
    }
    for (std::size_t d : a->shape.dims())
        if (d > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            raise(ErrorId::FileError, "Variable '" + name + "' is too large for a MAT-file of this format.");
    if (a->cls == mxCELL_CLASS)
        for (const mxArray* e : a->cells)
            if (e) check_writable(name, e);
}

// Whether the writer holds a: classes it writes, dimensions and sizes the
// format's 32-bit fields hold.
bool fits(const mxArray* a) {
    switch (a->cls) {
        case mxDOUBLE_CLASS:
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS:
        case mxCHAR_CLASS:
        case mxCELL_CLASS: break;
        default: return false;
    }
    for (std::size_t d : a->shape.dims())
        if (d > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    if (a->cls == mxCELL_CLASS)
        for (const mxArray* e : a->cells)
            if (e && !fits(e)) return false;
    return true;
}

}  // namespace

bool writes(const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    // Answers yes or no where save_mat raises, leaving the caller to choose what to do with
    // variables that are too large.
    for (const auto& [name, a] : vars)
        if (!fits(a) || Writer::matrix_bytes(name, a) - 8 > std::numeric_limits<std::uint32_t>::max()) return false;
    return true;
}

bool write_file(const std::vector<std::pair<std::string, const mxArray*>>& vars, const Sink& out) {
    // Makes no checks of its own, so variables should have passed writes() first.
    Writer w(out);
    w.header();
    for (const auto& [name, a] : vars) {
        if (!w.good()) break;
        w.variable(name, a);
    }
    return w.good();
}

void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    // All variables are checked before the output is opened, so one that cannot be saved is
    // reported before any output starts.
    for (const auto& [name, a] : vars) {
        check_writable(name, a);
        if (Writer::matrix_bytes(name, a) - 8 > std::numeric_limits<std::uint32_t>::max())
            raise(ErrorId::FileError, "Variable '" + name + "' is too large for a MAT-file of this format.");
    }
    // The temporary goes on any failure and the file at path stays as it
    // was; a FIFO or the null device is written through, other devices are
    // refused (output_file.h).
    platform::OutputFile out(path, platform::OutputFile::Sync::fast);
    auto fail = [&](const std::string& why) {
        raise(ErrorId::FileError, "Unable to write file '" + path.string() + "': " + why);
    };
    if (!out.ok()) {
        // A refused or streamed target has its own reason to report; otherwise the folder is the
        // likely cause and is named.
        if (out.refused() || out.streaming()) fail(out.why() + ".");
        fail("cannot create a file in '" + out.folder().string() + "'. Check that the folder exists and is writable.");
    }
    const Sink to_file = [&out](const void* p, std::size_t n) { return out.write(p, n); };
    Writer w(to_file);
    w.header();
    for (const auto& [name, a] : vars) {
        w.variable(name, a);
        if (!w.good()) fail("writing '" + name + "' failed (disk full?).");
    }
    if (!out.commit()) fail(out.why() + ".");
}

std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path) {
    const Reader r = open_for_reading(path);
    // Arrays stay owned while the file is being read, so damage in a later variable frees the
    // earlier ones. Ownership passes to the caller only once everything has been decoded.
    std::vector<std::pair<std::string, Owned>> held;
    each_variable(r, [&](const Element& e, const std::string& name) {
        held.emplace_back(name, Owned(r.matrix(e, name)));
        return true;
    });
    std::vector<std::pair<std::string, mxArray*>> out;
    for (auto& [name, a] : held) out.emplace_back(name, a.release());
    return out;
}

std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names) {
    const Reader r = open_for_reading(path);
    std::vector<Owned> held(names.size());
    std::size_t found = 0;
    each_variable(r, [&](const Element& e, const std::string& name) {
        // Results follow the order of names, with null for a name not in the file. If the file
        // repeats a name the first one wins; if names repeats one, each slot gets its own array.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!held[i] && names[i] == name) {
                held[i].reset(r.matrix(e, name));
                ++found;
            }
        // Stops as soon as every slot is filled, so whatever lies further on in the file is not
        // examined.
        return found < names.size();
    });
    std::vector<mxArray*> out;
    for (Owned& a : held) out.push_back(a.release());
    return out;
}

}  // namespace wd::level5

#if defined(WD_MAT_LEVEL5)
// This build's MAT-file layer: the functions of matfile.h.
#include "standin/runtime/matfile.h"

namespace wd {

void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    const platform::UninterruptedSection section;  // a stop signal waits for the write to end
    level5::save_mat(path, vars);
}

std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path) {
    return level5::load_mat(path);
}

std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names) {
    return level5::load_mat_named(path, names);
}

std::filesystem::path mat_file_name(const std::string& name) {
    std::filesystem::path p(name);
    // A name that already has an extension is kept: "run" becomes "run.mat", while "run.1" stays
    // as it is.
    if (!p.has_extension()) p += ".mat";
    return p;
}

}  // namespace wd
#endif
