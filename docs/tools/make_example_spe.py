"""Writes src/tessik/data/co60_cs137_nai.spe, the example spectrum the package ships.

A 600 s measurement of a Cs-137 and a Co-60 check source on a 3"x3" NaI(Tl)
detector, 1024 channels of 2.93 keV, as an ORTEC-style IAEA SPE file.  The
detector model is simple but has the parts a real NaI spectrum shows, so that
unfolding it with a Gaussian response alone shows what such a response leaves
out:

- each line deposits its full energy with the photofraction
  P(E) = min(1, 0.9 (E/100 keV)^-0.28) (0.53 at 662 keV, 0.44 at 1332 keV,
  near the peak-to-total ratios published for 3"x3" NaI), and otherwise a
  Klein-Nishina Compton continuum up to the Compton edge, a plateau of
  multiple scattering between the edge and the line (10 % of the Compton
  part), and a backscatter peak at E - E_edge (3 % of all events);
- Cs-137 also gives the Ba K x-rays at 32 keV, and the room its K-40 line at
  1461 keV and a falling continuum;
- the resolution is FWHM^2 = 20 + 2.8 E + 0.0008 E^2 (keV^2): 7.3 % at
  662 keV, 5.4 % at 1332 keV;
- channel c holds energies (c - 1/2 ... c + 1/2) * 2.93 keV - 2.4 keV, and a
  discriminator removes everything below 15 keV.

The counts are Poisson draws of the expected counts (seed 60137).  Run from
the repository root: python docs/tools/make_example_spe.py
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

OUTPUT = Path(__file__).resolve().parents[2] / "src" / "tessik" / "data" / "co60_cs137_nai.spe"
CHANNELS = 1024
OFFSET, GAIN = -2.4, 2.93            # keV, keV per channel
FWHM = (20.0, 2.8, 0.0008)           # FWHM^2 = a + b E + c E^2, keV^2
LIVE_TIME, REAL_TIME = 600, 612      # s
THRESHOLD = 15.0                     # keV
ELECTRON = 510.99895                 # keV
# (line energy in keV, events that deposit energy in the crystal)
LINES = ((32.19, 3.0e4), (661.657, 4.0e5), (1173.228, 2.2e5), (1332.492, 2.0e5), (1460.82, 6.0e3))
BACKGROUND = 1.2e5                   # events of the room's continuum
SEED = 60137


def photofraction(energy):
    return min(1.0, 0.9 * (energy / 100.0) ** -0.28)


def deposited(energy, grid, step):
    """The energy deposited by one photon of `energy`, as a density on `grid` (integral 1)."""
    density = np.zeros_like(grid)
    peak = photofraction(energy)
    if peak >= 1.0:
        density[np.argmin(abs(grid - energy))] = 1.0 / step
        return density
    alpha = energy / ELECTRON
    edge = energy * 2 * alpha / (1 + 2 * alpha)
    # Klein-Nishina: the recoil electron's kinetic energy T = s E, 0 <= T <= edge.
    s = np.clip(grid / energy, 0.0, edge / energy)
    compton = np.where(grid <= edge, 2 + s * s / (alpha * alpha * (1 - s) ** 2) + s / (1 - s) * (s - 2 / alpha),
                       0.0)
    plateau = np.where((grid > edge) & (grid < energy), (energy - grid) / (energy - edge), 0.0)
    backscatter = np.exp(-0.5 * ((grid - (energy - edge)) / 8.0) ** 2)
    rest = 1.0 - peak - 0.03
    for part, weight in ((compton, 0.9 * rest), (plateau, 0.1 * rest), (backscatter, 0.03)):
        density += weight * part / (part.sum() * step)
    density[np.argmin(abs(grid - energy))] += peak / step
    return density


def expected_counts():
    """The expected counts per channel (float64, 1024)."""
    step = 0.5
    grid = np.arange(step / 2, 3200.0, step)
    events = np.zeros_like(grid)
    for energy, n in LINES:
        events += n * deposited(energy, grid, step) * step
    room = np.exp(-grid / 180.0) + 0.02 * np.exp(-grid / 1200.0)
    events += BACKGROUND * room / room.sum()
    edges = OFFSET + GAIN * (np.arange(CHANNELS + 1) - 0.5)
    a, b, c = FWHM
    sigma = np.sqrt(a + b * grid + c * grid * grid) / (2 * math.sqrt(2 * math.log(2)))
    erf = np.vectorize(math.erf)
    counts = np.zeros(CHANNELS)
    for e, w, s in zip(grid, events, sigma):
        lo, hi = np.searchsorted(edges, (e - 6 * s, e + 6 * s))
        lo, hi = max(lo - 1, 0), min(hi + 1, CHANNELS + 1)
        cdf = 0.5 * (1 + erf((edges[lo:hi] - e) / (s * math.sqrt(2))))
        counts[lo:hi - 1] += w * np.diff(cdf)
    centres = OFFSET + GAIN * np.arange(CHANNELS)
    counts[centres < THRESHOLD] = 0.0
    return counts


def spe_text(counts) -> str:
    lines = ["$SPEC_ID:", "Cs-137 + Co-60 check sources, NaI(Tl) 3x3, 25 cm",
             "$SPEC_REM:", "DET# 1", "DETDESC# NaI 3x3 MCA 1024", "Simulated for the tessik documentation",
             "$DATE_MEA:", "12/18/2026 09:14:02", "$MEAS_TIM:", f"{LIVE_TIME} {REAL_TIME}",
             "$DATA:", f"0 {CHANNELS - 1}"]
    lines += [f"{int(c):>8}" for c in counts]
    lines += ["$ROI:", "0", "$PRESETS:", "Live Time", f"{LIVE_TIME}", "0",
              "$ENER_FIT:", f"{OFFSET:.6f} {GAIN:.6f}",
              "$MCA_CAL:", "2", f"{OFFSET:.6E} {GAIN:.6E} keV"]
    return "\r\n".join(lines) + "\r\n"


def main():
    counts = np.random.default_rng(SEED).poisson(expected_counts())
    OUTPUT.write_bytes(spe_text(counts).encode("ascii"))
    print(f"{OUTPUT}: {counts.sum()} counts in {CHANNELS} channels")


if __name__ == "__main__":
    main()
