// wavedenoise.exe: the Windows host program of the library, with the call and
// info commands of the command-line tool.
//
//   wavedenoise [--library FILE] info
//   wavedenoise [--library FILE] call NAME [--nargout K] IN.mat OUT.mat
//
// info loads the library with the system loader, finds "_mexLibrary" by name
// and by ordinal 1, reads the record as nine 32-bit fields and the strings of
// its string table through the resource API. call calls one function by name
// with the variables in1, in2, ... of IN.mat and writes out1..outK to OUT.mat.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "host/library_record.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"

static_assert(sizeof(void*) == 4, "the Windows host reads the record of a 32-bit library");
// The host's own view of the record and its rows: 32-bit fields, no padding.
static_assert(sizeof(mexLibraryRecord) == 9 * 4 && sizeof(mexFunctionRow) == 5 * 4 && sizeof(mexGlobalRow) == 2 * 4 &&
                  sizeof(mexInitTermRow) == 2 * 4 && sizeof(mexLocalFunctionTable) == 2 * 4,
              "the record's rows are 32-bit fields");

namespace {

using wd::ErrorId;
using wd::raise;

constexpr const char* usage =
    "usage: wavedenoise [--library FILE] info\n"
    "       wavedenoise [--library FILE] call NAME [--nargout K] IN.mat OUT.mat\n";

int command_line_error(const std::string& what) {
    std::fprintf(stderr, "wavedenoise: error: %s\n%s", what.c_str(), usage);
    return 2;
}

// A word of the loaded image, read as the 32-bit host sees it.
std::uint32_t word(std::uint32_t address, std::size_t index = 0) {
    std::uint32_t w;
    std::memcpy(&w, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address) + 4 * index), 4);
    return w;
}
const char* text_at(std::uint32_t address) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address));
}

int info(const std::filesystem::path& file) {
    // The record through the loader, which also runs the initializers and
    // reports a file it cannot load; its fields are read below as raw 32-bit
    // words.
    wd::LoadedLibrary lib(file);
    HMODULE h = LoadLibraryW(file.c_str());
    if (!h) raise(ErrorId::FileError, "Unable to load library '" + file.string() + "'.");
    struct Unload {
        HMODULE h;
        ~Unload() { FreeLibrary(h); }
    } unload{h};
    FARPROC by_name = GetProcAddress(h, "_mexLibrary");
    FARPROC by_ordinal = GetProcAddress(h, MAKEINTRESOURCEA(1));
    if (!by_name) raise(ErrorId::FileError, "'" + file.string() + "' has no export named \"_mexLibrary\".");
    if (by_name != by_ordinal)
        raise(ErrorId::FileError, "'" + file.string() + "': ordinal 1 is not the export \"_mexLibrary\".");
    std::printf("library: %s\n", file.string().c_str());
    std::printf("entry point: \"_mexLibrary\", ordinal 1\n");

    const auto record = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&lib.record()));
    const auto entry = reinterpret_cast<const void* (*)()>(reinterpret_cast<void*>(by_name));
    if (reinterpret_cast<std::uintptr_t>(entry()) != record)
        raise(ErrorId::FileError, "'" + file.string() + "' returned a different record on a second call.");
    std::uint32_t f[9];
    for (std::size_t i = 0; i < 9; ++i) f[i] = word(record, i);
    std::printf("record: 9 fields of 32 bits:");
    for (std::size_t i = 0; i < 9; ++i)  // counts, each followed by the address of its table
        std::printf(" %s", i % 2 == 0 && i ? (f[i] ? "address" : "null") : std::to_string(f[i]).c_str());
    std::printf("\n");
    std::printf("record version: %u\n", f[0]);
    std::printf("functions: %u\n", f[1]);
    std::printf("  %-14s %10s %11s %s\n", "name", "max inputs", "max outputs", "local functions");
    for (std::uint32_t i = 0; i < f[1]; ++i) {
        const std::uint32_t row = f[2] + 20 * i;  // name, gateway, inputs, outputs, local table
        const std::uint32_t local = word(row, 4);
        std::printf("  %-14s %10u %11u %u %u%s\n", text_at(word(row, 0)), word(row, 2), word(row, 3), word(local, 0),
                    word(local, 1), word(row, 1) ? "" : " (no gateway)");
    }
    std::printf("globals: %u\n", f[3]);
    for (std::uint32_t i = 0; i < f[3]; ++i) std::printf("  %s\n", text_at(word(f[4] + 8 * i, 0)));
    std::printf("paths: %u%s\n", f[5], f[6] ? "" : " (null list)");
    std::uint32_t pairs = 0;
    for (std::uint32_t i = 0; i < f[7]; ++i)
        if (word(f[8] + 8 * i, 0) && word(f[8] + 8 * i, 1)) ++pairs;
    std::printf("initialize/terminate pairs: %u (%u with both routines)\n", f[7], pairs);

    const wd::StringResource s = lib.strings();
    std::printf("string resource: type %d, block %d, language %d\n", s.type, s.block, s.language);
    int empty = 0;
    for (const auto& [id, text] : s.strings)
        if (text.empty()) ++empty;
    for (int id : {100, 101}) {
        auto it = s.strings.find(id);
        std::printf("  string %d: \"%s\"\n", id, it == s.strings.end() ? "" : it->second.c_str());
    }
    std::printf("  empty strings: %d of %zu\n", empty, s.strings.size());
    return 0;
}

// The inputs in1, in2, ... in order, up to the first number missing.
std::vector<wd::Owned> read_inputs(const std::string& file) {
    std::vector<wd::Owned> in;
    for (mxArray* a : wd::numbered_variables(wd::load_mat(file), "in")) in.emplace_back(a);
    return in;
}

int call(const std::filesystem::path& file, const std::string& name, int nargout, const std::string& in_file,
         const std::string& out_file) {
    wd::LoadedLibrary lib(file);
    std::vector<wd::Owned> in = read_inputs(in_file);
    std::vector<mxArray*> args;
    for (auto& a : in) args.push_back(a.get());
    std::vector<mxArray*> out(static_cast<std::size_t>(std::max(nargout, 1)), nullptr);
    lib.call(name, nargout, out.data(), static_cast<int>(args.size()), args.data());
    std::vector<wd::Owned> results;
    for (mxArray* a : out) results.emplace_back(a);
    std::vector<std::pair<std::string, const mxArray*>> vars;
    for (std::size_t k = 0; k < results.size(); ++k) {
        const mxArray* a = results[k].get();
        if (!a || wd::is_marker(a)) continue;  // unassigned: reported by the library
        vars.emplace_back("out" + std::to_string(k + 1), a);
    }
    wd::save_mat(out_file, vars);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path library = wd::default_library_file();
    if (args.size() >= 2 && args[0] == "--library") {
        library = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return command_line_error("a command is required: info or call");
    try {
        if (args[0] == "info") {
            if (args.size() != 1) return command_line_error("info takes no arguments");
            return info(library);
        }
        if (args[0] == "call") {
            int nargout = 1;
            std::vector<std::string> rest;
            for (std::size_t i = 1; i < args.size(); ++i) {
                if (args[i] == "--nargout") {
                    if (i + 1 >= args.size()) return command_line_error("--nargout needs a number");
                    const std::string& v = args[++i];
                    if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos ||
                        std::stoi(v) > 64)
                        return command_line_error("--nargout: " + v + " is not a number from 0 to 64");
                    nargout = std::stoi(v);
                } else {
                    rest.push_back(args[i]);
                }
            }
            if (rest.size() != 3) return command_line_error("call needs NAME IN.mat OUT.mat");
            return call(library, rest[0], nargout, rest[1], rest[2]);
        }
        return command_line_error("unknown command '" + args[0] + "'");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wavedenoise: error: %s\n", e.what());
        return 1;
    }
}
