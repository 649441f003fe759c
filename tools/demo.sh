#!/bin/sh
# The main job on the project's own sample: build, make a noisy test image,
# denoise it and print PSNR and SSIM before and after.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The tool, the library, the C++ API, the Python module and, when Octave is
# present, its adapters: everything the README's later lines use.
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target wavedenoise_tools
mkdir -p out
build/bin/wavedenoise sample out/noisy.png --clean out/clean.png --sigma 20
build/bin/wavedenoise denoise out/noisy.png -o out/denoised.png --reference out/clean.png
echo "result: out/denoised.png"
