// What the host owns and each front end provides: the random generator and
// the reporting of warnings. The command-line host uses the defaults below;
// the Octave adapter forwards to Octave's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace wd {

class HostServices {
public:
    virtual ~HostServices() = default;
    // Fills out[0..n) with independent uniform numbers in (0, 1).
    virtual void uniform(double* out, std::size_t n) = 0;
    virtual void warning(const std::string& identifier, const std::string& message) = 0;
};

// The default host: a Mersenne Twister that starts from a fixed state, as a
// freshly started host session does; warnings go to stderr.
class DefaultServices : public HostServices {
public:
    DefaultServices();
    void uniform(double* out, std::size_t n) override;
    void warning(const std::string& identifier, const std::string& message) override;
    void seed(std::uint32_t s);

private:
    std::mt19937 gen_;
};

HostServices& services();
DefaultServices& default_services();
// Installs other services (null restores the default); returns the previous.
HostServices* set_services(HostServices* s);

}  // namespace wd
