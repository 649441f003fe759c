// rand: uniform numbers from the host's generator.
#include <cstdarg>
#include <vector>

#include "host/runtime.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/services.h"

extern "C" mxArray* mlfNRand(int nargout, mxArray* a, ...) {
    (void)nargout;
    std::vector<mxArray*> args;
    va_list ap;
    va_start(ap, a);
    // The list ends at the first null, so a caller must close it with one; when a itself is null,
    // args stays empty and no variadic argument is read.
    for (mxArray* x = a; x; x = va_arg(ap, mxArray*)) args.push_back(x);
    va_end(ap);
    mxArray* out = wd::create(mxDOUBLE_CLASS, wd::Shape(wd::size_from_arguments(args, "rand")));
    wd::services().uniform(out->re->data(), out->numel());
    for (mxArray* x : args) wd::consume(x);
    return out;
}
