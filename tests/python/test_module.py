"""The Python module on its own: types in and out, bad inputs, calls by name."""

import os
import re
import resource
import shlex
import subprocess
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import wavedenoise
from conftest import ROOT, noisy_picture


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def test_output_type_follows_the_input_and_maps_back_exactly():
    # The same picture in every sample type, each mapping exactly onto the
    # 8-bit one: the results are the 8-bit result on each type's own scale.
    x = noisy_picture(40, 41)
    y = wavedenoise.denoise(x, levels=2)
    assert y.dtype == np.uint8 and y.shape == x.shape and not np.array_equal(y, x)
    cases = [
        (x.astype(np.uint16) * 257, {}, y.astype(np.uint16) * 257),
        (x / 255.0, {}, y / 255.0),
        ((x / 255.0).astype(np.float32), {}, (y / 255.0).astype(np.float32)),
        (x.astype(np.float64), {"data_range": 255}, y.astype(np.float64)),
        (x.astype(np.uint16) * 4, {"data_range": 1020}, np.rint(y * 4.0).astype(np.uint16)),
    ]
    for given, kwargs, want in cases:
        got = wavedenoise.denoise(given, levels=2, **kwargs)
        assert got.dtype == given.dtype, (given.dtype, kwargs)
        np.testing.assert_array_equal(got, want, err_msg=f"{given.dtype} {kwargs}")


def test_any_layout_is_read_as_it_is_seen():
    x = noisy_picture(40, 41, 3)
    y = wavedenoise.denoise(x, levels=2)
    views = [
        np.ascontiguousarray(x.transpose(1, 0, 2)).transpose(1, 0, 2),  # Fortran-like
        np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1],                  # negative strides
        np.pad(x, ((3, 3), (2, 2), (0, 1)))[3:-3, 2:-2, :3],              # a window of a larger array
        x.astype(">u1"),
    ]
    for v in views:
        np.testing.assert_array_equal(wavedenoise.denoise(v, levels=2), y)
    big_endian = (x.astype(np.uint16) * 257).astype(">u2")
    np.testing.assert_array_equal(wavedenoise.denoise(big_endian, levels=2), y.astype(np.uint16) * 257)
    assert wavedenoise.denoise((x / 255.0).astype(np.float16), levels=2).dtype == np.float16


def test_alpha_is_passed_through_bit_for_bit_and_values_outside_are_saturated():
    rgba = noisy_picture(33, 35, 4) / 255.0
    rgba[..., 3] = np.linspace(-0.3, 1.7, rgba[..., 3].size).reshape(rgba.shape[:2]) + 1e-9
    out = wavedenoise.denoise(rgba, levels=1)
    np.testing.assert_array_equal(out[..., 3], rgba[..., 3])
    # Colour outside 0..1 is saturated: the same as the clipped image.
    wild = rgba.copy()
    wild[:5, :5, :3] = -2.0
    wild[-5:, -5:, :3] = 9.0
    clipped = wild.copy()
    clipped[..., :3] = np.clip(clipped[..., :3], 0, 1)
    np.testing.assert_array_equal(wavedenoise.denoise(wild, levels=1), wavedenoise.denoise(clipped, levels=1))


def test_pil_images_are_taken_as_what_they_show(tmp_path):
    grey = noisy_picture(40, 44)
    rgb = noisy_picture(40, 44, 3)
    want_grey = wavedenoise.denoise(grey, levels=2)
    np.testing.assert_array_equal(wavedenoise.denoise(Image.fromarray(grey), levels=2), want_grey)

    # A palette image is its colours, not its indices.
    pal = Image.fromarray(rgb).quantize(64)
    np.testing.assert_array_equal(wavedenoise.denoise(pal, levels=2),
                                  wavedenoise.denoise(np.asarray(pal.convert("RGB")), levels=2))
    # 1-bit: black and white on 0..255.
    bits = Image.fromarray(grey > 128)
    np.testing.assert_array_equal(wavedenoise.denoise(bits, levels=2),
                                  wavedenoise.denoise(np.where(grey > 128, 255, 0).astype(np.uint8), levels=2))
    # A 16-bit PNG opens in Pillow as 32-bit integers: taken as uint16.
    x16 = grey.astype(np.uint16) * 257 + 3
    Image.fromarray(x16).save(tmp_path / "g16.png")
    with Image.open(tmp_path / "g16.png") as im:
        assert im.mode == "I"
        got = wavedenoise.denoise(im, levels=2)
    assert got.dtype == np.uint16
    np.testing.assert_array_equal(got, wavedenoise.denoise(x16, levels=2))


def test_files_of_several_images_are_refused_with_their_count(tmp_path):
    frames = [Image.fromarray(noisy_picture(30, 30, seed=k)) for k in range(4)]
    frames[0].save(tmp_path / "stack.tif", save_all=True, append_images=frames[1:])
    frames[0].save(tmp_path / "anim.png", save_all=True, append_images=frames[1:3])
    for name, text in [("stack.tif", "it holds 4 pages (a multi-page TIFF)"),
                       ("anim.png", "it is an animated PNG of 3 frames")]:
        with pytest.raises(wavedenoise.Error, match=re.escape(text)) as info:
            wavedenoise.read_image(tmp_path / name)
        assert info.value.identifier == "wavedenoise:fileError"
        with Image.open(tmp_path / name) as im:
            with pytest.raises(ValueError, match=r"x is a PIL image of \d frames or pages"):
                wavedenoise.denoise(im)
            np.testing.assert_array_equal(wavedenoise.denoise(np.asarray(im), levels=1),
                                          wavedenoise.denoise(np.asarray(frames[0]), levels=1))


def test_seed_none_is_a_fresh_host_and_seeds_change_the_result():
    x = noisy_picture(150, 160)
    fresh = wavedenoise.denoise(x, levels=3)
    np.testing.assert_array_equal(wavedenoise.denoise(x, levels=3, seed=5489), fresh)
    np.testing.assert_array_equal(wavedenoise.denoise(x, levels=3, seed=np.uint32(5489)), fresh)
    other = wavedenoise.denoise(x, levels=3, seed=1)
    np.testing.assert_array_equal(wavedenoise.denoise(x, levels=3, seed=1), other)
    assert not np.array_equal(other, fresh)


def test_automatic_levels_are_the_default_and_chosen_among_the_counts():
    x = noisy_picture(64, 80)
    chosen = wavedenoise.denoise(x)
    np.testing.assert_array_equal(chosen, wavedenoise.denoise(x, levels="auto"))
    by_count = [wavedenoise.denoise(x, levels=n) for n in (1, 2, 3)]
    assert sum(np.array_equal(chosen, y) for y in by_count) == 1
    assert sum(np.array_equal(wavedenoise.denoise(x, levels="best"), y) for y in by_count) == 1
    # The same choice on any scale.
    np.testing.assert_array_equal(wavedenoise.denoise(x / 255.0), chosen / 255.0)
    rng = np.random.default_rng(5)
    loud = np.clip(x + rng.normal(0, 25, x.shape), 0, 255).astype(np.uint8)
    assert 25 < wavedenoise.estimate_noise(loud) < 32
    assert wavedenoise.estimate_noise(loud / 255.0) == pytest.approx(wavedenoise.estimate_noise(loud) / 255.0)
    # A clean image warns that the result is likely worse; levels given do not.
    clean = np.tile(np.linspace(0, 250, 80), (64, 1)).astype(np.uint8)
    with pytest.warns(UserWarning, match="x is almost free of noise .* denoising with 1 level"):
        wavedenoise.denoise(clean)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        wavedenoise.denoise(clean, levels=2)


BAD_DENOISE = [
    # x, keywords, error, message
    (np.zeros(30, np.uint8), {}, ValueError, r"2-D grey image .* got shape \(30,\)"),
    (np.zeros((2, 30, 30, 1), np.uint8), {}, ValueError, r"got shape \(2, 30, 30, 1\)"),
    (np.zeros((30, 30, 5), np.uint8), {}, ValueError, r"x has 5 channels; give 1 \(grey\)"),
    (np.zeros((0, 30), np.uint8), {}, ValueError, r"x is empty \(0 x 30 pixels\)"),
    (np.zeros((30, 0, 3), np.uint8), {}, ValueError, r"x is empty"),
    (np.zeros((30, 30), np.int32), {}, ValueError, r"x has dtype int32; give uint8, uint16 or floats"),
    (np.zeros((30, 30), np.int64), {}, ValueError, r"dtype int64"),
    (np.zeros((30, 30), np.uint32), {}, ValueError, r"dtype uint32"),
    (np.zeros((30, 30), bool), {}, ValueError, r"dtype bool"),
    (np.zeros((30, 30), complex), {}, ValueError, r"dtype complex128"),
    (np.zeros((30, 30), object), {}, ValueError, r"dtype object"),
    (np.full((30, 30), "a"), {}, ValueError, r"dtype <U1"),
    (np.zeros((30, 30), "datetime64[s]"), {}, ValueError, r"dtype datetime64"),
    ([[1, 2], [3, 4]], {}, TypeError, r"x is a list, not an image; give a numpy array"),
    (((1, 2), (3, 4)), {}, TypeError, r"x is a tuple"),
    ({"a": 1}, {}, TypeError, r"x is a dict, not an image"),
    (None, {}, TypeError, r"x is a NoneType"),
    (np.zeros((10, 40), np.uint8), {"levels": 3}, ValueError,
     r"x is 10 x 40 pixels \(rows x columns\); it needs at least 15 x 15 pixels for 3 levels; "
     r"use fewer levels \(levels=2 fits\)"),
    (np.zeros((2, 2), np.uint8), {"levels": 1}, ValueError, r"too small to denoise"),
    (np.zeros((2, 2), np.uint8), {}, ValueError, r"x is 2 x 2 pixels .* for 1 level; it is too small"),
    (np.zeros((30, 30), np.uint8), {"levels": 0}, ValueError, r"levels: 0 levels is out of range; use 1 to 7"),
    (np.zeros((30, 30), np.uint8), {"levels": 8}, ValueError, r"levels: 8 levels is out of range"),
    (np.zeros((30, 30), np.uint8), {"levels": -1}, ValueError, r"levels: -1 levels is out of range"),
    (np.zeros((30, 30), np.uint8), {"levels": 2**100}, ValueError, r"levels: 1267650600228229401496703205376 lev"),
    (np.zeros((30, 30), np.uint8), {"levels": "three"}, ValueError,
     r"levels: 'three' is not a number of levels; use auto, best or a whole number from 1 to 7"),
    (np.zeros((30, 30), np.uint8), {"levels": True}, TypeError,
     r"levels must be 'auto', 'best' or a whole number from 1 to 7, not bool"),
    (np.zeros((30, 30), np.uint8), {"levels": 2.5}, TypeError, r"levels must be .*, not float"),
    (np.zeros((30, 30), np.uint8), {"levels": 3.0}, TypeError, r"not float"),
    (np.zeros((30, 30), np.uint8), {"levels": None}, TypeError, r"not NoneType"),
    (np.zeros((30, 30), np.uint8), {"seed": -1}, ValueError, r"seed: '-1' is not a seed"),
    (np.zeros((30, 30), np.uint8), {"seed": 2**32}, ValueError, r"'4294967296' is not a seed; use a whole number"),
    (np.zeros((30, 30), np.uint8), {"seed": 2**100}, ValueError, r"is not a seed"),
    (np.zeros((30, 30), np.uint8), {"seed": 1.5}, TypeError, r"seed must be None or a whole number"),
    (np.zeros((30, 30), np.uint8), {"seed": True}, TypeError, r"not bool"),
    (np.zeros((30, 30), np.uint8), {"seed": np.bool_(True)}, TypeError, r"seed must be"),
    (np.zeros((30, 30), np.uint8), {"seed": "7"}, TypeError, r"not str"),
    (np.zeros((30, 30), np.uint8), {"threads": 0}, ValueError, r"threads: '0' is not a number of threads"),
    (np.zeros((30, 30), np.uint8), {"threads": 5000}, ValueError, r"use 1 to 1024"),
    (np.zeros((30, 30), np.uint8), {"threads": False}, TypeError, r"threads must be None"),
    (np.zeros((30, 30), np.uint8), {"data_range": 0}, ValueError, r"data_range: 0 is not a scale"),
    (np.zeros((30, 30), np.uint8), {"data_range": -255}, ValueError, r"data_range: -255 is not a scale"),
    (np.zeros((30, 30), np.uint8), {"data_range": float("nan")}, ValueError, r"data_range: nan"),
    (np.zeros((30, 30), np.uint8), {"data_range": float("inf")}, ValueError, r"data_range: inf"),
    (np.zeros((30, 30), np.uint8), {"data_range": True}, TypeError, r"data_range must be None or a number"),
    (np.zeros((30, 30), np.uint8), {"data_range": "255"}, TypeError, r"not str"),
    (np.zeros((30, 30), np.uint8), {"data_range": 1j}, TypeError, r"not complex"),
    (np.zeros((30, 30), np.uint8), {"workdir": 5}, TypeError, r"workdir must be None, a str or a path"),
    (np.zeros((30, 30), np.uint16), {"noise": "speckle"}, ValueError,
     r"noise: 'speckle' is not a noise model; use gaussian, poisson or poisson-gaussian"),
    (np.zeros((30, 30), np.uint16), {"noise": None}, TypeError, r"noise must be 'gaussian', 'poisson'"),
    (np.zeros((30, 30), np.uint16), {"noise": "poisson", "gain": 0}, ValueError, r"gain: 0 is not a gain"),
    (np.zeros((30, 30), np.uint16), {"noise": "poisson", "gain": "2"}, TypeError, r"gain must be None or a number"),
    (np.zeros((30, 30), np.uint16), {"noise": "poisson", "offset": float("nan")}, ValueError,
     r"offset: nan is not finite"),
    (np.zeros((30, 30), np.uint16), {"noise": "poisson-gaussian", "read_sigma": -1}, ValueError,
     r"read_sigma: -1 is not a deviation"),
    (np.zeros((30, 30), np.uint16), {"gain": 2}, ValueError, r"gain is a parameter of the photon noise models"),
    (np.zeros((30, 30), np.uint16), {"noise": "poisson", "read_sigma": 1}, ValueError,
     r"read_sigma is a parameter of the poisson-gaussian noise model"),
    (np.full((30, 30), 7, np.uint16), {"noise": "poisson"}, ValueError,
     r"x: its photon noise cannot be modelled: .*give"),
]


@pytest.mark.parametrize("x, kwargs, error, text", BAD_DENOISE)
def test_bad_arguments_say_what_is_wrong(x, kwargs, error, text):
    with pytest.raises(error, match=text):
        wavedenoise.denoise(x, **kwargs)


@pytest.mark.parametrize("value, where", [(np.nan, "row 3, column 4"), (np.inf, "row 3, column 4"),
                                          (-np.inf, "row 3, column 4")])
@pytest.mark.parametrize("dtype, channels", [(np.float64, 1), (np.float32, 3)])
def test_non_finite_samples_are_refused_with_where_they_are(value, where, dtype, channels):
    x = (noisy_picture(30, 30, channels) / 255.0).astype(dtype)
    x[3, 4] = value
    text = ("NaN" if np.isnan(value) else "an infinity") + " at " + where + (", channel 0" if channels > 1 else ";")
    with pytest.raises(ValueError, match=re.escape("x holds " + text)):
        wavedenoise.denoise(x, levels=1)
    with pytest.raises(ValueError, match="x holds"):
        wavedenoise.estimate_noise(x)


def test_more_than_the_memory_is_refused_before_any_is_taken(monkeypatch):
    monkeypatch.setenv("WAVEDENOISE_MEMORY_AVAILABLE", str(2 << 30))  # whatever the machine has
    before = rss_mb()
    view = np.broadcast_to(np.uint8(7), (20000, 20000))
    with pytest.raises(MemoryError, match=r"x is 20000 x 20000 pixels \(rows x columns\); denoising it with 1 "
                                          r"level needs about 6[0-9.]+ GB of memory and 2.0 GB are available"):
        wavedenoise.denoise(view, levels=1)
    with pytest.raises(MemoryError, match="denoising it with 3 levels"):
        wavedenoise.denoise(np.broadcast_to(np.float32(0.5), view.shape))  # auto: the most it could choose
    with pytest.raises(MemoryError):
        wavedenoise.call("touint", np.broadcast_to(1.5, (100000, 100000)))
    with pytest.raises(MemoryError):
        wavedenoise.estimate_noise(np.broadcast_to(np.uint8(7), (30000, 30000)))
    with pytest.raises(MemoryError):
        wavedenoise.call("touint", np.broadcast_to(1.5, (20000, 20000)))
    # Larger than any image: as the tool's readers say.
    with pytest.raises(ValueError, match=r"x is too large \(100000 x 100000 pixels \(rows x columns\), 1 channel\)"):
        wavedenoise.denoise(np.broadcast_to(np.uint8(7), (100000, 100000)))
    assert rss_mb() - before < 100
    # A budget given by the environment counts too.
    monkeypatch.setenv("WAVEDENOISE_MEMORY_AVAILABLE", "4000000")
    with pytest.raises(MemoryError, match=r"needs about 13 MB of memory and 4 MB are available"):
        wavedenoise.denoise(noisy_picture(200, 200), levels=3)


def test_call_converts_column_major_both_ways():
    x = noisy_picture(20, 27).astype(float)
    ca, ch, cv = wavedenoise.call("maltrans2d", x, np.empty((0, 0)), 2, nargout=3)
    assert ca.shape == ch.shape == cv.shape == (20, 27, 3)
    np.testing.assert_array_equal(ca[:, :, 0], x)          # plane 1 of ca is the image
    np.testing.assert_array_equal(ch[:, :, 0], 0)
    y = wavedenoise.call("invmaltrans2d", ca, ch, cv, 2)
    assert y.dtype == np.uint8 and y.shape == (20, 27, 3)
    # Any layout and integer type is read as it is seen.
    np.testing.assert_array_equal(wavedenoise.call("maltrans2d", x.T.copy().T, np.empty((0, 0)), 2),
                                  ca)
    np.testing.assert_array_equal(wavedenoise.call("maltrans2d", x.astype(np.int16), np.empty((0, 0)), 2), ca)

    # Numbers, rows, booleans, text and lists reach the host as such.
    assert wavedenoise.call("touint", 300.4).tolist() == [[255]]
    assert wavedenoise.call("touint", np.array([1.5, -2, 7])).tolist() == [[2, 0, 7]]
    assert wavedenoise.call("touint", [1.5, -2, 7]).tolist() == [[2, 0, 7]]
    assert wavedenoise.call("touint", np.uint8(9)).dtype == np.uint8
    assert wavedenoise.call("touint", np.array([[True, False]])).tolist() == [[1, 0]]
    assert wavedenoise.call("touint", Image.fromarray(np.uint8([[4, 5]]))).tolist() == [[4, 5]]
    ca1 = wavedenoise.call("transfwav", x, "db1")
    assert ca1.shape == x.shape
    # nargout=0 still returns the first output.
    assert wavedenoise.call("touint", 4, nargout=0).tolist() == [[4]]


def test_complex_arrays_go_through_call_intact():
    assert wavedenoise.call("touint", 3 + 4j).tolist() == [[3]]
    z = np.arange(16.0) * (1 + 2j) - 3j
    a, d = wavedenoise.call("lixo", z, "db1", nargout=2)
    ar, dr = wavedenoise.call("lixo", z.real, "db1", nargout=2)
    ai, di = wavedenoise.call("lixo", z.imag, "db1", nargout=2)
    assert a.dtype == np.complex128
    np.testing.assert_array_equal(a, ar + 1j * ai)
    np.testing.assert_array_equal(d, dr + 1j * di)
    img = np.outer(np.arange(20.0), np.arange(18.0)).astype(np.complex64) * (1 - 1j)
    for got, re, im in zip(wavedenoise.call("transfwav", img, "db1", nargout=3),
                           wavedenoise.call("transfwav", img.real, "db1", nargout=3),
                           wavedenoise.call("transfwav", img.imag, "db1", nargout=3)):
        np.testing.assert_array_equal(got, re + 1j * im)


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


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (("touint", np.array([object()])), {}, ValueError, "input 1 has dtype object"),
        (("touint", 1, np.array(["ab"])), {}, ValueError, "input 2 has dtype <U2"),
        (("touint", np.zeros(3, "datetime64[s]")), {}, ValueError, "dtype datetime64"),
        (("touint", [[1, 2], [3]]), {}, TypeError, "input 1 is a list that does not make an array of numbers"),
        (("touint", {"a": 1}), {}, TypeError, "input 1 is a dict, not an array"),
        (("touint", 1), {"nargout": -1}, ValueError, "nargout: -1 is out of range; ask for 0 to 64"),
        (("touint", 1), {"nargout": 65}, ValueError, "nargout: 65 is out of range"),
        (("touint", 1), {"nargout": 2**100}, ValueError, "is out of range"),
        (("touint", 1), {"nargout": True}, TypeError, "nargout must be a whole number"),
        (("touint", 1), {"nargout": 1.0}, TypeError, "not float"),
        ((5, 1), {}, TypeError, "name must be a str, not int"),
        (("touint", 1), {"seed": -3}, ValueError, "seed: '-3' is not a seed"),
        (("touint", 1), {"threads": 0.5}, TypeError, "threads must be None"),
    ],
)
def test_call_input_errors(args, kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        wavedenoise.call(*args, **kwargs)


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


def test_files_read_and_written_as_the_tool_does(tmp_path):
    x8 = noisy_picture(30, 32, 3)
    wavedenoise.write_image(tmp_path / "a.png", x8)
    got = wavedenoise.read_image(tmp_path / "a.png")
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, x8)
    x16 = x8[..., 0].astype(np.uint16) * 251
    wavedenoise.write_image(str(tmp_path / "b.tif"), x16, bits=16)
    np.testing.assert_array_equal(wavedenoise.read_image(tmp_path / "b.tif"), x16)
    wavedenoise.write_image(tmp_path / "c.pgm", x16)  # 8 bits: v * 255 / 65535, rounded
    np.testing.assert_array_equal(wavedenoise.read_image(tmp_path / "c.pgm"),
                                  np.rint(x16 * 255.0 / 65535).astype(np.uint8))
    f = (x8[..., 1] / 255.0).astype(np.float32)
    Image.fromarray(f, mode="F").save(tmp_path / "d.tif")
    back = wavedenoise.read_image(tmp_path / "d.tif")
    assert back.dtype == np.float64
    np.testing.assert_allclose(back, f, rtol=1e-6)
    for bad, kwargs, error in [((tmp_path / "e.png", x8), {"bits": 12}, ValueError),
                               ((tmp_path / "e.jpg", x8), {"quality": 0}, ValueError),
                               ((tmp_path / "e.gif", x8), {}, wavedenoise.Error),
                               ((None, x8), {}, TypeError)]:
        with pytest.raises(error):
            wavedenoise.write_image(*bad, **kwargs)
    with pytest.raises(wavedenoise.Error, match="cannot read") as info:
        wavedenoise.read_image(tmp_path / "missing.png")
    assert info.value.identifier == "wavedenoise:fileError"


def test_files_that_cannot_be_read_are_named_as_the_tool_names_them(tmp_path):
    (tmp_path / "folder").mkdir()
    (tmp_path / "picture.bmp").write_bytes(b"BM6" + bytes(60))
    for name, text in [("missing.png", "there is no such file; check the name"),
                       ("folder", "it is a folder, not an image file"),
                       ("picture.bmp", "it is a BMP file, a format not supported; convert it to PNG")]:
        with pytest.raises(wavedenoise.Error, match=re.escape(f"cannot read '{tmp_path / name}': {text}")) as info:
            wavedenoise.read_image(tmp_path / name)
        assert info.value.identifier == "wavedenoise:fileError"


def test_writing_to_a_format_of_fewer_channels_warns_what_it_drops(tmp_path):
    rgb = noisy_picture(20, 24, 3)
    rgba = np.dstack([rgb, rgb[..., :1]])
    for name, x, text in [("a.pgm", rgb, "PGM stores grey, so the colour becomes its BT.601 luma"),
                          ("b.jpg", rgba, "JPEG stores no alpha, so the alpha channel is dropped"),
                          ("c.pgm", rgba, "PGM stores grey without alpha, so the colour becomes its BT.601 luma and the "
                                          "alpha channel is dropped")]:
        with pytest.warns(UserWarning, match=re.escape(f"'{tmp_path / name}': {text}")):
            wavedenoise.write_image(tmp_path / name, x)
        assert (tmp_path / name).exists()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        wavedenoise.write_image(tmp_path / "d.png", rgba)
        wavedenoise.write_image(tmp_path / "e.ppm", rgb)
        wavedenoise.write_image(tmp_path / "f.jpg", rgb)
        with pytest.raises(UserWarning):
            wavedenoise.write_image(tmp_path / "g.jpg", rgba)
    assert not (tmp_path / "g.jpg").exists(), "a warning made an error stops the write"


def test_threads_take_turns_and_the_gil_is_free_while_the_library_runs():
    a, b = noisy_picture(150, 160, seed=1), noisy_picture(150, 160, seed=2)
    want = {0: wavedenoise.denoise(a, threads=1), 1: wavedenoise.denoise(b, threads=3)}
    got = {}
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    def work(i):
        got[i] = wavedenoise.denoise(a if i % 2 == 0 else b, threads=1 + i)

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


def test_docstrings_and_keywords_follow_the_options():
    import inspect  # noqa: F401 (pybind11 signatures are in the docstrings)
    assert "numpy" in wavedenoise.__doc__
    for f in (wavedenoise.denoise, wavedenoise.call, wavedenoise.version, wavedenoise.estimate_noise,
              wavedenoise.read_image, wavedenoise.write_image):
        assert f.__doc__ and len(f.__doc__.strip()) > 20
    sig = wavedenoise.denoise.__doc__.splitlines()[0]
    assert sig.startswith("denoise(x: object, levels: object = 'auto', seed: object = None, workdir: object = "
                          "None, threads: object = None, data_range: object = None, *, noise: object = 'gaussian', "
                          "gain: object = None, offset: object = None, read_sigma: object = None"), sig
    assert "levels: Wavelet levels, 1 to 7; auto (the default): chosen from" in wavedenoise.denoise.__doc__
    assert "data_range: The full scale of the samples" in wavedenoise.denoise.__doc__
    assert "nargout" in wavedenoise.call.__doc__
    assert re.fullmatch(r"\d+\.\d+\.\d+", wavedenoise.version())
    assert wavedenoise.__version__ == wavedenoise.version()


def readme_block(marker):
    text = (ROOT / "README.md").read_text()
    m = re.search(r"<!-- " + re.escape(marker) + r" -->\s*```\w*\n(.*?)```", text, re.S)
    assert m, f"README.md has no block marked {marker}"
    return m.group(1)


def test_readme_python_lines_run_as_they_stand(tmp_path):
    # From the top of a tree whose build folder holds the module, the
    # README's command with the README's lines typed into it.
    build = Path(os.environ["WAVEDENOISE_PYTHON_DIR"]).parent
    (tmp_path / "build").symlink_to(build)
    words = shlex.split(readme_block("python command"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    while "=" in words[0]:
        k, v = words.pop(0).split("=", 1)
        env[k] = v
    run = subprocess.run(words, input=readme_block("python example"), capture_output=True, text=True,
                         cwd=tmp_path, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "uint8 float64 (64, 80) (64, 80, 4)"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["build"]


def test_stacks_are_denoised_page_by_page_and_round_trip_through_files(tmp_path):
    # stack=True takes (pages, rows, cols): each page's result is the page's
    # alone; the pages go to a multi-page TIFF and back in order and type.
    pages = np.stack([noisy_picture(40, 44, 1, seed=k) for k in range(4)]).astype(np.uint16) * 257
    y = wavedenoise.denoise(pages, levels=2, stack=True)
    assert y.shape == pages.shape and y.dtype == np.uint16
    for k in range(4):
        np.testing.assert_array_equal(y[k], wavedenoise.denoise(pages[k], levels=2))
    colour = np.stack([noisy_picture(30, 32, 3, seed=k) for k in range(2)])
    yc = wavedenoise.denoise(colour, levels=1, stack=True)
    assert yc.shape == colour.shape and yc.dtype == np.uint8

    writer = wavedenoise.StackWriter(tmp_path / "s.tif", 4)
    for p in y:
        writer.add(p)
    assert writer.written == 4
    writer.commit()
    assert wavedenoise.count_pages(tmp_path / "s.tif") == 4
    back = np.stack([wavedenoise.read_image(tmp_path / "s.tif", page=k) for k in range(4)])
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, y)
    with pytest.raises(wavedenoise.Error, match=r"it holds 4 pages \(a multi-page TIFF\)"):
        wavedenoise.read_image(tmp_path / "s.tif")
    with pytest.raises(wavedenoise.Error, match=r"it has no page 5 \(it holds 4\)"):
        wavedenoise.read_image(tmp_path / "s.tif", page=4)


@pytest.mark.parametrize("x, kwargs, error, text", [
    (np.zeros((5, 30, 30), np.uint8), {}, ValueError,
     r"x has 30 channels; give 1 \(grey\), .* or pass stack=True for a stack of 5 pages"),
    (np.zeros((30, 30), np.uint8), {"stack": True}, ValueError, r"with stack=True x must be 3-D \(pages, rows, cols\)"),
    (np.zeros((0, 30, 30), np.uint8), {"stack": True}, ValueError, r"x is a stack of no pages"),
    (np.zeros((2, 10, 30), np.uint8), {"stack": True, "levels": 3}, ValueError,
     r"page 1 of 2 of x is 10 x 30 pixels \(rows x columns\)"),
    (np.zeros((2, 30, 30), np.uint8), {"stack": 1}, TypeError, r"stack must be True or False, not int"),
])
def test_bad_stacks_say_what_is_wrong(x, kwargs, error, text):
    with pytest.raises(error, match=text):
        wavedenoise.denoise(x, **kwargs)
