// A module's constant host arrays: created one by one by its initializer,
// released in reverse order by its terminator.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "host/runtime.h"

namespace wavedenoise {

class ModuleConstants {
public:
    // The gateway's two count messages, outputs first.
    void count_messages(mxArray*& outputs, mxArray*& inputs, std::string_view function, int max_outputs,
                        int max_inputs);
    void number(mxArray*& slot, double value);
    void row(mxArray*& slot, std::initializer_list<double> values);  // 1 x n
    void empty(mxArray*& slot);                                      // 0 x 0
    void text(mxArray*& slot, std::string_view ascii);
    void release_all();
    std::size_t count() const { return count_; }

private:
    void keep(mxArray*& slot, mxArray* value);
    std::array<mxArray**, 32> slots_{};
    std::size_t count_ = 0;
};

}  // namespace wavedenoise
