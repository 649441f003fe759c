// The tests' scratch space: a fresh folder of their own under the system's
// temporary folder, removed with everything in it afterwards, and the
// environment and current folder set for a scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace wd::test {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix = "wd-test-") {
        std::random_device seed;
        std::mt19937_64 gen((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            char name[17];
            std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(gen()));
            std::error_code ec;
            if (std::filesystem::create_directory(base / (prefix + name), ec)) path_ = base / (prefix + name);
        }
        if (path_.empty()) throw std::runtime_error("cannot make a scratch folder in " + base.string());
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~ScratchFolder() {
        std::error_code ec;
        // A test may leave a folder it made read-only.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// An environment variable set (or, with nullopt, unset) for a scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str())) before_ = v;
        put(value);
    }
    ~ScopedEnvironment() { put(before_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void put(const std::optional<std::string>& v) {
#ifdef _WIN32
        _putenv_s(name_.c_str(), v ? v->c_str() : "");
#else
        if (v) ::setenv(name_.c_str(), v->c_str(), 1);
        else ::unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> before_;
};

// The process's current folder for a scope.
class ScopedCurrentPath {
public:
    explicit ScopedCurrentPath(const std::filesystem::path& p) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(p);
    }
    ~ScopedCurrentPath() {
        std::error_code ec;
        std::filesystem::current_path(before_, ec);
    }
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

private:
    std::filesystem::path before_;
};

// A fixture whose every test gets a fresh scratch folder, root().
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override { scratch_.emplace(); }
    void TearDown() override { scratch_.reset(); }
    const std::filesystem::path& root() const { return scratch_->path(); }

private:
    std::optional<ScratchFolder> scratch_;
};

}  // namespace wd::test
