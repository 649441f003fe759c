// The files a denoise run reads and writes, checked together before any
// work: no output may be an input, and no two outputs one file, by any name
// (a symbolic or hard link, "./", another spelling of the path).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace wd::cli {

// The file the library exchanges its noise sample through, in the working
// directory of each image.
inline constexpr const char* exchange_file_name = "minimiza2.mat";

struct PlannedPath {
    enum class Role {
        // inputs
        image,      // an input image
        reference,  // --reference
        library,    // the library file the workers load
        // outputs
        result,    // the result of an input image
        report,    // --report
        compare,   // --compare
        workdir,   // --workdir (a folder)
        exchange,  // the library's exchange file in a kept working directory
    };
    Role role;
    std::filesystem::path path;  // absolute
    std::string shown;           // as the user named it
    // image and result: the input's number, so a result can say "it"; result:
    // the input's name as shown.
    std::size_t owner = 0;
    std::string of;
};

// Whether a and b are one file: the same absolute path, or two names of one
// existing file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Empty when every output differs from every input and from every other
// output; else the first clash, said as the user named the files, with what
// to do: "--report 'c.png' would overwrite the reference 'c.png'; choose
// another file".
std::string path_clash(const std::vector<PlannedPath>& inputs, const std::vector<PlannedPath>& outputs);

}  // namespace wd::cli
