// The host functions the library calls by name, registered with the host.
#pragma once

namespace wd {

// Registers padarray, angle, imhist, conv, wkeep, fmincon, wfilters and
// errargn (once; later calls do nothing).
void register_host_functions();

}  // namespace wd
