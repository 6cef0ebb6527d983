"""richardson_lucy_cy: the width law, the Gaussian response and ML-EM chained."""

import re
import traceback

import numpy as np
import pytest

from support.hostile import rebind_np
from support.references import assert_same_bits, divide, fmax, gaussian_widths
from support.references import richardson_lucy as reference
from tessik.utils.numerics.native import deconvolution as dc

PREFIX = "tessik.utils.numerics.native.deconvolution."
FILE_NAME = "tessik/utils/numerics/native/deconvolution"
RL = PREFIX + "richardson_lucy_cy"
ML_EM = PREFIX + "ML_EM_cy"
RL_FIRST_LINE = 384
RL_BODY_LINE = 398
ML_EM_BODY_LINE = 196


def chained(x, y, k, sensitivity, *options):
    """What richardson_lucy_cy must equal: the two public routines in turn."""
    response = dc.build_gaussian_response(np.array(x, dtype=np.float64), gaussian_widths(x, float(k)))
    return dc.ML_EM_cy(y, *response, sensitivity, *options)


def spectrum(m, low=10.0, high=1000.0, number=0):
    rng = np.random.default_rng(number)
    x = np.sort(rng.uniform(low, high, m))
    return x, rng.uniform(0.0, 200.0, m), rng.uniform(0.5, 1.5, m)


RANDOM = [
    # m, k, iterations, reg_tikhonov, lambda
    (20, 0.003, 1, False, 0.001),
    (20, 0.003, 30, False, 0.001),
    (30, 0.01, 12, True, 0.05),
    (25, 0.001, 5, None, 0.5),
    (40, 0.0005, 8, True, -0.2),
]


@pytest.mark.parametrize("number, params", list(enumerate(RANDOM)))
def test_equals_response_then_ml_em(number, params):
    m, k, iterations, reg, lam = params
    x, y, sensitivity = spectrum(m, number=number)
    before = [a.tobytes() for a in (x, y, sensitivity)]
    result = dc.richardson_lucy_cy(x, y, k, sensitivity, iterations, reg, lam)
    assert_same_bits(result, chained(x, y, k, sensitivity, iterations, reg, lam))
    assert_same_bits(result, reference(x, y, k, sensitivity, iterations, reg, lam))
    assert [a.tobytes() for a in (x, y, sensitivity)] == before


@pytest.mark.parametrize("name, x, k, iterations", [
    # k = 0: every width is 0, every row the single weight 0/0.
    ("zero_k", [1.0, 2.0, 3.0, 4.0], 0.0, 1),
    # Negative x: NaN width, empty row, bin 0.0 after the first pass.
    ("negative_x", [-3.0, -1.0, 0.5, 1.0, 2.0, 3.0], 0.5, 3),
    # x = 0: zero width, NaN weight in that row only.
    ("zero_x", [0.0, 1.0, 2.0, 3.0], 0.3, 2),
    ("wide_rows", [1.0, 1.5, 2.0, 2.5, 3.0], 2.0, 4),
    ("integer_k", [1.0, 2.0, 3.0, 4.0], 2, 3),
])
def test_edge_axes(name, x, k, iterations):
    x = np.array(x)
    m = len(x)
    y, sensitivity = np.linspace(1.0, 9.0, m), np.ones(m)
    result = dc.richardson_lucy_cy(x, y, k, sensitivity, iterations)
    assert_same_bits(result, chained(x, y, k, sensitivity, iterations))
    if name == "zero_k":
        assert np.isnan(result).all()
    if name == "negative_x":
        assert result[0] == result[1] == 0.0 and np.isfinite(result[2:]).all()
    if name == "zero_x":
        assert np.isnan(result[0])
    if name == "integer_k":
        assert_same_bits(result, dc.richardson_lucy_cy(x, y, 2.0, sensitivity, iterations))


def test_tiny_k_gives_identity():
    x = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    y = np.array([3.0, 0.0, 7.5, 1e-300, 2.0, 4.0])
    sensitivity = np.array([1.0, 2.0, 0.0, np.nan, -1.0, 3.0])
    expected = [divide(v / (1 + 1e-12), fmax(s, 1e-12)) for v, s in zip(y.tolist(), sensitivity.tolist())]
    assert_same_bits(dc.richardson_lucy_cy(x, y, 1e-6, sensitivity, 1), expected)


def test_no_passes_returns_ones():
    x, y, sensitivity = spectrum(7)
    assert_same_bits(dc.richardson_lucy_cy(x, y, 0.01, sensitivity, 0), np.ones(7))


@pytest.mark.parametrize("x", [np.zeros(0), None])
def test_empty_spectrum(x):
    assert_same_bits(dc.richardson_lucy_cy(x, np.zeros(0), 0.01, np.zeros(0)), [])


def test_use_sensitivity_is_not_read():
    x, y, sensitivity = spectrum(15)
    results = [dc.richardson_lucy_cy(x, y, 0.003, sensitivity, 4, False, 0.001, flag)
               for flag in (False, True, None)]
    for result in results[1:]:
        assert_same_bits(result, results[0])


def readonly(a):
    b = a.copy()
    b.flags.writeable = False
    return b


def every_second(a):
    b = np.full(2 * len(a), np.nan)
    b[::2] = a
    return b[::2]


def reversed_view(a):
    return a[::-1].copy()[::-1]


# A read-only x is refused (see test_own_failures): the response builder
# takes the axis as a writable buffer.
@pytest.mark.parametrize("layout, target", [
    (every_second, "x"), (reversed_view, "x"),
    (every_second, "y"), (reversed_view, "y"), (readonly, "y"),
    (every_second, "sensitivity"), (reversed_view, "sensitivity"), (readonly, "sensitivity"),
])
def test_layouts(layout, target):
    x, y, sensitivity = spectrum(18, number=5)
    arrays = dict(x=x, y=y, sensitivity=sensitivity)
    expected = dc.richardson_lucy_cy(x, y, 0.004, sensitivity, 6)
    arrays[target] = layout(arrays[target])
    assert_same_bits(dc.richardson_lucy_cy(**arrays, k=0.004, iterations=6), expected)


def module_entries(tb):
    return [(f.name, f.lineno) for f in traceback.extract_tb(tb) if f.filename == FILE_NAME]


@pytest.mark.parametrize("change, error, message", [
    (dict(y=None), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
    (dict(x=None), TypeError, "richardson_lucy_cy() argument 'x' must be an array, not None"),
    (dict(x=np.arange(1.0, 5.0)), ValueError,
     "richardson_lucy_cy() arguments 'x' and 'y' differ in length (4 and 5)"),
    (dict(x=readonly(np.arange(1.0, 6.0))), ValueError, "buffer source array is read-only"),
], ids=["none_y", "none_x", "length_mismatch", "readonly_x"])
def test_own_failures(change, error, message):
    arrays = dict(x=np.arange(1.0, 6.0), y=np.ones(5), sensitivity=np.ones(5))
    arrays.update(change)
    with pytest.raises(error, match=re.escape(message)) as info:
        dc.richardson_lucy_cy(arrays["x"], arrays["y"], 0.01, arrays["sensitivity"])
    assert module_entries(info.tb) == [(RL, RL_FIRST_LINE), (RL, RL_BODY_LINE)]


@pytest.mark.parametrize("sensitivity, error, message", [
    (None, TypeError, "ML_EM_cy() argument 'sensitivity' must be an array, not None"),
    (np.ones(4), ValueError, "ML_EM_cy() argument 'sensitivity' has 4 elements, but 5 are needed"),
])
def test_ml_em_failure_stands_inside(sensitivity, error, message):
    with pytest.raises(error, match=re.escape(message)) as info:
        dc.richardson_lucy_cy(np.arange(1.0, 6.0), np.ones(5), 0.01, sensitivity)
    assert module_entries(info.tb) == [(RL, RL_FIRST_LINE), (RL, RL_BODY_LINE), (ML_EM, ML_EM_BODY_LINE)]
    last = traceback.extract_tb(info.tb)[-1]
    assert (last.name, last.filename, last.lineno) == (ML_EM, FILE_NAME, ML_EM_BODY_LINE)


def test_width_array_from_rebound_np_is_checked(monkeypatch):
    rebind_np(monkeypatch, empty_like=lambda a: np.empty(len(a) - 1))
    with pytest.raises(ValueError, match=re.escape("np.empty_like() returned 4 elements where 5 were asked for")):
        dc.richardson_lucy_cy(np.arange(1.0, 6.0), np.ones(5), 0.01, np.ones(5))
