// Calls through gateways and by name, and the registry behind them.
#include <algorithm>
#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "host/runtime.h"
#include "standin/runtime/context.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/registry.h"

namespace wd {
namespace {

std::map<std::string, RegisteredFunction, std::less<>>& registry() {
    static std::map<std::string, RegisteredFunction, std::less<>> r;
    return r;
}

CallObserver* observer = nullptr;

// Results come back as temporaries of the caller; slots not asked for are released.
mxArray* hand_back(int nlhs, std::vector<mxArray*>& results, mxArray** places[]) {
    for (int i = 1; i < static_cast<int>(results.size()); ++i) {
        if (i < nlhs && places && places[i - 1]) mclCopyOutputArg(places[i - 1], results[i]);
        else destroy(results[i]);
    }
    return mlfReturnValue(results[0]);
}

}  // namespace

void register_function(RegisteredFunction f) {
    std::string name = f.name;
    registry()[name] = std::move(f);
}

void unregister_function(std::string_view name) {
    auto it = registry().find(name);
    if (it != registry().end()) registry().erase(it);
}

const RegisteredFunction* find_function(std::string_view name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

std::vector<std::string> registered_names() {
    std::vector<std::string> names;
    for (auto& [n, f] : registry()) names.push_back(n);
    return names;
}

void set_call_observer(CallObserver* o) { observer = o; }

CallObserver* call_observer() { return observer; }

void call_by_name(std::string_view name, int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    const RegisteredFunction* f = find_function(name);
    if (!f) raise(ErrorId::UndefinedFunction, "Undefined function '" + std::string(name) + "'.");
    CallObserver* const watching = observer;
    if (!watching) {
        f->entry(nlhs, plhs, nrhs, prhs);
        return;
    }
    watching->before_call(name, nrhs, prhs);
    f->entry(nlhs, plhs, nrhs, prhs);
    watching->after_call(name, nlhs, plhs, nrhs, prhs);
}

std::vector<mxArray*> gather_inputs(mxArray* first, va_list ap) {
    std::vector<mxArray*> given;
    for (mxArray* a = first; a; a = va_arg(ap, mxArray*)) given.push_back(a);
    return given;
}

// Calls a host function by name: the inputs up to the first null are packed
// as its variable inputs (a cell that owns them), results 2.. go to places.
mxArray* call_host_function(const char* name, int nargout, mxArray** places[], std::vector<mxArray*> inputs) {
    std::vector<mxArray*> given;
    for (mxArray* a : inputs) {
        if (!a) break;
        given.push_back(a);
    }
    const Owned varargin(create_cell(Shape(1, given.size())));
    // The cell takes the temporaries (once each) and copies of the rest.
    for (std::size_t i = 0; i < given.size(); ++i) {
        const bool seen = std::find(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(i), given[i]) !=
                          given.begin() + static_cast<std::ptrdiff_t>(i);
        set_cell(varargin.get(), i, given[i]->temporary() && !seen ? given[i] : shallow_copy(given[i]));
    }
    // A function served by name hands its results over only once nothing can
    // fail any more: when it raises, no slot holds anything.
    const int nlhs = std::max(nargout, 1);
    std::vector<mxArray*> results(static_cast<std::size_t>(nlhs), nullptr);
    mclFevalCallMATLAB(nlhs, results.data(), static_cast<int>(given.size()), varargin->cells.data(), name);
    for (mxArray*& r : results)
        if (!r) r = uninitialized_marker();
    return hand_back(nlhs, results, places);
}

}  // namespace wd

using namespace wd;

extern "C" {

mxArray* mclFeval(int nlhs, mxFunctionPtr gateway, ...) {
    va_list ap;
    va_start(ap, gateway);
    const int n = std::max(nlhs, 1);
    std::vector<mxArray**> places(static_cast<std::size_t>(n - 1));
    for (auto& p : places) p = va_arg(ap, mxArray**);
    std::vector<mxArray*> inputs;
    for (mxArray* a = va_arg(ap, mxArray*); a; a = va_arg(ap, mxArray*)) inputs.push_back(a);
    va_end(ap);
    std::vector<mxArray*> results(static_cast<std::size_t>(n), nullptr);
    gateway(nlhs, results.data(), static_cast<int>(inputs.size()), inputs.data());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (std::find(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(i), inputs[i]) ==
            inputs.begin() + static_cast<std::ptrdiff_t>(i))
            consume(inputs[i]);
    for (mxArray*& r : results)
        if (!r) r = uninitialized_marker();
    return hand_back(n, results, places.data());
}

void mclFevalCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
    call_by_name(name, nlhs, plhs, nrhs, prhs);
}

}  // extern "C"
