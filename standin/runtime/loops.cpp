// For loops over ranges, with iterators owned by the run-time context.
#include <algorithm>
#include <cmath>

#include "host/runtime.h"
#include "standin/runtime/context.h"
#include "standin/runtime/loops.h"
#include "standin/runtime/operands.h"

namespace wd {
void delete_loop_state(mclForLoopState* it) { delete it; }
}  // namespace wd

using namespace wd;

extern "C" {

void mclForStart(mclForLoopIterator* it, mxArray* start, mxArray* step_or_end, mxArray* end) {
    // The range is materialised by the colon operator, so a loop visits
    // exactly the values start:step:end would hold.
    mxArray* range = mlfColon(start, step_or_end, end);
    auto* state = new mclForLoopState;
    state->count = range->numel();
    state->start = state->count ? real_value(range, 0) : 0;
    state->step = state->count > 1 ? real_value(range, 1) - real_value(range, 0) : 1;
    destroy(range);
    current_owner().loops.push_back(state);
    *it = state;
}

int mclForNext(mclForLoopIterator* it, mxArray** variable) {
    mclForLoopState* s = *it;
    if (s->next >= s->count) return 0;
    mlfAssign(variable, create_scalar(s->start + static_cast<double>(s->next) * s->step));
    ++s->next;
    return 1;
}

void mclDestroyForLoopIterator_(mclForLoopIterator it) {
    auto& loops = current_owner().loops;
    auto found = std::find(loops.begin(), loops.end(), it);
    if (found != loops.end()) loops.erase(found);
    delete it;
}

int mclForIntStart(int start) { return start; }

int mclForIntEnd(mxArray* end) {
    const double v = scalar_value(numeric_operand(end, "colon"), "The end of a range");
    consume(end);
    return static_cast<int>(std::floor(v));
}

}  // extern "C"
