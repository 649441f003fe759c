#!/usr/bin/python3
"""Writes the bench images of the fits: the project's synthetic sample and
scikit-image's camera at 512, 2048 and 4096 pixels square, with Gaussian noise
of sigma 20 (numpy seed 1020, rounded and clipped to 8 bits), each as a PNG
for the tool and as a MAT-file holding the double matrix "x" for
fmincon_bench's levels mode.

  /usr/bin/python3 bench/fit_images.py build/bin/wavedenoise OUTDIR [--sizes 512 2048 ...]
"""
import argparse
import pathlib
import subprocess

import numpy as np
import scipy.io
from skimage import data, io, transform

SIZES = (512, 2048, 4096)
SIGMA = 20


def synthetic(tool, out, size):
    clean = out / f"synthetic-{size}-clean.png"
    subprocess.run([tool, "sample", str(out / "unused.png"), "--clean", str(clean), "--size", str(size),
                    "--sigma", "0"], check=True)
    return io.imread(clean)


def camera(size):
    cam = data.camera()  # 512 x 512, public domain
    if cam.shape[0] == size:
        return cam
    up = transform.resize(cam.astype(np.float64), (size, size), order=3, preserve_range=True, anti_aliasing=False)
    return np.clip(np.round(up), 0, 255).astype(np.uint8)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("out", type=pathlib.Path)
    ap.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    args = ap.parse_args()
    tool, out = args.tool, args.out
    out.mkdir(parents=True, exist_ok=True)
    for size in args.sizes:
        for name, clean in (("synthetic", synthetic(tool, out, size)), ("camera", camera(size))):
            rng = np.random.default_rng(1000 + SIGMA)
            noisy = np.clip(np.round(clean.astype(np.float64) + rng.normal(0.0, SIGMA, clean.shape)), 0, 255)
            noisy = noisy.astype(np.uint8)
            io.imsave(out / f"{name}-{size}.png", noisy, check_contrast=False)
            scipy.io.savemat(out / f"{name}-{size}.mat", {"x": noisy.astype(np.float64)})
    (out / "unused.png").unlink(missing_ok=True)


if __name__ == "__main__":
    main()
