#pragma once

// Coefficient tables behind wd::wavelets::filters(); internal to this folder.

#include <span>
#include <string_view>

namespace wd::wavelets::detail {

// Scaling filter of an orthogonal wavelet in reconstruction order, sum sqrt(2).
struct OrthogonalEntry {
    std::string_view name;
    std::span<const double> scaling;
};

// Symmetric low-pass pair of a biorthogonal wavelet, without padding, each
// with sum sqrt(2).
struct BiorthogonalEntry {
    std::string_view name;  // "biorNr.Nd"
    std::span<const double> reconstruction;
    std::span<const double> decomposition;
};

std::span<const OrthogonalEntry> orthogonal_table();
std::span<const BiorthogonalEntry> biorthogonal_table();

}  // namespace wd::wavelets::detail
