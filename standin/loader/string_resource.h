// Reading a library file's string-table resource straight from the file,
// without running any of its code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace wd {

struct StringResource {
    int type = 0, block = 0, language = 0;
    std::map<int, std::string> strings;  // string id -> text (UTF-8); empty ones included
};

// Throws HostError when the file has no readable resource.
StringResource read_string_resource(const std::filesystem::path& library_file);

}  // namespace wd
