// The host's registry of functions callable by name: the host functions and
// the functions of every loaded library.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"

namespace wd {

struct RegisteredFunction {
    std::string name;
    mxFunctionPtr entry = nullptr;
    int max_inputs = -1;  // -1: the function checks its own counts
    int max_outputs = -1;
    bool from_library = false;
};

void register_function(RegisteredFunction f);
void unregister_function(std::string_view name);
const RegisteredFunction* find_function(std::string_view name);
std::vector<std::string> registered_names();

// Something that watches the calls by name (host functions and library
// functions alike): told of each call before it runs, with its inputs, and
// after it returns, with its results. A call that raises an error is not
// reported after. The arrays are lent for the notification only. An observer
// must not call functions by name itself.
class CallObserver {
public:
    virtual ~CallObserver() = default;
    virtual void before_call(std::string_view name, int nrhs, mxArray* const prhs[]) = 0;
    virtual void after_call(std::string_view name, int nlhs, mxArray* const plhs[], int nrhs,
                            mxArray* const prhs[]) = 0;
};

// The observer of every call by name, or null (the default: calls cost
// nothing more). Set it from the thread that makes the calls, outside them.
void set_call_observer(CallObserver* observer);
CallObserver* call_observer();

// Watches the calls by name for its lifetime; the previous observer comes
// back after.
class CallObserverScope {
public:
    explicit CallObserverScope(CallObserver* observer) : previous_(call_observer()) { set_call_observer(observer); }
    ~CallObserverScope() { set_call_observer(previous_); }
    CallObserverScope(const CallObserverScope&) = delete;
    CallObserverScope& operator=(const CallObserverScope&) = delete;

private:
    CallObserver* previous_;
};

// Calls a registered function with the inputs given; the results land in
// plhs (at least one slot).
void call_by_name(std::string_view name, int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]);

// The inputs of a variadic entry, up to the first null.
std::vector<mxArray*> gather_inputs(mxArray* first, va_list ap);

// Calls a host function by name: the inputs up to the first null are packed
// as its variable inputs, result 1 is returned and results 2.. go to places
// (released where a place is null or not asked for).
mxArray* call_host_function(const char* name, int nargout, mxArray** places[], std::vector<mxArray*> inputs);

}  // namespace wd
