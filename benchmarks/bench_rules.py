"""Stopping rules on test problems with known truth: how close each rule's pass comes to the best pass in hindsight.

For each problem and count level, Poisson realisations (tests/support/nai_problem.py) are unfolded pass
by pass up to CAP passes (one engine batch, continued from the previous estimate, which gives the same
bits as one run), and the continuum MSE (bins farther than one FWHM from a line) and the all-bin MSE
against the truth are recorded after every pass.  Each rule's pass is then looked up and its MSE divided
by the smallest MSE of that realisation over all passes; the line areas (the estimate summed over each
line's bins) are compared with the truth's, as the RMS over the lines of their relative errors.  The
table gives the median over the realisations of the ratios and of the area error, and the median pass.

    python benchmarks/bench_rules.py [--problems nai,nai-broad,hpge] [--realisations R] [--cap P] [--design]

--design adds, per problem and count level, the variants of the hold-out that its design was chosen
from: the fraction p, the held-out likelihood per channel or on grouped channels, the splits' curves
summed or the median of their best passes, and the pass carried over as it is or divided by p.

--beyond measures where the hold-out may end its passes: its summed likelihood curves are run to CAP
passes, and each rule "end once a * best pass so far + c passes have run and the likelihood lies more
than d below its best" is replayed on them.  It prints, per problem and count level, how many chosen
passes each (a, c, d) would change and the median passes it runs, the least c that changes none at
a = 1 and at a = 2 with d = 0, and whether tessik.unfold (which ends at stop.HOLDOUT_BEYOND_FACTOR,
HOLDOUT_BEYOND_PASSES and HOLDOUT_BEYOND_DROP) chose the passes of the full curves.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import tessik  # noqa: E402
from support.nai_problem import PROBLEMS  # noqa: E402
from tessik import _engine  # noqa: E402
from tessik.holdout import holdout_groups, holdout_passes  # noqa: E402
from tessik.options import UnfoldOptions  # noqa: E402
from tessik.runner import Runner  # noqa: E402

LEVELS = (1e4, 1e7)
# (a, c, d): end once a * best + c passes have run and the likelihood lies more than d below its best.
BEYOND = ((1.5, 20, 0.0), (2, 20, 0.0), (2, 30, 0.0), (3, 20, 0.0), (1.5, 20, 1.0), (2, 20, 0.5), (2, 20, 1.0),
          (2, 20, 2.0), (2, 20, 5.0))
DESIGN_FRACTIONS = (0.5, 0.8)
DESIGN_SPLITS = 5


def curves(problem, y, truth, cap, held=()):
    """MSE after every pass 1 ... cap, (continuum, all) of shape (k, cap); and for each (part, rest, scale,
    slots) of `held` the held-out log-likelihood of rest, on the groups `slots` (None: per channel)."""
    r = problem.response()
    lines = problem.line_mask()
    masks = np.array(problem.line_masks(), dtype=np.float64)         # (lines, n)
    true_areas = masks @ truth
    k, m = y.shape
    rows = [y] + [part for part, _, _, _ in held]
    everything = np.concatenate(rows)
    x = np.ones((everything.shape[0], r.n_bins))
    cont = np.empty((k, cap))
    every = np.empty((k, cap))
    areas = np.empty((k, cap))
    loglik = [np.empty((part.shape[0], cap)) for part, _, _, _ in held]
    sums = [(rest, None) if slots is None else
            (np.bincount(slots, weights=rest.ravel(), minlength=rest.size).reshape(rest.shape), slots)
            for _, rest, _, slots in held]
    sens = np.array(r.efficiency)
    for p in range(cap):
        x = _engine.mlem(everything, r.offsets, r.indices, r.values, sensitivity=sens, start=x, iterations=1).estimate
        err = (x[:k] - truth) ** 2
        cont[:, p] = err[:, ~lines].mean(axis=1)
        every[:, p] = err.mean(axis=1)
        areas[:, p] = np.sqrt((((x[:k] @ masks.T) / true_areas - 1.0) ** 2).mean(axis=1))
        at = k
        for (part, _, scale, _), (rest, slots), out in zip(held, sums, loglik):
            mu = scale * _engine.fold(x[at:at + part.shape[0]], r.offsets, r.indices, r.values, m)
            at += part.shape[0]
            if slots is not None:
                mu = np.bincount(slots, weights=mu.ravel(), minlength=mu.size).reshape(mu.shape)
            with np.errstate(divide="ignore", invalid="ignore"):
                out[:, p] = (np.where(rest > 0, rest * np.log(mu), 0.0) - mu).sum(axis=1)
    return cont, every, areas, loglik


def replay(curves, a, c, d=0.0):
    """The passes a rule "end once a * best + c passes have run and the likelihood lies more than d below
    its best" chooses on full curves, and the passes it runs."""
    loglik, margin = curves[:, 0], curves[:, 1]          # (passes, k)
    k = loglik.shape[1]
    best = np.full(k, -np.inf)
    chosen = np.zeros(k, np.int64)
    ran = np.full(k, loglik.shape[0])
    going = np.ones(k, bool)
    for t in range(loglik.shape[0]):
        better = going & (loglik[t] > best + margin[t])
        best[better] = loglik[t, better]
        chosen[better] = t + 1
        if a is not None:
            ended = going & (chosen > 0) & (t + 1 >= a * chosen + c) & (loglik[t] < best - d)
            ran[ended] = t + 1
            going &= ~ended
    return chosen, ran


def least_c(curves, a):
    """The least c for which "end once a * best + c passes have run" changes no choice on these curves."""
    loglik, margin = curves[:, 0], curves[:, 1]
    need = 0.0
    for s in range(loglik.shape[1]):
        best, chosen = -np.inf, 0
        for t in range(loglik.shape[0]):
            if loglik[t, s] > best + margin[t, s]:
                if chosen > 0:
                    need = max(need, t + 1 - a * chosen)
                best, chosen = loglik[t, s], t + 1
    return need


def beyond_rows(problem, y, total, cap):
    """The --beyond table rows of one problem and count level."""
    r = problem.response()
    rule = tessik.stop.holdout(seed=1)
    run = Runner(r, np.array(r.efficiency), UnfoldOptions(iterations=cap, stop=rule))
    curves = []
    full = holdout_passes(run, y, np.ones((y.shape[0], r.n_bins)), rule, cap, beyond=None, curves=curves)
    curves = np.array(curves)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        unfolded = np.atleast_1d(tessik.unfold(y, r, iterations=cap, stop=rule, history=False).passes)
    lines = []
    assert (replay(curves, None, 0)[0] == full).all()
    for a, c, d in BEYOND:
        chosen, ran = replay(curves, a, c, d)
        lines.append(f"| {total:.0e} | {a} x best + {c}, {d} below | {int((chosen != full).sum())} of {full.size} | "
                     f"{np.median(ran):.0f} |")
    lines.append(f"| {total:.0e} | least c at a = 1: {least_c(curves, 1.0):.0f}, at a = 2: "
                 f"{least_c(curves, 2.0):.0f}; tessik.unfold's passes "
                 f"{'are' if (unfolded == full).all() else 'are NOT'} the full curves' | "
                 f"{int((unfolded != full).sum())} of {full.size} | median best pass {np.median(full):.0f} |")
    return lines


def row(total, label, chosen, cont, every, areas):
    rows = np.arange(cont.shape[0])
    at = np.clip(np.round(chosen).astype(np.int64), 1, cont.shape[1]) - 1
    return (f"| {total:.0e} | {label} | {np.median(at + 1):.0f} | "
            f"{np.median(cont[rows, at] / cont.min(axis=1)):.2f} | {np.median(every[rows, at] / every.min(axis=1)):.2f} | "
            f"{100 * np.median(areas[rows, at]):.1f} |")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--problems", default="nai,nai-broad,hpge",
                        help=f"comma-separated, of {', '.join(PROBLEMS)} (default: all)")
    parser.add_argument("--realisations", type=int, default=20)
    parser.add_argument("--cap", type=int, default=5000)
    parser.add_argument("--design", action="store_true", help="the hold-out's design variants as well")
    parser.add_argument("--beyond", action="store_true", help="where the hold-out may end its passes, alone")
    args = parser.parse_args(argv)
    rules = {"deviance(1)": tessik.stop.deviance(1.0), "discrepancy(1)": tessik.stop.discrepancy(1.0),
             "holdout() (p 0.8, 5 splits)": tessik.stop.holdout(seed=1), "fixed 30": 30, "fixed 100": 100}
    if args.design:
        rules["holdout(0.5)"] = tessik.stop.holdout(0.5, seed=1)
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"# load {' '.join(load)}; {args.realisations} realisations, passes up to {args.cap}")
    for name in args.problems.split(","):
        problem = PROBLEMS[name]
        r = problem.response()
        print(f"\n## {name}: {r.n_bins} bins\n")
        if args.beyond:
            print("| counts | the hold-out ends after | chosen passes changed | median passes run |")
            print("|---|---|---|---|")
            for total in LEVELS:
                began = time.perf_counter()
                y = problem.counts(total, args.realisations, seed=int(np.log10(total)))
                print("\n".join(beyond_rows(problem, y, total, args.cap)))
                print(f"# {name} at {total:.0e} counts: {time.perf_counter() - began:.1f} s", flush=True)
            continue
        print("| counts | rule | median passes | continuum MSE / best | all-bin MSE / best | line areas, % error |")
        print("|---|---|---|---|---|---|")
        for total in LEVELS:
            began = time.perf_counter()
            truth = problem.scaled_truth(total)
            y = problem.counts(total, args.realisations, seed=int(np.log10(total)))
            held, labels = [], []
            if args.design:
                rng = np.random.default_rng(100)
                for p in DESIGN_FRACTIONS:
                    whole = np.repeat(y, DESIGN_SPLITS, axis=0)
                    part = rng.binomial(whole.astype(np.int64), p).astype(np.float64)
                    slots = (np.arange(part.shape[0])[:, None] * y.shape[1]
                             + holdout_groups(part, tessik.stop.HOLDOUT_GROUP_COUNTS)).ravel()
                    for grouped in (False, True):
                        held.append((part, whole - part, (1.0 - p) / p, slots if grouped else None))
                        labels.append((p, grouped))
            cont, every, areas, loglik = curves(problem, y, truth, args.cap, held)
            print(f"| {total:.0e} | best in hindsight | {np.median(cont.argmin(1) + 1):.0f} (continuum), "
                  f"{np.median(every.argmin(1) + 1):.0f} (all) | 1 | 1 | {100 * np.median(areas.min(axis=1)):.1f} |")
            for label, rule in rules.items():
                if isinstance(rule, int):
                    passes = np.full(y.shape[0], rule)
                else:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        passes = np.atleast_1d(tessik.unfold(y, r, iterations=args.cap, stop=rule,
                                                             history=False).passes)
                print(row(total, label, passes, cont, every, areas))
            for (p, grouped), curve in zip(labels, loglik):
                splits = curve.reshape(y.shape[0], DESIGN_SPLITS, args.cap)
                summed = splits.sum(axis=1).argmax(axis=1) + 1
                median = np.floor(np.median(splits.argmax(axis=2) + 1, axis=1))
                how = "grouped" if grouped else "per channel"
                for label, chosen in (("summed", summed), ("summed, pass / p", summed / p),
                                      ("median of the splits' passes", median)):
                    print(row(total, f"design: p {p}, {how}, {label}", chosen, cont, every, areas))
            print(f"# {name} at {total:.0e} counts: {time.perf_counter() - began:.1f} s", flush=True)


if __name__ == "__main__":
    main()
