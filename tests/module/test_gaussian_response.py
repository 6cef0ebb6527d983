"""build_gaussian_response against a slow plain-Python reference, bit for bit,
and the decisions it makes about arguments it cannot use."""

import array
import math

import numpy as np
import pytest

from support.references import assert_same_bits, ml_em
from support.references import gaussian_response as reference
from support.surface_support import QUALIFIED, dec, module_entries, past_binding

build = dec.build_gaussian_response


def assert_same(result, expected):
    assert type(result) is tuple and len(result) == 3
    for got, want, dtype in zip(result, expected, (np.int64, np.int32, np.float64)):
        assert type(got) is np.ndarray and got.dtype == dtype and got.ndim == 1
        assert got.flags.c_contiguous
        assert got.shape == want.shape
        assert got.tobytes() == want.tobytes()


rng = np.random.default_rng(7)
RANDOM_AXIS = np.sort(rng.uniform(10.0, 3000.0, 150))
RANDOM_SIGMA = rng.uniform(0.1, 40.0, 150)
NAN = math.nan
INF = math.inf

CASES = {
    "ascending": (np.linspace(100.0, 1000.0, 40), np.linspace(5.0, 30.0, 40), 5.0),
    "ascending, nsigma 3": (np.linspace(100.0, 1000.0, 40), np.linspace(5.0, 30.0, 40), 3.0),
    "wide windows": (np.linspace(0.0, 1.0, 25), np.full(25, 0.4), 5.0),
    "random": (RANDOM_AXIS, RANDOM_SIGMA, 5.0),
    "single point": (np.array([2.5]), np.array([0.3]), 5.0),
    "points on the window bounds": (np.arange(7.0), np.ones(7), 2.0),
    "repeated values": (np.array([0.0, 1.0, 1.0, 1.0, 2.0, 3.0, 3.0, 5.0]), np.full(8, 0.5), 2.0),
    "all equal": (np.full(5, 4.0), np.full(5, 1.0), 5.0),
    "unsorted": (np.array([3.0, 1.0, 2.0, 0.0, 5.0, 4.0, 2.5]), np.full(7, 0.8), 2.0),
    "descending": (np.linspace(10.0, 0.0, 11), np.full(11, 1.5), 3.0),
    "NaN inside": (np.array([0.0, 1.0, NAN, 3.0, 4.0]), np.full(5, 1.0), 3.0),
    "NaN at the end": (np.array([0.0, 1.0, 2.0, NAN, NAN]), np.full(5, 1.0), 3.0),
    "infinities": (np.array([-INF, 0.0, 1.0, INF]), np.full(4, 1.0), 3.0),
    "negative and signed zero": (np.array([-2.0, -1.0, -0.0, 0.0, 1.0]), np.full(5, 0.7), 3.0),
    "zero sigma": (np.arange(6.0), np.array([1.0, 0.0, 1.0, 0.0, 0.0, 1.0]), 5.0),
    "zero sigma, repeated": (np.array([0.0, 1.0, 1.0, 2.0]), np.zeros(4), 5.0),
    "negative sigma": (np.arange(6.0), np.array([1.0, -1.0, 0.5, -2.0, 1.0, -0.1]), 5.0),
    "negative sigma and nsigma": (np.arange(6.0), np.full(6, -0.7), -3.0),
    "NaN sigma": (np.arange(5.0), np.array([1.0, NAN, 1.0, NAN, 1.0]), 5.0),
    "infinite sigma": (np.arange(5.0), np.array([1.0, INF, 1.0, 1.0, INF]), 5.0),
    "infinite sigma, nsigma 0": (np.arange(5.0), np.full(5, INF), 0.0),
    "zero sigma, infinite nsigma": (np.arange(5.0), np.zeros(5), INF),
    "nsigma 0": (np.linspace(1.0, 2.0, 9), np.full(9, 0.3), 0.0),
    "negative nsigma": (np.linspace(1.0, 2.0, 9), np.full(9, 0.3), -1.0),
    "NaN nsigma": (np.linspace(1.0, 2.0, 9), np.full(9, 0.3), NAN),
    "subnormal sigma, infinite nsigma": (np.array([0.0, 1e-300, 1.0, 1e300]), np.full(4, 1e-310), INF),
    "subnormal sigma": (np.array([0.0, 1e-310, 2e-310, 1.0]), np.full(4, 1e-310), 3.0),
    "sigma longer than axis": (np.arange(4.0), np.array([0.5, 0.6, 0.7, 0.8, NAN, -1.0]), 5.0),
}


@pytest.mark.parametrize("axis, sigma, nsigma", CASES.values(), ids=CASES.keys())
def test_matches_reference(axis, sigma, nsigma):
    assert_same(build(axis, sigma, nsigma), reference(axis, sigma, nsigma))


def test_default_nsigma_is_five():
    axis, sigma, _ = CASES["wide windows"]
    assert_same(build(axis, sigma), reference(axis, sigma, 5.0))
    assert_same(build(axis, sigma, nsigma=5), reference(axis, sigma, 5.0))


def test_identity_for_nsigma_zero():
    axis = np.linspace(1.0, 2.0, 9)
    offsets, indices, values = build(axis, np.full(9, 0.3), 0.0)
    assert offsets.tolist() == list(range(10))
    assert indices.tolist() == list(range(9))
    assert values.tolist() == [1.0] * 9


def test_window_is_closed_and_rows_sum_to_one():
    axis = np.arange(7.0)
    offsets, indices, values = build(axis, np.ones(7), 2.0)
    row = slice(offsets[3], offsets[4])
    assert indices[row].tolist() == [1, 2, 3, 4, 5]          # 1 and 5 lie exactly on the bounds
    assert indices[offsets[0]:offsets[1]].tolist() == [0, 1, 2]  # cut short at the start
    for r in range(7):
        assert math.isclose(math.fsum(values[offsets[r]:offsets[r + 1]]), 1.0, rel_tol=1e-15)


def test_negative_sigma_gives_empty_rows():
    offsets, indices, values = build(np.arange(4.0), np.array([1.0, -1.0, 1.0, -1.0]))
    assert np.diff(offsets).tolist() == [4, 0, 4, 0]


def test_zero_sigma_gives_nan_weights():
    offsets, indices, values = build(np.array([0.0, 1.0, 1.0, 2.0]), np.array([1.0, 0.0, 1.0, 1.0]))
    row = slice(offsets[1], offsets[2])
    assert indices[row].tolist() == [1, 2]
    assert all(math.isnan(v) for v in values[row])


STRIDED = np.arange(40.0) * 0.25


@pytest.mark.parametrize("axis, sigma", [
    (STRIDED[::2], np.linspace(0.2, 1.0, 60)[1::3]),
    (STRIDED[::-1][::3], np.full(14, 0.6)),
    (np.ascontiguousarray(STRIDED[:10])[::-1], np.linspace(0.1, 0.9, 10)[::-1]),
    (np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]])[:, 0], np.array([[1.0, 9.0], [1.5, 9.0], [2.0, 9.0]])[:, 0]),
    (np.broadcast_to(np.array([1.0]), (4,)).copy(), np.linspace(0.5, 1.0, 4)),
], ids=["every second, every third", "reversed and strided", "reversed", "matrix column", "stride 0 copied"])
def test_strided_views(axis, sigma):
    assert_same(build(axis, sigma), reference(axis.copy(), sigma.copy()))


def test_array_module_inputs():
    axis = array.array("d", [1.0, 1.5, 2.5, 3.0, 4.5])
    sigma = array.array("d", [0.4, 0.5, 0.6, 0.7, 0.8])
    assert_same(build(axis, sigma, 3.0), reference(list(axis), list(sigma), 3.0))


@pytest.mark.parametrize("axis, sigma", [
    (np.empty(0), np.empty(0)), (None, None), (np.empty(0), None), (None, np.ones(3)),
    (array.array("d"), None), (np.empty(0), np.zeros(3, np.float64)),
], ids=["empty", "None", "empty, no sigma", "None, sigma", "empty array.array", "empty, long sigma"])
def test_empty_axis(axis, sigma):
    offsets, indices, values = build(axis, sigma)
    assert offsets.dtype == np.int64 and offsets.tolist() == [0]
    assert indices.dtype == np.int32 and indices.shape == (0,)
    assert values.dtype == np.float64 and values.shape == (0,)


def test_inputs_unchanged_and_results_new():
    axis = np.linspace(0.0, 3.0, 13)
    sigma = np.linspace(0.2, 0.8, 13)
    saved = axis.tobytes(), sigma.tobytes()
    first = build(axis, sigma)
    second = build(axis, sigma)
    assert (axis.tobytes(), sigma.tobytes()) == saved
    for a, b in zip(first, second):
        assert a is not b and not np.shares_memory(a, b)
        assert not np.shares_memory(a, axis) and not np.shares_memory(a, sigma)
        assert a.flags.writeable


def test_result_feeds_ml_em():
    # The arrays as built (their dtypes, their CSR structure) are what ML_EM_cy takes, and it unfolds
    # with them exactly as the plain ML-EM over the same rows does.
    axis = np.linspace(1.0, 3.0, 5)
    offsets, indices, values = build(axis, np.full(5, 0.5))
    counts = np.array([3.0, 10.0, 40.0, 10.0, 3.0])
    result = past_binding(dec.ML_EM_cy, counts, offsets, indices, values, np.ones(5))
    assert not isinstance(result, Exception), result
    assert_same_bits(result, ml_em(counts, offsets, indices, values, np.ones(5)))


@pytest.mark.parametrize("sigma", [np.ones(4), np.ones(0), np.ones(5)[::2]], ids=["4 of 5", "none", "3 of 5"])
def test_sigma_shorter_than_axis(sigma):
    axis = np.arange(5.0)
    with pytest.raises(ValueError) as info:
        build(axis, sigma)
    assert str(info.value) == (f"build_gaussian_response() argument 'sigma' has {len(sigma)} elements, "
                               "but 5 are needed (one per point of 'axis')")
    name = f"{QUALIFIED}.build_gaussian_response"
    assert [entry[:2] for entry in module_entries(info.value)][0] == (name, 337)


def test_sigma_none_with_an_axis():
    with pytest.raises(TypeError) as info:
        build(np.arange(3.0), None)
    assert str(info.value) == "build_gaussian_response() argument 'sigma' must be an array, not None"
    assert len(module_entries(info.value)) == 2


def test_read_only_inputs_refused():
    axis = np.arange(3.0)
    axis.flags.writeable = False
    for args in [(axis, np.ones(3)), (np.arange(3.0), axis)]:
        with pytest.raises(ValueError, match="buffer source array is read-only"):
            build(*args)

