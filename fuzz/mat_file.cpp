// Arbitrary bytes as a MAT-file, read whole and by name as the host reads
// its inputs and the exchange file. Every input must end in arrays or a host
// error, with nothing read past what the file holds, no host array left
// behind, and values as the reader promises: a logical 0 or 1, a uint8 a
// whole number of 0..255, every array of the shape it declares.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"

using namespace wd;

namespace {

void expect_sound(const mxArray* a) {
    if (!a) return;
    if (a->cls == mxCELL_CLASS) {
        if (a->cells.size() != a->numel()) __builtin_trap();
        for (const mxArray* e : a->cells) expect_sound(e);
        return;
    }
    const std::size_t n = a->numel();
    const double* v = n ? a->widened_real() : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        if (a->cls == mxLOGICAL_CLASS && v[i] != 0 && v[i] != 1) __builtin_trap();
        if (a->cls == mxUINT8_CLASS && !(v[i] >= 0 && v[i] <= 255 && v[i] == std::floor(v[i]))) __builtin_trap();
    }
    if (a->complex() && a->cls != mxDOUBLE_CLASS) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_private_directory("wd-fuzz-mat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t before = fuzz::arrays_alive();
    fuzz::write_file("input.mat", data, size);
    try {
        for (auto& [name, a] : load_mat("input.mat")) {
            expect_sound(a);
            destroy(a);
        }
    } catch (const HostError&) {}
    try {
        for (mxArray* a : load_mat_named("input.mat", {"vv", "s1", "in1", "x"})) {
            expect_sound(a);
            destroy(a);
        }
    } catch (const HostError&) {}
    fuzz::expect_no_arrays_left(before);
    return 0;
}
