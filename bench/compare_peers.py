#!/usr/bin/python3
"""Time and quality of `wavedenoise denoise` beside other denoisers.

Run by hand with Debian's interpreter and packages (python3-numpy,
python3-scipy, python3-skimage, python3-opencv, python3-pywt; `tools/setup.sh --bench` installs the
last two), after a build:

    /usr/bin/python3 bench/compare_peers.py            # writes the "peers" section of bench/RESULTS.md
    /usr/bin/python3 bench/compare_peers.py --no-write --sizes 512 --sigmas 20
    /usr/bin/python3 bench/compare_peers.py --speed     # whole-command times beside the fastest peers

Every method gets the same noisy 8-bit image (clean + Gaussian noise of the
given sigma, rounded and clipped to 0..255) and its result is rounded and
clipped to 8 bits before PSNR and SSIM are taken against the clean image.
Every method runs on one thread, except, with --speed, this tool's default
threads and OpenCV NLM once more on every core.
"""

import argparse
import signal
import contextlib
import datetime
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
import pywt
import scipy
import skimage
from skimage import data as skdata
from skimage.restoration import denoise_tv_chambolle, denoise_wavelet

from results_file import cpu_name, quality, write_section

ROOT = Path(__file__).resolve().parent.parent
SECTION = "## peers"


# --- the methods: noisy uint8 image and its sigma -> result (any float array)

def run_wavedenoise(tool, workdir, levels):
    def method(noisy, sigma):
        src = workdir / "noisy.png"
        dst = workdir / "denoised.png"
        cv2.imwrite(str(src), noisy)
        # One thread, like every other method here (the host's run-time would use all cores).
        env = dict(os.environ, OMP_NUM_THREADS="1")
        subprocess.run([str(tool), "denoise", str(src), "-o", str(dst), "-N", str(levels), "-q"],
                       check=True, env=env)
        return cv2.imread(str(dst), cv2.IMREAD_UNCHANGED)
    return method


def skimage_bayes(noisy, sigma):
    # Blind: the noise level is estimated from the finest detail coefficients.
    out = denoise_wavelet(noisy.astype(np.float64) / 255.0, method="BayesShrink", mode="soft",
                          rescale_sigma=True)
    return out * 255.0


def opencv_nlm(noisy, sigma):
    # Given the true sigma: h = sigma, 7 x 7 patches, 21 x 21 search window.
    return cv2.fastNlMeansDenoising(noisy, None, h=float(sigma), templateWindowSize=7, searchWindowSize=21)


def opencv_nlm_all_cores(noisy, sigma):
    # The same on every core (OpenCV's own thread pool), then back to one thread.
    cv2.setNumThreads(os.cpu_count())
    try:
        return opencv_nlm(noisy, sigma)
    finally:
        cv2.setNumThreads(1)


def swt_universal(noisy, sigma, wavelet="haar", levels=3):
    # Blind: sigma = MAD of the finest diagonal details / 0.6745, threshold
    # sigma * sqrt(2 ln n) on every detail band (the unnormalised stationary
    # transform keeps white noise at sigma in every band).
    x = noisy.astype(np.float64)
    coeffs = pywt.swt2(x, wavelet, level=levels)
    est = np.median(np.abs(coeffs[-1][1][2])) / 0.6745
    t = est * np.sqrt(2.0 * np.log(x.size))
    coeffs = [(a, tuple(pywt.threshold(d, t, mode="soft") for d in ds)) for a, ds in coeffs]
    return pywt.iswt2(coeffs, wavelet)


def tv_chambolle(noisy, sigma):
    # Blind, scikit-image's default weight on the 0..1 scale.
    return denoise_tv_chambolle(noisy.astype(np.float64) / 255.0) * 255.0


def tv_chambolle_sigma(noisy, sigma):
    # Given the true sigma as the weight (on the 0..1 scale), which smooths more and iterates longer.
    return denoise_tv_chambolle(noisy.astype(np.float64) / 255.0, weight=sigma / 255.0) * 255.0


def swt_sym4(noisy, sigma):
    # The same universal soft threshold over sym4, 4 levels.
    return swt_universal(noisy, sigma, wavelet="sym4", levels=4)


# --- speed: the whole command beside the edge-preserving peers

SPEED_SECTION = "## speed"
SPEED_CASES = [(512, 4), (2048, 5), (4096, 6)]


TIME = "/usr/bin/time"


def run_child(cmd, env):
    """Wall, CPU (user + system) seconds and peak memory (MiB) of one child process.

    The peak is the command's own, read by time(1) where it is installed: a
    child forked from this Python process counts the interpreter's memory in
    its peak until it execs, which hides any smaller figure."""
    with tempfile.NamedTemporaryFile("r", suffix=".peak") as peak_file:
        timed = [TIME, "-f", "%M", "-o", peak_file.name] + cmd if os.access(TIME, os.X_OK) else cmd
        t0 = time.perf_counter()
        proc = subprocess.Popen(timed, env=env, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t0
        if status != 0:
            sys.exit(f"compare_peers: {' '.join(cmd)} failed (status {status})")
        peak = usage.ru_maxrss / 1024.0
        if timed is not cmd:
            lines = peak_file.read().split()
            peak = int(lines[-1]) / 1024.0 if lines else peak
    return wall, usage.ru_utime + usage.ru_stime, peak


class BusyCores:
    """As many busy-looping processes as cores, for as long as the block runs."""

    def __enter__(self):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count())]
        time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
        for p in self.procs:
            p.wait()


def load_average():
    try:
        return float(Path("/proc/loadavg").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return float("nan")


def speed(args, tool):
    """One table: each build's whole command, one thread and default threads, on an idle machine and with
    every core busy (runs interleaved, so that the pairs see the same machine), beside the peers."""
    cv2.setNumThreads(1)
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes_given else [s for s, _ in SPEED_CASES]
    levels = dict(SPEED_CASES)
    peers = [("TV Chambolle", tv_chambolle), ("TV Chambolle weight sigma", tv_chambolle_sigma),
             ("OpenCV NLM", opencv_nlm), ("OpenCV NLM all cores", opencv_nlm_all_cores),
             ("pywt SWT sym4", swt_sym4)]
    builds = [("before", Path(args.baseline) / "bin" / "wavedenoise")] if args.baseline else []
    builds.append(("this build" if args.baseline else "wavedenoise", tool))
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    env.pop("WAVEDENOISE_THREADS", None)
    env.pop("WAVEDENOISE_BUSY_CHECK", None)
    # On a machine shared with other work the run-time's busy check keeps the default threads near one
    # thread; --no-busy-check times the idle runs as on an idle machine (the busy runs keep the check).
    idle_env = dict(env, WAVEDENOISE_BUSY_CHECK="0") if args.no_busy_check else env
    rows = []
    with tempfile.TemporaryDirectory(prefix="wd-speed-") as tmp:
        workdir = Path(tmp)
        for size in sizes:
            n = levels.get(size, 5)
            repeats = args.repeats if size <= 2048 else 1
            noisy = add_noise(camera_clean(size), 20, seed=1020)
            src, dst = workdir / "noisy.png", workdir / "denoised.png"
            cv2.imwrite(str(src), noisy)
            load = load_average()
            runs = {}   # (build, busy, threads) -> [(wall, cpu, peak)]
            for busy in (False, True):
                with BusyCores() if busy else contextlib.nullcontext():
                    for _ in range(repeats):
                        for name, exe in builds:
                            for threads in (1, 0):
                                cmd = [str(exe), "denoise", str(src), "-o", str(dst), "-N", str(n), "-q"]
                                if threads:
                                    cmd += ["--threads", str(threads)]
                                runs.setdefault((name, busy, threads), []).append(
                                    run_child(cmd, env if busy else idle_env))

            def med(name, busy, threads):
                r = runs[(name, busy, threads)]
                return [statistics.median(x[i] for x in r) for i in range(3)]

            peer_times = {}
            for pname, method in peers:
                _, secs = timed(method, noisy, 20, repeats)
                peer_times[pname] = secs
                print(f"  {size}: {pname} {secs:.2f} s", file=sys.stderr, flush=True)
            one_thread_peers = {p: t for p, t in peer_times.items() if p != "OpenCV NLM all cores"}
            fastest = min(one_thread_peers, key=one_thread_peers.get)
            for name, _ in builds:
                one, idle = med(name, False, 1), med(name, False, 0)
                busy_one, busy = med(name, True, 1), med(name, True, 0)
                print(f"  {size} {name}: one {one}, idle {idle}, busy one {busy_one}, busy {busy}", file=sys.stderr,
                      flush=True)
                rows.append([f"{size} x {size}", str(n), name, f"{load:.0f}",
                             f"{one[0]:.2f} / {one[1]:.2f}", f"{idle[0]:.2f} / {idle[1]:.2f}",
                             f"{busy_one[0]:.2f} / {busy_one[1]:.2f}", f"{busy[0]:.2f} / {busy[1]:.2f}",
                             f"{one[2]:.0f}"]
                            + [f"{peer_times[p]:.2f}" for p, _ in peers]
                            + [f"{one[0] / peer_times[fastest]:.2f} ({fastest})",
                               f"{idle[0] / peer_times['OpenCV NLM all cores']:.2f}", f"{one[0] / idle[0]:.2f}",
                               f"{busy[0] / busy_one[0]:.2f} / {busy[1] / busy_one[1]:.2f}"])
    header = ["image", "N", "build", "load before", "one thread: wall / CPU (s)", "default threads, idle",
              "one thread, cores busy", "default threads, cores busy", "peak (MiB)"] + [
              f"{p} (s)" for p, _ in peers] + [
              "one thread / fastest one-thread peer", "default threads, idle / NLM all cores", "speed-up, idle", "cores busy, default / one thread: wall / CPU"]
    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    table += ["| " + " | ".join(r) + " |" for r in rows]
    print("\n".join(table))


# --- images

def synthetic_clean(tool, workdir, size):
    out = workdir / f"synthetic-{size}.png"
    subprocess.run([str(tool), "sample", str(workdir / "unused.png"), "--clean", str(out), "--size", str(size),
                    "--sigma", "0"], check=True)
    return cv2.imread(str(out), cv2.IMREAD_UNCHANGED)


def camera_clean(size):
    cam = skdata.camera()  # 512 x 512, public domain
    if cam.shape[0] == size:
        return cam
    up = cv2.resize(cam.astype(np.float64), (size, size), interpolation=cv2.INTER_CUBIC)
    return np.clip(np.round(up), 0, 255).astype(np.uint8)


def add_noise(clean, sigma, seed):
    rng = np.random.default_rng(seed)
    noisy = clean.astype(np.float64) + rng.normal(0.0, sigma, clean.shape)
    return np.clip(np.round(noisy), 0, 255).astype(np.uint8)


def to_u8(x):
    return np.clip(np.round(np.asarray(x, dtype=np.float64)), 0, 255).astype(np.uint8)


def timed(method, noisy, sigma, repeats):
    times, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = method(noisy, sigma)
        times.append(time.perf_counter() - t0)
    return to_u8(out), statistics.median(times)


# --- report

def cell(psnr, ssim, seconds=None):
    s = f"{psnr:.2f} / {ssim:.3f}"
    return s if seconds is None else f"{s} / {seconds:.2f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build"), help="build folder (default: build/ of this tree)")
    ap.add_argument("--sizes", default="512,2048")
    ap.add_argument("--sigmas", default="10,20,30")
    ap.add_argument("--images", default="synthetic,camera")
    ap.add_argument("--levels", type=int, default=3, help="wavedenoise -N")
    ap.add_argument("--repeats", type=int, default=3, help="timed runs per method below 1024 pixels a side (median)")
    ap.add_argument("--no-write", action="store_true", help="print the table only")
    ap.add_argument("--speed", action="store_true",
                    help="time the whole command (one thread, default threads idle and with every core busy) "
                         "beside the edge-preserving peers on camera, sigma 20; prints a table")
    ap.add_argument("--baseline", help="with --speed: the build folder of an earlier build, timed in the same run")
    ap.add_argument("--no-busy-check", action="store_true",
                    help="with --speed: this build's runs without busy cores of our own run with "
                         "WAVEDENOISE_BUSY_CHECK=0 (passes on every thread whatever else runs)")
    args = ap.parse_args()
    args.sizes_given = "--sizes" in sys.argv

    tool = Path(args.build) / "bin" / "wavedenoise"
    if not tool.exists():
        sys.exit(f"compare_peers: {tool} not found; build first (cmake --build build)")
    if args.speed:
        speed(args, tool)
        return
    cv2.setNumThreads(1)
    sizes = [int(s) for s in args.sizes.split(",")]
    sigmas = [int(s) for s in args.sigmas.split(",")]
    images = args.images.split(",")

    with tempfile.TemporaryDirectory(prefix="wd-peers-") as tmp:
        workdir = Path(tmp)
        methods = [
            ("wavedenoise", run_wavedenoise(tool, workdir, args.levels)),
            ("skimage BayesShrink", skimage_bayes),
            ("OpenCV NLM", opencv_nlm),
            ("pywt SWT universal", swt_universal),
        ]
        rows = []
        for name in images:
            for size in sizes:
                clean = synthetic_clean(tool, workdir, size) if name == "synthetic" else camera_clean(size)
                repeats = args.repeats if size < 1024 else 1
                for sigma in sigmas:
                    noisy = add_noise(clean, sigma, seed=1000 + sigma)
                    row = [name, f"{size} x {size}", str(sigma), cell(*quality(clean, noisy))]
                    for mname, method in methods:
                        out, secs = timed(method, noisy, sigma, repeats)
                        row.append(cell(*quality(clean, out), secs))
                        print(f"  {name} {size} sigma {sigma}: {mname} {row[-1]}", file=sys.stderr, flush=True)
                    rows.append(row)

    header = ["image", "size", "sigma", "noisy"] + [m for m, _ in methods]
    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    table += ["| " + " | ".join(r) + " |" for r in rows]

    text = f"""{SECTION}

`/usr/bin/python3 bench/compare_peers.py` ({datetime.date.today().isoformat()}; {cpu_name()}, {os.cpu_count()}
cores, every method on one thread). Each cell is PSNR (dB) / SSIM / time, against the clean image.

- Images: the project's synthetic sample (`wavedenoise sample`, drawn at each size) and scikit-image's
  `camera` (512 x 512, public domain; bicubically upscaled to 2048 x 2048). Noise: Gaussian of the given
  sigma on the 0..255 scale, numpy seed 1000 + sigma, rounded and clipped to 8 bits; the same noisy image
  goes to every method, and every result is rounded and clipped to 8 bits before it is measured.
- wavedenoise: `wavedenoise denoise noisy.png -o out.png -N {args.levels} -q`; the time is the whole command
  (process start, library load, PNG read and write, the private working directory). Blind.
- skimage BayesShrink: `denoise_wavelet(x, method="BayesShrink", mode="soft", rescale_sigma=True)` with its
  defaults (db1, its default number of levels, sigma estimated). Blind.
- OpenCV NLM: `fastNlMeansDenoising(x, h=sigma, templateWindowSize=7, searchWindowSize=21)`, given the true
  sigma (h = 1.0 sigma was the best of 0.6, 0.8, 1.0, 1.2 sigma on these images), `cv2.setNumThreads(1)`.
- pywt SWT universal: `pywt.swt2` (haar, 3 levels, unnormalised), soft threshold sigma * sqrt(2 ln n) on
  every detail band with sigma = MAD(finest diagonal band) / 0.6745, `pywt.iswt2`. Blind. (Haar was the best
  of haar, db2, sym4, db4 here.)
- Times: median of {args.repeats} runs at 512 x 512, one run at 2048 x 2048, on a machine shared with other
  work, so they vary by some ten to thirty percent between runs.
- Versions: Python {platform.python_version()}, numpy {np.__version__}, scipy {scipy.__version__},
  scikit-image {skimage.__version__}, OpenCV {cv2.__version__}, PyWavelets {pywt.__version__}.

""" + "\n".join(table) + "\n"

    print(text)
    if not args.no_write:
        write_section(ROOT / "bench" / "RESULTS.md", SECTION, text)
        print(f"written to {ROOT / 'bench' / 'RESULTS.md'} (section \"peers\")", file=sys.stderr)


if __name__ == "__main__":
    main()
