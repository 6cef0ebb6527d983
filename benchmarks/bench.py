"""Times each routine of the module against what a user would write instead.

Run with `make bench`.  Every workload runs the module's routine and its
NumPy/SciPy peer in this process, several times, and prints one table:
medians, the ratio peer/ours, a throughput figure and the peak memory that
tracemalloc sees (NumPy reports its allocations to it) beside the size of
the result.  For ML-EM it also prints the bandwidth bound of one pass.
"""

from __future__ import annotations

import argparse
import math
import statistics
import sys
import time
import tracemalloc

import numpy as np
import scipy.sparse

from tessik.utils.numerics.native import deconvolution as dec

SIGMA_TO_FWHM = 2.0 * math.sqrt(2.0 * math.log(2.0))
# FWHM = k * E * sqrt(E) in keV; about 7 % at 662 keV.
K_SCINTILLATOR = 0.07 / math.sqrt(662.0)


# ------------------------------------------------------------------ peers

def peer_gaussian(axis: np.ndarray, sigma: np.ndarray, nsigma: float = 5.0):
    w = sigma * nsigma
    start = np.searchsorted(axis, axis - w)
    stop = np.searchsorted(axis, w + axis, side="right")
    counts = np.maximum(stop - start, 0)
    offsets = np.zeros(axis.size + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    rows = np.repeat(np.arange(axis.size), counts)
    cols = np.arange(offsets[-1]) - np.repeat(offsets[:-1] - start, counts)
    x = (axis[cols] - axis[rows]) / sigma[rows]
    g = np.exp((x * -0.5) * x)
    nonempty = counts > 0
    norm = np.add.reduceat(g, offsets[:-1][nonempty]) if g.size else np.zeros(0)
    full = np.zeros(axis.size)
    full[nonempty] = norm
    values = g / np.repeat(full, counts)
    return offsets, cols.astype(np.int32), values


def peer_ml_em(y, offsets, indices, values, sensitivity, iterations):
    n = offsets.size - 1
    r_matrix = scipy.sparse.csr_matrix((values, indices, offsets), shape=(n, y.size))
    r_t = r_matrix.T.tocsr()
    divisor = np.fmax(sensitivity[:n], 1e-12)
    x = np.ones(n)
    for _ in range(iterations):
        e = r_t @ x
        r = y / (e + 1e-12)
        x *= (r_matrix @ r) / divisor
    return x


def peer_process_response(matrix, ref_positions, ref_axis, requested, measured_axis):
    resampled = np.empty((matrix.shape[0], measured_axis.size))
    for i in range(matrix.shape[0]):
        resampled[i] = np.interp(measured_axis, ref_axis, matrix[i], left=0.0, right=0.0)
    bracket = np.clip(np.searchsorted(ref_positions, requested, side="right") - 1, 0,
                      ref_positions.size - 2)
    in_range = (requested >= ref_positions[0]) & (requested <= ref_positions[-1])
    lo = ref_positions[bracket]
    hi = ref_positions[bracket + 1]
    t = ((requested - lo) / (hi - lo))[:, None]
    a = resampled[bracket]
    v = (resampled[bracket + 1] - a) * t + a
    v[~in_range] = 0.0
    keep = v > 1e-12
    rows, cols = np.nonzero(keep)
    offsets = np.zeros(requested.size + 1, dtype=np.int64)
    np.cumsum(keep.sum(axis=1), out=offsets[1:])
    return offsets, cols.astype(np.int32), v[rows, cols]


def peer_richardson_lucy(x, y, k, sensitivity, iterations):
    width = ((np.sqrt(x) * k) * x) / SIGMA_TO_FWHM
    response = peer_gaussian(x, width)
    return peer_ml_em(y, *response, sensitivity, iterations)


# ---------------------------------------------------------- agreement

# How far a peer's result may lie from ours and still be the same result:
# the peers sum in other orders (SciPy's sparse products, NumPy's vector
# exp), so they agree to rounding, not bit for bit.  ML-EM's passes carry a
# difference of rounding on from pass to pass, hence its wider bound.
AGREE_RESPONSE = 1e-13
AGREE_ESTIMATE = 1e-9


def relative_difference(ours: np.ndarray, peer: np.ndarray) -> float:
    scale = float(np.max(np.abs(ours))) if ours.size else 0.0
    if ours.shape != peer.shape:
        return math.inf
    return float(np.max(np.abs(ours - peer))) / scale if scale > 0 else float(np.max(np.abs(peer), initial=0.0))


def check_agreement(workload: str, ours, peer, bound: float) -> float:
    """Stops the run when the peer does not compute our result to rounding:
    a ratio against another computation would mean nothing.  For a CSR
    triple the structure must be equal and the values agree."""
    if isinstance(ours, tuple):
        for a, b, what in zip(ours[:2], peer[:2], ("offsets", "indices")):
            if a.shape != b.shape or not np.array_equal(a, b):
                sys.exit(f"{workload}: the peer's {what} differ from ours; no ratio printed")
        ours, peer = ours[2], peer[2]
    difference = relative_difference(ours, peer)
    if not difference <= bound:
        sys.exit(f"{workload}: the peer's result differs from ours by {difference:.3g} of its largest element, "
                 f"more than rounding ({bound:g}); no ratio printed")
    return difference


# ------------------------------------------------------------ measurement

def median_time(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def peak_bytes(fn) -> int:
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def result_bytes(result) -> int:
    if isinstance(result, tuple):
        return sum(a.nbytes for a in result)
    return result.nbytes


def repeats_for(args, work: float) -> int:
    """Fewer repeats for the runs that take many seconds each (work in entry-passes)."""
    return args.repeats if work < HEAVY_WORK else min(args.repeats, 3)


# Runs of more entry-passes than this take seconds each and are repeated fewer times.
HEAVY_WORK = 1e9
# What ML_EM_cy allocates for itself besides its NumPy arrays, which tracemalloc
# does not see: per bin of the estimate the back-projection (8 bytes), the
# divisor of the update (8) and the description of its row (32), and 8 bytes
# per run of the rows read as runs of channels (W3: 6 thousand runs, 46 KiB).
ML_EM_SCRATCH_PER_ROW = 48


def copy_bandwidth(nbytes: int, repeats: int = 7) -> float:
    """Bytes per second that one np.copyto moves for an array of this size (read + write)."""
    src = np.ones(max(nbytes // 8, 1))
    dst = np.empty_like(src)
    t = median_time(lambda: np.copyto(dst, src), repeats)
    return 2 * src.nbytes / t


def scintillator_axis(channels: int, e_max: float = 3000.0):
    axis = (np.arange(channels) + 0.5) * (e_max / channels)
    sigma = ((np.sqrt(axis) * K_SCINTILLATOR) * axis) / SIGMA_TO_FWHM
    return axis, sigma


def spectrum(bins: np.ndarray, channels: int, response, rng) -> np.ndarray:
    """A falling continuum with three lines over the bin energies, folded with the
    response onto its channels and Poisson-sampled."""
    truth = 2000.0 * np.exp(-bins / 600.0)
    for line, height in ((662.0, 30000.0), (1173.0, 12000.0), (1332.0, 11000.0)):
        truth[np.argmin(np.abs(bins - line))] += height
    offsets, indices, values = response
    matrix = scipy.sparse.csr_matrix((values, indices, offsets), shape=(bins.size, channels))
    return rng.poisson(matrix.T @ truth).astype(np.float64)


# -------------------------------------------------------------- workloads

class Table:
    def __init__(self):
        self.rows = []

    def add(self, workload, sizes, ours, peer, throughput, peak, result):
        self.rows.append((workload, sizes, ours, peer, peer / ours, throughput, peak, result))
        print(f"  {workload}: ours {ours * 1e3:.2f} ms, peer {peer * 1e3:.2f} ms, "
              f"ratio {peer / ours:.2f}", file=sys.stderr, flush=True)

    def print(self):
        head = ("workload", "sizes", "ours ms", "peer ms", "peer/ours", "throughput",
                "peak MiB", "result MiB")
        lines = [head] + [(w, s, f"{o * 1e3:.2f}", f"{p * 1e3:.2f}", f"{r:.2f}", t,
                           f"{pk / 2**20:.1f}", f"{rs / 2**20:.1f}")
                          for w, s, o, p, r, t, pk, rs in self.rows]
        widths = [max(len(str(row[c])) for row in lines) for c in range(len(head))]
        for i, row in enumerate(lines):
            print("  ".join(str(cell).ljust(widths[c]) for c, cell in enumerate(row)))
            if i == 0:
                print("  ".join("-" * w for w in widths))


def resampling_inputs(rng):
    """A tabulated response (64 reference rows of 4096 channels) and 2048 requests."""
    n_ref, n_ch, n_req = 64, 4096, 2048
    ref_axis = np.linspace(0.0, 3000.0, n_ch)
    measured_axis = np.linspace(5.0, 2990.0, n_ch)
    ref_positions = np.linspace(10.0, 2900.0, n_ref)
    matrix = np.exp(-((ref_axis[None, :] - ref_positions[:, None]) / 40.0) ** 2)
    matrix += 1e-3 * rng.random((n_ref, n_ch))
    matrix[:, ::7] = 0.0
    requested = np.sort(rng.uniform(0.0, 3000.0, n_req))
    return matrix, ref_positions, ref_axis, requested, measured_axis


def run(args):
    rng = np.random.default_rng(20261218)
    table = Table()
    notes = []
    agreement = []
    responses = {}
    resampling = resampling_inputs(np.random.default_rng(20261219))

    # W1: Gaussian responses of scintillator axes.
    for channels in args.channels:
        axis, sigma = scintillator_axis(channels)
        ours = dec.build_gaussian_response(axis, sigma)
        responses[channels] = (axis, ours)
        nnz = ours[2].size
        agreement.append(check_agreement(f"W1 n={channels}", ours, peer_gaussian(axis, sigma), AGREE_RESPONSE))
        t_ours = median_time(lambda: dec.build_gaussian_response(axis, sigma), args.repeats)
        t_peer = median_time(lambda: peer_gaussian(axis, sigma), args.repeats)
        peak = peak_bytes(lambda: dec.build_gaussian_response(axis, sigma))
        table.add("W1 build_gaussian_response", f"n={channels} nnz={nnz}", t_ours, t_peer,
                  f"{nnz / t_ours / 1e6:.0f} M entries/s", peak, result_bytes(ours))

    # W2: ML-EM passes over the W1 responses and over one that fits in L2.
    small_axis, small_sigma = scintillator_axis(512, 3000.0)
    small = dec.build_gaussian_response(small_axis, small_sigma, 2.0)
    cases = [("L2 n=512", small_axis, small)] + [
        (f"n={c}", responses[c][0], responses[c][1]) for c in args.channels]
    # The rows that process_response_cy makes here have a gap or two (where a
    # zero column of its table falls on a measured channel), so their
    # channels are not one band but a few runs of consecutive channels: they
    # show the passes over general CSR rows (goal: 3 x the SciPy peer).
    w3_response = dec.process_response_cy(*resampling)
    cases.append(("W3 rows n=2048 m=4096", resampling[3], w3_response))
    for label, bins, response in cases:
        y = spectrum(bins, resampling[4].size if response is w3_response else bins.size, response, rng)
        sens = np.ones(response[0].size - 1)
        passes = args.passes
        nnz = response[2].size
        repeats = repeats_for(args, nnz * passes)
        agreement.append(check_agreement(f"W2 {label}", dec.ML_EM_cy(y, *response, sens, passes),
                                         peer_ml_em(y, *response, sens, passes), AGREE_ESTIMATE))
        t_ours = median_time(lambda: dec.ML_EM_cy(y, *response, sens, passes), repeats)
        t_peer = median_time(lambda: peer_ml_em(y, *response, sens, passes), repeats)
        peak = peak_bytes(lambda: dec.ML_EM_cy(y, *response, sens, passes))
        pass_bytes = 2 * (response[1].nbytes + response[2].nbytes)
        bandwidth = copy_bandwidth(pass_bytes)
        bound = pass_bytes / bandwidth
        per_pass = t_ours / passes
        scratch = ML_EM_SCRATCH_PER_ROW * (response[0].size - 1)
        notes.append(f"W2 {label}: one pass reads {pass_bytes / 2**20:.1f} MiB; copy bandwidth "
                     f"{bandwidth / 1e9:.1f} GB/s gives a bound of {bound * 1e3:.3f} ms per pass; "
                     f"ours {per_pass * 1e3:.3f} ms per pass = {per_pass / bound:.2f} x bound; "
                     f"ours also holds {scratch / 2**20:.2f} MiB that tracemalloc does not see")
        table.add(f"W2 ML_EM_cy {passes} passes", f"{label} nnz={nnz}", t_ours, t_peer,
                  f"{nnz * passes / t_ours / 1e9:.2f} G entries/s", peak, 8 * (response[0].size - 1))

    # W3: resampling a tabulated response.
    matrix, ref_positions, ref_axis, requested, measured_axis = resampling
    n_ref, n_ch = matrix.shape
    n_req = requested.size
    call = lambda: dec.process_response_cy(matrix, ref_positions, ref_axis, requested, measured_axis)
    ours = call()
    agreement.append(check_agreement(
        "W3", ours, peer_process_response(matrix, ref_positions, ref_axis, requested, measured_axis), AGREE_RESPONSE))
    t_ours = median_time(call, args.repeats)
    t_peer = median_time(lambda: peer_process_response(matrix, ref_positions, ref_axis, requested,
                                                       measured_axis), args.repeats)
    peak = peak_bytes(call)
    table.add("W3 process_response_cy", f"ref={n_ref}x{n_ch} req={n_req} nnz={ours[2].size}",
              t_ours, t_peer, f"{n_req * n_ch / t_ours / 1e6:.0f} M cells/s", peak, result_bytes(ours))
    notes.append(f"W3: the resampled rows R take {n_ref * n_ch * 8 / 2**20:.1f} MiB")

    # W4: Richardson-Lucy end to end.
    axis, _ = scintillator_axis(args.channels[0])
    y = spectrum(axis, axis.size, responses[args.channels[0]][1], rng)
    sens = np.ones(axis.size)
    nnz = responses[args.channels[0]][1][2].size
    for passes in (30, 300):
        call = lambda: dec.richardson_lucy_cy(axis, y, K_SCINTILLATOR, sens, passes)
        repeats = repeats_for(args, nnz * passes)
        agreement.append(check_agreement(f"W4 {passes} passes", call(),
                                         peer_richardson_lucy(axis, y, K_SCINTILLATOR, sens, passes), AGREE_ESTIMATE))
        t_ours = median_time(call, repeats)
        t_peer = median_time(lambda: peer_richardson_lucy(axis, y, K_SCINTILLATOR, sens, passes), repeats)
        peak = peak_bytes(call)
        table.add(f"W4 richardson_lucy_cy {passes} passes", f"n={axis.size}", t_ours, t_peer,
                  f"{passes / t_ours:.0f} passes/s", peak, y.nbytes)

    print(f"FWHM = k*E*sqrt(E), k = {K_SCINTILLATOR:.6g} (7 % at 662 keV), axis 0-3000 keV; "
          f"median of {args.repeats} runs (at most 3 where a run covers more than {HEAVY_WORK:.0e} "
          f"entry-passes); numpy {np.__version__}, scipy {scipy.__version__}")
    table.print()
    for note in notes:
        print(note)
    print(f"Every peer computed our result before it was timed: at most {max(agreement):.2g} of the largest "
          f"element apart (bounds {AGREE_RESPONSE:g} for responses, {AGREE_ESTIMATE:g} for estimates)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--passes", type=int, default=100)
    parser.add_argument("--channels", type=int, nargs="+", default=[4096, 16384])
    run(parser.parse_args(argv))


if __name__ == "__main__":
    main()
