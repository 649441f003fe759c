// fuzz_seeds DIR: writes a small seed corpus for every fuzz target into
// DIR/<target>/: sound MAT-files and images of each kind the targets read,
// written by the host's own writers, and a few indexing programs.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image_io.h"
#include "standin/runtime/array.h"
#include "standin/runtime/matfile.h"
#include "tests/windows/mat_samples.h"

namespace fs = std::filesystem;
using namespace wd;

namespace {

using mat_samples::Bytes;
using mat_samples::slurp;

void spit(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Owned ramp(std::vector<std::size_t> dims, double scale, mxClassID cls = mxDOUBLE_CLASS) {
    Owned a = hold(create_zeros(cls, Shape(std::move(dims))));
    for (std::size_t i = 0; i < a->numel(); ++i)
        a->re->data()[i] = std::fmod(static_cast<double>(i * 37 % 101) * scale, 256.0);
    return a;
}

Bytes mat_file(const fs::path& scratch, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    save_mat(scratch, vars);
    return slurp(scratch);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* t :
         {"fuzz_exchange_file", "fuzz_call", "fuzz_mat_file", "fuzz_image", "fuzz_indexing", "fuzz_expression"})
        fs::create_directories(root / t);
    const fs::path scratch = root / "scratch.mat";

    // Exchange files: a sample and its noise parameter, with and without a
    // stored weight, and one holding only the sample.
    Owned vv = ramp({60, 1}, 0.01), s1 = hold(create_scalar(0.02)), w = hold(create_scalar(0.3));
    spit(root / "fuzz_exchange_file/sample.mat", mat_file(scratch, {{"vv", vv.get()}, {"s1", s1.get()}}));
    spit(root / "fuzz_exchange_file/weight.mat",
         mat_file(scratch, {{"vv", vv.get()}, {"s1", s1.get()}, {"w", w.get()}}));
    spit(root / "fuzz_exchange_file/no_s1.mat", mat_file(scratch, {{"vv", vv.get()}}));

    // MAT-files of every kind the reader takes (those the shared table of
    // damaged files cuts and flips).
    for (const auto& [name, bytes] : mat_samples::sound_files(root))
        spit(root / "fuzz_mat_file" / (name + ".mat"), bytes);

    // Calls: the function's number, the number of outputs, then in1, in2, ...
    Owned img = ramp({16, 16}, 1.0), img8 = ramp({16, 16}, 1.0, mxUINT8_CLASS), two = hold(create_scalar(2));
    Owned zero = hold(create_scalar(0)), name = hold(create_string("db2")), haar = hold(create_string("haar"));
    Owned stack = ramp({8, 8, 3}, 0.5), row = ramp({1, 20}, 1.0), lo = ramp({1, 4}, 0.1), hi = ramp({1, 4}, -0.1);
    Owned x2 = hold(create_scalar(0.04)), mixed = ramp({4, 5}, 3.7);
    struct Seed {
        const char* file;
        std::uint8_t function, nargout;
        std::vector<std::pair<std::string, const mxArray*>> in;
    };
    const Seed calls[] = {
        {"wavedenoise.mat", 0, 1, {{"in1", img8.get()}, {"in2", two.get()}}},
        {"rayfit.mat", 1, 1, {{"in1", x2.get()}, {"in2", w.get()}}},
        {"maltrans2d.mat", 2, 3, {{"in1", img.get()}, {"in2", zero.get()}, {"in3", two.get()}}},
        {"maltrans2d_named.mat",
         2,
         3,
         {{"in1", img.get()}, {"in2", zero.get()}, {"in3", two.get()}, {"in4", name.get()}}},
        {"invmaltrans2d.mat",
         3,
         1,
         {{"in1", stack.get()}, {"in2", stack.get()}, {"in3", stack.get()}, {"in4", two.get()}}},
        {"lixo.mat", 4, 2, {{"in1", row.get()}, {"in2", haar.get()}}},
        {"lixo_filters.mat", 4, 2, {{"in1", row.get()}, {"in2", lo.get()}, {"in3", hi.get()}}},
        {"transfwav.mat", 5, 3, {{"in1", img.get()}, {"in2", name.get()}}},
        {"transfwav_filters.mat", 5, 3, {{"in1", img.get()}, {"in2", lo.get()}, {"in3", hi.get()}}},
        {"touint.mat", 6, 1, {{"in1", mixed.get()}}},
    };
    for (const Seed& s : calls) {
        Bytes b{s.function, s.nargout};
        const Bytes m = mat_file(scratch, s.in);
        b.insert(b.end(), m.begin(), m.end());
        spit(root / "fuzz_call" / s.file, b);
    }
    fs::remove(scratch);

    // Images of every codec and layout the readers take, a few pixels each.
    for (int channels : {1, 3, 4}) {
        image::Image im(9, 7, channels);
        int k = 0;
        for (float& v : im.samples()) v = static_cast<float>((k++ * 29) % 256);
        for (const char* ext : {".png", ".jpg", ".tif", ".pgm", ".ppm", ".pam"}) {
            if (channels == 4 &&
                (std::string(ext) == ".jpg" || std::string(ext) == ".pgm" || std::string(ext) == ".ppm"))
                continue;
            const fs::path p = root / "fuzz_image" / ("c" + std::to_string(channels) + ext);
            image::write_image(p, im);
            if (channels == 1 && std::string(ext) != ".jpg") {
                image::WriteOptions sixteen;
                sixteen.sample = image::SampleType::uint16;
                image::write_image(root / "fuzz_image" / ("c1_16bit" + std::string(ext)), im, sixteen);
            }
        }
    }

    // A camera's Exif block (big-endian: Orientation 6, an Exif directory
    // with an exposure of 1/60 and the Exif version) in a JPEG and a PNG.
    {
        image::Image im(9, 7, 3);
        int k = 0;
        for (float& v : im.samples()) v = static_cast<float>((k++ * 31) % 256);
        im.metadata().exif = {'M',  'M',  0, 42, 0, 0, 0, 8,                      //
                              0,    2,                                            // first directory
                              0x01, 0x12, 0, 3,  0, 0, 0, 1, 0,   6,   0,   0,    // Orientation
                              0x87, 0x69, 0, 4,  0, 0, 0, 1, 0,   0,   0,   38,   // Exif directory
                              0,    0,    0, 0,                                   //
                              0,    2,                                            // Exif directory
                              0x82, 0x9a, 0, 5,  0, 0, 0, 1, 0,   0,   0,   68,   // ExposureTime
                              0x90, 0x00, 0, 7,  0, 0, 0, 4, '0', '2', '3', '2',  // ExifVersion
                              0,    0,    0, 0,                                   //
                              0,    0,    0, 1,  0, 0, 0, 60};                    // 1/60
        for (const char* ext : {".jpg", ".png"})
            image::write_image(root / "fuzz_image" / ("exif" + std::string(ext)), im);
    }

    // Indexing programs: random bytes, which the target reads as steps.
    std::mt19937 gen(7);
    for (int i = 0; i < 16; ++i) {
        Bytes b(static_cast<std::size_t>(32 + 16 * i));
        for (auto& x : b) x = static_cast<std::uint8_t>(gen());
        spit(root / "fuzz_indexing" / ("program" + std::to_string(i)), b);
    }

    // Expression chains: a shape, threads and release, the read, a seed,
    // then steps. Each of the 48 seeds pushes operands and applies
    // operations at every shape, once with each read.
    for (int i = 0; i < 48; ++i) {
        Bytes b{static_cast<std::uint8_t>(i % 6), static_cast<std::uint8_t>(i / 6 % 4),
                static_cast<std::uint8_t>(i % 5), static_cast<std::uint8_t>(i)};
        for (int step = 0; step < 12; ++step) {
            b.push_back(static_cast<std::uint8_t>(step % 3 == 0 ? 0 : 1));
            b.push_back(static_cast<std::uint8_t>(gen()));
            if (step % 3 == 0) b.push_back(static_cast<std::uint8_t>(gen()));  // a scalar's value
        }
        spit(root / "fuzz_expression" / ("chain" + std::to_string(i)), b);
    }
    return 0;
}
