/*
 * Checks the filter banks that filters() returns, mostly through identities the coefficients must
 * satisfy and not against stored tables. Three parameterised suites run once per name: one over
 * known_names(), the others over the subsets that names_where() picks by name prefix. Each test
 * fetches a bank with bank_of(), reduces its filters with helpers such as sum, correlation,
 * trimmed or relative_moment, and compares the result with a tolerance, or exactly where one
 * filter should be a copy or sign flip of another. Closed forms and published decimals at the end
 * pin the actual coefficients, since a reversed filter can satisfy many of the identities too.
 */
#include "standin/functions/wavelets/wavelet_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using wd::wavelets::FilterBank;
using wd::wavelets::filters;
using wd::wavelets::known_names;

// The gain of a low-pass filter for a constant signal. With this sum, rather than 1, an orthogonal
// low-pass filter also has unit energy, which the correlation tests rely on.
const double kSqrt2 = std::sqrt(2.0);

// Coefficients are rounded to the nearest double, so identities hold to a
// few units in the last place; a table carrying only 12 digits fails these.
constexpr double kTol = 1e-14;

// A missing bank is recorded as a failure here and an empty one is returned, so callers need no
// check of their own. ADD_FAILURE is used because the fatal ASSERT macros only compile in
// functions returning void.
FilterBank bank_of(std::string_view name) {
    auto bank = filters(name);
    if (!bank) ADD_FAILURE() << "no filters for " << name;
    return bank.value_or(FilterBank{});
}

// Tap k moves to L-1-k. The braces select the iterator-range constructor, because reverse
// iterators do not convert to double.
std::vector<double> reversed(const std::vector<double>& f) { return {f.rbegin(), f.rend()}; }

double sum(const std::vector<double>& f) {
    double s = 0.0;
    for (double v : f) s += v;
    return s;
}

// sum_n a(n) b(n + shift), zero outside either filter.
double correlation(const std::vector<double>& a, const std::vector<double>& b, long shift) {
    double s = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        // Signed arithmetic lets a negative shift give a negative j, which the next line drops.
        // With two filters of length 2 and shift 2, j starts at 2, so no term is added and the
        // result is exactly 0.
        const long j = static_cast<long>(n) + shift;
        if (j >= 0 && j < static_cast<long>(b.size())) s += a[n] * b[static_cast<std::size_t>(j)];
    }
    return s;
}

// A padded filter without its leading and trailing zeros.
std::vector<double> trimmed(const std::vector<double>& f) {
    auto first = std::find_if(f.begin(), f.end(), [](double v) { return v != 0.0; });
    // base() turns the reverse iterator into one past the last nonzero tap, so {0, 1, 2, 0} gives
    // the range from index 1 up to 3, that is {1, 2}. Zeros between nonzero taps stay.
    auto last = std::find_if(f.rbegin(), f.rend(), [](double v) { return v != 0.0; }).base();
    // For an all-zero filter first is the end and last is the beginning, so the comparison is
    // false and the result is empty instead of an invalid range.
    return first < last ? std::vector<double>(first, last) : std::vector<double>{};
}

// The split goes by name and not by coefficients: bior1.1 has the same filters as db1, yet it is
// counted as biorthogonal.
bool is_orthogonal(std::string_view name) {
    return name == "haar" || name.starts_with("db") || name.starts_with("sym") || name.starts_with("coif");
}

bool is_biorthogonal(std::string_view name) { return name.starts_with("bior") || name.starts_with("rbio"); }

// Keeps the order of known_names(). The result feeds the suite instantiations near the end of the
// file.
std::vector<std::string> names_where(bool (*keep)(std::string_view)) {
    std::vector<std::string> out;
    for (const auto& name : known_names()) {
        if (keep(name)) out.push_back(name);
    }
    return out;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
    std::string s = info.param;
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

// The order counts: the test of known_names() compares whole lists, with these orders appended
// first for bior and then for rbio.
const std::vector<std::string> kBiorOrders = {"1.1", "1.3", "1.5", "2.2", "2.4", "2.6", "2.8", "3.1",
                                              "3.3", "3.5", "3.7", "3.9", "4.4", "5.5", "6.8"};

// ---------------------------------------------------------------- names

TEST(WaveletNames, KnownNamesAreTheBuiltInFamilies) {
    // Compared as an ordered list of 1 + 10 + 9 + 5 + 15 + 15 = 55 names, so a new, missing or
    // moved name fails. The sym family starts at 2, and sym1 is among the names that must be
    // refused below.
    std::vector<std::string> expected{"haar"};
    for (int n = 1; n <= 10; ++n) expected.push_back("db" + std::to_string(n));
    for (int n = 2; n <= 10; ++n) expected.push_back("sym" + std::to_string(n));
    for (int n = 1; n <= 5; ++n) expected.push_back("coif" + std::to_string(n));
    for (const auto& order : kBiorOrders) expected.push_back("bior" + order);
    for (const auto& order : kBiorOrders) expected.push_back("rbio" + order);
    EXPECT_EQ(known_names(), expected);
    for (const auto& name : expected) EXPECT_TRUE(filters(name).has_value()) << name;
}

TEST(WaveletNames, UnknownNamesGiveNothing) {
    // Near misses of valid names: numbers just outside a family's range, a leading zero, a missing
    // or extra dot, a doubled prefix, different case and stray spaces. They catch a parser that
    // accepts a valid beginning and ignores the rest.
    for (std::string_view name :
         {"",       "db0",      "db11",        "db",          "db01",        "sym1",    "sym11",
          "coif0",  "coif6",    "bior",        "rbio",        "bior2.3",     "bior4.2", "rbio7.7",
          "bior22", "bior.2.2", "biorbior2.2", "rbiobior2.2", "biorrbio2.2", "haar1",   "Haar",
          "DB2",    " db2",     "db2 ",        "dmey",        "meyr",        "mexh"}) {
        EXPECT_FALSE(filters(name).has_value()) << '"' << name << '"';
    }
    // The explicit length 4 keeps the NUL inside the view. A lookup that treated the name as a C
    // string would stop there and find db2.
    EXPECT_FALSE(filters(std::string_view("db2\0", 4)).has_value());
}

TEST(WaveletNames, AliasesGiveTheSameBank) {
    const struct {
        const char* a;
        const char* b;
    } cases[] = {{"haar", "db1"}, {"db1", "bior1.1"}, {"db1", "rbio1.1"}, {"db2", "sym2"}, {"db3", "sym3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const FilterBank a = bank_of(c.a);
        const FilterBank b = bank_of(c.b);
        // Fatal, because the loop indexes both banks by the length of the first.
        ASSERT_EQ(a.lo_d.size(), b.lo_d.size());
        for (std::size_t k = 0; k < a.lo_d.size(); ++k) {
            EXPECT_NEAR(a.lo_d[k], b.lo_d[k], kTol);
            EXPECT_NEAR(a.hi_d[k], b.hi_d[k], kTol);
            EXPECT_NEAR(a.lo_r[k], b.lo_r[k], kTol);
            EXPECT_NEAR(a.hi_r[k], b.hi_r[k], kTol);
        }
    }
}

// ---------------------------------------------------------------- every wavelet

class EveryWavelet : public testing::TestWithParam<std::string> {};

TEST_P(EveryWavelet, FourFiltersOfOneEvenLength) {
    const FilterBank f = bank_of(GetParam());
    const std::size_t n = f.lo_d.size();
    EXPECT_GE(n, 2u);
    // The shifts by two and the alternating signs in the tests below work out only for an even
    // length.
    EXPECT_EQ(n % 2, 0u);
    EXPECT_EQ(f.hi_d.size(), n);
    EXPECT_EQ(f.lo_r.size(), n);
    EXPECT_EQ(f.hi_r.size(), n);
    for (const auto* filter : {&f.lo_d, &f.hi_d, &f.lo_r, &f.hi_r}) {
        for (double v : *filter) EXPECT_TRUE(std::isfinite(v));
    }
    // Zero-padded only up to the longer low-pass, rounded up to even.
    const std::size_t longest = std::max(trimmed(f.lo_d).size(), trimmed(f.lo_r).size());
    // For bior2.2 the trimmed low-pass filters have 5 and 3 taps, so longest is 5 and the padded
    // length must be 5 + 1 = 6. For haar both have 2 and nothing is added.
    EXPECT_EQ(n, longest + longest % 2);
}

// A constant signal must pass through the low-pass filters with gain sqrt(2) and leave nothing in
// the high-pass ones, which is also their moment 0.
TEST_P(EveryWavelet, LowPassSumsToSqrt2HighPassToZero) {
    const FilterBank f = bank_of(GetParam());
    EXPECT_NEAR(sum(f.lo_d), kSqrt2, kTol);
    EXPECT_NEAR(sum(f.lo_r), kSqrt2, kTol);
    EXPECT_NEAR(sum(f.hi_d), 0.0, kTol);
    EXPECT_NEAR(sum(f.hi_r), 0.0, kTol);
}

TEST_P(EveryWavelet, HighPassIsTheAlternatingOtherLowPass) {
    const FilterBank f = bank_of(GetParam());
    for (std::size_t k = 0; k < f.lo_d.size(); ++k) {
        const double sign = k % 2 == 0 ? 1.0 : -1.0;
        // Compared exactly, since changing a sign involves no rounding. At k = 0 this asks for
        // hi_r[0] = lo_d[0] and hi_d[0] = -lo_r[0]; at k = 1 both signs turn over. Negated padding
        // is -0.0, which still compares equal to 0.0.
        EXPECT_EQ(f.hi_r[k], sign * f.lo_d[k]) << k;
        EXPECT_EQ(f.hi_d[k], -sign * f.lo_r[k]) << k;
    }
}

// sum_n lo_r(n) lo_d(L-1-n-2m) = delta(m): the product filter lo_r * lo_d is
// half-band around L-1, which is what makes the bank reconstruct perfectly.
TEST_P(EveryWavelet, LowPassPairIsBiorthogonalUnderDoubleShifts) {
    const FilterBank f = bank_of(GetParam());
    // Reversing lo_d turns the sum into a plain correlation: dual(n + 2m) is lo_d(L-1-n-2m).
    const auto dual = reversed(f.lo_d);
    const long half = static_cast<long>(f.lo_d.size()) / 2;
    // At m = -half and m = half the filters no longer overlap, so the range covers every even
    // shift that can give a nonzero sum. For haar m = 0 gives 1/2 + 1/2 = 1.
    for (long m = -half; m <= half; ++m) {
        EXPECT_NEAR(correlation(f.lo_r, dual, 2 * m), m == 0 ? 1.0 : 0.0, kTol) << "m = " << m;
    }
}

// One level of a periodic two-channel transform and its inverse give the
// signal back, delayed by L-1 samples.
TEST_P(EveryWavelet, PeriodicAnalysisSynthesisReconstructs) {
    const FilterBank f = bank_of(GetParam());
    const std::size_t taps = f.lo_d.size();
    const std::size_t n = 64;
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x) v = dist(rng);

    const std::size_t half = n / 2;
    std::vector<double> approx(half, 0.0), detail(half, 0.0);
    for (std::size_t i = 0; i < half; ++i) {
        for (std::size_t k = 0; k < taps; ++k) {
            // Adding n * taps, a multiple of n, leaves the remainder unchanged and keeps the
            // unsigned expression from going below zero. With i = 0 and k = 3 the index is 61.
            const double xv = x[(2 * i + n * taps - k) % n];
            approx[i] += f.lo_d[k] * xv;
            detail[i] += f.hi_d[k] * xv;
        }
    }
    std::vector<double> y(n, 0.0);
    for (std::size_t i = 0; i < half; ++i) {
        for (std::size_t k = 0; k < taps; ++k) {
            // Synthesis is the transpose pattern of analysis: each coefficient is spread over taps
            // outputs starting at 2i, wrapping at n. The overlapping contributions add up, so y
            // has to start at zero.
            y[(2 * i + k) % n] += approx[i] * f.lo_r[k] + detail[i] * f.hi_r[k];
        }
    }
    for (std::size_t j = 0; j < n; ++j) {
        // The delay in numbers: with haar, taps is 2 and y[1] must equal x[0], while y[0] holds
        // the wrapped x[63]. The tolerance is wider than kTol because rounding from two filter
        // passes accumulates.
        EXPECT_NEAR(y[(j + taps - 1) % n], x[j], 1e-13) << j;
    }
}

// A high-pass filter has p vanishing moments when sum_k (k-c)^q hi(k) = 0 for
// q < p (any centre c).  The count must be exact: moment p itself is not zero.
struct MomentCase {
    std::string name;
    int hi_d;  // vanishing moments of the decomposition high-pass
    int hi_r;  // ... and of the reconstruction high-pass
};

// One row per known name, built family by family. The test below fails if a name has no row, so a
// new wavelet needs an entry here.
std::vector<MomentCase> moment_cases() {
    std::vector<MomentCase> cases{{"haar", 1, 1}};
    for (int n = 1; n <= 10; ++n) cases.push_back({"db" + std::to_string(n), n, n});
    for (int n = 2; n <= 10; ++n) cases.push_back({"sym" + std::to_string(n), n, n});
    for (int n = 1; n <= 5; ++n) cases.push_back({"coif" + std::to_string(n), 2 * n, 2 * n});
    // The decomposition high-pass vanishes on polynomials up to the degree
    // the reconstruction low-pass reproduces, and vice versa.
    const struct {
        const char* order;
        // Alternating the signs of a filter moves its spectrum by pi. Zeros of lo_r at pi
        // therefore become zeros of hi_d at frequency 0, which are its vanishing moments;
        // dec_lo_zeros_at_pi does the same for hi_r. The counts are listed because the order does
        // not give them: 5.5 has 6 and 4.
        int rec_lo_zeros_at_pi;
        int dec_lo_zeros_at_pi;
    } bior[] = {{"1.1", 1, 1}, {"1.3", 1, 3}, {"1.5", 1, 5}, {"2.2", 2, 2}, {"2.4", 2, 4},
                {"2.6", 2, 6}, {"2.8", 2, 8}, {"3.1", 3, 1}, {"3.3", 3, 3}, {"3.5", 3, 5},
                {"3.7", 3, 7}, {"3.9", 3, 9}, {"4.4", 4, 4}, {"5.5", 6, 4}, {"6.8", 6, 8}};
    for (const auto& b : bior) {
        // For order 2.4 this gives bior 2 moments in hi_d and 4 in hi_r, and the next line gives
        // rbio 4 and 2.
        cases.push_back({std::string("bior") + b.order, b.rec_lo_zeros_at_pi, b.dec_lo_zeros_at_pi});
        cases.push_back({std::string("rbio") + b.order, b.dec_lo_zeros_at_pi, b.rec_lo_zeros_at_pi});
    }
    return cases;
}

// Moment q about the middle of the filter, relative to the size of its terms.
double relative_moment(const std::vector<double>& f, int q) {
    // Half-integer for an even length, for instance 2.5 for six taps. Centring keeps the powers
    // small, which limits cancellation error for high q.
    const double c = static_cast<double>(f.size() - 1) / 2.0;
    double m = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < f.size(); ++k) {
        const double w = std::pow(static_cast<double>(k) - c, q);
        m += w * f[k];
        scale += std::abs(w * f[k]);
    }
    // The ratio lies between -1 and 1, so one threshold fits every order and filter length. An
    // empty or all-zero filter gives 0/0, a NaN, which fails both comparisons in
    // expect_vanishing_moments.
    return m / scale;
}

void expect_vanishing_moments(const std::vector<double>& hi, int count) {
    for (int q = 0; q < count; ++q) EXPECT_NEAR(relative_moment(hi, q), 0.0, 1e-12) << "moment " << q;
    // Checks that the count is not too low. For haar the count is 1 and moment 1 comes out as 1 in
    // size, far from the 1e-12 allowed for vanishing ones.
    EXPECT_GT(std::abs(relative_moment(hi, count)), 1e-6) << "moment " << count << " should not vanish";
}

TEST(WaveletMoments, HighPassFiltersHaveTheirVanishingMoments) {
    const auto cases = moment_cases();
    for (const auto& name : known_names()) {
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const MomentCase& c) { return c.name == name; }))
            << name << " has no row";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FilterBank f = bank_of(c.name);
        {
            // The inner blocks end each trace, so a failure is labelled with just the filter it
            // belongs to.
            SCOPED_TRACE("hi_d");
            expect_vanishing_moments(f.hi_d, c.hi_d);
        }
        {
            SCOPED_TRACE("hi_r");
            expect_vanishing_moments(f.hi_r, c.hi_r);
        }
    }
}

// ---------------------------------------------------------------- orthogonal

class OrthogonalWavelet : public testing::TestWithParam<std::string> {};

TEST_P(OrthogonalWavelet, DecompositionFiltersAreTheReversedReconstructionFilters) {
    const FilterBank f = bank_of(GetParam());
    EXPECT_EQ(f.lo_d, reversed(f.lo_r));
    // This agrees with the alternating signs because the length is even: k and L-1-k then have
    // opposite parity, which accounts for the extra minus sign in hi_d.
    EXPECT_EQ(f.hi_d, reversed(f.hi_r));
}

TEST_P(OrthogonalWavelet, ShiftsByTwoAreOrthonormal) {
    const FilterBank f = bank_of(GetParam());
    const long half = static_cast<long>(f.lo_r.size()) / 2;
    // Negative shifts are needed for the mixed lo_d and hi_d product, which is not symmetric in m
    // as the two autocorrelations are.
    for (long m = -half; m <= half; ++m) {
        const double delta = m == 0 ? 1.0 : 0.0;
        EXPECT_NEAR(correlation(f.lo_d, f.lo_d, 2 * m), delta, kTol) << "m = " << m;
        EXPECT_NEAR(correlation(f.hi_d, f.hi_d, 2 * m), delta, kTol) << "m = " << m;
        EXPECT_NEAR(correlation(f.lo_d, f.hi_d, 2 * m), 0.0, kTol) << "m = " << m;
    }
}

// coifN: besides 2N vanishing wavelet moments, the scaling filter has
// vanishing moments 1..2N-1 about its centre of mass, which sits at tap 2N.
TEST(OrthogonalWavelets, CoifletScalingFilterHasVanishingMoments) {
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("coif" + std::to_string(n));
        const auto h = bank_of("coif" + std::to_string(n)).lo_r;
        double centre = 0.0;
        for (std::size_t k = 0; k < h.size(); ++k) centre += static_cast<double>(k) * h[k];
        // Dividing by the sum of the taps turns the first moment into a mean position. For coif1
        // the weighted sum is 2 * sqrt(2), so the centre is tap 2.
        centre /= kSqrt2;
        EXPECT_NEAR(centre, 2.0 * n, 1e-12);
        // Starts at 1 because moment 0 is the sum sqrt(2). For coif1 only moment 1 is checked, for
        // coif5 moments 1 to 9.
        for (int q = 1; q < 2 * n; ++q) {
            double m = 0.0, scale = 0.0;
            for (std::size_t k = 0; k < h.size(); ++k) {
                const double w = std::pow(static_cast<double>(k) - 2.0 * n, q);
                m += w * h[k];
                scale += std::abs(w * h[k]);
            }
            EXPECT_NEAR(m / scale, 0.0, 1e-12) << "moment " << q;
        }
    }
}

// symN and dbN factor the same half-band filter (equal |H(w)|, hence equal
// autocorrelation), but from N = 4 on they are different root sets, neither
// the same filter nor its reverse.
TEST(OrthogonalWavelets, SymletsShareTheDaubechiesSpectrum) {
    for (int n = 2; n <= 10; ++n) {
        SCOPED_TRACE("sym" + std::to_string(n));
        const auto s = bank_of("sym" + std::to_string(n)).lo_r;
        const auto d = bank_of("db" + std::to_string(n)).lo_r;
        ASSERT_EQ(s.size(), d.size());
        const long len = static_cast<long>(s.size());
        // Autocorrelation is even in the shift, so nonnegative shifts are enough.
        for (long shift = 0; shift < len; ++shift) {
            EXPECT_NEAR(correlation(s, s, shift), correlation(d, d, shift), kTol) << shift;
        }
        // For n = 2 and 3 the two families coincide, as the alias test asserts. The reverse is
        // compared as well because reversing a filter leaves its autocorrelation unchanged, so the
        // loop above could not tell them apart.
        if (n >= 4) {
            double to_db = 0.0, to_reversed_db = 0.0;
            const auto rd = reversed(d);
            for (std::size_t k = 0; k < s.size(); ++k) {
                to_db = std::max(to_db, std::abs(s[k] - d[k]));
                to_reversed_db = std::max(to_reversed_db, std::abs(s[k] - rd[k]));
            }
            EXPECT_GT(to_db, 1e-3);
            EXPECT_GT(to_reversed_db, 1e-3);
        }
    }
}

// ---------------------------------------------------------------- biorthogonal

class BiorthogonalWavelet : public testing::TestWithParam<std::string> {};

// The low-pass filters without their padding are symmetric; the high-pass
// filters are then symmetric for odd and antisymmetric for even lengths.
TEST_P(BiorthogonalWavelet, FiltersAreSymmetric) {
    const FilterBank f = bank_of(GetParam());
    for (const auto* filter : {&f.lo_d, &f.hi_d, &f.lo_r, &f.hi_r}) {
        const auto core = trimmed(*filter);
        const bool low = filter == &f.lo_d || filter == &f.lo_r;
        // Taps k and size-1-k get opposite signs from the alternation when the size is even, and
        // equal signs when it is odd. The 3-tap core of hi_d in bior2.2 is thus symmetric, while
        // the 2-tap one in bior1.3 is antisymmetric.
        const double parity = low || core.size() % 2 == 1 ? 1.0 : -1.0;
        for (std::size_t k = 0; k < core.size(); ++k) {
            EXPECT_NEAR(core[k], parity * core[core.size() - 1 - k], 1e-15);
        }
    }
}

TEST(BiorthogonalWavelets, RbioIsBiorWithDecompositionAndReconstructionSwapped) {
    for (const auto& order : kBiorOrders) {
        SCOPED_TRACE(order);
        const FilterBank b = bank_of("bior" + order);
        const FilterBank r = bank_of("rbio" + order);
        // The reversal matters because padding can be lopsided: bior2.2 has lo_r = {0, s/4, s/2,
        // s/4, 0, 0} with s = sqrt(2), so rbio2.2 must have two zeros in front and one behind.
        EXPECT_EQ(r.lo_d, reversed(b.lo_r));
        EXPECT_EQ(r.hi_d, reversed(b.hi_r));
        EXPECT_EQ(r.lo_r, reversed(b.lo_d));
        EXPECT_EQ(r.hi_r, reversed(b.hi_d));
    }
}

INSTANTIATE_TEST_SUITE_P(All, EveryWavelet, testing::ValuesIn(known_names()), test_name);
INSTANTIATE_TEST_SUITE_P(All, OrthogonalWavelet, testing::ValuesIn(names_where(is_orthogonal)), test_name);
INSTANTIATE_TEST_SUITE_P(All, BiorthogonalWavelet, testing::ValuesIn(names_where(is_biorthogonal)), test_name);

// ---------------------------------------------------------------- published values

struct SpotCase {
    const char* name;
    std::vector<double> lo_d;  // empty: not checked
    std::vector<double> lo_r;
    // Chosen by the source of the values: 1e-15 for closed forms, and wider for decimals rounded
    // to 12 places.
    double tol;
};

std::vector<SpotCase> spot_cases() {
    const double s = kSqrt2;
    const double r3 = std::sqrt(3.0);
    const double r7 = std::sqrt(7.0);
    const double r10 = std::sqrt(10.0);
    const double q = std::sqrt(5.0 + 2.0 * r10);
    const double d3 = 16.0 * s;
    // Cohen-Daubechies-Feauveau 9/7 as tabulated for JPEG 2000 (sum 1).
    const double a[] = {0.602949018236, 0.266864118443, -0.078223266529, -0.016864118443, 0.026748757411};
    const double g[] = {0.557543526229, 0.295635881557, -0.028771763114, -0.045635881557};
    return {
        {"db2", {}, {(1 + r3) / (4 * s), (3 + r3) / (4 * s), (3 - r3) / (4 * s), (1 - r3) / (4 * s)}, 1e-15},
        {"db3",
         {},
         {(1 + r10 + q) / d3, (5 + r10 + 3 * q) / d3, (10 - 2 * r10 + 2 * q) / d3, (10 - 2 * r10 - 2 * q) / d3,
          (5 + r10 - 3 * q) / d3, (1 + r10 - q) / d3},
         1e-15},
        // Daubechies, Ten Lectures on Wavelets, table 6.1 (12 decimals).
        {"db4",
         {},
         {0.230377813309, 0.714846570553, 0.630880767930, -0.027983769417, -0.187034811719, 0.030841381836,
          0.032883011667, -0.010597401785},
         1e-12},
        {"coif1",
         {},
         {s * (1 - r7) / 32, s * (5 + r7) / 32, s * (14 + 2 * r7) / 32, s * (14 - 2 * r7) / 32, s * (1 - r7) / 32,
          s * (r7 - 3) / 32},
         1e-15},
        {"bior1.3", {-s / 16, s / 16, s / 2, s / 2, s / 16, -s / 16}, {0, 0, s / 2, s / 2, 0, 0}, 1e-15},
        {"bior2.2", {0, -s / 8, s / 4, 3 * s / 4, s / 4, -s / 8}, {0, s / 4, s / 2, s / 4, 0, 0}, 1e-15},
        {"bior3.1", {-s / 4, 3 * s / 4, 3 * s / 4, -s / 4}, {s / 8, 3 * s / 8, 3 * s / 8, s / 8}, 1e-15},
        {"bior4.4",
         {0, s * a[4], s * a[3], s * a[2], s * a[1], s * a[0], s * a[1], s * a[2], s * a[3], s * a[4]},
         {0, s * g[3], s * g[2], s * g[1], s * g[0], s * g[1], s * g[2], s * g[3], 0, 0},
         1e-11},
    };
}

// Only low-pass filters are listed, since the alternation test ties the high-pass ones to them
// exactly. Rows for orthogonal wavelets leave out lo_d, which the reversal test derives from lo_r.
TEST(WaveletValues, MatchPublishedCoefficients) {
    for (const auto& c : spot_cases()) {
        SCOPED_TRACE(c.name);
        const FilterBank f = bank_of(c.name);
        for (const auto& [got, want] : {std::pair{&f.lo_d, &c.lo_d}, std::pair{&f.lo_r, &c.lo_r}}) {
            if (want->empty()) continue;
            ASSERT_EQ(got->size(), want->size());
            for (std::size_t k = 0; k < want->size(); ++k) EXPECT_NEAR((*got)[k], (*want)[k], c.tol) << k;
        }
    }
}

}  // namespace
