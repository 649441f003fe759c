// The host's side of the Octave adapter: the loaded library, the conversion
// of neutral values into host arrays and back, and the call itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "apps/octave/core/value.h"

namespace wd {
class HostServices;
}

namespace wdoctave {

struct CallResult {
    std::optional<Failure> failure;
    std::vector<MaybeValue> outputs;  // max(nlhs, 1) entries; absent when not assigned
    std::vector<MaybeValue> globals;  // the globals' values after the call, in global_names() order
    // Arrays the call left in its context (freed when it ended), and the
    // change in the count of live arrays once they were: both 0 for a call
    // that cleans up after itself.
    std::size_t left_behind = 0;
    std::ptrdiff_t lost = 0;
};

// Loads the library on first use and installs the services it will use;
// later calls return at once. The library stays loaded for the life of the
// process.
std::optional<Failure> ensure_library(wd::HostServices& services) noexcept;

// Room for a copy of `values` doubles, an input or a result on its way
// between Octave and the host: held against the host's memory budget as the
// run-time holds its own allocations. Empty when it fits, else the host's
// out-of-memory failure.
std::optional<Failure> room_for(std::size_t values) noexcept;

// The names of the library's globals (empty before the library is loaded).
const std::vector<std::string>& global_names() noexcept;

// Calls a function of the library by name. The globals are bound to the
// values given for the duration of the call (absent: no value) and handed
// back afterwards, also when the call fails; between calls the host holds no
// array of its own.
CallResult call(const std::string& name, int nlhs, const std::vector<Value>& inputs,
                const std::vector<MaybeValue>& globals) noexcept;

}  // namespace wdoctave
