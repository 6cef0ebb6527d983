"""U1: the propagated std (engine.mlem_std) on the 3x3 in. NaI response, against the FMA bound and NumPy.

The response is the analytic 3x3 in. NaI model with a bin at every channel's
energy, built as the command line builds it (tessik.cli.resolution.crystal_response)
at 1024 and 4096 channels; the counts are a NaI-like spectrum folded through it
and Poisson-sampled (seed 0), and the passes start from ones.

- "tessik" is engine.mlem_std: the tangent recursion of every channel, blocks of
  channels over the threads, on the dense or the sparse products (the path is
  printed: the engine takes the dense products where the stored entries fill
  enough of the tiles they fall in).
- "NumPy" is the same recursion as ten lines of dense NumPy, all m tangents at
  once, two matrix products per pass (OpenBLAS, its threads set by
  OPENBLAS_NUM_THREADS in a child process of its own); its std is compared with
  tessik's (max relative difference printed).

Flops: a pass of one tangent is two products, 4 * covered flops, covered the
elements the products multiply (n * m for NumPy; for tessik's dense path the
elements inside its tiles' extents, for the sparse path the stored entries).
The FMA bound is flops / (cores * 16 flops per cycle * GHz), with GHz stated
(--ghz, default 3.56: 57 GFLOP/s on one core of the AMD EPYC Zen 3 this was
written on); the fraction is that bound over the time taken.

Goals: tessik >= 0.6 of the FMA bound at 1024 and 4096 channels; >= 2x NumPy
at 4096 channels on every thread count.

The machine is shared: the load average is printed before and after, and only
ratios from one run compare.  Run with `make bench`, or
`python benchmarks/bench_jacobian.py [--sizes 1024,4096] [--threads 1,5,0] [--responses DIR]`
(threads 0: every usable core; --responses keeps the built responses in DIR
and reads them back next time).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

FLOPS_PER_CYCLE = 16  # two 4-wide FMA (or multiply and add) pipes
TILE = 6              # rows per register tile of the dense products
PASSES = {1024: 8, 4096: 2}


def load() -> str:
    return " ".join(f"{a:.2f}" for a in os.getloadavg())


def cores() -> int:
    return len(os.sched_getaffinity(0))


def nai_response(m: int, keep: Path):
    import tessik
    from tessik.cli.resolution import crystal_response

    path = keep / f"nai-3x3-{m}.npz"
    if path.exists():
        return tessik.Response.load(path)
    r = crystal_response("nai-3x3", (np.arange(m) + 0.5) * (3000.0 / m), Path("bench")).response
    keep.mkdir(parents=True, exist_ok=True)
    r.save(path)
    return r


def counts(r, seed=0):
    axis = np.asarray(r.bin_energies, dtype=np.float64)
    truth = 2000.0 * np.exp(-axis / 600.0) * (3000.0 / axis.size)
    for line, height in ((662.0, 3.0e4), (1173.0, 1.2e4), (1332.0, 1.1e4), (1461.0, 4.0e3)):
        truth[np.argmin(np.abs(axis - line))] += height
    return np.random.default_rng(seed).poisson(r.fold(truth)).astype(np.float64)


def dense_covered(r):
    """The elements inside the extents of the dense path's tiles of TILE rows,
    and whether the engine takes that path (its rule in kernels/jacobian_dense.hpp:
    fill >= 0.5 of those elements, tiles spanning >= 32 channels on average)."""
    offsets, indices, values = np.asarray(r.offsets), np.asarray(r.indices), np.asarray(r.values)
    covered = tiles = 0
    for j0 in range(0, r.n_bins, TILE):
        a, b = offsets[j0], offsets[min(j0 + TILE, r.n_bins)]
        nz = indices[a:b][values[a:b] != 0.0]
        if nz.size:
            covered += TILE * (int(nz.max()) + 1 - int(nz.min()))
            tiles += 1
    return float(covered), covered > 0 and r.nnz >= 0.5 * covered and covered >= 32 * TILE * tiles


def numpy_std(r, y, passes):
    """mlem_std's recursion in dense NumPy: DX (n, m), one column per channel."""
    dense = np.zeros((r.n_bins, r.n_channels))
    rows = np.repeat(np.arange(r.n_bins), np.diff(r.offsets))
    np.add.at(dense, (rows, np.asarray(r.indices)), np.asarray(r.values))
    divisor = np.fmax(np.asarray(r.efficiency), 1e-12)
    x = np.ones(r.n_bins)
    trajectory = []
    for _ in range(passes):
        g = dense.T @ x + 1e-12
        ratio = y / g
        c = dense @ ratio
        trajectory.append((x, c, ratio, g))
        x = c / divisor * x
    dx = np.zeros((r.n_bins, r.n_channels))
    eye = np.eye(r.n_channels)
    for xp, c, ratio, g in trajectory:
        dr = (eye - ratio[:, None] * (dense.T @ dx)) / g[:, None]
        dx = ((dense @ dr) * xp[:, None] + c[:, None] * dx) / divisor[:, None]
    return np.sqrt(((dx * np.sqrt(y)) ** 2).sum(axis=1))


def peer(args):
    """Child: the NumPy recursion, timed, its std written to a file."""
    import tessik

    r = tessik.Response.load(args.peer_response)
    y = counts(r)
    began = time.perf_counter()
    std = numpy_std(r, y, args.peer_passes)
    seconds = time.perf_counter() - began
    np.save(args.peer_out, std)
    print(json.dumps({"seconds": seconds}))


def run_peer(path: Path, passes: int, threads: int, out: Path) -> float:
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, __file__, "--peer-response", str(path), "--peer-passes", str(passes),
                           "--peer-out", str(out)], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1024,4096")
    parser.add_argument("--threads", default="1,5,0")
    parser.add_argument("--ghz", type=float, default=3.56)
    parser.add_argument("--responses", type=Path, default=None)
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--peer-response", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--peer-passes", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--peer-out", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.peer_response is not None:
        peer(args)
        return
    from tessik import _engine as engine

    scratch = tempfile.TemporaryDirectory()
    keep = args.responses or Path(scratch.name)
    print(f"# U1 propagation, load before: {load()}; {cores()} usable cores; "
          f"FMA bound at {FLOPS_PER_CYCLE} flops/cycle x {args.ghz} GHz (stated) per core")
    print("| channels | fill | path | passes | threads | tessik, s | bound, s | of bound | NumPy, s | "
          "NumPy of bound | tessik / NumPy | max rel. diff | goal |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for m in (int(s) for s in args.sizes.split(",")):
        r = nai_response(m, keep)
        path = keep / f"nai-3x3-{m}.npz"
        y = counts(r)
        n = r.n_bins
        passes = PASSES.get(m, 2)
        fill = r.nnz / (n * m)
        covered, dense = dense_covered(r)
        flops = 4.0 * (covered if dense else r.nnz) * m * passes
        numpy_flops = 4.0 * n * m * m * passes
        for threads in (int(t) for t in args.threads.split(",")):
            used = threads or cores()
            began = time.perf_counter()
            std = engine.mlem_std(y, r.offsets, r.indices, r.values, sensitivity=np.asarray(r.efficiency),
                                  passes=passes, threads=used)
            seconds = time.perf_counter() - began
            peak = used * FLOPS_PER_CYCLE * args.ghz * 1e9
            bound = flops / peak
            goals = [f">= 0.6 of bound: {'met' if bound / seconds >= 0.6 else 'missed'}"]
            if args.no_peer:
                numpy_s = ratio = diff = float("nan")
            else:
                out = Path(scratch.name) / "peer.npy"
                numpy_s = run_peer(path, passes, used, out)
                ratio = numpy_s / seconds
                theirs = np.load(out)
                diff = float(np.max(np.abs(std - theirs) / np.abs(theirs)))
                if m >= 4096:
                    goals.append(f">= 2x NumPy: {'met' if ratio >= 2.0 else 'missed'}")
            print(f"| {m} | {fill:.2f} | {'dense' if dense else 'sparse'} | {passes} | {used} | {seconds:.2f} | "
                  f"{bound:.2f} | {bound / seconds:.2f} | {numpy_s:.2f} | {numpy_flops / peak / numpy_s:.2f} | "
                  f"{ratio:.2f} | {diff:.1e} | {'; '.join(goals)} |", flush=True)
    print(f"# load after: {load()}")


if __name__ == "__main__":
    main()
