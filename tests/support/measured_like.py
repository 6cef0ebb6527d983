"""Spectra as an analyser writes them, made with the package's own models: the counts below its
discriminator zero, a cut-off rise above it, and (when asked) an overflow last channel.

- nai_spectrum: a 3x3 in. NaI(Tl) crystal (the nai-3x3 preset's model, `--crystal nai-3x3`) seeing
  Cs-137 and K-40 over a falling continuum of scattered photons, 1024 channels;
- hpge_spectrum: an HPGe-like Gaussian resolution (`--fwhm`) with Eu-152's strongest lines over a
  continuum, 8192 channels (or any number given).

Both are Poisson draws of the model, written as IAEA SPE files with their calibration.
"""

import functools
from dataclasses import dataclass

import numpy as np

import tessik
from support.spectrum_files import spe_bytes
from tessik.detector.resolution import ResolutionLaw

# The discriminator: these many zero channels, then a rise over the next ones by these factors.
ZEROS = 8
RISE = (0.08, 0.25, 0.55, 0.85)
NAI_CALIBRATION = (-2.4, 2.93)          # keV: offset, gain, as the shipped NaI example
HPGE_FWHM = (0.81, 0.0019, 0.0)         # FWHM^2 = a + b*E + c*E^2, keV: 1.0 keV at 122, 1.8 keV at 1332
NAI_LINES = ((661.657, 1.0), (1460.82, 0.3))
EU152_LINES = ((121.78, 0.2853), (244.70, 0.0755), (344.28, 0.2659), (778.90, 0.1293), (964.08, 0.1451),
               (1085.84, 0.1011), (1112.08, 0.1367), (1408.01, 0.2087))


@dataclass(frozen=True)
class Measured:
    counts: np.ndarray          # (m,) the counts as the file holds them
    energy: np.ndarray          # (m,) E(c) of the calibration
    calibration: tuple          # (offset, gain) in keV
    first: int                  # the first channel above the discriminator's rise
    photons: np.ndarray         # (m,) the mean photons of the model at each channel's energy E(c)

    def spe(self, *, title="generated spectrum") -> bytes:
        return spe_bytes(self.counts, mca_cal=(*self.calibration, "keV"), title=title)


def _with_threshold(mean: np.ndarray, rng, overflow: float | None) -> np.ndarray:
    mean = mean.copy()
    mean[:ZEROS] = 0.0
    mean[ZEROS:ZEROS + len(RISE)] *= RISE
    counts = rng.poisson(mean).astype(np.float64)
    if overflow is not None:
        counts[-1] = overflow
    return counts


def _source(bins: np.ndarray, lines, continuum: float) -> np.ndarray:
    """Photons per bin: each line in the bin nearest it, over a continuum falling with energy."""
    x = continuum * np.exp(-bins / 300.0)
    for energy, weight in lines:
        x[int(np.argmin(np.abs(bins - energy)))] += weight
    return x


@functools.lru_cache(maxsize=1)
def _nai_response(axis: tuple):
    # Seconds to build: once for every spectrum of a test run.
    axis = np.asarray(axis)
    return tessik.Response.detector("NaI", 7.62, 7.62, bins=axis, channels=axis, resolution="nai-3x3")


def nai_spectrum(total: float, *, seed: int, overflow: float | None = None) -> Measured:
    channels = np.arange(1024, dtype=np.float64)
    energy = NAI_CALIBRATION[0] + NAI_CALIBRATION[1] * channels
    axis = energy[energy > 10.0]
    response = _nai_response(tuple(axis.tolist()))
    source = _source(axis, NAI_LINES, 0.01)
    folded = response.fold(source)
    mean, photons = np.zeros(channels.size), np.zeros(channels.size)
    mean[energy > 10.0] = folded * (total / np.sum(folded))
    photons[energy > 10.0] = source * (total / np.sum(folded))
    return Measured(_with_threshold(mean, np.random.default_rng(seed), overflow), energy, NAI_CALIBRATION,
                    ZEROS + len(RISE), photons)


def hpge_spectrum(total: float, *, seed: int, channels: int = 8192, overflow: float | None = None) -> Measured:
    gain = 3000.0 / channels
    calibration = (0.2, gain)
    energy = calibration[0] + gain * np.arange(channels, dtype=np.float64)
    # The response tessik-unfold --fwhm builds on an SPE file's channels: each channel the Gaussian's
    # integral over its extent E(c)..E(c+1).
    edges = calibration[0] + gain * np.arange(channels + 1, dtype=np.float64)
    sigma = ResolutionLaw.quadratic(*HPGE_FWHM).sigma(energy)
    response = tessik.Response.gaussian(energy, sigma=np.asarray(sigma, dtype=np.float64), edges=edges)
    source = _source(energy, EU152_LINES, 0.002 * gain)
    folded = response.fold(source)
    mean = folded * (total / np.sum(folded))
    return Measured(_with_threshold(mean, np.random.default_rng(seed), overflow), energy, calibration,
                    ZEROS + len(RISE), source * (total / np.sum(folded)))
