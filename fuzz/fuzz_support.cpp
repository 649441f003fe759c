/*
 * Prepares the process a fuzz target runs in and counts the host arrays an input leaves. The
 * directory is entered before inputs run, so relative file names land there. The leak check
 * recounts afterwards and aborts on any difference, fewer arrays included.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "standin/platform/platform.h"
#include "standin/runtime/context.h"

namespace wd::fuzz {

void enter_private_directory(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp fills in the X's in place, so chdir must come second to see the finished name.
    if (!::mkdtemp(pattern.data()) || ::chdir(pattern.c_str()) != 0) {
        std::perror("cannot make a working directory");
        std::abort();
    }
    // Far below libFuzzer's own limit (2 GB): a size the input asks for that
    // does not fit is an error of the run-time, not an exhausted process.
    platform::set_memory_budget(std::uint64_t{768} << 20);
}

namespace {
// Null until library() first runs; arrays_alive() tests it directly, so counting never triggers a
// load.
const LoadedLibrary* loaded = nullptr;
}  // namespace

const LoadedLibrary& library() {
    if (!loaded) loaded = new LoadedLibrary(default_library_file());
    return *loaded;
}

void write_file(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::size_t arrays_alive() {
    std::size_t n = live_arrays();
    if (!loaded) return n;
    // Each global holding a real array takes one off: 5 alive with both set gives 3. The n > 0
    // test stops the unsigned count wrapping.
    for (const char* g : {"vv", "DWT_Ext_Mode"})
        if (mxArray** slot = loaded->global(g); slot && *slot && !is_marker(*slot) && n > 0) --n;
    return n;
}

void expect_no_arrays_left(std::size_t before) {
    const std::size_t after = arrays_alive();
    if (after != before) {
        std::fprintf(stderr, "host arrays left behind: %zu before the input, %zu after\n", before, after);
        std::abort();
    }
}

}  // namespace wd::fuzz
