// mat_outcomes: what the host's MAT-file reading makes of files, one line a
// file, in a form two builds can compare (the native build and the Windows
// build under Wine read the same bytes and must print the same lines).
//
//   mat_outcomes table DIR      writes the shared table of damaged files to DIR:
//                               sound files of every kind the reader takes,
//                               each cut at every length and bit-flipped at
//                               every byte
//   mat_outcomes read DIR [N]   the outcome of every file of DIR (by name),
//                               its first N bytes left out (a fuzz input of
//                               fuzz_call starts with two bytes of its own)
//   mat_outcomes rules DIR      the reader's rules on files made for them;
//                               exits 1 when one does not hold
//
// A file is read as "input.mat" in the current folder, so that messages
// name the same file in every build. Outcome lines:
//   NAME ok VAR CLASS DIMS [complex] VALUES ; VAR ...
//   NAME error IDENTIFIER MESSAGE
// where VALUES are the first few values and a hash of the bits of all of them.
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "standin/platform/platform.h"
#include "standin/runtime/array.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"

namespace fs = std::filesystem;
using namespace wd;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- outcomes ---------------------------------------------------------------

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

void describe(const mxArray* a, std::string& out) {
    out += class_name(a->cls) + " " + a->shape.str();
    if (a->cls == mxCELL_CLASS) {
        out += " {";
        for (const mxArray* e : a->cells) {
            out += " ";
            if (e) describe(e, out);
            else out += "unset";
        }
        out += " }";
        return;
    }
    const std::size_t n = a->numel();
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the bits of every value
    auto mix = [&](const double* p) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, &p[i], 8);
            for (int k = 0; k < 8; ++k) hash = (hash ^ ((bits >> (8 * k)) & 0xff)) * 1099511628211ull;
        }
    };
    if (n) mix(a->real_data());
    if (a->complex()) {
        out += " complex";
        if (n) mix(a->imag_data());
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 6); ++i) out += " " + number(a->real_data()[i]);
    char h[24];
    std::snprintf(h, sizeof h, " #%016" PRIx64, hash);
    out += h;
}

std::string outcome_of(const fs::path& file) {
    push_context();
    std::string out;
    try {
        std::vector<std::pair<std::string, mxArray*>> vars = load_mat(file);
        std::vector<Owned> held;
        for (auto& v : vars) held.emplace_back(v.second);
        out = "ok";
        for (const auto& [name, a] : vars) {
            out += " " + name + " ";
            describe(a, out);
            out += " ;";
        }
    } catch (const HostError& e) {
        out = "error " + e.identifier() + " " + e.what();
    }
    pop_context();
    return out;
}

int read_all(const fs::path& dir, std::size_t skip) {
    // The same budget in every build, so that messages about memory read the same.
    platform::set_memory_budget(std::uint64_t{256} << 20);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        const Bytes b = slurp(f);
        spit("input.mat", b.size() > skip ? Bytes(b.begin() + static_cast<std::ptrdiff_t>(skip), b.end()) : Bytes{});
        std::printf("%s %s\n", f.filename().string().c_str(), outcome_of("input.mat").c_str());
    }
    std::error_code ec;
    fs::remove("input.mat", ec);
    return 0;
}

// ---- level-5 files by hand ----------------------------------------------------

enum : std::uint32_t {
    miINT8 = 1,
    miUINT8 = 2,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miDOUBLE = 9,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16
};
enum : std::uint32_t { cCELL = 1, cCHAR = 4, cDOUBLE = 6, cUINT8 = 9, cINT16 = 10 };
constexpr std::uint32_t fCOMPLEX = 0x08, fLOGICAL = 0x02;

// Element by element, in either byte order.
struct Writer {
    bool big = false;
    void put(Bytes& b, std::uint64_t v, int n) const {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * (big ? n - 1 - i : i))));
    }
    Bytes header() const {
        Bytes b(116, ' ');
        const char text[] = "MATLAB 5.0 MAT-file, made by mat_outcomes";
        std::memcpy(b.data(), text, sizeof text - 1);
        b.resize(124, 0);
        put(b, 0x0100, 2);
        b.push_back(big ? 'M' : 'I');
        b.push_back(big ? 'I' : 'M');
        return b;
    }
    Bytes element(std::uint32_t type, const Bytes& data) const {
        Bytes b;
        put(b, type, 4);
        put(b, data.size(), 4);
        b.insert(b.end(), data.begin(), data.end());
        while (b.size() % 8) b.push_back(0);
        return b;
    }
    Bytes doubles(std::initializer_list<double> v) const {
        Bytes b;
        for (double x : v) {
            std::uint64_t bits;
            std::memcpy(&bits, &x, 8);
            put(b, bits, 8);
        }
        return element(miDOUBLE, b);
    }
    Bytes units(std::initializer_list<std::uint16_t> v) const {
        Bytes b;
        for (auto u : v) put(b, u, 2);
        return element(miUINT16, b);
    }
    // A variable: class with its flags, dimensions, name, then `rest` (the
    // values, or a cell's elements) as given.
    Bytes var(std::uint32_t cls, std::uint32_t flags, std::vector<std::int32_t> dims, const std::string& name,
              std::initializer_list<Bytes> rest) const {
        Bytes f;
        put(f, cls | (flags << 8), 4);
        put(f, 0, 4);
        Bytes d;
        for (std::int32_t n : dims) put(d, static_cast<std::uint32_t>(n), 4);
        Bytes content = element(miUINT32, f);
        for (const Bytes& e : {element(miINT32, d), element(miINT8, Bytes(name.begin(), name.end()))})
            content.insert(content.end(), e.begin(), e.end());
        for (const Bytes& e : rest) content.insert(content.end(), e.begin(), e.end());
        return element(miMATRIX, content);
    }
    Bytes file(std::initializer_list<Bytes> vars) const {
        Bytes b = header();
        for (const Bytes& v : vars) b.insert(b.end(), v.begin(), v.end());
        return b;
    }
};

Bytes compressed(const Bytes& var) {
    uLongf n = compressBound(static_cast<uLong>(var.size()));
    Bytes z(n);
    compress(z.data(), &n, var.data(), static_cast<uLong>(var.size()));
    z.resize(n);
    Bytes b;
    Writer{}.put(b, miCOMPRESSED, 4);
    Writer{}.put(b, z.size(), 4);
    b.insert(b.end(), z.begin(), z.end());
    return b;
}

// A compressed uint8 variable of zeros, deflated as it is made (its values
// are never all in memory).
Bytes compressed_zeros(const std::string& name, std::int32_t rows, std::int32_t cols) {
    const Writer le;
    const std::uint64_t n = std::uint64_t(rows) * std::uint64_t(cols);
    Bytes head = le.var(cUINT8, 0, {rows, cols}, name, {});
    const std::uint64_t content = head.size() - 8 + 8 + (n + 7) / 8 * 8;
    head[4] = static_cast<std::uint8_t>(content), head[5] = static_cast<std::uint8_t>(content >> 8);
    head[6] = static_cast<std::uint8_t>(content >> 16), head[7] = static_cast<std::uint8_t>(content >> 24);
    le.put(head, miUINT8, 4);
    le.put(head, n, 4);
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    Bytes packed, out(1 << 16);
    const Bytes zeros(1 << 16, 0);
    auto push = [&](const std::uint8_t* p, std::size_t k, int flush) {
        z.next_in = const_cast<std::uint8_t*>(p);
        z.avail_in = static_cast<uInt>(k);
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
    push(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    Bytes b;
    le.put(b, miCOMPRESSED, 4);
    le.put(b, packed.size(), 4);
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
}

// ---- the shared table of damaged files ----------------------------------------

// Sound files of every kind the reader takes, small enough to cut at every
// length: what the host writes (the exchange file, every class), text as
// UTF-8, logicals stored as bytes, a compressed variable and the other byte order.
std::vector<std::pair<std::string, Bytes>> sound_files(const fs::path& dir) {
    std::vector<std::pair<std::string, Bytes>> out;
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
    fs::remove(dir / "scratch.mat");
    const Writer le, be{true};
    out.emplace_back("utf8_logical",
                     le.file({le.var(cCHAR, 0, {1, 3}, "t", {le.element(miUTF8, {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC})}),
                              le.var(cUINT8, fLOGICAL, {1, 4}, "m", {le.element(miUINT8, {0, 1, 0, 1})})}));
    out.emplace_back("compressed", le.file({compressed(le.var(cDOUBLE, 0, {1, 3}, "vv", {le.doubles({0.1, 0.2, 0.3})})),
                                            le.var(cDOUBLE, 0, {1, 1}, "s1", {le.doubles({0.5})})}));
    out.emplace_back("big_endian", be.file({be.var(cDOUBLE, fCOMPLEX, {1, 2}, "z", {be.doubles({1.5, -2}), be.doubles({4, 8})}),
                                            be.var(cINT16, 0, {1, 2}, "n", {be.element(3, {0xFF, 0xFE, 0x01, 0x2C})})}));
    return out;
}

int write_table(const fs::path& dir) {
    fs::create_directories(dir);
    int files = 0;
    for (const auto& [name, bytes] : sound_files(dir)) {
        char label[160];
        spit(dir / (name + "-whole.mat"), bytes);
        ++files;
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            std::snprintf(label, sizeof label, "%s-cut-%04zu.mat", name.c_str(), n);
            spit(dir / label, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
            ++files;
        }
        // Each byte flipped in one bit (a different one from byte to byte)
        // and in its top bit.
        for (std::size_t at = 0; at < bytes.size(); ++at)
            for (int bit : {static_cast<int>(at % 7), 7}) {
                Bytes b = bytes;
                b[at] ^= static_cast<std::uint8_t>(1u << bit);
                std::snprintf(label, sizeof label, "%s-flip-%04zu-%d.mat", name.c_str(), at, bit);
                spit(dir / label, b);
                ++files;
            }
    }
    std::printf("%d files in %s\n", files, dir.string().c_str());
    return 0;
}

// ---- the reader's rules -----------------------------------------------------------

struct Rule {
    const char* name;
    Bytes bytes;
    const char* outcome;  // a part of the outcome line
    int variables = -1;   // how many it loads, when that matters
};

int check_rules(const fs::path& dir) {
    fs::create_directories(dir);
    const Writer le;
    const Rule rules[] = {
        // A logical is 0 or 1, however it is stored.
        {"logical_stored_as_0x80",
         le.file({le.var(cUINT8, fLOGICAL, {1, 4}, "m", {le.element(miUINT8, {0, 0x80, 2, 255})})}),
         "ok m logical 1x4 0 1 1 1 "},
        {"logical_stored_as_doubles",
         le.file({le.var(cDOUBLE, fLOGICAL, {1, 4}, "m", {le.doubles({0, 0.5, -3, NAN})})}), "ok m logical 1x4 0 1 1 1 "},
        // Text as UTF-8 is decoded, and must be valid UTF-8.
        {"utf8_text",
         le.file({le.var(cCHAR, 0, {1, 5}, "t",
                         {le.element(miUTF8, {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})})}),
         "ok t char 1x5 97 233 8364 55357 56832 "},
        {"utf8_invalid_byte", le.file({le.var(cCHAR, 0, {1, 2}, "t", {le.element(miUTF8, {'a', 0xC3, 0x28})})}),
         "error wavedenoise:fileError Unable to read MAT-file 'input.mat': the text of variable 't' is not valid UTF-8. "
         "File might be corrupt."},
        {"utf8_cut_sequence", le.file({le.var(cCHAR, 0, {1, 2}, "t", {le.element(miUTF8, {'a', 'b', 0xE2, 0x82})})}),
         "the text of variable 't' is not valid UTF-8"},
        {"utf8_overlong", le.file({le.var(cCHAR, 0, {1, 1}, "t", {le.element(miUTF8, {0xC0, 0xAF})})}),
         "the text of variable 't' is not valid UTF-8"},
        {"utf8_surrogate", le.file({le.var(cCHAR, 0, {1, 1}, "t", {le.element(miUTF8, {0xED, 0xA0, 0x80})})}),
         "the text of variable 't' is not valid UTF-8"},
        {"utf8_more_characters_than_declared",
         le.file({le.var(cCHAR, 0, {1, 2}, "t", {le.element(miUTF8, {'a', 'b', 'c'})})}),
         "variable 't' declares 1 x 2 characters but its UTF-8 text holds 3"},
        // The reserved bits of the array flags are ignored; complex and
        // logical contradict each other and anything but numbers.
        {"complex_with_reserved_flag_bits",
         le.file({le.var(cDOUBLE, fCOMPLEX | 0xF1, {1, 2}, "z", {le.doubles({1, 2}), le.doubles({3, 4})})}),
         "ok z double 1x2 complex 1 2 "},
        {"complex_and_logical",
         le.file({le.var(cDOUBLE, fCOMPLEX | fLOGICAL, {1, 2}, "z", {le.doubles({1, 2}), le.doubles({3, 4})})}),
         "variable 'z' is marked both complex and logical"},
        {"complex_uint8", le.file({le.var(cUINT8, fCOMPLEX, {1, 2}, "z", {le.element(miUINT8, {1, 2}), le.element(miUINT8, {3, 4})})}),
         "ok z double 1x2 complex 1 2 "},
        {"complex_char", le.file({le.var(cCHAR, fCOMPLEX, {1, 1}, "c", {le.units({'a'}), le.units({'b'})})}),
         "variable 'c' is marked complex, which a char array cannot be"},
        {"logical_char", le.file({le.var(cCHAR, fLOGICAL, {1, 1}, "c", {le.units({'a'})})}),
         "variable 'c' is marked logical, which a char array cannot be"},
        // An element count beyond what the file stores is damage, found
        // before any memory is taken; one the file does store but the memory
        // cannot hold is the host's out-of-memory error.
        {"count_beyond_the_file", le.file({le.var(cDOUBLE, 0, {300000000, 1}, "x", {le.doubles({1, 2, 3})})}),
         "error wavedenoise:fileError Unable to read MAT-file 'input.mat': variable 'x' declares 300000000 x 1 values "
         "(2400000000 bytes) but stores 24 bytes. File might be corrupt."},
        {"count_beyond_the_memory", le.file({compressed_zeros("x", 4096, 4096)}),
         "error wavedenoise:outOfMemory Variable 'x' in 'input.mat' is 4096 x 4096 and needs 128 MB of memory as "
         "doubles; 64 MB are available."},
        {"fewer_values_than_stored", le.file({le.var(cDOUBLE, 0, {1, 2}, "x", {le.doubles({1, 2, 3})})}),
         "variable 'x' declares 1 x 2 values (16 bytes) but stores 24 bytes"},
        // uint8 holds 0..255 whatever it is stored as.
        {"uint8_stored_as_doubles", le.file({le.var(cUINT8, 0, {1, 4}, "b", {le.doubles({-4, 2.5, 300, 7})})}),
         "ok b uint8 1x4 0 3 255 7 "},
        // A level-5 file holds variables only; of two of one name the first counts.
        {"element_that_is_not_a_variable", le.file({le.doubles({1})}),
         "the element at byte 128 is not a variable (its type is 9)"},
        {"two_of_one_name",
         le.file({le.var(cDOUBLE, 0, {1, 1}, "x", {le.doubles({1})}), le.var(cDOUBLE, 0, {1, 1}, "x", {le.doubles({2})})}),
         "ok x double 1x1 1 #", 1},
    };
    platform::set_memory_budget(std::uint64_t{64} << 20);
    int failed = 0;
    for (const Rule& r : rules) {
        const fs::path f = dir / (std::string(r.name) + ".mat");
        spit(f, r.bytes);
        spit("input.mat", r.bytes);
        const std::string got = outcome_of("input.mat");
        const bool holds = got.find(r.outcome) != std::string::npos &&
                           (r.variables < 0 || std::count(got.begin(), got.end(), ';') == r.variables);
        std::printf("%s %s: %s\n", holds ? "holds" : "FAILS", r.name, got.c_str());
        if (!holds) {
            std::printf("  expected: %s\n", r.outcome);
            ++failed;
        }
    }
    std::error_code ec;
    fs::remove("input.mat", ec);
    std::printf("%d of %zu rules hold\n", static_cast<int>(std::size(rules)) - failed, std::size(rules));
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc >= 3 && mode == "table") return write_table(argv[2]);
    if (argc >= 3 && mode == "read") return read_all(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);
    if (argc >= 3 && mode == "rules") return check_rules(argv[2]);
    std::fprintf(stderr, "usage: mat_outcomes table DIR | read DIR [SKIP] | rules DIR\n");
    return 2;
}
