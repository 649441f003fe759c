"""The level-5 MAT-file layer and scipy: the layer reads what scipy writes,
and scipy reads what the layer writes back.

usage: mat_level5_scipy_test.py [WINE] MAT_LEVEL5_COPY WORK_DIR
(with WINE, the Windows build's copy tool run under it)
"""
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy.io as sio


def run_copy(copy, *files):
    # Output to files, not pipes: a Wine server that the program starts
    # inherits them and may outlive the program by far.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        status = subprocess.run([*copy, *map(str, files)], stdout=out, stderr=err).returncode
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(copy, status, out.read(), err.read())


def main():
    copy, work = sys.argv[1:-1], Path(sys.argv[-1])
    work.mkdir(parents=True, exist_ok=True)
    cell = np.empty((1, 2), dtype=object)
    cell[0, 0] = np.array([[1.0, 2.0]])
    cell[0, 1] = "sym4"
    # name: (value scipy writes, class the host reads, value scipy reads back)
    cases = {
        "scalar": (np.array([[2.5]]), "double", np.array([[2.5]])),
        "matrix": (np.arange(12.0).reshape(3, 4) - 5.5, "double", None),
        "stack": (np.arange(24.0).reshape(2, 3, 4), "double", None),
        "empty": (np.zeros((0, 0)), "double", None),
        "z": (np.array([[1 + 2j, -3.5 - 0.25j]]), "double", None),
        "mask": (np.array([[True, False, True]]), "logical", np.array([[1, 0, 1]], dtype=np.uint8)),
        "image": (np.arange(0, 256, 17, dtype=np.uint8).reshape(2, 8), "uint8", None),
        "text": ("db2 é€", "char", np.array(["db2 é€"])),
        "int16_as_double": (np.array([[-3, 7]], dtype=np.int16), "double", np.array([[-3.0, 7.0]])),
        "single_as_double": (np.array([[0.5, 0.25]], dtype=np.float32), "double", np.array([[0.5, 0.25]])),
        "cell": (cell, "cell", None),
    }
    src, dst = work / "scipy_wrote.mat", work / "level5_wrote.mat"
    sio.savemat(src, {k: v[0] for k, v in cases.items()})
    run = run_copy(copy, src, dst)
    assert run.returncode == 0, run.stderr
    seen = {line.split()[0]: line.split()[1] for line in run.stdout.splitlines()}
    for name, (_, cls, _) in cases.items():
        assert seen.get(name) == cls, (name, seen.get(name), cls)

    # Text is stored as 16-bit code units, as libmatio and MATLAB store it.
    back = sio.loadmat(dst, uint16_codec="utf-16-le")
    classes = {name: cls for name, _, cls in sio.whosmat(dst)}
    assert classes["mask"] == "logical" and classes["image"] == "uint8" and classes["text"] == "char", classes
    for name, (written, _, expected) in cases.items():
        if name == "cell":
            got = back[name]
            assert got.shape == (1, 2), got.shape
            assert np.array_equal(got[0, 0], cell[0, 0]) and got[0, 1][0] == "sym4", got
            continue
        want = expected if expected is not None else np.asarray(written)
        got = back[name]
        assert got.dtype == want.dtype, (name, got.dtype, want.dtype)
        assert got.shape == want.shape, (name, got.shape, want.shape)
        assert np.array_equal(got, want), (name, got, want)

    # scipy's compressed files read as the plain ones.
    sio.savemat(work / "compressed.mat", {k: v[0] for k, v in cases.items()}, do_compression=True)
    run = run_copy(copy, work / "compressed.mat", dst)
    assert run.returncode == 0, run.stderr
    again = sio.loadmat(dst, uint16_codec="utf-16-le")
    for name in cases:
        if name != "cell":
            assert np.array_equal(again[name], back[name]), (name, again[name], back[name])
    print("level-5 MAT-files with scipy: ok")


if __name__ == "__main__":
    main()
