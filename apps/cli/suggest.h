// "Did you mean": the known word closest to a mistyped one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wd::cli {

// Edit distance: the fewest insertions, deletions, substitutions and swaps
// of neighbouring letters that turn a into b (each letter edited once).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to `word` by edit distance, case ignored first (so
// that -n finds -N) and then counted, the first of equals; none unless it is
// within a third of the word's length (at least one edit; only case for a
// word of two letters such as a short option).
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace wd::cli
