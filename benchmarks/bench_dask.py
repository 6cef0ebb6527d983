"""B4: a survey-sized collection through tessik.dask on a LocalCluster of 1 ... 16 workers.

Run with `make bench` (after bench.py) or on its own:

    .venv/bin/python benchmarks/bench_dask.py [--spectra 1000000] [--workers 1 2 4 8 16]

The collection is what an airborne survey writes: --spectra spectra of
--channels channels of uint32 counts in one HDF5 dataset, chunked by 1000
spectra, with its channel energies as an attribute.  It is generated once
(seeded) and cached under build/bench_dask/.  Each spectrum is a falling
continuum with the lines of 40K, 214Bi and 208Tl at strengths that vary from
spectrum to spectrum, folded with a Gaussian resolution of 7 % at 662 keV,
with Poisson noise.

Every row unfolds spectra of that file with 100 passes at most and
stop.deviance(1.0), writes the estimates to a Zarr store (as tessik-survey
does) and reports spectra per second, the scaling against one worker, and
the peak resident memory of each worker process.  Against it: a loop of
ML_EM_cy over a sample of the same spectra in this process, once with 100
passes and once with the passes the deviance rule chose for each spectrum,
extrapolated to the whole collection.  A row runs the first spectra of the
collection, as many as --seconds of work per row allows at the speed the
sample showed, in 8 equal chunks per worker (--full runs the whole
collection on the largest cluster).
The machine is shared: the load before and after is printed with the table.
"""

from __future__ import annotations

import argparse
import dataclasses
import logging
import math
import os
import resource
import shutil
import sys
import time
from pathlib import Path

import numpy as np

import tessik
from tessik.dask.survey import unfold_collection
from tessik.io import collections
from tessik.utils.numerics.native import deconvolution as dec

K_SCINTILLATOR = 0.07 / math.sqrt(662.0)
LINES = (609.3, 1460.8, 1764.5, 2614.5)   # 214Bi, 40K, 214Bi, 208Tl (keV)
STORAGE_ROWS = 1000


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


def survey_response(channels: int):
    energies = np.linspace(20.0, 3000.0, channels)
    return tessik.Response.gaussian(energies, k=K_SCINTILLATOR)


def make_survey(path: Path, spectra: int, channels: int, response) -> None:
    """The collection, written in slabs so that it is never held in memory."""
    import h5py

    e = np.asarray(response.bin_energies)
    rng = np.random.default_rng(20261218)
    continuum = 4000.0 * np.exp(-e / 350.0) + 3.0
    shapes = np.stack([np.exp(-0.5 * ((e - c) / (0.01 * c + 3.0)) ** 2) for c in LINES])
    tmp = path.with_suffix(".partial")
    with h5py.File(tmp, "w") as f:
        ds = f.create_dataset("survey/counts", shape=(spectra, channels), dtype=np.uint32,
                              chunks=(min(STORAGE_ROWS, spectra), channels))
        ds.attrs["channel_energies"] = np.asarray(response.channel_energies)
        slab = 20000
        for first in range(0, spectra, slab):
            rows = min(slab, spectra - first)
            strength = rng.gamma(4.0, 150.0, size=(rows, len(LINES)))
            scale = rng.uniform(0.5, 2.0, size=(rows, 1))
            truth = scale * continuum + strength @ shapes
            expected = response.fold(truth)
            ds[first:first + rows] = rng.poisson(expected).astype(np.uint32)
            print(f"  generated {first + rows} of {spectra} spectra", file=sys.stderr, end="\r")
    print(file=sys.stderr)
    tmp.rename(path)


def ml_em_loop(sample: np.ndarray, response, passes) -> float:
    """Seconds per spectrum of ML_EM_cy, one spectrum after the other, as a user's loop runs it."""
    offsets, indices, values = (np.asarray(a) for a in (response.offsets, response.indices, response.values))
    sensitivity = np.ascontiguousarray(response.efficiency, dtype=np.float64)
    begun = time.perf_counter()
    for y, p in zip(sample, passes):
        dec.ML_EM_cy(np.ascontiguousarray(y, dtype=np.float64), offsets, indices, values, sensitivity, int(p))
    return (time.perf_counter() - begun) / len(sample)


def peak_rss_mib() -> float:
    """The peak resident memory of this process since it started.

    Read from VmHWM, not getrusage: a worker process is forked from the one
    that starts the cluster before it executes a fresh interpreter, and
    ru_maxrss keeps the high-water mark of that copy of its parent.
    """
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


CHUNKS_PER_WORKER = 8


def chunk_rows(spectra: int, workers: int) -> int:
    """Rows for CHUNKS_PER_WORKER equal chunks per worker: no worker waits on a last odd one."""
    return max(1, spectra // (CHUNKS_PER_WORKER * workers))


def row_spectra(wanted: int, workers: int, most: int) -> int:
    """A whole number of chunk rounds near `wanted` spectra, at most `most`."""
    rounds = CHUNKS_PER_WORKER * workers
    return max(rounds, min(most, wanted) // rounds * rounds)


def run_cluster(source, response, workers: int, spectra: int, out: Path) -> dict:
    from distributed import Client, LocalCluster

    subset = dataclasses.replace(source, shape=(spectra, source.shape[1]))
    shutil.rmtree(out, ignore_errors=True)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0", silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers, timeout=120)
        summary = unfold_collection(subset, response, f"{out}:/survey/counts", client=client,
                                    chunk_rows=chunk_rows(spectra, workers),
                                    stop=tessik.stop.deviance(1.0), iterations=100)
        peaks = client.run(peak_rss_mib)
    shutil.rmtree(out, ignore_errors=True)
    return {"workers": workers, "spectra": summary.spectra, "seconds": summary.seconds,
            "chunks": summary.chunks, "peak": max(peaks.values())}


def run_threads(source, response, threads: int, spectra: int, out: Path) -> dict:
    """The threaded scheduler's row, in a fresh interpreter of its own: this process holds what the
    generation and the sample left on its heap, which a reset high-water mark would still count."""
    import multiprocessing

    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(threads_row, (source, response, threads, spectra, out))


def threads_row(source, response, threads: int, spectra: int, out: Path) -> dict:
    subset = dataclasses.replace(source, shape=(spectra, source.shape[1]))
    shutil.rmtree(out, ignore_errors=True)
    import dask

    with dask.config.set(num_workers=threads):
        summary = unfold_collection(subset, response, f"{out}:/survey/counts",
                                    chunk_rows=chunk_rows(spectra, threads),
                                    stop=tessik.stop.deviance(1.0), iterations=100)
    shutil.rmtree(out, ignore_errors=True)
    return {"workers": f"{threads} threads", "spectra": summary.spectra, "seconds": summary.seconds,
            "chunks": summary.chunks, "peak": peak_rss_mib()}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spectra", type=int, default=1_000_000)
    parser.add_argument("--channels", type=int, default=1024)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8, 16])
    parser.add_argument("--sample", type=int, default=300, help="spectra of the ML_EM_cy loop")
    parser.add_argument("--seconds", type=float, default=40.0, help="work per row, at the sample's speed")
    parser.add_argument("--full", action="store_true", help="the whole collection on the largest cluster")
    parser.add_argument("--cache", default="build/bench_dask")
    args = parser.parse_args(argv)

    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    response = survey_response(args.channels)
    path = cache / f"survey-{args.spectra}x{args.channels}.h5"
    if not path.exists():
        print(f"B4: generating {path} (once)", file=sys.stderr)
        make_survey(path, args.spectra, args.channels, response)
    source = collections.open_collection(f"{path}:/survey/counts")
    engine = getattr(__import__("tessik._engine", fromlist=["_"]), "__file__", "?")
    print(f"B4 tessik.dask over {path.name}: {args.spectra} spectra x {args.channels} channels uint32, "
          f"{response.nnz} response entries, engine {Path(engine).name}")
    print(f"before: {load()}")

    sample = source.read(0, args.sample).astype(np.float64)
    ruled = tessik.unfold(sample, response, stop=tessik.stop.deviance(1.0), iterations=100, threads=1)
    per_100 = ml_em_loop(sample, response, [100] * len(sample))
    per_ruled = ml_em_loop(sample, response, ruled.passes)
    begun = time.perf_counter()
    tessik.unfold(sample, response, stop=tessik.stop.deviance(1.0), iterations=100, threads=1)
    per_unfold = (time.perf_counter() - begun) / len(sample)
    passes = np.asarray(ruled.passes)
    print(f"passes chosen by stop.deviance(1.0) on the sample: median {np.median(passes):.0f}, "
          f"{passes.min()} ... {passes.max()}")
    print(f"ML_EM_cy loop, 100 passes:        {1 / per_100:10.0f} spectra/s "
          f"(whole collection: {per_100 * args.spectra / 60:.1f} min)")
    print(f"ML_EM_cy loop, the chosen passes: {1 / per_ruled:10.0f} spectra/s "
          f"(whole collection: {per_ruled * args.spectra / 60:.1f} min)")
    print(f"tessik.unfold, 1 thread:          {1 / per_unfold:10.0f} spectra/s")

    rows = []
    out = cache / "out.zarr"
    largest = max(args.workers)
    for workers in args.workers:
        spectra = row_spectra(int(args.seconds * workers / per_unfold), workers, args.spectra)
        if args.full and workers == largest:
            spectra = args.spectra
        rows.append(run_cluster(source, response, workers, spectra, out))
        print(f"  {workers:>2} workers: {rows[-1]['spectra']} spectra in {rows[-1]['seconds']:.1f} s",
              file=sys.stderr)
    threads = os.cpu_count() or 1
    rows.append(run_threads(source, response, threads,
                            row_spectra(int(args.seconds * threads / per_unfold), threads, args.spectra), out))

    base = rows[0]["spectra"] / rows[0]["seconds"] / (rows[0]["workers"] if isinstance(rows[0]["workers"], int) else 1)
    print()
    print("| scheduler | spectra | chunks | s | spectra/s | × 1 worker | per worker | × ML_EM_cy loop (100 / chosen passes) "
          "| peak RSS per worker (MiB) | whole collection | 10⁶ spectra |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        rate = row["spectra"] / row["seconds"]
        w = row["workers"] if isinstance(row["workers"], int) else threads
        label = f"LocalCluster {row['workers']} workers" if isinstance(row["workers"], int) else f"threads ({row['workers']})"
        print(f"| {label} | {row['spectra']} | {row['chunks']} | {row['seconds']:.1f} | {rate:,.0f} | "
              f"{rate / base:.2f} | {rate / base / w:.2f} | {rate * per_100:.1f} / {rate * per_ruled:.1f} | "
              f"{row['peak']:.0f} | {args.spectra / rate / 60:.1f} min | {1e6 / rate / 60:.0f} min |")
    print(f"after: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
