// The exchange file as an input: arbitrary bytes as "minimiza2.mat", then
// `rayfit` evaluated on it as the optimiser evaluates it during a fit. Every
// input must end in a result or a host error, with nothing read past what
// the file holds and no host array left behind.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"

using namespace wd;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_private_directory("wd-fuzz-exchange");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const LoadedLibrary& lib = fuzz::library();
    const std::size_t before = fuzz::arrays_alive();
    fuzz::write_file("minimiza2.mat", data, size);
    {
        Owned x2 = hold(create_scalar(0.04)), w = hold(create_scalar(0.5));
        mxArray* in[2] = {x2.get(), w.get()};
        mxArray* out[1] = {nullptr};
        const CallOutcome o = lib.try_call("rayfit", 1, out, 2, in);
        Owned y = hold(out[0]);
        if (o.ok && (!y || is_marker(y.get()))) __builtin_trap();  // success must come with a value
    }
    fuzz::expect_no_arrays_left(before);
    return 0;
}
