"""A NaI-like test problem with its truth: a 3x3 in. NaI(Tl) response from the package's detector model
and a spectrum of three lines over a falling continuum, for the stopping rules and the coverage."""

from __future__ import annotations

import functools

import numpy as np

import tessik

# 256 bins and channels from 30 to 1500 keV; a parallel beam on the face, so
# that the estimate counts the photons that reached the crystal.
BINS = np.linspace(30.0, 1500.0, 256)
LINES = (122.0, 662.0, 1332.0)
# Bins within this many FWHM of a line belong to the line; the rest is the continuum.
LINE_HALF_WIDTH_FWHM = 1.0


@functools.lru_cache(maxsize=1)
def response() -> tessik.Response:
    return tessik.Response.detector("NaI", 7.62, 7.62, bins=BINS, resolution="nai-3x3", surroundings=0.3)


def truth() -> np.ndarray:
    """Incident photons per bin (shape only; `counts` scales them): lines in one bin each over a continuum."""
    x = 400.0 * np.exp(-BINS / 250.0) + 20.0
    for energy, height in zip(LINES, (3000.0, 8000.0, 4000.0)):
        x[int(np.argmin(np.abs(BINS - energy)))] += height
    return x


def line_mask() -> np.ndarray:
    """True for the bins near a line; ~line_mask() is the continuum."""
    from tessik.detector.resolution import preset

    law = preset("nai-3x3")
    mask = np.zeros(BINS.size, bool)
    for energy in LINES:
        mask |= np.abs(BINS - energy) <= LINE_HALF_WIDTH_FWHM * float(law.fwhm(np.array([energy]))[0])
    return mask


def scaled_truth(total: float) -> np.ndarray:
    """The truth scaled so that its refolded spectrum holds `total` expected counts."""
    x = truth()
    return x * (total / response().fold(x).sum())


def counts(total: float, realisations: int, seed: int = 0) -> np.ndarray:
    """Poisson realisations (realisations, m) of the refolded truth with `total` expected counts."""
    mean = response().fold(scaled_truth(total))
    return np.random.default_rng(seed).poisson(mean, size=(realisations, mean.size)).astype(np.float64)
