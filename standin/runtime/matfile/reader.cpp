/*
 * Turns the variables of a level-5 MAT-file into host arrays. The constructor has the walker check
 * the layout and keeps the resulting descriptions; no host array is made until a variable is asked
 * for. read then refuses what the host cannot hold and passes the rest to decode, which picks the
 * host class, fetches the stored values through the variable's source and recurses into cells. The
 * descriptions point into the file's source or into inflated_, so both must outlive any use of
 * them.
 */
#include "standin/runtime/matfile/reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "standin/platform/platform.h"
#include "standin/runtime/host_error.h"

namespace wd::mat5 {

File::File(Source& source, const std::string& shown, bool swap) : walker_(shown, swap) {
    vars_ = walker_.variables(source, inflated_);
}

const Variable* File::find(const std::string& name) const {
    for (const Variable& v : vars_)
        if (v.name == name) return &v;
    return nullptr;
}

// The class is judged before the memory, as the walker leaves the size of an unreadable variable
// uncounted. Sizes below checked_allocation skip the query for available memory.
void File::check_readable(const Variable& v) const {
    if (!v.readable)
        raise(ErrorId::FileError,
              "Variable '" + v.name + "' in '" + walker_.file() + "' is of a class this host cannot read.");
    // Refused before it is read: its values become doubles.
    if (v.host_bytes >= platform::checked_allocation && !platform::allocation_fits(v.host_bytes)) {
        const auto have = platform::memory_available();
        raise(ErrorId::OutOfMemory, "Variable '" + v.name + "' in '" + walker_.file() + "' is " + v.shape +
                                        " and needs " + platform::memory_text(v.host_bytes) + " of memory as doubles" +
                                        (have ? "; " + platform::memory_text(*have) + " are available" : "") + ".");
    }
}

mxArray* File::read(const Variable& v) {
    check_readable(v);
    return decode(v);
}

std::vector<std::pair<std::string, mxArray*>> File::load_all() {
    // Ownership is let go only after every variable has been read, so a raise halfway hands out no
    // partial list.
    std::vector<std::pair<std::string, Owned>> held;
    std::unordered_set<std::string> seen;
    for (const Variable& v : vars_)
        if (seen.insert(v.name).second) held.emplace_back(v.name, Owned(read(v)));  // a later one of a name is not
    std::vector<std::pair<std::string, mxArray*>> out;
    out.reserve(held.size());
    for (auto& [name, a] : held) out.emplace_back(name, a.release());
    return out;
}

std::vector<mxArray*> File::load_named(const std::vector<std::string>& names) {
    std::vector<Owned> held;
    held.reserve(names.size());
    // The result runs parallel to names: a name given twice is read twice, into two separate
    // arrays.
    for (const std::string& name : names) {
        const Variable* v = find(name);
        held.emplace_back(v ? read(*v) : nullptr);
    }
    std::vector<mxArray*> out;
    out.reserve(held.size());
    for (Owned& a : held) out.push_back(a.release());
    return out;
}

mxArray* File::decode(const Variable& v) {
    const Shape shape(v.dims);
    if (v.empty_element) return create(mxDOUBLE_CLASS, Shape(0, 0));
    // The walker keeps only where a cell's elements begin, so their tags are walked again here.
    // The elements go straight to decode without check_readable, because the walker has already
    // folded their readability and size into the outermost cell.
    if (v.cls == mxCELL) {
        Owned cell(create_cell(shape));
        std::uint64_t at = v.elements_at;
        for (std::uint64_t i = 0; i < v.numel; ++i) {
            const Walker::Tag e = walker_.tag(*v.source, at, v.end, "the elements of " + v.label);
            const Variable inner = walker_.matrix(*v.source, e.data, e.data + e.bytes, v.depth + 1, v.owner);
            set_cell(cell.get(), static_cast<std::size_t>(i), decode(inner));
            at = e.next;
        }
        return cell.release();
    }
    // The order of the tests matters: a logical array may be stored with class uint8 and must come
    // out logical. A complex uint8 array becomes complex double.
    const mxClassID cls = v.cls == mxCHAR                  ? mxCHAR_CLASS
                          : v.logical                      ? mxLOGICAL_CLASS
                          : v.cls == mxUINT8 && !v.complex ? mxUINT8_CLASS
                                                           : mxDOUBLE_CLASS;
    Owned a(create(cls, shape));
    const std::size_t n = static_cast<std::size_t>(v.numel);
    // An empty array may have no value parts at all, so parts[0] must not be looked at before this
    // return.
    if (n == 0) return a.release();
    if (cls == mxCHAR_CLASS && v.parts[0].type == miUTF8) {
        const std::vector<double> units = utf8_text(v, v.parts[0]);
        std::copy(units.begin(), units.end(), a->re->data());
        return a.release();
    }
    read_values(v, v.parts[0], cls, a->re->data());
    if (v.complex) {
        // The buffer may start uninitialized because read_values either fills all n values or
        // raises.
        a->im = Buffer::uninitialized(n);
        read_values(v, v.parts[1], cls, a->im->data());
    }
    return a.release();
}

namespace {

// Signed types are cast to their own width first, so the byte 0xFF stored as miINT8 gives -1 and
// not 255. 64-bit integers beyond 2^53 are rounded to the nearest double.
double as_double(std::uint32_t type, const unsigned char* p, const Walker& w) {
    switch (type) {
        case miINT8: return static_cast<std::int8_t>(*p);
        case miUINT8:
        case miUTF8: return *p;
        case miINT16: return static_cast<std::int16_t>(w.u16(p));
        case miUINT16:
        case miUTF16: return w.u16(p);
        case miINT32: return static_cast<std::int32_t>(w.u32(p));
        case miUINT32:
        case miUTF32: return w.u32(p);
        case miSINGLE: {
            // The bytes are put in order as an integer and the bits then copied, since a float
            // with swapped bytes has no meaning as a number.
            const std::uint32_t b = w.u32(p);
            float x;
            std::memcpy(&x, &b, 4);
            return x;
        }
        case miDOUBLE: {
            const std::uint64_t b = w.u64(p);
            double x;
            std::memcpy(&x, &b, 8);
            return x;
        }
        case miINT64: return static_cast<double>(static_cast<std::int64_t>(w.u64(p)));
        case miUINT64: return static_cast<double>(w.u64(p));
        default: return 0;
    }
}

}  // namespace

void File::read_values(const Variable& v, const Part& part, mxClassID cls, double* out) {
    const std::size_t n = static_cast<std::size_t>(v.numel), size = type_size(part.type);
    auto cannot_read = [&] {
        raise(ErrorId::FileError, "Unable to read " + v.label + " from '" + walker_.file() + "'.");
    };
    // Doubles in the machine's own byte order need no conversion and are read straight into the
    // array.
    if (part.type == miDOUBLE && !walker_.swapped()) {
        if (!v.source->read(part.at, out, n * sizeof(double))) cannot_read();
    } else {
        // Converted a piece at a time.
        std::vector<unsigned char> piece(std::min<std::size_t>(n, 65536) * size);
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min<std::size_t>(n - done, 65536);
            if (!v.source->read(part.at + done * size, piece.data(), k * size)) cannot_read();
            for (std::size_t i = 0; i < k; ++i) out[done + i] = as_double(part.type, piece.data() + i * size, walker_);
            done += k;
        }
    }
    // NaN compares unequal to 0 and so becomes 1.
    if (cls == mxLOGICAL_CLASS) {
        for (std::size_t i = 0; i < n; ++i) out[i] = out[i] != 0 ? 1 : 0;
    } else if (cls == mxUINT8_CLASS && part.type != miUINT8) {
        for (std::size_t i = 0; i < n; ++i) out[i] = convert_value(mxUINT8_CLASS, out[i]);
    }
}

// Text stored as UTF-8 becomes UTF-16 code units, as the host keeps text.
std::vector<double> File::utf8_text(const Variable& v, const Part& part) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(part.bytes));
    if (!v.source->read(part.at, bytes.data(), bytes.size()))
        raise(ErrorId::FileError, "Unable to read " + v.label + " from '" + walker_.file() + "'.");
    std::vector<double> units;
    units.reserve(static_cast<std::size_t>(v.numel));
    auto invalid = [&] { walker_.damaged("the text of " + v.label + " is not valid UTF-8"); };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = bytes[i];
        std::size_t more = 0;
        // least is the smallest code point that needs a sequence of this length; it serves to
        // refuse overlong forms below. The lead bytes 0xC0, 0xC1 and those above 0xF4 cannot begin
        // valid UTF-8.
        std::uint32_t cp = 0, least = 0;
        if (c < 0x80) more = 0, cp = c, least = 0;
        else if (c >= 0xC2 && c <= 0xDF) more = 1, cp = c & 0x1F, least = 0x80;
        else if (c >= 0xE0 && c <= 0xEF) more = 2, cp = c & 0x0F, least = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) more = 3, cp = c & 0x07, least = 0x10000;
        else invalid();
        // Keeps the loop below inside the buffer: a three-byte lead with two bytes left has more =
        // 2 >= 2 and is refused.
        if (more >= bytes.size() - i) invalid();
        for (std::size_t k = 1; k <= more; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) invalid();
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // E0 80 80, for example, decodes to 0, below its least of 0x800. Surrogates are refused
        // because UTF-8 must not encode them.
        if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) invalid();
        i += 1 + more;
        // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits, 0x3D, give 0xD83D and
        // the lower ten, 0x200, give 0xDE00.
        if (cp >= 0x10000) {
            units.push_back(0xD800 + ((cp - 0x10000) >> 10));
            units.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units.push_back(cp);
        }
    }
    // The count is in UTF-16 units, so a character above U+FFFF counts as two. decode copies the
    // units into an array of numel values, so a longer result would run past its end.
    if (units.size() != v.numel)
        walker_.damaged(v.label + " declares " + v.shape + " characters but its UTF-8 text holds " +
                        std::to_string(units.size()));
    return units;
}

}  // namespace wd::mat5
