// For-loop iterators over a range start:step:end.
#pragma once

#include <cstddef>

struct mclForLoopState {
    double start = 0, step = 1;
    std::size_t count = 0, next = 0;
};

namespace wd {
void delete_loop_state(mclForLoopState* it);
}
