/*
 * Builds MAT-file bytes in memory for the tests, in two ways. The Writer methods put a level-5
 * file together by hand: put() lays down integers in the chosen byte order, element() frames data
 * with a type and length, var() nests such elements into a variable, and file() sets variables
 * behind a header. sound_files() adds files that the runtime's own save_mat() wrote, read back
 * through a scratch file. What the hand-built path is given is not checked for consistency, so a
 * caller can make files that contradict themselves.
 */
#include "tests/windows/mat_samples.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "standin/runtime/array.h"
#include "standin/runtime/context.h"
#include "standin/runtime/matfile.h"

namespace wd::mat_samples {

namespace fs = std::filesystem;

// A file that cannot be opened gives empty Bytes, the same as an empty file.
Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Appends the low n bytes of v: 0x0100 with n = 2 becomes 00 01 in little-endian order and 01 00
// in big-endian order.
void Writer::put(Bytes& b, std::uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * (big ? n - 1 - i : i))));
}

Bytes Writer::header() const {
    // 116 bytes of text, 8 zero bytes, 2 of version and 2 of byte-order mark make 128, so the
    // first element starts at byte 128.
    Bytes b(116, ' ');
    const char text[] = "MATLAB 5.0 MAT-file, made by a test";
    // Leaves out the terminating NUL, so the text field stays padded with spaces.
    std::memcpy(b.data(), text, sizeof text - 1);
    b.resize(124, 0);
    put(b, 0x0100, 2);
    b.push_back(big ? 'M' : 'I');
    b.push_back(big ? 'I' : 'M');
    return b;
}

Bytes Writer::element(std::uint32_t type, const Bytes& data) const {
    Bytes b;
    put(b, type, 4);
    // The length leaves out the padding: 3 bytes of data are recorded as 3, though the element
    // takes 16 bytes with its 8-byte tag.
    put(b, data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 8) b.push_back(0);
    return b;
}

Bytes Writer::doubles(std::initializer_list<double> v) const {
    Bytes b;
    for (double x : v) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, 8);
        put(b, bits, 8);
    }
    return element(miDOUBLE, b);
}

Bytes Writer::units(std::initializer_list<std::uint16_t> v) const {
    Bytes b;
    for (auto u : v) put(b, u, 2);
    return element(miUINT16, b);
}

Bytes Writer::var(std::uint32_t cls, std::uint32_t flags, std::vector<std::int32_t> dims, const std::string& name,
                  std::initializer_list<Bytes> rest) const {
    Bytes f;
    // The class fills the lowest byte and the flags the one above it.
    put(f, cls | (flags << 8), 4);
    put(f, 0, 4);
    Bytes d;
    for (std::int32_t n : dims) put(d, static_cast<std::uint32_t>(n), 4);
    // The order is fixed: array flags, dimensions, name, then the values (real part before
    // imaginary). The elements in rest come already framed, in whatever type and count the caller
    // chose.
    Bytes content = element(miUINT32, f);
    for (const Bytes& e : {element(miINT32, d), element(miINT8, Bytes(name.begin(), name.end()))})
        content.insert(content.end(), e.begin(), e.end());
    for (const Bytes& e : rest) content.insert(content.end(), e.begin(), e.end());
    return element(miMATRIX, content);
}

Bytes Writer::file(std::initializer_list<Bytes> vars) const {
    Bytes b = header();
    for (const Bytes& v : vars) b.insert(b.end(), v.begin(), v.end());
    return b;
}

Bytes compressed(const Bytes& var) {
    // n goes in as the room available and comes back from compress() as the size used.
    uLongf n = compressBound(static_cast<uLong>(var.size()));
    Bytes z(n);
    compress(z.data(), &n, var.data(), static_cast<uLong>(var.size()));
    z.resize(n);
    Bytes b;
    Writer{}.put(b, miCOMPRESSED, 4);
    Writer{}.put(b, z.size(), 4);
    // No padding here, unlike element(): the next variable follows the deflated bytes directly.
    b.insert(b.end(), z.begin(), z.end());
    return b;
}

// A compressed uint8 variable of zeros, deflated as it is made (its values
// are never all in memory).
Bytes compressed_zeros(const std::string& name, std::int32_t rows, std::int32_t cols) {
    const Writer le;
    const std::uint64_t n = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    Bytes head = le.var(cUINT8, 0, {rows, cols}, name, {});
    // Counts what var() wrote after its tag, the tag of the values, and the values padded to 8.
    // For "x" of 4096 x 4096 that is 48 + 8 + 16777216 = 16777272.
    const std::uint64_t content = head.size() - 8 + 8 + (n + 7) / 8 * 8;
    // Overwrites the length from var(), which knew of no values.
    for (int k = 0; k < 4; ++k) head[4 + k] = static_cast<std::uint8_t>(content >> (8 * k));
    le.put(head, miUINT8, 4);
    le.put(head, n, 4);
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    Bytes packed, out(1 << 16);
    const Bytes zeros(1 << 16, 0);
    auto push = [&](const std::uint8_t* p, std::size_t k, int flush) {
        z.next_in = const_cast<std::uint8_t*>(p);
        z.avail_in = static_cast<uInt>(k);
        // A full output buffer may mean deflate has more to give, so it is called again until room
        // is left over.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    push(head.data(), head.size(), Z_NO_FLUSH);
    for (std::uint64_t done = 0; done < (n + 7) / 8 * 8; done += zeros.size())
        push(zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), (n + 7) / 8 * 8 - done)),
             Z_NO_FLUSH);
    // Without this the bytes deflate still holds back, and the end of the stream, would be
    // missing.
    push(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    Bytes b;
    le.put(b, miCOMPRESSED, 4);
    le.put(b, packed.size(), 4);
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
}

std::vector<std::pair<std::string, Bytes>> sound_files(const std::filesystem::path& dir) {
    std::vector<std::pair<std::string, Bytes>> out;
    // The inner block destroys the Owned handles before pop_context() ends the context their
    // arrays were made in.
    push_context();
    {
        std::vector<double> sample(12);
        for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = 0.05 * static_cast<double>(i + 1);
        Owned vv = hold(create_double(Shape(12, 1), sample)), s1 = hold(create_scalar(0.01));
        save_mat(dir / "scratch.mat", {{"vv", vv.get()}, {"s1", s1.get()}});
        out.emplace_back("exchange", slurp(dir / "scratch.mat"));

        Owned mask = hold(create(mxLOGICAL_CLASS, Shape(1, 5)));
        Owned image = hold(create(mxUINT8_CLASS, Shape(2, 3)));
        Owned stack = hold(create(mxDOUBLE_CLASS, Shape({2, 2, 2})));
        for (std::size_t i = 0; i < 5; ++i) mask->re->data()[i] = static_cast<double>(i % 2);
        // Steps of 51 run from 0 to 255, both ends of the uint8 range.
        for (std::size_t i = 0; i < 6; ++i) image->re->data()[i] = static_cast<double>(i * 51);
        for (std::size_t i = 0; i < 8; ++i) stack->re->data()[i] = 1.5 * static_cast<double>(i) - 3;
        Owned text = hold(create_string("db2 \xC3\xA9\xE2\x82\xAC"));
        Owned z = hold(create_double(Shape(1, 2), std::vector<double>{1, -2}));
        z->im = Buffer::copy_of(std::vector<double>{0.5, 3}.data(), 2);
        Owned cell = hold(create_cell(Shape(1, 2)));
        set_cell(cell.get(), 0, create_double(Shape(1, 2), std::vector<double>{1, 2}));
        set_cell(cell.get(), 1, create_string("sym"));
        save_mat(dir / "scratch.mat", {{"mask", mask.get()},
                                       {"image", image.get()},
                                       {"stack", stack.get()},
                                       {"text", text.get()},
                                       {"z", z.get()},
                                       {"cell", cell.get()}});
        out.emplace_back("kinds", slurp(dir / "scratch.mat"));
    }
    pop_context();
    // Otherwise the scratch file would be read as one more file of the table.
    fs::remove(dir / "scratch.mat");
    const Writer le, be{true};
    // Dimensions count characters, not bytes: these 6 bytes of UTF-8 are 3 characters.
    out.emplace_back("utf8_logical",
                     le.file({le.var(cCHAR, 0, {1, 3}, "t", {le.element(miUTF8, {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC})}),
                              le.var(cUINT8, fLOGICAL, {1, 4}, "m", {le.element(miUINT8, {0, 1, 0, 1})})}));
    out.emplace_back("compressed", le.file({compressed(le.var(cDOUBLE, 0, {1, 3}, "vv", {le.doubles({0.1, 0.2, 0.3})})),
                                            le.var(cDOUBLE, 0, {1, 1}, "s1", {le.doubles({0.5})})}));
    // element() copies data as it is, so the int16 values are spelt high byte first: FF FE is -2
    // and 01 2C is 300.
    out.emplace_back("big_endian",
                     be.file({be.var(cDOUBLE, fCOMPLEX, {1, 2}, "z", {be.doubles({1.5, -2}), be.doubles({4, 8})}),
                              be.var(cINT16, 0, {1, 2}, "n", {be.element(3, {0xFF, 0xFE, 0x01, 0x2C})})}));
    return out;
}

}  // namespace wd::mat_samples
