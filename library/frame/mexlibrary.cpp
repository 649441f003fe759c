// The library's single entry point and the record it hands the host.
#include "frame/modules.h"
#include "host/library_record.h"

#if defined(_WIN32)
// wavedenoise.def exports it as "_mexLibrary" at ordinal 1, the only export.
#define WD_EXPORT extern "C"
#else
#define WD_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace wavedenoise {

// Both start as null. The global table below holds their addresses, so the host and the modules
// work on the same two variables.
mxArray* global_DWT_Ext_Mode = nullptr;
mxArray* global_vv = nullptr;

namespace {

template <const Declaration& D>
constexpr mexFunctionRow row() {
    return {D.name, Module<D>::gateway, D.max_inputs, D.max_outputs, &Module<D>::local_functions};
}

template <const Declaration& D>
constexpr mexInitTermRow init_term() {
    return {Module<D>::initialize, Module<D>::terminate};
}

// The rows follow the order of the declarations in modules.h, and the initializer table below
// keeps the same order.
const mexFunctionRow function_table[] = {
    row<declared::wavedenoise>(),   row<declared::rayfit>(), row<declared::maltrans2d>(),
    row<declared::invmaltrans2d>(), row<declared::lixo>(),   row<declared::transfwav>(),
    row<declared::touint>(),
};

const mexGlobalRow global_table[] = {
    {"DWT_Ext_Mode", &global_DWT_Ext_Mode},
    {"vv", &global_vv},
};

const mexInitTermRow init_term_table[] = {
    init_term<declared::wavedenoise>(),   init_term<declared::rayfit>(), init_term<declared::maltrans2d>(),
    init_term<declared::invmaltrans2d>(), init_term<declared::lixo>(),   init_term<declared::transfwav>(),
    init_term<declared::touint>(),
};

// The counts are written by hand and must match the tables: adding a module means a row in both
// tables and a change to both sevens.
const mexLibraryRecord library_record = {
    1, 7, function_table, 2, global_table, 0, nullptr, 7, init_term_table,
};

}  // namespace
}  // namespace wavedenoise

// The run-time is initialised before the host receives the record, and so before it can call an
// initializer or gateway through it.
WD_EXPORT const mexLibraryRecord* mexLibrary(void) {
    mclMexLibraryInit();
    return &wavedenoise::library_record;
}
