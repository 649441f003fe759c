"""The 32-bit Windows build run under Wine, against the native build.

usage: wine_test.py GROUP --wine WINE --windows-tool WAVEDENOISE_EXE
                    --native-tool WAVEDENOISE --work DIR

Groups:
  record     the library record and string table as wavedenoise.exe info
             prints them, and its refusal of files that are not the library;
  functions  every function of the library on the same MAT-file inputs in
             both builds: the results the same bit for bit, or, where exp,
             log, sqrt or atan2 are used, apart only as far as two maths
             libraries may round apart;
  errors     the count messages and host errors: the same texts.

Wine without its 32-bit part fails to run a program and still exits 0, so
every case checks a printed line or a written file, not the exit status alone.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy.io as sio

ARGS = None
FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAIL: " + what)


def wine_output(text):
    return text.replace("\r\n", "\n")


def run(build, cwd, args):
    if build == "native":
        cmd = [ARGS.native_tool, *args]
    else:
        cmd = [ARGS.wine, ARGS.windows_tool, *args]
    # Output to files, not pipes: the Wine server that the first program
    # starts inherits them and lingers a few seconds after the program ends.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        status = subprocess.run(cmd, cwd=cwd, stdout=out, stderr=err, timeout=300).returncode
        out.seek(0)
        err.seek(0)
        return status, wine_output(out.read()), wine_output(err.read())


# --- record ---------------------------------------------------------------

RECORD_LINES = [
    'entry point: "_mexLibrary", ordinal 1',
    "record: 9 fields of 32 bits: 1 7 address 2 address 0 null 7 address",
    "record version: 1",
    "functions: 7",
    "  name           max inputs max outputs local functions",
    "  wavedenoise             2           1 0 0",
    "  rayfit                  2           1 0 0",
    "  maltrans2d              4           3 0 0",
    "  invmaltrans2d           5           1 0 0",
    "  lixo                    3           2 0 0",
    "  transfwav               3           3 0 0",
    "  touint                  1           1 0 0",
    "globals: 2",
    "  DWT_Ext_Mode",
    "  vv",
    "paths: 0 (null list)",
    "initialize/terminate pairs: 7 (7 with both routines)",
    "string resource: type 6, block 7, language 1033",
    '  string 100: "MATLAB R11 native"',
    '  string 101: "not inlined"',
    "  empty strings: 14 of 16",
]


def group_record(work):
    status, out, err = run("windows", work, ["info"])
    lines = out.splitlines()
    print(out, end="")
    if status != 0:
        fail(f"info exited with {status}: {err.strip()}")
    # The library file, then exactly these lines.
    if not lines or not lines[0].startswith("library: ") or not lines[0].endswith("wavedenoise.dll"):
        fail(f"info's first line names no library file: {lines[:1]}")
    for i, want in enumerate(RECORD_LINES):
        got = lines[i + 1] if i + 1 < len(lines) else None
        if got != want:
            fail(f"info's line {i + 2} is {got!r}, not {want!r}")
    if len(lines) > len(RECORD_LINES) + 1:
        fail(f"info printed more lines than expected: {lines[len(RECORD_LINES) + 1:]}")
    # Files that are not the library: refused, with what was wrong.
    tool = Path(ARGS.windows_tool).parent
    for library, why in [(tool / "wdhost.dll", "is not a loadable library: it has no 'mexLibrary' entry point."),
                         (tool / "nosuch.dll", "Unable to load library ")]:
        status, out, err = run("windows", work, ["--library", str(library), "info"])
        if status == 0 or out or why not in err:
            fail(f"info on {library.name}: exit {status}, printed {out!r} and {err.strip()!r}; expected {why!r}")
        else:
            print(f"info on {library.name}: {err.strip()}")


# --- functions ------------------------------------------------------------


def scalar(v):
    return np.array([[float(v)]])


def test_image(rows, cols, seed, dtype=float):
    """Shapes with sharp edges, a ramp and Gaussian noise of sigma 20."""
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols]
    x = 60.0 + 0.5 * c
    x[(r > rows // 4) & (r < rows // 2) & (c > cols // 5)] = 200.0
    x[(r - 0.7 * rows) ** 2 + (c - 0.4 * cols) ** 2 < (0.2 * min(rows, cols)) ** 2] = 20.0
    x = x + rng.normal(0.0, 20.0, (rows, cols))
    if dtype == np.uint8:
        x = np.clip(np.rint(x), 0, 255).astype(np.uint8)
    return x


def camera_image(size, seed):
    import skimage.data

    rng = np.random.default_rng(seed)
    x = skimage.data.camera()[:size, :size].astype(float)
    return x + rng.normal(0.0, 20.0, x.shape)


LO = np.array([[0.0, 0.125, 0.375, 0.375, 0.125]])
HI = np.array([[0.0, -2.0, 2.0]])


def case_directory(work, label, inputs, files):
    d = work / label
    shutil.rmtree(d, ignore_errors=True)
    for build in ("native", "windows"):
        (d / build).mkdir(parents=True)
        sio.savemat(d / build / "in.mat", {f"in{k + 1}": v for k, v in enumerate(inputs)})
        for name, variables in files.items():
            sio.savemat(d / build / name, variables)
    return d


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint64) if a.dtype == np.float64 else a


MATHS = "(the platform's maths library)"


def compare_arrays(label, name, a, b, maths):
    """Compares one result; returns a line that says how they compare.

    Without maths (sums and products only) the results must be the same bit
    for bit. With maths (exp, log, sqrt or atan2 used on the way) the two
    platforms' libraries may round a value apart: doubles may then differ in
    their last bits, and 8-bit images in at most 1 pixel in 10000, by one
    grey level."""
    if a.dtype != b.dtype or a.shape != b.shape:
        fail(f"{label}: {name} is {a.dtype} {a.shape} natively and {b.dtype} {b.shape} under Wine")
        return None
    shape = "x".join(map(str, a.shape))
    differ = bits(a) != bits(b)
    count = int(differ.sum())
    if count == 0:
        return f"{name} {a.dtype} {shape}: bit for bit"
    if a.dtype == np.uint8:
        step = int(np.abs(a.astype(int) - b.astype(int)).max())
        line = f"{name} {a.dtype} {shape}: {count} of {a.size} pixels differ, by at most {step} grey level"
        if not maths or count * 10000 > a.size or step > 1:
            fail(f"{label}: {line}; allowed: {'1 pixel in 10000, by 1 grey level' if maths else 'none'}")
        return f"{line} {MATHS}" if maths else line
    worst = float(np.max(np.abs(a[differ] - b[differ]) / np.maximum(np.abs(a[differ]), 1e-300)))
    line = f"{name} {a.dtype} {shape}: {count} of {a.size} elements differ, relatively by at most {worst:.2g}"
    if not maths or not worst <= 1e-12:
        fail(f"{label}: {line}; allowed: {'a relative 1e-12' if maths else 'none'}")
    return f"{line} {MATHS}" if maths else line


def mat_variables(path):
    return {k: v for k, v in sio.loadmat(path).items() if not k.startswith("__")}


def run_case(work, label, function, nargout, inputs, files=None, compare_files=(), maths=False):
    d = case_directory(work, label, inputs, files or {})
    results = {}
    for build in ("native", "windows"):
        args = ["call", function, "--nargout", str(nargout), "in.mat", "out.mat"]
        status, _, err = run(build, d / build, args)
        out = d / build / "out.mat"
        if status != 0 or not out.exists():
            fail(f"{label}: the {build} build wrote no results (exit {status}): {err.strip()}")
            return
        results[build] = {"out.mat": mat_variables(out)}
        for f in compare_files:
            results[build][f] = mat_variables(d / build / f)
    native, windows = results["native"], results["windows"]
    lines = []
    for f in ("out.mat", *compare_files):
        if sorted(native[f]) != sorted(windows[f]):
            fail(f"{label}: {f} holds {sorted(native[f])} natively and {sorted(windows[f])} under Wine")
            continue
        for name in sorted(native[f]):
            shown = name if f == "out.mat" else f"{f[:-4]}.{name}"
            line = compare_arrays(label, shown, native[f][name], windows[f][name], maths)
            if line:
                lines.append(line)
    print(f"{label}:")
    for line in lines:
        print("  " + line)


def group_functions(work):
    values = np.array([[-7.0, 0.0, 3.4, 12.6, 255.0, 1000.0, 0.5, 1.5, 2.5, 254.5, -0.4, np.inf, -np.inf, np.nan]])
    stack = np.random.default_rng(1).uniform(-50.0, 300.0, (4, 5, 3))
    plane = test_image(20, 30, 2)
    row = test_image(1, 40, 3)
    exchange = {"vv": np.random.default_rng(4).rayleigh(0.15, (5000, 1)).clip(0, 1), "s1": scalar(0.01)}

    run_case(work, "touint values", "touint", 1, [values])
    run_case(work, "touint stack", "touint", 1, [stack])
    run_case(work, "touint uint8", "touint", 1, [test_image(9, 7, 5, np.uint8)])
    run_case(work, "transfwav named filters", "transfwav", 3, [plane, "db2"])
    run_case(work, "transfwav given filters", "transfwav", 3, [plane, LO, HI])
    run_case(work, "transfwav one output", "transfwav", 1, [plane, "sym4"])
    run_case(work, "lixo row", "lixo", 2, [row, "sym4"])
    run_case(work, "lixo column", "lixo", 2, [row.T, LO, HI])
    run_case(work, "maltrans2d default filters", "maltrans2d", 3, [test_image(30, 40, 6), np.zeros((0, 0)), scalar(3)])
    run_case(work, "maltrans2d named filters", "maltrans2d", 3, [test_image(30, 40, 6), np.zeros((0, 0)), scalar(2), "db2"])
    # The inverse on the forward transform the native build gives.
    forward = work / "forward"
    forward.mkdir(parents=True, exist_ok=True)
    sio.savemat(forward / "in.mat", {"in1": test_image(26, 34, 7), "in2": np.zeros((0, 0)), "in3": scalar(3)})
    status, _, err = run("native", forward, ["call", "maltrans2d", "--nargout", "3", "in.mat", "out.mat"])
    if status != 0:
        fail(f"the native maltrans2d failed: {err.strip()}")
    else:
        t = mat_variables(forward / "out.mat")
        run_case(work, "invmaltrans2d default filters", "invmaltrans2d", 1, [t["out1"], t["out2"], t["out3"], scalar(3)])
        run_case(work, "invmaltrans2d named filters", "invmaltrans2d", 1,
                 [t["out1"], t["out2"], t["out3"], scalar(3), "db2"])
    for label, x2, w in [("rayfit", 0.04, 0.5), ("rayfit edge weight", 0.3, 1e-10), ("rayfit noise only", 0.5, 1.0)]:
        run_case(work, label, "rayfit", 1, [scalar(x2), scalar(w)], files={"minimiza2.mat": exchange}, maths=True)
    # The denoiser on images of at most 20000 padded pixels, and on a larger
    # one; each process starts from the generator's fixed initial state. The
    # exchange file left behind holds the last level's sample and noise scale.
    for label, image, levels in [
        ("wavedenoise 18x18 N=1", test_image(18, 18, 8), 1),
        ("wavedenoise 64x64 N=3", test_image(64, 64, 9), 3),
        ("wavedenoise 45x70 uint8 N=2", test_image(45, 70, 10, np.uint8), 2),
        ("wavedenoise 98x198 N=4", test_image(98, 198, 11), 4),
        ("wavedenoise camera 512x512 N=5", camera_image(512, 12), 5),
    ]:
        run_case(work, label, "wavedenoise", 1, [image, scalar(levels)], compare_files=("minimiza2.mat",),
                 maths=True)


# --- errors ---------------------------------------------------------------


def group_errors(work):
    x = test_image(12, 14, 13)
    only_vv = {"vv": np.array([[0.1], [0.2]])}
    cases = [
        # label, function, nargout, inputs, files in the current folder
        ("touint two outputs and two inputs", "touint", 2, [x, x], {}),
        ("touint two inputs", "touint", 1, [x, x], {}),
        ("touint no input", "touint", 1, [], {}),
        ("wavedenoise two outputs", "wavedenoise", 2, [x, scalar(2)], {}),
        ("wavedenoise three inputs", "wavedenoise", 1, [x, scalar(2), x], {}),
        ("wavedenoise no levels", "wavedenoise", 1, [x], {}),
        ("rayfit three inputs", "rayfit", 1, [scalar(0.1), scalar(0.5), scalar(1)], {}),
        ("rayfit no exchange file", "rayfit", 1, [scalar(0.1), scalar(0.5)], {}),
        ("rayfit exchange file without s1", "rayfit", 1, [scalar(0.1), scalar(0.5)], {"minimiza2.mat": only_vv}),
        ("maltrans2d four outputs", "maltrans2d", 4, [x, np.zeros((0, 0)), scalar(2)], {}),
        ("maltrans2d five inputs", "maltrans2d", 3, [x, x, scalar(2), "db2", x], {}),
        ("invmaltrans2d two outputs", "invmaltrans2d", 2, [x, x, x, scalar(1)], {}),
        ("invmaltrans2d six inputs", "invmaltrans2d", 1, [x, x, x, scalar(1), "db2", x], {}),
        ("lixo three outputs", "lixo", 3, [x[:1], "db2"], {}),
        ("lixo four inputs", "lixo", 1, [x[:1], LO, HI, x], {}),
        ("lixo one input", "lixo", 1, [x[:1]], {}),
        ("transfwav two outputs", "transfwav", 2, [x, "db2"], {}),
        ("transfwav one input", "transfwav", 1, [x], {}),
        ("transfwav four inputs", "transfwav", 1, [x, LO, HI, x], {}),
        ("transfwav four columns, five taps", "transfwav", 3, [x[:, :4], LO, HI], {}),
        ("transfwav unknown wavelet", "transfwav", 3, [x, "nosuch7"], {}),
        ("no such function", "nosuchfunction", 1, [x], {}),
    ]
    for label, function, nargout, inputs, files in cases:
        d = case_directory(work, label, inputs, files)
        texts = {}
        for build in ("native", "windows"):
            status, _, err = run(build, d / build, ["call", function, "--nargout", str(nargout), "in.mat", "out.mat"])
            texts[build] = err.strip()
            if status == 0 or (d / build / "out.mat").exists() or not texts[build]:
                fail(f"{label}: the {build} build did not fail with a message (exit {status}): {texts[build]!r}")
        if texts["native"] != texts["windows"]:
            fail(f"{label}: natively {texts['native']!r}, under Wine {texts['windows']!r}")
        else:
            print(f"{label}: {texts['windows']}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=["record", "functions", "errors"])
    parser.add_argument("--wine", required=True)
    parser.add_argument("--windows-tool", required=True)
    parser.add_argument("--native-tool", required=True)
    parser.add_argument("--work", required=True, type=Path)
    ARGS = parser.parse_args()
    # The cases run in folders of their own.
    ARGS.windows_tool = str(Path(ARGS.windows_tool).resolve())
    ARGS.native_tool = str(Path(ARGS.native_tool).resolve())
    if ARGS.group != "record" and not os.access(ARGS.native_tool, os.X_OK):
        print(f"The native build's tool {ARGS.native_tool} is missing: build it first (cmake --build build).")
        return 1
    ARGS.work.mkdir(parents=True, exist_ok=True)
    {"record": group_record, "functions": group_functions, "errors": group_errors}[ARGS.group](ARGS.work)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
