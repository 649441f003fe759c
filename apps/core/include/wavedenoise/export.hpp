// What the API library exports: the declarations marked WAVEDENOISE_API.
#pragma once

#if defined(__GNUC__)
#define WAVEDENOISE_API __attribute__((visibility("default")))
#else
#define WAVEDENOISE_API
#endif
