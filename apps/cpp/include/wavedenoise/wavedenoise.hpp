// wavedenoise for C++ programs: edge-preserving wavelet denoising of grey and
// colour images, and the library's seven functions called by name.
//
//   #include <wavedenoise/wavedenoise.hpp>
//   wavedenoise::Image noisy(rows, cols, pixels);          // row-major uint8
//   wavedenoise::Image clean = wavedenoise::denoise(noisy);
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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wavedenoise/export.hpp"
#include "wavedenoise/options.hpp"
#include "wavedenoise/pixels.hpp"

namespace wavedenoise {

// The version of the installed package ("0.1.0").
WAVEDENOISE_API std::string version();

// An error the host or the library raised. identifier() is the host's
// identifier ("wavedenoise:undefinedFunction", "wavedenoise:indexOutOfRange",
// "wavedenoise:outOfMemory" when a call would need more memory than there
// is, ...), what() the host's text.
class WAVEDENOISE_API Error : public std::runtime_error {
public:
    Error(std::string identifier, const std::string& message)
        : std::runtime_error(message), identifier_(std::move(identifier)) {}
    const std::string& identifier() const noexcept { return identifier_; }

private:
    std::string identifier_;
};

// An image as C++ programs hold one: rows x cols pixels stored row by row
// from the top, the channels of a pixel next to each other (1 grey, 2 grey +
// alpha, 3 RGB, 4 RGBA), of one sample type: 8 or 16-bit unsigned, or
// float or double.
class WAVEDENOISE_API Image {
public:
    Image() = default;
    // Throw std::invalid_argument unless pixels holds rows * cols * channels
    // samples and channels is 1 to 4.
    Image(std::size_t rows, std::size_t cols, std::vector<std::uint8_t> pixels, int channels = 1);
    Image(std::size_t rows, std::size_t cols, std::vector<std::uint16_t> pixels, int channels = 1);
    Image(std::size_t rows, std::size_t cols, std::vector<float> pixels, int channels = 1);
    Image(std::size_t rows, std::size_t cols, std::vector<double> pixels, int channels = 1);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    int channels() const { return channels_; }
    Sample sample() const { return static_cast<Sample>(pixels_.index()); }
    bool empty() const { return rows_ == 0 || cols_ == 0; }

    // The samples, of the image's type: pixels<std::uint16_t>() of a 16-bit
    // image. Throws std::invalid_argument for another type.
    template <class T>
    const std::vector<T>& pixels() const {
        if (const auto* p = std::get_if<std::vector<T>>(&pixels_)) return *p;
        throw std::invalid_argument("the image holds " + std::string(to_string(sample())) + " samples, not " +
                                    std::string(to_string(sample_of<T>::value)));
    }
    // Sample (r, c, channel) as a double, whatever the sample type. Throws
    // std::out_of_range outside the image.
    double at(std::size_t r, std::size_t c, int channel = 0) const;
    // The image as a view of its samples.
    ImageView view() const;

    bool operator==(const Image& o) const {
        return rows_ == o.rows_ && cols_ == o.cols_ && channels_ == o.channels_ && pixels_ == o.pixels_;
    }
    bool operator!=(const Image& o) const { return !(*this == o); }

private:
    std::size_t rows_ = 0, cols_ = 0;
    int channels_ = 0;
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>, std::vector<double>>
        pixels_;
};

// What a denoising run chose, for a caller that wants to know.
struct Outcome {
    int levels = 0;             // the levels the library ran with
    bool automatic = false;     // chosen from the noise
    double noise = 0.0;         // the noise estimate, on the image's own scale (automatic only)
    bool nearly_clean = false;  // automatic: below the noise where denoising helps; likely worse than the input
    // With a photon noise model: the parameters used, in the data's units
    // (of the first colour channel; each channel has its own when
    // estimated), and whether any of them was estimated from the image.
    double gain = 0.0, offset = 0.0, read_sigma = 0.0;
    bool estimated = false;
    // "poisson-gaussian: gain 2.01, offset 0, read-out sigma 3.05
    // (estimated)"; empty with the gaussian model.
    std::string noise_model;
};

// Denoises an image with the library's wavedenoise, each colour channel in
// turn with the generator seeded once, alpha passed through: the
// command-line tool's result for the same image. The samples are mapped
// onto 0..255 by options.data_range (see Options) and the result comes back
// in the image's type and range: 8-bit as 8-bit, 16-bit as the 8-bit
// result times 257 (the tool's --16bit), floats on the input's range.
// With a photon noise model (options.noise) each colour channel goes
// through the generalized Anscombe transform, the library and the exact
// unbiased inverse, and the result keeps the data's own precision: 16-bit
// counts in, 16-bit counts out, floats in, floats out.
//
// Throws std::invalid_argument for bad options, an empty image, non-finite
// samples or an image too small for the levels; Error with identifier
// "wavedenoise:outOfMemory" when the call would need more memory than the
// process has, before any of it is taken; Error when the library fails.
WAVEDENOISE_API Image denoise(const ImageView& image, const Options& options = {}, Outcome* outcome = nullptr);
WAVEDENOISE_API Image denoise(const Image& image, const Options& options = {}, Outcome* outcome = nullptr);
inline Image denoise(const Image& image, Levels levels, Options options = {}) {
    options.levels = levels;
    return denoise(image, options);
}

// Denoises a stack of images (the pages of a multi-page TIFF, the slices
// of a volume or a time series): each page as denoise does it, with the
// same options, its noise (and a photon model's parameters) estimated on
// its own and the generator seeded afresh for each, so that page k's result
// is denoise(pages[k]). Pages may differ in size and type. Outcomes, when
// given, get one entry per page. Throws as denoise does, the message naming
// the page ("page 3 of the stack").
WAVEDENOISE_API std::vector<Image> denoise_stack(const std::vector<ImageView>& pages, const Options& options = {},
                                                 std::vector<Outcome>* outcomes = nullptr);
WAVEDENOISE_API std::vector<Image> denoise_stack(const std::vector<Image>& pages, const Options& options = {},
                                                 std::vector<Outcome>* outcomes = nullptr);

// The noise of an image: the median absolute value of its finest diagonal
// Haar details over 0.6745 (the mean over its colour channels), on the
// image's own scale (options.data_range). What automatic levels look at.
WAVEDENOISE_API double estimate_noise(const ImageView& image, std::optional<double> data_range = std::nullopt);
WAVEDENOISE_API double estimate_noise(const Image& image, std::optional<double> data_range = std::nullopt);

// An image file read as the command-line tool reads it (PNG, JPEG, TIFF,
// PGM/PPM/PNM/PAM; palettes expanded, 1-bit as 0 and 255, alpha kept), in
// the file's sample type: uint8 for 8-bit files, uint16 for 16-bit ones,
// double on 0..1 for float ones. A file of several images (a multi-page
// TIFF, an animated PNG) is refused. Throws Error ("wavedenoise:fileError",
// or outOfMemory).
WAVEDENOISE_API Image read_image(const std::filesystem::path& file);

// The pages of an image file: the images of a multi-page TIFF (less
// thumbnails and masks), 1 for any other file. Throws Error
// ("wavedenoise:fileError").
WAVEDENOISE_API std::size_t count_pages(const std::filesystem::path& file);
// Page `page` (from 0) of a file as read_image reads an image: a stack's
// page with its own size and sample type; page 0 of a single image is the
// image.
WAVEDENOISE_API Image read_image(const std::filesystem::path& file, std::size_t page);

struct WriteOptions {
    int bits = 8;                      // 8, or 16 where the format has them (PNG, TIFF, Netpbm)
    int jpeg_quality = 95;             // 1..100
    std::optional<double> data_range;  // as for denoise
};
// Writes an image as the command-line tool writes its results, the format
// from the file's extension; the file is replaced in one step. Throws
// Error ("wavedenoise:fileError") or std::invalid_argument.
WAVEDENOISE_API void write_image(const std::filesystem::path& file, const ImageView& image,
                                 const WriteOptions& options = {});
WAVEDENOISE_API void write_image(const std::filesystem::path& file, const Image& image,
                                 const WriteOptions& options = {});

// What a file of this name keeps of an image of `channels` channels when
// its format holds fewer, said with what to do ("PGM stores grey, so the
// colour becomes its BT.601 luma; write .png, .tif or .ppm to keep it", or
// that alpha is dropped); empty when it keeps every channel. write_image
// writes such a file all the same; the command-line tool prints this as a
// note and the Python module as a UserWarning.
WAVEDENOISE_API std::string dropped_channels(const std::filesystem::path& file, int channels);

namespace detail {
struct Naming;
}

// A multi-page TIFF written page by page, each page to the file as it is
// added (none held), as the command-line tool writes a stack's result:
// every page in its own sample type (8 or 16-bit, floats as float TIFF
// samples; options.bits 16 stores 8-bit pages in 16 bits), marked a page
// with its number. The file replaces the target on commit(), and nothing is
// left if the writer is destroyed before. Throws Error
// ("wavedenoise:fileError") or std::invalid_argument.
class WAVEDENOISE_API StackWriter {
public:
    StackWriter(const std::filesystem::path& file, std::size_t pages, const WriteOptions& options = {});
    ~StackWriter();
    StackWriter(const StackWriter&) = delete;
    StackWriter& operator=(const StackWriter&) = delete;
    void add(const ImageView& page);
    void add(const Image& page);
    void commit();
    std::size_t written() const;
    // add, with messages naming the page as a front end's users do.
    void add(const ImageView& page, const detail::Naming& naming);

private:
    struct State;
    State* state_;
};

namespace detail {

// How messages name the image and a count of levels. A front end built over
// this API (the Python module) names them as its users write them: "x",
// "levels=2".
struct Naming {
    std::string image = "the image";
    std::string levels;  // before a count: "levels="
};
WAVEDENOISE_API Image denoise(const ImageView& image, const Options& options, Outcome* outcome, const Naming& naming);
WAVEDENOISE_API double estimate_noise(const ImageView& image, std::optional<double> data_range, const Naming& naming);
WAVEDENOISE_API void write_image(const std::filesystem::path& file, const ImageView& image, const WriteOptions& options,
                                 const Naming& naming);
// Page k's naming within a stack: "page 3 of x".
WAVEDENOISE_API Naming page_naming(const Naming& stack, std::size_t k, std::size_t pages);
WAVEDENOISE_API std::vector<Image> denoise_stack(const std::vector<ImageView>& pages, const Options& options,
                                                 std::vector<Outcome>* outcomes, const Naming& naming);

}  // namespace detail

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
    // An array of zeros, to be filled through real_data() and imag_data().
    // Throws Error ("wavedenoise:outOfMemory") when the memory available
    // cannot hold it, before any of it is taken.
    static Array zeros(Class cls, std::vector<std::size_t> dims, bool complex = false);
    static Array scalar(double v) { return Array(Class::double_, {1, 1}, {v}); }
    // A row of characters.
    static Array string(std::string_view text);

    Class cls() const { return cls_; }
    const std::vector<std::size_t>& dims() const { return dims_; }
    std::size_t numel() const { return real_.size(); }
    bool complex() const { return !imag_.empty() || complex_; }
    const std::vector<double>& real() const { return real_; }
    const std::vector<double>& imag() const { return imag_; }
    double* real_data() { return real_.data(); }
    double* imag_data() { return imag_.data(); }
    // Element at 0-based subscripts (row, column, plane); throws
    // std::out_of_range outside the array.
    double operator()(std::size_t r, std::size_t c, std::size_t p = 0) const;

private:
    Class cls_ = Class::double_;
    std::vector<std::size_t> dims_{0, 0};
    std::vector<double> real_, imag_;
    bool complex_ = false;  // an empty complex array
};

// Calls one of the library's functions by name (wavedenoise, rayfit,
// maltrans2d, invmaltrans2d, lixo, transfwav, touint) with the inputs and
// returns the outputs it was asked for: max(nargout, 1) of them, an
// output left unassigned by the function as an empty Array. The call runs
// in options.workdir (or a private temporary folder), with the generator
// seeded and the threads set as for denoise. Throws std::invalid_argument
// for nargout outside 0..max_nargout or inputs that are not host arrays,
// Error with the host's identifier and text.
WAVEDENOISE_API std::vector<Array> call(std::string_view name, const std::vector<Array>& inputs, int nargout = 1,
                                        const Options& options = {});

}  // namespace wavedenoise
