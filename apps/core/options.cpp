// The options of a denoising run, checked the same way for every front end.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "wavedenoise/options.hpp"

namespace wavedenoise {

namespace {

std::string out_of_range(std::string_view count) {
    return std::string(count) + " levels is out of range; use " + std::to_string(min_levels) + " to " +
           std::to_string(max_levels) + " levels, auto or best";
}

// A whole number in the text, all of it (no sign, spaces or fraction).
enum class Whole { ok, not_a_number, too_large };
// The first character must be a digit, which refuses signs and leading spaces before from_chars
// runs. On too_large, v keeps the value it had.
Whole parse_whole(std::string_view text, unsigned long long& v) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return Whole::not_a_number;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Tested before ec, so an overlong run of digits followed by a letter is not_a_number and not
    // too_large.
    if (end != text.data() + text.size()) return Whole::not_a_number;
    return ec == std::errc() ? Whole::ok : Whole::too_large;
}

}  // namespace

// Both limits are allowed. Throwing here means no object built from a count can hold one outside
// them.
Levels::Levels(int count) : count_(count) {
    if (count < min_levels || count > max_levels) throw std::invalid_argument(out_of_range(std::to_string(count)));
}

// Gives the spellings parse_levels accepts, so the text can be parsed back.
std::string Levels::str() const { return is_best() ? "best" : is_automatic() ? "auto" : std::to_string(count_); }

Levels parse_levels(std::string_view text) {
    if (text == "auto") return Levels::automatic;
    if (text == "best") return Levels::best;
    unsigned long long v = 0;
    switch (parse_whole(text, v)) {
        case Whole::ok:
            // Compared at full width before the cast to int, where a number such as 4294967297
            // could otherwise wrap to 1.
            if (v >= static_cast<unsigned long long>(min_levels) && v <= static_cast<unsigned long long>(max_levels))
                return Levels(static_cast<int>(v));
            // A readable number outside the limits gets the same message as one too large to hold.
            [[fallthrough]];
        case Whole::too_large: throw std::invalid_argument(out_of_range(text));
        case Whole::not_a_number: break;
    }
    // A negative whole number such as -3 is reported as out of range instead of as not a number.
    // Only the parse result matters here; v is not used again.
    if (!text.empty() && text[0] == '-' && parse_whole(text.substr(1), v) != Whole::not_a_number)
        throw std::invalid_argument(out_of_range(text));
    throw std::invalid_argument("'" + std::string(text) +
                                "' is not a number of levels; use auto, best or a whole number from " +
                                std::to_string(min_levels) + " to " + std::to_string(max_levels));
}

std::uint32_t parse_seed(std::string_view text) {
    unsigned long long v = 0;
    // The limit is checked before the narrowing cast, which would turn 4294967296 into seed 0.
    if (parse_whole(text, v) != Whole::ok || v > 4294967295ULL)
        throw std::invalid_argument("'" + std::string(text) +
                                    "' is not a seed; use a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(v);
}

int parse_threads(std::string_view text) {
    unsigned long long v = 0;
    // Text must name an actual count: 0 is refused here, although check_options accepts it as the
    // default.
    if (parse_whole(text, v) != Whole::ok || v < 1 || v > 1024)
        throw std::invalid_argument("'" + std::string(text) + "' is not a number of threads; use 1 to 1024");
    return static_cast<int>(v);
}

std::string_view to_string(NoiseModel model) {
    switch (model) {
        case NoiseModel::gaussian: return "gaussian";
        case NoiseModel::poisson: return "poisson";
        case NoiseModel::poisson_gaussian: return "poisson-gaussian";
    }
    // Reached only for a value that is none of the three enumerators.
    return "gaussian";
}

NoiseModel parse_noise(std::string_view text) {
    // Matching against to_string keeps the accepted names and the printed ones the same; the match
    // is exact, case included.
    for (const NoiseModel m : {NoiseModel::gaussian, NoiseModel::poisson, NoiseModel::poisson_gaussian})
        if (text == to_string(m)) return m;
    if (text == "poisson_gaussian") return NoiseModel::poisson_gaussian;
    throw std::invalid_argument("'" + std::string(text) +
                                "' is not a noise model; use gaussian, poisson or poisson-gaussian");
}

namespace {

// Six significant digits at most, so 0.00001 reads 1e-05 and the longest result fits the buffer.
std::string number_text(double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%g", v);
    return t;
}

// Empty when v is a valid value of the parameter, else what is wrong.
std::string parameter_problem(std::string_view what, double v) {
    // Comes first so that the comparisons below never see NaN. An offset has no further limit and
    // may be negative.
    if (!std::isfinite(v)) return number_text(v) + " is not finite; give a finite number";
    if (what == "gain" && !(v > 0.0))
        return number_text(v) + " is not a gain; give a number above 0 (the data's units per counted photon)";
    if (what == "read_sigma" && v < 0.0) return number_text(v) + " is not a deviation; give a number of 0 or above";
    return {};
}

}  // namespace

double parse_parameter(std::string_view text, std::string_view what) {
    const std::string s(text);
    char* end = nullptr;
    // strtod needs a terminated string, hence the copy in s. It follows the C locale's decimal
    // point.
    const double v = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
    // strtod skips leading white space and stops at the first character it cannot use, so both "
    // 2.5" and "2.5x" have to be caught here. The cast matters because isspace is undefined for
    // negative char values.
    if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0])))
        throw std::invalid_argument("'" + s + "' is not a number; give the " + std::string(what) +
                                    " in the data's units (2.5, 1e3)");
    // Words such as inf and nan, and an overflowing 1e999, get through strtod and are refused here
    // as not finite.
    if (const std::string p = parameter_problem(what, v); !p.empty()) throw std::invalid_argument(p);
    return v;
}

// Throws at the first problem found, with the field's name in the message; options that were not
// set pass.
void check_options(const Options& options) {
    if (options.threads != 0 && (options.threads < 1 || options.threads > 1024))
        throw std::invalid_argument("threads: " + std::to_string(options.threads) +
                                    " is not a number of threads; use 1 to 1024, or 0 for the default");
    if (options.data_range && !(std::isfinite(*options.data_range) && *options.data_range > 0.0)) {
        char v[32];
        std::snprintf(v, sizeof v, "%g", *options.data_range);
        throw std::invalid_argument(std::string("data_range: ") + v +
                                    " is not a scale; give a finite number above 0 (255 for 8-bit data, 65535 for "
                                    "16-bit, 1.0 for floats on 0..1)");
    }
    // The names must match those parameter_problem compares with, or its gain and read_sigma
    // limits would not apply.
    const std::pair<const char*, const std::optional<double>*> parameters[] = {
        {"gain", &options.gain}, {"offset", &options.offset}, {"read_sigma", &options.read_sigma}};
    for (const auto& [name, value] : parameters) {
        if (!*value) continue;
        // The value is judged before the model, so a gain of -1 under gaussian is reported as a
        // bad gain first.
        if (const std::string p = parameter_problem(name, **value); !p.empty())
            throw std::invalid_argument(std::string(name) + ": " + p);
        if (options.noise == NoiseModel::gaussian)
            throw std::invalid_argument(std::string(name) +
                                        " is a parameter of the photon noise models; choose noise poisson or "
                                        "poisson-gaussian with it, or leave it out");
    }
    // The loop has already refused read_sigma under gaussian, which leaves poisson. Without this
    // check known_parameters would silently replace the given value with 0.
    if (options.read_sigma && options.noise == NoiseModel::poisson)
        throw std::invalid_argument(
            "read_sigma is a parameter of the poisson-gaussian noise model (poisson has no read-out noise); give "
            "noise poisson-gaussian with it");
}

}  // namespace wavedenoise
