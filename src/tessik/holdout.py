"""The hold-out runner of `tessik.stop.holdout`: the pass of each spectrum that best predicts held-out
thinned parts of its counts, and the unfolding of each spectrum for its own number of passes."""

from __future__ import annotations

import numpy as np

from tessik import _engine
from tessik import stop as _stop
from tessik.options import history_kept

# The hold-out's engine calls: at most this many passes, and this many group sums (a block's memory).
HOLDOUT_BLOCK_PASSES = 16
HOLDOUT_BLOCK_VALUES = 1 << 22


def holdout_passes(run, y, x0, rule, iterations, background=None, *,
                    beyond=(_stop.HOLDOUT_BEYOND_FACTOR, _stop.HOLDOUT_BEYOND_PASSES, _stop.HOLDOUT_BEYOND_DROP),
                    curves=None):
    """The pass of each spectrum that best predicts held-out thinned parts of its counts (see stop.holdout).

    A known background b (k, m) is thinned with the counts: the part's mean is p (R^T x + b), so the
    part is unfolded with the background p b, and the rest's mean is (1 - p)/p R^T x + (1 - p) b.
    A spectrum's passes end once it has run a * best + c passes, best its best pass so far, and its
    summed likelihood lies more than d below the best, beyond = (a, c, d) (None: all `iterations`); its
    splits then leave the batch, which changes no other spectrum's bits.
    curves: a list to which each pass appends the (k,) summed log-likelihoods and their margins (NaN
    for spectra whose passes have ended), for the benchmark that measures `beyond`.
    """
    k, m = y.shape
    splits, p = rule.splits, rule.fraction
    # Row s * splits + t: split t of spectrum s, drawn from the spectrum's own
    # stream (the same splits whatever the batch it is unfolded in).
    whole = np.repeat(y, splits, axis=0)
    part = np.empty_like(whole)
    counts = y.astype(np.int64)
    for s, rng in enumerate(rule.streams(k)):
        part[s * splits:(s + 1) * splits] = rng.binomial(np.broadcast_to(counts[s], (splits, m)), p)
    rows = part.shape[0]
    # Channel i of row r is summed into slot r * m + its group (groups number from 0 in each row).
    groups = holdout_groups(part, _stop.HOLDOUT_GROUP_COUNTS)
    held = np.bincount((np.arange(rows)[:, None] * m + groups).ravel(), weights=(whole - part).ravel(),
                       minlength=rows * m).reshape(rows, m)
    x = np.array(np.repeat(x0, splits, axis=0), order="C")
    b = None if background is None else np.repeat(background, splits, axis=0)
    best = np.full(k, -np.inf)
    best_pass = np.zeros(k, np.int64)
    r = run.r
    scale = (1.0 - p) / p
    live = np.arange(k)             # the spectra whose passes go on, and below the arrays of their rows
    held = held.ravel()
    done = 0
    while done < iterations and live.size:
        # The engine runs a block of passes and sums each pass's refold over the groups (the bits of a
        # pass, a fold and a bincount per pass); the rule then reads the block pass by pass.
        block = int(min(iterations - done, max(1, HOLDOUT_BLOCK_VALUES // max(held.size, 1)), HOLDOUT_BLOCK_PASSES))
        x, means = _engine.holdout_means(part, r.offsets, r.indices, r.values, groups, sensitivity=run.sensitivity,
                                         start=x, iterations=block, scale=scale,
                                         background=None if b is None else p * b,
                                         rest=None if b is None else (1.0 - p) * b, smoothing=run.smoothing,
                                         threads=run.engine_threads)
        means = means.reshape(block, held.size)
        with np.errstate(divide="ignore", invalid="ignore"):
            term = np.where(held > 0, held * np.log(means), 0.0) - means
        logliks = term.reshape(block, live.size, splits * m).sum(axis=2)
        # A later pass wins only by more than 1e-9 of the sum's terms: where the
        # groups cannot tell passes apart (one group, whose total every pass
        # keeps but for the 1e-12 guard, about 1e-11 here and there), the
        # earliest pass stays chosen; gains that small are no evidence at any
        # count (0.03 of a log-likelihood unit at 1e7 counts).
        margins = 1e-9 * np.abs(term).reshape(block, live.size, splits * m).sum(axis=2)
        going = np.ones(live.size, bool)
        for q in range(block):
            at = done + q + 1
            now = live[going]
            loglik, margin = logliks[q, going], margins[q, going]
            if curves is not None:
                curve = np.full((2, k), np.nan)
                curve[:, now] = loglik, margin
                curves.append(curve)
            better = loglik > best[now] + margin
            best[now[better]] = loglik[better]
            best_pass[now[better]] = at
            if beyond is not None:
                # (A spectrum with no pass chosen yet, whose likelihood is -inf, goes on.)
                a, c, d = beyond
                going[going] = ((best_pass[now] == 0) | (at < a * best_pass[now] + c)
                                | ~(loglik < best[now] - d))
                if not going.any():
                    break
        done += block
        if not going.all():
            keep = np.repeat(going, splits)
            live = live[going]
            x, part, groups = np.array(x[keep], order="C"), part[keep], groups[keep]
            b = None if b is None else b[keep]
            held = held.reshape(-1, m)[keep].ravel()
    return best_pass


def holdout_groups(part, least):
    """Per row, the group of every channel: neighbours joined from channel 0 until the row's counts in the
    group reach `least`; a remainder that does not is joined to the group before it (if there is one)."""
    rows, m = part.shape
    groups = np.empty((rows, m), np.int64)
    current = np.zeros(rows, np.int64)
    held = np.zeros(rows)
    for i in range(m):
        groups[:, i] = current
        held += part[:, i]
        full = held >= least
        current += full
        held[full] = 0.0
    short = (groups[:, -1] == current) & (current > 0) if m else np.zeros(rows, bool)
    for row in np.flatnonzero(short):
        groups[row, groups[row] == current[row]] -= 1
    return groups


def fixed_passes(run, y, x0, chosen, history, background=None):
    """Each spectrum unfolded for its own number of passes (groups of equal passes in one batch)."""
    k, n = x0.shape
    estimate = np.array(x0, order="C")
    passes = np.zeros(k, np.int64)
    reasons = np.zeros(k, np.int8)
    width = int(chosen.max()) if (history and k) else 0
    dev = np.full((k, min(width, history_kept(k))), np.nan)
    chg = np.full_like(dev, np.nan)
    for value in np.unique(chosen):
        rows = np.flatnonzero(chosen == value)
        e, p_, _, d, c = run(y[rows], x0[rows], history=history, label="unfolding", iterations=int(value),
                             rule=_stop.Rule(), background=None if background is None else background[rows])
        estimate[rows], passes[rows] = e, p_
        if history:
            dev[rows, :d.shape[1]], chg[rows, :c.shape[1]] = d, c
    return estimate, passes, reasons, dev, chg
