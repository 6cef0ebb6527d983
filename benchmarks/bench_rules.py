"""Stopping rules on the NaI test problem: how close each rule's pass comes to the best pass in hindsight.

For each count level, Poisson realisations of the NaI problem (tests/support/nai_problem.py) are
unfolded pass by pass up to CAP passes (one engine batch, continued from the previous estimate,
which gives the same bits as one run), and the continuum MSE (bins away from the lines) and the
all-bin MSE against the truth are recorded after every pass.  Each rule's pass is then looked up
and its MSE divided by the smallest MSE of that realisation over all passes.  The table gives the
median ratio over the realisations and the median pass.

    python benchmarks/bench_rules.py [--realisations R] [--cap P]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import tessik                                   # noqa: E402
from tessik import _engine                      # noqa: E402
from support import nai_problem                 # noqa: E402

LEVELS = (1e4, 1e7)


def curves(y, truth, lines, cap):
    """MSE after every pass 1 ... cap: (continuum, all) of shape (k, cap)."""
    r = nai_problem.response()
    x = np.ones((y.shape[0], r.n_bins))
    cont = np.empty((y.shape[0], cap))
    every = np.empty((y.shape[0], cap))
    for p in range(cap):
        x = _engine.mlem(y, r.offsets, r.indices, r.values, sensitivity=np.array(r.efficiency), start=x,
                         iterations=1).estimate
        err = (x - truth) ** 2
        cont[:, p] = err[:, ~lines].mean(axis=1)
        every[:, p] = err.mean(axis=1)
    return cont, every


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--realisations", type=int, default=20)
    parser.add_argument("--cap", type=int, default=3000)
    args = parser.parse_args(argv)
    r = nai_problem.response()
    lines = nai_problem.line_mask()
    rules = {"deviance(1)": tessik.stop.deviance(1.0), "discrepancy(1)": tessik.stop.discrepancy(1.0),
             "holdout(0.5, 5 splits)": tessik.stop.holdout(0.5, 5, seed=1), "fixed 100": None}
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"# load {' '.join(load)}; {args.realisations} realisations, passes up to {args.cap}")
    print("| counts | rule | median passes | continuum MSE / best | all-bin MSE / best |")
    print("|---|---|---|---|---|")
    for total in LEVELS:
        truth = nai_problem.scaled_truth(total)
        y = nai_problem.counts(total, args.realisations, seed=int(np.log10(total)))
        began = time.perf_counter()
        cont, every = curves(y, truth, lines, args.cap)
        best_cont, best_all = cont.min(axis=1), every.min(axis=1)
        print(f"| {total:.0e} | best in hindsight | {np.median(cont.argmin(1) + 1):.0f} (continuum), "
              f"{np.median(every.argmin(1) + 1):.0f} (all) | 1 | 1 |")
        for name, rule in rules.items():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if rule is None:
                    passes = np.full(y.shape[0], 100)
                else:
                    passes = np.atleast_1d(tessik.unfold(y, r, iterations=args.cap, stop=rule,
                                                         history=False).passes)
            rows = np.arange(y.shape[0])
            variants = [(name, passes)]
            if isinstance(rule, tessik.stop.Holdout):
                # The part holds a fraction p of the counts: the same pass scaled by 1/p, as an alternative
                # way of carrying it over to the whole spectrum.
                variants.append((f"{name}, pass / p", np.round(passes / rule.fraction).astype(np.int64)))
            for label, chosen in variants:
                at = np.clip(chosen, 1, args.cap) - 1
                print(f"| {total:.0e} | {label} | {np.median(at + 1):.0f} | "
                      f"{np.median(cont[rows, at] / best_cont):.2f} | {np.median(every[rows, at] / best_all):.2f} |")
        print(f"# {total:.0e} counts: {time.perf_counter() - began:.1f} s", flush=True)


if __name__ == "__main__":
    main()
