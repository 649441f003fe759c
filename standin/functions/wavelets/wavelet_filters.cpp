/*
 * Builds the four filters of a named wavelet from stored low-pass coefficients. The name is sought
 * among the orthogonal entries first, then by its suffix among the biorthogonal ones. Either way
 * the entry becomes two low-pass filters of equal length, from which the high-pass pair follows by
 * alternating signs. The rbio names have no table of their own and are derived from the matching
 * bior bank.
 */
#include "standin/functions/wavelets/wavelet_filters.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "standin/functions/wavelets/wavelet_filter_table.h"

namespace wd::wavelets {
namespace {

constexpr std::string_view kBiorPrefix = "bior";
constexpr std::string_view kRbioPrefix = "rbio";

std::vector<double> reversed(std::span<const double> f) { return {f.rbegin(), f.rend()}; }

// Both high-pass filters follow from the two low-pass ones.
FilterBank from_lowpass(std::vector<double> lo_d, std::vector<double> lo_r) {
    FilterBank bank;
    bank.hi_r.resize(lo_d.size());
    bank.hi_d.resize(lo_r.size());
    for (std::size_t k = 0; k < lo_d.size(); ++k) {
        bank.hi_r[k] = k % 2 == 0 ? lo_d[k] : -lo_d[k];
    }
    for (std::size_t k = 0; k < lo_r.size(); ++k) {
        bank.hi_d[k] = k % 2 == 0 ? -lo_r[k] : lo_r[k];
    }
    // Moved only now, because both loops above still read these vectors.
    bank.lo_d = std::move(lo_d);
    bank.lo_r = std::move(lo_r);
    return bank;
}

FilterBank orthogonal_bank(const detail::OrthogonalEntry& entry) {
    return from_lowpass(reversed(entry.scaling), {entry.scaling.begin(), entry.scaling.end()});
}

std::vector<double> padded(std::span<const double> f, std::size_t length) {
    std::vector<double> out(length, 0.0);
    // The length must not be below the filter's size, or the unsigned difference wraps. An odd
    // surplus goes behind: 3 coefficients in 6 places get one zero in front and two after.
    std::copy(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>((length - f.size()) / 2));
    return out;
}

FilterBank biorthogonal_bank(const detail::BiorthogonalEntry& entry) {
    std::size_t length = std::max(entry.reconstruction.size(), entry.decomposition.size());
    // Sizes 5 and 3 give a common length of 6.
    length += length % 2;
    return from_lowpass(reversed(padded(entry.decomposition, length)), padded(entry.reconstruction, length));
}

const detail::OrthogonalEntry* find_orthogonal(std::string_view name) {
    for (const auto& entry : detail::orthogonal_table()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// `order` is the "Nr.Nd" suffix of a bior/rbio name.
const detail::BiorthogonalEntry* find_biorthogonal(std::string_view order) {
    for (const auto& entry : detail::biorthogonal_table()) {
        // Every table name must be at least as long as the prefix, since substr throws when it
        // starts past the end.
        if (entry.name.substr(kBiorPrefix.size()) == order) return &entry;
    }
    return nullptr;
}

}  // namespace

std::optional<FilterBank> filters(std::string_view name) {
    if (name == "haar") name = "db1";
    if (const auto* entry = find_orthogonal(name)) return orthogonal_bank(*entry);
    if (name.starts_with(kBiorPrefix)) {
        if (const auto* entry = find_biorthogonal(name.substr(kBiorPrefix.size()))) {
            return biorthogonal_bank(*entry);
        }
    } else if (name.starts_with(kRbioPrefix)) {
        if (const auto* entry = find_biorthogonal(name.substr(kRbioPrefix.size()))) {
            const FilterBank bior = biorthogonal_bank(*entry);
            // Recomputing the high-pass filters equals swapping and reversing those of the bior
            // bank, because with an even length the reversal flips the alternating signs.
            return from_lowpass(reversed(bior.lo_r), reversed(bior.lo_d));
        }
    }
    return std::nullopt;
}

std::vector<std::string> known_names() {
    // The alias is listed by hand because filters() maps it to db1 before any lookup.
    std::vector<std::string> names{"haar"};
    for (const auto& entry : detail::orthogonal_table()) names.emplace_back(entry.name);
    for (const auto& entry : detail::biorthogonal_table()) names.emplace_back(entry.name);
    for (const auto& entry : detail::biorthogonal_table()) {
        names.push_back(std::string(kRbioPrefix) + std::string(entry.name.substr(kBiorPrefix.size())));
    }
    return names;
}

}  // namespace wd::wavelets
