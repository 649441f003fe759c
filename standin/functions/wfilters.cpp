// [LO_D, HI_D, LO_R, HI_R] = wfilters(NAME): the four filters of a wavelet,
// each a 1 x N row. wfilters(NAME, TYPE) gives two of them: 'd' LO_D, HI_D
// (decomposition), 'r' LO_R, HI_R (reconstruction), 'l' LO_D, LO_R (low-pass)
// and 'h' HI_D, HI_R (high-pass).
#include <optional>
#include <string>
#include <vector>

#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"
#include "standin/functions/wavelets/wavelet_filters.h"

namespace wd::functions {
namespace {

// Turns a wavelet name into filter rows for the caller. The gateway checks the argument counts,
// reads the optional TYPE, looks the name up through wavelets::filters and lists the wanted
// filters in output order. Bad input raises before a result array is created, and the rows are
// handed over together once they all exist.
constexpr const char* kName = "wfilters";
constexpr const char* kUsage = "[LO_D, HI_D, LO_R, HI_R] = wfilters(NAME) or [F1, F2] = wfilters(NAME, TYPE)";

const char* kFamilies =
    "haar, db1..db10, sym2..sym10, coif1..coif5, and biorNr.Nd or rbioNr.Nd with Nr.Nd one of "
    "1.1, 1.3, 1.5, 2.2, 2.4, 2.6, 2.8, 3.1, 3.3, 3.5, 3.7, 3.9, 4.4, 5.5, 6.8";

mxArray* row_of(const std::vector<double>& f) { return create_double(Shape(1, f.size()), f); }

}  // namespace

void wfilters(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts(kName, kUsage, nlhs, 4, nrhs, 1, 2);
    const std::string name = text_input(kName, prhs, 1, "NAME");
    char type = 0;  // none: all four
    if (nrhs >= 2) {
        const std::string t = text_input(kName, prhs, 2, "TYPE");
        // The whole text is compared, so 'dd', 'D' or an empty TYPE is refused and taking just the
        // first character below loses nothing.
        if (t != "d" && t != "r" && t != "l" && t != "h")
            raise(ErrorId::BadArgument, "wfilters: '" + t +
                                            "' is not a filter type; use 'd' (decomposition), "
                                            "'r' (reconstruction), 'l' (low-pass) or 'h' (high-pass).");
        type = t[0];
        // The limit of four given to check_counts fits a call without TYPE. With TYPE only two
        // filters are chosen, so a third output must be refused here or chosen[i] would run past
        // the end.
        if (nlhs > 2)
            raise(ErrorId::BadArgument,
                  "wfilters: too many output arguments; wfilters(NAME, '" + t + "') returns two filters.");
    }
    const std::optional<wavelets::FilterBank> bank = wavelets::filters(name);
    if (!bank)
        raise(ErrorId::BadArgument, "wfilters: unknown wavelet '" + name + "'. Use one of the families " + kFamilies +
                                        " (names in lower case, as in 'db4').");

    // These point into bank, which lives until the function returns; the order in each list is the
    // order of the outputs.
    std::vector<const std::vector<double>*> chosen;
    switch (type) {
        case 'd': chosen = {&bank->lo_d, &bank->hi_d}; break;
        case 'r': chosen = {&bank->lo_r, &bank->hi_r}; break;
        case 'l': chosen = {&bank->lo_d, &bank->lo_r}; break;
        case 'h': chosen = {&bank->hi_d, &bank->hi_r}; break;
        default: chosen = {&bank->lo_d, &bank->hi_d, &bank->lo_r, &bank->hi_r};
    }

    // A call with nlhs 0 still produces the first filter; nlhs 3 without TYPE gives LO_D, HI_D and
    // LO_R.
    const std::size_t wanted = static_cast<std::size_t>(nlhs > 1 ? nlhs : 1);
    std::vector<Held> results;
    for (std::size_t i = 0; i < wanted; ++i) results.emplace_back(row_of(*chosen[i]));
    hand_over(plhs, results);
}

}  // namespace wd::functions
