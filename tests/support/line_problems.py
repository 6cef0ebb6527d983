"""Monte Carlo problems of known line photons, for tessik.lines.

Two detectors: NaI-like (the package's 3x3 in. NaI model, a parallel beam, lead around it, 256 bins
and channels from 30 to 1500 keV: every line has its Compton continuum, escapes and backscatter)
and HPGe-like (a Gaussian response of a coaxial germanium detector's resolution, 1024 bins).  The
incident continuum is a falling exponential with a step down at STEP_AT keV (scattered photons of
a source whose strongest line lies there, say): no sum of the fit's hats, whose knots lie on a grid
of their own.  Three cases: isolated lines, a doublet 1.5 FWHM apart, and a weak line whose peak is
0.05 of the continuum under it.  The lines' rows are the detector model's or the Gaussian's at
exactly their energies, built here independently of tessik.lines (from DetectorModel itself and
from the Gaussian's formula).
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass

import numpy as np

import tessik
from tessik.detector.model import DetectorModel
from tessik.detector.resolution import preset

NAI_BINS = np.linspace(30.0, 1500.0, 256)
HPGE_BINS = np.linspace(30.0, 1500.0, 1024)
HPGE_FWHM = (1.0, 0.002, 1e-6)
STEP_AT = 1000.0
STEP = 0.3            # the continuum below STEP_AT is 1 + STEP times the exponential's
DECAY_KEV = 400.0
ISOLATED = ((122.0, 3.0), (662.0, 8.0), (1332.0, 4.0))    # energy, relative photons
LEVELS = (1e4, 1e5, 1e7)
CASES = ("isolated", "doublet", "weak")
# Goals for every line.
BIAS_GOAL = 0.3
COVERAGE_GOAL = (0.62, 0.74)


def nai_fwhm(energy):
    return preset("nai-3x3").fwhm(np.asarray(energy, dtype=np.float64))


def hpge_fwhm(energy):
    a, b, c = HPGE_FWHM
    e = np.asarray(energy, dtype=np.float64)
    return np.sqrt(a + b * e + c * e * e)


@functools.lru_cache(maxsize=1)
def nai_response() -> tessik.Response:
    # Photons only: the tables of docs/line-intensities.md were drawn on this response.
    return tessik.Response.detector("NaI", 7.62, 7.62, bins=NAI_BINS, resolution="nai-3x3", surroundings=0.3,
                                     electrons=False)


@functools.lru_cache(maxsize=1)
def hpge_response() -> tessik.Response:
    return tessik.Response.gaussian(HPGE_BINS, fwhm=HPGE_FWHM)


def nai_rows(energies) -> np.ndarray:
    model = DetectorModel("NaI", 7.62, 7.62, surroundings=0.3, electrons=False)
    e = np.asarray(energies, dtype=np.float64)
    order = np.argsort(e)
    rows = np.vstack(list(model.response_rows(e[order], NAI_BINS, preset("nai-3x3"))))
    out = np.empty_like(rows)
    out[order] = rows
    return out


def hpge_rows(energies) -> np.ndarray:
    """Response.gaussian's rows: the Gaussian sampled at the channels within 5 sigma, summed to 1."""
    out = np.zeros((len(energies), HPGE_BINS.size))
    for i, e in enumerate(energies):
        sigma = float(hpge_fwhm(e)) / (2.0 * math.sqrt(2.0 * math.log(2.0)))
        inside = np.abs(HPGE_BINS - e) <= 5.0 * sigma
        w = np.exp(-0.5 * ((HPGE_BINS[inside] - e) / sigma) ** 2)
        out[i, inside] = w / w.sum()
    return out


@dataclass(frozen=True)
class Problem:
    name: str
    response: object       # () -> Response
    rows: object           # energies -> (L, m) rows of one photon each
    fwhm: object

    def continuum(self) -> np.ndarray:
        bins = self.response().bin_energies
        return np.exp(-bins / DECAY_KEV) * (1.0 + STEP * (bins < STEP_AT))

    def case(self, case: str):
        """(energies, relative photons) of a case, and the continuum's folded mean per unit."""
        response = self.response()
        folded = response.fold(self.continuum())
        if case == "isolated":
            energies = np.array([e for e, _ in ISOLATED])
            share = np.array([s for _, s in ISOLATED])
            # The lines hold as many counts as the continuum.
            rows = self.rows(energies)
            share = share * folded.sum() / (share @ rows).sum()
        elif case == "doublet":
            first = 662.0
            energies = np.array([first, first + 1.5 * float(self.fwhm(first))])
            rows = self.rows(energies)
            share = np.full(2, 0.5 * folded.sum() / rows.sum(axis=1).mean())
        elif case == "weak":
            energies = np.array([662.0])
            rows = self.rows(energies)
            top = int(np.argmax(rows[0]))
            share = np.array([0.05 * folded[top] / rows[0, top]])
        else:
            raise ValueError(case)
        return energies, share, rows, folded

    def mean(self, case: str, total: float):
        """The line energies, their true photons, and the mean counts with `total` expected counts."""
        energies, share, rows, folded = self.case(case)
        mean = folded + share @ rows
        scale = total / mean.sum()
        return energies, share * scale, mean * scale


PROBLEMS = {"nai": Problem("nai", nai_response, nai_rows, nai_fwhm),
            "hpge": Problem("hpge", hpge_response, hpge_rows, hpge_fwhm)}


@dataclass(frozen=True)
class Row:
    problem: str
    case: str
    total: float
    energy: float
    photons: float          # the truth
    median_bias: float      # median of (fitted - truth) / stat_std
    coverage: float         # fraction of |fitted - truth| <= stat_std
    spread: float           # Monte Carlo std of the fitted photons / median stat_std
    below_limit: float      # fraction of realisations with the status "below detection limit"

    def meets_goals(self) -> bool:
        return abs(self.median_bias) <= BIAS_GOAL and COVERAGE_GOAL[0] <= self.coverage <= COVERAGE_GOAL[1]

    def line(self) -> str:
        return (f"| {self.problem} | {self.case} | {self.total:.0e} | {self.energy:.1f} | {self.photons:.4g} | "
                f"{self.median_bias:+.2f} | {100 * self.coverage:.1f} | {self.spread:.2f} | "
                f"{100 * self.below_limit:.0f} |")


def run(problem: str, case: str, total: float, realisations: int, seed: int):
    """The fit of `realisations` Poisson draws: one Row per line."""
    import warnings

    from tessik.warnings import MissingResponseUncertaintyWarning

    p = PROBLEMS[problem]
    energies, truth, mean = p.mean(case, total)
    response = p.response()
    rng = np.random.default_rng([seed, LEVELS.index(total) if total in LEVELS else 9, CASES.index(case)])
    fitted = np.empty((realisations, energies.size))
    std = np.empty_like(fitted)
    below = np.zeros_like(fitted)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", MissingResponseUncertaintyWarning)
        for r in range(realisations):
            fit = tessik.lines(rng.poisson(mean).astype(np.float64), response, energies)
            fitted[r], std[r] = fit.photons, fit.stat_std
            below[r] = [s == "below detection limit" for s in fit.status]
    z = (fitted - truth) / std
    return [Row(problem, case, total, float(energies[i]), float(truth[i]), float(np.median(z[:, i])),
                float(np.mean(np.abs(z[:, i]) <= 1.0)), float(np.std(fitted[:, i]) / np.median(std[:, i])),
                float(below[:, i].mean())) for i in range(energies.size)]


HEADER = ("| detector | case | counts | line (keV) | true photons | median bias (σ) | ±1σ coverage (%) | "
          "spread / σ | below L_D (%) |\n|---|---|---|---|---|---|---|---|---|")


def table(realisations: int = 200, seed: int = 20261219, problems=tuple(PROBLEMS), cases=CASES, levels=LEVELS):
    rows = []
    for problem in problems:
        for case in cases:
            for total in levels:
                rows.extend(run(problem, case, total, realisations, seed))
    return rows


if __name__ == "__main__":
    import os
    import sys
    import time

    began = time.perf_counter()
    load = os.getloadavg()
    realisations = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rows = table(realisations)
    print(HEADER)
    for row in rows:
        print(row.line() + ("" if row.meets_goals() else " missed"))
    print(f"{realisations} realisations, seed 20261219, {time.perf_counter() - began:.0f} s, load average "
          f"{load[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the end")
