# Cross build for 32-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-i686, binutils-mingw-w64-i686):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# The programs it builds run under Wine, which the tests use as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(WD_MINGW_PREFIX i686-w64-mingw32)
# The posix thread model: the standard library's threads and mutexes.
set(CMAKE_C_COMPILER ${WD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${WD_MINGW_PREFIX}-windres)
set(CMAKE_AR ${WD_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${WD_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${WD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 arithmetic instead of the x87 unit: doubles rounded as on x86-64, so
# results can match the native build bit for bit.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# The compiler's run-time stays in its own DLLs (copied beside the programs),
# shared by the host, the library and the driver: an error raised in the host
# unwinds through the library's frames with one unwinder and one set of types.

find_program(WD_WINE NAMES wine)
if(WD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WD_WINE})
endif()
