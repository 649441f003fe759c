"""A Dask batch over a folder: one image per task, in worker processes, each
result the command-line tool's for the same file."""

import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import wavedenoise
from conftest import ROOT, noisy_picture

sys.path.insert(0, str(ROOT / "examples"))
import dask_batch  # noqa: E402

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    # The workers import the module from the same folder as this process.
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    cluster = dask_batch.local_cluster(2)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def folder_of_every_kind(src):
    """Images of every kind the tool reads, and three it refuses."""
    src.mkdir()
    rgb = noisy_picture(60, 64, 3, seed=3)
    good = {
        "a.png": noisy_picture(150, 160, seed=1),
        "b.pgm": noisy_picture(40, 50, seed=2),
        "c.png": rgb,
        "d.tif": noisy_picture(33, 47, seed=4),
        "e.jpg": rgb,
        "palette.png": Image.fromarray(rgb).quantize(32),
        "bits.png": Image.fromarray(noisy_picture(40, 40, seed=5) > 120),
        "g16.png": noisy_picture(48, 52, seed=6).astype(np.uint16) * 257 + 11,
        "f.tif": Image.fromarray((noisy_picture(45, 40, seed=7) / 255.0).astype(np.float32), mode="F"),
        "stack.tif": None,
    }
    for name, x in good.items():
        if x is not None:
            (x if isinstance(x, Image.Image) else Image.fromarray(x)).save(src / name)
    Image.fromarray(noisy_picture(8, 40)).save(src / "small.png")
    frames = [Image.fromarray(noisy_picture(30, 30, seed=k)) for k in range(3)]
    # A stack of pages of their own sizes and types.
    pages = [Image.fromarray(noisy_picture(30 + 4 * k, 36, seed=k).astype(np.uint16) * 257) for k in range(3)]
    pages[0].save(src / "stack.tif", save_all=True, append_images=pages[1:])
    frames[0].save(src / "anim.png", save_all=True, append_images=frames[1:2])
    (src / "notes.txt").write_text("not an image")
    (src / "broken.png").write_text("not a PNG either")
    refused = {"small.png": "x is 8 x 40 pixels", "anim.png": "it is an animated PNG of 2 frames",
               "broken.png": "not a PNG, JPEG, TIFF or Netpbm (PGM, PPM, PNM, PAM) file"}
    return sorted(good), refused


def pixels(path):
    """The samples of every page, and their count."""
    with Image.open(path) as im:
        pages = []
        for k in range(getattr(im, "n_frames", 1)):
            im.seek(k)
            pages.append(np.asarray(im).copy())
        return pages


def test_folder_batch_gives_the_tools_results_and_names_the_failures(client, tool, tmp_path):
    src, out, by_tool = tmp_path / "in", tmp_path / "out", tmp_path / "tool"
    good, refused = folder_of_every_kind(src)

    records = dask_batch.run_batch(client, src, out, levels=3)

    names = [os.path.basename(r["input"]) for r in records]
    assert names == sorted(good + list(refused))
    pids = {r["pid"] for r in records if r["ok"]}
    assert os.getpid() not in pids
    assert pids <= set(client.run(os.getpid).values())
    for r in records:
        name = os.path.basename(r["input"])
        assert r["ok"] == (name in good), r
        if name in refused:
            assert refused[name] in r["error"], r["error"]
            assert not (out / name).exists()
    assert sorted(p.name for p in out.iterdir()) == good  # no temporaries left

    # The tool on the same files: the same pixels.
    run = subprocess.run([str(tool), "denoise", *[str(src / n) for n in good + list(refused)], "-o", str(by_tool),
                          "-N", "3", "-q"], capture_output=True, text=True)
    assert run.returncode == 1
    for name, text in refused.items():
        assert text.replace("x is 8 x 40 pixels", "is 40 x 8 pixels") in run.stderr, run.stderr
    for name in good:
        got, want = pixels(out / name), pixels(by_tool / name)
        assert len(got) == len(want) == (3 if name == "stack.tif" else 1), name
        for g, w in zip(got, want):
            assert g.dtype == w.dtype, name
            np.testing.assert_array_equal(g, w, err_msg=name)


def test_the_command_line_prints_each_result_and_a_summary(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    Image.fromarray(noisy_picture(40, 40)).save(src / "fine.png")
    Image.fromarray(noisy_picture(8, 40)).save(src / "small.png")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "dask_batch.py"), str(src), str(out),
                          "--workers", "1", "--levels", "3"], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 1, run.stderr
    assert f"{src / 'fine.png'} -> {out / 'fine.png'}" in run.stdout
    assert f"dask_batch: error: {src / 'small.png'}: ValueError: x is 8 x 40 pixels" in run.stderr
    assert run.stderr.rstrip().endswith("1 done, 1 failed")
    np.testing.assert_array_equal(pixels(out / "fine.png")[0],
                                  wavedenoise.denoise(noisy_picture(40, 40), levels=3))
