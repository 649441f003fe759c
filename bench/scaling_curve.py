#!/usr/bin/python3
"""The whole command's time against its thread count, as a table and a plot.

    /usr/bin/python3 bench/scaling_curve.py                       # 2048 and 4096, 1 2 4 8 15 threads
    /usr/bin/python3 bench/scaling_curve.py --sizes 2048 --repeats 5 --baseline OLD_BUILD

`wavedenoise denoise noisy.png -o out.png -N N -q --threads K` on scikit-image's `camera` (bicubically
upscaled) with Gaussian noise of sigma 20, N = 5 at 2048 x 2048 and 6 at 4096 x 4096, every thread count
in turn within each repeat (so that the counts see the same machine), with WAVEDENOISE_BUSY_CHECK=0: the
curve is the run-time's, not the busy check's. Prints a table of median wall and CPU seconds with the
speed-up over one thread, and writes bench/scaling.svg: the speed-up of each size (and of the baseline
build, when given) beside the line of 0.75 x the threads up to 4 and 0.5 x beyond.
"""

import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

import cv2
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from compare_peers import add_noise, camera_clean, load_average, run_child  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
LEVELS = {512: 4, 2048: 5, 4096: 6}


def goal(k):
    return 0.75 * k if k <= 4 else 0.5 * k


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--baseline", help="the build folder of an earlier build, timed in the same runs")
    ap.add_argument("--sizes", default="2048,4096")
    ap.add_argument("--threads", default="1,2,4,8,15")
    ap.add_argument("--repeats", type=int, default=3, help="runs of each count (median); one at 4096 and above")
    ap.add_argument("--plot", default=str(ROOT / "bench" / "scaling.svg"))
    args = ap.parse_args()

    builds = [("this build", Path(args.build) / "bin" / "wavedenoise")]
    if args.baseline:
        builds.append(("before", Path(args.baseline) / "bin" / "wavedenoise"))
    for _, exe in builds:
        if not exe.exists():
            sys.exit(f"scaling_curve: {exe} not found; build first")
    counts = [int(k) for k in args.threads.split(",")]
    env = dict(os.environ, WAVEDENOISE_BUSY_CHECK="0")
    env.pop("OMP_NUM_THREADS", None)
    env.pop("WAVEDENOISE_THREADS", None)
    curves = {}  # (build, size) -> {threads: (wall, cpu)}
    loads = {}
    with tempfile.TemporaryDirectory(prefix="wd-scaling-") as tmp:
        src, dst = Path(tmp) / "noisy.png", Path(tmp) / "out.png"
        for size in [int(s) for s in args.sizes.split(",")]:
            n = LEVELS.get(size, 5)
            cv2.imwrite(str(src), add_noise(camera_clean(size), 20, seed=1020))
            loads[size] = load_average()
            runs = {}
            for _ in range(args.repeats if size < 4096 else 1):
                for name, exe in builds:
                    for k in counts:
                        cmd = [str(exe), "denoise", str(src), "-o", str(dst), "-N", str(n), "-q", "--threads", str(k)]
                        wall, cpu, _ = run_child(cmd, env)
                        runs.setdefault((name, k), []).append((wall, cpu))
                        print(f"  {size} {name} {k} threads: {wall:.2f} s wall, {cpu:.2f} s CPU", file=sys.stderr,
                              flush=True)
            for name, _ in builds:
                curves[(name, size)] = {k: (statistics.median(w for w, _ in runs[(name, k)]),
                                            statistics.median(c for _, c in runs[(name, k)])) for k in counts}

    print("| image | N | build | load before | " + " | ".join(f"{k} threads: wall / CPU (s), speed-up" for k in counts)
          + " |")
    print("|" + "---|" * (4 + len(counts)))
    for (name, size), c in curves.items():
        one = c[counts[0]][0]
        cells = [f"{c[k][0]:.2f} / {c[k][1]:.2f}, {one / c[k][0]:.2f}" for k in counts]
        print(f"| {size} x {size} | {LEVELS.get(size, 5)} | {name} | {loads[size]:.0f} | " + " | ".join(cells) + " |")

    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    ax.plot(counts, counts, color="0.8", linestyle=":", label="threads (ideal)")
    ax.plot(counts, [goal(k) for k in counts], color="0.5", linestyle="--", label="0.75 x up to 4, 0.5 x beyond")
    for (name, size), c in curves.items():
        one = c[counts[0]][0]
        ax.plot(counts, [one / c[k][0] for k in counts], marker="o", linestyle="-" if name == "this build" else "-.",
                label=f"{size} x {size}, N = {LEVELS.get(size, 5)}" + ("" if name == "this build" else f" ({name})"))
    ax.set_xlabel("threads (--threads)")
    ax.set_ylabel("speed-up over one thread (wall time)")
    ax.set_xticks(counts)
    ax.grid(True, color="0.92")
    ax.legend(fontsize="small")
    ax.set_title("wavedenoise denoise, camera + noise of sigma 20", fontsize="medium")
    fig.tight_layout()
    fig.savefig(args.plot, metadata={"Date": None})
    print(f"plot written to {args.plot}", file=sys.stderr)


if __name__ == "__main__":
    main()
