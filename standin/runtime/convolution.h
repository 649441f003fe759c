// Two-dimensional convolution that skips zero taps.
//
// The kernels of the dyadic transform are zero-inserted (a 257-tap filter
// with 5 non-zero taps at level 7), so only non-zero taps are visited. Each
// tap adds a shifted copy of the input to the output, column by column, in
// the kernel's column-major tap order: for finite data every output value is
// the same sum, in the same order, as the plain convolution's.
#pragma once

#include <cstddef>
#include <vector>

namespace wd {

struct Tap {
    std::size_t row, col;
    double value;
};

// Non-zero taps of a rows x cols kernel, column-major.
std::vector<Tap> nonzero_taps(const double* kernel, std::size_t rows, std::size_t cols);

// out(m, n) = sum over taps of value * a(m + row_offset - tap.row, n + col_offset - tap.col),
// the sum starting from 0, with a taken as 0 outside its ra x ca extent; out
// is out_rows x out_cols, and every element of it is written.
// Offsets 0 give the full convolution; half the kernel size gives "same".
void convolve_region(const double* a, std::size_t ra, std::size_t ca, const std::vector<Tap>& taps, double* out,
                     std::size_t out_rows, std::size_t out_cols, std::size_t row_offset, std::size_t col_offset);

}  // namespace wd
