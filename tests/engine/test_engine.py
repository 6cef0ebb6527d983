"""tessik._engine: batch ML-EM, fold and the Jacobian, against ML_EM_cy and the
plain-Python references, bit for bit, for every layout and thread count."""

import threading
import time

import numpy as np
import pytest

from support.references import assert_same_bits, csr, engine_jacobian, engine_mlem
from support.references import fold as reference_fold
from tessik import _engine as engine
from tessik.utils.numerics.native import deconvolution as dc

THREADS = [1, 3, 16]


# ---------------------------------------------------------------- fixtures

def gaussian(n, width, e_max=3000.0):
    axis = (np.arange(n) + 0.5) * (e_max / n)
    return dc.build_gaussian_response(axis, np.full(n, width * e_max / n))


def mixed_rows(rng, n, m):
    """Rows of every kind the passes tell apart: bands, rows with gaps, empty
    rows, a repeated channel, and entries stored before the first row."""
    rows = []
    for j in range(n):
        kind = j % 5
        if kind == 0:  # band
            lo = int(rng.integers(0, max(m - 6, 1)))
            rows.append([(i, float(rng.uniform(0.1, 1.0))) for i in range(lo, min(lo + 6, m))])
        elif kind == 1:  # gaps
            rows.append([(int(i), float(rng.uniform(0.1, 1.0))) for i in sorted(rng.choice(m, min(5, m), False))])
        elif kind == 2:
            rows.append([])
        elif kind == 3:  # a channel twice, out of order
            i = int(rng.integers(0, m))
            rows.append([(i, 0.3), ((i + 2) % m, 0.2), (i, 0.4)])
        else:  # a single channel
            rows.append([(int(rng.integers(0, m)), 0.7)])
    return csr(rows, lead=[(0, 9.0), (m - 1, 9.0)])


def spectra(rng, k, m, scale=50.0):
    return rng.poisson(scale, size=(k, m)).astype(np.float64)


def ml_em_cy(y, response, sensitivity, iterations, smoothing):
    return dc.ML_EM_cy(np.ascontiguousarray(y), *response, sensitivity, iterations, smoothing != 0.0, smoothing)


def assert_central_differences(jacobian, run, y):
    """jacobian[j, i] = d run(y)[j] / d y_i within 1e-6 of its largest
    entry, against central differences of steps 1e-4 y_i."""
    numeric = np.empty_like(jacobian)
    for i in range(y.size):
        h = 1e-4 * y[i]
        up, down = y.copy(), y.copy()
        up[i] += h
        down[i] -= h
        numeric[:, i] = (run(up) - run(down)) / (2 * h)
    assert np.max(np.abs(jacobian - numeric)) <= 1e-6 * np.max(np.abs(jacobian))


# ------------------------------------------------------------- layouts

def layout(name, y):
    """The batch y (k, m) as a view of the named layout (same values)."""
    if name == "C":
        return np.ascontiguousarray(y)
    if name == "Fortran":
        return np.asfortranarray(y)
    if name == "strided":
        big = np.full((y.shape[0] * 2, y.shape[1] * 3), np.nan)
        big[::2, ::3] = y
        return big[::2, ::3]
    if name == "reversed":
        return np.ascontiguousarray(y[::-1, ::-1])[::-1, ::-1]
    if name == "misaligned":
        raw = np.zeros(y.size * 8 + 1, dtype=np.uint8)
        view = raw[1:].view(np.float64).reshape(y.shape)
        view[...] = y
        return view
    raise AssertionError(name)


def with_gaps(response, every=11):
    """The response less every entry with (j + i) % every == 0: rows and
    columns with gaps, which take the indexed loops and the general
    transposition (or, with long runs between the gaps, the rows read run by
    run)."""
    offsets, indices, values = response
    rows = np.repeat(np.arange(offsets.size - 1), np.diff(offsets))
    keep = (rows + indices) % every != 0
    kept = np.concatenate([[0], np.cumsum(np.add.reduceat(keep.astype(np.int64), offsets[:-1]))])
    return kept.astype(np.int64), indices[keep], values[keep]


def bands_in_any_order(rng, n, m, widest):
    """Band rows of random starts and lengths up to `widest`, every seventh
    row empty and one row on the last channel alone: rows that begin and end
    inside and across the channels' granules and blocks of rows that skip
    some of the channels between their first and last."""
    rows = []
    for j in range(n):
        if j % 7 == 3:
            rows.append([])
            continue
        length = int(rng.integers(1, widest + 1))
        lo = m - 1 if j == n // 2 else int(rng.integers(0, m - min(length, m) + 1))
        rows.append([(i, float(rng.uniform(0.1, 1.0))) for i in range(lo, min(lo + length, m))])
    return csr(rows)


RESPONSES = {
    "gaussian": lambda rng: (gaussian(40, 3.0), 40),
    "mixed": lambda rng: (mixed_rows(rng, 30, 25), 25),
    # enough entries that one spectrum is split across threads
    "split": lambda rng: (gaussian(400, 12.0), 400),
    "split-gaps": lambda rng: (with_gaps(gaussian(400, 12.0)), 400),
    # narrow rows: each thread adds its rows into the expected counts itself
    "split-narrow": lambda rng: (gaussian(2000, 1.2), 2000),
    "split-narrow-gaps": lambda rng: (with_gaps(gaussian(2000, 1.2)), 2000),
    # bands in any order over a few granules of channels
    "wave": lambda rng: (bands_in_any_order(rng, 600, 400, 600), 400),
    # rows of two or three runs of about twenty channels
    "runs": lambda rng: (with_gaps(gaussian(60, 6.0), every=40), 60),
}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("response_kind", list(RESPONSES))
@pytest.mark.parametrize("k", [1, 3, 37])
@pytest.mark.parametrize("smoothing", [0.0, 0.02])
def test_batch_equals_ml_em_cy(response_kind, k, threads, smoothing):
    rng = np.random.default_rng(k * 7 + len(response_kind))
    response, m = RESPONSES[response_kind](rng)
    n = response[0].size - 1
    s = rng.uniform(0.5, 1.5, n)
    y = spectra(rng, k, m)
    y[0, :3] = 0.0
    result = engine.mlem(y, *response, sensitivity=s, iterations=12, smoothing=smoothing, threads=threads)
    assert result.estimate.shape == (k, n) and result.estimate.flags.c_contiguous
    assert_same_bits(result.estimate, [ml_em_cy(row, response, s, 12, smoothing) for row in y])
    assert result.passes.tolist() == [12] * k and result.reason.tolist() == [0] * k
    assert result.deviance is None and result.change is None


@pytest.mark.parametrize("name", ["C", "Fortran", "strided", "reversed", "misaligned"])
@pytest.mark.parametrize("threads", [1, 4])
def test_layouts_of_counts_and_start(name, threads):
    rng = np.random.default_rng(5)
    response = mixed_rows(rng, 30, 25)
    s = rng.uniform(0.5, 1.5, 30)
    y = spectra(rng, 21, 25)
    start = rng.uniform(0.5, 2.0, (21, 30))
    expected = engine.mlem(y, *response, sensitivity=s, start=start, iterations=7, threads=1).estimate
    got = engine.mlem(layout(name, y), *response, sensitivity=s, start=layout(name, start), iterations=7,
                      threads=threads)
    assert_same_bits(got.estimate, expected)
    one = engine.mlem(layout(name, y)[3], *response, sensitivity=s, start=layout(name, start)[3], iterations=7)
    assert_same_bits(one.estimate, expected[3])


@pytest.mark.parametrize("name", ["strided", "reversed", "misaligned"])
def test_layouts_of_the_response(name):
    rng = np.random.default_rng(6)
    offsets, indices, values = gaussian(60, 4.0)
    y = spectra(rng, 9, 60)
    s = np.ones(60)
    expected = engine.mlem(y, offsets, indices, values, sensitivity=s, iterations=5).estimate

    def relaid(a):
        if name == "strided":
            big = np.zeros(a.size * 2, dtype=a.dtype)
            big[::2] = a
            return big[::2]
        if name == "reversed":
            return a[::-1].copy()[::-1]
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
        view = raw[1:].view(a.dtype)
        view[...] = a
        return view

    got = engine.mlem(y, relaid(offsets), relaid(indices), relaid(values), sensitivity=relaid(s), iterations=5)
    assert_same_bits(got.estimate, expected)
    assert_same_bits(engine.fold(y[:, :60], relaid(offsets), relaid(indices), relaid(values), 60),
              engine.fold(y[:, :60], offsets, indices, values, 60))


def test_one_start_for_every_spectrum_and_one_dimensional_counts():
    rng = np.random.default_rng(8)
    response = gaussian(30, 3.0)
    s = np.ones(30)
    y = spectra(rng, 4, 30)
    start = rng.uniform(0.5, 2.0, 30)
    batch = engine.mlem(y, *response, sensitivity=s, start=start, iterations=6)
    assert_same_bits(batch.estimate, engine.mlem(y, *response, sensitivity=s, start=np.tile(start, (4, 1)),
                                          iterations=6).estimate)
    single = engine.mlem(y[2], *response, sensitivity=s, start=start, iterations=6, history=True)
    assert_same_bits(single.estimate, batch.estimate[2])
    assert single.passes.shape == () and single.passes.dtype == np.int64 and int(single.passes) == 6
    assert single.reason.shape == () and single.reason.dtype == np.int8
    assert single.change.shape == (6,) and single.deviance.shape == (6,)


@pytest.mark.parametrize("k, n, m", [(0, 30, 30), (3, 0, 10), (3, 5, 0), (0, 0, 0)])
def test_empty_shapes(k, n, m):
    response = csr([[] for _ in range(n)])
    y = np.ones((k, m))
    result = engine.mlem(y, *response, sensitivity=np.ones(n), iterations=4, history=True)
    assert result.estimate.shape == (k, n)
    assert_same_bits(result.estimate, [ml_em_cy(row, response, np.ones(n), 4, 0.0) for row in y] if k else
              np.zeros((0, n)))
    assert result.passes.tolist() == [4] * k
    assert result.change.shape == (k, 4 if k else 0)
    assert engine.fold(np.ones((k, n)), *response, m).shape == (k, m)
    if k:
        assert engine.mlem_jacobian(y[0], *response, sensitivity=np.ones(n), passes=3).shape == (n, m)


def test_iterations_zero_returns_the_start():
    rng = np.random.default_rng(9)
    response = gaussian(20, 2.0)
    start = rng.uniform(0.5, 2.0, (3, 20))
    result = engine.mlem(spectra(rng, 3, 20), *response, sensitivity=np.ones(20), start=start, iterations=0,
                         history=True)
    assert_same_bits(result.estimate, start)
    assert result.estimate is not start and not np.shares_memory(result.estimate, start)
    assert result.passes.tolist() == [0, 0, 0] and result.reason.tolist() == [0, 0, 0]
    assert result.change.shape == (3, 0) and result.deviance.shape == (3, 0)


# --------------------------------------------------------- continuation

@pytest.mark.parametrize("threads", [1, 16])
@pytest.mark.parametrize("response_kind", ["mixed", "split"])
def test_continuation_equals_one_long_run(threads, response_kind):
    rng = np.random.default_rng(10)
    response, m = RESPONSES[response_kind](rng)
    n = response[0].size - 1
    s = rng.uniform(0.5, 1.5, n)
    y = spectra(rng, 2, m)
    whole = engine.mlem(y, *response, sensitivity=s, iterations=9, smoothing=0.01, threads=threads)
    first = engine.mlem(y, *response, sensitivity=s, iterations=4, smoothing=0.01, threads=threads)
    rest = engine.mlem(y, *response, sensitivity=s, start=first.estimate, iterations=5, smoothing=0.01,
                       threads=threads)
    assert_same_bits(rest.estimate, whole.estimate)


# -------------------------------------------------------------- stopping

STOPPING = [
    dict(tolerance=0.01),
    dict(deviance_target=0.6),
    dict(tolerance=0.004, deviance_target=0.45),
    dict(),
]


@pytest.mark.parametrize("threads", [1, 16])
@pytest.mark.parametrize("rules", STOPPING)
def test_stopping_pass_and_history_against_reference(rules, threads):
    # The deviance falls from pass to pass only when the sensitivity is the
    # response's efficiency and every channel is reached.
    rng = np.random.default_rng(11)
    response = gaussian(24, 1.5)
    s = np.add.reduceat(response[2], response[0][:-1])
    folded = engine.fold(rng.uniform(1.0, 5.0, 24), *response, 24)
    y = np.vstack([rng.poisson(2.0 * folded, (10, 24)), rng.poisson(200.0 * folded, (10, 24))]).astype(np.float64)
    result = engine.mlem(y, *response, sensitivity=s, iterations=40, history=True, threads=threads, **rules)
    references = [engine_mlem(row, *response, s, iterations=40, **rules) for row in y]
    most = max(r[1] for r in references)
    assert result.change.shape == (20, most) and result.deviance.shape == (20, most)
    for row, (x, passes, reason, change, deviance, _) in enumerate(references):
        assert_same_bits(result.estimate[row], x)
        assert (int(result.passes[row]), int(result.reason[row])) == (passes, reason)
        assert_same_bits(result.change[row], change + [np.nan] * (most - passes))
        assert_same_bits(result.deviance[row], deviance + [np.nan] * (most - passes))
        without = engine.mlem(y[row], *response, sensitivity=s, iterations=40, threads=threads, **rules)
        assert_same_bits(without.estimate, x)
        assert int(without.passes) == passes and int(without.reason) == reason
    if rules:
        assert len({r[1] for r in references}) > 1, "the spectra should stop at different passes"


# (threads, spectra): two spectra take the wave path one after the other
# only where four threads may share each
@pytest.mark.parametrize("threads, k", [(2, 1), (3, 1), (16, 1), (16, 2)])
@pytest.mark.parametrize("rule", [None, "tolerance", "deviance_target"])
def test_wave_path_against_reference(threads, k, rule):
    """The blocks of rows that add into the channels' granules in turn give
    ML_EM_cy's bits, and with a rule the passes and the history of one
    thread, for each spectrum of a call one after the other."""
    rng = np.random.default_rng(13)
    response, m = RESPONSES["wave"](rng)
    n = response[0].size - 1
    # the efficiency as the sensitivity and counts from the model, so that
    # the change and the deviance fall from pass to pass
    s = np.where(np.diff(response[0]) > 0, np.add.reduceat(response[2], response[0][:-1]), 1.0)
    y = rng.poisson(engine.fold(rng.uniform(1.0, 5.0, (k, n)), *response, m)).astype(np.float64)
    free = engine.mlem(y[0], *response, sensitivity=s, iterations=30, history=True, threads=1)
    # where the first spectrum's history reaches its 10th pass
    rules = {} if rule is None else {rule: float((free.change if rule == "tolerance" else free.deviance)[9])}
    result = engine.mlem(y, *response, sensitivity=s, iterations=30, history=True, threads=threads, **rules)
    path, used = engine._last_path()
    assert path == "wave" and 2 <= used <= threads
    if rule is None:
        assert_same_bits(result.estimate, [ml_em_cy(row, response, s, 30, 0.0) for row in y])
        return
    one = engine.mlem(y, *response, sensitivity=s, iterations=30, history=True, threads=1, **rules)
    assert engine._last_path() == ("few", 1)
    assert_same_bits(result.estimate, one.estimate)
    assert result.passes.tolist() == one.passes.tolist() and result.passes[0] == 10
    assert result.reason.tolist() == one.reason.tolist()
    assert_same_bits(result.change, one.change)
    assert_same_bits(result.deviance, one.deviance)


@pytest.mark.parametrize("smoothing", [0.0, 0.01])
def test_stopping_on_the_split_path(smoothing):
    """Two spectra split across threads, one after the other, stop where the
    lanes path stops them (with and without the sweep, which split apart)."""
    rng = np.random.default_rng(12)
    response, m = RESPONSES["split"](rng)
    s = np.add.reduceat(response[2], response[0][:-1])
    folded = engine.fold(rng.uniform(50.0, 100.0, 400), *response, m)
    y = np.vstack([rng.poisson(folded), rng.poisson(0.1 * folded)]).astype(np.float64)
    deviance = engine.mlem(y[0], *response, sensitivity=s, iterations=20, history=True,
                           smoothing=smoothing).deviance
    for rules in ({"tolerance": 0.01}, {"deviance_target": deviance[-1]}):
        split = engine.mlem(y, *response, sensitivity=s, iterations=60, history=True, threads=8,
                            smoothing=smoothing, **rules)
        lanes = engine.mlem(np.vstack([y] * 8), *response, sensitivity=s, iterations=60, history=True,
                            threads=1, smoothing=smoothing, **rules)
        assert_same_bits(split.estimate, lanes.estimate[:2])
        assert split.passes.tolist() == lanes.passes[:2].tolist() and split.passes[0] < 60
        assert split.reason.tolist() == lanes.reason[:2].tolist() and split.reason[0] != 0
        assert_same_bits(split.change, lanes.change[:2, :split.change.shape[1]])
        assert_same_bits(split.deviance, lanes.deviance[:2, :split.change.shape[1]])


@pytest.mark.parametrize("smoothing", [0.0, 0.01])
@pytest.mark.parametrize("response_kind", ["mixed", "runs"])
def test_stopping_of_a_few_spectra_on_one_thread(response_kind, smoothing):
    """A few spectra on one thread run one after the other, the statistics
    taken between the passes: rows of every kind, with and without the
    sweep, stop where the reference stops and record its history."""
    rng = np.random.default_rng(13)
    response, m = RESPONSES[response_kind](rng)
    n = response[0].size - 1
    s = rng.uniform(0.5, 1.5, n)
    y = spectra(rng, 3, m)
    free = [engine_mlem(row, *response, s, iterations=25, smoothing=smoothing) for row in y]
    for rules in ({}, {"tolerance": free[0][3][8]}, {"deviance_target": free[1][4][5]}):
        result = engine.mlem(y, *response, sensitivity=s, iterations=25, smoothing=smoothing, history=True,
                             threads=1, **rules)
        references = [engine_mlem(row, *response, s, iterations=25, smoothing=smoothing, **rules) for row in y]
        most = max(r[1] for r in references)
        for row, (x, passes, reason, change, deviance, _) in enumerate(references):
            assert_same_bits(result.estimate[row], x)
            assert (int(result.passes[row]), int(result.reason[row])) == (passes, reason)
            assert_same_bits(result.change[row], change + [np.nan] * (most - passes))
            assert_same_bits(result.deviance[row], deviance + [np.nan] * (most - passes))
        if rules:
            assert min(r[1] for r in references) < 25, "a spectrum should stop early"


def test_nan_never_stops():
    response = csr([[(0, 1.0)], [(1, 1.0)]])
    y = np.array([np.nan, 1.0])
    result = engine.mlem(y, *response, sensitivity=np.ones(2), iterations=5, tolerance=10.0,
                         deviance_target=10.0, history=True)
    assert int(result.passes) == 5 and int(result.reason) == 0
    assert np.isnan(result.change).all() and np.isnan(result.deviance).all()


# ------------------------------------------------------------------ fold

@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("k", [None, 1, 10])
def test_fold_against_reference(threads, k):
    rng = np.random.default_rng(13)
    response = mixed_rows(rng, 30, 25)
    x = rng.uniform(0.0, 3.0, (k or 1, 30))
    x[0, 4] = -0.0
    folded = engine.fold(x[0] if k is None else x, *response, 25, threads=threads)
    expected = [reference_fold(list(row), *response, 25) for row in x]
    assert_same_bits(folded, expected[0] if k is None else expected)


# -------------------------------------------------------------- jacobian

@pytest.mark.parametrize("smoothing", [0.0, 0.05])
def test_jacobian_against_finite_differences(smoothing):
    rng = np.random.default_rng(14)
    axis = (np.arange(40) + 0.5) * 10.0
    response = dc.build_gaussian_response(axis, np.full(40, 12.0))
    y = rng.poisson(200.0, 40).astype(np.float64) + 1.0
    s = rng.uniform(0.8, 1.2, 40)
    start = rng.uniform(0.5, 2.0, 40)
    passes = 12
    jacobian = engine.mlem_jacobian(y, *response, sensitivity=s, start=start, passes=passes, smoothing=smoothing)
    run = lambda c: engine.mlem(c, *response, sensitivity=s, start=start, iterations=passes,
                                smoothing=smoothing).estimate
    assert_central_differences(jacobian, run, y)
    for threads in (1, 2, 7, 16):
        assert_same_bits(engine.mlem_jacobian(y, *response, sensitivity=s, start=start, passes=passes,
                                       smoothing=smoothing, threads=threads), jacobian)


@pytest.mark.parametrize("smoothing", [0.0, 0.1])
def test_jacobian_against_reference_recursion(smoothing):
    rng = np.random.default_rng(15)
    response = mixed_rows(rng, 10, 9)
    y = spectra(rng, 1, 9, 20.0)[0]
    s = rng.uniform(0.5, 1.5, 10)
    got = engine.mlem_jacobian(y, *response, sensitivity=s, passes=4, smoothing=smoothing, threads=3)
    assert_same_bits(got, engine_jacobian(y, *response, s, 4, smoothing=smoothing))
    assert_same_bits(engine.mlem_jacobian(y, *response, sensitivity=s, passes=0), np.zeros((10, 9)))


# -------------------------------------------------------------- refusals

def good():
    response = csr([[(0, 0.5), (1, 0.5)], [(1, 1.0)], [(2, 1.0)]])
    return dict(counts=np.ones(3), offsets=response[0], indices=response[1], values=response[2],
                sensitivity=np.ones(3))


def call_mlem(a, **options):
    a = dict(a)
    return engine.mlem(a.pop("counts"), a.pop("offsets"), a.pop("indices"), a.pop("values"), **a, **options)


REFUSALS = [
    ("counts", np.ones(3, dtype=np.float32), {}, TypeError, "'counts' must have dtype float64"),
    ("counts", [1.0, 2.0, 3.0], {}, TypeError, "'counts' must be a NumPy array of float64, got list"),
    ("counts", np.ones(3).astype(">f8"), {}, TypeError, "native byte order"),
    ("counts", np.ones((1, 1, 3)), {}, ValueError, "'counts' must have 1 or 2 dimensions, got 3"),
    ("offsets", np.array([0, 2, 3, 4], dtype=np.int32), {}, TypeError, "'offsets' must have dtype int64"),
    ("offsets", np.zeros(0, dtype=np.int64), {}, ValueError, "'offsets' must have n + 1 elements"),
    ("indices", np.array([0, 1, 1, 2], dtype=np.int64), {}, TypeError, "'indices' must have dtype int32"),
    ("values", np.ones((2, 2)), {}, ValueError, "'values' must have 1 dimension, got 2"),
    ("sensitivity", np.ones(4), {}, ValueError, "'sensitivity' has 4 elements, but 'offsets' gives 3 bins"),
    ("sensitivity", None, {}, TypeError, "got NoneType"),
    ("start", np.ones(2), {}, ValueError, "'start' has 2 bins per spectrum, but 'offsets' gives 3"),
    ("start", np.ones((1, 3)), {}, ValueError, "'start' must have 1 dimension, got 2"),
    ("indices", np.array([0, 1, 1, 3], dtype=np.int32), {}, ValueError,
     "row 2, position 3: channel 3 is outside the 3 channels of 'counts'"),
    ("indices", np.array([0, 1, -1, 2], dtype=np.int32), {}, ValueError, "row 1, position 2: channel -1"),
    ("offsets", np.array([0, 2, 3, 9], dtype=np.int64), {}, ValueError,
     "row 2 covers positions 3 ... 8 of 'indices', which has 4 elements"),
    ("values", np.ones(2), {}, ValueError, "row 1 covers positions 2 ... 2 of 'values', which has 2 elements"),
    (None, None, dict(threads=-1), ValueError, "'threads' must be 0 (every core) or positive, got -1"),
    (None, None, dict(iterations=-1), ValueError, "'iterations' must not be negative"),
    (None, None, dict(tolerance=-0.5), ValueError, "'tolerance' must be 0 (off) or positive"),
    (None, None, dict(tolerance=np.nan), ValueError, "'tolerance' must be 0 (off) or positive, got nan"),
    (None, None, dict(deviance_target=np.nan), ValueError, "'deviance_target' must be 0 (off) or positive"),
]


@pytest.mark.parametrize("name, value, options, error, text", REFUSALS)
def test_mlem_refusals(name, value, options, error, text):
    a = good()
    if name is not None:
        a[name] = value
    with pytest.raises(error) as info:
        call_mlem(a, **options)
    assert text in str(info.value)
    assert str(info.value).startswith("mlem() ")


def test_batch_start_rows_must_match():
    a = good()
    a["counts"] = np.ones((2, 3))
    with pytest.raises(ValueError, match=r"'start' has 3 rows, but 'counts' has 2 spectra"):
        call_mlem(a, start=np.ones((3, 3)))


@pytest.mark.parametrize("args, options, error, text", [
    ((np.ones(3), 3), dict(threads=-2), ValueError, "'threads' must be 0"),
    ((np.ones(3), -1), {}, ValueError, "'channels' must not be negative"),
    ((np.ones(2), 3), {}, ValueError, "'x' has 2 bins per estimate, but 'offsets' gives 3"),
    ((np.ones(3, dtype=np.int64), 3), {}, TypeError, "'x' must have dtype float64"),
    ((np.ones(3), 2), {}, ValueError, "channel 2 is outside the 2 channels given by 'channels'"),
])
def test_fold_refusals(args, options, error, text):
    a = good()
    x, channels = args
    with pytest.raises(error, match=None) as info:
        engine.fold(x, a["offsets"], a["indices"], a["values"], channels, **options)
    assert text in str(info.value) and str(info.value).startswith("fold() ")


@pytest.mark.parametrize("change, error, text", [
    (dict(counts=np.ones((1, 3))), ValueError, "'counts' must have 1 dimension, got 2"),
    (dict(start=np.ones((1, 3))), ValueError, "'start' must have 1 dimension"),
    (dict(passes=-1), ValueError, "'passes' must not be negative"),
    (dict(sensitivity=np.ones(2)), ValueError, "'sensitivity' has 2 elements"),
    (dict(threads=-1), ValueError, "'threads' must be 0"),
])
def test_jacobian_refusals(change, error, text):
    a = dict(good(), passes=2)
    a.update(change)
    with pytest.raises(error) as info:
        engine.mlem_jacobian(a.pop("counts"), a.pop("offsets"), a.pop("indices"), a.pop("values"), **a)
    assert text in str(info.value) and str(info.value).startswith("mlem_jacobian() ")


def test_keyword_only_and_required():
    a = good()
    with pytest.raises(TypeError):
        engine.mlem(a["counts"], a["offsets"], a["indices"], a["values"], a["sensitivity"])
    with pytest.raises(TypeError):
        engine.mlem_jacobian(a["counts"], a["offsets"], a["indices"], a["values"], sensitivity=a["sensitivity"])


def test_arguments_unchanged_and_results_new():
    rng = np.random.default_rng(16)
    response = mixed_rows(rng, 12, 10)
    arrays = dict(counts=spectra(rng, 5, 10), offsets=response[0], indices=response[1], values=response[2],
                  sensitivity=rng.uniform(0.5, 1.5, 12), start=rng.uniform(0.5, 1.5, (5, 12)))
    before = {k: v.copy() for k, v in arrays.items()}
    for v in arrays.values():
        v.flags.writeable = False  # read-only arrays are accepted: nothing is written
    result = call_mlem(arrays, iterations=5, tolerance=1e-3, history=True, smoothing=0.1, threads=4)
    engine.fold(arrays["start"], arrays["offsets"], arrays["indices"], arrays["values"], 10, threads=4)
    engine.mlem_jacobian(arrays["counts"][0], arrays["offsets"], arrays["indices"], arrays["values"],
                         sensitivity=arrays["sensitivity"], start=arrays["start"][0], passes=3, threads=4)
    for k, v in arrays.items():
        assert v.tobytes() == before[k].tobytes(), k
    for name in ("estimate", "passes", "reason", "deviance", "change"):
        value = getattr(result, name)
        assert value.flags.owndata or value.base is None or not any(
            np.shares_memory(value, v) for v in arrays.values())
        with pytest.raises(AttributeError):
            setattr(result, name, None)


# ----------------------------------------------------------------- threads

def test_the_interpreter_runs_while_the_engine_works():
    response = gaussian(1024, 30.0)
    y = spectra(np.random.default_rng(17), 64, 1024)
    done = threading.Event()
    ticks = 0

    def work():
        engine.mlem(y, *response, sensitivity=np.ones(1024), iterations=60, threads=2)
        done.set()

    worker = threading.Thread(target=work)
    t0 = time.perf_counter()
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    assert time.perf_counter() - t0 > 0.05, "the call should take a while for this test to mean anything"
    assert ticks > 10


def test_calls_from_several_threads_at_once():
    rng = np.random.default_rng(18)
    response = mixed_rows(rng, 30, 25)
    s = np.ones(30)
    y = spectra(rng, 20, 25)
    expected = engine.mlem(y, *response, sensitivity=s, iterations=8, threads=1).estimate
    results = [None] * 6

    def run(t):
        results[t] = engine.mlem(y, *response, sensitivity=s, iterations=8, threads=t + 1).estimate

    workers = [threading.Thread(target=run, args=(t,)) for t in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for got in results:
        assert_same_bits(got, expected)
