// [counts, x] = imhist(I [, n])
//
// Histogram of a grey-level image over n bins (256 by default, 2 for a
// logical image) that cover the class's range [0, top]: top is 1 for double
// and logical, 255 for uint8. Bin k (1-based) is centred on
// x(k) = (k-1)*top/(n-1), so a value v goes to bin floor(v*(n-1)/top + 0.5) + 1;
// values below 0 land in the first bin, values above top in the last, NaN in
// none. Both results are n x 1 columns.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "standin/functions/function_support.h"
#include "standin/functions/gateways.h"
#include "standin/runtime/threads.h"

namespace wd::functions {
namespace {

constexpr const char* kName = "imhist";
constexpr const char* kUsage = "[counts, x] = imhist(I) or imhist(I, n)";

double top_of(mxClassID cls) { return cls == mxUINT8_CLASS ? 255.0 : 1.0; }

}  // namespace

void imhist(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    check_counts(kName, kUsage, nlhs, 2, nrhs, 1, 2);
    const mxArray* img = array_input(kName, prhs, 1, "I");
    if (img->cls == mxCHAR_CLASS)
        raise(ErrorId::BadArgument, "imhist: I must be a double, uint8 or logical image, not char.");
    if (img->complex()) raise(ErrorId::BadArgument, "imhist: I must be real; take abs() or real() of it first.");
    if (img->shape.ndims() != 2)
        raise(ErrorId::BadArgument,
              "imhist: I must be a two-dimensional image; it is " + describe(img) + ". Give one plane at a time.");
    std::size_t n = img->cls == mxLOGICAL_CLASS ? 2 : 256;
    if (nrhs >= 2) {
        const mxArray* bins = defined_input(kName, prhs, 2);
        const std::vector<std::size_t> v = counts_input(kName, bins, "the number of bins n (input 2)");
        if (v.size() != 1 || v[0] == 0)
            raise(ErrorId::BadArgument,
                  "imhist: the number of bins n (input 2) must be a positive integer, such as 256.");
        n = v[0];
    }

    const double top = top_of(img->cls);
    const double last = static_cast<double>(n - 1);
    // For 0 < v < top the bin's position v*last/top + 0.5 is positive, so
    // truncating it is its floor; dividing by a top of 1 changes nothing.
    auto bin = [n, last](double v, double t) -> std::size_t {
        std::size_t k = 0;
        if (v >= t) k = n - 1;
        else if (v > 0) k = static_cast<std::size_t>(v * last / t + 0.5);
        return k < n ? k : n - 1;
    };
    // Whole counts, so the sum of the ranges' tallies is exact in any order.
    std::vector<std::uint64_t> tally(n, 0);
    std::mutex merge;
    // The values where they are stored: an 8-bit image's bytes are read as
    // bytes.
    if (img->numel())
        with_real_values(img, [&](const auto* p) {
            auto count = [&](std::size_t b, std::size_t e) {
                std::vector<std::uint64_t> local(n, 0);
                if (top == 1.0) {
                    for (std::size_t i = b; i < e; ++i)
                        if (!std::isnan(static_cast<double>(p[i]))) ++local[bin(p[i], 1.0)];
                } else {
                    for (std::size_t i = b; i < e; ++i)
                        if (!std::isnan(static_cast<double>(p[i]))) ++local[bin(p[i], top)];
                }
                std::lock_guard<std::mutex> lock(merge);
                for (std::size_t k = 0; k < n; ++k) tally[k] += local[k];
            };
            if (n <= 65536) parallel_for(img->numel(), 1, count);
            else count(0, img->numel());
        });
    std::vector<double> counts(tally.begin(), tally.end());

    std::vector<Held> results;
    results.emplace_back(create_double(Shape(n, 1), counts));
    if (nlhs >= 2) {
        Held x(create(mxDOUBLE_CLASS, Shape(n, 1)));
        for (std::size_t k = 0; k < n; ++k) x->re->data()[k] = n > 1 ? static_cast<double>(k) * top / last : 0.0;
        results.push_back(std::move(x));
    }
    hand_over(plhs, results);
}

}  // namespace wd::functions
