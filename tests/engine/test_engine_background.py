"""tessik._engine with a known background b (the model e = (R^T x) + b), the
expected Poisson deviance D(mu) and the discrepancy rule that stops where the
deviance reaches tau times its expectation: against the plain-Python
references bit for bit on every path, D against an exact sum over the counts,
the Jacobian against finite differences, and the line area of a simulated
line on a background against its truth over many Poisson realisations."""


import numpy as np
import pytest

from engine.test_engine import RESPONSES, assert_central_differences
from support.references import (
    assert_same_bits,
    engine_jacobian,
    engine_mlem,
    expected_deviance_exact,
    expected_deviance_kernel,
)
from tessik import _engine as engine

# ------------------------------------------------------ expected deviance

def test_expected_deviance_against_the_exact_sum():
    mu = np.concatenate([np.logspace(-6, 6, 121), [0.5, 1.0, 2.0, 5.0, 19.999, 20.0, 20.001]])
    got = engine.expected_deviance(mu)
    exact = np.array([expected_deviance_exact(v) for v in mu])
    assert np.max(np.abs(got / exact - 1.0)) <= 1e-6
    # the engine's own order of operations, which the stopping references use
    assert_same_bits(got, [expected_deviance_kernel(v) for v in mu])


@pytest.mark.parametrize("mu, value", [(0.01, 0.09), (0.1, 0.47), (0.5, 1.01), (1.0, 1.15), (2.0, 1.14),
                                       (5.0, 1.05), (10.0, 1.02), (1000.0, 1.00)])
def test_expected_deviance_values(mu, value):
    """The noise level of one channel: about 1 only for many counts."""
    assert round(float(engine.expected_deviance(np.array([mu]))[0]), 2) == value


def test_expected_deviance_edges():
    got = engine.expected_deviance(np.array([0.0, -1.0, np.nan, np.inf]))
    assert got[0] == 0.0 and np.isnan(got[1]) and np.isnan(got[2]) and got[3] == 1.0
    assert engine.expected_deviance(np.zeros(0)).shape == (0,)
    with pytest.raises(TypeError, match="mu"):
        engine.expected_deviance(np.array([1, 2]))


# -------------------------------------------- background and discrepancy

def _problem(kind, k, seed):
    rng = np.random.default_rng(seed)
    response, m = RESPONSES[kind](rng)
    n = response[0].size - 1
    s = np.add.reduceat(response[2], response[0][:-1]) if response[2].size else np.ones(n)
    s = np.where(s > 0, s, 1.0)
    folded = engine.fold(rng.uniform(1.0, 20.0, n), *response, m)
    background = rng.uniform(0.0, 10.0, (k, m))
    background[:, ::7] = 0.0  # channels without background
    y = rng.poisson(folded + background).astype(np.float64)
    return response, m, s, y, background


# (kind, spectra, threads, smoothing, iterations, path): a call that takes each path
PATHS = [
    ("gaussian", 40, 1, 0.0, 30, "lanes"),
    ("mixed", 20, 1, 0.02, 30, "lanes"),
    ("mixed", 3, 16, 0.02, 30, "few"),
    ("runs", 1, 1, 0.0, 30, "few"),
    ("split", 1, 8, 0.0, 60, "wave"),
    ("split-gaps", 1, 8, 0.0, 60, "split"),
    ("split", 1, 8, 0.01, 60, "split"),
    ("split-narrow", 1, 8, 0.0, 20, "one_read"),
]


@pytest.mark.parametrize("kind, k, threads, smoothing, iterations, path", PATHS,
                         ids=[f"{p[-1]}-{p[0]}-{p[3]}" for p in PATHS])
def test_background_on_every_path_against_reference(kind, k, threads, smoothing, iterations, path):
    response, m, s, y, background = _problem(kind, k, 21)
    free = engine_mlem(y[0], *response, s, iterations=iterations, smoothing=smoothing, background=background[0])
    # tau between the first and the last pass's deviance / expectation: the rule
    # stops the first spectrum early
    ratio = np.array(free[4]) / np.array(free[5])
    tau = float(ratio[min(5, len(ratio) - 1)])
    for rules in ({}, {"discrepancy_target": tau}):
        result = engine.mlem(y, *response, sensitivity=s, iterations=iterations, smoothing=smoothing,
                             history=True, threads=threads, background=background, **rules)
        assert engine._last_path()[0] == path
        references = [engine_mlem(y[row], *response, s, iterations=iterations, smoothing=smoothing,
                                  background=background[row], **rules) for row in range(k)]
        most = max(r[1] for r in references)
        for row, (x, passes, reason, change, deviance, expected) in enumerate(references):
            assert_same_bits(result.estimate[row], x)
            assert (int(result.passes[row]), int(result.reason[row])) == (passes, reason)
            pad = [np.nan] * (most - passes)
            assert_same_bits(result.change[row], change + pad)
            assert_same_bits(result.deviance[row], deviance + pad)
            # The expected deviance is kept for the rule that reads it only.
            if rules:
                assert_same_bits(result.expected_deviance[row], expected + pad)
        if not rules:
            assert result.expected_deviance is None
        if rules:
            assert int(result.reason[0]) == 3 and int(result.passes[0]) < iterations
        # without the history, the same estimates and stops
        plain = engine.mlem(y, *response, sensitivity=s, iterations=iterations, smoothing=smoothing,
                            threads=threads, background=background, **rules)
        assert engine._last_path()[0] == path
        assert_same_bits(plain.estimate, result.estimate)
        assert plain.expected_deviance is None


def test_one_background_for_every_spectrum_and_zero_background():
    """A (m,) background serves every spectrum; b = 0 gives the bits of no
    background (e + 0.0 is e)."""
    response, m, s, y, background = _problem("gaussian", 20, 22)
    one = engine.mlem(y, *response, sensitivity=s, iterations=25, background=background[3])
    rows = engine.mlem(y, *response, sensitivity=s, iterations=25, background=np.tile(background[3], (20, 1)))
    assert_same_bits(one.estimate, rows.estimate)
    zero = engine.mlem(y, *response, sensitivity=s, iterations=25, background=np.zeros(m), history=True)
    none = engine.mlem(y, *response, sensitivity=s, iterations=25, history=True)
    assert_same_bits(zero.estimate, none.estimate)
    assert_same_bits(zero.deviance, none.deviance)


def test_discrepancy_with_other_rules_and_history_without_background():
    """The rules are checked in order tolerance, deviance, discrepancy; the
    expected deviance is recorded with the history where the rule is on."""
    response, m, s, y, _ = _problem("mixed", 12, 23)
    result = engine.mlem(y, *response, sensitivity=s, iterations=40, history=True, discrepancy_target=1.0,
                         threads=1)
    for row in range(12):
        x, passes, reason, change, deviance, expected = engine_mlem(y[row], *response, s, iterations=40,
                                                                    discrepancy_target=1.0)
        assert_same_bits(result.estimate[row], x)
        assert (int(result.passes[row]), int(result.reason[row])) == (passes, reason)
        assert_same_bits(result.expected_deviance[row, :passes], expected)


@pytest.mark.parametrize("smoothing", [0.0, 0.05])
def test_jacobian_and_std_with_background(smoothing):
    rng = np.random.default_rng(24)
    response, m = RESPONSES["gaussian"](rng)
    n = response[0].size - 1
    s = rng.uniform(0.8, 1.2, n)
    b = rng.uniform(0.0, 30.0, m)
    y = rng.poisson(engine.fold(rng.uniform(20.0, 200.0, n), *response, m) + b).astype(np.float64) + 1.0
    passes = 10
    jacobian = engine.mlem_jacobian(y, *response, sensitivity=s, passes=passes, smoothing=smoothing, background=b)
    assert_same_bits(jacobian, engine_jacobian(y, *response, s, passes, smoothing=smoothing, background=b))
    run = lambda c: engine.mlem(c, *response, sensitivity=s, iterations=passes, smoothing=smoothing,
                                background=b).estimate
    assert_central_differences(jacobian, run, y)
    without = engine.mlem_jacobian(y, *response, sensitivity=s, passes=passes, smoothing=smoothing)
    assert np.max(np.abs(without - jacobian)) > 1e-3 * np.max(np.abs(jacobian)), "b must change J"
    std = engine.mlem_std(y, *response, sensitivity=s, passes=passes, smoothing=smoothing, background=b)
    np.testing.assert_allclose(std, np.sqrt(((jacobian * np.sqrt(y)) ** 2).sum(axis=1)), rtol=1e-12)
    for threads in (1, 7):
        assert_same_bits(engine.mlem_std(y, *response, sensitivity=s, passes=passes, smoothing=smoothing, background=b,
                                  threads=threads), std)
    # the variance of the counts from the model's means instead of the counts
    means = engine.fold(engine.mlem(y, *response, sensitivity=s, iterations=passes, smoothing=smoothing,
                                    background=b).estimate, *response, m) + b
    weighted = engine.mlem_std(y, *response, sensitivity=s, passes=passes, smoothing=smoothing, background=b,
                               weights=means)
    np.testing.assert_allclose(weighted, np.sqrt(((jacobian * np.sqrt(means)) ** 2).sum(axis=1)), rtol=1e-12)


REFUSALS = [
    ("mlem", {"background": np.array([1.0, -1.0, 0.0])}, ValueError, "'background' must hold finite counts >= 0"),
    ("mlem", {"background": np.array([1.0, np.nan, 0.0])}, ValueError, "'background' must hold finite counts"),
    ("mlem", {"background": np.array([1.0, np.inf, 0.0])}, ValueError, "'background' must hold finite counts"),
    ("mlem", {"background": np.ones(4)}, ValueError, "'background' has 4 channels"),
    ("mlem", {"background": np.ones((2, 3))}, ValueError, "'background' has 2 rows"),
    ("mlem", {"background": np.ones(3, dtype=np.float32)}, TypeError, "background"),
    ("mlem", {"discrepancy_target": -1.0}, ValueError, "discrepancy_target"),
    ("mlem_jacobian", {"background": np.array([1.0, -1.0, 0.0])}, ValueError, "finite counts >= 0"),
    ("mlem_std", {"background": np.ones(2)}, ValueError, "'background' has 2 channels"),
    ("mlem_std", {"weights": np.ones(2)}, ValueError, "'weights' has 2 channels"),
    ("mlem_std", {"weights": np.array([1.0, -1.0, 0.0])}, ValueError, "'weights' must hold finite variances"),
    ("mlem_std", {"weights": np.array([1.0, np.nan, 0.0])}, ValueError, "'weights' must hold finite variances"),
]


@pytest.mark.parametrize("function, options, error, text", REFUSALS)
def test_refusals(function, options, error, text):
    offsets = np.array([0, 2, 3], dtype=np.int64)
    indices = np.array([0, 1, 2], dtype=np.int32)
    values = np.array([0.5, 0.5, 1.0])
    y = np.array([[1.0, 2.0, 3.0]] * 3) if function == "mlem" else np.array([1.0, 2.0, 3.0])
    extra = {"iterations": 3} if function == "mlem" else {"passes": 3}
    with pytest.raises(error, match=text.replace("(", r"\(")):
        getattr(engine, function)(y, offsets, indices, values, sensitivity=np.ones(2), **extra, **options)


# ------------------------------------------------------- unbiasedness

def test_line_area_is_unbiased_with_the_background():
    """16 bins of 4 channels, a line of 300 on a flat continuum of 8 per bin,
    under a known flat background of 20 per channel; 1000 Poisson
    realisations.  The area of the bins around the line (here all of them)
    from background= lies within its std of the truth (the rest of the bias,
    0.45 std, is that of the non-negative estimate in the thin continuum);
    subtracting b (clipped at 0) biases it by more than its std, ignoring b by
    30 std."""
    n, m, per = 16, 64, 4
    centre = np.arange(m) + 0.5
    matrix = np.exp(-0.5 * ((centre[None, :] - (per * np.arange(n)[:, None] + per / 2)) / 2.0) ** 2)
    matrix[matrix < 1e-6] = 0.0
    matrix /= matrix.sum(axis=1, keepdims=True)
    offsets = np.concatenate([[0], np.cumsum((matrix > 0).sum(axis=1))]).astype(np.int64)
    indices = np.concatenate([np.flatnonzero(row) for row in matrix]).astype(np.int32)
    values = np.concatenate([row[row > 0] for row in matrix])
    s = np.add.reduceat(values, offsets[:-1])
    truth = np.full(n, 8.0)
    truth[8] += 300.0
    b = np.full(m, 20.0)
    rng = np.random.default_rng(25)
    y = rng.poisson(matrix.T @ truth + b, (1000, m)).astype(np.float64)
    area = lambda counts, **kw: engine.mlem(counts, offsets, indices, values, sensitivity=s, iterations=200,
                                            **kw).estimate.sum(axis=1)
    true = truth.sum()
    fitted = area(y, background=b)
    subtracted = area(np.clip(y - b, 0.0, None))
    ignored = area(y)
    assert abs(fitted.mean() - true) < 0.6 * fitted.std()
    assert subtracted.mean() - true > subtracted.std()
    assert ignored.mean() - true > 10.0 * ignored.std()
