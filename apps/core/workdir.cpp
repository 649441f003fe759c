#include "apps/core/workdir.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace wd::core {

namespace fs = std::filesystem;

fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal();
}

fs::path temp_root() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return absolute_path(t);
    return "/tmp";
}

fs::path make_private_directory(const fs::path& root, const std::string& prefix) {
    std::string pattern = (root / (prefix + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        const int e = errno;
        throw std::runtime_error("cannot create a working directory in '" + root.string() + "' (" +
                                 std::generic_category().message(e) + ")");
    }
    return fs::path(name.data());
}

void remove_tree(const fs::path& dir) noexcept {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

bool can_create_files_in(const fs::path& dir, std::string& why) {
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (!fs::exists(st)) {
        why = "it does not exist";
        return false;
    }
    if (!fs::is_directory(st)) {
        why = "it is not a folder";
        return false;
    }
    std::string pattern = (dir / ".wavedenoise-probe-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        why = std::generic_category().message(errno);
        return false;
    }
    ::close(fd);
    ::unlink(name.data());
    return true;
}

}  // namespace wd::core
