// For loops over ranges, with iterators owned by the run-time context. A loop
// visits exactly the values the range start:step:end holds, computed one at a
// time: the range is never built, so a loop that ends early (an error at its
// first levels) costs nothing for the values it never reaches.
#include <algorithm>
#include <cmath>

#include "host/runtime.h"
#include "standin/runtime/context.h"
#include "standin/runtime/loops.h"
#include "standin/runtime/operands.h"

namespace wd {

void delete_loop_state(mclForLoopState* it) { delete it; }

ColonRange colon_range(double start, double step, double end) {
    ColonRange r;
    r.start = start;
    r.step = step;
    if (step != 0 && !std::isnan(start) && !std::isnan(end) &&
        ((step > 0 && start <= end) || (step < 0 && start >= end))) {
        const double count = std::floor((end - start) / step + 1e-10) + 1;
        if (!(count < 0x1p53)) raise_out_of_memory();  // an infinite or astronomically long range
        r.count = static_cast<std::size_t>(count);
    }
    return r;
}

ColonRange colon_operands(const mxArray* start, const mxArray* step_or_end, const mxArray* end) {
    const double a = scalar_value(numeric_operand(start, "colon"), "The start of a range");
    double step = 1, last;
    if (end) {
        step = scalar_value(numeric_operand(step_or_end, "colon"), "The step of a range");
        last = scalar_value(numeric_operand(end, "colon"), "The end of a range");
    } else {
        last = scalar_value(numeric_operand(step_or_end, "colon"), "The end of a range");
    }
    return colon_range(a, step, last);
}

}  // namespace wd

using namespace wd;

extern "C" {

void mclForStart(mclForLoopIterator* it, mxArray* start, mxArray* step_or_end, mxArray* end) {
    const ColonRange range = colon_operands(start, step_or_end, end);
    consume(start);
    consume(step_or_end);
    consume(end);
    auto* state = new mclForLoopState;
    state->start = range.start;
    state->step = range.step;
    state->count = range.count;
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
