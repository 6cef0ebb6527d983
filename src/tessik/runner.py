"""The block runner of `unfold`: the passes of a batch through the engine in blocks, for Ctrl-C and progress."""

from __future__ import annotations

import os
import time

import numpy as np

from tessik import _engine
from tessik import stop as _stop
from tessik.options import UnfoldOptions, history_kept
from tessik.progress import ProgressBar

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


class Runner:
    """Runs the passes of a batch through the engine in blocks, for Ctrl-C and progress."""

    def __init__(self, response, sensitivity, options: UnfoldOptions, background=None):
        self.r = response
        self.background = background  # (k, m) of the spectra of the call, or None
        self.sensitivity = sensitivity
        self.options = options
        self.iterations = options.iterations
        self.rule = options.stop
        self.smoothing = options.smoothing
        self.threads = options.threads
        self.progress = options.progress

    def mlem(self, y, start, passes, history, rule, background=None):
        r = self.r
        extra = {"discrepancy_target": rule.discrepancy} if rule.discrepancy else {}
        return _engine.mlem(y, r.offsets, r.indices, r.values, sensitivity=self.sensitivity, start=start,
                            iterations=passes, tolerance=rule.tolerance, deviance_target=rule.deviance,
                            background=background,
                            smoothing=self.smoothing, history=history, threads=self.engine_threads,
                            **extra)

    @property
    def engine_threads(self) -> int:
        """The engine's threads: the options' `threads`, else every usable core (results do not depend on it)."""
        return self.threads or usable_cores()

    def __call__(self, y, x0, *, history, label, names=None, iterations=None, rule=None, marked=(),
                 background=None):
        """background: (k, m) for these spectra; None takes the call's own (self.background).

        The estimates after each pass of `marked` are left in `marked_estimates`, pass -> (k, n).
        """
        b = self.background if background is None else background
        iterations = self.iterations if iterations is None else iterations
        self.marked_estimates = {}
        marks = sorted(p for p in set(marked) if 0 < p <= iterations)
        rule = self.rule if rule is None else rule
        k, n = x0.shape
        x = np.array(x0, order="C")
        passes = np.zeros(k, np.int64)
        reasons = np.zeros(k, np.int8)
        dev_blocks, chg_blocks = [], []
        active = np.arange(k)
        done = 0
        work = max(1, self.r.nnz + self.r.n_bins + self.r.n_channels)
        plan = BlockLengths(max(1, int(FIRST_BLOCK_WORK / (work * max(k, 1)))))
        bar = ProgressBar(label, iterations * k) if self.progress else None
        # The statistics of the first passes only (HISTORY_PASSES, fewer for
        # many spectra: history_kept): beyond them the blocks run without, so
        # that a run of any length and width holds bounded memory.  A block
        # never straddles the limit.
        recorded = history_kept(k) if history else 0
        try:
            while active.size and done < iterations:
                length = min(plan.length, iterations - done)
                # Blocks end at the passes whose estimates are kept.
                ahead = [p for p in marks if p > done]
                if ahead:
                    length = min(length, ahead[0] - done)
                recording = done < recorded
                if recording:
                    length = min(length, recorded - done)
                elif history and done == recorded:
                    self.options.warn_history_limit(iterations, recorded, stacklevel=4, spectra=k)
                began = time.perf_counter()
                result = self.mlem(y[active], x[active], length, recording, rule, None if b is None else b[active])
                elapsed = time.perf_counter() - began
                estimate = result.estimate
                if not np.isfinite(estimate).all():
                    self._diverged(y, x, active, estimate, done, names, b)
                x[active] = estimate
                passes[active] += result.passes
                reasons[active] = result.reason
                if recording:
                    width = result.deviance.shape[-1]
                    stats = [(dev_blocks, result.deviance), (chg_blocks, result.change)]
                    for blocks, stat in stats:
                        full = np.full((k, width), np.nan)
                        full[active] = stat
                        blocks.append(full)
                active = active[result.reason == 0]
                done += length
                if done in marks:
                    self.marked_estimates[done] = x.copy()
                if bar is not None:
                    bar.update(int(passes[active].sum()) + (k - active.size) * iterations)
                plan.learn(length, elapsed)
        finally:
            if bar is not None:
                bar.close()
        for p in marks:         # spectra that all stopped before a kept pass: their final estimates
            self.marked_estimates.setdefault(p, x.copy())
        dev = np.concatenate(dev_blocks, axis=1) if dev_blocks else np.empty((k, 0))
        chg = np.concatenate(chg_blocks, axis=1) if chg_blocks else np.empty((k, 0))
        return x, passes, reasons, dev, chg

    def _diverged(self, y, x, active, estimate, done, names, b=None):
        """Find the first spectrum, pass and bin that left the finite numbers, and say so."""
        row = int(np.flatnonzero(~np.isfinite(estimate).all(axis=1))[0])
        s = int(active[row])
        state = x[s:s + 1]
        p = done
        while True:
            p += 1
            state = self.mlem(y[s:s + 1], state, 1, False, _stop.Rule(), None if b is None else b[s:s + 1]).estimate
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


class BlockLengths:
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


def usable_cores():
    """The cores this process may use, at least one.

    The engine's barriers sleep after a short wait, so threads beyond the free
    cores do not hold up the others, and the engine itself takes no more
    threads than the work of a call can use.
    """
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, cores)


def spectrum_names(k):
    return None if k == 1 else (lambda s: f"spectrum {s}")
