#include "apps/cli/suggest.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace wd::cli {

namespace {

std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string w = folded(word);
    // A short option ("-x") is only ever a letter's case away.
    const std::size_t within = word.size() <= 2 ? 0 : std::max<std::size_t>(1, word.size() / 3);
    std::optional<std::string> best;
    std::pair<std::size_t, std::size_t> best_score{within + 1, 0};
    for (const std::string& c : candidates) {
        if (c == word) return std::nullopt;  // not a mistake
        const std::pair<std::size_t, std::size_t> score{edit_distance(w, folded(c)), edit_distance(word, c)};
        if (score.first > within || score >= best_score) continue;  // the first of equals stays
        best_score = score;
        best = c;
    }
    return best;
}

}  // namespace wd::cli
