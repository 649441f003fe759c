#!/bin/sh
# Builds and runs every test: the default build (with the Octave adapters when
# Octave is present), the 32-bit Windows build under Wine, then the default
# build's tests under AddressSanitizer and UBSan, then each fuzz target for a
# short while (tools/fuzz.sh), and the two builds' MAT-file readers on the
# fuzz corpora (tools/compare_readers.sh).
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)

# The C++ sources keep the repository's .clang-format.
tools/format.sh --check

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

# The 32-bit Windows build, cross-built with MinGW-w64: the DLL's layout, and
# under Wine the results of the native build above.
cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win32 -j"$JOBS"
ctest --test-dir build-win32 --output-on-failure -j"$JOBS"

# The sanitizer build runs the same C++ tests; the Octave adapters load into
# Octave's own process, which the sanitizer runtime cannot be injected into.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DWD_SANITIZE=ON -DWD_OCTAVE=OFF -DWD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS"

# Each fuzz target on its corpus for 30 s (clang, ASan + UBSan), then every
# input of the MAT-file readers' corpora read by both builds.
tools/fuzz.sh 30
tools/compare_readers.sh
