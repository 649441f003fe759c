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
//   mat_outcomes damaged DIR    writes the table and reads every file of it,
//                               checking that what loads holds values as the
//                               reader promises (a logical 0 or 1, a uint8 a
//                               whole number of 0..255); prints the counts,
//                               exits 1 when one does not
//
// A file is read as "input.mat" in the current folder (for rules and damaged,
// DIR, which gets the files in DIR/files), so that messages name the same
// file in every build. Outcome lines:
//   NAME ok VAR CLASS DIMS [complex] VALUES ; VAR ...
//   NAME error IDENTIFIER MESSAGE
// where VALUES are the first few values and a hash of the bits of all of them.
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
#include "tests/windows/mat_samples.h"

namespace fs = std::filesystem;
using namespace wd;
using namespace wd::mat_samples;

namespace {

void spit(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- outcomes ---------------------------------------------------------------

// Non-finite values spelt here, not by the C library: the two builds' libraries
// spell a NaN with its sign bit set differently ("-nan" and "nan"), and the
// hash of the bits already tells the values apart.
std::string number(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Whether a loaded array holds what the reader promises.
bool sound(const mxArray* a) {
    if (!a) return true;
    if (a->cls == mxCELL_CLASS) return std::all_of(a->cells.begin(), a->cells.end(), sound);
    if (a->complex() && a->cls != mxDOUBLE_CLASS) return false;
    const std::size_t n = a->numel();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = a->widened_real()[i];
        if (a->cls == mxLOGICAL_CLASS && v != 0 && v != 1) return false;
        if (a->cls == mxUINT8_CLASS && !(v >= 0 && v <= 255 && v == std::floor(v))) return false;
    }
    return true;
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
    if (n) mix(a->widened_real());
    if (a->complex()) {
        out += " complex";
        if (n) mix(a->imag_data());
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 6); ++i) out += " " + number(a->widened_real()[i]);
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
        for (const auto& [name, a] : vars)
            if (!sound(a)) out = "unsound";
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

int read_all(const fs::path& dir, std::size_t skip, bool counts_only = false) {
    // The same budget in every build, so that messages about memory read the same.
    platform::set_memory_budget(std::uint64_t{256} << 20);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::size_t read = 0, refused = 0, unsound = 0;
    for (const fs::path& f : files) {
        const Bytes b = slurp(f);
        spit("input.mat", b.size() > skip ? Bytes(b.begin() + static_cast<std::ptrdiff_t>(skip), b.end()) : Bytes{});
        const std::string outcome = outcome_of("input.mat");
        (outcome.rfind("ok", 0) == 0 ? read : outcome.rfind("error", 0) == 0 ? refused : unsound)++;
        if (!counts_only || outcome.rfind("unsound", 0) == 0)
            std::printf("%s %s\n", f.filename().string().c_str(), outcome.c_str());
    }
    std::error_code ec;
    fs::remove("input.mat", ec);
    if (counts_only)
        std::printf("%zu files: %zu read, %zu refused, %zu unsound\n", files.size(), read, refused, unsound);
    return unsound ? 1 : 0;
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
         le.file({le.var(cDOUBLE, fLOGICAL, {1, 4}, "m", {le.doubles({0, 0.5, -3, NAN})})}),
         "ok m logical 1x4 0 1 1 1 "},
        // A NaN keeps its sign bit, and reads the same on both builds.
        {"nan_with_its_sign",
         le.file({le.var(cDOUBLE, 0, {1, 3}, "v", {le.doubles({std::copysign(NAN, -1.0), NAN, -INFINITY})})}),
         "ok v double 1x3 -nan nan -inf "},
        // Text as UTF-8 is decoded, and must be valid UTF-8.
        {"utf8_text",
         le.file({le.var(cCHAR, 0, {1, 5}, "t",
                         {le.element(miUTF8, {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})})}),
         "ok t char 1x5 97 233 8364 55357 56832 "},
        {"utf8_invalid_byte", le.file({le.var(cCHAR, 0, {1, 2}, "t", {le.element(miUTF8, {'a', 0xC3, 0x28})})}),
         "error wavedenoise:fileError Unable to read MAT-file 'input.mat': the text of variable 't' is not valid "
         "UTF-8. "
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
        {"complex_uint8",
         le.file({le.var(cUINT8, fCOMPLEX, {1, 2}, "z", {le.element(miUINT8, {1, 2}), le.element(miUINT8, {3, 4})})}),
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
        // A header of level 7.3 in front of no HDF5 data is no MAT-file.
        {"level73_without_hdf5",
         [&] {
             Bytes b = le.file({le.var(cDOUBLE, 0, {1, 1}, "x", {le.doubles({1})})});
             b[125] = 0x02, b[124] = 0x00;
             b.resize(1100, 0);
             return b;
         }(),
         "error wavedenoise:fileError Unable to read file 'input.mat': not a MAT-file (level 5 or 7.3)."},
        {"two_of_one_name",
         le.file(
             {le.var(cDOUBLE, 0, {1, 1}, "x", {le.doubles({1})}), le.var(cDOUBLE, 0, {1, 1}, "x", {le.doubles({2})})}),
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
    if (argc >= 3 && (mode == "rules" || mode == "damaged")) {
        // In a folder of their own: the file read is input.mat there.
        fs::create_directories(argv[2]);
        fs::current_path(argv[2]);
        if (mode == "rules") return check_rules("files");
        return write_table("files") || read_all("files", 0, true);
    }
    std::fprintf(stderr, "usage: mat_outcomes table DIR | read DIR [SKIP] | rules DIR | damaged DIR\n");
    return 2;
}
