// For-loop iterators over a range start:step:end, and the range itself.
#pragma once

#include <cstddef>

struct mclForLoopState {
    double start = 0, step = 1;
    std::size_t count = 0, next = 0;
};

namespace wd {
void delete_loop_state(mclForLoopState* it);

// The range start:step:end as the colon operator holds it: count values,
// value k (from 0) being start + k * step. Empty when step is 0 or points
// away from end, or when an end is NaN; a count of 2^53 or more (1:Inf) is
// the run-time's out-of-memory error, as no array holds it.
struct ColonRange {
    double start = 0, step = 1;
    std::size_t count = 0;
    double at(std::size_t k) const { return start + static_cast<double>(k) * step; }
};
ColonRange colon_range(double start, double step, double end);

// The operands of mlfColon (start, end) or (start, step, end) read as a
// range: each a real scalar, read in that order, with the operator's errors.
// The operands are not consumed.
ColonRange colon_operands(const mxArray* start, const mxArray* step_or_end, const mxArray* end);
}  // namespace wd
