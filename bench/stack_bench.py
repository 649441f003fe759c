#!/usr/bin/python3
"""The tool on a multi-page TIFF: time and peak memory of the parent and of the largest worker.

Run by hand with Debian's interpreter after a build:

    /usr/bin/python3 bench/stack_bench.py DIR [--pages 100] [--runs 3]

DIR takes the inputs and outputs (a few hundred MB). The stack: `pages` pages of 512 x 512 16-bit counts,
page k a scene of shapes on a ramp (its brightest mean 400 photons) shifted by k pixels, with Poisson
noise times a gain of 2 plus Gaussian read-out noise of sigma 3 (numpy seed k). Commands, each timed
`runs` times, taken in turn (one run of each, then the next round), medians; -j is the machine's cores
unless said; the ratio of the stack to the single files is taken round by round:
  stack -j N         wavedenoise denoise stack.tif -o out.tif -N 3 -j N -q
  stack, 1/5 pages   the same on the first fifth of the pages (the parent's peak should not move)
  singles -j N       the same pages as separate files, one batch: the work without the stack
  stack -j N, poisson-gaussian   with --noise poisson-gaussian (parameters estimated on every page)
  stack -j 1         one worker (one run)
Peaks: VmHWM of the parent and of each worker, read from /proc every 20 ms while the tool runs (the
workers live for the whole run, so the last reading is their peak).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "build" / "bin" / "wavedenoise"


def page(k, size=512):
    rng = np.random.default_rng(k)
    yy, xx = np.mgrid[0:size, 0:size]
    xx = (xx + k) % size
    lam = 40 + 200 * xx / size
    lam = np.where((xx - 180) ** 2 + (yy - 250) ** 2 < 90 ** 2, 400, lam)
    lam = np.where((abs(xx - 380) < 60) & (abs(yy - 120) < 40), 10, lam)
    z = 2 * rng.poisson(lam) + rng.normal(0, 3, lam.shape)
    return np.clip(np.rint(z), 0, 65535).astype(np.uint16)


def write_stack(path, pages):
    ims = [Image.fromarray(p) for p in pages]
    ims[0].save(path, save_all=True, append_images=ims[1:])


def hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def run(args):
    t0 = time.monotonic()
    p = subprocess.Popen([str(TOOL), *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    parent, workers = 0, {}
    while p.poll() is None:
        parent = max(parent, hwm_kib(p.pid) or 0)
        for c in children(p.pid):
            v = hwm_kib(c)
            if v:
                workers[c] = max(workers.get(c, 0), v)
        time.sleep(0.02)
    wall = time.monotonic() - t0
    err = p.stderr.read().decode()
    if p.returncode != 0:
        sys.exit(f"stack_bench: {' '.join(args)} failed: {err}")
    return wall, parent / 1024, max(workers.values(), default=0) / 1024, len(workers)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--pages", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    d = Path(a.dir)
    d.mkdir(parents=True, exist_ok=True)
    cores = os.cpu_count()
    pages = [page(k) for k in range(a.pages)]
    write_stack(d / "stack.tif", pages)
    write_stack(d / "fifth.tif", pages[: max(2, a.pages // 5)])
    (d / "singles").mkdir(exist_ok=True)
    for k, p in enumerate(pages):
        Image.fromarray(p).save(d / "singles" / f"p{k:03d}.tif")
    singles = sorted(str(p) for p in (d / "singles").iterdir())
    base = ["-N", "3", "-q"]
    cases = [
        (f"stack -j {cores}", ["denoise", str(d / "stack.tif"), "-o", str(d / "out.tif"), "-j", str(cores), *base],
         a.runs),
        (f"stack of {max(2, a.pages // 5)} pages -j {cores}",
         ["denoise", str(d / "fifth.tif"), "-o", str(d / "out5.tif"), "-j", str(cores), *base], a.runs),
        (f"{a.pages} single files -j {cores}",
         ["denoise", *singles, "-o", str(d / "out-singles"), "-j", str(cores), *base], a.runs),
        (f"stack -j {cores}, poisson-gaussian",
         ["denoise", str(d / "stack.tif"), "-o", str(d / "outpg.tif"), "-j", str(cores), "--noise",
          "poisson-gaussian", *base], a.runs),
        ("stack -j 1", ["denoise", str(d / "stack.tif"), "-o", str(d / "out1.tif"), "-j", "1", *base], 1),
    ]
    with open("/proc/loadavg") as f:
        print("load average before:", f.read().split()[:3])
    results = {name: [] for name, _, _ in cases}
    for r in range(a.runs):
        for name, args, runs in cases:
            if r < runs:
                results[name].append(run(args))
    print("| command | wall, median (min..max) | parent peak | largest worker peak | workers |")
    print("|---|---|---|---|---|")
    for name, _, runs in cases:
        rs = results[name]
        walls = [x[0] for x in rs]
        print(f"| {name} | {statistics.median(walls):.2f} s ({min(walls):.2f}..{max(walls):.2f}, {len(rs)} "
              f"run{'s' if len(rs) > 1 else ''}) | {max(x[1] for x in rs):.0f} MiB | {max(x[2] for x in rs):.0f} MiB "
              f"| {rs[0][3]} |")
    ratios = [s[0] / m[0] for s, m in zip(results[cases[0][0]], results[cases[2][0]])]
    print(f"stack / single files, wall, round by round: median {statistics.median(ratios):.2f} "
          f"({min(ratios):.2f}..{max(ratios):.2f})")
    same = (d / "out.tif").read_bytes() == (d / "out1.tif").read_bytes()
    print("stack -j N and -j 1 give the same file:", same)
    with open("/proc/loadavg") as f:
        print("load average after:", f.read().split()[:3])


if __name__ == "__main__":
    main()
