/*
 * Creates a module's constant arrays and records the address of the variable holding each one, so
 * they can be released without naming them again. The creating methods all end in keep;
 * count_messages gets there through text. Release walks the recorded addresses backwards and nulls
 * each variable, which leaves the object ready to be filled again.
 */
#include "frame/constants.h"

#include <string>
#include <vector>

namespace wavedenoise {

void ModuleConstants::keep(mxArray*& slot, mxArray* value) {
    slot = value;
    // There is no bounds check: a module may keep at most 32 constants, its two count messages
    // included.
    slots_[count_++] = &slot;
}

void ModuleConstants::count_messages(mxArray*& outputs, mxArray*& inputs, std::string_view function, int max_outputs,
                                     int max_inputs) {
    const std::string f(function);
    const std::string head = "Run-time Error: File: " + f + " Line: 1 Column: 1 The function \"" + f +
                             "\" was called with more than the declared number of ";
    text(outputs, head + "outputs (" + std::to_string(max_outputs) + ").");
    text(inputs, head + "inputs (" + std::to_string(max_inputs) + ").");
}

void ModuleConstants::number(mxArray*& slot, double value) { keep(slot, mclInitializeDouble(value)); }

void ModuleConstants::row(mxArray*& slot, std::initializer_list<double> values) {
    keep(slot, mclInitializeDoubleVector(1, static_cast<int>(values.size()), values.begin()));
}

void ModuleConstants::empty(mxArray*& slot) { keep(slot, mclInitializeDoubleVector(0, 0, nullptr)); }

void ModuleConstants::text(mxArray*& slot, std::string_view ascii) {
    std::vector<mxChar> chars(ascii.begin(), ascii.end());
    keep(slot, mclInitializeString(static_cast<int>(chars.size()), chars.data()));
}

void ModuleConstants::release_all() {
    while (count_ > 0) {
        mxArray*& slot = *slots_[--count_];
        mxDestroyArray(slot);
        slot = nullptr;
    }
}

}  // namespace wavedenoise
