"""What the benchmark scripts share: the processor's name, PSNR and SSIM against a clean image, and a
section of bench/RESULTS.md."""

import platform
from pathlib import Path

import numpy as np
from skimage.metrics import peak_signal_noise_ratio, structural_similarity


def cpu_name():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def quality(clean, img):
    """PSNR (dB) and SSIM of img against clean, on the 0..255 scale."""
    c = clean.astype(np.float64)
    i = img.astype(np.float64)
    psnr = peak_signal_noise_ratio(c, i, data_range=255)
    ssim = structural_similarity(c, i, gaussian_weights=True, sigma=1.5, use_sample_covariance=False,
                                 data_range=255)
    return psnr, ssim


def write_section(path, heading, text):
    """Replaces the section that starts with the line `heading` (up to the next "## ") by text, or appends it."""
    old = path.read_text() if path.exists() else "# Benchmark results\n"
    lines = old.splitlines(keepends=True)
    start = next((i for i, l in enumerate(lines) if l.strip() == heading), None)
    if start is None:
        new = old.rstrip("\n") + "\n\n" + text
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
        new = "".join(lines[:start]) + text + ("\n" + "".join(lines[end:]) if end < len(lines) else "")
    path.write_text(new)
