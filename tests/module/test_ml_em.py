"""ML_EM_cy: unfolding over a CSR response, against the plain-Python reference."""

import re
import traceback

import numpy as np
import pytest

from support.hostile import NumpyStandIn
from support.references import DEFAULT_NAN, assert_same_bits, csr, divide, fmax, ml_em
from tessik.utils.numerics.native import deconvolution as dc

QUALNAME = "tessik.utils.numerics.native.deconvolution.ML_EM_cy"
FILE_NAME = "tessik/utils/numerics/native/deconvolution"
FIRST_LINE = 160
BODY_LINE = 196


def identity(m, value=1.0):
    return csr([[(j, value)] for j in range(m)])


def random_csr(rng, n, m, per_row, duplicates=False):
    rows = []
    for _ in range(n):
        count = int(rng.integers(0, per_row + 1))
        channels = rng.integers(0, m, count) if duplicates else rng.permutation(m)[:count]
        rows.append([(int(i), float(v)) for i, v in zip(channels, rng.uniform(0.05, 1.0, count))])
    return csr(rows)


def case(y, response, sensitivity, **options):
    offsets, indices, values = response
    return dict(y=np.asarray(y, dtype=np.float64), offsets=offsets, indices=indices, values=values,
                sensitivity=np.asarray(sensitivity, dtype=np.float64), options=options)


def gaussian_case():
    rng = np.random.default_rng(3)
    axis = np.sort(rng.uniform(50.0, 500.0, 25))
    sigma = 0.02 * axis
    response = dc.build_gaussian_response(axis, sigma)
    return case(rng.uniform(0.0, 100.0, 25), response, rng.uniform(0.5, 1.5, 25), reg_tikhonov=True,
                reg_tikhonov_lambda=0.01)


def make_cases():
    rng = np.random.default_rng(11)
    y5 = rng.uniform(0.5, 20.0, 5)
    cases = {
        "identity_one_pass": case(y5, identity(5), np.ones(5), iterations=1),
        "identity_default_passes": case(y5, identity(5), rng.uniform(0.5, 2.0, 5)),
        "wide_rectangular": case(rng.uniform(0, 50, 9), random_csr(rng, 3, 9, 6), rng.uniform(0.5, 1.5, 3),
                                 iterations=7),
        "tall_rectangular": case(rng.uniform(0, 50, 3), random_csr(rng, 8, 3, 3), rng.uniform(0.5, 1.5, 8),
                                 iterations=7),
        "empty_rows": case(y5, csr([[], [(0, 0.5), (1, 0.5)], [], [(3, 1.0), (4, 0.25)], []]), np.ones(5),
                           iterations=4),
        "empty_rows_smoothed": case(y5, csr([[], [(0, 0.5), (1, 0.5)], [], [(3, 1.0)], []]), np.ones(5),
                                    iterations=4, reg_tikhonov=True, reg_tikhonov_lambda=0.3),
        "unreached_channels": case(rng.uniform(1, 9, 7), csr([[(0, 0.7), (2, 0.3)], [(1, 1.0)]]),
                                   np.ones(2), iterations=3),
        "duplicate_channels": case(y5, csr([[(1, 0.25), (1, 0.5), (0, 0.25)], [(1, 0.125), (4, 1.0), (1, 2.0)]]),
                                   np.ones(2), iterations=5),
        # Positions before offsets[0] and between rows belong to no row and
        # hold entries that would fail every check if they were read.
        "leading_positions": case(y5, csr([[(2, 0.5), (3, 0.5)], [(4, 1.0)]], lead=[(99, np.nan), (-7, 1e300)]),
                                  np.ones(2), iterations=3),
        "gaps_and_overlaps": case(
            y5, (np.array([1, 3, 2, 5, 4], dtype=np.int64), np.array([-5, 0, 1, 2, 3, 99], dtype=np.int32),
                 np.array([np.inf, 0.5, 0.25, 0.75, 1.0, np.nan])), np.ones(4), iterations=3),
        # Rows whose end is not above their start are empty, however far out
        # of range the two offsets are.
        "extreme_empty_rows": case(
            y5, (np.array([2**63 - 1, 0, 2, -2**63, -2**63], dtype=np.int64), np.array([0, 3], dtype=np.int32),
                 np.array([0.5, 0.5])), np.ones(4), iterations=3),
        "sensitivity_guards": case(
            np.full(8, 3.0), identity(8),
            [0.0, -0.0, DEFAULT_NAN, np.nan, -3.0, 1e-13, 1e-12, np.inf], iterations=2),
        "sensitivity_longer_than_n": case(y5, identity(5), np.arange(1.0, 12.0), iterations=2),
        "no_passes": case(y5, identity(5), np.ones(5), iterations=0),
        "negative_passes": case(y5, identity(5), np.ones(5), iterations=-3),
        "smoothing_n1": case(y5[:1], identity(1), [0.5], iterations=3, reg_tikhonov=True, reg_tikhonov_lambda=0.5),
        "smoothing_n2": case(y5[:2], identity(2), [0.5, 2.0], iterations=3, reg_tikhonov=True,
                             reg_tikhonov_lambda=0.5),
        "smoothing_n3": case(y5[:3], identity(3), np.ones(3), iterations=3, reg_tikhonov=True,
                             reg_tikhonov_lambda=0.5),
        "smoothing_n7": case(rng.uniform(0, 9, 7), random_csr(rng, 7, 7, 3), np.ones(7), iterations=6,
                             reg_tikhonov=True, reg_tikhonov_lambda=0.2),
        "smoothing_negative_lambda": case(y5, identity(5), np.ones(5), iterations=4, reg_tikhonov=True,
                                          reg_tikhonov_lambda=-1.5),
        "smoothing_large_lambda": case(y5, identity(5), np.ones(5), iterations=4, reg_tikhonov=True,
                                       reg_tikhonov_lambda=1e6),
        "smoothing_none_flag": case(y5, identity(5), np.ones(5), iterations=4, reg_tikhonov=None,
                                    reg_tikhonov_lambda=0.5),
        "non_finite_measurement": case([np.inf, -np.inf, DEFAULT_NAN, np.nan, -2.0, 0.0, 1e308],
                                       identity(7), np.ones(7), iterations=3),
        "non_finite_response": case(
            np.ones(4) * 3.0, csr([[(0, np.inf), (1, 1.0)], [(1, DEFAULT_NAN)], [(2, -1.0), (3, 0.0)],
                                   [(3, 1e-300)]]), np.ones(4), iterations=3),
        # e = -1e-12 makes the denominator exactly 0: y/0 is inf, 0/0 NaN.
        "zero_denominator": case([5.0, 0.0, -5.0], identity(3, -1e-12), np.ones(3), iterations=2),
        "no_channels": case([], csr([[], []]), np.ones(2), iterations=2),
        "no_bins": case(y5, csr([]), [], iterations=3),
        "gaussian_response": gaussian_case(),
        "random_sparse": case(rng.uniform(0, 1000, 50), random_csr(rng, 40, 50, 12, duplicates=True),
                              rng.uniform(0.2, 1.2, 40), reg_tikhonov=True, reg_tikhonov_lambda=0.05),
    }
    return cases


CASES = make_cases()
ARRAYS = ("y", "offsets", "indices", "values", "sensitivity")


def call(c, **overrides):
    arrays = [overrides.pop(name, c[name]) for name in ARRAYS]
    return dc.ML_EM_cy(*arrays, **{**c["options"], **overrides})


def reference(c):
    return ml_em(*(c[name].tolist() for name in ARRAYS), **c["options"])


@pytest.mark.parametrize("name", CASES)
def test_matches_reference(name):
    c = CASES[name]
    before = {key: c[key].tobytes() for key in ARRAYS}
    result = call(c)
    assert_same_bits(result, reference(c))
    assert result.flags.c_contiguous
    assert all(result is not c[key] for key in ARRAYS)
    assert {key: c[key].tobytes() for key in ARRAYS} == before


def test_identity_one_pass():
    c = CASES["identity_one_pass"]
    assert_same_bits(call(c), [v / (1 + 1e-12) for v in c["y"].tolist()])


def test_sensitivity_guard_divides_by_1e12():
    # One pass over the identity: x[j] = (y[j] / (1 + 1e-12)) / fmax(s[j], 1e-12).
    c = CASES["sensitivity_guards"]
    expected = [divide(v / (1 + 1e-12), fmax(s, 1e-12)) for v, s in zip(c["y"].tolist(), c["sensitivity"].tolist())]
    result = call(c, iterations=1)
    assert_same_bits(result, expected)
    # Zero, negative, NaN and sub-1e-12 sensitivities all divide by 1e-12.
    assert len(set(result[:7].tolist())) == 1


def test_smoothing_sweep_uses_smoothed_neighbour():
    # Values of 2**40 hide the 1e-12 exactly, so one pass over the identity
    # gives x = [1, 4, 1, 4] before the sweep.
    y = np.array([1.0, 4.0, 1.0, 4.0])
    response = identity(4, 2.0**40)
    assert_same_bits(dc.ML_EM_cy(y, *response, np.ones(4), 1, False), [1.0, 4.0, 1.0, 4.0])
    assert_same_bits(dc.ML_EM_cy(y, *response, np.ones(4), 1, True, 0.25), [1.0, 2.5, 2.125, 4.0])


@pytest.mark.parametrize("n", [1, 2])
def test_smoothing_leaves_short_estimates_alone(n):
    c = CASES[f"smoothing_n{n}"]
    assert_same_bits(call(c), call(c, reg_tikhonov=False))


def test_use_sensitivity_is_not_read():
    c = CASES["random_sparse"]
    results = [call(c, iterations=3, use_sensitivity=flag) for flag in (False, True, None)]
    for result in results[1:]:
        assert_same_bits(result, results[0])


def test_empty_rows_stay_zero():
    result = call(CASES["empty_rows"])
    assert result[0] == result[2] == result[4] == 0.0


def test_no_passes_reads_no_input():
    # With no pass to run nothing is read, so not even malformed CSR arrays
    # or a short sensitivity are looked at.
    result = dc.ML_EM_cy(np.ones(2), np.array([-9, 2**62, 5], dtype=np.int64), np.array([7], dtype=np.int32),
                         np.ones(0), np.ones(0), 0)
    assert_same_bits(result, [1.0, 1.0])


def test_no_bins_returns_empty_float64():
    result = dc.ML_EM_cy(np.ones(3), np.array([0], dtype=np.int64), np.zeros(0, np.int32), np.zeros(0),
                         np.zeros(0))
    assert_same_bits(result, [])


def test_empty_offsets_reach_numpys_error():
    with pytest.raises(ValueError) as numpy_error:
        np.ones(-1)
    with pytest.raises(ValueError, match=re.escape(str(numpy_error.value))):
        dc.ML_EM_cy(np.ones(3), np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0), np.zeros(0))


# Layouts that the kernel must read through their strides.
def readonly(a):
    b = a.copy()
    b.flags.writeable = False
    return b


def every_second(a):
    b = np.full(2 * len(a) + 1, 77, dtype=a.dtype)
    b[1::2] = a
    return b[1::2]


def reversed_view(a):
    return a[::-1].copy()[::-1]


@pytest.mark.parametrize("layout", [readonly, every_second, reversed_view])
@pytest.mark.parametrize("target", ("all",) + ARRAYS)
def test_layouts_give_contiguous_result(layout, target):
    c = CASES["random_sparse"]
    changed = {name: layout(c[name]) for name in ARRAYS if target in ("all", name)}
    assert_same_bits(call(c, **changed), call(c))


def test_arrays_from_rebound_np_are_written_through_their_strides(monkeypatch):
    made = []

    def strided(length, step, fill):
        b = np.full(abs(step) * length, fill)[::step]
        made.append(b)
        return b

    # Garbage in the work arrays must not matter: each pass rewrites them.
    fake = NumpyStandIn(ones=lambda n: strided(n, 3, 1.0), empty_like=lambda y: strided(len(y), -2, np.nan))
    c = CASES["random_sparse"]
    monkeypatch.setattr(dc, "np", fake)
    result = call(c)
    monkeypatch.undo()
    assert result is made[0]
    assert_same_bits(result, call(c))


@pytest.mark.parametrize("functions, error, message", [
    (dict(ones=lambda n: [1.0] * n), TypeError, "Cannot convert list to numpy.ndarray"),
    (dict(ones=lambda n: np.ones(n + 1)), ValueError, "np.ones() returned 6 elements where 5 were asked for"),
    (dict(empty_like=lambda y: np.empty(len(y) - 1)), ValueError,
     "np.empty_like() returned 4 elements where 5 were asked for"),
    (dict(empty_like=lambda y: np.empty(len(y), np.int64)), ValueError, "expected 'double'"),
    (dict(empty_like=lambda y: np.empty((len(y), 1))), ValueError, "wrong number of dimensions"),
    (dict(empty_like=lambda y: readonly(np.empty(len(y)))), ValueError, "read-only"),
])
def test_arrays_from_rebound_np_are_checked(monkeypatch, functions, error, message):
    monkeypatch.setattr(dc, "np", NumpyStandIn(**functions))
    with pytest.raises(error, match=re.escape(message)):
        call(CASES["identity_one_pass"])


def test_np_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.delattr(dc, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        call(CASES["identity_one_pass"])


# Malformed inputs.  Base: a valid 4 x 4 identity response.
def malformed(offsets=None, indices=None, values=None, sensitivity=None, y=None):
    base = case(np.ones(4), identity(4), np.ones(4))
    for name, value in (("offsets", offsets), ("indices", indices), ("values", values),
                        ("sensitivity", sensitivity), ("y", y)):
        if value is not None:
            base[name] = value
    return base


def i64(*v):
    return np.array(v, dtype=np.int64)


def i32(*v):
    return np.array(v, dtype=np.int32)


MALFORMED = {
    "channel_m": (malformed(indices=i32(0, 1, 2, 4)),
                  "row 3, position 3: channel 4 is outside the 4 channels of 'y'"),
    "channel_negative": (malformed(indices=i32(0, -1, 2, 3)),
                         "row 1, position 1: channel -1 is outside the 4 channels of 'y'"),
    "channel_int32_max": (malformed(indices=i32(0, 1, 2**31 - 1, 3)), "channel 2147483647 is outside"),
    "no_channels": (malformed(y=np.ones(0)), "row 0, position 0: channel 0 is outside the 0 channels of 'y'"),
    "past_indices": (malformed(indices=i32(0, 1, 2)),
                     "row 3 covers positions 3 ... 3 of 'indices', which has 3 elements"),
    "past_values": (malformed(values=np.ones(3)),
                    "row 3 covers positions 3 ... 3 of 'values', which has 3 elements"),
    "huge_end": (malformed(offsets=i64(0, 1, 2, 3, 2**62)),
                 "row 3 covers positions 3 ... 4611686018427387903 of 'indices'"),
    "largest_end": (malformed(offsets=i64(0, 1, 2, 3, 2**63 - 1)),
                    "row 3 covers positions 3 ... 9223372036854775806 of 'indices'"),
    "negative_start": (malformed(offsets=i64(-1, 1, 2, 3, 4)),
                       "row 0 covers positions -1 ... 0 of 'indices', which has 4 elements"),
    "smallest_start": (malformed(offsets=i64(-2**63, 1, 2, 3, 4)),
                       "row 0 covers positions -9223372036854775808 ... 0 of 'indices'"),
    "whole_range": (malformed(offsets=i64(-2**63, 2**63 - 1)),
                    "row 0 covers positions -9223372036854775808 ... 9223372036854775806 of 'indices'"),
    "fault_after_empty_row": (malformed(offsets=i64(0, 1, 0, 2, 9)),
                              "row 3 covers positions 2 ... 8 of 'indices', which has 4 elements"),
    "short_sensitivity": (malformed(sensitivity=np.ones(3)),
                          "argument 'sensitivity' has 3 elements, but 4 are needed (one per row of 'offsets')"),
}


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_csr_is_refused(name):
    c, message = MALFORMED[name]
    with pytest.raises(ValueError, match=re.escape(message)):
        call(c)
    # With no pass to run the same arrays are accepted: nothing is read.
    assert_same_bits(call(c, iterations=0), np.ones(len(c["offsets"]) - 1))


@pytest.mark.parametrize("name", ARRAYS)
@pytest.mark.parametrize("iterations", [5, 0])
def test_none_array_is_refused(name, iterations):
    with pytest.raises(TypeError, match=re.escape(f"ML_EM_cy() argument '{name}' must be an array, not None")):
        call(CASES["identity_one_pass"], iterations=iterations, **{name: None})


def module_entries(tb):
    return [(f.name, f.lineno) for f in traceback.extract_tb(tb) if f.filename == FILE_NAME]


@pytest.mark.parametrize("overrides", [
    dict(indices=i32(0, 1, 2, 7)),
    dict(y=None),
    dict(sensitivity=np.ones(2)),
], ids=["csr_fault", "none_array", "short_sensitivity"])
def test_failure_adds_body_entry_inside_binding_entry(overrides):
    with pytest.raises((ValueError, TypeError)) as info:
        call(malformed(), **overrides)
    last_two = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(info.tb)[-2:]]
    assert last_two == [(QUALNAME, FILE_NAME, FIRST_LINE), (QUALNAME, FILE_NAME, BODY_LINE)]
    assert module_entries(info.tb) == [(QUALNAME, FIRST_LINE), (QUALNAME, BODY_LINE)]


def test_numpy_error_stands_inside_body_entry():
    # NumPy's own frames (np.ones is Python code) come after ours.
    with pytest.raises(ValueError) as info:
        call(malformed(), offsets=np.zeros(0, np.int64))
    assert module_entries(info.tb) == [(QUALNAME, FIRST_LINE), (QUALNAME, BODY_LINE)]
