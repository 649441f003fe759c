// The photon-noise path of apps/core over raw planes, for
// bench/photon_noise.py. Planes are files of rows x cols little-endian
// doubles, row by row (numpy's tofile).
//   photon_bench denoise   ROWS COLS IN OUT [PARAMS]   the whole path with the library; estimated without PARAMS
//   photon_bench gaussian  ROWS COLS IN OUT            the plane mapped by its least and greatest values onto
//                                                      0..255, denoised, mapped back; also OUT.kept with the
//                                                      library's shift of the mean taken out
//   photon_bench stabilise ROWS COLS IN OUT [PARAMS]   the 0..255 plane the denoiser would get
//   photon_bench restore   ROWS COLS IN OUT GREY PARAMS --low L --scale S
//                                                      a denoised 0..255 plane (IN) back to counts
//   photon_bench estimate  ROWS COLS IN [PARAMS]       the estimator alone: the parameters, the line and
//                                                      its uncertainty
//   photon_bench quantise  ROWS COLS NOISY CLEAN PARAMS the inverse of the clean image's expected
//                                                      stabilised values through 8 bits, against the clean
// PARAMS: --gain G --offset M --read-sigma S. Each mode prints one JSON line:
// the parameters used (and whether estimated), the mapping, the levels.
// The denoiser takes the tool's automatic levels (-N auto) for the plane it
// is given; the host's generator starts from its fixed state for every call.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/core/auto_levels.h"
#include "apps/core/denoise_image.h"
#include "apps/core/photon.h"
#include "apps/core/workdir.h"
#include "standin/loader/loader.h"
#include "standin/runtime/services.h"

namespace {

using wd::image::Plane;

Plane read_plane(const std::string& file, std::size_t rows, std::size_t cols) {
    std::vector<double> v(rows * cols);
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double))))
        throw std::runtime_error("cannot read " + std::to_string(rows) + " x " + std::to_string(cols) +
                                 " doubles from " + file);
    Plane p(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) p(r, c) = v[r * cols + c];
    return p;
}

void write_plane(const std::string& file, const Plane& p) {
    std::vector<double> v(p.size());
    for (std::size_t r = 0; r < p.rows; ++r)
        for (std::size_t c = 0; c < p.cols; ++c) v[r * p.cols + c] = p(r, c);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
    if (!out) throw std::runtime_error("cannot write " + file);
}

struct Args {
    std::vector<std::string> positional;
    wd::core::NoiseParameters known;
    std::optional<double> low, scale;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        auto value = [&]() {
            if (i + 1 >= argc) throw std::runtime_error(s + " needs a value");
            return std::strtod(argv[++i], nullptr);
        };
        if (s == "--gain") a.known.gain = value();
        else if (s == "--offset") a.known.offset = value();
        else if (s == "--read-sigma") a.known.read_sigma = value();
        else if (s == "--low") a.low = value();
        else if (s == "--scale") a.scale = value();
        else a.positional.push_back(s);
    }
    return a;
}

// The library, loaded once, denoising with the automatic levels in a
// private working folder.
class Denoiser {
public:
    Denoiser() : lib_(wd::default_library_file()), folder_(wd::core::temp_root()) {}
    Plane operator()(const Plane& grey) {
        wd::CurrentFolderScope in(folder_.path());
        const wd::core::PlaneDenoiser run = [&](const Plane& p, int n) {
            wd::default_services().seed(wd::fresh_seed);
            return wd::core::denoise_plane(lib_, p, false, n);
        };
        const Plane one[] = {grey};
        const wd::image::Image img = wd::image::merge_planes(one, wd::image::SampleType::float32);
        levels = wd::core::choose_levels(img, wd::core::estimate_noise(grey), wd::core::LevelMethod::automatic,
                                         wd::core::most_automatic_levels(wd::core::LevelMethod::automatic), run)
                     .levels;
        return run(grey, levels);
    }
    int levels = 0;

private:
    wd::LoadedLibrary lib_;
    wd::core::PrivateFolder folder_;
};

void print_result(const wd::core::Stabilised& s, int levels, double shift, const std::string& extra = "") {
    std::printf(
        "{\"gain\": %.9g, \"offset\": %.9g, \"read_sigma\": %.9g, \"estimated\": %s, \"low\": %.17g, "
        "\"scale\": %.17g, \"levels\": %d, \"shift\": %.9g%s}\n",
        s.params.gain, s.params.offset, s.params.read_sigma, s.fit ? "true" : "false", s.mapping.low, s.mapping.scale,
        levels, shift, extra.c_str());
}

int run(const Args& a) {
    const auto& p = a.positional;
    if (p.size() < 4 || (p.size() < 5 && p[0] != "estimate"))
        throw std::runtime_error("usage: photon_bench MODE ROWS COLS IN OUT ... (see the source)");
    const std::string mode = p[0];
    const std::size_t rows = std::strtoul(p[1].c_str(), nullptr, 10), cols = std::strtoul(p[2].c_str(), nullptr, 10);
    const Plane in = read_plane(p[3], rows, cols);
    const auto type = wd::image::SampleType::float32;
    if (mode == "estimate") {
        const wd::core::PoissonGaussianFit f = wd::core::estimate_poisson_gaussian(in, a.known);
        std::size_t used = 0;
        for (const auto& s : f.sets) used += s.used;
        if (std::getenv("PHOTON_BENCH_SETS"))
            for (const auto& s : f.sets)
                std::fprintf(stderr, "%.6g %.6g %zu %d %d %.4g %.4g\n", s.mean, s.variance, s.count, s.used, s.clipped,
                             s.spread, s.at_lower);
        std::printf(
            "{\"gain\": %.9g, \"offset\": %.9g, \"read_sigma\": %.9g, \"slope\": %.9g, \"intercept\": %.9g, "
            "\"sets\": %zu, \"used\": %zu, \"gain_error\": %.9g, \"read_variance_error\": %.9g, "
            "\"read_sigma_upper\": %.9g, \"read_sigma_resolved\": %s}\n",
            f.params.gain, f.params.offset, f.params.read_sigma, f.slope, f.intercept, f.sets.size(), used,
            f.gain_error, f.read_variance_error, f.read_sigma_upper, f.read_sigma_resolved ? "true" : "false");
    } else if (mode == "denoise") {
        Denoiser denoise;
        const wd::core::PhotonResult r = wd::core::denoise_counts(
            in, a.known, [&](const Plane& g) { return denoise(g); }, type);
        write_plane(p[4], r.counts);
        print_result(r.stabilised, denoise.levels, r.shift);
    } else if (mode == "gaussian") {
        Denoiser denoise;
        const auto [lo, hi] = std::minmax_element(in.data.begin(), in.data.end());
        const double low = *lo, span = std::max(*hi - *lo, 1e-12);
        Plane grey(rows, cols);
        for (std::size_t i = 0; i < in.size(); ++i) grey.data[i] = (in.data[i] - low) / span * 255.0;
        const Plane out = denoise(grey);
        const double shift = wd::core::grey_shift(grey, out);
        Plane back(rows, cols), kept(rows, cols);
        for (std::size_t i = 0; i < in.size(); ++i) {
            back.data[i] = out.data[i] / 255.0 * span + low;
            kept.data[i] = (out.data[i] - shift) / 255.0 * span + low;
        }
        write_plane(p[4], back);
        write_plane(p[4] + ".kept", kept);
        std::printf("{\"levels\": %d, \"shift\": %.9g}\n", denoise.levels, shift);
    } else if (mode == "stabilise") {
        const wd::core::Stabilised s = wd::core::stabilise(in, a.known);
        write_plane(p[4], s.grey);
        print_result(s, 0, 0.0);
    } else if (mode == "restore") {
        if (p.size() < 6 || !a.known.complete() || !a.low || !a.scale)
            throw std::runtime_error("restore needs GREY, the three parameters, --low and --scale");
        wd::core::Stabilised s;
        s.params = {*a.known.gain, *a.known.offset, *a.known.read_sigma};
        s.mapping.low = *a.low;
        s.mapping.scale = *a.scale;
        s.grey = read_plane(p[5], rows, cols);
        write_plane(p[4], wd::core::restore(s, in, type));
        print_result(s, 0, wd::core::grey_shift(s.grey, in));
    } else if (mode == "quantise") {
        // p[4] is the clean plane here.
        const Plane clean = read_plane(p[4], rows, cols);
        const wd::core::Stabilised s = wd::core::stabilise(in, a.known);
        const wd::core::AnscombeInverse inverse(s.params);
        double sq = 0.0, peak = 0.0;
        for (std::size_t i = 0; i < clean.size(); ++i) {
            const double lambda = std::max(0.0, (clean.data[i] - s.params.offset) / s.params.gain);
            const double grey = std::clamp(s.mapping.to_grey(inverse.expected(lambda)), 0.0, 255.0);
            const double back = inverse(s.mapping.from_grey(std::round(grey)));
            sq += (back - clean.data[i]) * (back - clean.data[i]);
            peak = std::max(peak, clean.data[i]);
        }
        const double rmse = std::sqrt(sq / static_cast<double>(clean.size()));
        char extra[96];
        std::snprintf(extra, sizeof extra, ", \"rmse\": %.9g, \"psnr\": %.9g", rmse,
                      20.0 * std::log10((peak - s.params.offset) / rmse));
        print_result(s, 0, 0.0, extra);
    } else {
        throw std::runtime_error("unknown mode " + mode);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "photon_bench: %s\n", e.what());
        return 1;
    }
}
