// wavedenoise for C++ programs: edge-preserving wavelet denoising of grey and
// colour images, and the library's seven functions called by name.
//
//   #include <wavedenoise/wavedenoise.hpp>
//   wavedenoise::Image noisy(rows, cols, pixels);          // row-major uint8
//   wavedenoise::Image clean = wavedenoise::denoise(noisy, 3);
//
// Link with the CMake package: find_package(wavedenoise) and
// target_link_libraries(app wavedenoise::wavedenoise). The library file is
// found beside the installed host library; nothing needs to be set.
//
// The library keeps state between the steps of a call (two globals and an
// exchange file), so calls from several threads of one process run one at a
// time; run separate processes to denoise in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GNUC__)
#define WAVEDENOISE_API __attribute__((visibility("default")))
#else
#define WAVEDENOISE_API
#endif

namespace wavedenoise {

// The version of the installed package ("0.1.0").
WAVEDENOISE_API std::string version();

// An error the host or the library raised. identifier() is the host's
// identifier ("wavedenoise:undefinedFunction", "wavedenoise:indexOutOfRange",
// ...), what() the host's text.
class WAVEDENOISE_API Error : public std::runtime_error {
public:
    Error(std::string identifier, const std::string& message)
        : std::runtime_error(message), identifier_(std::move(identifier)) {}
    const std::string& identifier() const noexcept { return identifier_; }

private:
    std::string identifier_;
};

// The sample type of an image.
enum class Sample { uint8, float64 };

// An image as C++ programs hold one: rows x cols pixels stored row by row
// from the top, the channels of a pixel next to each other (1 grey, 2 grey +
// alpha, 3 RGB, 4 RGBA). Samples are 8-bit, or doubles on the 0..255 scale.
class WAVEDENOISE_API Image {
public:
    Image() = default;
    // Throw std::invalid_argument unless pixels holds rows * cols * channels
    // samples and channels is 1 to 4.
    Image(std::size_t rows, std::size_t cols, std::vector<std::uint8_t> pixels, int channels = 1);
    Image(std::size_t rows, std::size_t cols, std::vector<double> pixels, int channels = 1);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    int channels() const { return channels_; }
    Sample sample() const { return sample_; }
    bool empty() const { return rows_ == 0 || cols_ == 0; }

    // The samples of an 8-bit image (empty for a double one), and of a
    // double one (empty for an 8-bit one).
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const std::vector<double>& values() const { return values_; }
    // Sample (r, c, channel) as a double, whatever the sample type.
    double at(std::size_t r, std::size_t c, int channel = 0) const;

    bool operator==(const Image& o) const {
        return rows_ == o.rows_ && cols_ == o.cols_ && channels_ == o.channels_ && sample_ == o.sample_ &&
               bytes_ == o.bytes_ && values_ == o.values_;
    }
    bool operator!=(const Image& o) const { return !(*this == o); }

private:
    std::size_t rows_ = 0, cols_ = 0;
    int channels_ = 0;
    Sample sample_ = Sample::uint8;
    std::vector<std::uint8_t> bytes_;
    std::vector<double> values_;
};

struct Options {
    // Seed of the host's random generator, set before the image is denoised.
    // Unset: the generator's state in a freshly started host, as the
    // command-line tool uses without --seed; the same image then always
    // gives the same result.
    std::optional<std::uint32_t> seed;
    // The folder the library's exchange file is written in, created when
    // missing and kept afterwards. Empty: a private temporary folder (under
    // $TMPDIR, or /tmp) made for the call and removed after it.
    std::filesystem::path workdir;
};

// The levels a denoising run takes, and the smallest side an image may have
// for a number of levels (15 pixels for 3 levels).
inline constexpr int min_levels = 1;
inline constexpr int max_levels = 7;
constexpr std::size_t min_side_for_levels(int levels) { return (std::size_t{1} << (levels + 1)) - 1; }

// Denoises an image with the library's wavedenoise on `levels` levels, each
// colour channel in turn with the generator seeded once, alpha passed
// through: the command-line tool's result for the same image. Returns an
// 8-bit image of the input's size and channels. Throws std::invalid_argument
// for levels outside 1..7 or an image too small for them, Error when the
// library fails.
WAVEDENOISE_API Image denoise(const Image& image, int levels = 3, const Options& options = {});

// A host array for the library's functions: class, dimensions (at least two)
// and the values in column-major order, as the host stores them. Numbers of
// every class are held as doubles; char arrays hold UTF-16 code units.
class WAVEDENOISE_API Array {
public:
    enum class Class { double_, logical, uint8, char_ };

    Array() = default;
    // A real array; throws std::invalid_argument when the values do not fill
    // the dimensions.
    Array(Class cls, std::vector<std::size_t> dims, std::vector<double> real);
    // A complex double array.
    Array(std::vector<std::size_t> dims, std::vector<double> real, std::vector<double> imag);
    static Array scalar(double v) { return Array(Class::double_, {1, 1}, {v}); }
    // A row of characters.
    static Array string(std::string_view text);

    Class cls() const { return cls_; }
    const std::vector<std::size_t>& dims() const { return dims_; }
    std::size_t numel() const { return real_.size(); }
    bool complex() const { return !imag_.empty(); }
    const std::vector<double>& real() const { return real_; }
    const std::vector<double>& imag() const { return imag_; }
    // Element at 0-based subscripts (row, column, plane).
    double operator()(std::size_t r, std::size_t c, std::size_t p = 0) const;

private:
    Class cls_ = Class::double_;
    std::vector<std::size_t> dims_{0, 0};
    std::vector<double> real_, imag_;
};

// Calls one of the library's functions by name (wavedenoise, rayfit,
// maltrans2d, invmaltrans2d, lixo, transfwav, touint) with the inputs and
// returns the outputs it was asked for: max(nargout, 1) of them, an
// output left unassigned by the function as an empty Array. The call runs
// in options.workdir (or a private temporary folder), with the generator
// seeded as for denoise. Throws Error with the host's identifier and text.
WAVEDENOISE_API std::vector<Array> call(std::string_view name, const std::vector<Array>& inputs,
                                        int nargout = 1, const Options& options = {});

}  // namespace wavedenoise
