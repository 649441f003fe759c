// What every function body of the library does on entry, on each read of a
// variable and on exit, and the gateway and direct entries that run a body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "frame/modules.h"
#include "host/runtime.h"

namespace wavedenoise {

// ---- guarded reads -----------------------------------------------------------

// Reads an input (kind 0) or a local variable or output (kind 1): an absent
// one raises the undefined-variable error, an uninitialised one is reported
// and read as an empty array when the run-time asks for that.
inline mxArray* guarded(int kind, mxArray* v, const char* name) {
    if (!v) return mclValidateError(kind, name);
    if (mxGetClassID(v) == mxUNKNOWN_CLASS) return mclUninitWarning(name) ? mclCreateEmptyArray() : v;
    return v;
}
inline mxArray* input(mxArray* v, const char* name) { return guarded(0, v, name); }
inline mxArray* local(mxArray* v, const char* name) { return guarded(1, v, name); }

// ---- body exit -----------------------------------------------------------------

// Output k of the function: nothing held becomes the uninitialised marker;
// an output asked for and never assigned is reported.
inline void settle_output(mxArray*& out, int k, int nargout, const char* name, const char* function) {
    if (!out) out = mclGetUninitializedArray();
    else if (k <= nargout && mxGetClassID(out) == mxUNKNOWN_CLASS) mclValidateOutputWarning(name, function);
}

// ---- a body's scope --------------------------------------------------------------

// What a body of module D holds besides its outputs: its local variables,
// which start as the uninitialised marker (or as null), and the copies of its
// inputs. Entering makes the module's local function table current. exit()
// settles the outputs in order, releases the variables in the reverse order
// of their declaration, then the input copies in reverse order, restores the
// previous local function table and returns output 1. An error raised in the
// body skips all of it: the run-time's context owns what the call made.
template <const Declaration& D>
class Body {
public:
    Body() : saved_(mclSetCurrentLocalFunctionTable(&Module<D>::local_functions)) {}
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // A local variable, starting as the uninitialised marker.
    mxArray*& local() { return declare(mclGetUninitializedArray()); }
    // A local variable that starts holding nothing (null).
    mxArray*& unset() { return declare(nullptr); }

    // Replaces each input by the body's own copy (null stays null).
    template <class... In>
    void copy_inputs(In&... in) {
        ((mclCopyArray(&in), inputs_[inputs_count_++] = &in), ...);
    }

    struct Output {
        mxArray*& value;
        const char* name;
    };
    mxArray* exit(int nargout, std::initializer_list<Output> outputs) {
        int k = 1;
        for (const Output& o : outputs) settle_output(o.value, k++, nargout, o.name, D.name);
        while (locals_count_ > 0) mxDestroyArray(locals_[--locals_count_]);
        while (inputs_count_ > 0) mxDestroyArray(*inputs_[--inputs_count_]);
        mclSetCurrentLocalFunctionTable(saved_);
        return outputs.begin()->value;
    }

private:
    mxArray*& declare(mxArray* start) {
        if (locals_count_ == locals_.size()) std::abort();  // a body with more variables than the scope holds
        mxArray*& v = locals_[locals_count_++];
        v = start;
        return v;
    }
    const mexLocalFunctionTable* saved_;
    std::array<mxArray*, 40> locals_{};
    std::size_t locals_count_ = 0;
    std::array<mxArray**, 8> inputs_{};
    std::size_t inputs_count_ = 0;
};

// ---- gateway and direct entries ----------------------------------------------

// Calls a body: places for outputs 2..K, nargout, inputs 1..N.
using BodyCall = mxArray* (*)(mxArray** places[], int nargout, mxArray* inputs[]);

namespace detail {
template <std::size_t... P, std::size_t... I>
void enter(mxArray** places[], mxArray* inputs[], std::index_sequence<P...>, std::index_sequence<I...>) {
    mlfEnterNewContext(static_cast<int>(sizeof...(P)), static_cast<int>(sizeof...(I)), places[P]..., inputs[I]...);
}
template <std::size_t... P, std::size_t... I>
void restore(mxArray** places[], mxArray* inputs[], std::index_sequence<P...>, std::index_sequence<I...>) {
    mlfRestorePreviousContext(static_cast<int>(sizeof...(P)), static_cast<int>(sizeof...(I)), places[P]...,
                              inputs[I]...);
}
constexpr std::size_t at_least_one(int n) { return n > 0 ? static_cast<std::size_t>(n) : 1; }
}  // namespace detail

// The gateway the host calls: count checks (outputs first), then the body in
// a fresh context; output 1 always goes to plhs[0].
template <int K, int N>
void run_gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], mxArray* outputs_message,
                 mxArray* inputs_message, BodyCall body) {
    if (nlhs > K) mlfError(outputs_message);
    if (nrhs > N) mlfError(inputs_message);
    mxArray* holder[K];
    for (auto& h : holder) h = mclGetUninitializedArray();
    mxArray* in[detail::at_least_one(N)] = {};
    for (int i = 0; i < N; ++i) in[i] = i < nrhs ? prhs[i] : nullptr;
    mxArray** places[detail::at_least_one(K - 1)] = {};
    for (int k = 1; k < K; ++k) places[k - 1] = &holder[k];
    detail::enter(nullptr, in, std::make_index_sequence<0>{}, std::make_index_sequence<N>{});
    holder[0] = body(places, nlhs, in);
    detail::restore(nullptr, in, std::make_index_sequence<0>{}, std::make_index_sequence<N>{});
    plhs[0] = holder[0];
    for (int i = 2; i <= K; ++i) {
        if (i <= nlhs) plhs[i - 1] = holder[i - 1];
        else mxDestroyArray(holder[i - 1]);
    }
}

// Direct entry with P caller places (0 for the single-output form). nargout
// < 0 asks for 1 + the number of non-null places (the multi-output form).
template <int K, int N, int P>
mxArray* run_entry(int nargout, mxArray** caller_places[], mxArray* inputs[], BodyCall body) {
    mxArray* holder[K];
    for (auto& h : holder) h = mclGetUninitializedArray();
    if (nargout < 0) {
        nargout = 1;
        for (int p = 0; p < P; ++p) nargout += caller_places[p] ? 1 : 0;
    }
    mxArray** places[detail::at_least_one(K - 1)] = {};
    for (int k = 1; k < K; ++k) places[k - 1] = &holder[k];
    detail::enter(caller_places, inputs, std::make_index_sequence<P>{}, std::make_index_sequence<N>{});
    holder[0] = body(places, nargout, inputs);
    detail::restore(caller_places, inputs, std::make_index_sequence<P>{}, std::make_index_sequence<N>{});
    for (int k = 2; k <= K; ++k) {
        mxArray** place = k - 2 < P ? caller_places[k - 2] : nullptr;
        if (place) mclCopyOutputArg(place, holder[k - 1]);
        else mxDestroyArray(holder[k - 1]);
    }
    return mlfReturnValue(holder[0]);
}

// The no-result form: the body runs with nargout 0 and every output is released.
template <int K, int N>
void run_entry_no_result(mxArray* inputs[], BodyCall body) {
    mxArray* holder[K] = {};
    mxArray** places[detail::at_least_one(K - 1)] = {};
    for (int k = 1; k < K; ++k) places[k - 1] = &holder[k];
    detail::enter(nullptr, inputs, std::make_index_sequence<0>{}, std::make_index_sequence<N>{});
    holder[0] = body(places, 0, inputs);
    detail::restore(nullptr, inputs, std::make_index_sequence<0>{}, std::make_index_sequence<N>{});
    for (mxArray* h : holder) mxDestroyArray(h);
}

// ---- the frame of a module, from its declaration ------------------------------

template <const Declaration& D>
const mexLocalFunctionTable Module<D>::local_functions = {0, nullptr};
template <const Declaration& D>
ModuleConstants Module<D>::constants;
template <const Declaration& D>
mxArray* Module<D>::outputs_message = nullptr;
template <const Declaration& D>
mxArray* Module<D>::inputs_message = nullptr;

template <const Declaration& D>
void Module<D>::initialize() {
    constants.count_messages(outputs_message, inputs_message, D.name, K, N);
    create_constants();
}

template <const Declaration& D>
void Module<D>::terminate() {
    constants.release_all();
}

template <const Declaration& D>
void Module<D>::gateway(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    run_gateway<K, N>(nlhs, plhs, nrhs, prhs, outputs_message, inputs_message, body);
}

template <const Declaration& D>
mxArray* Module<D>::single_output(std::array<mxArray*, N> inputs) {
    return run_entry<K, N, 0>(1, nullptr, inputs.data(), body);
}

template <const Declaration& D>
mxArray* Module<D>::multi_output(std::array<mxArray**, K - 1> places, std::array<mxArray*, N> inputs) {
    return run_entry<K, N, K - 1>(-1, places.data(), inputs.data(), body);
}

template <const Declaration& D>
mxArray* Module<D>::multi_output(int nargout, std::array<mxArray**, K - 1> places, std::array<mxArray*, N> inputs) {
    return run_entry<K, N, K - 1>(nargout, places.data(), inputs.data(), body);
}

template <const Declaration& D>
void Module<D>::no_result(std::array<mxArray*, N> inputs) {
    run_entry_no_result<K, N>(inputs.data(), body);
}

}  // namespace wavedenoise
