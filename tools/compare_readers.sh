#!/bin/sh
# The native and the Windows build's MAT-file readers on the fuzz targets'
# corpora (tools/fuzz.sh grows them in build-fuzz/corpus): every input read
# by both builds (the Windows one under Wine) must give the same values or
# the same refusal. Needs build/ and build-win32/ built (tools/test.sh does).
#   tools/compare_readers.sh [WORK_DIR]
set -eu
cd "$(dirname "$0")/.."
WORK=${1:-$(pwd)/build-win32/compare_readers}
CORPUS=build-fuzz/corpus
set --
# fuzz_call's inputs begin with two bytes of their own (function, outputs).
for c in fuzz_mat_file:0 fuzz_exchange_file:0 fuzz_call:2; do
  [ -d "$CORPUS/${c%%:*}" ] && set -- "$@" "$CORPUS/${c%%:*}:${c#*:}"
done
if [ $# -eq 0 ]; then
  echo "no fuzz corpus in $CORPUS: run tools/fuzz.sh first"
  exit 1
fi
WINEPREFIX=${WINEPREFIX:-$(pwd)/build-win32/wineprefix} WINEDEBUG=-all \
  /usr/bin/python3 tests/windows/mat_readers_test.py --wine wine \
  --windows build-win32/bin/mat_outcomes.exe --native build/bin/mat_outcomes --work "$WORK" "$@"
