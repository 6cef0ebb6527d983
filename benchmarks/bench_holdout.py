"""H1: the default command line's hold-out rule against the fixed passes it chooses, in one run.

`tessik-unfold FILE --crystal nai-3x3` unfolds with stop.holdout (p 0.8, 5
splits, seed 0, at most 1000 passes) on the analytic 3x3 in. NaI response with
a bin at every channel's energy.  Here the response is built once per size as
the command line builds it (tessik.cli.resolution.crystal_response), a NaI-like
spectrum (a falling continuum and the lines of Cs-137, Co-60 and K-40 on a
0-3000 keV axis, Poisson-sampled, seed 0) is folded through it, and

- "hold-out" is tessik.unfold with the command line's rule,
- "fixed" is tessik.unfold for the passes the rule chose (the command line's
  ``-n <chosen passes>``),
- "rule" is their difference: what choosing the passes costs,
- "passes run" is how many passes of its splits the rule ran before its end
  (stop.HOLDOUT_BEYOND_*), of at most 1000.

D1, beside it: Response.detector's build of those responses (as the command
line builds them), in ms per row; goal: 4096 channels in under 2 s.

Goals: at 4096 channels the rule costs at most 2x the fixed passes, read two
ways: against the fixed command line (the response's build and the fixed
unfolding, what `-n <chosen passes>` costs) and against the fixed unfolding
alone; at 1024 channels the whole hold-out run takes under 3 s once the
response is built.

The machine is shared: the load average is printed before and after, and
only ratios from one run compare.  Run with `make bench`, or
`python benchmarks/bench_holdout.py [--sizes 1024,4096] [--repeats R] [--responses DIR]`
(--responses keeps the built responses in DIR and reads them back next time).
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import time
import warnings
from pathlib import Path

import numpy as np

import tessik
from tessik.cli.resolution import crystal_response
from tessik.holdout import holdout_passes
from tessik.options import UnfoldOptions
from tessik.runner import Runner

CAP = 1000          # the command line's most passes when a rule decides
LINES = ((662.0, 3.0e4), (1173.0, 1.2e4), (1332.0, 1.1e4), (1461.0, 4.0e3))


def median_time(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        began = time.perf_counter()
        fn()
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def load() -> str:
    return " ".join(f"{a:.2f}" for a in os.getloadavg())


def response(m: int, keep: Path | None):
    axis = (np.arange(m) + 0.5) * (3000.0 / m)
    path = None if keep is None else keep / f"nai-3x3-{m}.npz"
    began = time.perf_counter()
    if path is not None and path.exists():
        r = tessik.Response.load(path)
        built = None
    else:
        r = crystal_response("nai-3x3", axis, Path("bench")).response
        built = time.perf_counter() - began
        if path is not None:
            keep.mkdir(parents=True, exist_ok=True)
            r.save(path)
    return axis, r, built


def counts(axis, r, seed=0):
    truth = 2000.0 * np.exp(-axis / 600.0) * (3000.0 / axis.size)
    for line, height in LINES:
        truth[np.argmin(np.abs(axis - line))] += height
    return np.random.default_rng(seed).poisson(r.fold(truth)).astype(np.float64)


def passes_run(r, y, rule):
    """The passes the hold-out ran on y before it ended (untimed: a run of its own)."""
    run = Runner(r, np.array(r.efficiency), UnfoldOptions(iterations=CAP, stop=rule))
    curves = []
    holdout_passes(run, y[None, :], np.ones((1, r.n_bins)), rule, CAP, curves=curves)
    return len(curves)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1024,4096")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--responses", type=Path, default=None)
    args = parser.parse_args(argv)
    print(f"# H1, load before: {load()}; "
          f"{len(os.sched_getaffinity(0))} usable cores")
    print("| channels | response build, s | hold-out run, s | chosen passes | passes run | fixed run, s | rule, s | "
          "rule / fixed run | rule / fixed command | goal |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    builds = []
    for m in (int(s) for s in args.sizes.split(",")):
        axis, r, built = response(m, args.responses)
        if built is not None:
            builds.append((m, built))
        y = counts(axis, r)
        rule = tessik.stop.holdout(seed=0)
        chosen = []

        def holdout():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                chosen.append(tessik.unfold(y, r, iterations=CAP, stop=rule).passes)

        t_hold = median_time(holdout, args.repeats)
        passes = chosen[-1]

        def fixed():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                tessik.unfold(y, r, iterations=passes)

        t_fixed = median_time(fixed, args.repeats)
        spent = t_hold - t_fixed
        ran = passes_run(r, y, rule)
        command = t_fixed + (built if built is not None else math.nan)
        if m >= 4096:
            goal = (f"rule <= 2x fixed command: {'met' if spent <= 2.0 * command else 'missed'}, "
                    f"<= 2x fixed run: {'met' if spent <= 2.0 * t_fixed else 'missed'}")
        else:
            goal = f"hold-out run < 3 s: {'met' if t_hold < 3.0 else 'missed'}"
        build = "(read back)" if built is None else f"{built:.1f}"
        print(f"| {m} | {build} | {t_hold:.3f} | {passes} | {ran} | {t_fixed:.3f} | {spent:.3f} | "
              f"{spent / t_fixed:.2f} | {spent / command:.2f} | {goal} |", flush=True)
    if builds:
        print("\n| D1: channels | Response.detector, s | ms per row | goal |")
        print("|---|---|---|---|")
        for m, built in builds:
            goal = f"4096 channels < 2 s: {'met' if built < 2.0 else 'missed'}" if m == 4096 else ""
            print(f"| {m} | {built:.1f} | {1e3 * built / m:.2f} | {goal} |")
    print(f"# load after: {load()}")


if __name__ == "__main__":
    main()
