#!/usr/bin/python3
"""The table behind `wavedenoise denoise -N auto`: the best number of levels at each noise sigma.

Run by hand with Debian's interpreter and packages (python3-numpy, python3-skimage), after a build:

    /usr/bin/python3 bench/auto_levels.py              # writes "## Automatic levels" of bench/RESULTS.md
    /usr/bin/python3 bench/auto_levels.py --no-write --sigmas 5,20 --levels 1,2,3

Tuning: every image of the tuning set gets Gaussian noise of each sigma (numpy seed 1000 + sigma + the
image's index, rounded and clipped to 8 bits) and is denoised with every N by the built tool, one batch per
(sigma, N). The best N of a sigma is the one with the highest mean PSNR over the set; mean SSIM is shown
beside it. The tool's own noise estimate (`-v`) of every noisy image is recorded too, since the tool looks
the table up by that estimate, not by the true sigma.

Check: the held-out images (never used for tuning) are denoised with `-N 3` and with `-N auto`, and both
are compared with the input and with the best N found for that image.
"""

import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import skimage
from skimage import data as skdata
from skimage import io as skio
from skimage.color import rgb2gray

from results_file import cpu_name, quality, write_section

ROOT = Path(__file__).resolve().parent.parent
SECTION = "## Automatic levels"

TUNING = ["synthetic", "coins", "moon", "page", "brick", "grass", "gravel", "clock", "chelsea", "coffee"]
HELD_OUT = ["camera", "astronaut", "rocket", "text", "cell"]


def grey_u8(a):
    a = np.asarray(a)
    if a.ndim == 3:
        a = rgb2gray(a[..., :3]) * 255.0
    return np.clip(np.round(a), 0, 255).astype(np.uint8)


def clean_image(tool, workdir, name):
    if name == "synthetic":
        out = workdir / "synthetic-clean.png"
        subprocess.run([str(tool), "sample", str(workdir / "unused.png"), "--clean", str(out), "--size", "512",
                        "--sigma", "0"], check=True)
        return skio.imread(str(out))
    return grey_u8(getattr(skdata, name)())


def add_noise(clean, sigma, seed):
    rng = np.random.default_rng(seed)
    noisy = clean.astype(np.float64) + rng.normal(0.0, sigma, clean.shape)
    return np.clip(np.round(noisy), 0, 255).astype(np.uint8)


ESTIMATE = re.compile(r"^(.+): noise sigma ([0-9.]+) \(estimated\); (\d+) levels?", re.M)


def denoise_batch(tool, inputs, outdir, levels, jobs, extra=()):
    """Runs one batch; returns {input name: (estimate, levels used)} from -v."""
    outdir.mkdir(parents=True, exist_ok=True)
    cmd = [str(tool), "denoise", *map(str, inputs), "-o", str(outdir) + "/", "-N", str(levels),
           "-j", str(jobs), "--threads", str(jobs), "-v", *extra]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"auto_levels: {' '.join(cmd)} failed:\n{r.stderr}")
    found = {}
    for m in ESTIMATE.finditer(r.stderr):
        found[Path(m.group(1)).name] = (float(m.group(2)), int(m.group(3)))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build"), help="build folder (default: build/ of this tree)")
    ap.add_argument("--sigmas", default="2,5,10,15,20,30,40,50")
    ap.add_argument("--levels", default="1,2,3,4,5,6")
    ap.add_argument("--jobs", type=int, default=5, help="worker processes of each batch, one thread each")
    ap.add_argument("--no-check", action="store_true", help="tune only; skip the held-out images")
    ap.add_argument("--no-write", action="store_true", help="print the tables only")
    args = ap.parse_args()

    tool = Path(args.build) / "bin" / "wavedenoise"
    if not tool.exists():
        sys.exit(f"auto_levels: {tool} not found; build first (cmake --build build)")
    sigmas = [int(s) for s in args.sigmas.split(",")]
    levels = [int(n) for n in args.levels.split(",")]

    with tempfile.TemporaryDirectory(prefix="wd-auto-") as tmp:
        work = Path(tmp)
        clean = {name: clean_image(tool, work, name) for name in TUNING + HELD_OUT}

        def noisy_files(names, sigma, tag):
            folder = work / f"{tag}-s{sigma}"
            folder.mkdir()
            files = []
            for k, name in enumerate(names):
                f = folder / f"{name}.png"
                skio.imsave(str(f), add_noise(clean[name], sigma, 1000 + sigma + k), check_contrast=False)
                files.append(f)
            return files

        # --- tuning
        rows = []
        estimates = {}  # sigma -> [estimate per tuning image]
        for sigma in sigmas:
            files = noisy_files(TUNING, sigma, "tune")
            noisy_q = [quality(clean[n], skio.imread(str(f))) for n, f in zip(TUNING, files)]
            per_n = {}
            for n in levels:
                out = work / f"tune-s{sigma}-N{n}"
                est = denoise_batch(tool, files, out, n, args.jobs)
                if n == levels[0]:
                    estimates[sigma] = [est[f.name][0] for f in files]
                q = [quality(clean[name], skio.imread(str(out / f.name))) for name, f in zip(TUNING, files)]
                per_n[n] = (statistics.mean(p for p, _ in q), statistics.mean(s for _, s in q),
                            sum(1 for (p, _), (p0, _) in zip(q, noisy_q) if p > p0))
                print(f"  sigma {sigma} N {n}: {per_n[n][0]:.2f} dB / {per_n[n][1]:.3f}", file=sys.stderr,
                      flush=True)
            best = max(levels, key=lambda n: per_n[n][0])
            rows.append((sigma, statistics.mean(p for p, _ in noisy_q), statistics.mean(s for _, s in noisy_q),
                         per_n, best))

        # --- check on the held-out images
        check_rows = []
        if not args.no_check:
            for sigma in sigmas:
                files = noisy_files(HELD_OUT, sigma, "held")
                est = denoise_batch(tool, files, work / f"held-s{sigma}-auto", "auto", args.jobs)
                denoise_batch(tool, files, work / f"held-s{sigma}-N3", 3, args.jobs)
                for name, f in zip(HELD_OUT, files):
                    q_in = quality(clean[name], skio.imread(str(f)))
                    q3 = quality(clean[name], skio.imread(str(work / f"held-s{sigma}-N3" / f.name)))
                    qa = quality(clean[name], skio.imread(str(work / f"held-s{sigma}-auto" / f.name)))
                    check_rows.append((name, clean[name].shape, sigma, est[f.name], q_in, q3, qa))
                    print(f"  held-out {name} sigma {sigma}: auto N {est[f.name][1]} {qa[0]:.2f} dB, "
                          f"N 3 {q3[0]:.2f} dB", file=sys.stderr, flush=True)

    def cell(p, s):
        return f"{p:.2f} / {s:.3f}"

    head = ["sigma", "estimate (mean, min-max)", "noisy"] + [f"N = {n}" for n in levels] + ["best N"]
    table = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for sigma, p0, s0, per_n, best in rows:
        e = estimates[sigma]
        cells = [str(sigma), f"{statistics.mean(e):.1f} ({min(e):.1f}-{max(e):.1f})", cell(p0, s0)]
        for n in levels:
            p, s, wins = per_n[n]
            c = cell(p, s) + f" ({wins}/{len(TUNING)})"
            cells.append(f"**{c}**" if n == best else c)
        cells.append(str(best) if per_n[best][0] > p0 else f"none beats the input ({best})")
        table.append("| " + " | ".join(cells) + " |")

    check = []
    if check_rows:
        check = ["| image | size | sigma | estimate | noisy | N = 3 | auto (N) |", "|---|---|---|---|---|---|---|"]
        for name, shape, sigma, (e, n), q_in, q3, qa in check_rows:
            check.append(f"| {name} | {shape[1]} x {shape[0]} | {sigma} | {e:.1f} | {cell(*q_in)} | {cell(*q3)} | "
                         f"{cell(*qa)} ({n}) |")
        gain = [qa[0] - q3[0] for *_, q3, qa in check_rows]
        check.append("")
        check.append(f"Auto against N = 3 on the held-out images: mean {statistics.mean(gain):+.2f} dB, "
                     f"worst {min(gain):+.2f} dB, best {max(gain):+.2f} dB.")

    text = f"""{SECTION}

`/usr/bin/python3 bench/auto_levels.py` ({datetime.date.today().isoformat()}; {cpu_name()}, {os.cpu_count()}
cores; scikit-image {skimage.__version__}, numpy {np.__version__}).

- Tuning set: the project's synthetic sample (`wavedenoise sample --size 512`) and scikit-image's
  {", ".join(n for n in TUNING if n != "synthetic")} (colour ones to grey by `rgb2gray`, rounded to 8 bits).
- Held out, never used for tuning: {", ".join(HELD_OUT)}.
- Noise: Gaussian of the given sigma on the 0..255 scale, numpy seed 1000 + sigma + the image's index,
  rounded and clipped to 8 bits. Each cell is the mean PSNR (dB) / mean SSIM over the tuning set against the
  clean images, and in brackets on how many images that N beats the noisy input's PSNR; the best mean PSNR
  of a row is in bold.
- Estimate: the tool's noise estimate (`-v`: the median absolute deviation of the finest diagonal Haar
  band, / 0.6745) of the noisy images, mean and range over the set.

{chr(10).join(table)}

How the tool uses it (`apps/core/auto_levels.cpp`): each row's best N and its mean estimate are copied into
the tool's table, and an image gets the N of the row whose mean estimate is nearest its own (by ratio). Rows
are looked up by the estimate, not by the true sigma, because that is all the tool sees, and at low noise the
estimate runs high on textured images (brick, grass, gravel). Below the estimate halfway (by ratio) between the
first row where some N beats the input and the row under it, the tool warns that the result is likely worse
than the input and uses N = 1.
"""
    if check:
        text += f"""
Held-out images, `-N 3` against `-N auto` (PSNR dB / SSIM; auto's choice in brackets):

{chr(10).join(check)}
"""
    print(text)
    if not args.no_write:
        write_section(ROOT / "bench" / "RESULTS.md", SECTION, text)


if __name__ == "__main__":
    main()
