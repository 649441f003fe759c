#!/usr/bin/python3
"""Writes exchange files of random Rayleigh-mixture samples for optimizer_bench:
20000 values each, noise scales 1e-4 to 0.05, edge scales 1 to 300 times larger
(at most 2), noise weights 0.5 to 1 (a third of them exactly 1), normalised by
their maximum as the denoiser normalises a plane, and s1 taken from the mode of
the 11-tap smoothed 256-bin histogram as the denoiser takes it.

  /usr/bin/python3 bench/mixture_samples.py OUTDIR [COUNT] [SEED]
  build/bin/optimizer_bench 1 OUTDIR/r*.mat
"""
import pathlib
import sys

import numpy as np
import scipy.io


def main():
    out = pathlib.Path(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 80
    rng = np.random.default_rng(int(sys.argv[3]) if len(sys.argv) > 3 else 77)
    out.mkdir(parents=True, exist_ok=True)
    t = np.arange(1, 12) - 6.0
    kernel = np.exp(-t**2 / 15 / 11)
    kernel /= kernel.sum()
    for i in range(count):
        q1 = 10 ** rng.uniform(-4, -1.3)
        q2 = min(q1 * 10 ** rng.uniform(0, 2.5), 2.0)
        w = rng.choice([rng.uniform(0.5, 0.999), 1.0, rng.uniform(0.9, 0.9999)])
        n = 20000
        scale = np.where(rng.random(n) < w, q1, q2)
        v = np.sqrt(-2 * scale * np.log(1 - rng.random(n)))
        v = v / v.max()
        counts, _ = np.histogram(v, bins=256, range=(0, 1))
        k = np.argmax(np.convolve(counts, kernel)[5:261]) + 1
        scipy.io.savemat(out / f"r{i:02d}.mat", {"vv": v.reshape(-1, 1), "s1": np.array([[(k / 256.0) ** 2]])})


if __name__ == "__main__":
    main()
