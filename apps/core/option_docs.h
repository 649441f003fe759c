// The options of a denoising run (wavedenoise::Options) as each front end
// names and explains them: the command-line tool's flags and help, the
// Python module's keywords and docstrings. Header only, so that every front
// end documents the same thing.
#pragma once

#include <string_view>

namespace wd::core {

struct OptionDoc {
    std::string_view name;   // the field of Options and the Python keyword
    std::string_view flags;  // the command-line tool's, empty when it has none
    std::string_view value;  // the value's name in the tool's help
    std::string_view help;   // one sentence, for every front end
};

inline constexpr OptionDoc levels_doc{
    "levels", "-N,--levels", "N",
    "Wavelet levels, 1 to 7; auto (the default): chosen from the image's estimated noise and a trial run of two "
    "candidates (an image that denoising would make worse gets a warning); best: 1 to 3 levels, each tried twice "
    "(about three times the time of auto)"};
inline constexpr OptionDoc seed_doc{
    "seed", "--seed", "S",
    "Seed of the host's random generator, 0 to 4294967295 (default: the state of a freshly started host, so the "
    "same image always gives the same result)"};
inline constexpr OptionDoc workdir_doc{
    "workdir", "--workdir", "DIR",
    "Folder for the library's exchange file, created if missing and kept (default: a private temporary folder, "
    "removed afterwards)"};
inline constexpr OptionDoc threads_doc{
    "threads", "--threads", "N",
    "Threads of the run-time, 1 to 1024 (default: the cores, up to 4, fewer while other work keeps the cores "
    "busy); results are the same for every count"};
inline constexpr OptionDoc data_range_doc{
    "data_range", "", "",
    "The full scale of the samples, mapped onto the denoiser's 0..255 by v * 255 / data_range (default: 255 for "
    "uint8, 65535 for uint16, 1.0 for floats); finite values outside 0..data_range are saturated, NaN and "
    "infinity refused"};

inline constexpr OptionDoc noise_doc{
    "noise", "--noise", "MODEL",
    "The noise model: gaussian (the default: additive, one deviation for the whole image), poisson (photon counts) "
    "or poisson-gaussian (counts with Gaussian read-out noise); the photon models denoise through the generalized "
    "Anscombe transform and its exact unbiased inverse, and keep the data's own range and precision"};
inline constexpr OptionDoc gain_doc{
    "gain", "--gain", "G",
    "Photon models: the data's units per counted photon, above 0 (default: estimated from each image)"};
inline constexpr OptionDoc offset_doc{
    "offset", "--offset", "O",
    "Photon models: the value of no signal, the black level (default: 0 for poisson, estimated for "
    "poisson-gaussian)"};
inline constexpr OptionDoc read_sigma_doc{
    "read_sigma", "--read-sigma", "S",
    "poisson-gaussian: the deviation of the read-out noise in the data's units, 0 or above (default: estimated)"};

inline constexpr OptionDoc option_docs[] = {levels_doc, seed_doc, workdir_doc, threads_doc,   data_range_doc,
                                            noise_doc,  gain_doc, offset_doc,  read_sigma_doc};

}  // namespace wd::core
