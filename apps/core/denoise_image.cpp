#include "apps/core/denoise_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "standin/platform/platform.h"
#include "standin/runtime/array.h"

namespace wd::core {

namespace {

using Held = Owned;

bool integral_bytes(const image::Plane& p) {
    return std::all_of(p.data.begin(), p.data.end(),
                       [](double v) { return v >= 0.0 && v <= 255.0 && v == std::floor(v); });
}

}  // namespace

int levels_that_fit(std::size_t width, std::size_t height) {
    int n = 0;
    while (n < max_levels && min_side_for_levels(n + 1) <= std::min(width, height)) ++n;
    return n;
}

std::string size_problem(std::size_t width, std::size_t height, int levels) {
    const std::size_t need = min_side_for_levels(levels);
    if (width >= need && height >= need) return {};
    const int fit = levels_that_fit(width, height);
    return "is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; it needs at least " +
           std::to_string(need) + " x " + std::to_string(need) + " pixels for " + std::to_string(levels) +
           (levels == 1 ? " level" : " levels") + "; " +
           (fit > 0 ? "use fewer levels (-N " + std::to_string(fit) + " fits)" : "it is too small to denoise");
}

std::uint64_t memory_needed(std::size_t width, std::size_t height, int levels) {
    const std::uint64_t pixels = std::uint64_t{width + 2} * (height + 2);
    const std::uint64_t planes = static_cast<std::uint64_t>(levels + 1);
    return pixels > UINT64_MAX / 80 / planes ? UINT64_MAX : 80 * pixels * planes;
}

std::string memory_problem(std::size_t width, std::size_t height, int levels, std::uint64_t image_bytes,
                           std::size_t jobs) {
    const std::uint64_t need = memory_needed(width, height, levels) + image_bytes;
    const std::optional<std::uint64_t> have = platform::memory_available();
    if (!have || need <= *have) return {};
    return "is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; denoising it with " +
           std::to_string(levels) + (levels == 1 ? " level" : " levels") + " needs about " +
           platform::memory_text(need) + " of memory and " + platform::memory_text(*have) + " are available" +
           (jobs > 1 ? " to each of the " + std::to_string(jobs) + " jobs" : "") +
           "; use fewer levels, a smaller image or fewer jobs";
}

image::Plane denoise_plane(const LoadedLibrary& lib, const image::Plane& plane, bool as_uint8, int levels) {
    // An 8-bit plane goes in as bytes, an eighth of the room of doubles.
    Held x = hold(as_uint8 ? create_bytes(mxUINT8_CLASS, Shape(plane.rows, plane.cols))
                           : create_double(Shape(plane.rows, plane.cols), plane.data));
    if (as_uint8 && !plane.data.empty())
        std::transform(plane.data.begin(), plane.data.end(), x->re->bytes(),
                       [](double v) { return static_cast<std::uint8_t>(v); });
    Held n = hold(create_scalar(levels));
    mxArray* in[2] = {x.get(), n.get()};
    mxArray* out[1] = {nullptr};
    lib.call("wavedenoise", 1, out, 2, in);
    Held y = hold(out[0]);
    if (!y || is_marker(y.get())) throw std::runtime_error("the library's wavedenoise returned no result");
    if (y->cls != mxUINT8_CLASS || y->complex() || y->shape != Shape(plane.rows, plane.cols))
        throw std::runtime_error("the library's wavedenoise returned a " + y->shape.str() + " " + class_name(y->cls) +
                                 " array, not a " + Shape(plane.rows, plane.cols).str() + " uint8 one");
    image::Plane result(plane.rows, plane.cols);
    // Read as they are stored (bytes for a large result), nothing widened.
    read_real(y.get(), 0, y->numel(), result.data.data());
    return result;
}

image::Image denoise_image(const LoadedLibrary& lib, const image::Image& img, int levels) {
    std::vector<image::Plane> planes = image::colour_planes(img);
    for (image::Plane& p : planes) {
        const bool as_uint8 = img.source() == image::SampleType::uint8 && integral_bytes(p);
        p = denoise_plane(lib, p, as_uint8, levels);
    }
    return image::replace_colour(img, planes);
}

}  // namespace wd::core
