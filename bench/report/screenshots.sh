#!/bin/sh
# Draws the report page of one image and of a batch with a failed image in
# headless Chromium, as the two PNG files beside this script.
#   bench/report/screenshots.sh [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
# The command line the page shows starts with the tool's name, not its path.
PATH="$build/bin:$PATH"
export PATH
/usr/bin/python3 - <<'PY'
import numpy as np, skimage.data, skimage.io
rng = np.random.default_rng(20)
def noisy(clean, sigma):
    return np.clip(np.round(clean + rng.normal(0, sigma, clean.shape)), 0, 255).astype(np.uint8)
import os
os.makedirs("refs", exist_ok=True)
cam = skimage.data.camera()[::2, ::2]
coins = skimage.data.coins()
skimage.io.imsave("camera.png", noisy(cam.astype(float), 20), check_contrast=False)
skimage.io.imsave("refs/camera.png", cam, check_contrast=False)
skimage.io.imsave("coins.png", noisy(coins.astype(float), 15), check_contrast=False)
skimage.io.imsave("refs/coins.png", coins, check_contrast=False)
data = open("coins.png", "rb").read()
open("truncated.png", "wb").write(data[: len(data) // 3])
PY
wavedenoise denoise camera.png -o result.png --reference refs/camera.png --report one.html -q
mkdir outs
wavedenoise denoise camera.png coins.png truncated.png -o outs/ --reference-dir refs --report batch.html -q || true
for page in one batch; do
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1400,2000 \
    --screenshot="$here/$page.png" "file://$tmp/$page.html" 2>/dev/null
done
echo "written: $here/one.png $here/batch.png"
