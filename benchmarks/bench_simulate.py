"""Photons per second of the reference simulation (tessik.detector.simulate), per core and on
every core.

S1  a 3x3 in. NaI(Tl) in its typical housing, electrons on: a beam on the face (every photon
    followed), and an on-axis point source at 10 cm (most photons miss and cost only their
    direction), at 662 and 1332 keV; on 1 thread and on every CPU this process may use, with
    the speed-up.  The machine is shared: the load average is printed before and after, and
    only ratios from one run compare.
Run with `make bench` or `python benchmarks/bench_simulate.py [--photons N]`.
"""

from __future__ import annotations

import argparse
import os
import time

from tessik.detector import simulate as sim


def load() -> str:
    return "/".join(f"{v:.1f}" for v in os.getloadavg())


def rate(energy, photons, distance, threads):
    sim.deposits("NaI", 7.62, 7.62, energy, 1000, distance=distance, threads=threads)   # tables built
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        sim.deposits("NaI", 7.62, 7.62, energy, photons, distance=distance, seed=1, threads=threads)
        best = min(best, time.perf_counter() - started)
    return photons / best


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--photons", type=int, default=1_000_000)
    args = p.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"S1 reference simulation, 3x3 in. NaI(Tl), typical housing, electrons on; load {load()}, "
          f"{cores} cores")
    print(f"| source | E (keV) | photons/s, 1 thread | photons/s, {cores} threads | speed-up |")
    print("|---|---|---|---|---|")
    for label, distance, scale in (("beam on the face", None, 1), ("point source at 10 cm", 10.0, 10)):
        for energy in (661.657, 1332.492):
            one = rate(energy, args.photons * scale // 4, distance, 1)
            every = rate(energy, args.photons * scale, distance, 0)
            print(f"| {label} | {energy:g} | {one:.3g} | {every:.3g} | {every / one:.1f} |")
    print(f"load after: {load()}")


if __name__ == "__main__":
    main()
