"""The native and the Windows build read MAT-files alike: on the same bytes,
the same values or the same refusal, line by line, from mat_outcomes.

usage: mat_readers_test.py --wine WINE --windows MAT_OUTCOMES_EXE
                           --native MAT_OUTCOMES --work DIR [CORPUS[:SKIP] ...]

Without CORPUS: the reader's rules under Wine, then the shared table of
damaged files (cut and bit-flipped, written by the native mat_outcomes) read
by both builds. With CORPUS folders (a fuzz target's corpus, SKIP bytes of
its own at the start of each input): every input of them read by both.
Prints how many files each build read and refused, and every difference.
"""
import argparse
import collections
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def run(cmd, cwd):
    # Output to files, not pipes: a Wine server that the program starts
    # inherits them and may outlive the program by far.
    with tempfile.TemporaryFile("w+b") as out, tempfile.TemporaryFile("w+b") as err:
        status = subprocess.run(cmd, cwd=cwd, stdout=out, stderr=err, timeout=1800).returncode
        out.seek(0)
        err.seek(0)
        text = out.read().decode("utf-8", "replace").replace("\r\n", "\n")
        return status, text, err.read().decode("utf-8", "replace")


def outcomes(cmd, folder, skip, work):
    work.mkdir(parents=True, exist_ok=True)
    status, out, err = run([*cmd, "read", str(folder), str(skip)], work)
    if status != 0:
        sys.exit(f"{' '.join(map(str, cmd))} read {folder}: exit {status}: {err.strip()}")
    lines = {}
    for line in out.splitlines():
        name, _, outcome = line.partition(" ")
        lines[name] = outcome
    return lines


# The Windows build has no HDF5 reader: a level 7.3 file with HDF5 data is
# refused there by design and read (or refused) by libmatio natively.
HDF5_REFUSAL = "it is a MAT-file of level 7.3 (HDF5), which this build cannot read"


def compare(what, native, windows):
    kinds = collections.Counter(v.split(" ", 1)[0] for v in native.values())
    hdf5 = {n for n, v in windows.items() if HDF5_REFUSAL in v}
    differ = sorted(n for n in (native.keys() | windows.keys()) - hdf5 if native.get(n) != windows.get(n))
    print(f"{what}: {len(native)} files; native: {kinds['ok']} read, {kinds['error']} refused; "
          f"{len(hdf5)} of level 7.3 (HDF5) read only natively; the builds differ on {len(differ)}")
    for name in differ[:40]:
        print(f"  {name}\n    native:  {native.get(name)}\n    windows: {windows.get(name)}")
    return not differ


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--windows", required=True)
    ap.add_argument("--native", required=True)
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("corpora", nargs="*")
    args = ap.parse_args()
    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    native_cmd = [str(Path(args.native).resolve())]
    windows_cmd = [args.wine, str(Path(args.windows).resolve())]
    ok = True
    if not args.corpora:
        status, out, err = run([*windows_cmd, "rules", str(work / "rules")], work)
        print(out, end="")
        if status != 0 or "rules hold" not in out:
            print(f"FAIL: the reader's rules under Wine: exit {status} {err.strip()}")
            ok = False
        status, out, err = run([*native_cmd, "table", str(work / "table")], work)
        if status != 0:
            sys.exit(f"mat_outcomes table: exit {status}: {err.strip()}")
        sets = [("the shared table of damaged files", work / "table", 0)]
    else:
        sets = []
        for c in args.corpora:
            folder, _, skip = c.partition(":")
            sets.append((f"corpus {folder}", Path(folder).resolve(), int(skip or 0)))
    for what, folder, skip in sets:
        native = outcomes(native_cmd, folder, skip, work / "native")
        windows = outcomes(windows_cmd, folder, skip, work / "windows")
        ok = compare(what, native, windows) and ok
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
