#pragma once

// Filter banks of the built-in wavelet families, laid out as the common
// wavelet toolboxes do (wfilters: dec_lo, dec_hi, rec_lo, rec_hi).
//
// Families: "haar" (= "db1"), "db1".."db10", "sym2".."sym10",
// "coif1".."coif5", and "biorNr.Nd" / "rbioNr.Nd" for Nr.Nd in 1.1, 1.3,
// 1.5, 2.2, 2.4, 2.6, 2.8, 3.1, 3.3, 3.5, 3.7, 3.9, 4.4, 5.5, 6.8.
// Names are matched exactly (lower case, no spaces).
//
// Layout, for every family:
//   hi_r(k) = (-1)^k     lo_d(k)
//   hi_d(k) = (-1)^(k+1) lo_r(k)
// All four filters have the same even length; lo_d and lo_r sum to sqrt(2),
// hi_d and hi_r to 0.
//
// Orthogonal (haar, db, sym, coif): lo_r is the scaling filter, lo_d its
// reverse, so hi_d is the reverse of hi_r.
//
// biorNr.Nd: lo_r is the symmetric reconstruction low-pass, lo_d the
// symmetric decomposition low-pass. Both are zero-padded to the larger
// length rounded up to even, with floor(pad/2) zeros in front and the rest
// behind, and lo_d is then reversed (which moves an odd-length filter one
// place to the right). The double-shift biorthogonality
//   sum_n lo_r(n) lo_d(L-1-n-2m) = delta(m)
// holds with this alignment.
//
// rbioNr.Nd: biorNr.Nd with decomposition and reconstruction swapped, each
// filter reversed: lo_d = rev(bior lo_r), lo_r = rev(bior lo_d),
// hi_d = rev(bior hi_r), hi_r = rev(bior hi_d).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wd::wavelets {

struct FilterBank {
    std::vector<double> lo_d;  // decomposition low-pass
    std::vector<double> hi_d;  // decomposition high-pass
    std::vector<double> lo_r;  // reconstruction low-pass
    std::vector<double> hi_r;  // reconstruction high-pass
};

// The filter bank of the wavelet `name`, or nullopt for an unknown name.
std::optional<FilterBank> filters(std::string_view name);

// Every name filters() accepts, family by family in increasing order.
std::vector<std::string> known_names();

}  // namespace wd::wavelets
