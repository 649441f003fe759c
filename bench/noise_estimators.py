"""Candidate noise estimators, in numpy, measured against each other by bench/auto_levels.py.

Each takes one plane (2-D, floats on 0..255) and returns the estimated standard deviation of white
Gaussian noise in it. The winner is the one the core implements (apps/core/noise_estimate.cpp); "haar"
is the estimate the tool had before.
"""

import numpy as np
from scipy import ndimage


def _blocks(p):
    r, c = p.shape[0] // 2 * 2, p.shape[1] // 2 * 2
    p = p[:r, :c]
    a, b, c_, e = p[0::2, 0::2], p[0::2, 1::2], p[1::2, 0::2], p[1::2, 1::2]
    return a, b, c_, e


def haar_detail(p):
    """The finest diagonal Haar detail of each 2 x 2 block (orthonormal)."""
    a, b, c, e = _blocks(p)
    return (a - b - c + e) / 2.0


def grouped_median(values, step):
    """The median of values that lie on a grid of `step` (0 included), interpolated within its cell.

    A value k * step stands for the cell [k * step - step / 2, k * step + step / 2), the first cell
    [0, step / 2): the median is placed within its cell by the counts below and in it, as for grouped
    data, so it moves in fine steps rather than by whole cells. 0 when half the values are 0.
    """
    v = np.sort(values)
    n = v.size
    if n == 0:
        return 0.0
    if step <= 0:
        return float(np.median(v))
    half = n / 2.0
    m = v[n // 2]
    if m == 0:
        return 0.0
    below = np.searchsorted(v, m - step / 4, side="left")
    within = np.searchsorted(v, m + step / 4, side="right") - below
    lo = max(0.0, m - step / 2)
    width = (m + step / 2) - lo
    return float(lo + (half - below) / within * width)


def _grid_of(p):
    return 0.5 if np.all(p == np.round(p)) else 0.0


def haar(p):
    """Before: median absolute diagonal Haar detail / 0.6745."""
    d = np.abs(haar_detail(p))
    return float(np.median(d)) / 0.6745 if d.size else 0.0


def haar_interp(p):
    """The same with the median interpolated within the grid of integer images."""
    d = np.abs(haar_detail(p)).ravel()
    return grouped_median(d, _grid_of(p)) / 0.6745


def saturated(p):
    """Pixels at the plane's lowest or highest value, where noise may be clipped."""
    return (p <= p.min()) | (p >= p.max())


def _block_mask(mask):
    a, b, c, e = _blocks(mask)
    return a | b | c | e


def haar_unclipped(p, reach=2, interp=True):
    """Leaves out the blocks within `reach` pixels of a saturated pixel; interpolated median."""
    sat = saturated(p)
    if reach > 0:
        sat = ndimage.binary_dilation(sat, structure=np.ones((2 * reach + 1, 2 * reach + 1), bool))
    keep = ~_block_mask(sat)
    d = np.abs(haar_detail(p))[keep]
    if d.size < 64:
        d = np.abs(haar_detail(p)).ravel()
    return (grouped_median(d, _grid_of(p)) if interp else float(np.median(d))) / 0.6745


def haar_unclipped_mean(p, reach=1, window=4, t=2.0, rounds=2):
    """Also leaves out blocks whose local mean lies within t sigma of a saturated value."""
    sigma = haar_unclipped(p, reach)
    lo, hi = p.min(), p.max()
    sat = ndimage.binary_dilation(saturated(p), structure=np.ones((2 * reach + 1,) * 2, bool))
    sat_blocks = _block_mask(sat)
    has_lo, has_hi = np.mean(p <= lo) > 1e-3, np.mean(p >= hi) > 1e-3
    a, b, c, e = _blocks(p)
    mean = ndimage.uniform_filter((a + b + c + e) / 4.0, window, mode="nearest")
    d = np.abs(haar_detail(p))
    for _ in range(rounds):
        near = np.zeros_like(sat_blocks)
        if has_lo:
            near |= mean - lo < t * sigma
        if has_hi:
            near |= hi - mean < t * sigma
        keep = ~(sat_blocks | near)
        if keep.sum() < 64:
            break
        sigma = grouped_median(d[keep], _grid_of(p)) / 0.6745
    return sigma


def pca(p, size=7, stride=2, exclude_saturated=True):
    """Chen, Zhu and Heng (ICCV 2015): the noise variance is the mean of the smallest eigenvalues of
    the patches' covariance, taken over the longest tail whose mean equals its median."""
    from numpy.lib.stride_tricks import sliding_window_view

    w = sliding_window_view(p, (size, size))[::stride, ::stride]
    x = w.reshape(-1, size * size)
    if exclude_saturated:
        sat = sliding_window_view(saturated(p), (size, size))[::stride, ::stride].reshape(-1, size * size)
        ok = ~sat.any(axis=1)
        if ok.sum() > 4 * size * size:
            x = x[ok]
    x = x - x.mean(axis=0)
    ev = np.sort(np.linalg.eigvalsh(x.T @ x / x.shape[0]))[::-1]
    for i in range(ev.size):
        tail = ev[i:]
        tau = tail.mean()
        if np.sum(tail > tau) >= np.sum(tail < tau):
            return float(np.sqrt(max(tau, 0.0)))
    return float(np.sqrt(max(ev[-1], 0.0)))


def haar_bands(p):
    """The three finest Haar details of each 2 x 2 block (orthonormal): along rows, columns, diagonal."""
    a, b, c, e = _blocks(p)
    return (a - b + c - e) / 2.0, (a + b - c - e) / 2.0, (a - b - c + e) / 2.0


def haar_weak(p, window=4, quantile=0.99, rounds=4, reach=1):
    """The diagonal detail over the blocks whose neighbourhood is flat: blocks far from saturated pixels
    whose horizontal and vertical detail energy over window x window blocks is what noise of the
    current estimate would give (below its `quantile`). In noise alone the diagonal detail is
    independent of the other two, so the choice of blocks does not bias it."""
    from scipy.stats import chi2

    lh, hl, hh = haar_bands(p)
    sat = ndimage.binary_dilation(saturated(p), structure=np.ones((2 * reach + 1,) * 2, bool))
    ok = ~_block_mask(sat)
    if ok.sum() < 64:
        ok = np.ones_like(ok)
    energy = ndimage.uniform_filter(lh * lh + hl * hl, window, mode="reflect")  # mean of 2 w^2 squares
    dof = 2 * window * window
    limit = chi2.ppf(quantile, dof) / dof
    grid = _grid_of(p)
    d = np.abs(hh)
    sigma = grouped_median(d[ok], grid) / 0.6745
    for _ in range(rounds):
        keep = ok & (energy <= limit * max(sigma, 0.5) ** 2)
        if keep.sum() < 64:
            break
        sigma = grouped_median(d[keep], grid) / 0.6745
    return sigma


def haar_weak_clip(p, window=4, quantile=0.99, rounds=4, reach=1, near=2.0, least=0.02):
    """haar_weak, also leaving out blocks whose local mean lies within `near` sigma of a bound that
    pixels sit at (there the noise is partly clipped, which lowers every detail), and keeping at least
    the `least` fraction of the remaining blocks with the lowest energy."""
    from scipy.stats import chi2

    lh, hl, hh = haar_bands(p)
    lo, hi = p.min(), p.max()
    sat = ndimage.binary_dilation(saturated(p), structure=np.ones((2 * reach + 1,) * 2, bool))
    sat_blocks = _block_mask(sat)
    a, b, c, e = _blocks(p)
    mean = ndimage.uniform_filter((a + b + c + e) / 4.0, window, mode="reflect")
    energy = ndimage.uniform_filter(lh * lh + hl * hl, window, mode="reflect")
    dof = 2 * window * window
    limit = chi2.ppf(quantile, dof) / dof
    at_lo, at_hi = np.mean(p <= lo) > 1e-3, np.mean(p >= hi) > 1e-3
    grid = _grid_of(p)
    d = np.abs(hh)
    ok = ~sat_blocks
    if ok.sum() < 64:
        ok = np.ones_like(ok)
    sigma = grouped_median(d[ok], grid) / 0.6745
    for _ in range(rounds):
        usable = ok.copy()
        if at_lo:
            usable &= mean - lo >= near * sigma
        if at_hi:
            usable &= hi - mean >= near * sigma
        if usable.sum() < 64:
            usable = ok
        e_use = energy[usable]
        floor = np.quantile(e_use, least)
        keep = usable & ((energy <= limit * max(sigma, 0.5) ** 2) | (energy <= floor))
        sigma = grouped_median(d[keep], grid) / 0.6745
    return sigma


CANDIDATES = {
    "haar": haar,
    "haar, interpolated": haar_interp,
    "haar, no saturated blocks": lambda p: haar_unclipped(p, 0),
    "haar, 1 px from saturated": lambda p: haar_unclipped(p, 1),
    "haar, 2 px from saturated": lambda p: haar_unclipped(p, 2),
    "haar, 4 px from saturated": lambda p: haar_unclipped(p, 4),
    "haar, 2 px, local mean 2 sigma": lambda p: haar_unclipped_mean(p, 2, 4, 2.0),
    "haar, 1 px, local mean 3 sigma": lambda p: haar_unclipped_mean(p, 1, 4, 3.0),
    "pca 7x7": pca,
    "haar, weak texture 4": haar_weak,
    "haar, weak, clip 4": haar_weak_clip,
    "haar, weak, clip 3": lambda p: haar_weak_clip(p, 3),
    "haar, weak, clip 4, near 3": lambda p: haar_weak_clip(p, 4, near=3.0),
    "haar, weak texture 3": lambda p: haar_weak(p, 3),
    "haar, weak texture 6, 0.995": lambda p: haar_weak(p, 6, 0.995),
}


def estimate(fn, img):
    """The mean over the colour channels of an image (2-D or H x W x 3)."""
    img = np.asarray(img, dtype=np.float64)
    if img.ndim == 2:
        return fn(img)
    return float(np.mean([fn(img[..., k]) for k in range(img.shape[2])]))
