"""The Python module against the command-line tool, and on its own."""

import re
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

import wavedenoise
from conftest import ROOT, noisy_picture


def tool_denoise(tool, tmp_path, x, levels, seed=None, name="in.png"):
    """The tool's result for x, through image files."""
    src, dst = tmp_path / name, tmp_path / ("out" + name[name.rindex("."):])
    Image.fromarray(x).save(src)
    cmd = [str(tool), "denoise", str(src), "-o", str(dst), "-N", str(levels), "-q"]
    if seed is not None:
        cmd += ["--seed", str(seed)]
    subprocess.run(cmd, check=True, capture_output=True)
    with Image.open(dst) as im:
        return np.asarray(im)


# Small images are sampled whole; 150 x 160 is large enough that each level
# takes a random sample, so the generator's state matters.
@pytest.mark.parametrize(
    "shape, levels, seed, name",
    [
        ((37, 52), 3, None, "grey.png"),
        ((150, 160), 3, None, "grey.pgm"),
        ((150, 160), 2, 12345, "seeded.png"),
        ((40, 44, 3), 2, None, "rgb.ppm"),
        ((90, 100, 3), 3, 7, "rgb.png"),
        ((33, 35, 4), 1, None, "rgba.png"),
        ((31, 31), 4, None, "fourlevels.png"),
    ],
)
def test_equals_the_tool_bit_for_bit(tool, tmp_path, private_tmpdir, shape, levels, seed, name):
    x = noisy_picture(shape[0], shape[1], shape[2] if len(shape) == 3 else 1)
    want = tool_denoise(tool, tmp_path, x, levels, seed, name)
    got = wavedenoise.denoise(x, levels=levels, seed=seed)
    assert got.dtype == np.uint8 and got.shape == x.shape
    np.testing.assert_array_equal(got, want)
    assert not np.array_equal(got, x)


def test_float_input_is_the_same_as_its_bytes():
    x = noisy_picture(40, 41)
    y = wavedenoise.denoise(x, levels=2)
    for dtype in (np.float64, np.float32):
        np.testing.assert_array_equal(wavedenoise.denoise(x.astype(dtype), levels=2), y)
    # Not C-contiguous: a transposed view is read as it is seen.
    np.testing.assert_array_equal(wavedenoise.denoise(np.ascontiguousarray(x.T).T, levels=2), y)
    # A float image off the 0..255 grid is denoised as doubles, saturated.
    z = wavedenoise.denoise(x / 2.0 + 0.25, levels=2)
    assert z.dtype == np.uint8 and z.shape == x.shape


def test_seed_none_is_a_fresh_host_and_seeds_change_the_result():
    x = noisy_picture(150, 160)
    fresh = wavedenoise.denoise(x)
    np.testing.assert_array_equal(wavedenoise.denoise(x, seed=5489), fresh)
    other = wavedenoise.denoise(x, seed=1)
    np.testing.assert_array_equal(wavedenoise.denoise(x, seed=1), other)
    assert not np.array_equal(other, fresh)


@pytest.mark.parametrize(
    "x, kwargs, error, text",
    [
        (np.zeros(30, np.uint8), {}, ValueError, r"2-D grey image .* got shape \(30,\)"),
        (np.zeros((2, 30, 30, 1), np.uint8), {}, ValueError, r"got shape \(2, 30, 30, 1\)"),
        (np.zeros((30, 30, 5), np.uint8), {}, ValueError, r"5 channels; give 1 \(grey\)"),
        (np.zeros((0, 30), np.uint8), {}, ValueError, r"x is empty"),
        (np.zeros((30, 30), np.int32), {}, ValueError, r"dtype int32; give uint8, or floats"),
        (np.zeros((30, 30), bool), {}, ValueError, r"dtype bool"),
        (np.zeros((30, 30), complex), {}, ValueError, r"dtype complex128"),
        (np.zeros((30, 30), np.uint8), {"levels": 0}, ValueError, r"0 levels is out of range; use 1 to 7"),
        (np.zeros((30, 30), np.uint8), {"levels": 8}, ValueError, r"8 levels is out of range"),
        (np.zeros((10, 40), np.uint8), {"levels": 3}, ValueError,
         r"10 x 40 pixels \(rows x columns\); 3 levels need at least 15 x 15; use fewer levels \(2 fits\)"),
        (np.zeros((2, 2), np.uint8), {"levels": 1}, ValueError, r"too small to denoise"),
        (np.zeros((30, 30), np.uint8), {"levels": 2.5}, TypeError, r"levels"),
        (np.zeros((30, 30), np.uint8), {"seed": -1}, ValueError, r"-1 is not a seed"),
        (np.zeros((30, 30), np.uint8), {"seed": 2**32}, ValueError, r"not a seed; use a whole number"),
        (np.zeros((30, 30), np.uint8), {"seed": 1.5}, TypeError, r"seed must be None or a whole number"),
    ],
)
def test_bad_arguments_say_what_is_wrong(x, kwargs, error, text):
    with pytest.raises(error, match=text):
        wavedenoise.denoise(x, **kwargs)


def test_call_converts_column_major_both_ways():
    x = noisy_picture(20, 27).astype(float)
    ca, ch, cv = wavedenoise.call("maltrans2d", x, np.empty((0, 0)), 2, nargout=3)
    assert ca.shape == ch.shape == cv.shape == (20, 27, 3)
    np.testing.assert_array_equal(ca[:, :, 0], x)          # plane 1 of ca is the image
    np.testing.assert_array_equal(ch[:, :, 0], 0)
    y = wavedenoise.call("invmaltrans2d", ca, ch, cv, 2)
    assert y.dtype == np.uint8 and y.shape == (20, 27, 3)

    # Numbers, rows, booleans, text and complex values reach the host as such.
    assert wavedenoise.call("touint", 300.4).tolist() == [[255]]
    assert wavedenoise.call("touint", np.array([1.5, -2, 7])).tolist() == [[2, 0, 7]]
    assert wavedenoise.call("touint", np.uint8(9)).dtype == np.uint8
    assert wavedenoise.call("touint", np.array([[True, False]])).tolist() == [[1, 0]]
    ca1 = wavedenoise.call("transfwav", x, "db1")
    assert ca1.shape == x.shape
    # nargout=0 still returns the first output.
    assert wavedenoise.call("touint", 4, nargout=0).tolist() == [[4]]


@pytest.mark.parametrize(
    "args, kwargs, identifier, text",
    [
        (("touint", 1), {"nargout": 2}, "wavedenoise:error",
         'The function "touint" was called with more than the declared number of outputs (1).'),
        (("touint", 1, 2), {}, "wavedenoise:error", "declared number of inputs (1)."),
        (("touint",), {}, "wavedenoise:undefinedVariable", "x"),
        (("nosuch",), {}, "wavedenoise:undefinedFunction", "nosuch"),
        (("rayfit", 0.2, 0.5), {}, "wavedenoise:fileError", "minimiza2"),
        (("wavedenoise", np.zeros((30, 30)), 0), {}, "wavedenoise:indexOutOfRange", ""),
    ],
)
def test_call_errors_carry_the_hosts_identifier(private_tmpdir, args, kwargs, identifier, text):
    with pytest.raises(wavedenoise.Error) as info:
        wavedenoise.call(*args, **kwargs)
    assert isinstance(info.value, RuntimeError)
    assert info.value.identifier == identifier
    assert text in str(info.value)


def test_call_input_errors():
    with pytest.raises(ValueError, match="input 1 has dtype object"):
        wavedenoise.call("touint", np.array([object()]))
    with pytest.raises(ValueError, match="nargout must be 0 or more"):
        wavedenoise.call("touint", 1, nargout=-1)


def test_exchange_file_in_a_private_folder_or_the_workdir(private_tmpdir, tmp_path):
    tmp, cwd = private_tmpdir
    x = noisy_picture(30, 30)
    y = wavedenoise.denoise(x, levels=2)
    assert list(cwd.iterdir()) == [] and list(tmp.iterdir()) == []

    kept = tmp_path / "kept" / "run1"
    np.testing.assert_array_equal(wavedenoise.denoise(x, levels=2, workdir=kept), y)
    assert (kept / "minimiza2.mat").is_file()
    # rayfit reads what that run left, in the same folder.
    v = wavedenoise.call("rayfit", 0.1, 0.6, workdir=str(kept))
    assert v.shape == (1, 1) and np.isfinite(v[0, 0])
    assert list(cwd.iterdir()) == []


def test_threads_take_turns_and_the_gil_is_free_while_the_library_runs():
    a, b = noisy_picture(150, 160, seed=1), noisy_picture(150, 160, seed=2)
    want = {0: wavedenoise.denoise(a), 1: wavedenoise.denoise(b)}
    got = {}
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    def work(i):
        got[i] = wavedenoise.denoise(a if i % 2 == 0 else b)

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.monotonic()
    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    end = time.monotonic()
    stop.set()
    ticker.join()
    for i in range(4):
        np.testing.assert_array_equal(got[i], want[i % 2])
    # The ticker kept running during the calls: at least half the expected ticks.
    during = [t for t in ticks if start <= t <= end]
    assert len(during) > (end - start) / 0.002 / 4


def test_docstrings():
    assert "numpy" in wavedenoise.__doc__
    for f in (wavedenoise.denoise, wavedenoise.call, wavedenoise.version):
        assert f.__doc__ and len(f.__doc__.strip()) > 20
    assert "levels: wavelet levels, 1 to 7" in wavedenoise.denoise.__doc__
    assert "nargout" in wavedenoise.call.__doc__
    assert re.fullmatch(r"\d+\.\d+\.\d+", wavedenoise.version())
    assert wavedenoise.__version__ == wavedenoise.version()


def readme_block(marker):
    text = (ROOT / "README.md").read_text()
    m = re.search(r"<!-- " + re.escape(marker) + r" -->\s*```\w*\n(.*?)```", text, re.S)
    assert m, f"README.md has no block marked {marker}"
    return m.group(1)


def test_readme_python_example_runs_as_it_stands(private_tmpdir, capsys):
    code = readme_block("python example")
    exec(compile(code, "README.md", "exec"), {})
    assert capsys.readouterr().out.strip() == "uint8 (64, 80) (64, 80, 4)"
