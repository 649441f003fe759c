/* The record a loadable library hands its host through `mexLibrary`. */
#ifndef WAVEDENOISE_HOST_LIBRARY_RECORD_H
#define WAVEDENOISE_HOST_LIBRARY_RECORD_H

#include "runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mexFunctionRow {
    const char* name;
    mxFunctionPtr gateway;
    int max_inputs;
    int max_outputs;
    const mexLocalFunctionTable* local_functions;
} mexFunctionRow;

typedef struct mexGlobalRow {
    const char* name;
    mxArray** slot;
} mexGlobalRow;

typedef void (*mexModuleRoutine)(void);

typedef struct mexInitTermRow {
    mexModuleRoutine initialize;
    mexModuleRoutine terminate;
} mexInitTermRow;

typedef struct mexLibraryRecord {
    int version;
    int function_count;
    const mexFunctionRow* functions;
    int global_count;
    const mexGlobalRow* globals;
    int path_count;
    const char* const* paths;
    int init_term_count;
    const mexInitTermRow* init_term;
} mexLibraryRecord;

typedef const mexLibraryRecord* (*mexLibraryEntry)(void);

/* Name of the section that carries the string-table resource in an ELF
 * library file, and its layout: a header, then the block's sixteen strings,
 * each a 16-bit length followed by that many 16-bit characters. */
#define WD_STRING_RESOURCE_SECTION ".wd_strings"

typedef struct wdStringResourceHeader {
    char magic[8];         /* "WDSTRTB\0" */
    uint16_t type;         /* 6: string table */
    uint16_t block;        /* strings (block - 1) * 16 .. block * 16 - 1 */
    uint16_t language;     /* 1033: English, United States */
    uint16_t string_count; /* 16 */
} wdStringResourceHeader;

#ifdef __cplusplus
}
#endif

#endif
