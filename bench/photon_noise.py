#!/usr/bin/python3
"""Photon-limited noise: the denoiser through the generalized Anscombe transform beside today's Gaussian path
and the peers, and the Poisson-Gaussian estimator's error.

Run by hand with Debian's interpreter and packages after a build (it runs build/bin/photon_bench):

    /usr/bin/python3 bench/photon_noise.py             # writes the "photon noise" section of bench/RESULTS.md
    /usr/bin/python3 bench/photon_noise.py --no-write --peaks 5,30 --images camera

Clean images (scikit-image's camera, astronaut as grey, coins, moon, and a synthetic one of shapes on a
ramp) are scaled so that their brightest grey level 255 is `peak` mean photons, y = peak * x / 255. Noise:
  Poisson             z = Poisson(y), integers
  Poisson-Gaussian    z = round(2 Poisson(y) + N(0, 3^2)) clipped at 0 (gain 2, read-out sigma 3, offset 0)
with numpy seed 2000 + peak + the image's index. PSNR (dB) of each result against the clean image gain * y,
on the range gain * peak. Methods (every one on one thread):
  gaussian            today's path: the plane mapped by its least and greatest values onto 0..255, denoised
                      with the tool's automatic levels, mapped back
  gaussian, mean kept the same with the library's shift of the mean (N grey levels) taken out
  VST true / VST est  the generalized Anscombe transform with the true / estimated parameters, the
                      stabilised image onto 0..255, the denoiser, the exact unbiased inverse (apps/core/photon)
  flat                the share of the clean image's range that the middle 90 % of its pixels span (5 % to
                      95 % quantiles): an image is "mostly flat" when it is under 25 % (of these, moon: nearly
                      all of it one grey with fine texture), and its level sets then cover too narrow a range
                      of means to pull the noise line's slope from its intercept
  TV / NLM            scikit-image's denoise_tv_chambolle (weight = the noise sigma on its 0..1 scale) and
                      OpenCV's fastNlMeansDenoising (h = the noise sigma in grey levels, 7 x 7 patches, 21 x 21
                      search) on the plain image, with the noise sigma estimated by scikit-image's
                      estimate_sigma, and through the same transform (true parameters, sigma 1 after it)
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import cv2
import numpy as np
import skimage
from skimage import data as skdata
from skimage.color import rgb2gray
from skimage.restoration import denoise_tv_chambolle, estimate_sigma

from results_file import cpu_name, write_section

ROOT = Path(__file__).resolve().parent.parent
SECTION = "## photon noise"
PEAKS = [5, 10, 30, 100, 1000]
MODELS = {"Poisson": (1.0, 0.0), "Poisson-Gaussian": (2.0, 3.0)}   # gain, read-out sigma
METHODS = ["gaussian", "gaussian, mean kept", "VST true", "VST est", "TV", "TV + VST", "NLM", "NLM + VST"]


def synthetic(n=512):
    """Shapes with edges and a patch of texture on a ramp, 0..255."""
    r, c = np.mgrid[0:n, 0:n] / n
    x = 10 + 235 * c
    x[(r - 0.3) ** 2 + (c - 0.3) ** 2 < 0.02] = 230
    x[(r - 0.7) ** 2 + (c - 0.75) ** 2 < 0.015] = 25
    x[(r > 0.55) & (r < 0.6)] = 128
    tex = (r > 0.8) & (c < 0.4)
    pattern = 128 + 60 * np.sin(np.arange(n)[:, None] * 0.4) * np.cos(np.arange(n)[None, :] * 0.3)
    x[tex] = pattern[tex]
    return x


def clean_images():
    def grey(img):
        return np.round(rgb2gray(img) * 255.0) if img.ndim == 3 else img.astype(np.float64)
    return {
        "camera": grey(skdata.camera()),
        "astronaut": grey(skdata.astronaut()),
        "coins": grey(skdata.coins()),
        "moon": grey(skdata.moon()),
        "synthetic": synthetic(),
    }


def flat_share(clean255):
    """The share of the range that the middle 90 % of the pixels span."""
    lo, hi = np.quantile(clean255, [0.05, 0.95])
    return (hi - lo) / max(float(clean255.max() - clean255.min()), 1e-9)


FLAT = 0.25


def bench_tool():
    return ROOT / "build" / "bin" / "photon_bench"


def run_tool(args, env):
    out = subprocess.run([str(bench_tool())] + [str(a) for a in args], check=True, capture_output=True, text=True,
                         env=env)
    return json.loads(out.stdout)


def params_args(gain, offset, sigma):
    return ["--gain", repr(gain), "--offset", repr(offset), "--read-sigma", repr(sigma)]


def psnr(clean, img, data_range):
    mse = np.mean((clean - img) ** 2)
    return 10.0 * np.log10(data_range ** 2 / mse)


def one_case(job):
    """Every method on one noisy image; returns PSNRs, the estimate and the quantisation figures."""
    name, clean255, model, peak, seed = job
    gain, sigma = MODELS[model]
    env = dict(os.environ, OMP_NUM_THREADS="1", WAVEDENOISE_THREADS="1")
    rng = np.random.default_rng(seed)
    y = peak * clean255 / 255.0
    z = gain * rng.poisson(y).astype(np.float64)
    if sigma > 0:
        z = np.clip(np.round(z + rng.normal(0.0, sigma, z.shape)), 0, None)
    clean = gain * y
    rng_range = gain * peak
    rows, cols = z.shape
    res = {}
    with tempfile.TemporaryDirectory(prefix="wd-photon-") as tmp:
        t = Path(tmp)
        src = t / "z.raw"
        z.tofile(src)
        clean.tofile(t / "clean.raw")
        true = params_args(gain, 0.0, sigma)

        def load(f):
            return np.fromfile(f, dtype=np.float64).reshape(rows, cols)

        info = run_tool(["gaussian", rows, cols, src, t / "g.raw"], env)
        res["gaussian"] = psnr(clean, load(t / "g.raw"), rng_range)
        res["gaussian, mean kept"] = psnr(clean, load(str(t / "g.raw") + ".kept"), rng_range)
        res["levels gaussian"] = info["levels"]
        info = run_tool(["denoise", rows, cols, src, t / "vt.raw"] + true, env)
        res["VST true"] = psnr(clean, load(t / "vt.raw"), rng_range)
        res["levels VST"] = info["levels"]
        res["scale"] = info["scale"]
        est = run_tool(["denoise", rows, cols, src, t / "ve.raw"], env)
        res["VST est"] = psnr(clean, load(t / "ve.raw"), rng_range)
        res["estimate"] = (est["gain"], est["offset"], est["read_sigma"])
        fit = run_tool(["estimate", rows, cols, src], env)
        res["resolved"] = fit["read_sigma_resolved"]
        res["sigma upper"] = fit["read_sigma_upper"]
        res["flat"] = flat_share(clean255)
        q = run_tool(["quantise", rows, cols, src, t / "clean.raw"] + true, env)
        res["quant psnr"] = q["psnr"]
        res["quant rmse"] = q["rmse"]

        # Peers on the plain image.
        top = max(z.max(), 1e-9)
        s01 = float(estimate_sigma(z / top))
        res["TV"] = psnr(clean, denoise_tv_chambolle(z / top, weight=s01) * top, rng_range)
        lo, hi = z.min(), z.max()
        z8 = np.clip(np.round((z - lo) / max(hi - lo, 1e-9) * 255.0), 0, 255).astype(np.uint8)
        h = max(float(estimate_sigma(z8.astype(np.float64))), 0.5)
        nlm = cv2.fastNlMeansDenoising(z8, None, h=h, templateWindowSize=7, searchWindowSize=21)
        res["NLM"] = psnr(clean, nlm.astype(np.float64) / 255.0 * (hi - lo) + lo, rng_range)
        # Peers through the same transform: the stabilised plane on 0..255 (sigma = scale grey levels).
        st = run_tool(["stabilise", rows, cols, src, t / "grey.raw"] + true, env)
        grey = load(t / "grey.raw")
        mapping = ["--low", repr(st["low"]), "--scale", repr(st["scale"])]
        tv = denoise_tv_chambolle(grey / 255.0, weight=st["scale"] / 255.0) * 255.0
        tv.tofile(t / "tv.raw")
        run_tool(["restore", rows, cols, t / "tv.raw", t / "tvc.raw", t / "grey.raw"] + true + mapping, env)
        res["TV + VST"] = psnr(clean, load(t / "tvc.raw"), rng_range)
        g8 = np.clip(np.round(grey), 0, 255).astype(np.uint8)
        nl = cv2.fastNlMeansDenoising(g8, None, h=float(st["scale"]), templateWindowSize=7,
                                      searchWindowSize=21).astype(np.float64)
        nl.tofile(t / "nl.raw")
        run_tool(["restore", rows, cols, t / "nl.raw", t / "nlc.raw", t / "grey.raw"] + true + mapping, env)
        res["NLM + VST"] = psnr(clean, load(t / "nlc.raw"), rng_range)
        res["noisy"] = psnr(clean, z, rng_range)
    print(f"  {model} {name} peak {peak}: " + ", ".join(f"{m} {res[m]:.2f}" for m in METHODS), file=sys.stderr,
          flush=True)
    return name, model, peak, res


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--peaks", default=",".join(str(p) for p in PEAKS))
    ap.add_argument("--images", default="")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--jobs", type=int, default=8, help="worker processes (8 at most on the shared machine)")
    ap.add_argument("--no-write", action="store_true")
    args = ap.parse_args()
    if not bench_tool().exists():
        sys.exit(f"photon_noise: {bench_tool()} is missing; build first (cmake --build build)")
    cv2.setNumThreads(1)
    images = clean_images()
    if args.images:
        images = {k: v for k, v in images.items() if k in args.images.split(",")}
    peaks = [int(p) for p in args.peaks.split(",")]
    models = args.models.split(",")
    jobs = [(name, img, model, peak, 2000 + peak + i)
            for model in models for peak in peaks for i, (name, img) in enumerate(images.items())]
    with ProcessPoolExecutor(max_workers=min(args.jobs, 8)) as pool:
        results = list(pool.map(one_case, jobs))

    lines = [SECTION, "",
             f"`/usr/bin/python3 bench/photon_noise.py` ({datetime.date.today()}; {cpu_name()}, {os.cpu_count()} "
             f"cores; scikit-image {skimage.__version__}, OpenCV {cv2.__version__}, numpy {np.__version__}).",
             "", "What each column is, the noise and the images: the script's docstring. Mean PSNR (dB) over "
             f"the {len(images)} images ({', '.join(images)}) against the clean image; the best of a row in bold.",
             ""]
    for model in models:
        gain, sigma = MODELS[model]
        lines += [f"### {model}" + (f" (gain {gain:g}, read-out sigma {sigma:g}, clipped at 0)" if sigma else ""), "",
                  "| peak | noisy | " + " | ".join(METHODS) + " | VST est - gaussian | VST est - VST true |",
                  "|---|---|" + "---|" * len(METHODS) + "---|---|"]
        for peak in peaks:
            rows = [r for (_, m, p, r) in results if m == model and p == peak]
            means = {k: statistics.mean(r[k] for r in rows) for k in METHODS + ["noisy"]}
            best = max(METHODS, key=lambda k: means[k])
            cells = [f"**{means[k]:.2f}**" if k == best else f"{means[k]:.2f}" for k in METHODS]
            lines.append(f"| {peak} | {means['noisy']:.2f} | " + " | ".join(cells) +
                         f" | {means['VST est'] - means['gaussian']:+.2f} | {means['VST est'] - means['VST true']:+.2f} |")
        lines.append("")
    lines += ["### The estimator", "",
              "Estimated gain and read-out sigma per peak: the mean over the images, the worst relative error "
              "over the images that are not mostly flat (" + ", ".join(n for n in images if flat_share(images[n]) >= FLAT) +
              ") and over all. Read-out sigma resolved: on how many images the estimator finds the read-out "
              "variance more than 2 standard errors above 0 (else it reports it as not identifiable, with "
              "the most the image allows).", "",
              "| noise | peak | gain (true) | gain est. mean | worst gain error, not flat | worst gain error, all | "
              "read-out sigma (true) | sigma est. mean | worst sigma error, not flat (resolved) | "
              "read-out sigma resolved |", "|---|---|---|---|---|---|---|---|---|---|"]
    for model in models:
        gain, sigma = MODELS[model]
        for peak in peaks:
            rs = [r for (_, m, p, r) in results if m == model and p == peak]
            est = [r["estimate"] for r in rs]
            ge_all = max(abs(e[0] / gain - 1.0) for e in est)
            ge = max([abs(r["estimate"][0] / gain - 1.0) for r in rs if r["flat"] >= FLAT] or [0.0])
            if sigma:
                se_list = [abs(r["estimate"][2] / sigma - 1.0) for r in rs if r["flat"] >= FLAT and r["resolved"]]
                se = f"{100 * max(se_list):.1f} %" if se_list else "(none resolved)"
            else:
                se = "(none)"
            resolved = sum(1 for r in rs if r["resolved"])
            lines.append(f"| {model} | {peak} | {gain:g} | {statistics.mean(e[0] for e in est):.4f} | "
                         f"{100 * ge:.1f} % | {100 * ge_all:.1f} % | {sigma:g} | "
                         f"{statistics.mean(e[2] for e in est):.3f} | {se} | {resolved} of {len(rs)} |")
    lines += ["", "Per image (gain error %, read-out sigma estimated, resolved or at most):", "",
              "| noise | peak | " + " | ".join(images) + " |", "|---|---|" + "---|" * len(images)]
    for model in models:
        gain, sigma = MODELS[model]
        for peak in peaks:
            cells = []
            for name in images:
                r = next(r for (n, m, p, r) in results if n == name and m == model and p == peak)
                e = r["estimate"]
                tag = f"{e[2]:.2f}" if r["resolved"] else f"<= {r['sigma upper']:.2f}"
                cells.append(f"{100 * (e[0] / gain - 1.0):+.1f}, {tag}")
            lines.append(f"| {model} | {peak} | " + " | ".join(cells) + " |")
    lines += ["", "### Eight bits between the transform and its inverse", "",
              "The library returns 8 bits: one grey level is 1 / scale of the stabilised scale, whose noise "
              "deviation is 1. The ceiling that leaves: the clean image's expected stabilised values mapped "
              "as the noisy image's are, rounded to grey levels and inverted, against the clean image "
              "(mean over the images, Poisson-Gaussian).", "",
              "| peak | grey levels per noise deviation (scale) | quantisation RMSE (counts) | its PSNR (dB) | "
              "VST true (dB) |", "|---|---|---|---|---|"]
    model = "Poisson-Gaussian" if "Poisson-Gaussian" in models else models[0]
    for peak in peaks:
        rows = [r for (_, m, p, r) in results if m == model and p == peak]
        lines.append(f"| {peak} | {statistics.mean(r['scale'] for r in rows):.1f} | "
                     f"{statistics.mean(r['quant rmse'] for r in rows):.3f} | "
                     f"{statistics.mean(r['quant psnr'] for r in rows):.1f} | "
                     f"{statistics.mean(r['VST true'] for r in rows):.2f} |")
    lines.append("")
    text = "\n".join(lines) + "\n"
    print(text)
    if not args.no_write:
        write_section(ROOT / "bench" / "RESULTS.md", SECTION, text)


if __name__ == "__main__":
    main()
