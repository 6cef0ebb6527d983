"""Test problems with their truth, for the stopping rules and the coverage.

The NaI problem: a 3x3 in. NaI(Tl) response from the package's detector model and a spectrum of
three lines over a falling continuum, each line in one bin.  Two more guard the rules' measurements
against being tuned to that one problem: the same response with lines as wide as the detector's
resolution ("nai-broad"), and a Gaussian response of an HPGe-like resolution with lines in one bin
each ("hpge").  The module's functions are those of the NaI problem; `PROBLEMS` holds all three.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass

import numpy as np

import tessik

# 256 bins and channels from 30 to 1500 keV; a parallel beam on the face, so
# that the estimate counts the photons that reached the crystal.
BINS = np.linspace(30.0, 1500.0, 256)
LINES = (122.0, 662.0, 1332.0)
HEIGHTS = (3000.0, 8000.0, 4000.0)
# Bins within this many FWHM of a line belong to the line; the rest is the continuum.
LINE_HALF_WIDTH_FWHM = 1.0
# The HPGe-like problem: 1024 bins over the same range (1.44 keV each) and
# FWHM = sqrt(1 + 0.002 E + 1e-6 E^2) keV, 1.1 keV at 122 and 2.3 keV at 1332,
# close to a coaxial germanium detector's data sheet.
HPGE_BINS = np.linspace(30.0, 1500.0, 1024)
HPGE_FWHM = (1.0, 0.002, 1e-6)


@functools.lru_cache(maxsize=1)
def _nai_response() -> tessik.Response:
    return tessik.Response.detector("NaI", 7.62, 7.62, bins=BINS, resolution="nai-3x3", surroundings=0.3)


def _nai_fwhm(energies):
    from tessik.detector.resolution import preset

    return preset("nai-3x3").fwhm(np.asarray(energies, dtype=np.float64))


@functools.lru_cache(maxsize=1)
def _hpge_response() -> tessik.Response:
    return tessik.Response.gaussian(HPGE_BINS, fwhm=HPGE_FWHM)


def _hpge_fwhm(energies):
    a, b, c = HPGE_FWHM
    e = np.asarray(energies, dtype=np.float64)
    return np.sqrt(a + b * e + c * e * e)


@dataclass(frozen=True)
class Problem:
    """A response, a truth of lines over a continuum, and which bins are the lines'."""

    name: str
    bins: np.ndarray
    make_response: object      # () -> tessik.Response
    fwhm: object               # energies -> the detector's FWHM there
    line_width: float = 0.0    # the lines' own FWHM in units of the detector's; 0: one bin each

    def response(self) -> tessik.Response:
        return self.make_response()

    def truth(self) -> np.ndarray:
        """Incident photons per bin (shape only; `counts` scales them)."""
        x = 400.0 * np.exp(-self.bins / 250.0) + 20.0
        for energy, height in zip(LINES, HEIGHTS):
            if self.line_width > 0:
                sigma = self.line_width * float(self.fwhm([energy])[0]) / (2.0 * np.sqrt(2.0 * np.log(2.0)))
                shape = np.exp(-0.5 * ((self.bins - energy) / sigma) ** 2)
                x += height * shape / shape.sum()
            else:
                x[int(np.argmin(np.abs(self.bins - energy)))] += height
        return x

    def line_masks(self) -> list[np.ndarray]:
        """Per line, True for its bins: within LINE_HALF_WIDTH_FWHM of the detector's FWHM (or of the
        line's own width, where that is wider)."""
        masks = []
        for energy in LINES:
            width = float(self.fwhm([energy])[0]) * max(1.0, self.line_width)
            masks.append(np.abs(self.bins - energy) <= LINE_HALF_WIDTH_FWHM * width)
        return masks

    def line_mask(self) -> np.ndarray:
        """True for the bins near a line; ~line_mask() is the continuum."""
        return np.logical_or.reduce(self.line_masks())

    def scaled_truth(self, total: float) -> np.ndarray:
        """The truth scaled so that its refolded spectrum holds `total` expected counts."""
        x = self.truth()
        return x * (total / self.response().fold(x).sum())

    def counts(self, total: float, realisations: int, seed: int = 0) -> np.ndarray:
        """Poisson realisations (realisations, m) of the refolded truth with `total` expected counts."""
        mean = self.response().fold(self.scaled_truth(total))
        return np.random.default_rng(seed).poisson(mean, size=(realisations, mean.size)).astype(np.float64)


PROBLEMS = {
    "nai": Problem("nai", BINS, _nai_response, _nai_fwhm),
    "nai-broad": Problem("nai-broad", BINS, _nai_response, _nai_fwhm, line_width=1.0),
    "hpge": Problem("hpge", HPGE_BINS, _hpge_response, _hpge_fwhm),
}
_NAI = PROBLEMS["nai"]


def response() -> tessik.Response:
    return _NAI.response()


def truth() -> np.ndarray:
    return _NAI.truth()


def line_mask() -> np.ndarray:
    return _NAI.line_mask()


def scaled_truth(total: float) -> np.ndarray:
    return _NAI.scaled_truth(total)


def counts(total: float, realisations: int, seed: int = 0) -> np.ndarray:
    return _NAI.counts(total, realisations, seed)
