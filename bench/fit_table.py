#!/usr/bin/python3
"""The optimiser's table of minima on the fits the denoiser makes: every level of denoising runs on flat
pure-noise images (sigma 5 to 40, three seeds, 128 x 128 and 256 x 256, six levels), on natural images
(scikit-image's camera, astronaut, coins, moon, brick, gravel, page, clock, chelsea, rocket, grey, with
Gaussian noise of sigma 10, 20 and 30, five levels) and on the bench images (fit_images.py: the synthetic
sample and camera at 512 x 512 with four levels and 2048 x 2048 with five), plus any exchange files given.

For each fit: today's fmincon as the library calls it (fmincon_bench replay), the global minimum found
without the optimiser (optimizer_bench, tests/rayleigh_reference.h) and, with --earlier, another build's
fmincon_bench replay on the same exchange files. Prints a Markdown table and a summary; exits with status 1
when a row of today's ends more than 1e-9 relative above the global minimum or above the other build's.

  /usr/bin/python3 bench/fit_table.py BUILD_DIR WORK_DIR [--earlier FMINCON_BENCH] [--only GROUP]
                                      [--jobs N] [FILE.mat ...]

WORK_DIR keeps the images and the exchange files (fits/IMAGE/level-I.mat), so that a second run with the
same folder only replays the fits. GROUP is noise, natural, bench or files (the files given alone).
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
NOISE_SIZES = (128, 256)
NATURAL = ("camera", "astronaut", "coins", "moon", "brick", "gravel", "page", "clock", "chelsea", "rocket")
NATURAL_SIGMAS = (10, 20, 30)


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
    """(name, .mat file, levels) of every denoising run of the table, written once."""
    out = []
    folder = work / "images"
    folder.mkdir(parents=True, exist_ok=True)

    def keep(name, levels, make):
        path = folder / f"{name}.mat"
        if not path.exists():
            scipy.io.savemat(path, {"x": make()})
        out.append((name, path, levels))

    if only in (None, "noise"):
        for size in NOISE_SIZES:
            for sigma in NOISE_SIGMAS:
                for seed in NOISE_SEEDS:
                    keep(f"noise-{size}-s{sigma}-seed{seed}", 6,
                         lambda: noisy(np.full((size, size), 128.0), sigma, 100 * sigma + seed))
    if only in (None, "natural"):
        for name in NATURAL:
            for sigma in NATURAL_SIGMAS:
                keep(f"{name}-s{sigma}", 5, lambda: noisy(grey(name), sigma, 1000 + sigma))
    if only in (None, "bench"):
        bench = work / "bench-images"
        if not (bench / "camera-2048.mat").exists():
            subprocess.run([sys.executable, str(Path(__file__).with_name("fit_images.py")),
                            str(build / "bin" / "wavedenoise"), str(bench), "--sizes", "512", "2048"], check=True)
        for name, levels in (("synthetic-512", 4), ("camera-512", 4), ("synthetic-2048", 5), ("camera-2048", 5)):
            out.append((name, bench / f"{name}.mat", levels))
    return out


def exchange_files(build, work, runs, jobs):
    """Each run's levels, denoised once with fmincon_bench levels, as (row name, level file)."""
    def one(run):
        name, image, levels = run
        folder = work / "fits" / name
        files = [folder / f"level-{i}.mat" for i in range(1, levels + 1)]
        if not all(f.exists() for f in files):
            subprocess.run([str(build / "bin" / "fmincon_bench"), "levels", str(image), str(levels), str(folder)],
                           check=True, stdout=subprocess.DEVNULL)
        return [(f"{name} level {i + 1}", f) for i, f in enumerate(files)]

    with ThreadPoolExecutor(jobs) as pool:
        return [row for rows in pool.map(one, runs) for row in rows]


def chunks(items, n):
    size = max(1, (len(items) + n - 1) // n)
    return [items[i:i + size] for i in range(0, len(items), size)]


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

    out = {}
    with ThreadPoolExecutor(jobs) as pool:
        for rows in pool.map(one, chunks(files, jobs)):
            out.update(rows)
    return out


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

    out = {}
    with ThreadPoolExecutor(jobs) as pool:
        for rows in pool.map(one, chunks(files, jobs)):
            out.update(rows)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", type=Path)
    ap.add_argument("work", type=Path)
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--earlier", help="another build's fmincon_bench (with its replay mode)")
    ap.add_argument("--only", choices=("noise", "natural", "bench", "files"))
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_intermixed_args()
    build, work = args.build.resolve(), args.work.resolve()

    rows = [(f"{f.parent.name}/{f.name}", f.resolve()) for f in args.files]
    if args.only != "files":
        rows += exchange_files(build, work, images(build, work, args.only), args.jobs)
    files = [f for _, f in rows]
    today = replay(str(build / "bin" / "fmincon_bench"), files, args.jobs)
    earlier = replay(args.earlier, files, args.jobs) if args.earlier else {}
    best = exhaustive(build, files, args.jobs)

    print("| fit | exhaustive | earlier | evaluations | today | evaluations | x today | above the minimum, "
          "earlier | today |")
    print("|---|---|---|---|---|---|---|---|---|")
    failed, missed_before, above_before, evals_before, evals_now = [], [], [], [], []
    for name, f in rows:
        key = str(f)
        ref = best[key]
        x1, x2, fv, ev = today[key]
        gap = (fv - ref) / abs(ref)
        evals_now.append(ev)
        if gap > TOLERANCE:
            failed.append(name)
        cells = [name, f"{ref:.15g}"]
        if key in earlier:
            e = earlier[key]
            egap = (e[2] - ref) / abs(ref)
            evals_before.append(e[3])
            if egap > TOLERANCE:
                missed_before.append(name)
            if (fv - e[2]) / abs(e[2]) > TOLERANCE:
                above_before.append(name)
            cells += [f"{e[2]:.15g}", str(e[3])]
        else:
            egap = None
            cells += ["", ""]
        cells += [f"{fv:.15g}", str(ev), f"[{x1:.10g} {x2:.10g}]", "" if egap is None else f"{egap:.1e}",
                  f"{gap:.1e}"]
        print("| " + " | ".join(cells) + " |")
    print()
    print(f"{len(rows)} fits; mean evaluations today {np.mean(evals_now):.1f}" +
          (f", earlier {np.mean(evals_before):.1f}" if evals_before else ""))
    if args.earlier:
        print(f"earlier build above the minimum by more than {TOLERANCE:g}: {len(missed_before)}" +
              (" (" + ", ".join(missed_before) + ")" if missed_before else ""))
        print(f"today above the earlier build by more than {TOLERANCE:g}: {len(above_before)}" +
              (" (" + ", ".join(above_before) + ")" if above_before else ""))
    print(f"today above the minimum by more than {TOLERANCE:g}: {len(failed)}" +
          (" (" + ", ".join(failed) + ")" if failed else ""))
    return 1 if failed or above_before else 0


if __name__ == "__main__":
    sys.exit(main())
