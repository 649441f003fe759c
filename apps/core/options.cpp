// The options of a denoising run, checked the same way for every front end.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "wavedenoise/options.hpp"

namespace wavedenoise {

namespace {

std::string out_of_range(std::string_view count) {
    return std::string(count) + " levels is out of range; use " + std::to_string(min_levels) + " to " +
           std::to_string(max_levels) + " levels, auto or best";
}

// A whole number in the text, all of it (no sign, spaces or fraction).
enum class Whole { ok, not_a_number, too_large };
Whole parse_whole(std::string_view text, unsigned long long& v) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return Whole::not_a_number;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (end != text.data() + text.size()) return Whole::not_a_number;
    return ec == std::errc() ? Whole::ok : Whole::too_large;
}

}  // namespace

Levels::Levels(int count) : count_(count) {
    if (count < min_levels || count > max_levels) throw std::invalid_argument(out_of_range(std::to_string(count)));
}

std::string Levels::str() const { return is_best() ? "best" : is_automatic() ? "auto" : std::to_string(count_); }

Levels parse_levels(std::string_view text) {
    if (text == "auto") return Levels::automatic;
    if (text == "best") return Levels::best;
    unsigned long long v = 0;
    switch (parse_whole(text, v)) {
        case Whole::ok:
            if (v >= static_cast<unsigned long long>(min_levels) && v <= static_cast<unsigned long long>(max_levels))
                return Levels(static_cast<int>(v));
            [[fallthrough]];
        case Whole::too_large: throw std::invalid_argument(out_of_range(text));
        case Whole::not_a_number: break;
    }
    if (!text.empty() && text[0] == '-' && parse_whole(text.substr(1), v) != Whole::not_a_number)
        throw std::invalid_argument(out_of_range(text));
    throw std::invalid_argument("'" + std::string(text) +
                                "' is not a number of levels; use auto, best or a whole number from " +
                                std::to_string(min_levels) + " to " + std::to_string(max_levels));
}

std::uint32_t parse_seed(std::string_view text) {
    unsigned long long v = 0;
    if (parse_whole(text, v) != Whole::ok || v > 4294967295ULL)
        throw std::invalid_argument("'" + std::string(text) +
                                    "' is not a seed; use a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(v);
}

int parse_threads(std::string_view text) {
    unsigned long long v = 0;
    if (parse_whole(text, v) != Whole::ok || v < 1 || v > 1024)
        throw std::invalid_argument("'" + std::string(text) + "' is not a number of threads; use 1 to 1024");
    return static_cast<int>(v);
}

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
}

}  // namespace wavedenoise
