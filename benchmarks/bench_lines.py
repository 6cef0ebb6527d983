"""L1: tessik.lines against the unfolding itself, on the same spectrum.

Three problems, each a falling continuum and three lines (122, 662 and 1332 keV), Poisson-sampled
at about 1e6 counts:

- nai-256: the 3x3 in. NaI detector model, 256 bins and channels from 30 to 1500 keV;
- hpge-1024: a Gaussian response of a coaxial HPGe's resolution, 1024 bins;
- hpge-16384: the same resolution on 16384 channels from 20 to 3000 keV, as an HPGe's MCA writes
  them.

For each: `tessik.unfold` with its defaults (100 passes) and with stop.deviance(1.0), then
`tessik.lines` the first time for a response and energies (the lines' rows and the continuum's
folded hats are built and cached) and again (the fit alone, as a survey or a bootstrap calls
it).  The cost goal is lines() at most the unfolding's time: the ratio printed is lines() over
the default unfolding.  The machine is shared: the load average is printed before and after,
and only ratios from one run compare.  Run with `make bench`, or
`python benchmarks/bench_lines.py [--repeats R]`.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tessik  # noqa: E402
from bench import median_time  # noqa: E402
from tessik import line_fit  # noqa: E402

LINES = np.array([122.0, 662.0, 1332.0])
HPGE_FWHM = (1.0, 0.002, 1e-6)


def problems():
    nai = tessik.Response.detector("NaI", 7.62, 7.62, bins=np.linspace(30.0, 1500.0, 256), resolution="nai-3x3",
                                   surroundings=0.3)
    yield "nai-256", nai
    yield "hpge-1024", tessik.Response.gaussian(np.linspace(30.0, 1500.0, 1024), fwhm=HPGE_FWHM)
    yield "hpge-16384", tessik.Response.gaussian(np.linspace(20.0, 3000.0, 16384), fwhm=HPGE_FWHM)


def spectrum(response, total=1e6, seed=1):
    bins = response.bin_energies
    mean = response.fold(np.exp(-bins / 400.0) * (1.0 + 0.3 * (bins < 1000.0)))
    rows, _ = line_fit._line_rows(response, LINES)
    mean = mean + np.array([3.0, 8.0, 4.0]) * mean.sum() / rows.sum() / 5.0 @ rows
    return np.random.default_rng(seed).poisson(mean * total / mean.sum()).astype(np.float64)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    warnings.simplefilter("ignore", tessik.warnings.MissingResponseUncertaintyWarning)
    print(f"L1 tessik.lines against tessik.unfold; load average {os.getloadavg()[0]:.1f}")
    print(f"{'problem':<11} {'unfold 100':>11} {'unfold dev':>11} {'lines cold':>11} {'lines warm':>11} "
          f"{'warm/unfold':>11} {'cold/unfold':>11} {'iterations':>10}")
    for name, response in problems():
        counts = spectrum(response)
        unfold = median_time(lambda: tessik.unfold(counts, response), args.repeats)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            deviance = median_time(lambda: tessik.unfold(counts, response, iterations=20000,
                                                         stop=tessik.stop.deviance(1.0)), args.repeats)
        line_fit._CACHE.clear()
        began = time.perf_counter()
        fit = tessik.lines(counts, response, LINES)
        cold = time.perf_counter() - began
        warm = median_time(lambda: tessik.lines(counts, response, LINES), args.repeats)
        print(f"{name:<11} {unfold * 1e3:9.1f}ms {deviance * 1e3:9.1f}ms {cold * 1e3:9.1f}ms {warm * 1e3:9.1f}ms "
              f"{warm / unfold:11.2f} {cold / unfold:11.2f} {fit.iterations:10d}")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
