#!/usr/bin/python3
"""The optimiser's table of minima on the fits the denoiser makes: every level of denoising runs on
- scenes: the images of tests/fit_minima_test.cpp (tests/noisy_scenes.h), flat pure noise at 128 x 128
  (sigma 5 to 40, three seeds) and the natural-image crops of tests/fixtures/crops (sigma 10 and 25), six
  levels, every plane sampled whole;
- noise: flat pure noise at 256 x 256 (the same sigmas and seeds), six levels, sampled;
- natural: scikit-image's camera, astronaut, coins, moon, brick, gravel, page, clock, chelsea and rocket,
  grey, with Gaussian noise of sigma 10, 20 and 30, five levels;
- bench: the bench images (fit_images.py: the synthetic sample and camera at 512 x 512 with four levels and
  2048 x 2048 with five);
plus any exchange files given. One more group, more, is run only when asked for: flat pure noise at 200 x 200
and 512 x 512 (grey levels 140 to 180, sigma 5 to 40, five seeds, six levels) and sixteen scikit-image images
with noise of sigma 5, 15, 25 and 40 (six levels, five where a side is below 255).

For each fit: today's fmincon as the library calls it (fmincon_bench replay), the global minimum found
without the optimiser (optimizer_bench, tests/rayleigh_reference.h) and, with --compare, other builds'
fmincon_bench replay on the same exchange files. Prints a Markdown table and a summary; exits with status 1
when a row of today's ends more than 1e-9 relative above the global minimum or above another build's.

  /usr/bin/python3 bench/fit_table.py BUILD_DIR WORK_DIR [--compare NAME=FMINCON_BENCH ...] [--only GROUP]
                                      [--jobs N] [FILE.mat ...]

WORK_DIR keeps the images and the exchange files (fits/IMAGE/level-I.mat), so that a second run with the
same folder only replays the fits. GROUP is one of those above, or files (the files given alone).
"""
import argparse
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import scipy.io

TOLERANCE = 1e-9
NOISE_SIGMAS = (5, 10, 15, 20, 25, 30, 35, 40)
NOISE_SEEDS = (1, 2, 3)
CROPS = ("camera", "astronaut", "coins", "gravel", "brick")
CROP_SIGMAS = (10, 25)
FIXTURES = Path(__file__).resolve().parent.parent / "tests" / "fixtures"
NATURAL = ("camera", "astronaut", "coins", "moon", "brick", "gravel", "page", "clock", "chelsea", "rocket")
NATURAL_SIGMAS = (10, 20, 30)
MORE_SIZES = (200, 512)
MORE_SIGMAS = (5, 8, 12, 16, 22, 28, 34, 40)
MORE_SEEDS = (4, 5, 6, 7, 8)
MORE_NATURAL = ("camera", "astronaut", "coins", "moon", "brick", "grass", "gravel", "page", "text", "clock", "chelsea",
                "coffee", "rocket", "cell", "immunohistochemistry", "hubble_deep_field")
MORE_NATURAL_SIGMAS = (5, 15, 25, 40)


def noisy(clean, sigma, seed):
    rng = np.random.default_rng(seed)
    return np.clip(np.round(clean.astype(np.float64) + rng.normal(0.0, sigma, clean.shape)), 0, 255)


def grey(name):
    from skimage import color, data
    img = getattr(data, name)()
    if img.ndim == 3:
        img = np.round(color.rgb2gray(img[..., :3]) * 255.0)
    return img.astype(np.float64)


def images(build, work, only):
    """(name, image, levels) of every denoising run of the table: an image as fmincon_bench levels takes it."""
    out = []
    folder = work / "images"
    folder.mkdir(parents=True, exist_ok=True)

    def keep(name, levels, make):
        path = folder / f"{name}.mat"
        if not path.exists():
            scipy.io.savemat(path, {"x": make()})
        out.append((name, str(path), levels))

    if only in (None, "scenes"):
        for sigma in NOISE_SIGMAS:
            for seed in NOISE_SEEDS:
                out.append((f"flat-128-s{sigma}-seed{seed}", f"flat:128:{sigma}:{1000 * sigma + seed}", 6))
        for crop in CROPS:
            for sigma in CROP_SIGMAS:
                out.append((f"{crop}-crop-s{sigma}", f"pgm:{FIXTURES / 'crops' / crop}.pgm:{sigma}:{sigma}", 6))
    if only in (None, "noise"):
        for sigma in NOISE_SIGMAS:
            for seed in NOISE_SEEDS:
                out.append((f"flat-256-s{sigma}-seed{seed}", f"flat:256:{sigma}:{1000 * sigma + seed}", 6))
    if only in (None, "natural"):
        for name in NATURAL:
            for sigma in NATURAL_SIGMAS:
                keep(f"{name}-s{sigma}", 5, lambda: noisy(grey(name), sigma, 1000 + sigma))
    if only == "more":
        for size in MORE_SIZES:
            for sigma in MORE_SIGMAS:
                for seed in MORE_SEEDS:
                    keep(f"noise-{size}-s{sigma}-seed{seed}", 6,
                         lambda: noisy(np.full((size, size), 100.0 + 10 * seed), sigma, 7000 + 10 * sigma + seed))
        for name in MORE_NATURAL:
            for sigma in MORE_NATURAL_SIGMAS:
                img = grey(name)
                keep(f"{name}-s{sigma}", 6 if min(img.shape) >= 255 else 5, lambda: noisy(img, sigma, 3000 + sigma))
    if only in (None, "bench"):
        bench = work / "bench-images"
        if not (bench / "camera-2048.mat").exists():
            subprocess.run([sys.executable, str(Path(__file__).with_name("fit_images.py")),
                            str(build / "bin" / "wavedenoise"), str(bench), "--sizes", "512", "2048"], check=True)
        for name, levels in (("synthetic-512", 4), ("camera-512", 4), ("synthetic-2048", 5), ("camera-2048", 5)):
            out.append((name, str(bench / f"{name}.mat"), levels))
    return out


def exchange_files(build, work, runs, jobs):
    """Each run's levels, denoised once with fmincon_bench levels, as (row name, level file)."""
    def one(run):
        name, image, levels = run
        folder = work / "fits" / name
        files = [folder / f"level-{i}.mat" for i in range(1, levels + 1)]
        if not all(f.exists() for f in files):
            subprocess.run([str(build / "bin" / "fmincon_bench"), "levels", image, str(levels), str(folder)],
                           check=True, stdout=subprocess.DEVNULL)
        return [(f"{name} level {i + 1}", f) for i, f in enumerate(files)]

    with ThreadPoolExecutor(jobs) as pool:
        return [row for rows in pool.map(one, runs) for row in rows]


def in_parallel(one, files, jobs):
    """one(part) for parts of the files in turn on up to jobs threads, its dictionaries merged."""
    size = max(1, (len(files) + jobs - 1) // jobs)
    out = {}
    with ThreadPoolExecutor(jobs) as pool:
        for rows in pool.map(one, [files[i:i + size] for i in range(0, len(files), size)]):
            out.update(rows)
    return out


def replay(program, files, jobs):
    """fmincon_bench replay: {file: (x1, x2, f, evaluations)}."""
    def one(part):
        text = subprocess.run([program, "replay"] + [str(f) for f in part], check=True, capture_output=True,
                              text=True).stdout
        rows = {}
        for line in text.splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 8 and cells[0].endswith(".mat"):
                rows[cells[0]] = (float(cells[3]), float(cells[4]), float(cells[5]), int(cells[6]))
        return rows

    return in_parallel(one, files, jobs)


def exhaustive(build, files, jobs):
    """The global minimum of each file's fit from optimizer_bench: {file: f}."""
    def one(part):
        text = subprocess.run([str(build / "bin" / "optimizer_bench"), "1"] + [str(f) for f in part], check=True,
                              capture_output=True, text=True).stdout
        rows = {}
        for line in text.splitlines():
            fields = line.split()
            if fields and fields[0].endswith(".mat"):
                rows[fields[0]] = float(fields[10])
        return rows

    return in_parallel(one, files, jobs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", type=Path)
    ap.add_argument("work", type=Path)
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--compare", action="append", default=[], metavar="NAME=FMINCON_BENCH",
                    help="another build's fmincon_bench (with its replay mode), named NAME in the table")
    ap.add_argument("--only", choices=("scenes", "noise", "natural", "bench", "more", "files"))
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_intermixed_args()
    build, work = args.build.resolve(), args.work.resolve()

    rows = [(f"{f.parent.name}/{f.name}", f.resolve()) for f in args.files]
    if args.only != "files":
        rows += exchange_files(build, work, images(build, work, args.only), args.jobs)
    files = [f for _, f in rows]
    others = [c.split("=", 1) for c in args.compare]
    today = replay(str(build / "bin" / "fmincon_bench"), files, args.jobs)
    compared = [(name, replay(program, files, args.jobs)) for name, program in others]
    best = exhaustive(build, files, args.jobs)

    names = [name for name, _ in compared]
    head = ["fit", "exhaustive"]
    for n in names:
        head += [n, "evaluations"]
    head += ["today", "evaluations", "x today"] + [f"above the minimum, {n}" for n in names] + ["today"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    failed, evals_now = [], []
    missed = {n: [] for n in names}
    below = {n: [] for n in names}
    evals = {n: [] for n in names}
    for name, f in rows:
        key = str(f)
        ref = best[key]
        x1, x2, fv, ev = today[key]
        gap = (fv - ref) / abs(ref)
        evals_now.append(ev)
        if gap > TOLERANCE:
            failed.append(name)
        cells, gaps = [name, f"{ref:.15g}"], []
        for n, results in compared:
            e = results[key]
            evals[n].append(e[3])
            gaps.append(f"{(e[2] - ref) / abs(ref):.1e}")
            if (e[2] - ref) / abs(ref) > TOLERANCE:
                missed[n].append(name)
            if (fv - e[2]) / abs(e[2]) > TOLERANCE:
                below[n].append(name)
            cells += [f"{e[2]:.15g}", str(e[3])]
        cells += [f"{fv:.15g}", str(ev), f"[{x1:.10g} {x2:.10g}]"] + gaps + [f"{gap:.1e}"]
        print("| " + " | ".join(cells) + " |")
    print()
    print(f"{len(rows)} fits; mean evaluations: " +
          ", ".join([f"{n} {np.mean(evals[n]):.1f}" for n in names] + [f"today {np.mean(evals_now):.1f}"]))
    for n in names:
        print(f"{n} above the minimum by more than {TOLERANCE:g}: {len(missed[n])}" +
              (" (" + ", ".join(missed[n]) + ")" if missed[n] else ""))
        print(f"today above {n} by more than {TOLERANCE:g}: {len(below[n])}" +
              (" (" + ", ".join(below[n]) + ")" if below[n] else ""))
    print(f"today above the minimum by more than {TOLERANCE:g}: {len(failed)}" +
          (" (" + ", ".join(failed) + ")" if failed else ""))
    return 1 if failed or any(below.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
