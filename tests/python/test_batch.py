"""A Dask batch over a folder: one image per task, in worker processes."""

import os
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


def test_folder_batch_equals_one_process_results(client, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    images = {
        "a.png": noisy_picture(150, 160, seed=1),
        "b.pgm": noisy_picture(40, 50, seed=2),
        "c.png": noisy_picture(60, 64, 3, seed=3),
        "d.tif": noisy_picture(33, 47, seed=4),
    }
    for name, x in images.items():
        Image.fromarray(x).save(src / name)
    (src / "notes.txt").write_text("not an image")

    records = dask_batch.run_batch(client, src, out, levels=3)

    assert sorted(os.path.basename(r["input"]) for r in records) == sorted(images)
    pids = {r["pid"] for r in records}
    assert os.getpid() not in pids
    assert pids <= set(client.run(os.getpid).values())
    for name, x in images.items():
        with Image.open(out / name) as im:
            got = np.asarray(im)
        np.testing.assert_array_equal(got, wavedenoise.denoise(x, levels=3), err_msg=name)
    assert sorted(p.name for p in out.iterdir()) == sorted(images)


def test_a_failing_image_is_reported_and_the_others_are_written(client, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    Image.fromarray(noisy_picture(40, 40)).save(src / "fine.png")
    Image.fromarray(noisy_picture(8, 40)).save(src / "small.png")
    with pytest.raises(ValueError, match="8 x 40 pixels"):
        dask_batch.run_batch(client, src, out, levels=3)
    assert (out / "fine.png").is_file()
    assert not (out / "small.png").exists()
    assert [p.name for p in out.iterdir() if p.name.startswith(".")] == []
