#!/bin/sh
# Installs what the build and the tests need on Debian 12.
set -eu
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# Wine runs the 32-bit Windows build with its i386 part (wine32).
$SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config binutils \
  libmatio-dev zlib1g-dev libcli11-dev libsleef-dev \
  libgtest-dev liblcms2-dev \
  libpng-dev libjpeg-dev libtiff-dev libnetpbm-dev libexif-dev \
  octave liboctave-dev python3-numpy python3-scipy python3-skimage \
  python3-dev pybind11-dev python3-pytest python3-dask python3-distributed python3-pil \
  chromium clang clang-format libclang-rt-dev \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev wine wine32 >/dev/null
# The peers that bench/compare_peers.py measures beside the denoiser.
if [ "${1:-}" = --bench ]; then
  $SUDO apt-get install -y -qq --no-install-recommends python3-opencv python3-pywt >/dev/null
fi
