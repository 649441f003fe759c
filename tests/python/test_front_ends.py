"""The Python module, the C++ API and the command-line tool: one result.

The same image, levels and seed give the same samples bit for bit through
each front end: the tool reading a file, Python and C++ the array.
"""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import wavedenoise
from conftest import noisy_picture


@pytest.fixture(scope="session")
def cpp_denoise():
    path = os.environ.get("WAVEDENOISE_CPP_DENOISE")
    if not path:
        pytest.skip("WAVEDENOISE_CPP_DENOISE (the C++ API's test program) is not set")
    return path


def tool_result(tool, tmp_path, src, levels, seed, extra=()):
    dst = tmp_path / ("out" + (".png" if "--16bit" not in extra else "16.png"))
    cmd = [str(tool), "denoise", str(src), "-o", str(dst), "-N", str(levels), "-q", *extra]
    if seed is not None:
        cmd += ["--seed", str(seed)]
    subprocess.run(cmd, check=True, capture_output=True)
    with Image.open(dst) as im:
        a = np.asarray(im)
    return a.astype(np.uint16) if a.dtype == np.int32 else a


def cpp_result(cpp_denoise, tmp_path, x, levels, seed, data_range):
    src, dst = tmp_path / "in.raw", tmp_path / "out.raw"
    np.ascontiguousarray(x).tofile(src)
    channels = x.shape[2] if x.ndim == 3 else 1
    kind = {np.uint8: "u1", np.uint16: "u2", np.float32: "f4", np.float64: "f8"}[x.dtype.type]
    subprocess.run([cpp_denoise, str(src), str(dst), str(x.shape[0]), str(x.shape[1]), str(channels), kind,
                    str(levels), "-" if seed is None else str(seed), "-" if data_range is None else str(data_range)],
                   check=True, capture_output=True)
    return np.fromfile(dst, dtype=x.dtype).reshape(x.shape)


def grey(shape, seed=3):
    return noisy_picture(shape[0], shape[1], 1, seed)


def colour(shape, channels, seed=3):
    return noisy_picture(shape[0], shape[1], channels, seed)


# Each case: the array the library users hold, the file the tool reads, and
# how the tool's 8-bit (or --16bit) result reads in the array's type.
def case_grey(tmp):
    x = grey((150, 160))
    Image.fromarray(x).save(tmp / "in.png")
    return x, tmp / "in.png", (), None, lambda t: t


def case_colour(tmp):
    x = colour((90, 100), 3)
    Image.fromarray(x).save(tmp / "in.ppm")
    return x, tmp / "in.ppm", (), None, lambda t: t


def case_alpha(tmp):
    x = colour((33, 35), 4)
    Image.fromarray(x).save(tmp / "in.png")
    return x, tmp / "in.png", (), None, lambda t: t


def case_16bit(tmp):
    x = (grey((64, 70)).astype(np.uint16) * 257 + np.arange(64 * 70).reshape(64, 70) % 200).astype(np.uint16)
    Image.fromarray(x).save(tmp / "in.png")
    return x, tmp / "in.png", ("--16bit",), None, lambda t: t


def case_float_0_1(tmp):
    x = (grey((70, 64)) / 255.0 + np.linspace(0, 0.003, 64)).astype(np.float32)
    Image.fromarray(x, mode="F").save(tmp / "in.tif")
    return x, tmp / "in.tif", (), None, lambda t: (t / 255.0).astype(np.float32)


def case_float_0_255(tmp):
    f = (grey((70, 64)) / 255.0 + np.linspace(0, 0.003, 64)).astype(np.float32)
    Image.fromarray(f, mode="F").save(tmp / "in.tif")
    return f.astype(np.float64) * 255, tmp / "in.tif", (), 255, lambda t: t.astype(np.float64)


@pytest.mark.parametrize("make, levels, seed", [
    (case_grey, "auto", None), (case_grey, 3, 12345), (case_colour, 3, 7), (case_colour, "auto", None),
    (case_alpha, 1, None), (case_16bit, 2, None), (case_16bit, "auto", 9), (case_float_0_1, 2, None),
    (case_float_0_1, "auto", None), (case_float_0_255, 2, 4),
], ids=lambda v: getattr(v, "__name__", str(v)))
def test_python_cpp_and_tool_agree_bit_for_bit(tool, cpp_denoise, tmp_path, private_tmpdir, make, levels, seed):
    x, src, extra, data_range, as_array = make(tmp_path)
    py = wavedenoise.denoise(x, levels=levels, seed=seed, data_range=data_range)
    assert py.dtype == x.dtype and py.shape == x.shape
    cpp = cpp_result(cpp_denoise, tmp_path, x, levels, seed, data_range)
    np.testing.assert_array_equal(cpp, py)
    want = as_array(tool_result(tool, tmp_path, src, levels, seed, extra))
    if x.ndim == 3 and x.shape[2] == 4:
        np.testing.assert_array_equal(want[..., 3], x[..., 3])
    np.testing.assert_array_equal(py, want)
    assert not np.array_equal(py, x)


def test_the_file_read_through_the_module_gives_the_tools_result(tool, tmp_path, private_tmpdir):
    # What the Dask example does: the module's reader, then denoise.
    for make in (case_grey, case_16bit, case_float_0_1):
        x, src, extra, _, _ = make(tmp_path)
        read = wavedenoise.read_image(src)
        got = wavedenoise.denoise(read, levels=2)
        want = tool_result(tool, tmp_path, src, 2, None, extra)
        if got.dtype == np.float64:
            got = np.rint(got * 255).astype(np.uint8)
        np.testing.assert_array_equal(got, want, err_msg=make.__name__)


def test_the_options_are_one_set_in_every_front_end(tool):
    # The tool's help and the module's keywords and docstrings take the
    # options' names and texts from one table.
    help_text = subprocess.run([str(tool), "denoise", "--help"], capture_output=True, text=True).stdout
    doc = wavedenoise.denoise.__doc__
    for flag, name in [("-N,--levels", "levels"), ("--seed", "seed"), ("--workdir", "workdir"),
                       ("--threads", "threads"), ("--noise", "noise"), ("--gain", "gain"), ("--offset", "offset"),
                       ("--read-sigma", "read_sigma")]:
        line = next(ln for ln in help_text.splitlines() if ln.strip().startswith(flag))
        text = line.split(None, 2)[2]  # after the flags and the value's name
        sentence = text.split("; shared out")[0].split("; with several inputs")[0]  # the tool's own additions
        assert f"{name}: {sentence}.\n" in doc, (name, sentence)
    assert "data_range" in doc and "data_range" not in help_text


def poisson_counts(shape, gain, seed):
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]]
    lam = 20.0 + 150.0 * (cols > shape[1] // 2) + 60.0 * rows / shape[0]
    return (gain * rng.poisson(lam)).astype(np.uint16), gain * lam


@pytest.mark.parametrize("model, extra", [("poisson", {"gain": 3.0}), ("poisson-gaussian", {})])
def test_the_noise_model_gives_one_result_through_the_tool_and_the_module(tool, tmp_path, private_tmpdir, model,
                                                                           extra):
    # 16-bit counts in, 16-bit counts out, the same samples from the file
    # through the tool and from the array through the module.
    x, clean = poisson_counts((90, 100), 3.0, 4)
    Image.fromarray(x).save(tmp_path / "counts.tif")
    flags = [f"--{k.replace('_', '-')}={v}" for k, v in extra.items()]
    subprocess.run([str(tool), "denoise", str(tmp_path / "counts.tif"), "-o", str(tmp_path / "out.tif"), "-N", "2",
                    "-q", "--noise", model, *flags], check=True, capture_output=True)
    with Image.open(tmp_path / "out.tif") as im:
        want = np.asarray(im).astype(np.uint16)
    got = wavedenoise.denoise(x, levels=2, noise=model, **extra)
    assert got.dtype == np.uint16
    np.testing.assert_array_equal(got, want)
    assert np.mean((got - clean) ** 2) < 0.5 * np.mean((x - clean) ** 2)
