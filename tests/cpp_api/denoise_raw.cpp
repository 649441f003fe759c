// denoise_raw IN OUT ROWS COLS CHANNELS TYPE [LEVELS [SEED [DATA_RANGE]]]: the
// C++ API's denoise on raw samples (interleaved, row by row; TYPE u1, u2, f4
// or f8), the result written raw in the same type: what the tests compare
// with the Python module and the tool. "-" leaves an option unset.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wavedenoise/wavedenoise.hpp"

namespace {

template <class T>
int run(const std::string& in, const std::string& out, std::size_t rows, std::size_t cols, int channels,
        const wavedenoise::Options& options) {
    std::ifstream f(in, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<T> samples(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(samples.data()));
    const wavedenoise::Image y = wavedenoise::denoise(wavedenoise::Image(rows, cols, samples, channels), options);
    const std::vector<T>& p = y.pixels<T>();
    std::ofstream o(out, std::ios::binary);
    o.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size() * sizeof(T)));
    return o ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: denoise_raw IN OUT ROWS COLS CHANNELS TYPE [LEVELS [SEED [DATA_RANGE]]]\n");
        return 2;
    }
    try {
        const std::string type = argv[6];
        wavedenoise::Options o;
        if (argc > 7) o.levels = wavedenoise::parse_levels(argv[7]);
        if (argc > 8 && std::string(argv[8]) != "-") o.seed = wavedenoise::parse_seed(argv[8]);
        if (argc > 9 && std::string(argv[9]) != "-") o.data_range = std::strtod(argv[9], nullptr);
        const auto rows = std::stoul(argv[3]), cols = std::stoul(argv[4]);
        const int channels = std::stoi(argv[5]);
        if (type == "u1") return run<std::uint8_t>(argv[1], argv[2], rows, cols, channels, o);
        if (type == "u2") return run<std::uint16_t>(argv[1], argv[2], rows, cols, channels, o);
        if (type == "f4") return run<float>(argv[1], argv[2], rows, cols, channels, o);
        if (type == "f8") return run<double>(argv[1], argv[2], rows, cols, channels, o);
        std::fprintf(stderr, "denoise_raw: unknown type %s\n", type.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "denoise_raw: %s\n", e.what());
        return 1;
    }
}
