// The noise estimate of an image and the number of levels chosen from it
// (`denoise -N auto`). The table was measured by bench/auto_levels.py on a
// set of test images (bench/RESULTS.md, "Automatic levels").
#pragma once

#include <cstddef>
#include <string>

#include "image.h"

namespace wd::core {

// The standard deviation of white Gaussian noise in a plane, on its own
// scale: the median absolute value of the finest diagonal Haar detail
// (orthonormal, over the plane's 2 x 2 blocks) divided by 0.6745. Edges and
// texture touch few diagonal coefficients, so the median sees mostly noise.
// 0 for a plane smaller than 2 x 2.
double estimate_noise(const image::Plane& plane);

// The mean of the estimates of the colour channels (alpha is not looked at).
double estimate_noise(const image::Image& img);

struct LevelChoice {
    int levels = 1;
    // The noise is below every level of the table where some number of
    // levels improved the test images: the result is likely worse than the
    // input, and the choice is 1 level.
    bool below_useful = false;
};

// The number of levels for an estimated noise sigma, from the table: the
// row whose mean estimate is nearest (by ratio).
LevelChoice choose_levels(double sigma);

// The most levels the table ever chooses (what an image must have room and
// memory for before its noise is known).
int most_automatic_levels();

// The estimate below which no number of levels improved the test images:
// halfway (by ratio) between the mean estimates of the first row where some
// number did and of the row below it.
double lowest_useful_sigma();

}  // namespace wd::core
