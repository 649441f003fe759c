#!/bin/sh
# Runs result_hashes on the sample image and on scikit-image's camera at the
# benchmark sizes and compares each line with bench/result_hashes.txt, the
# hashes of the build before the run-time's fused evaluation.
#   bench/check_results.sh [BUILD_DIR] [THREADS] [--large]
# --large adds 4096 x 4096 with 6 levels (about 8 GB). Exit status 1 when a
# line differs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
threads=${2:-1}
large=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 -c "
import skimage.data, skimage.io, sys
skimage.io.imsave(sys.argv[1], skimage.data.camera())" "$tmp/camera.png"
cases="sample:64:3 sample:512:4 sample:2048:5 camera:64:3 camera:512:4 camera:2048:5"
[ "$large" = --large ] && cases="$cases camera:4096:6"
status=0
for c in $cases; do
    img=${c%%:*}; rest=${c#*:}; size=${rest%%:*}; levels=${rest#*:}
    [ "$img" = camera ] && src="$tmp/camera.png" || src=sample
    line=$("$build/bin/result_hashes" --threads "$threads" "$src" "$size" "$levels" | sed "s/^image /camera /")
    if grep -qxF "$line" "$here/result_hashes.txt"; then echo "same    $line"
    else echo "CHANGED $line"; status=1; fi
done
exit $status
