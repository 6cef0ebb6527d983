"""U1: tessik.unfold with uncertainties, against PyUnfold where it can run, in one run.

Every workload unfolds a scintillator spectrum (FWHM = k E sqrt(E), 7 % at
662 keV, on a 0-3000 keV axis of n bins = m channels: a falling continuum
and three lines, Poisson-sampled), stopped by tessik.stop.deviance(1.0);
the pass count that rule picks is then used for every peer.

U1a  uncertainty="propagation" at n = 1024 and 4096 (the full n x n
     covariance).  PyUnfold (iterative_unfold, uniform prior, no
     test-statistic stopping, the same passes) propagates through
     (n*m)^2 numbers, so it runs only at small sizes: it is timed at 64,
     beside ours at 64, and the table says what it would need at 1024 and
     4096.
U1b  uncertainty="bootstrap" with 200 replicas at 4096 channels.  PyUnfold
     cannot unfold at 4096 at all (each pass builds an n x (n*m) matrix of
     derivatives); the peer is the SciPy formulation a user would write for
     the same 200 replicas (all replicas as one (m, 200) block through
     R.T @ X and R @ Q), timed on 20 replicas and scaled by 10 (its cost is
     linear in the replicas).  At 64 channels PyUnfold is timed unfolding
     replicas one after the other (2 of them, scaled by 100: each run also
     computes its own covariance, which it cannot be told to skip).

U1c  the propagated std alone (tessik._engine.mlem_std, block by block of
     channels, neither J nor the covariance held) against the engine's
     full J (mlem_jacobian, from which unfold forms the covariance), at the
     passes of the rule and at 100 passes.

The machine is shared: the load average is printed before and after, and
only ratios from one run compare.  Run with `make bench`, or
`python benchmarks/bench_unfold.py [--repeats R] [--skip-4096]`.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tessik  # noqa: E402
from bench import median_time, scintillator_axis  # noqa: E402

REPLICAS = 200
SCIPY_SUBSET = 20
PYUNFOLD_SUBSET = 2


def problem(n, seed=1):
    axis, sigma = scintillator_axis(n)
    response = tessik.Response.gaussian(axis, sigma=sigma)
    truth = 2000.0 * np.exp(-axis / 600.0) * (3000.0 / n)
    for line, height in ((662.0, 30000.0), (1173.0, 12000.0), (1332.0, 11000.0)):
        truth[np.argmin(np.abs(axis - line))] += height
    counts = np.random.default_rng(seed).poisson(response.fold(truth))
    passes = tessik.unfold(counts, response, iterations=5000, stop=tessik.stop.deviance(1.0)).passes
    return response, counts, passes


def pyunfold_or_none():
    try:
        from pyunfold import iterative_unfold
    except ImportError:
        return None
    return iterative_unfold


def pyunfold_run(iterative_unfold, counts, response, passes):
    dense = response.to_scipy().toarray().T          # effects x causes
    efficiency = np.array(response.efficiency)
    counts = np.asarray(counts, np.float64)
    return iterative_unfold(data=counts, data_err=np.sqrt(counts), response=dense,
                            response_err=np.zeros_like(dense), efficiencies=efficiency,
                            efficiencies_err=np.zeros_like(efficiency), ts_stopping=0.0, max_iter=passes)


def pyunfold_bytes(n, m):
    """The (n*m)^2 doubles of PyUnfold's response covariance (its largest array)."""
    return 8.0 * (n * m) ** 2


def scipy_bootstrap(counts, response, passes, replicas, seed):
    matrix = response.to_scipy().tocsr()
    transposed = matrix.T.tocsr()
    sensitivity = np.fmax(np.array(response.efficiency), 1e-12)[:, None]
    y = np.random.default_rng(seed).poisson(np.asarray(counts, np.float64), size=(replicas, counts.size)).T
    x = np.ones((response.n_bins, replicas))
    for _ in range(passes):
        x = (matrix @ (y / (transposed @ x + 1e-12))) / sensitivity * x
    return x.std(axis=1, ddof=1)


def human(nbytes):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if nbytes < 1024 or unit == "PiB":
            return f"{nbytes:.0f} {unit}" if unit == "B" else f"{nbytes:.1f} {unit}"
        nbytes /= 1024.0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3, help="median of this many runs (default 3)")
    parser.add_argument("--skip-4096", action="store_true", help="leave out the 4096-bin workloads")
    args = parser.parse_args(argv)
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    iterative_unfold = pyunfold_or_none()
    if iterative_unfold is None:
        print("PyUnfold is not installed (make bench installs it): its columns stay empty")
    rows = []

    def add(workload, sizes, passes, ours, peer_name, peer, note=""):
        ratio = f"{peer / ours:.1f}" if peer is not None else "-"
        peer_ms = f"{peer * 1e3:.1f}" if peer is not None else "-"
        rows.append((workload, sizes, str(passes), f"{ours * 1e3:.1f}", peer_name, peer_ms, ratio, note))
        print(f"  {workload} {sizes}: ours {ours * 1e3:.1f} ms, {peer_name} {peer_ms} ms, ratio {ratio} {note}",
              flush=True)

    sizes = [64, 1024] + ([] if args.skip_4096 else [4096])
    for n in sizes:
        response, counts, passes = problem(n)
        repeats = args.repeats if n <= 1024 else 1
        ours = median_time(lambda: tessik.unfold(counts, response, iterations=passes,
                                                 uncertainty="propagation"), repeats)
        memory = 8.0 * (n * n + n * n)
        if n <= 64 and iterative_unfold is not None:
            result = pyunfold_run(iterative_unfold, counts, response, passes)
            mine = tessik.unfold(counts, response, iterations=passes)
            agree = np.abs(result["unfolded"] - mine.estimate).max() / mine.estimate.max()
            peer = median_time(lambda: pyunfold_run(iterative_unfold, counts, response, passes), args.repeats)
            add("U1a propagation", f"n=m={n} nnz={response.nnz}", passes, ours, "PyUnfold", peer,
                f"estimates agree to {agree:.1e}; PyUnfold holds {human(pyunfold_bytes(n, n))}")
        else:
            add("U1a propagation", f"n=m={n} nnz={response.nnz}", passes, ours, "PyUnfold", None,
                f"ours holds {human(memory)} (J and covariance); PyUnfold's code, which also builds "
                f"its response-systematics term, would need {human(pyunfold_bytes(n, n))}")

    for n in [64] + ([] if args.skip_4096 else [4096]):
        response, counts, passes = problem(n)
        repeats = args.repeats if n <= 1024 else 1
        ours = median_time(lambda: tessik.unfold(counts, response, iterations=passes, uncertainty="bootstrap",
                                                 replicas=REPLICAS, seed=2), repeats)
        if n <= 64 and iterative_unfold is not None:
            replicas = np.random.default_rng(2).poisson(np.asarray(counts, np.float64),
                                                        size=(PYUNFOLD_SUBSET, n))

            def peer_run():
                for y in replicas:
                    pyunfold_run(iterative_unfold, y, response, passes)

            peer = median_time(peer_run, 1) * REPLICAS / PYUNFOLD_SUBSET
            add("U1b bootstrap 200 replicas", f"n=m={n} nnz={response.nnz}", passes, ours, "PyUnfold x200", peer,
                f"PyUnfold timed on {PYUNFOLD_SUBSET} replicas, scaled")
        subset = median_time(lambda: scipy_bootstrap(counts, response, passes, SCIPY_SUBSET, 2), 1)
        add("U1b bootstrap 200 replicas", f"n=m={n} nnz={response.nnz}", passes, ours, "SciPy block",
            subset * REPLICAS / SCIPY_SUBSET, f"SciPy timed on {SCIPY_SUBSET} replicas, scaled")

    from tessik import _engine

    for n in [1024] + ([] if args.skip_4096 else [4096]):
        response, counts, passes = problem(n)
        y = np.asarray(counts, np.float64)
        arrays = (response.offsets, response.indices, response.values)
        sens = np.asarray(response.efficiency)
        for p in sorted({passes, 100}):
            std = median_time(lambda: _engine.mlem_std(y, *arrays, sensitivity=sens, passes=p), 1)
            jac = median_time(lambda: _engine.mlem_jacobian(y, *arrays, sensitivity=sens, passes=p), 1)
            add("U1c std alone", f"n=m={n} nnz={response.nnz}", p, std, "engine J", jac,
                f"std holds {human(8.0 * p * 2 * (n + n))} of trajectory; J alone {human(8.0 * n * n)}")

    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    head = ("workload", "sizes", "passes", "ours ms", "peer", "peer ms", "peer/ours", "note")
    print("\n| " + " | ".join(head) + " |")
    print("|" + "|".join(["---", "---", "---:", "---:", "---", "---:", "---:", "---"]) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
