"""The call and info front ends, and MAT-files crossing between this host and scipy.

scipy writes the inputs, `wavedenoise call` reads them, calls the library by
name and writes its outputs, which scipy reads back.

usage: mat_interop_test.py WAVEDENOISE_TOOL WORK_DIR
"""
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import scipy.io as sio


def call(tool, work, name, nargout, *inputs, compressed=False):
    src, dst = work / f"{name}_in.mat", work / f"{name}_out.mat"
    sio.savemat(src, {f"in{k + 1}": v for k, v in enumerate(inputs)}, do_compression=compressed)
    subprocess.run([tool, "call", name, "--nargout", str(nargout), str(src), str(dst)], check=True, cwd=work)
    out = sio.loadmat(dst)
    return [out[f"out{k + 1}"] for k in range(nargout)]


def main():
    tool, work = sys.argv[1], Path(sys.argv[2])
    work.mkdir(parents=True, exist_ok=True)

    (y,) = call(tool, work, "touint", 1, np.array([[-7, 0, 3.4, 12.6, 255, 1000]]))
    assert y.dtype == np.uint8, y.dtype
    assert y.tolist() == [[0, 0, 3, 13, 255, 255]], y

    (u,) = call(tool, work, "touint", 1, np.array([[0, 17], [200, 255]], dtype=np.uint8))
    assert u.dtype == np.uint8 and u.tolist() == [[0, 17], [200, 255]], u

    # Compressed variables (read through libmatio) give the same.
    (yz,) = call(tool, work, "touint", 1, np.array([[-7, 0, 3.4, 12.6, 255, 1000]]), compressed=True)
    assert yz.dtype == np.uint8 and yz.tolist() == y.tolist(), yz
    (uz,) = call(tool, work, "touint", 1, np.array([[0, 17], [200, 255]], dtype=np.uint8), compressed=True)
    assert uz.dtype == np.uint8 and uz.tolist() == u.tolist(), uz

    x = np.add.outer(np.arange(1, 18), 3 * np.arange(1, 20)).astype(float)   # x(r, c) = 3c + r
    ca, ch, cv = call(tool, work, "maltrans2d", 3, x, np.zeros((0, 0)), np.array([[2.0]]))
    assert ca.shape == ch.shape == cv.shape == (17, 19, 3), ca.shape
    assert np.array_equal(ca[:, :, 0], x)
    assert np.all(ch[:, 1:, 1] == -6) and np.all(ch[:, 0, 1] == 0)
    assert np.all(cv[1:, :, 1] == -2) and np.all(cv[0, :, 1] == 0)

    # A text input: the wavelet name travels as a char array.
    ca2, _, _ = call(tool, work, "transfwav", 3, x, "db2")
    assert ca2.shape == x.shape
    ca3, _, _ = call(tool, work, "transfwav", 3, x, "db2", compressed=True)
    assert np.array_equal(ca3, ca2)
    check_octave(tool, work)
    check_errors(tool, work)
    check_info(tool, work)
    print("MAT-file interop with scipy: ok")


def check_octave(tool, work):
    """Files Octave writes, uncompressed (-v6) and compressed (-v7), are read alike, and Octave reads the results."""
    octave = shutil.which("octave-cli")
    if not octave:
        return
    values = {"double": ("[-7, 0, 3.4, 12.6, 255, 1000]", [[0, 0, 3, 13, 255, 255]]),
              "uint8": ("uint8([0 17; 200 255])", [[0, 17], [200, 255]]),
              "logical": ("[1 0 2] > 0", [[1, 0, 1]])}
    script = "".join(f"in1 = {v}; save('-{form}', 'octave_{form}_{k}.mat', 'in1');"
                     for k, (v, _) in values.items() for form in ["v6", "v7"])
    subprocess.run([octave, "--no-gui", "--norc", "--quiet", "--eval", script], check=True, cwd=work,
                   stdout=subprocess.DEVNULL)
    for k, (_, expected) in values.items():
        for form in ["v6", "v7"]:
            src, dst = work / f"octave_{form}_{k}.mat", work / f"octave_{form}_{k}_out.mat"
            subprocess.run([tool, "call", "touint", str(src), str(dst)], check=True, cwd=work)
            y = sio.loadmat(dst)["out1"]
            assert y.dtype == np.uint8 and y.tolist() == expected, (src.name, y)
    # Octave reads back what the host wrote.
    check = "".join(f"s = load('octave_{form}_{k}_out.mat'); assert(isa(s.out1, 'uint8'));"
                    f"assert(isequal(double(s.out1), {np.array(expected).tolist()}));".replace("], [", "; ")
                    for k, (_, expected) in values.items() for form in ["v6", "v7"])
    subprocess.run([octave, "--no-gui", "--norc", "--quiet", "--eval", check], check=True, cwd=work)


def check_errors(tool, work):
    """A host error: its message on stderr, a non-zero exit, no output file."""
    src = work / "one.mat"
    sio.savemat(src, {"in1": np.array([[1.0]])})
    head = 'Run-time Error: File: touint Line: 1 Column: 1 The function "touint" was called with more than the declared number of '
    cases = [
        (["--nargout", "2", str(src)], head + "outputs (1)."),
        ([str(work / "empty.mat")], "Undefined function or variable 'x'."),
    ]
    sio.savemat(work / "empty.mat", {"unused": np.zeros((1, 1))})
    for args, message in cases:
        dst = work / "failed_out.mat"
        dst.unlink(missing_ok=True)
        run = subprocess.run([tool, "call", "touint", *args[:-1], args[-1], str(dst)], cwd=work,
                             capture_output=True, text=True)
        assert run.returncode != 0, args
        assert run.stderr.strip() == "wavedenoise: error: " + message, (run.stderr, message)
        assert not dst.exists(), args


def check_info(tool, work):
    """info shows the record in table order and the string resource."""
    out = subprocess.run([tool, "info"], check=True, capture_output=True, text=True, cwd=work).stdout
    rows = [line.split() for line in out.splitlines() if line.startswith("  ") and len(line.split()) == 3]
    assert rows == [["wavedenoise", "2", "1"], ["rayfit", "2", "1"], ["maltrans2d", "4", "3"],
                        ["invmaltrans2d", "5", "1"], ["lixo", "3", "2"], ["transfwav", "3", "3"],
                        ["touint", "1", "1"]], rows
    for expected in ["record version: 1", "globals: 2", "  DWT_Ext_Mode", "  vv", "paths: 0",
                     "initialize/terminate pairs: 7", "string resource: type 6, block 7, language 1033",
                     'string 100: "MATLAB R11 native"', 'string 101: "not inlined"']:
        assert expected in out, (expected, out)


if __name__ == "__main__":
    main()
