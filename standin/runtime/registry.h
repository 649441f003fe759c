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
    int max_inputs = -1;    // -1: the function checks its own counts
    int max_outputs = -1;
    bool from_library = false;
};

void register_function(RegisteredFunction f);
void unregister_function(std::string_view name);
const RegisteredFunction* find_function(std::string_view name);
std::vector<std::string> registered_names();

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
