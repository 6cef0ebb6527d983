"""D1: Response.detector, the analytic detector model's response, in milliseconds per row.

The 3x3 in. NaI(Tl) at 25 cm (electrons on, no housing), incident energies 30 to 3000 keV:

- 256 bins on 1024 and on 4096 channels, one thread: ms per row (a row is one incident
  energy: its breakdown, then the fold of its lines and of its fine cells into the channels);
- 4096 bins on 4096 channels with every core this process may use; goal under 2 s;
- 1024 bins on 16384 channels, every core; goal under 5 s within build.RESPONSE_BYTES_MAX
  (the bound and the size the response's arrays take are printed beside it).

The machine is shared: the load average is printed before and after, and only figures from one
run compare.  Run with `make bench`, or `python benchmarks/bench_detector.py [--repeats R] [--quick]`
(--quick leaves out the two goal rows, about a minute at load 15).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tessik  # noqa: E402
from bench import median_time  # noqa: E402
from tessik.detector import build  # noqa: E402


def detector(n_bins: int, n_channels: int, threads: int):
    return tessik.Response.detector("NaI", 7.62, 7.62, bins=np.linspace(30.0, 3000.0, n_bins),
                                    channels=np.linspace(5.0, 3000.0, n_channels), resolution="nai-3x3",
                                    distance=25.0, threads=threads)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"D1 Response.detector (NaI 3x3 in., 25 cm); {cores} cores; load average {os.getloadavg()[0]:.1f}")
    print(f"{'bins x channels':>18} {'threads':>7} {'s':>8} {'ms/row':>7}  goal")
    for m in (1024, 4096):
        t = median_time(lambda m=m: detector(256, m, 1), args.repeats)
        print(f"{f'256 x {m}':>18} {1:>7} {t:8.3f} {1e3 * t / 256:7.2f}")
    if not args.quick:
        for n, m, goal in ((4096, 4096, 2.0), (1024, 16384, 5.0)):
            t0 = time.perf_counter()
            r = detector(n, m, cores)
            t = time.perf_counter() - t0
            size = r.values.nbytes + r.indices.nbytes + r.offsets.nbytes
            print(f"{f'{n} x {m}':>18} {cores:>7} {t:8.3f} {1e3 * t / n:7.2f}  < {goal:g} s: "
                  f"{'met' if t < goal else 'missed'}; {size / 1e6:.0f} MB of {build.RESPONSE_BYTES_MAX / 1e6:.0f} MB")
            del r
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
