#include "standin/functions/host_functions.h"

namespace wd {

void register_host_functions() {}

}  // namespace wd
