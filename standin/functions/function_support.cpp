/*
 * Turns the raw arguments of a host function into checked values, raising an error that names the
 * function when one does not fit. Counts come first: the readers index prhs without knowing nrhs,
 * so a count check has to precede them. array_input and text_input both go through defined_input,
 * which rejects null, markers and colons before the class is looked at. No state is kept between
 * calls, and the array pointers returned are the caller's own inputs.
 */
#include "standin/functions/function_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace wd::functions {

// plhs needs room for results.size() pointers, since nlhs is not consulted here. Each element
// gives up its array, so destroying the vector later does not release what was handed over.
void hand_over(mxArray* plhs[], std::vector<Held>& results) {
    for (std::size_t i = 0; i < results.size(); ++i) plhs[i] = results[i].release();
}

void check_counts(const char* fn, const char* usage, int nlhs, int max_outputs, int nrhs, int min_inputs,
                  int max_inputs) {
    const std::string call = std::string(" Call it as ") + usage + ".";
    if (nrhs < min_inputs) raise(ErrorId::BadArgument, std::string(fn) + ": not enough input arguments." + call);
    if (nrhs > max_inputs) raise(ErrorId::BadArgument, std::string(fn) + ": too many input arguments." + call);
    if (nlhs > max_outputs)
        raise(ErrorId::BadArgument, std::string(fn) + ": too many output arguments; it returns at most " +
                                        std::to_string(max_outputs) + "." + call);
}

const mxArray* defined_input(const char* fn, mxArray* const prhs[], int position) {
    const mxArray* a = prhs[position - 1];
    if (!a || is_marker(a))
        raise(ErrorId::UndefinedVariable,
              std::string(fn) + ": input " + std::to_string(position) + " is undefined; give it a value first.");
    if (a->colon)
        raise(ErrorId::BadArgument,
              std::string(fn) + ": input " + std::to_string(position) + " is a colon, which is not a value.");
    return a;
}

const mxArray* array_input(const char* fn, mxArray* const prhs[], int position, const char* what) {
    const mxArray* a = defined_input(fn, prhs, position);
    if (!is_numeric(a->cls))
        raise(ErrorId::BadArgument, std::string(fn) + ": " + what + " (input " + std::to_string(position) +
                                        ") must be numeric, char or logical, not " + class_name(a->cls) + ".");
    return a;
}

bool is_text(const mxArray* a) {
    // An empty char of any shape counts as text, 0x0 included; a 2x3 char matrix does not.
    return a && !is_marker(a) && !a->colon && a->cls == mxCHAR_CLASS &&
           (a->numel() == 0 || (a->shape.ndims() == 2 && a->shape.rows() == 1));
}

std::string text_input(const char* fn, mxArray* const prhs[], int position, const char* what) {
    const mxArray* a = defined_input(fn, prhs, position);
    if (!is_text(a))
        raise(ErrorId::BadArgument, std::string(fn) + ": " + what + " (input " + std::to_string(position) +
                                        ") must be text, such as 'name'; it is a " + describe(a) + ".");
    return to_string(a);
}

namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string choice_list(std::initializer_list<std::string_view> choices) {
    std::string list;
    std::size_t i = 0;
    for (std::string_view c : choices) {
        // With three choices, i = 1 adds a comma and i = 2 adds " or ", giving 'a', 'b' or 'c'.
        if (i > 0) list += i + 1 == choices.size() ? " or " : ", ";
        list += "'" + std::string(c) + "'";
        ++i;
    }
    return list;
}
}  // namespace

std::string_view match_option(const char* fn, const std::string& text, const char* what,
                              std::initializer_list<std::string_view> choices) {
    const std::string t = lower(text);
    std::string_view found;
    int starts = 0;
    for (std::string_view c : choices) {
        // An exact match wins even after several prefix matches: with "symmetric" and "sym", the
        // text "SYM" returns "sym", while "s" fits both and raises. Only the text is lowered, so
        // choices must be given in lower case. The result views the caller's characters.
        if (t == c) return c;
        if (!t.empty() && c.starts_with(t)) {
            found = c;
            ++starts;
        }
    }
    if (starts == 1) return found;
    raise(ErrorId::BadArgument,
          std::string(fn) + ": '" + text + "' is not a valid " + what + "; use " + choice_list(choices) + ".");
}

std::vector<std::size_t> counts_input(const char* fn, const mxArray* a, const char* what) {
    const bool vector = a->shape.ndims() == 2 && (a->shape.rows() == 1 || a->shape.cols() == 1);
    bool ok = is_numeric(a->cls) && a->cls != mxCHAR_CLASS && !a->complex() && vector && a->numel() > 0;
    std::vector<std::size_t> out;
    // Testing ok first keeps elements of an unsuitable class from being read and stops at the
    // first bad value.
    for (std::size_t i = 0; ok && i < a->numel(); ++i) {
        const double v = real_value(a, i);
        // The limit lies just under 2^53, about 9.007e15, below which a double holds every integer
        // exactly, so the cast loses nothing. NaN and infinities fail isfinite, and 2.5 fails the
        // floor test.
        ok = std::isfinite(v) && v >= 0 && v == std::floor(v) && v < 9.0e15;
        if (ok) out.push_back(static_cast<std::size_t>(v));
    }
    if (!ok)
        raise(ErrorId::BadArgument, std::string(fn) + ": " + what +
                                        " must be a vector of nonnegative integers; it is a " + describe(a) + ".");
    return out;
}

std::string describe(const mxArray* a) {
    if (!a || is_marker(a)) return "undefined value";
    if (a->colon) return "colon";
    std::string s = a->shape.str() + " ";
    if (a->complex()) s += "complex ";
    return s + class_name(a->cls);
}

}  // namespace wd::functions
