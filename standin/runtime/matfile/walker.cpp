/*
 * Checks the structure of a level-5 MAT-file and describes its variables without converting their
 * values. variables steps from tag to tag through the file; each element goes to matrix, directly
 * or after compressed has inflated it into a memory source. matrix reads flags, dimensions and
 * name in that order, recurses into cells, and records where the values lie and how much host
 * memory they will need. Reads go through Source, whose implementations refuse ranges outside
 * their bytes, and damage is raised as an error at the point where it is found. The byte order
 * found by read_header governs how the walker reads every number.
 */
#include "standin/runtime/matfile/walker.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "standin/runtime/host_error.h"

namespace wd::mat5 {

// read_at may return fewer bytes than asked for, so this repeats until n are in; an end of file or
// an error before that is a failure.
bool FileSource::read_fully(std::uint64_t at, unsigned char* to, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const long long got = read_at(at + done, to + done, n - done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool FileSource::read(std::uint64_t at, void* to, std::size_t n) {
    // Written as a subtraction because at + n could wrap around and pass the test.
    if (at > size_ || n > size_ - at) return false;
    auto* out = static_cast<unsigned char*>(to);
    // Reads larger than the window go straight to the destination and leave the window as it was.
    if (n > sizeof window_) return read_fully(at, out, n);
    // The window is refilled from the requested position onwards, which suits the walker's run of
    // small reads at rising positions.
    if (at < window_at_ || at + n > window_at_ + window_len_) {
        window_at_ = at;
        window_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof window_, size_ - at));
        if (!read_fully(at, window_, window_len_)) {
            // A failed refill may have overwritten part of the window, so its old contents must
            // not be served again.
            window_len_ = 0;
            return false;
        }
    }
    std::memcpy(out, window_ + (at - window_at_), n);
    return true;
}

bool MemorySource::read(std::uint64_t at, void* to, std::size_t n) {
    if (at > size_ || n > size_ - at) return false;
    // memcpy must not be given a null pointer even for zero bytes, and an empty read may pass one.
    if (n) std::memcpy(to, bytes_ + at, n);
    return true;
}

Header read_header(const unsigned char* b, std::size_t count) {
    Header h;
    if (count < header_bytes) return h;
    // The two letters are a 16-bit value in the writer's byte order: "IM" marks a little-endian
    // file, read as it stands, and "MI" a big-endian one, whose numbers are swapped.
    if (b[126] == 'I' && b[127] == 'M') h.swap = false;
    else if (b[126] == 'M' && b[127] == 'I') h.swap = true;
    else return h;
    // The version is put together from single bytes: 0x0100 is stored as 00 01 in a little-endian
    // file and as 01 00 in a big-endian one.
    const std::uint16_t version =
        h.swap ? static_cast<std::uint16_t>(b[124] << 8 | b[125]) : static_cast<std::uint16_t>(b[125] << 8 | b[124]);
    if (version == version_5) h.kind = Header::level5;
    else if (version == version_73) h.kind = Header::level73;
    return h;
}

// HDF5 allows its signature at byte 0, 512, 1024, 2048 and so on, doubling. Byte 0 is left out
// because the MAT-file header stands there.
bool holds_hdf5(Source& file) {
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    for (std::uint64_t at = 512; at < file.size() && file.size() - at >= 8; at *= 2) {
        unsigned char got[8];
        if (file.read(at, got, 8) && std::memcmp(got, signature, 8) == 0) return true;
    }
    return false;
}

// memcpy is used because p need not be aligned for the type.
std::uint16_t Walker::u16(const unsigned char* p) const {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return swap_ ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}
std::uint32_t Walker::u32(const unsigned char* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return swap_ ? __builtin_bswap32(v) : v;
}
std::uint64_t Walker::u64(const unsigned char* p) const {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return swap_ ? __builtin_bswap64(v) : v;
}

void Walker::damaged(const std::string& why) const {
    raise(ErrorId::FileError, "Unable to read MAT-file '" + file_ + "': " + why + ". File might be corrupt.");
}
void Walker::unreadable(const std::string& why) const {
    raise(ErrorId::FileError, "Unable to read file '" + file_ + "': " + why + ".");
}

// Reads the tag at `at` and gives its type, the place and length of its data, and where the next
// tag starts. On return the data lie within end, so callers can use t.data + t.bytes as a limit
// without checking it again.
Walker::Tag Walker::tag(Source& b, std::uint64_t at, std::uint64_t end, const std::string& what) {
    unsigned char raw[8];
    if (end < at || end - at < 8 || !b.read(at, raw, 8)) damaged("it ends inside " + what);
    const std::uint32_t first = u32(raw);
    Tag t;
    // In a full tag the first word is a type code with its upper half 0; in a small element that
    // half holds the length. For instance 0x00040005 is four bytes of miINT32, with the data at at
    // + 4.
    if (first >> 16) {  // small element: up to four bytes inside the tag
        t.type = first & 0xffff;
        t.bytes = first >> 16;
        if (t.bytes > 4) damaged("the tag of " + what + " is damaged");
        t.data = at + 4;
        t.next = at + 8;
        return t;
    }
    t.type = first;
    t.bytes = u32(raw + 4);
    t.data = at + 8;
    // The subtraction cannot wrap, since at least eight bytes were found between at and end.
    if (t.bytes > end - t.data) {
        const bool plural = what.rfind("the values", 0) == 0 || what.rfind("the elements", 0) == 0;
        damaged(what + (plural ? " declare " : " declares ") + std::to_string(t.bytes) +
                " bytes but the file holds only " + std::to_string(end - t.data) + " more");
    }
    // A compressed element is not padded; the others end on an 8-byte boundary.
    t.next = t.type == miCOMPRESSED ? t.data + t.bytes : std::min(end, t.data + padded8(t.bytes));
    return t;
}

std::vector<Variable> Walker::variables(Source& file, std::vector<std::unique_ptr<Source>>& inflated) {
    std::vector<Variable> vars;
    // A tag moves the position on by at least eight bytes, so the loop ends even on elements
    // without content.
    for (std::uint64_t at = header_bytes; at < file.size();) {
        const Tag t = tag(file, at, file.size(), "a variable");
        if (t.type == miMATRIX) vars.push_back(matrix(file, t.data, t.data + t.bytes, 0, ""));
        else if (t.type == miCOMPRESSED) vars.push_back(compressed(file, t, inflated));
        else
            damaged("the element at byte " + std::to_string(at) + " is not a variable (its type is " +
                    std::to_string(t.type) + ")");
        at = t.next;
    }
    return vars;
}

// Inflates one element in two steps: its eight-byte tag first, so that the declared size can be
// judged before memory is taken for it, then the content. The result is walked like an
// uncompressed element, from a source that inflated keeps alive for later reads.
Variable Walker::compressed(Source& file, const Tag& t, std::vector<std::unique_ptr<Source>>& inflated) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) unreadable("cannot start decompressing it");
    // damaged and the allocation leave by raising, so the stream is ended by a destructor.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    // The packed bytes are read in pieces as the inflation needs them.
    unsigned char piece[65536];
    std::uint64_t taken = 0;
    auto feed = [&] {
        if (z.avail_in != 0 || taken == t.bytes) return;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, t.bytes - taken));
        if (!file.read(t.data + taken, piece, n)) damaged("a compressed variable cannot be read");
        taken += n;
        z.next_in = piece;
        z.avail_in = static_cast<uInt>(n);
    };
    // Shared by both calls of pump: once the stream has ended, a later call does not inflate again
    // but fails if it still needs bytes.
    int rc = Z_OK;
    // Inflates into [to, to + n) as far as the stream goes.
    auto pump = [&](unsigned char* to, std::uint32_t n) {
        z.next_out = to;
        z.avail_out = n;
        while (z.avail_out != 0 && rc != Z_STREAM_END) {
            feed();
            rc = inflate(&z, Z_NO_FLUSH);
            // Without this test a truncated stream would loop for ever: inflate would report
            // Z_BUF_ERROR again and again with no input left to feed it.
            if (rc == Z_BUF_ERROR && z.avail_in == 0 && taken == t.bytes) break;  // the input ends here
            if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) break;
        }
        if (z.avail_out != 0 || (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END))
            damaged("a compressed variable is damaged or cut short");
    };
    unsigned char head[8];
    pump(head, sizeof head);
    const std::uint32_t type = u32(head), bytes = u32(head + 4);
    if (type != miMATRIX) damaged("a compressed element does not hold a variable");
    // Deflate expands at most about 1032 to 1: a larger claim is false.
    if (bytes > 1100 * (t.bytes + 64)) damaged("a compressed variable declares more than its data can hold");
    // Inflated into the run-time's memory, so the run-time's limit applies.
    const std::uint64_t total = 8 + std::uint64_t{bytes};
    // Leaves room for the rounding up below where size_t has 32 bits.
    if (total > std::numeric_limits<std::size_t>::max() - 8) raise_out_of_memory();
    // Buffer counts in doubles, so the bytes are rounded up: a total of 21 takes three.
    std::shared_ptr<Buffer> space = Buffer::uninitialized(static_cast<std::size_t>((total + 7) / 8));
    auto* out = reinterpret_cast<unsigned char*>(space->data());
    // The tag goes in front of the content so that tag() can read the element from byte 0 as it
    // would from a file.
    std::memcpy(out, head, 8);
    pump(out + 8, bytes);
    inflated.push_back(std::make_unique<MemorySource>(std::move(space), total));
    // The reference, and the pointer that matrix stores in the variable, stay valid as inflated
    // grows, because the vector moves the unique_ptr and not the source.
    Source& in = *inflated.back();
    const Tag inner = tag(in, 0, total, "a compressed variable");
    return matrix(in, inner.data, inner.data + inner.bytes, 0, "");
}

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
}  // namespace

// Describes the array whose content lies in [begin, end). Elements of cells have depth above 0 and
// carry the outer variable's name in owner, for messages; their own names are not kept.
Variable Walker::matrix(Source& b, std::uint64_t begin, std::uint64_t end, int depth, const std::string& owner) {
    Variable v;
    v.depth = depth;
    v.source = &b;
    v.owner = owner;
    v.end = end;
    const std::string what = depth == 0 ? "a variable" : "an element of variable '" + owner + "'";
    v.label = what;
    if (begin == end) {  // an element with no content: the empty double matrix
        v.empty_element = true;
        v.cls = mxDOUBLE;
        v.dims = {0, 0};
        v.shape = "0 x 0";
        return v;
    }
    // Tested before any nested tag is read, so a file cannot drive the recursion deeper than
    // max_cell_depth.
    if (depth > max_cell_depth) damaged("cells are nested more than " + std::to_string(max_cell_depth) + " deep");

    const Tag flags = tag(b, begin, end, what);
    unsigned char f[8];
    if (flags.type != miUINT32 || flags.bytes != 8 || !b.read(flags.data, f, 8))
        damaged("the array flags of " + what + " are damaged");
    // The word 0x0209, for example, means class 9 (mxUINT8) with flag 0x02, a logical array.
    const std::uint32_t word = u32(f);
    v.cls = word & 0xff;
    v.complex = (word >> 8) & flag_complex;
    v.logical = (word >> 8) & flag_logical;

    const Tag dims = tag(b, flags.next, end, what);
    // An array has at least two dimensions of four bytes each, hence the minimum of 8.
    if (dims.type != miINT32 || dims.bytes % 4 != 0 || dims.bytes < 8 || dims.bytes / 4 > max_rank)
        damaged("the dimensions of " + what + " are damaged");
    // The dimensions are judged once the name is known, to name it.
    std::string bad_dims;
    v.numel = 1;
    for (std::uint64_t k = 0; k < dims.bytes / 4 && bad_dims.empty(); ++k) {
        unsigned char d[4];
        if (!b.read(dims.data + 4 * k, d, 4)) damaged("the dimensions of " + what + " cannot be read");
        const auto n = static_cast<std::int32_t>(u32(d));
        if (n < 0) {
            bad_dims = " has a negative dimension";
            break;
        }
        v.shape += (k ? " x " : "") + std::to_string(n);
        v.dims.push_back(static_cast<std::size_t>(n));
        // (More than this machine's arrays can index is found by the memory
        // check, after the count has been held against the bytes stored.)
        if (__builtin_mul_overflow(v.numel, static_cast<std::uint64_t>(n), &v.numel))
            bad_dims = " declares more values than any array can hold";
    }

    const Tag name = tag(b, dims.next, end, what);
    if (name.type != miINT8 && name.type != miUINT8) damaged("the name of " + what + " is damaged");
    if (depth == 0) {
        v.name.resize(static_cast<std::size_t>(name.bytes));
        if (name.bytes && !b.read(name.data, v.name.data(), v.name.size()))
            damaged("the name of a variable cannot be read");
        // "ab" followed by two zero bytes is cut to length 2, so that find can match it.
        v.name.resize(std::strlen(v.name.c_str()));  // names may be padded with zeros
        v.owner = v.name;
        v.label = "variable '" + v.name + "'";
    }
    if (!bad_dims.empty()) damaged(v.label + bad_dims);
    const std::string& label = v.label;

    const bool cell = v.cls == mxCELL, text = v.cls == mxCHAR, numeric = numeric_class(v.cls);
    if (!cell && !text && !numeric) {
        // This is no damage: the rest of the file still loads, and the variable is refused only if
        // it is asked for. Its content is not walked.
        v.readable = false;  // struct, object, sparse, function handle, or no class at all
        return v;
    }
    // Complex and logical mean something for numbers only, and never both.
    if ((v.complex || v.logical) && !numeric)
        damaged(label + " is marked " + (v.complex ? "complex" : "logical") + ", which a " + (cell ? "cell" : "char") +
                " array cannot be");
    if (v.complex && v.logical) damaged(label + " is marked both complex and logical");

    if (cell) {
        v.elements_at = name.next;
        std::uint64_t at = name.next;
        // A false element count cannot keep this running: each element takes at least eight bytes
        // for its tag, and tag raises once the content is used up.
        for (std::uint64_t i = 0; i < v.numel; ++i) {
            const Tag e = tag(b, at, end, "the elements of " + label);
            if (e.type != miMATRIX) damaged("an element of " + label + " is not an array");
            const Variable inner = matrix(b, e.data, e.data + e.bytes, depth + 1, v.owner);
            // One unreadable element makes the whole cell unreadable, at whatever depth it lies.
            if (!inner.readable) v.readable = false;
            // A cell of two 1 x 3 double arrays counts 2 * (24 + 8) = 64 bytes with 8-byte
            // pointers. The sum stops at the maximum, as a wrapped one would look small enough to
            // fit.
            v.host_bytes = saturating_add(v.host_bytes, saturating_add(inner.host_bytes, sizeof(void*)));
            at = e.next;
        }
        return v;
    }

    std::uint64_t at = name.next;
    // The real part comes first, then the imaginary one. The stored type may differ from the
    // class: a 1 x 3 double array may be kept as three bytes of miUINT8, so the length is checked
    // against the stored type.
    for (int part = 0; part < (v.complex ? 2 : 1); ++part) {
        if (at >= end && v.numel == 0) break;  // an empty array may store no values
        const Tag data = tag(b, at, end, "the values of " + label);
        const std::uint64_t size = type_size(data.type);
        if (size == 0)
            damaged("the values of " + label + " are of an unknown type (" + std::to_string(data.type) + ")");
        if (text && data.type == miUTF8) {
            // One to four bytes a character; the count is checked as the text is decoded.
            if (data.bytes < v.numel || data.bytes / 4 > v.numel)
                damaged(label + " declares " + v.shape + " characters but stores " + std::to_string(data.bytes) +
                        " bytes of UTF-8");
        } else {
            std::uint64_t need = 0;
            if (__builtin_mul_overflow(v.numel, size, &need) || need != data.bytes)
                damaged(label + " declares " + v.shape + " values (" +
                        (need || v.numel == 0 ? std::to_string(need) : std::string("too many")) +
                        " bytes) but stores " + std::to_string(data.bytes) + " bytes");
        }
        v.parts[part] = {data.type, data.data, data.bytes};
        v.part_count = part + 1;
        at = data.next;
    }
    // Values are counted as doubles whatever their class: 1000 x 1000 complex values need 16000000
    // bytes. A count that would overflow, or that size_t cannot hold, becomes UINT64_MAX for
    // check_readable to judge.
    v.host_bytes = v.numel > UINT64_MAX / 16 || v.numel > std::numeric_limits<std::size_t>::max()
                       ? UINT64_MAX
                       : v.numel * sizeof(double) * (v.complex ? 2 : 1);
    return v;
}

}  // namespace wd::mat5
