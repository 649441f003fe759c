/*
 * Turns named host arrays into the bytes of an uncompressed level-5 MAT-file and pushes them front
 * to back through the caller's sink, with no seeking. Because a matrix element's tag carries its
 * length and goes out before the content, the size is worked out first by a dry count that has to
 * agree byte for byte with what is then emitted. Cells recurse through both the count and the
 * output. A sink failure is remembered and silences the rest of the output. Callers run the class
 * and size checks before writing, since the writing pass narrows sizes to 32 bits without testing
 * them.
 */
#include "standin/runtime/matfile/writer.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile/format.h"

namespace wd::mat5 {
namespace {

class Writer {
public:
    explicit Writer(const Sink& out) : out_(out) {}

    // The fields add up to the format's 128 bytes: 116 of text, 8 of subsystem data, 2 of version
    // and 2 of byte-order mark. Numbers go out as they lie in memory, which agrees with "IM" on a
    // little-endian machine.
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
        // Mirrors matrix() step by step, so a change to one needs the same change in the other. A
        // real 3 x 2 double named "x" takes 24 for tag and flags, 16 for dims, 8 for the name and
        // 8 + 48 for values: 104 bytes, of which the tag declares 96.
        std::uint64_t n = 8 + 16;                // tag, flags
        n += 8 + padded8(4 * a->shape.ndims());  // dims
        n += name.empty() ? 8 : name.size() <= 4 ? 8 : 8 + padded8(name.size());
        const std::uint64_t count = a->numel();
        if (a->cls == mxCELL_CLASS) {
            for (const mxArray* e : a->cells) n += e ? matrix_bytes("", e) : empty_bytes();
        } else {
            const std::uint64_t width = a->cls == mxDOUBLE_CLASS ? 8 : a->cls == mxCHAR_CLASS ? 2 : 1;
            n += 8 + padded8(count * width);
            if (a->complex()) n += 8 + padded8(count * 8);
        }
        return n;
    }

    bool good() const { return good_; }

private:
    // Tag, flags, two dimensions, empty name and empty values: 56 bytes. This has to equal what
    // matrix() emits for the default-made array that stands in for a null cell element.
    static std::uint64_t empty_bytes() { return 8 + 16 + 16 + 8 + 8; }

    // After the first failure the sink is not called again, so the methods above can run on
    // without testing each write.
    void put(const void* p, std::size_t n) {
        if (good_) good_ = out_(p, n);
    }
    void tag(std::uint32_t type, std::uint32_t size) {
        const std::uint32_t t[2] = {type, size};
        put(t, 8);
    }
    void pad(std::size_t n) {
        static const char zeros[8] = {};
        if (n % 8) put(zeros, 8 - n % 8);
    }

    void matrix(const std::string& name, const mxArray* a) {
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
        // The class sits in the low byte and the flags in the next one: a logical array gives 9 |
        // (2 << 8) = 0x0209.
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
            // Names of one to four bytes use the small element form, with size and type sharing
            // one word and the text in the next four bytes. For "ab" the word is 0x00020001.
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
                    const mxArray_tag empty;
                    matrix("", &empty);
                }
            }
            return;
        }
        if (a->cls == mxDOUBLE_CLASS) {
            tag(miDOUBLE, static_cast<std::uint32_t>(8 * n));
            if (n) put(a->widened_real(), 8 * n);
            if (a->complex()) {
                tag(miDOUBLE, static_cast<std::uint32_t>(8 * n));
                if (n) put(a->imag_data(), 8 * n);
            }
            return;
        }
        if (a->cls == mxCHAR_CLASS) {
            std::vector<std::uint16_t> units(n);
            for (std::size_t i = 0; i < n; ++i) units[i] = static_cast<std::uint16_t>(real_value(a, i));
            tag(miUINT16, static_cast<std::uint32_t>(2 * n));
            put(units.data(), 2 * n);
            pad(2 * n);
        } else {
            std::vector<std::uint8_t> bytes(n);
            if (n) read_bytes(a, 0, n, bytes.data());  // as stored: values kept as bytes are not widened
            tag(miUINT8, static_cast<std::uint32_t>(n));
            put(bytes.data(), n);
            pad(n);
        }
    }

    const Sink& out_;
    bool good_ = true;
};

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

void check_saveable(const std::string& name, const mxArray* a) {
    switch (a->cls) {
        case mxDOUBLE_CLASS:
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS:
        case mxCHAR_CLASS: break;
        case mxCELL_CLASS:
            for (const mxArray* e : a->cells)
                if (e) check_saveable("", e);
            break;
        default: raise(ErrorId::BadArgument, "Variable '" + name + "' cannot be saved: it holds no value.");
    }
}

bool writes(const Variables& vars) {
    // The 8 bytes taken off are the element's own tag, which its size field does not count. Cell
    // elements lie inside their variable's total, so a total that fits covers their sizes too.
    for (const auto& [name, a] : vars)
        if (!fits(a) || Writer::matrix_bytes(name, a) - 8 > std::numeric_limits<std::uint32_t>::max()) return false;
    return true;
}

bool write_file(const Variables& vars, const Sink& out) {
    // Expects variables that writes() has accepted; otherwise the 32-bit casts in matrix() would
    // cut sizes short.
    Writer w(out);
    w.header();
    for (const auto& [name, a] : vars) {
        if (!w.good()) break;
        w.variable(name, a);
    }
    return w.good();
}

}  // namespace wd::mat5
