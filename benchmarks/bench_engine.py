"""Times tessik._engine against its peers, in one run, and prints ratios.

B1  a batch of 10,000 spectra x 1024 channels over a scintillator Gaussian
    response, 100 passes: the engine on every core against the SciPy
    formulation on the whole block (R.T @ X, R @ Q with X of shape (n, k))
    and against a loop of ML_EM_cy; then the engine's scaling over 1, 2, 4,
    8, 16 threads.
B2  one spectrum of 16384 channels, 100 passes, 1 ... 16 threads (and every
    core) against ML_EM_cy; each row says the path the engine took, and the
    values-once bound: the time that the machine's read bandwidth on that
    many threads (a streaming sum) sets for reading the response's values
    once per pass, the least any pass can read; the fraction is that bound
    over the engine's time, and the goals are printed beside it.  Then the pass time at
    8 and at 16 threads while 8 other processes keep 8 cores busy: the
    barriers between the phases of a pass spin, yield, then sleep, so 16
    threads on 8 free cores should cost little more than 8.

The peers are far slower than the engine, so they run on a subset of the
spectra (and the SciPy block for fewer passes); their time per spectrum and
pass is constant, so the table scales it to the full workload and says so.
The machine is shared: the load average is printed before and after, and
only ratios from one run compare.
Run with `make bench` (after bench.py) or `python benchmarks/bench_engine.py`.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time

# SciPy's sparse products do not use BLAS; its idle threads would only spin
# beside the engine's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import median_time, scintillator_axis, spectrum  # noqa: E402
from tessik import _engine as engine  # noqa: E402
from tessik.utils.numerics.native import deconvolution as dec  # noqa: E402


def cores() -> int:
    return len(os.sched_getaffinity(0))


def load() -> str:
    return "/".join(f"{v:.1f}" for v in os.getloadavg())


def read_bandwidth(threads: int, nbytes: int = 1 << 28) -> float:
    """Bytes per second that `threads` threads summing their own arrays with
    np.add.reduce (which releases the interpreter) read together: the
    bandwidth of a pass that streams the response, which reads and does not
    write it."""
    per = max(nbytes // threads // 8, 1)
    arrays = [np.ones(per) for _ in range(threads)]

    def once():
        workers = [threading.Thread(target=np.add.reduce, args=(a,)) for a in arrays]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    once()
    return 8 * per * threads / median_time(once, 5)


def values_once(offsets, indices, values) -> int:
    """The least a pass can read of the response: every value once (a
    Gaussian response's rows are bands, which the passes read without their
    indices)."""
    return values.nbytes


def bytes_per_pass(path: str, offsets, indices, values) -> int:
    """What one pass of `path` reads of the response: the values once on
    the fused, one-read and wave paths, twice on the split (rows, then the
    channel-major copy)."""
    return (2 if path == "split" else 1) * values_once(offsets, indices, values)


def scipy_block(y_block, offsets, indices, values, sensitivity, passes):
    """ML-EM on the block X (n, k) with SciPy's sparse products."""
    n = offsets.size - 1
    r_matrix = scipy.sparse.csr_matrix((values, indices, offsets), shape=(n, y_block.shape[1]))
    r_t = r_matrix.T.tocsr()
    divisor = np.fmax(sensitivity, 1e-12)[:, None]
    y = np.ascontiguousarray(y_block.T)
    x = np.ones((n, y_block.shape[0]))
    for _ in range(passes):
        e = r_t @ x
        q = y / (e + 1e-12)
        x *= (r_matrix @ q) / divisor
    return x.T


class Table:
    def __init__(self):
        self.rows = []

    def add(self, *row):
        self.rows.append(tuple(str(c) for c in row))
        print("  " + "  ".join(self.rows[-1]), file=sys.stderr, flush=True)

    def print(self, head):
        lines = [head] + self.rows
        widths = [max(len(r[c]) for r in lines) for c in range(len(head))]
        for i, row in enumerate(lines):
            print("  ".join(cell.ljust(widths[c]) for c, cell in enumerate(row)))
            if i == 0:
                print("  ".join("-" * w for w in widths))


def b1(args, table, notes):
    k, m, passes = args.spectra, 1024, args.passes
    axis, sigma = scintillator_axis(m)
    response = dec.build_gaussian_response(axis, sigma)
    offsets, indices, values = response
    sensitivity = np.add.reduceat(values, offsets[:-1])
    rng = np.random.default_rng(20261218)
    # One measured shape, the spectra Poisson draws of it at rates 0.2 ... 2.
    shape = spectrum(axis, m, response, rng)
    counts = rng.poisson(shape * rng.uniform(0.2, 2.0, (k, 1))).astype(np.float64)

    run = lambda y, threads=0: engine.mlem(y, *response, sensitivity=sensitivity, iterations=passes,
                                           threads=threads)
    ours = median_time(lambda: run(counts), 1)
    check = run(counts[:4]).estimate
    for row in range(4):
        assert check[row].tobytes() == dec.ML_EM_cy(counts[row], *response, sensitivity, passes).tobytes()

    loop_k = args.peer_spectra
    loop = median_time(lambda: [dec.ML_EM_cy(y, *response, sensitivity, passes) for y in counts[:loop_k]], 1)
    loop_full = loop * k / loop_k
    sc_k, sc_passes = args.peer_spectra * 2, max(passes // 5, 1)
    sc = median_time(lambda: scipy_block(counts[:sc_k], *response, sensitivity, sc_passes), 1)
    sc_full = sc * (k / sc_k) * (passes / sc_passes)
    n_cores = cores()
    table.add(f"B1 batch k={k} m={m} nnz={values.size}", f"{passes}", f"all ({n_cores})", f"{ours:.2f}",
              f"SciPy block {sc_full:.1f}", f"{sc_full / ours:.1f}", ">= 20")
    table.add("", "", "", "", f"ML_EM_cy loop {loop_full:.1f}", f"{loop_full / ours:.1f}",
              f">= {0.7 * n_cores:.1f} (0.7 x cores)")
    notes.append(f"B1 peers timed on a subset and scaled: SciPy block on {sc_k} spectra x {sc_passes} passes, "
                 f"ML_EM_cy on {loop_k} spectra; engine estimates checked bit for bit against ML_EM_cy.")

    subset = counts[:args.scaling_spectra]
    base = None
    for threads in (1, 2, 4, 8, 16):
        t = median_time(lambda: run(subset, threads), 1) * k / subset.shape[0]
        base = base or t
        table.add("B1 scaling", f"{passes}", f"{threads}", f"{t:.2f}", f"1 thread {base:.2f}", f"{base / t:.2f}",
                  f"{loop_full / t:.2f} x ML_EM_cy loop")
    notes.append(f"B1 scaling on {subset.shape[0]} spectra, scaled to {k}.")


def b2(args, table, notes):
    m, passes = 16384, args.passes
    axis, sigma = scintillator_axis(m)
    response = dec.build_gaussian_response(axis, sigma)
    offsets, indices, values = response
    sensitivity = np.add.reduceat(values, offsets[:-1])
    y = spectrum(axis, m, response, np.random.default_rng(20261219))
    theirs = median_time(lambda: dec.ML_EM_cy(y, *response, sensitivity, passes), 1)
    reference = dec.ML_EM_cy(y, *response, sensitivity, passes)
    n_cores = cores()
    counts = sorted({t for t in (1, 2, 4, 8, 16, n_cores) if t <= max(16, n_cores)})
    # Streaming sums over as many bytes as the passes read (the values once,
    # and twice), so that the last-level cache holds as much of them as of
    # the response.
    bandwidth = {(t, f): read_bandwidth(t, f * values.nbytes) for t in counts if t <= n_cores for f in (1, 2)}
    once = values_once(*response)
    for threads in counts:
        result = None

        def run():
            nonlocal result
            result = engine.mlem(y, *response, sensitivity=sensitivity, iterations=passes, threads=threads)

        t = median_time(run, 1)
        assert result.estimate.tobytes() == reference.tobytes()
        path, used = engine._last_path()
        rate = bandwidth[(max(c for c, _ in bandwidth if c <= used), 1)]
        bound = passes * once / rate
        moved = bytes_per_pass(path, *response)
        goals = []
        if threads in (8, 16):
            goals.append(">= 0.85 of the bound")
        if threads == max(counts) and n_cores >= 15:
            goals.append(f">= 3.5 x ML_EM_cy on {threads}")
        table.add(f"B2 one spectrum m={m} nnz={values.size}", f"{passes}", f"{threads} ({path} on {used})",
                  f"{t:.2f}", f"ML_EM_cy {theirs:.2f}", f"{theirs / t:.2f}",
                  f"values-once bound {bound:.2f} s, ours at {bound / t:.2f} of it, {moved / once:.0f}x the "
                  f"values read" + ("; goal " + ", ".join(goals) if goals else ""))
    notes.append("read bandwidth (streaming sum over the values' bytes, and twice them): " +
                 ", ".join(f"{b / 1e9:.1f} GB/s on {t} x{f}" for (t, f), b in bandwidth.items()) +
                 "; each B2 bound is the values' bytes once per pass at the bandwidth of as many threads as the "
                 "engine used (the split path reads them twice, the others once).  The engine keeps its prepared "
                 "copy of the response (and the channel-major copy, once made) across calls with the same arrays: "
                 "the first row pays for the copy, the first split row for the transposition.")


def b2_busy(args, table, notes):
    import subprocess

    m, passes = 16384, max(args.passes // 4, 1)
    axis, sigma = scintillator_axis(m)
    response = dec.build_gaussian_response(axis, sigma)
    sensitivity = np.add.reduceat(response[2], response[0][:-1])
    y = spectrum(axis, m, response, np.random.default_rng(20261219))
    busy = min(8, cores() // 2)
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
    try:
        time.sleep(0.5)
        for threads in (busy, 2 * busy):
            t = median_time(lambda: engine.mlem(y, *response, sensitivity=sensitivity, iterations=passes,
                                                threads=threads), 3)
            path, used = engine._last_path()
            table.add(f"B2 with {busy} cores busy", f"{passes}", f"{threads} ({path} on {used})",
                      f"{t:.2f}", "", "", f"{1e3 * t / passes:.1f} ms per pass")
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    notes.append(f"B2 with {busy} cores busy: {busy} processes spinning beside the engine; the time per pass "
                 "includes the call's copy of the response and its channel-major copy, spread over the passes.")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spectra", type=int, default=10000)
    parser.add_argument("--passes", type=int, default=100)
    parser.add_argument("--peer-spectra", type=int, default=64, help="spectra of the ML_EM_cy loop (SciPy: 2x)")
    parser.add_argument("--scaling-spectra", type=int, default=512)
    parser.add_argument("--only", choices=["B1", "B2", "B2-busy"])
    args = parser.parse_args(argv)
    t0 = time.perf_counter()
    before = load()
    table, notes = Table(), []
    if args.only in (None, "B1"):
        b1(args, table, notes)
    if args.only in (None, "B2"):
        b2(args, table, notes)
    if args.only in (None, "B2-busy"):
        b2_busy(args, table, notes)
    print(f"tessik._engine, {cores()} cores, load average {before} before, {load()} after, "
          f"{time.perf_counter() - t0:.0f} s")
    table.print(("workload", "passes", "threads", "ours s", "peer s", "peer/ours", "goal"))
    for note in notes:
        print("- " + note)


if __name__ == "__main__":
    main()
