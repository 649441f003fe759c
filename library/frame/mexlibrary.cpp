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

mxArray* global_DWT_Ext_Mode = nullptr;
mxArray* global_vv = nullptr;

namespace {

const mexFunctionRow function_table[] = {
    {"wavedenoise", wavedenoise_module::gateway, 2, 1, &wavedenoise_module::local_functions},
    {"rayfit", rayfit_module::gateway, 2, 1, &rayfit_module::local_functions},
    {"maltrans2d", maltrans2d_module::gateway, 4, 3, &maltrans2d_module::local_functions},
    {"invmaltrans2d", invmaltrans2d_module::gateway, 5, 1, &invmaltrans2d_module::local_functions},
    {"lixo", lixo_module::gateway, 3, 2, &lixo_module::local_functions},
    {"transfwav", transfwav_module::gateway, 3, 3, &transfwav_module::local_functions},
    {"touint", touint_module::gateway, 1, 1, &touint_module::local_functions},
};

const mexGlobalRow global_table[] = {
    {"DWT_Ext_Mode", &global_DWT_Ext_Mode},
    {"vv", &global_vv},
};

const mexInitTermRow init_term_table[] = {
    {wavedenoise_module::initialize, wavedenoise_module::terminate},
    {rayfit_module::initialize, rayfit_module::terminate},
    {maltrans2d_module::initialize, maltrans2d_module::terminate},
    {invmaltrans2d_module::initialize, invmaltrans2d_module::terminate},
    {lixo_module::initialize, lixo_module::terminate},
    {transfwav_module::initialize, transfwav_module::terminate},
    {touint_module::initialize, touint_module::terminate},
};

const mexLibraryRecord library_record = {
    1,
    7, function_table,
    2, global_table,
    0, nullptr,
    7, init_term_table,
};

}  // namespace
}  // namespace wavedenoise

WD_EXPORT const mexLibraryRecord* mexLibrary(void) {
    mclMexLibraryInit();
    return &wavedenoise::library_record;
}
