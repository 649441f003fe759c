#!/usr/bin/python3
"""How well `wavedenoise denoise -N auto` and `-N best` choose the levels, and how close the noise estimate is.

Run by hand with Debian's interpreter and packages (python3-numpy, python3-scipy, python3-skimage,
python3-pil), after a build:

    /usr/bin/python3 bench/auto_levels.py                    # held-out set; writes "## Automatic levels"
    /usr/bin/python3 bench/auto_levels.py --set tuning --no-write
    /usr/bin/python3 bench/auto_levels.py --before OLD/bin   # also an older build's tool, for before/after

The images and cases are bench/auto_cases.py's: TUNING (the constants of the estimate and of the choice
were chosen on it) and HELD_OUT (only measured). Every case is denoised by the built tool with every N
from 1 to 5, with -N auto and with -N best, in batches of `--jobs` worker processes with one thread each.
PSNR is over every colour sample against the clean image. The candidate estimators of
bench/noise_estimators.py are measured on the same cases.
"""

import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image as PILImage

import auto_cases as ac
import noise_estimators as ne
from results_file import cpu_name, write_section

ROOT = Path(__file__).resolve().parent.parent
SECTION = "## Automatic levels"
LEVELS = [1, 2, 3, 4, 5]
VERBOSE = re.compile(r"^(.+): noise sigma ([0-9.]+) \(estimated\); (\d+) levels? \(([^)]*)\)", re.M)
WARNING = re.compile(r"^wavedenoise: warning: '(.+)' is almost free of noise", re.M)


def case_file(case):
    name, sigma, form = case
    return f"{name}_s{sigma}_{form}.png"


def run_batch(tool, files, outdir, levels, jobs):
    """One batch; returns ({file name: (estimate, levels)}, {file names warned}, seconds)."""
    outdir.mkdir(parents=True, exist_ok=True)
    cmd = [str(tool), "denoise", *map(str, files), "-o", str(outdir) + "/", "-N", str(levels), "-j", str(jobs),
           "--threads", "1", "-v"]
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit(f"auto_levels: {' '.join(cmd[:3])} ... -N {levels} failed:\n{r.stderr}")
    found = {Path(m.group(1)).name: (float(m.group(2)), int(m.group(3))) for m in VERBOSE.finditer(r.stderr)}
    warned = {Path(m.group(1)).name for m in WARNING.finditer(r.stderr)}
    return found, warned, seconds


def read(path):
    return np.asarray(PILImage.open(path))


def measure(tool, cases, clean, work, jobs, tag):
    """Per case: PSNR of every N, of auto and of best, the choices, estimate and warning; batch times."""
    files = [work / "in" / case_file(c) for c in cases]
    per_case = {c: {"psnr": {}} for c in cases}
    seconds = {}
    for levels in LEVELS + ["auto", "best"]:
        out = work / f"{tag}-N{levels}"
        found, warned, seconds[levels] = run_batch(tool, files, out, levels, jobs)
        for c, f in zip(cases, files):
            q = ac.psnr(clean[c[0]], read(out / f.name))
            if levels in LEVELS:
                per_case[c]["psnr"][levels] = q
            else:
                per_case[c][levels] = (q, found[f.name][1], f.name in warned)
                per_case[c]["estimate"] = found[f.name][0]
        print(f"  {tag} -N {levels}: {seconds[levels]:.1f} s", file=sys.stderr, flush=True)
    return per_case, seconds


def measure_before(tool, cases, clean, work, jobs):
    files = [work / "in" / case_file(c) for c in cases]
    out = work / "before-auto"
    found, warned, secs = run_batch(tool, files, out, "auto", jobs)
    return {c: (ac.psnr(clean[c[0]], read(out / f.name)), found[f.name][1], f.name in warned, found[f.name][0])
            for c, f in zip(cases, files)}, secs


def gap_summary(rows, key):
    gaps = [max(r["psnr"].values()) - r[key][0] for r in rows]
    hits = sum(1 for r in rows if r[key][0] >= max(r["psnr"].values()) - 1e-9)
    return statistics.mean(gaps), max(gaps), hits


def warning_right(rows, key):
    """The warning is right when it is given exactly where the result is worse than the input."""
    return sum(1 for r in rows if r[key][2] == (r[key][0] < r["input"]))


def estimate_accuracy(cases, noisy, estimates):
    """Over the Gaussian cases of sigma 5 to 40: share within 10 %, mean |error|, the worst ratios."""
    pairs = [(c, estimates[c] / c[1]) for c in cases if c[2] == "gauss" and c[1] >= 5]
    errors = [abs(r - 1) for _, r in pairs]
    within = sum(1 for e in errors if e <= 0.10)
    worst = sorted(pairs, key=lambda p: -abs(p[1] - 1))[:4]
    return within, len(pairs), statistics.mean(errors), worst


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build"), help="build folder (default: build/ of this tree)")
    ap.add_argument("--set", choices=["held-out", "tuning"], default="held-out")
    ap.add_argument("--before", help="bin folder of an older build, whose -N auto is measured beside")
    ap.add_argument("--jobs", type=int, default=8, help="worker processes of each batch, one thread each")
    ap.add_argument("--no-write", action="store_true", help="print the tables only")
    args = ap.parse_args()

    tool = Path(args.build) / "bin" / "wavedenoise"
    if not tool.exists():
        sys.exit(f"auto_levels: {tool} not found; build first (cmake --build build)")
    images, jpeg = (ac.HELD_OUT, ac.HELD_OUT_JPEG) if args.set == "held-out" else (ac.TUNING, ac.TUNING_JPEG)
    cases = ac.cases(images, jpeg)

    with tempfile.TemporaryDirectory(prefix="wd-auto-") as tmp:
        work = Path(tmp)
        (work / "in").mkdir()
        sample = work / "sample-clean.png"
        subprocess.run([str(tool), "sample", str(work / "unused.png"), "--clean", str(sample), "--size", "512",
                        "--sigma", "0"], check=True)
        clean = {name: ac.clean_image(name, sample) for name in images}
        noisy = {}
        for c in cases:
            noisy[c] = ac.noisy_image(clean[c[0]], *c)
            PILImage.fromarray(noisy[c]).save(work / "in" / case_file(c))
        per_case, seconds = measure(tool, cases, clean, work, args.jobs, "after")
        before, before_secs = (measure_before(Path(args.before) / "wavedenoise", cases, clean, work, args.jobs)
                               if args.before else (None, None))

    rows = []
    for c in cases:
        r = per_case[c]
        r["case"] = c
        r["input"] = ac.psnr(clean[c[0]], noisy[c])
        if before:
            r["before"] = before[c][:3]
        rows.append(r)

    # --- the estimate, the tool's and the candidates'
    candidates = {k: {c: ne.estimate(f, noisy[c]) for c in cases if c[2] == "gauss"} for k, f in
                  ne.CANDIDATES.items()}
    est_lines = ["| estimator | within 10 % (sigma 5-40) | mean abs. error | worst cases (estimate / sigma) |",
                 "|---|---|---|---|"]

    def est_line(label, estimates):
        within, n, mean, worst = estimate_accuracy(cases, noisy, estimates)
        w = ", ".join(f"{c[0]} {c[1]}: {r:.2f}" for c, r in worst)
        return f"| {label} | {within}/{n} | {100 * mean:.1f} % | {w} |"

    if before:
        est_lines.append(est_line("the tool before (`-v`)", {c: before[c][3] for c in cases}))
    est_lines.append(est_line("**the tool now (`-v`)**", {c: per_case[c]["estimate"] for c in cases}))
    for k, e in candidates.items():
        est_lines.append(est_line(f"candidate: {k}", e))

    # --- the table of cases
    head = ["case", "input"] + [f"N = {n}" for n in LEVELS] + ["best N", "auto (N)", "gap", "best (N)", "gap"]
    if before:
        head += ["before (N)", "gap"]
    table = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        name, sigma, form = r["case"]
        top = max(r["psnr"].values())
        best_n = max(r["psnr"], key=r["psnr"].get)

        def choice(key):
            p, n, w = r[key]
            return [f"{p:.2f} ({n}{', warned' if w else ''})", f"{top - p:.2f}"]

        cells = [f"{name} {sigma}{' JPEG' if form == 'jpeg75' else ''}", f"{r['input']:.2f}"]
        cells += [f"**{r['psnr'][n]:.2f}**" if n == best_n else f"{r['psnr'][n]:.2f}" for n in LEVELS]
        cells += [str(best_n)] + choice("auto") + choice("best") + (choice("before") if before else [])
        table.append("| " + " | ".join(cells) + " |")

    def summary(key, label):
        mean, worst, hits = gap_summary(rows, key)
        right = warning_right(rows, key)
        return (f"| {label} | {mean:.3f} dB | {worst:.2f} dB | {hits}/{len(rows)} | {right}/{len(rows)} |")

    sums = ["| choice | mean gap to the best N | worst gap | best N picked | warning right |", "|---|---|---|---|---|"]
    if before:
        sums.append(summary("before", "`-N auto` before"))
    sums.append(summary("auto", "`-N auto`"))
    sums.append(summary("best", "`-N best`"))
    for label, key in (("gauss", "gauss"), ("JPEG", "jpeg75")):
        sub = [r for r in rows if r["case"][2] == key]
        if sub:
            for k in ["auto", "best"]:
                mean, worst, _ = gap_summary(sub, k)
                sums.append(f"| `-N {k}`, {label} cases only | {mean:.3f} dB | {worst:.2f} dB | | |")

    times = ", ".join(f"-N {k}: {seconds[k]:.1f} s" for k in LEVELS + ["auto", "best"])
    if before:
        times += f"; the tool before, -N auto: {before_secs:.1f} s"
    kinds = ", ".join(f"{n} ({k})" for n, k in images.items())

    text = f"""{SECTION}

`/usr/bin/python3 bench/auto_levels.py --set {args.set}{' --before OLD/bin' if before else ''}` \
({datetime.date.today().isoformat()}; {cpu_name()}, {os.cpu_count()} cores, {args.jobs} worker processes of one
thread).

- Images (bench/auto_cases.py). Tuning set, on which the estimate's and the choice's constants were chosen:
  {", ".join(ac.TUNING)}; JPEG cases of {", ".join(ac.TUNING_JPEG)}. Held out, only measured:
  {", ".join(ac.HELD_OUT)}; JPEG cases of {", ".join(ac.HELD_OUT_JPEG)}. This run: the {args.set} set,
  {kinds}.
- Cases: Gaussian noise of sigma {", ".join(map(str, ac.SIGMAS))} on the 0..255 scale, rounded and clipped to
  8 bits, and for the JPEG cases noise of sigma {", ".join(map(str, ac.JPEG_SIGMAS))} then JPEG quality 75 with
  4:2:0 chroma. {len(cases)} cases. PSNR in dB over every colour sample against the clean image.
- How the tool chooses: `-N auto` estimates the noise sigma (`-v`), then tries two candidate levels (1 and 2
  below an estimate of 25, else 2 and 3) on the image plus 0.3 z, z white noise of that sigma, and keeps
  the one closest to the image minus z / 0.3 (their noises are independent, so that distance less
  sigma^2 and the mean of (z / 0.3)^2 estimates the error against the clean image); `-N best` tries 1, 2 and 3 levels with
  two draws of z. Either warns that the result is likely worse than the input when the estimated error of its
  choice is above the noise of the image it tried by more than twice the estimate's spread.

Choices (gap: the best N's PSNR less the choice's, per case; warning right: given exactly where the result
is below the input's PSNR):

{chr(10).join(sums)}

Cost, whole batches of all cases: {times}.

Noise estimate on the Gaussian cases of sigma 5 to 40 (the noise added; images with noise of their own read
above it at low sigma):

{chr(10).join(est_lines)}

Every case (PSNR dB; the best N in bold; a choice's N in brackets):

{chr(10).join(table)}
"""
    print(text)
    if not args.no_write:
        write_section(ROOT / "bench" / "RESULTS.md", SECTION, text)


if __name__ == "__main__":
    main()
