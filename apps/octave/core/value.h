// The neutral form an array takes between Octave's side of the adapter and
// the host's side: class, dimensions and column-major values, nothing else.
//
// Octave's MEX header and the host run-time both name a type `mxArray` (and
// the same C functions mxDestroyArray and mxGetClassID), so no translation
// unit includes both; this header includes neither.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wdoctave {

enum class Kind { Double, Uint8, Logical, Char, Cell };

struct Value {
    Kind kind = Kind::Double;
    std::vector<std::size_t> dims{0, 0};
    std::vector<double> re;  // numel values (unused for a cell)
    std::vector<double> im;  // numel values when complex, else empty
    bool complex = false;
    std::vector<Value> cells;  // numel elements of a cell

    std::size_t numel() const {
        std::size_t n = 1;
        for (std::size_t d : dims) n *= d;
        return n;
    }
};

// An absent value: an output the function left unassigned, a global that
// holds nothing.
using MaybeValue = std::optional<Value>;

struct Failure {
    std::string identifier;
    std::string message;
};

}  // namespace wdoctave
