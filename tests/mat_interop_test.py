"""MAT-files cross between this host and scipy in both directions.

scipy writes the inputs, `wavedenoise call` reads them, calls the library by
name and writes its outputs, which scipy reads back.

usage: mat_interop_test.py WAVEDENOISE_TOOL WORK_DIR
"""
import subprocess
import sys
from pathlib import Path

import numpy as np
import scipy.io as sio


def call(tool, work, name, nargout, *inputs):
    src, dst = work / f"{name}_in.mat", work / f"{name}_out.mat"
    sio.savemat(src, {f"in{k + 1}": v for k, v in enumerate(inputs)})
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

    x = np.add.outer(np.arange(1, 18), 3 * np.arange(1, 20)).astype(float)   # x(r, c) = 3c + r
    ca, ch, cv = call(tool, work, "maltrans2d", 3, x, np.zeros((0, 0)), np.array([[2.0]]))
    assert ca.shape == ch.shape == cv.shape == (17, 19, 3), ca.shape
    assert np.array_equal(ca[:, :, 0], x)
    assert np.all(ch[:, 1:, 1] == -6) and np.all(ch[:, 0, 1] == 0)
    assert np.all(cv[1:, :, 1] == -2) and np.all(cv[0, :, 1] == 0)

    # A text input: the wavelet name travels as a char array.
    ca2, _, _ = call(tool, work, "transfwav", 3, x, "db2")
    assert ca2.shape == x.shape
    print("MAT-file interop with scipy: ok")


if __name__ == "__main__":
    main()
