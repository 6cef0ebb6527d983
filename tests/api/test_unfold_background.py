"""tessik.unfold(background=): the engine sees the background in every call
(the passes, the rules, the bootstrap and the propagation), refolded includes
it, and a bad background is refused naming the argument."""

import numpy as np
import pytest

import tessik
from tessik import _engine


@pytest.fixture(scope="module")
def problem():
    bins = np.linspace(50.0, 500.0, 40)
    sigma = 0.6 * np.sqrt(bins)
    shape = np.exp(-0.5 * ((bins[None, :] - bins[:, None]) / sigma[:, None]) ** 2)
    dense = shape / shape.sum(axis=1, keepdims=True) * 0.7
    dense[dense < 1e-9] = 0.0
    response = tessik.Response.from_dense(dense, bins, bins)
    rng = np.random.default_rng(31)
    truth = 50.0 + 2000.0 * np.exp(-0.5 * ((bins - 300.0) / 8.0) ** 2)
    background = np.full(40, 30.0)
    counts = rng.poisson(response.fold(truth) + background, (3, 40)).astype(np.float64)
    return response, counts, background


def _engine_args(response):
    return response.offsets, response.indices, response.values


@pytest.mark.parametrize("uncertainty", [None, "propagation", "bootstrap"])
def test_background_reaches_the_engine(problem, uncertainty):
    response, counts, background = problem
    result = tessik.unfold(counts[0], response, iterations=30, background=background, uncertainty=uncertainty,
                           replicas=20, seed=1, covariance=False)
    direct = _engine.mlem(counts[0], *_engine_args(response), sensitivity=np.array(response.efficiency),
                          iterations=30, background=background)
    assert result.estimate.tobytes() == direct.estimate.tobytes()
    refolded = _engine.fold(direct.estimate, *_engine_args(response), 40) + background
    assert result.refolded.tobytes() == refolded.tobytes()
    without = tessik.unfold(counts[0], response, iterations=30, uncertainty=uncertainty, replicas=20, seed=1,
                            covariance=False)
    assert without.estimate.sum() > result.estimate.sum() + 0.5 * background.sum() / 0.7
    if uncertainty == "propagation":
        # the variance of the counts from the model's means, background included (the std
        # from the J kept for areas, or summed by the engine: the same to rounding)
        std = _engine.mlem_std(counts[0], *_engine_args(response), sensitivity=np.array(response.efficiency),
                               passes=30, background=background, weights=result.refolded)
        np.testing.assert_allclose(result.std, std, rtol=1e-12, atol=0)
    if uncertainty is not None:
        assert np.all(np.isfinite(result.std))


def test_one_or_one_per_spectrum(problem):
    response, counts, background = problem
    one = tessik.unfold(counts, response, iterations=20, background=background)
    rows = tessik.unfold(counts, response, iterations=20, background=np.tile(background, (3, 1)))
    assert one.estimate.tobytes() == rows.estimate.tobytes()
    for s in range(3):
        alone = tessik.unfold(counts[s], response, iterations=20, background=background)
        assert alone.estimate.tobytes() == one.estimate[s].tobytes()


@pytest.mark.parametrize("background, error, text", [
    (np.full(39, 1.0), ValueError, "background"),
    (np.full((2, 40), 1.0), ValueError, r"background: expected shape \(40,\) or \(3, 40\)"),
    (np.r_[np.full(39, 1.0), -1.0], ValueError, "background"),
    (np.r_[np.full(39, 1.0), np.nan], ValueError, "background"),
    (np.r_[np.full(39, 1.0), np.inf], ValueError, "background"),
    ("30", TypeError, "background"),
])
def test_bad_background_is_refused(problem, background, error, text):
    response, counts, _ = problem
    with pytest.raises(error, match=text):
        tessik.unfold(counts, response, iterations=5, background=background)


def test_a_two_dimensional_background_needs_a_batch(problem):
    response, counts, background = problem
    with pytest.raises(ValueError, match=r"background: expected shape \(40,\) for counts of shape \(40,\)"):
        tessik.unfold(counts[0], response, iterations=5, background=background[None, :])
