/*
 * Enters the host functions in the registry under their names. Each name is looked up first and
 * skipped when already present, so a function registered earlier keeps its place.
 */
#include "standin/functions/host_functions.h"

#include "standin/functions/gateways.h"
#include "standin/runtime/registry.h"

namespace wd {

void register_host_functions() {
    static const RegisteredFunction table[] = {
        {"padarray", functions::padarray}, {"angle", functions::angle},     {"imhist", functions::imhist},
        {"conv", functions::conv},         {"wkeep", functions::wkeep},     {"errargn", functions::errargn},
        {"wfilters", functions::wfilters}, {"fmincon", functions::fmincon},
    };
    for (const RegisteredFunction& f : table)
        if (!find_function(f.name)) register_function(f);
}

}  // namespace wd
