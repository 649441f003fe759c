#include <wavedenoise/wavedenoise.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

int main() {
    // A 64 x 80 grey image, 8-bit, row by row: a bright square on a dark ground, with noise.
    const std::size_t rows = 64, cols = 80;
    std::vector<std::uint8_t> pixels(rows * cols);
    std::mt19937 gen(1);
    std::normal_distribution<double> noise(0.0, 15.0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double v = (r >= 16 && r < 48 && c >= 20 && c < 60 ? 190.0 : 60.0) + noise(gen);
            pixels[r * cols + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    try {
        const wavedenoise::Image noisy(rows, cols, pixels);
        wavedenoise::Outcome chosen;
        const wavedenoise::Image clean = wavedenoise::denoise(noisy, wavedenoise::Options(), &chosen);  // auto
        const wavedenoise::Image three = wavedenoise::denoise(noisy, 3);                                // 3 levels
        wavedenoise::Options options;
        options.seed = 7;          // another state of the host's generator
        options.workdir = "run7";  // keep the exchange file in ./run7
        const wavedenoise::Image other = wavedenoise::denoise(noisy, 3, options);
        // Floats on 0..1 come back as floats on 0..1; uint16 as uint16.
        std::vector<float> unit(pixels.begin(), pixels.end());
        for (float& v : unit) v /= 255.0f;
        const wavedenoise::Image floats = wavedenoise::denoise(wavedenoise::Image(rows, cols, unit));
        // The functions by name, on host arrays (column-major, as the host holds them).
        const auto y = wavedenoise::call("touint", {wavedenoise::Array::scalar(300.4)});
        std::printf("%zu x %zu, %d level(s) chosen, touint(300.4) = %g\n", clean.rows(), clean.cols(), chosen.levels,
                    y[0](0, 0));
    } catch (const wavedenoise::Error& e) {  // the host's identifier and text
        std::fprintf(stderr, "%s: %s\n", e.identifier().c_str(), e.what());
        return 1;
    } catch (const std::invalid_argument& e) {  // a bad image or option
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
