// The host functions the library calls by name, registered with the host.
#pragma once

#include <cstdint>

namespace wd {

// Registers padarray, angle, imhist, conv, wkeep, fmincon, wfilters and
// errargn, each unless a function of that name is registered already: calling
// it again changes nothing.
void register_host_functions();

// Objective evaluations made by fmincon since the process started or the
// last reset, over all its calls.
std::uint64_t fmincon_evaluations();
void reset_fmincon_evaluations();

}  // namespace wd
