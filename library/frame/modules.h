// The seven modules of the library. Each is declared once here, by its name
// and its counts; the declaration feeds the module's row of the function
// table, its two count messages, its gateway and its direct entries.
#pragma once

#include <array>
#include <cstddef>

#include "frame/constants.h"
#include "host/runtime.h"

namespace wavedenoise {

struct Declaration {
    const char* name;
    int max_inputs;
    int max_outputs;
};

// In the order of the function table.
namespace declared {
inline constexpr Declaration wavedenoise{"wavedenoise", 2, 1};
inline constexpr Declaration rayfit{"rayfit", 2, 1};
inline constexpr Declaration maltrans2d{"maltrans2d", 4, 3};
inline constexpr Declaration invmaltrans2d{"invmaltrans2d", 5, 1};
inline constexpr Declaration lixo{"lixo", 3, 2};
inline constexpr Declaration transfwav{"transfwav", 3, 3};
inline constexpr Declaration touint{"touint", 1, 1};
}  // namespace declared

// The frame of one module: its constants (the two count messages first),
// its empty local function table, initializer, terminator, gateway and
// direct entries. A module's source file defines `create_constants` (its
// other constants, in order) and `body` (the body as the frame calls it:
// places of outputs 2..K, nargout, inputs 1..N), then instantiates the
// frame; the frame's members are defined in frame/body.h.
template <const Declaration& D>
struct Module {
    static constexpr int K = D.max_outputs;  // outputs
    static constexpr int N = D.max_inputs;   // inputs

    static const mexLocalFunctionTable local_functions;
    static ModuleConstants constants;
    static mxArray* outputs_message;
    static mxArray* inputs_message;

    static void create_constants();
    static mxArray* body(mxArray** places[], int nargout, mxArray* inputs[]);

    static void initialize();
    static void terminate();
    static void gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);

    // The direct entries: single-output; multi-output (nargout from the
    // places given); multi-output with count; no-result.
    static mxArray* single_output(std::array<mxArray*, N> inputs);
    static mxArray* multi_output(std::array<mxArray**, K - 1> places, std::array<mxArray*, N> inputs);
    static mxArray* multi_output(int nargout, std::array<mxArray**, K - 1> places, std::array<mxArray*, N> inputs);
    static void no_result(std::array<mxArray*, N> inputs);
};

// Direct entries, by the form each function has.
mxArray* call_wavedenoise(mxArray* x, mxArray* N);  // single-output
mxArray* call_rayfit(mxArray* x2, mxArray* w);      // single-output
mxArray* call_maltrans2d(mxArray** ch, mxArray** cv, mxArray* x, mxArray* p, mxArray* N,
                         mxArray* type);                                                        // multi-output
mxArray* call_invmaltrans2d(mxArray* ca, mxArray* ch, mxArray* cv, mxArray* N, mxArray* type);  // single-output
mxArray* call_touint(mxArray* x);                                                               // single-output
mxArray* call_lixo(mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3);                      // multi-output
mxArray* call_lixo_n(int nargout, mxArray** d, mxArray* x, mxArray* arg2, mxArray* arg3);       // with count
void call_lixo_no_result(mxArray* x, mxArray* arg2, mxArray* arg3);
mxArray* call_transfwav(mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3);  // multi-output
mxArray* call_transfwav_n(int nargout, mxArray** ch, mxArray** cv, mxArray* x, mxArray* arg2, mxArray* arg3);
void call_transfwav_no_result(mxArray* x, mxArray* arg2, mxArray* arg3);

// The library's registered globals.
extern mxArray* global_DWT_Ext_Mode;
extern mxArray* global_vv;

}  // namespace wavedenoise
