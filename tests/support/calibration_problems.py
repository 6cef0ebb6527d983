"""Spectra of known lines on a known calibration, made with the package's detector model, for the
energy calibration from peaks.

Each problem puts its lines' full responses (photopeak, Compton continuum, escapes) from
`Response.detector` on channels whose true calibration is E(x) = OFFSET + GAIN * x (channel c
spans x = c ... c + 1), over a falling room background, scaled to a total number of counts.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass

import numpy as np

import tessik


@dataclass(frozen=True)
class Problem:
    name: str
    material: str
    size_cm: float
    resolution: str
    channels: int
    offset: float
    gain: float
    lines: tuple        # keV
    weights: tuple      # photons of each line, relative


# Eu-152's eleven strongest lines (keV) and their emission probabilities per decay (ENSDF,
# M. J. Martin, Nuclear Data Sheets 114 (2013) 1497).
EU152 = ((121.78, 0.2853), (244.70, 0.0755), (344.28, 0.2659), (411.12, 0.02237), (443.96, 0.02827),
         (778.90, 0.1293), (867.38, 0.0423), (964.06, 0.1451), (1085.84, 0.1011), (1112.08, 0.1367),
         (1408.01, 0.2087))

PROBLEMS = {
    "nai-cs137-k40": Problem("nai-cs137-k40", "NaI", 7.62, "nai-3x3", 1024, -6.0, 2.93, (661.66, 1460.82),
                             (1.0, 0.25)),
    "nai-co60": Problem("nai-co60", "NaI", 7.62, "nai-3x3", 1024, 4.0, 2.93, (1173.23, 1332.49), (1.0, 1.0)),
    "hpge-eu152": Problem("hpge-eu152", "Ge", 6.0, "hpge-coax", 8192, 0.34, 0.183,
                          tuple(e for e, _ in EU152), tuple(p for _, p in EU152)),
}


@functools.lru_cache(maxsize=None)
def expected(name: str) -> np.ndarray:
    """The expected counts per channel of problem `name`, scaled to 1 count in total."""
    p = PROBLEMS[name]
    centres = p.offset + p.gain * (np.arange(p.channels) + 0.5)
    keep = centres > 1.0
    response = tessik.Response.detector(p.material, p.size_cm, p.size_cm, bins=np.asarray(p.lines),
                                        channels=centres[keep], resolution=p.resolution)
    mean = np.zeros(p.channels)
    mean[keep] = response.fold(np.asarray(p.weights))
    # A room background falling with energy, a fifth of the counts.
    room = np.where(keep, np.exp(-np.maximum(centres, 0.0) / 400.0), 0.0)
    mean += 0.25 * mean.sum() * room / room.sum()
    return mean / mean.sum()


def draw(name: str, total: float, rng) -> np.ndarray:
    return rng.poisson(total * expected(name)).astype(np.float64)
