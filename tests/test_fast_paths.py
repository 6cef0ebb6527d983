"""The fast loops of the kernels, bit for bit against the plain-Python references.

ML_EM_cy runs contiguous arrays through its fused passes: rows in groups
(back-projection sums side by side, band rows added into the expected counts
four at a time), the forward projection one row behind the smoothing sweep.
Strided arrays take the step-by-step loops.  The inputs here are large and
varied enough to reach every branch of both: group remainders, band and
non-band rows in one group, rows of a group with no channel in common.

NaN cases use one NaN bit pattern (the one the hardware makes for 0/0), since
which payload survives when two different NaNs meet in one addition is up to
the compiler's choice of operand order, in C++ as in the interpreter.
"""


import numpy as np
import pytest

from references import DEFAULT_NAN, INF, assert_same_bits, csr, ml_em
from references import gaussian_response as gaussian_reference
from tessik.utils.numerics.native import deconvolution as dc


def band_rows(rng, n, m, width, empty=0.0, scatter=False):
    """Rows of consecutive channels, windows moving along the channels with j.

    `scatter` places the windows at random instead, so that the rows of a
    group often share no channel.
    """
    rows = []
    for j in range(n):
        if rng.random() < empty:
            rows.append([])
            continue
        length = int(rng.integers(1, width + 1))
        centre = int(rng.integers(0, m)) if scatter else (j * m) // max(n, 1)
        first = min(max(centre - length // 2, 0), m - min(length, m))
        channels = range(first, min(first + length, m))
        rows.append([(i, float(v)) for i, v in zip(channels, rng.uniform(0.05, 1.0, len(channels)))])
    return rows


def mixed_row(rng, m, kind):
    """One row that is not a band (or is one, for kind 'band')."""
    count = int(rng.integers(2, 9))
    if kind == "band":
        first = int(rng.integers(0, m - count))
        channels = list(range(first, first + count))
    elif kind == "duplicates":
        first = int(rng.integers(0, m - 2))
        channels = [first, first + 1, first + 1, first + 2][: max(count, 3)]
    elif kind == "descending":
        first = int(rng.integers(count, m))
        channels = list(range(first, first - count, -1))
    elif kind == "gap":
        first = int(rng.integers(0, m - count - 1))
        channels = list(range(first, first + count // 2)) + list(range(first + count // 2 + 1, first + count + 1))
    elif kind == "random":
        channels = [int(i) for i in rng.integers(0, m, count)]
    else:
        return []
    return [(i, float(v)) for i, v in zip(channels, rng.uniform(0.05, 1.0, len(channels)))]


ROW_KINDS = ("band", "band", "band", "duplicates", "descending", "gap", "random", "empty")


def mixed_rows(rng, n, m):
    return [mixed_row(rng, m, ROW_KINDS[int(rng.integers(0, len(ROW_KINDS)))]) for _ in range(n)]


def unfold_both(y, response, sensitivity, *options):
    offsets, indices, values = response
    result = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, *options)
    expected = ml_em(y.tolist(), offsets.tolist(), indices.tolist(), values.tolist(), sensitivity.tolist(),
                     *options)
    return result, expected


GROUP_SIZES = list(range(1, 10)) + [12, 13, 24, 25, 301]


@pytest.mark.parametrize("smoothing", [False, True])
@pytest.mark.parametrize("n", GROUP_SIZES)
def test_band_rows(n, smoothing):
    rng = np.random.default_rng(n)
    m = n + 7
    response = csr(band_rows(rng, n, m, 12))
    y = rng.uniform(0.0, 500.0, m)
    sensitivity = rng.uniform(0.5, 1.5, n)
    result, expected = unfold_both(y, response, sensitivity, 3, smoothing, 0.05)
    assert_same_bits(result, expected)


@pytest.mark.parametrize("iterations", [1, 2, 4])
@pytest.mark.parametrize("layout", ["moving", "scattered", "with_empty_rows", "wide"])
def test_band_row_groups(layout, iterations):
    # Scattered windows leave four consecutive rows without a common channel
    # or with one only at the edge; empty rows break up the groups; wide rows
    # make long common runs and short tails.
    rng = np.random.default_rng(iterations)
    n, m = 150, 90
    rows = {
        "moving": band_rows(rng, n, m, 20),
        "scattered": band_rows(rng, n, m, 30, scatter=True),
        "with_empty_rows": band_rows(rng, n, m, 15, empty=0.2),
        "wide": band_rows(rng, n, m, 90),
    }[layout]
    for smoothing in (False, True):
        y = rng.uniform(0.0, 500.0, m)
        result, expected = unfold_both(y, csr(rows), rng.uniform(0.5, 1.5, n), iterations, smoothing, 0.1)
        assert_same_bits(result, expected)


@pytest.mark.parametrize("n", list(range(1, 10)) + [200])
def test_band_and_other_rows_mixed(n):
    # Duplicate channels within a row, channels out of order, gaps, empty
    # rows, channels that no row reaches (m well above the channels used),
    # and positions before offsets[0] and after the last row that hold
    # entries no row owns.
    rng = np.random.default_rng(100 + n)
    m = 40
    lead = [(int(i), float(v)) for i, v in zip(rng.integers(0, m, 5), rng.uniform(0, 1, 5))]
    offsets, indices, values = csr(mixed_rows(rng, n, 30), lead=lead)
    indices = np.concatenate([indices, np.array([3, 1, 4], np.int32)])
    values = np.concatenate([values, [np.nan, 1e300, -1.0]])
    y = rng.uniform(0.0, 300.0, m)
    for smoothing in (False, True):
        result, expected = unfold_both(y, (offsets, indices, values), rng.uniform(0.5, 1.5, n), 3, smoothing, 0.2)
        assert_same_bits(result, expected)


def test_rows_sharing_positions():
    # Rows are ranges of positions in one array: they may overlap, repeat,
    # skip positions or lie anywhere inside it.  Here the stored channels are
    # 0, 1, 2, ... so every row is a band, whichever positions it covers.
    rng = np.random.default_rng(5)
    size = 400
    indices = np.arange(size, dtype=np.int32) % 300
    values = rng.uniform(0.05, 1.0, size)
    starts = rng.integers(0, size - 40, 120)
    stops = starts + rng.integers(-3, 40, 120)
    offsets = np.empty(2 * len(starts), dtype=np.int64)
    offsets[0::2] = starts
    offsets[1::2] = stops
    # Row 2q covers starts[q] ... stops[q] - 1; row 2q + 1 runs from stops[q]
    # to starts[q + 1], which is empty whenever it goes backwards.
    n = len(offsets) - 1
    y = rng.uniform(0.0, 300.0, 300)
    result, expected = unfold_both(y, (offsets, indices, values), rng.uniform(0.5, 1.5, n), 3, True, 0.05)
    assert_same_bits(result, expected)


@pytest.mark.parametrize("n, m", [(40, 7), (7, 40), (64, 64)])
def test_rectangular_band_responses(n, m):
    rng = np.random.default_rng(n * m)
    response = csr(band_rows(rng, n, m, 6))
    y = rng.uniform(0.0, 100.0, m)
    result, expected = unfold_both(y, response, rng.uniform(0.5, 1.5, n), 4, True, 0.1)
    assert_same_bits(result, expected)


@pytest.mark.parametrize("where", ["values", "y", "sensitivity", "all"])
def test_non_finite_inputs(where):
    rng = np.random.default_rng(17)
    n, m = 60, 50
    offsets, indices, values = csr(band_rows(rng, n, m, 10) + mixed_rows(rng, 10, m))
    n += 10
    y = rng.uniform(0.0, 100.0, m)
    sensitivity = rng.uniform(0.5, 1.5, n)
    specials = [INF, -INF, DEFAULT_NAN, 0.0, -0.0, 1e308, 5e-324]
    if where in ("values", "all"):
        values[rng.integers(0, len(values), 12)] = rng.choice(specials, 12)
    if where in ("y", "all"):
        y[rng.integers(0, m, 6)] = rng.choice(specials, 6)
    if where in ("sensitivity", "all"):
        sensitivity[rng.integers(0, n, 6)] = rng.choice([0.0, -1.0, DEFAULT_NAN, INF, 1e-13], 6)
    result, expected = unfold_both(y, (offsets, indices, values), sensitivity, 3, True, 0.1)
    assert_same_bits(result, expected)


def every_second(a):
    b = np.zeros(2 * len(a), dtype=a.dtype)
    b[::2] = a
    return b[::2]


def gaussian_response(channels, width):
    axis = np.linspace(10.0, 3000.0, channels)
    return axis, dc.build_gaussian_response(axis, width * np.sqrt(axis))


@pytest.mark.parametrize("strided", ["values", "indices", "offsets", "y", "sensitivity"])
def test_fused_and_step_by_step_passes_agree(strided):
    # A response too large for the plain-Python reference: the fused passes
    # (all contiguous) against the step-by-step loops, which strided values
    # or indices select; strided offsets, y or sensitivity keep the fused
    # passes and read those through their strides.
    axis, response = gaussian_response(1500, 1.5)
    rng = np.random.default_rng(3)
    arrays = dict(y=rng.uniform(0.0, 1e4, axis.size), offsets=response[0], indices=response[1],
                  values=response[2], sensitivity=rng.uniform(0.5, 1.5, axis.size))
    order = ("y", "offsets", "indices", "values", "sensitivity")
    for smoothing in (False, True):
        contiguous = dc.ML_EM_cy(*(arrays[k] for k in order), 6, smoothing, 0.01)
        changed = dict(arrays, **{strided: every_second(arrays[strided])})
        assert_same_bits(dc.ML_EM_cy(*(changed[k] for k in order), 6, smoothing, 0.01), contiguous)


def test_gaussian_response_unfolds_as_reference():
    axis, response = gaussian_response(300, 0.8)
    rng = np.random.default_rng(9)
    y = rng.uniform(0.0, 1e4, axis.size)
    result, expected = unfold_both(y, response, rng.uniform(0.5, 1.5, axis.size), 3, True, 0.01)
    assert_same_bits(result, expected)


# build_gaussian_response: the exponents, the exponentials with their sum and
# the division run as three sweeps over each row.

def assert_same_response(actual, expected):
    assert [a.dtype for a in actual] == [np.int64, np.int32, np.float64]
    assert [a.tobytes() for a in actual] == [a.tobytes() for a in expected]


def gaussian_case(name):
    rng = np.random.default_rng(len(name))
    axis = np.sort(rng.uniform(0.0, 3000.0, 400))
    sigma = 0.02 * axis + 1.0
    nsigma = 5.0
    if name == "repeated_points":
        axis = np.repeat(axis[::4], 4)
        sigma = sigma[:axis.size]
    elif name == "special_widths":
        # Zero (0/0 at the centre, 0 elsewhere), negative (empty row), NaN
        # (empty row), infinite (every point, each weight 1/n), tiny (one
        # point) widths.
        sigma[rng.integers(0, axis.size, 40)] = rng.choice([0.0, -3.0, DEFAULT_NAN, INF, 1e-300], 40)
    elif name == "zero_window":
        nsigma = 0.0
    elif name == "narrow_and_wide":
        sigma = rng.choice([0.5, 3.0, 40.0, 400.0], axis.size)
    return axis, sigma, nsigma


@pytest.mark.parametrize("strided", [False, True])
@pytest.mark.parametrize("name", ["plain", "repeated_points", "special_widths", "zero_window",
                                  "narrow_and_wide"])
def test_gaussian_response_matches_reference(name, strided):
    axis, sigma, nsigma = gaussian_case(name)
    expected = gaussian_reference(axis, sigma, nsigma)
    if strided:
        axis, sigma = every_second(axis), every_second(sigma)
    assert_same_response(dc.build_gaussian_response(axis, sigma, nsigma), expected)
