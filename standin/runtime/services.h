// What the host owns and each front end provides: the random generator and
// the reporting of warnings. The command-line host uses the defaults below;
// the Octave adapter forwards to Octave's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "standin/runtime/mersenne_twister.h"

namespace wd {

class HostServices {
public:
    virtual ~HostServices() = default;
    // Fills out[0..n) with independent uniform numbers in (0, 1).
    virtual void uniform(double* out, std::size_t n) = 0;
    virtual void warning(const std::string& identifier, const std::string& message) = 0;
};

// The generator's state in a freshly started host.
inline constexpr std::uint32_t fresh_seed = 5489u;

// The default host: a Mersenne Twister that starts from a fixed state, as a
// freshly started host session does; warnings go to stderr.
class DefaultServices : public HostServices {
public:
    DefaultServices();
    void uniform(double* out, std::size_t n) override;
    void warning(const std::string& identifier, const std::string& message) override;
    void seed(std::uint32_t s);

private:
    MersenneTwister gen_;
};

HostServices& services();

// The host's current folder: where the library's own files (its exchange
// file) are saved and loaded when their names are relative. Empty, the
// default, means the process's current directory. A front end sets it for
// the library it loaded instead of changing the process's directory, so the
// rest of the process is not affected.
const std::filesystem::path& current_folder();
void set_current_folder(std::filesystem::path folder);
// A relative file name taken in the host's current folder; an absolute one
// as it is.
std::filesystem::path in_current_folder(const std::filesystem::path& name);

// Sets the host's current folder for a scope and restores the previous one.
class CurrentFolderScope {
public:
    explicit CurrentFolderScope(std::filesystem::path folder);
    ~CurrentFolderScope();
    CurrentFolderScope(const CurrentFolderScope&) = delete;
    CurrentFolderScope& operator=(const CurrentFolderScope&) = delete;

private:
    std::filesystem::path previous_;
};
DefaultServices& default_services();
// Installs other services (null restores the default); returns the previous.
HostServices* set_services(HostServices* s);

}  // namespace wd
