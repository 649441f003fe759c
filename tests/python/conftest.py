"""Shared fixtures: the built command-line tool and small noisy images."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

# The build's module folder comes first (set by ctest; by hand:
# PYTHONPATH=build/python python3 -m pytest tests/python).
if os.environ.get("WAVEDENOISE_PYTHON_DIR"):
    sys.path.insert(0, os.environ["WAVEDENOISE_PYTHON_DIR"])

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("WAVEDENOISE_TOOL")
    if not path:
        pytest.skip("WAVEDENOISE_TOOL (the built command-line tool) is not set")
    return Path(path)


def noisy_picture(rows, cols, channels=1, seed=3):
    """A disc and a ramp with Gaussian noise, uint8; (rows, cols[, channels])."""
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols]
    clean = np.where((r - rows / 2) ** 2 + (c - cols / 3) ** 2 < (min(rows, cols) / 4) ** 2, 200.0, 60.0) + c * 0.5
    planes = [clean + 20 * k + rng.normal(0, 12, clean.shape) for k in range(channels)]
    x = np.clip(np.rint(np.stack(planes, axis=-1)), 0, 255).astype(np.uint8)
    return x[..., 0] if channels == 1 else x


@pytest.fixture
def private_tmpdir(tmp_path, monkeypatch):
    """TMPDIR and the current directory set to empty folders of their own."""
    tmp, cwd = tmp_path / "tmp", tmp_path / "cwd"
    tmp.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.chdir(cwd)
    return tmp, cwd
