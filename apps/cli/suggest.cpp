#include "apps/cli/suggest.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <tuple>

namespace wd::cli {

namespace {

std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: a swap of neighbours looks two rows back.
    std::vector<std::size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
    std::iota(above.begin(), above.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, above);
        std::swap(above, row);
    }
    return above[b.size()];
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string w = folded(word);
    // A short option ("-x") is only ever a letter's case away.
    const std::size_t within = word.size() <= 2 ? 0 : std::max<std::size_t>(1, word.size() / 3);
    std::string letters = w;
    std::sort(letters.begin(), letters.end());
    std::optional<std::string> best;
    // Case ignored, case counted, and then the same letters in another
    // order before others ("pgn" is "png" rather than "pgm").
    std::tuple<std::size_t, std::size_t, bool> best_score{within + 1, 0, false};
    for (const std::string& c : candidates) {
        if (c == word) return std::nullopt;  // not a mistake
        std::string theirs = folded(c);
        std::sort(theirs.begin(), theirs.end());
        const std::tuple<std::size_t, std::size_t, bool> score{edit_distance(w, folded(c)), edit_distance(word, c),
                                                               theirs != letters};
        if (std::get<0>(score) > within || score >= best_score) continue;  // the first of equals stays
        best_score = score;
        best = c;
    }
    return best;
}

}  // namespace wd::cli
