"""The hold-out rule's grouped likelihood, against what it was built for: sparse spectra of a narrow
response, where the likelihood of single channels chose the first passes."""

import re
import warnings

import numpy as np
import pytest

import tessik
from support.nai_problem import PROBLEMS
from tessik.holdout import holdout_groups


@pytest.mark.parametrize("counts, least, groups", [
    ([5, 15, 0, 20, 3, 17], 20, [0, 0, 1, 1, 2, 2]),          # each group closes where it reaches 20
    ([25, 1, 1], 20, [0, 0, 0]),                              # a short remainder joins the group before
    ([0, 0, 20, 0, 0], 20, [0, 0, 0, 0, 0]),                  # ... also when it holds nothing
    ([20, 20], 20, [0, 1]),                                   # closed at the last channel: nothing left
    ([3, 4, 5], 20, [0, 0, 0]),                               # too few for one group: one group
    ([1, 0, 2], 1, [0, 1, 1]),
])
def test_holdout_groups(counts, least, groups):
    rows = np.array([counts, counts[::-1]], dtype=np.float64)
    got = holdout_groups(rows, least)
    np.testing.assert_array_equal(got[0], groups)
    # Every row is grouped on its own.
    np.testing.assert_array_equal(got[1], holdout_groups(rows[1:], least)[0])


def test_holdout_on_a_sparse_narrow_line_spectrum_finds_the_lines():
    """1e4 counts in 1024 channels of an HPGe-like resolution: channel by channel, the held-out likelihood
    fell from the second pass on (7-15x the best all-bin MSE); grouped, it is within a few per cent."""
    problem = PROBLEMS["hpge"]
    response = problem.response()
    truth = problem.scaled_truth(1e4)
    counts = problem.counts(1e4, 3, seed=4)
    cap = 400
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessik.warnings.RuleNotMetWarning)
        u = tessik.unfold(counts, response, iterations=cap, stop=tessik.stop.holdout(seed=1))
    x = np.ones((3, response.n_bins))
    mse = np.empty((cap, 3))
    for p in range(cap):
        x = tessik.unfold(counts, response, iterations=1, start=x).estimate
        mse[p] = ((x - truth) ** 2).mean(axis=1)
    assert (u.passes > 3).all()
    ratio = mse[u.passes - 1, np.arange(3)] / mse.min(axis=0)
    assert (ratio < 1.2).all(), (u.passes, ratio)


def test_holdout_with_a_background_thins_it_with_the_counts():
    """The part's mean is p (R^T x + b): it is unfolded with the background p b, and the rest is predicted
    by (1 - p)/p R^T x + (1 - p) b; the whole spectrum is then unfolded with b for the chosen pass."""
    energies = np.linspace(100.0, 1000.0, 96)
    response = tessik.Response.gaussian(energies, fwhm=(25.0, 0.5, 0.0))
    truth = 300.0 * np.exp(-energies / 300.0) + 2000.0 * (np.abs(energies - 662.0) < 5.0)
    b = np.full(energies.size, 8.0)
    y = np.random.default_rng(3).poisson(response.fold(truth) + b).astype(np.float64)
    p, cap = 0.6, 150
    u = tessik.unfold(y, response, iterations=cap, background=b, stop=tessik.stop.holdout(p, splits=1, seed=5))
    stream = np.random.default_rng(np.random.SeedSequence(5, spawn_key=(0,)))   # spectrum 0's own
    part = stream.binomial(y[None, :].astype(np.int64), p)[0].astype(np.float64)
    starts = np.flatnonzero(np.r_[True, holdout_groups(part[None, :], 20)[0, 1:] != holdout_groups(part[None, :], 20)[0, :-1]])
    rest = np.add.reduceat(y - part, starts)
    x = np.ones(response.n_bins)
    loglik = []
    for _ in range(cap):
        x = tessik.unfold(part, response, iterations=1, start=x, background=p * b).estimate
        mu = np.add.reduceat((1.0 - p) / p * response.fold(x) + (1.0 - p) * b, starts)
        loglik.append(np.sum(np.where(rest > 0, rest * np.log(mu), 0.0) - mu))
    assert 3 < u.passes == int(np.argmax(loglik)) + 1 < cap
    np.testing.assert_array_equal(u.estimate, tessik.unfold(y, response, iterations=u.passes, background=b).estimate)


@pytest.mark.parametrize("value, words", [
    (0.5, "spectrum 0, channel 3 holds 0.5, which is not a whole number"),
    (1.7e308, "spectrum 0, channel 3 holds 1.7e+308, which is beyond 2**53"),
])
def test_the_holdout_refuses_counts_it_cannot_thin(value, words):
    # Truncated to int64 for the binomial draw, 0.5 became 0 and 1.7e308 a negative count.
    response = tessik.Response.gaussian(np.linspace(100.0, 1000.0, 16), fwhm=(4.0, 0.5, 1e-4))
    counts = np.full(16, 10.0)
    counts[3] = value
    with pytest.raises(ValueError, match=re.escape(words)):
        tessik.unfold(counts, response, iterations=20, stop=tessik.stop.holdout(seed=1))


def test_a_spectrum_chooses_its_passes_whatever_the_batch():
    # The splits were drawn from one stream over the rows of the batch: the same spectrum chose 44
    # passes first in a batch and 41 second, and a collection's passes changed with its chunking.
    problem = PROBLEMS["nai"]
    y = problem.counts(1e4, 3, seed=5)
    rule = tessik.stop.holdout(seed=7)
    together = tessik.unfold(y, problem.response(), iterations=300, stop=rule).passes
    alone = [tessik.unfold(y[s], problem.response(), iterations=300,
                           stop=tessik.stop.Holdout(rule.fraction, rule.splits, rule.seed, first=s)).passes
             for s in range(3)]
    assert together.tolist() == alone
