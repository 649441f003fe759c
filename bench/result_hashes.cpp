// Hashes of what the library computes, to show that a change to the
// run-time leaves every result bit for bit as it was.
//   result_hashes [--threads N] [--write FILE.pgm] IMAGE SIZE LEVELS
// IMAGE is an image file (its first channel, resized to SIZE x SIZE by
// repeating or skipping pixels) or "sample" (the synthetic sample image at
// that size); Gaussian noise of sigma 20 with noise seed 1 is added. Prints
// one line: the hashes of wavedenoise's result and of the three coefficient
// stacks maltrans2d returns for the padded image, each call starting from
// the host's fresh generator state. --write also saves the result as a PGM
// file, to count the pixels two builds set differently.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/image/image_io.h"
#include "apps/image/sample_image.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/services.h"
#include "standin/runtime/threads.h"

namespace {

// FNV-1a over the bit patterns of the values and the shape.
std::uint64_t hash_of(const mxArray* a) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    for (std::size_t d : a->shape.dims()) mix(&d, sizeof d);
    mix(&a->cls, sizeof a->cls);
    mix(a->widened_real(), a->numel() * sizeof(double));
    if (a->complex()) mix(a->imag_data(), a->numel() * sizeof(double));
    return h;
}

wd::image::Image input_image(const std::string& source, std::size_t n) {
    using wd::image::Image;
    if (source == "sample") return wd::image::add_gaussian_noise(wd::image::make_sample_image(n, n), 20, 1);
    const Image file = wd::image::read_image(source);
    Image resized(n, n, 1);
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x)
            resized.at(x, y, 0) = file.at(x * file.width() / n, y * file.height() / n, 0);
    return wd::image::add_gaussian_noise(resized, 20, 1);
}

int usage() {
    std::fprintf(stderr, "usage: result_hashes [--threads N] [--write FILE.pgm] IMAGE|sample SIZE LEVELS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    std::string write_to;
    for (;;) {
        if (argc > arg + 1 && std::strcmp(argv[arg], "--threads") == 0) {
            wd::set_thread_limit(std::atoi(argv[arg + 1]));
            arg += 2;
        } else if (argc > arg + 1 && std::strcmp(argv[arg], "--write") == 0) {
            write_to = std::filesystem::absolute(argv[arg + 1]).string();
            arg += 2;
        } else {
            break;
        }
    }
    if (argc - arg != 3) return usage();
    const std::string source = argv[arg];
    const std::size_t n = std::strtoul(argv[arg + 1], nullptr, 10);
    const int levels = std::atoi(argv[arg + 2]);
    const wd::image::Image img = input_image(source, n);

    const std::filesystem::path home = std::filesystem::current_path();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("result-hashes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    int status = 0;
    try {
        wd::LoadedLibrary lib(wd::default_library_file());
        wd::Owned x = wd::hold(wd::create(mxUINT8_CLASS, wd::Shape(n, n)));
        double* px = x->writable_real();
        for (std::size_t c = 0; c < n; ++c)
            for (std::size_t r = 0; r < n; ++r) px[r + c * n] = img.at(c, r, 0);
        wd::Owned N = wd::hold(wd::create_scalar(levels));

        wd::default_services().seed(5489u);
        mxArray* in[] = {x.get(), N.get()};
        mxArray* y[1] = {};
        lib.call("wavedenoise", 1, y, 2, in);
        wd::Owned result = wd::hold(y[0]);
        if (!write_to.empty()) {
            wd::image::Image out(n, n, 1);
            for (std::size_t c = 0; c < n; ++c)
                for (std::size_t r = 0; r < n; ++r)
                    out.at(c, r, 0) = static_cast<float>(result->widened_real()[r + c * n]);
            wd::image::write_image(write_to, out);
        }

        wd::Owned xd = wd::hold(wd::create(mxDOUBLE_CLASS, wd::Shape(n, n)));
        std::memcpy(xd->writable_real(), px, n * n * sizeof(double));
        wd::Owned pad = wd::hold(wd::create_double(wd::Shape(1, 2), std::vector<double>{1, 1}));
        wd::Owned replicate = wd::hold(wd::create_string("replicate"));
        mxArray* pad_in[] = {xd.get(), pad.get(), replicate.get()};
        mxArray* padded[1] = {};
        lib.call("padarray", 1, padded, 3, pad_in);
        wd::Owned p = wd::hold(padded[0]);
        wd::Owned none = wd::hold(wd::create(mxDOUBLE_CLASS, wd::Shape(0, 0)));
        mxArray* forward_in[] = {p.get(), none.get(), N.get()};
        mxArray* stacks[3] = {};
        lib.call("maltrans2d", 3, stacks, 3, forward_in);
        wd::Owned ca = wd::hold(stacks[0]), ch = wd::hold(stacks[1]), cv = wd::hold(stacks[2]);

        std::printf("%s %zu N=%d y=%016llx ca=%016llx ch=%016llx cv=%016llx\n", source == "sample" ? "sample" : "image",
                    n, levels, static_cast<unsigned long long>(hash_of(result.get())),
                    static_cast<unsigned long long>(hash_of(ca.get())),
                    static_cast<unsigned long long>(hash_of(ch.get())),
                    static_cast<unsigned long long>(hash_of(cv.get())));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "result_hashes: %s\n", e.what());
        status = 1;
    }
    std::filesystem::current_path(home);
    std::filesystem::remove_all(dir);
    return status;
}
