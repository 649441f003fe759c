// Work spread over the run-time's threads, for the layers above the host
// that use its platform layer only (the image files' codecs): the same pool,
// thread limit and busy check as the run-time's own passes.
#pragma once

#include <cstddef>

#include "standin/runtime/threads.h"

namespace wd::platform {

using wd::RangeBody;

// body(begin, end) over consecutive ranges covering [0, count), each a
// multiple of `grain` items; on the calling thread alone when the work
// (count * item_cost) is small. See wd::parallel_ranges.
inline void parallel_ranges(std::size_t count, std::size_t grain, std::size_t item_cost, RangeBody body) {
    wd::parallel_ranges(count, grain, item_cost, body);
}

// Work worth a thread of its own: an item of at least this cost runs on the
// pool even when it is alone.
constexpr std::size_t parallel_threshold = wd::parallel_threshold;

}  // namespace wd::platform
