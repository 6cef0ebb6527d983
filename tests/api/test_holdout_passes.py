"""The hold-out's runner: the engine's blocks of passes with their group sums choose the passes, and
give the likelihood curves, of one mlem pass, one fold and one bincount per pass; its early end
changes no choice where the curve has passed its maximum."""

import numpy as np
import pytest

import tessik
from support.nai_problem import PROBLEMS
from tessik import _engine
from tessik.holdout import holdout_groups, holdout_passes
from tessik.options import UnfoldOptions
from tessik.runner import Runner


def pass_by_pass(r, y, rule, iterations, background=None, smoothing=0.0):
    """The summed held-out log-likelihoods (passes, k), one engine call per pass and per fold."""
    k, m = y.shape
    splits, p = rule.splits, rule.fraction
    whole = np.repeat(y, splits, axis=0)
    part = np.empty_like(whole)
    for s, rng in enumerate(rule.streams(k)):
        part[s * splits:(s + 1) * splits] = rng.binomial(np.broadcast_to(y[s].astype(np.int64), (splits, m)), p)
    rows = part.shape[0]
    slots = (np.arange(rows)[:, None] * m + holdout_groups(part, tessik.stop.HOLDOUT_GROUP_COUNTS)).ravel()
    held = np.bincount(slots, weights=(whole - part).ravel(), minlength=rows * m)
    x = np.ones((rows, r.n_bins))
    b = None if background is None else np.repeat(background, splits, axis=0)
    curves = []
    for _ in range(iterations):
        x = _engine.mlem(part, r.offsets, r.indices, r.values, sensitivity=np.array(r.efficiency), start=x,
                         iterations=1, smoothing=smoothing, background=None if b is None else p * b).estimate
        mu = (1.0 - p) / p * _engine.fold(x, r.offsets, r.indices, r.values, m)
        if b is not None:
            mu += (1.0 - p) * b
        means = np.bincount(slots, weights=mu.ravel(), minlength=rows * m)
        with np.errstate(divide="ignore", invalid="ignore"):
            term = np.where(held > 0, held * np.log(means), 0.0) - means
        curves.append(term.reshape(k, splits * m).sum(axis=1))
    return np.array(curves)


def runner(r, rule, iterations, smoothing=0.0, background=None):
    return Runner(r, np.array(r.efficiency), UnfoldOptions(iterations=iterations, stop=rule, smoothing=smoothing),
                   background)


@pytest.mark.parametrize("name, total, background, smoothing", [
    ("nai", 1e4, False, 0.0),
    ("nai", 1e6, True, 0.0),
    ("hpge", 1e4, False, 0.02),
])
def test_the_blocks_give_the_curves_of_a_pass_and_a_fold_per_pass(name, total, background, smoothing):
    problem = PROBLEMS[name]
    r = problem.response()
    y = problem.counts(total, 3, seed=2)
    b = np.full(y.shape, 0.5) if background else None
    rule = tessik.stop.holdout(seed=3)
    passes = 40           # more than two blocks of the engine, the last one short
    want = pass_by_pass(r, y, rule, passes, b, smoothing)
    curves = []
    chosen = holdout_passes(runner(r, rule, passes, smoothing, b), y, np.ones((3, r.n_bins)), rule, passes, b,
                             beyond=None, curves=curves)
    got = np.array(curves)[:, 0]
    assert got.tobytes() == want.tobytes()
    assert (chosen >= 1).all() and (chosen <= passes).all()


def test_the_early_end_keeps_each_choice_and_a_spectrum_ended_leaves_the_others_bits():
    # Three spectra whose curves peak at different passes: the first ended leaves the batch.
    problem = PROBLEMS["nai-broad"]
    r = problem.response()
    y = np.concatenate([problem.counts(1e4, 2, seed=4), problem.counts(1e6, 1, seed=4)])
    rule = tessik.stop.holdout(seed=9)
    cap = 400
    full_curves, early_curves = [], []
    full = holdout_passes(runner(r, rule, cap), y, np.ones((3, r.n_bins)), rule, cap, beyond=None,
                           curves=full_curves)
    early = holdout_passes(runner(r, rule, cap), y, np.ones((3, r.n_bins)), rule, cap, curves=early_curves)
    assert early.tolist() == full.tolist()
    early_curves = np.array(early_curves)[:, 0]
    ran = (~np.isnan(early_curves)).sum(axis=0)
    assert len(set(ran.tolist())) > 1 and ran.max() < cap          # they ended, at different passes
    a, c = tessik.stop.HOLDOUT_BEYOND_FACTOR, tessik.stop.HOLDOUT_BEYOND_PASSES
    assert (ran >= a * early + c).all()
    for s in range(3):                                              # the same bits until each ended
        assert early_curves[:ran[s], s].tobytes() == np.array(full_curves)[:ran[s], 0, s].tobytes()
    assert tessik.unfold(y, r, iterations=cap, stop=rule).passes.tolist() == full.tolist()
