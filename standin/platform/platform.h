// The few calls of the stand-in host that differ between platforms, each
// behind one small function: POSIX and Windows versions in platform.cpp.
#pragma once

#include <filesystem>
#include <system_error>

namespace wd::platform {

// Renames from over to, replacing a file that exists there, in one step.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// The file of the running program; empty when the system cannot tell.
std::filesystem::path program_file();

// The file of the loaded module (program or library) that holds address;
// empty when the system cannot tell.
std::filesystem::path module_file(const void* address);

}  // namespace wd::platform
