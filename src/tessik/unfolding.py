"""`unfold`: ML-EM unfolding of measured spectra with a Response, stopping rules and uncertainties."""

from __future__ import annotations

import math
import os
import sys
import threading
import time
from dataclasses import dataclass, field

import numpy as np

from tessik import _engine
from tessik import _validate as v
from tessik import stop as _stop
from tessik.response import Response

REASONS = ("iterations", "tolerance", "deviance")
UNCERTAINTIES = ("bootstrap", "propagation")

# Long runs go through the engine in blocks of passes that take about this
# long, so that Ctrl-C (which Python handles only between engine calls) lands
# within a fraction of a second and the progress bar moves.
BLOCK_SECONDS = 0.2
# Work of the first block, in stored entries x passes x spectra: a few
# milliseconds, after which the block length follows the measured speed.
FIRST_BLOCK_WORK = 2e7
# Blocks last at least this many times the fixed cost of one engine call, so
# that on a loaded machine (where starting the engine's threads can cost as
# much as many passes) that cost stays a small part of the run.
OVERHEAD_FACTOR = 4.0
# ... but never longer than this: a noisy measurement on a loaded machine can
# make the fitted fixed cost look like seconds, and Ctrl-C waits for a block.
MAX_BLOCK_SECONDS = 1.0
# A progress bar appears only once a run has taken this long.
PROGRESS_DELAY = 0.5


@dataclass(frozen=True, eq=False)
class History:
    """Statistics of every pass: column p-1 belongs to pass p, NaN after a spectrum stopped.

    `deviance`: Poisson deviance per channel of the refolded estimate after the pass,
    (2/m) * sum_i [y_i ln(y_i/e_i) - (y_i - e_i)]. `change`: the largest change of a bin
    in the pass relative to the largest bin before it. Shape (P,) for one spectrum, (k, P)
    for k, P the most passes any spectrum ran.
    """

    deviance: np.ndarray
    change: np.ndarray


@dataclass(frozen=True, eq=False)
class Unfolding:
    """The result of `unfold`.

    - `estimate`: float64 (n,), or (k, n) for k spectra: the unfolded spectrum per bin.
    - `passes`: the passes run (int, or int64 (k,)).
    - `stopped_by`: "iterations", "tolerance" or "deviance" (str, or an array of str).
    - `history`: the deviance and change of every pass (`History`).
    - `std`, `covariance`: (n,) and (n, n) (or (k, n), (k, n, n)) when an uncertainty was
      asked for, else None.
    - `refolded`: the estimate folded with the response, float64 (m,) or (k, m), to compare
      with `counts`.
    - `counts`, `response`: the inputs (counts as float64), kept for `plot`.
    """

    estimate: np.ndarray
    passes: int | np.ndarray
    stopped_by: str | np.ndarray
    history: History
    std: np.ndarray | None
    covariance: np.ndarray | None
    refolded: np.ndarray
    counts: np.ndarray = field(repr=False)
    response: Response = field(repr=False)
    uncertainty: str | None = None

    def __repr__(self):
        shape = "x".join(map(str, self.estimate.shape))
        if isinstance(self.passes, int):
            ran = f"{self.passes} passes, stopped by {self.stopped_by}"
        else:
            ran = f"{int(self.passes.min())} ... {int(self.passes.max())} passes"
        errors = f", std by {self.uncertainty}" if self.uncertainty else ""
        return f"Unfolding(estimate {shape}, {ran}{errors})"

    def plot(self, ax=None, *, spectrum=0):
        """Draw the measured and refolded counts and the estimate (with its +-1 sigma band).

        Into the matplotlib Axes `ax`, or a new figure's. `spectrum` chooses one of k
        spectra. Returns the Axes. Needs matplotlib (the `plot` extra).
        """
        try:
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError("Unfolding.plot needs matplotlib: pip install 'tessik[plot]'") from None
        pick = (lambda a: a) if self.estimate.ndim == 1 else (lambda a: a[spectrum])
        if ax is None:
            _, ax = plt.subplots(figsize=(9, 4.5), constrained_layout=True)
        bins, channels = self.response.bin_energies, self.response.channel_energies
        ax.step(channels, pick(self.counts), where="mid", color="0.6", lw=0.8, label="measured")
        ax.step(channels, pick(self.refolded), where="mid", color="tab:blue", lw=0.9, label="refolded")
        estimate = pick(self.estimate)
        ax.step(bins, estimate, where="mid", color="tab:red", lw=1.0, label="unfolded")
        if self.std is not None:
            std = pick(self.std)
            ax.fill_between(bins, estimate - std, estimate + std, step="mid", color="tab:red", alpha=0.25,
                            lw=0, label=f"+-1 sigma ({self.uncertainty})")
        ax.set_xlabel("energy")
        ax.set_ylabel("counts per bin")
        ax.legend(loc="upper right")
        return ax


def unfold(counts, response, *, iterations=100, stop=None, smoothing=0.0, sensitivity=None, start=None,
           uncertainty=None, replicas=200, seed=None, threads=0, progress=False) -> Unfolding:
    """Unfold measured counts with a detector response by ML-EM.

    counts: (m,) or (k, m) counts per channel, any real dtype (integer counts as instruments
        write them are converted to float64); finite and >= 0.
    response: a `tessik.Response` of n bins x m channels.
    iterations: the most passes (0 returns `start`). More passes give a sharper and noisier
        estimate: the number of passes is the regularisation.
    stop: None (run `iterations` passes), `tessik.stop.tolerance(t)`, `tessik.stop.deviance(d)`,
        or both (a list, or `a | b`); each spectrum stops on its own (see `tessik.stop`).
    smoothing: the weight 0 <= lambda < 1 of the smoothing sweep after every pass,
        x[j] += lambda*((x[j-1] - 2x[j]) + x[j+1]) in place for j = 1 ... n-2.
    sensitivity: the divisor of each bin, float64 (n,); None means `response.efficiency`
        (the row sums), which makes the estimate count the units that reached the detector.
    start: the first estimate, (n,) or (k, n), >= 0; None means ones.
    uncertainty: None, "bootstrap" or "propagation" (adds `std` and `covariance`):
        - "bootstrap": `replicas` Poisson resamples of the counts drawn from
          `numpy.random.default_rng(seed)` (reproducible for a given seed), unfolded in one
          batch with the same settings and the number of passes the measured spectrum took
          (a stopping rule decides that once: a replica carries twice the noise of the
          measurement and would be run longer by its own rule); std and covariance are
          those of the replica estimates. Time: replicas x that of the unfolding; memory:
          replicas x (n + m) doubles and the n x n covariance.
        - "propagation": the derivative of the estimate with respect to the counts, J (n x m),
          carried through every pass along the run (forward-mode, as in D'Agostini's
          propagation), with Poisson variance of the counts: covariance = J diag(y) J^T.
          Memory: J and the covariance, n*m + n*n doubles (256 MiB at n = m = 4096),
          never anything of (n*m)^2; time: passes x m x nnz multiply-adds over the threads
          (J takes one forward projection per channel and pass), so it suits moderate
          passes; it is linear, so it underrates the spread where counts are very few.
    replicas, seed: for "bootstrap".
    threads: engine threads at most; 0 means every core the process may use. The engine takes
        only as many as the work of a call can use (its cost model of each path); results are
        the same for every value.
    progress: a progress bar on stderr, shown once the run takes longer than half a second.

    Ctrl-C: the passes run in blocks of about 0.2 s (longer only where one engine call has a
    large fixed cost), so KeyboardInterrupt arrives within about that time; the Jacobian of
    "propagation" is one engine call, which runs on a worker thread while this thread waits,
    so an interrupt returns at once and the abandoned call finishes in the background.
    An estimate that becomes NaN or infinite (an overflow: all inputs are checked finite
    first) raises ValueError naming the spectrum, bin and pass.
    Returns an `Unfolding`.
    """
    if not isinstance(response, Response):
        raise TypeError(f"response: expected a tessik.Response, got {type(response).__name__}")
    n, m = response.n_bins, response.n_channels
    y = v.real_array("counts", counts, (1, 2))
    v.length("counts", y, m, "one per channel of the response")
    v.finite("counts", y)
    v.nonnegative("counts", y)
    single = y.ndim == 1
    y2 = y.reshape(-1, m)
    k = y2.shape[0]
    iterations = v.integer("iterations", iterations, 0)
    rule = _stop.combine(stop)
    lam = _smoothing(smoothing)
    if sensitivity is None:
        sens = np.array(response.efficiency)
    else:
        sens = v.real_array("sensitivity", sensitivity)
        v.length("sensitivity", sens, n, "one per bin of the response")
        v.finite("sensitivity", sens)
        v.nonnegative("sensitivity", sens)
    if start is None:
        x0 = np.ones((k, n))
    else:
        x0 = v.real_array("start", start, (1, 2))
        v.length("start", x0, n, "one per bin of the response")
        if x0.ndim == 2 and (single or x0.shape[0] != k):
            raise ValueError(f"start: expected shape ({n},){'' if single else f' or ({k}, {n})'} for counts of "
                             f"shape {y.shape}, got {x0.shape}")
        v.finite("start", x0)
        v.nonnegative("start", x0)
        x0 = np.array(np.broadcast_to(x0, (k, n)))
    if uncertainty is not None and uncertainty not in UNCERTAINTIES:
        raise ValueError(f"uncertainty: expected None, 'bootstrap' or 'propagation', got {uncertainty!r}")
    replicas = v.integer("replicas", replicas, 2)
    threads = v.integer("threads", threads, 0)
    if not isinstance(progress, (bool, np.bool_)):
        raise TypeError(f"progress: expected True or False, got {type(progress).__name__}")
    rng = np.random.default_rng(seed) if uncertainty == "bootstrap" else None

    run = _Runner(response, sens, iterations, rule, lam, threads, bool(progress))
    estimate, passes, reasons, dev, chg = run(y2, x0, history=True, label="unfolding", names=_spectrum_name(k))
    std = covariance = None
    if uncertainty == "bootstrap":
        std, covariance = _bootstrap(run, y2, x0, passes, replicas, rng)
    elif uncertainty == "propagation":
        std, covariance = _propagation(run, y2, x0, passes)

    def shaped(a):
        return a[0] if single else a

    refolded = _engine.fold(estimate, response.offsets, response.indices, response.values, m, threads=threads)
    stopped_by = np.array([REASONS[r] for r in reasons], dtype="<U10")
    return Unfolding(
        estimate=shaped(estimate),
        passes=int(passes[0]) if single else passes,
        stopped_by=str(stopped_by[0]) if single else stopped_by,
        history=History(deviance=shaped(dev), change=shaped(chg)),
        std=None if std is None else shaped(std),
        covariance=None if covariance is None else shaped(covariance),
        refolded=shaped(refolded),
        counts=y,
        response=response,
        uncertainty=uncertainty)


def _smoothing(smoothing):
    lam = v.real("smoothing", smoothing)
    if not (0.0 <= lam < 1.0):
        raise ValueError(
            f"smoothing must lie in 0 <= lambda < 1, got {lam}: the in-place sweep multiplies the "
            "bin-to-bin alternating pattern of the estimate by |1 - 3*lambda| / (1 + lambda) in every "
            "pass, which is >= 1 for lambda < 0 or lambda >= 1, so the estimate diverges (to 1e44 in "
            "100 passes at 1.05, to NaN at 1.5)")
    return lam


class _Runner:
    """Runs the passes of a batch through the engine in blocks, for Ctrl-C and progress."""

    def __init__(self, response, sensitivity, iterations, rule, smoothing, threads, progress):
        self.r = response
        self.sensitivity = sensitivity
        self.iterations = iterations
        self.rule = rule
        self.smoothing = smoothing
        self.threads = threads
        self.progress = progress

    def mlem(self, y, start, passes, history, rule):
        r = self.r
        return _engine.mlem(y, r.offsets, r.indices, r.values, sensitivity=self.sensitivity, start=start,
                            iterations=passes, tolerance=rule.tolerance, deviance_target=rule.deviance,
                            smoothing=self.smoothing, history=history, threads=self.threads_for(y.shape[0]))

    def threads_for(self, spectra):
        """The engine's threads for a pass over `spectra` spectra (results do not depend on it)."""
        return self.threads or _usable_cores()

    def __call__(self, y, x0, *, history, label, names=None, iterations=None, rule=None):
        iterations = self.iterations if iterations is None else iterations
        rule = self.rule if rule is None else rule
        k, n = x0.shape
        x = np.array(x0, order="C")
        passes = np.zeros(k, np.int64)
        reasons = np.zeros(k, np.int8)
        dev_blocks, chg_blocks = [], []
        active = np.arange(k)
        done = 0
        work = max(1, self.r.nnz + self.r.n_bins + self.r.n_channels)
        plan = _BlockLengths(max(1, int(FIRST_BLOCK_WORK / (work * max(k, 1)))))
        bar = _Progress(label, iterations * k) if self.progress else None
        try:
            while active.size and done < iterations:
                length = min(plan.length, iterations - done)
                began = time.perf_counter()
                result = self.mlem(y[active], x[active], length, history, rule)
                elapsed = time.perf_counter() - began
                estimate = result.estimate
                if not np.isfinite(estimate).all():
                    self._diverged(y, x, active, estimate, done, names)
                x[active] = estimate
                passes[active] += result.passes
                reasons[active] = result.reason
                if history:
                    width = result.deviance.shape[-1]
                    for blocks, stat in ((dev_blocks, result.deviance), (chg_blocks, result.change)):
                        full = np.full((k, width), np.nan)
                        full[active] = stat
                        blocks.append(full)
                active = active[result.reason == 0]
                done += length
                if bar is not None:
                    bar.update(int(passes[active].sum()) + (k - active.size) * iterations)
                plan.learn(length, elapsed)
        finally:
            if bar is not None:
                bar.close()
        dev = chg = None
        if history:
            dev = np.concatenate(dev_blocks, axis=1) if dev_blocks else np.empty((k, 0))
            chg = np.concatenate(chg_blocks, axis=1) if chg_blocks else np.empty((k, 0))
        return x, passes, reasons, dev, chg

    def _diverged(self, y, x, active, estimate, done, names):
        """Find the first spectrum, pass and bin that left the finite numbers, and say so."""
        row = int(np.flatnonzero(~np.isfinite(estimate).all(axis=1))[0])
        s = int(active[row])
        state = x[s:s + 1]
        p = done
        while True:
            p += 1
            state = self.mlem(y[s:s + 1], state, 1, False, _stop.Rule()).estimate
            bad = np.flatnonzero(~np.isfinite(state[0]))
            if bad.size:
                break
        j = int(bad[0])
        who = "" if names is None else f"{names(s)}: "
        raise ValueError(
            f"{who}the estimate became {state[0, j]} at bin {j} (energy {self.r.bin_energies[j]:g}) in pass {p}, "
            "although counts, response, sensitivity and start are all finite: the iteration overflowed "
            "(counts far beyond what the response can explain, or a sensitivity far below the row sums); "
            "no result is returned")


class _BlockLengths:
    """Block lengths that take about BLOCK_SECONDS each, learnt from the calls so far.

    A call of L passes costs about a + b*L: a fixed part a (entering the engine,
    starting its threads) and b per pass.  Both are fitted to the last few
    blocks, and blocks are made to last max(BLOCK_SECONDS, OVERHEAD_FACTOR * a), at most
    MAX_BLOCK_SECONDS.
    Lengths grow at most fourfold from one block to the next.
    """

    def __init__(self, first):
        self.length = first
        self.samples = []

    def learn(self, length, elapsed):
        self.samples = (self.samples + [(length, max(elapsed, 1e-9))])[-6:]
        lengths = np.array([s[0] for s in self.samples], dtype=np.float64)
        times = np.array([s[1] for s in self.samples])
        if np.unique(lengths).size < 2:
            # One length seen: try twice as long, which also shows the fixed part.
            self.length = 2 * length
            return
        per_pass, fixed = np.polyfit(lengths, times, 1)
        fixed = max(float(fixed), 0.0)
        per_pass = max(float(per_pass), 1e-9)
        target = min(max(BLOCK_SECONDS, OVERHEAD_FACTOR * fixed), MAX_BLOCK_SECONDS)
        self.length = int(max(1, min((target - fixed) / per_pass, 4 * length)))


def _usable_cores():
    """The cores this process may use, at least one.

    The engine's barriers sleep after a short wait, so threads beyond the free
    cores no longer hold up the others, and the engine itself takes no more
    threads than the work of a call can use.
    """
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, cores)


def _spectrum_name(k):
    return None if k == 1 else (lambda s: f"spectrum {s}")


def _bootstrap(run, y, x0, passes, replicas, rng):
    """Poisson replicas of the counts, each unfolded with the passes the measured spectrum took.

    The replicas are not stopped by the rules of their own: a replica y* ~ Poisson(y)
    scatters about the true mean by twice the variance of y itself, so a deviance rule
    would run it far longer (fitting that extra noise) than the measurement was run. The
    rule chooses the regularisation once, on the measured counts, and the replicas
    measure the spread of the estimate at that regularisation.
    """
    k, n = x0.shape
    std = np.empty((k, n))
    covariance = np.empty((k, n, n))
    for s in range(k):
        resampled = rng.poisson(y[s], size=(replicas, y.shape[1])).astype(np.float64)
        start = np.broadcast_to(x0[s], (replicas, n))
        label = "bootstrap" if k == 1 else f"bootstrap {s + 1}/{k}"
        estimates, *_ = run(resampled, start, history=False, label=label, iterations=int(passes[s]),
                            rule=_stop.Rule(),
                            names=lambda r, s=s: f"bootstrap replica {r}" + ("" if k == 1 else f" of spectrum {s}"))
        std[s] = estimates.std(axis=0, ddof=1)
        covariance[s] = np.cov(estimates, rowvar=False)
    return std, covariance


def _propagation(run, y, x0, passes):
    k, n = x0.shape
    r = run.r
    std = np.empty((k, n))
    covariance = np.empty((k, n, n))
    for s in range(k):
        label = "propagation" if k == 1 else f"propagation {s + 1}/{k}"
        label += f" ({int(passes[s])} passes x {r.n_channels} channels x {r.nnz} entries)"
        jacobian = _interruptible(
            _engine.mlem_jacobian, y[s], r.offsets, r.indices, r.values, sensitivity=run.sensitivity,
            start=x0[s], passes=int(passes[s]), smoothing=run.smoothing, threads=run.threads or _usable_cores(),
            label=label if run.progress else None)
        # J diag(y) J^T as W W^T with W = J diag(sqrt(y)), formed in J's own memory.
        jacobian *= np.sqrt(y[s])
        covariance[s] = jacobian @ jacobian.T
        std[s] = np.sqrt(np.einsum("ji,ji->j", jacobian, jacobian))
    return std, covariance


def _interruptible(function, *args, label=None, **kwargs):
    """Call the engine's `function` on a worker thread so that Ctrl-C reaches the caller while it runs.

    The engine works with the interpreter lock released, so the main thread
    can wait in short steps and take KeyboardInterrupt; it then cancels the
    call through its job, which stops between passes (within tens of
    milliseconds), and the worker ends with it. With a label, the job's
    progress is drawn as a bar.
    """
    box = {}
    job = _engine.Job()
    kwargs["job"] = job

    def work():
        try:
            box["result"] = function(*args, **kwargs)
        except BaseException as exc:
            box["error"] = exc

    worker = threading.Thread(target=work, name="tessik-jacobian", daemon=True)
    bar = None if label is None else _Progress(label, 1)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(0.05)
            if bar is not None and job.total:
                bar.total = job.total
                bar.update(job.done)
    except BaseException:
        job.cancel()
        raise
    finally:
        if bar is not None:
            bar.close()
    if "error" in box:
        raise box["error"]
    return box["result"]


class _Progress:
    """A one-line progress bar on stderr, drawn between blocks once the run is long."""

    WIDTH = 30

    def __init__(self, label, total):
        self.label = label
        self.total = max(total, 1)
        self.began = time.perf_counter()
        self.drawn = False
        self.last = 0.0

    def update(self, done):
        now = time.perf_counter()
        elapsed = now - self.began
        if elapsed < PROGRESS_DELAY or (self.drawn and now - self.last < 0.1 and done < self.total):
            return
        self.last = now
        fraction = min(done / self.total, 1.0)
        filled = int(round(fraction * self.WIDTH))
        left = elapsed * (1 - fraction) / fraction if fraction > 0 else math.inf
        eta = f", {left:.0f} s left" if math.isfinite(left) else ""
        sys.stderr.write(f"\r{self.label} [{'#' * filled}{'.' * (self.WIDTH - filled)}] {100 * fraction:3.0f}% "
                         f"{elapsed:.1f} s{eta}   ")
        sys.stderr.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()
