"""The images and noisy cases on which automatic levels are tuned and checked.

Two sets that never mix: TUNING, on which the noise estimate's constants and the table of levels are
chosen (bench/auto_levels.py --tune), and HELD_OUT, on which they are only measured. Every image is
made here or taken from scikit-image's data; nothing is downloaded. Each set covers natural photographs,
scans, synthetic drawings, images with large black or white regions (their noise is clipped at 0 or
255), smooth images with fine line detail, textures, and noisy colour images stored as JPEG (quality 75,
4:2:0).

A case is an image, a noise sigma and a form: "gauss" (Gaussian noise, rounded and clipped to 8 bits) or
"jpeg75" (the same, then stored as JPEG at quality 75 with 4:2:0 chroma by Pillow). The noise is drawn
from numpy's default generator with a seed made from the case, so every run sees the same pixels.
"""

import io
import zlib

import numpy as np
from PIL import Image as PILImage
from skimage import data as skdata
from skimage import filters, transform
from skimage.color import rgb2gray

SIGMAS = [3, 5, 7, 10, 15, 20, 30, 40]
JPEG_SIGMAS = [5, 10, 20, 30]

# name -> kind, for the tables
TUNING = {
    "sample": "synthetic",
    "coins": "natural",
    "moon": "natural",
    "clock": "natural",
    "chelsea": "natural, colour",
    "coffee": "natural, colour",
    "page": "scanned",
    "brick": "texture",
    "grass": "texture",
    "horse": "synthetic, clipped (black/white)",
    "phantom": "synthetic, clipped (black), smooth",
    "lines_grid": "smooth, fine lines",
    "bars_clip": "synthetic, clipped (black and white regions)",
}
TUNING_JPEG = ["chelsea", "coffee"]

HELD_OUT = {
    "camera": "natural",
    "astronaut": "natural, colour",
    "rocket": "natural, colour",
    "cell": "natural (microscope)",
    "immuno": "natural (microscope), colour",
    "text": "scanned",
    "gravel": "texture",
    "weave": "synthetic texture",
    "hubble": "natural, colour, clipped (black sky)",
    "retina": "natural, colour, clipped (black surround)",
    "logo": "synthetic, colour, clipped (white)",
    "blobs": "synthetic, clipped (black)",
    "lines_arcs": "smooth, fine lines",
}
HELD_OUT_JPEG = ["astronaut", "rocket", "immuno"]


def _u8(a):
    return np.clip(np.round(a), 0, 255).astype(np.uint8)


def _grey(a):
    a = np.asarray(a)
    if a.ndim == 3:
        a = rgb2gray(a[..., :3]) * 255.0
    return _u8(a)


def _smooth_field(shape, rng, count, lo, hi):
    """A smooth background: a sum of broad Gaussian bumps scaled to lo..hi."""
    yy, xx = np.mgrid[0 : shape[0], 0 : shape[1]].astype(np.float64)
    f = np.zeros(shape)
    for _ in range(count):
        cy, cx = rng.uniform(0, shape[0]), rng.uniform(0, shape[1])
        w = rng.uniform(0.15, 0.4) * max(shape)
        f += rng.uniform(-1, 1) * np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * w * w))
    f = (f - f.min()) / (np.ptp(f) + 1e-12)
    return lo + (hi - lo) * f


def _lines_grid(shape=(480, 512)):
    """Smooth shading with a grid of one-pixel lines and a few thin diagonals (a technical drawing)."""
    rng = np.random.default_rng(7)
    img = _smooth_field(shape, rng, 6, 70, 190)
    for r in range(12, shape[0], 24):
        img[r, :] -= 45
    for c in range(20, shape[1], 40):
        img[:, c] += 35
    yy, xx = np.mgrid[0 : shape[0], 0 : shape[1]]
    for k in (0.5, 1.3, -0.8):
        d = np.abs(yy - k * xx - 40) / np.sqrt(1 + k * k)
        img -= 40 * np.clip(1 - d, 0, 1)
    return _u8(img)


def _lines_arcs(shape=(512, 512)):
    """Smooth shading with concentric thin circles and sine curves, anti-aliased (a map or a chart)."""
    rng = np.random.default_rng(23)
    img = _smooth_field(shape, rng, 4, 90, 210)
    yy, xx = np.mgrid[0 : shape[0], 0 : shape[1]].astype(np.float64)
    r = np.hypot(yy - 0.45 * shape[0], xx - 0.55 * shape[1])
    for radius in range(30, 400, 28):
        img -= 50 * np.clip(1 - np.abs(r - radius), 0, 1)
    for k in range(5):
        curve = 60 + 90 * k + 25 * np.sin(xx / (30 + 7 * k))
        img += 30 * np.clip(1 - np.abs(yy - curve), 0, 1)
    return _u8(img)


def _bars_clip(shape=(400, 512)):
    """Wide black and white bars, a grey ramp and grey discs: most of the image is at 0 or 255."""
    img = np.zeros(shape)
    img[:, 180:330] = 255.0
    img[:, 420:] = np.linspace(40, 220, shape[0])[:, None]
    yy, xx = np.mgrid[0 : shape[0], 0 : shape[1]]
    for cy, cx, v in ((100, 90, 120), (300, 90, 200), (200, 255, 80)):
        img[np.hypot(yy - cy, xx - cx) < 45] = v
    return _u8(filters.gaussian(img, 0.7, preserve_range=True))


def _weave(shape=(512, 512)):
    """A woven texture: two crossed sine gratings of fine period, modulated."""
    yy, xx = np.mgrid[0 : shape[0], 0 : shape[1]].astype(np.float64)
    a = np.sin(2 * np.pi * xx / 6.0) * (np.sin(2 * np.pi * yy / 24.0) > 0)
    b = np.sin(2 * np.pi * yy / 6.0) * (np.sin(2 * np.pi * yy / 24.0) <= 0)
    shade = 0.6 + 0.4 * np.sin(2 * np.pi * (xx + yy) / 300.0)
    return _u8(128 + 60 * shade * (a + b))


def _from_bool(b, sigma):
    return _u8(filters.gaussian(b.astype(np.float64) * 255.0, sigma, preserve_range=True))


def _resize_u8(a, shape):
    out = transform.resize(a.astype(np.float64), shape + a.shape[2:], order=3, anti_aliasing=True,
                           preserve_range=True)
    return _u8(out)


def clean_image(name, sample_png=None):
    """The clean image of a name, uint8, 2-D (grey) or H x W x 3 (colour).

    "sample" is the project's own test image, which the tool makes (`wavedenoise sample`); the caller
    passes its file.
    """
    if name == "sample":
        return _grey(np.asarray(PILImage.open(sample_png)))
    if name in ("coins", "moon", "clock", "page", "brick", "grass", "camera", "cell", "text", "gravel"):
        return _grey(getattr(skdata, name)())
    if name in ("chelsea", "coffee", "astronaut", "rocket"):
        return np.ascontiguousarray(getattr(skdata, name)()[..., :3])
    if name == "immuno":
        return np.ascontiguousarray(skdata.immunohistochemistry()[..., :3])
    if name == "horse":
        return _from_bool(~skdata.horse(), 1.0)
    if name == "blobs":
        return _from_bool(skdata.binary_blobs(length=512, blob_size_fraction=0.08, seed=3), 1.2) // 4 * 3
    if name == "phantom":
        return _u8(skdata.shepp_logan_phantom() * 255.0)
    if name == "hubble":
        return np.ascontiguousarray(skdata.hubble_deep_field()[200:712, 300:812, :3])
    if name == "retina":
        return _resize_u8(skdata.retina()[..., :3], (512, 512))
    if name == "logo":
        rgba = skdata.logo().astype(np.float64)
        a = rgba[..., 3:4] / 255.0
        return _u8(rgba[..., :3] * a + 255.0 * (1 - a))
    if name == "lines_grid":
        return _lines_grid()
    if name == "lines_arcs":
        return _lines_arcs()
    if name == "bars_clip":
        return _bars_clip()
    if name == "weave":
        return _weave()
    raise KeyError(name)


def cases(images, jpeg_images):
    """The (image, sigma, form) cases of a set."""
    out = [(name, s, "gauss") for name in images for s in SIGMAS]
    out += [(name, s, "jpeg75") for name in jpeg_images for s in JPEG_SIGMAS]
    return out


def seed_of(name, sigma, form):
    return zlib.crc32(f"{name}/{sigma}/{form}".encode())


def noisy_image(clean, name, sigma, form):
    """The noisy input of a case, uint8 of clean's shape."""
    rng = np.random.default_rng(seed_of(name, sigma, form))
    noisy = _u8(clean.astype(np.float64) + rng.normal(0.0, sigma, clean.shape))
    if form == "gauss":
        return noisy
    buf = io.BytesIO()
    PILImage.fromarray(noisy).save(buf, format="JPEG", quality=75, subsampling=2)  # 2: 4:2:0
    return np.asarray(PILImage.open(io.BytesIO(buf.getvalue())))


def psnr(clean, img):
    mse = np.mean((clean.astype(np.float64) - img.astype(np.float64)) ** 2)
    return 10 * np.log10(255.0**2 / max(mse, 1e-12))
