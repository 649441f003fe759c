#!/usr/bin/python3
"""The tool's progress bar as a person sees it: how long it stands still, whether its percentage tells the
share of the time gone, and how far a batch's estimate of the time left is from the truth.

Run by hand after a build, with another build to compare against (stderr is a pseudo-terminal of 160
columns, as a terminal would be):

    /usr/bin/python3 bench/progress_bar.py --before OLD/bin [--after build/bin] [--runs 3] [--size 2048]

For one image of SIZE x SIZE (the tool's own sample at sigma 20) and each command below, it prints for
every run the wall time, the longest stretch with neither the bar's fill nor its percentage moving, and
when 50 % was first shown as a share of the run's time:
    -N 3
    (automatic levels)
    -N 3 --reference CLEAN --report PAGE
Then, for a batch of four 512 x 512 images and two SIZE x SIZE ones (in that order, -j 2 --threads 2),
the estimate of the whole run's length (elapsed + "about ... left") over its real length at each tenth
of the run. Say the machine's load with the figures: every one of them moves with it.
"""

import argparse
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import tempfile
import termios
import time

BAR = re.compile(rb"\[([# ]*)\]\s*(\d+)%")
LEFT = re.compile(rb"about ([0-9a-z ]+?) left")


def on_terminal(argv):
    """Runs argv with stdout and stderr on a pseudo-terminal; returns (seconds, [(time, line)])."""
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
        os.execv(argv[0], argv)
    start = time.monotonic()
    lines = []
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                continue
            data = os.read(fd, 65536)
        except OSError:
            break  # the tool closed the terminal
        if not data:
            break
        now = time.monotonic() - start
        lines += [(now, part) for part in data.split(b"\r") if part.strip()]
    os.waitpid(pid, 0)
    os.close(fd)
    return time.monotonic() - start, lines


def stillness(total, lines):
    """The longest time the bar did not move, and when it first showed 50 % (share of the run)."""
    shown = [(t, (m.group(1).count(b"#"), int(m.group(2)))) for t, line in lines if (m := BAR.match(line))]
    longest, since, last = 0.0, 0.0, None
    for t, bar in shown + [(total, None)]:
        if bar != last:
            longest = max(longest, t - since)
            since, last = t, bar
    half = next((t for t, bar in shown if bar[1] >= 50), total)
    return longest, half / total


def seconds(text):
    return sum(int(n) * {"h": 3600, "min": 60, "s": 1}[unit] for n, unit in re.findall(r"(\d+) (h|min|s)", text))


def estimates(total, lines):
    """(elapsed + left) / total at each tenth of the run, where the bar gave an estimate by then."""
    told = [(t, seconds(m.group(1).decode())) for t, line in lines if (m := LEFT.search(line))]
    out = {}
    for k in range(1, 10):
        at = total * k / 10
        before = [left for t, left in told if t <= at]
        if before:
            out[k * 10] = (at + before[-1]) / total
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True, help="bin folder of the build to compare against")
    ap.add_argument("--after", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size", type=int, default=2048)
    args = ap.parse_args()
    tools = {"before": os.path.join(args.before, "wavedenoise"), "after": os.path.join(args.after, "wavedenoise")}
    with tempfile.TemporaryDirectory(prefix="progress-bar-") as tmp:
        noisy, clean = os.path.join(tmp, "noisy.png"), os.path.join(tmp, "clean.png")
        size = str(args.size)
        subprocess.run([tools["after"], "sample", noisy, "--clean", clean, "--size", size], check=True)
        out, page = os.path.join(tmp, "out.png"), os.path.join(tmp, "page.html")
        commands = [["-N", "3"], [], ["-N", "3", "--reference", clean, "--report", page]]
        print("load average %.1f %.1f %.1f" % os.getloadavg())
        for extra in commands:
            for name, tool in tools.items():
                runs = [on_terminal([tool, "denoise", noisy, "-o", out] + extra) for _ in range(args.runs)]
                figures = [(total,) + stillness(total, lines) for total, lines in runs]
                print("%-6s %-40s wall %s  longest still %s  50%% at %s of the time" % (
                    name, " ".join(extra).replace(tmp + "/", "") or "(automatic levels)",
                    " ".join("%.2f s" % f[0] for f in figures), " ".join("%.2f s" % f[1] for f in figures),
                    " ".join("%.0f %%" % (100 * f[2]) for f in figures)))
        batch = []
        for k in range(4):
            batch.append(os.path.join(tmp, "small%d.png" % k))
            subprocess.run([tools["after"], "sample", batch[-1], "--size", "512", "--noise-seed", str(k + 1)],
                           check=True)
        for k in range(2):
            batch.append(os.path.join(tmp, "large%d.png" % k))
            subprocess.run([tools["after"], "sample", batch[-1], "--size", size, "--noise-seed", str(k + 10)],
                           check=True)
        for name, tool in tools.items():
            total, lines = on_terminal([tool, "denoise"] + batch + ["-o", os.path.join(tmp, name), "-j", "2",
                                                                     "--threads", "2"])
            e = estimates(total, lines)
            print("%-6s batch of %.1f s: (elapsed + left) / real at each tenth: %s" % (
                name, total, ", ".join("%d %%: %.2f" % (k, v) for k, v in sorted(e.items())) or "none shown"))
        print("load average %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
