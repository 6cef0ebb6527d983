"""The fast loops of the kernels, bit for bit against the plain-Python references.

ML_EM_cy runs contiguous arrays through its fused passes: rows in groups
(back-projection sums side by side, band rows added into the expected counts
four at a time), the forward projection one row behind the smoothing sweep.
Rows whose channels ascend in runs of consecutive channels (long enough on
average) are read run by run, without their indices, up to six rows added
together in stretches; other rows go through their indices.  Strided arrays
take the step-by-step loops.  The inputs here are large and varied enough
to reach every branch of both: group remainders, band, run and indexed rows
in one group, rows of a group with no channel in common.

NaN cases use one NaN bit pattern (the one the hardware makes for 0/0), since
which payload survives when two different NaNs meet in one addition is up to
the compiler's choice of operand order, in C++ as in the interpreter.
"""


import numpy as np
import pytest

from support.references import DEFAULT_NAN, INF, assert_same_bits, csr, ml_em
from support.references import gaussian_response as gaussian_reference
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


def run_rows(rng, n, m, width, gaps=(1,), cuts=(1, 4), empty=0.0, scatter=False):
    """Rows of ascending runs: band windows as in band_rows with `cuts` gaps
    (sizes drawn from `gaps`) taken out, which leaves runs of every length,
    single entries among them."""
    rows = []
    for row in band_rows(rng, n, m, width, empty=empty, scatter=scatter):
        for _ in range(int(rng.integers(cuts[0], cuts[1] + 1))):
            if len(row) < 3:
                break
            at = int(rng.integers(1, len(row) - 1))
            del row[at:at + int(rng.choice(gaps))]
        rows.append(row)
    return rows


def runs_row(rng, runs):
    """One row of the given runs (first channel, length), in this order."""
    channels = [c for first, length in runs for c in range(first, first + length)]
    return [(i, float(v)) for i, v in zip(channels, rng.uniform(0.05, 1.0, len(channels)))]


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
    elif kind in ("runs", "runs_repeating", "runs_out_of_order"):
        # Long enough to be read as runs: two runs of 12 or 13 with a gap of
        # one; the same with the second run starting on the last channel of
        # the first, or below the first.
        first = int(rng.integers(0, m - 27))
        a, b = int(rng.integers(12, 14)), int(rng.integers(12, 14))
        second = {"runs": first + a + 1, "runs_repeating": first + a - 1, "runs_out_of_order": first}[kind]
        if kind == "runs_out_of_order":
            first += b
        channels = list(range(first, first + a)) + list(range(second, second + b))
    else:
        return []
    return [(i, float(v)) for i, v in zip(channels, rng.uniform(0.05, 1.0, len(channels)))]


ROW_KINDS = ("band", "band", "band", "duplicates", "descending", "gap", "random", "empty", "runs", "runs",
             "runs_repeating", "runs_out_of_order")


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


def single_entry_runs(rng, n, m):
    # Runs of one entry between long ones, and gaps of one beside them.
    rows = []
    for _ in range(n):
        first = int(rng.integers(0, m - 60))
        rows.append(runs_row(rng, [(first, 20), (first + 21, 1), (first + 23, 1), (first + 25, 30)]))
    return rows


def threshold_rows(rng, n, m):
    # Runs averaging just below, at and above the length from which a row
    # is read as runs, and runs that touch (one band) or overlap.
    rows = []
    for j in range(n):
        first = int(rng.integers(0, m - 50))
        length = [11, 12, 13][j % 3]
        rows.append({
            0: runs_row(rng, [(first, length), (first + length + 1, length)]),
            1: runs_row(rng, [(first, length), (first + length, length)]),
            2: runs_row(rng, [(first, length), (first + length - 1, length)]),
            3: runs_row(rng, [(first, 2 * length), (first + 2 * length + 3, 1)]),
        }[int(rng.integers(0, 4))])
    return rows


def everything_rows(rng, n, m):
    # Band, run, indexed and empty rows in one group, in every order.
    makers = [lambda: band_rows(rng, 1, m, 30, scatter=True)[0],
              lambda: run_rows(rng, 1, m, 60, gaps=(1, 2, 5), scatter=True)[0],
              lambda: mixed_row(rng, m, "random"), lambda: []]
    return [makers[int(rng.integers(0, len(makers)))]() for _ in range(n)]


ROW_LAYOUTS = {
    "moving": lambda rng, n, m: band_rows(rng, n, m, 20),
    "scattered": lambda rng, n, m: band_rows(rng, n, m, 30, scatter=True),
    "with_empty_rows": lambda rng, n, m: band_rows(rng, n, m, 15, empty=0.2),
    "wide": lambda rng, n, m: band_rows(rng, n, m, 90),
    "runs_gap_one": lambda rng, n, m: run_rows(rng, n, m, 60),
    "runs_wide_gaps": lambda rng, n, m: run_rows(rng, n, m, 80, gaps=(1, 2, 3, 7, 20)),
    "runs_scattered": lambda rng, n, m: run_rows(rng, n, m, 60, gaps=(1, 4), scatter=True, empty=0.1),
    "runs_full_width": lambda rng, n, m: run_rows(rng, n, m, 90, cuts=(1, 2)),
    "runs_single_entries": single_entry_runs,
    "runs_threshold": threshold_rows,
    "everything": everything_rows,
}


@pytest.mark.parametrize("iterations", [1, 2, 4])
@pytest.mark.parametrize("layout", ROW_LAYOUTS)
def test_row_groups(layout, iterations):
    # Scattered windows leave four consecutive rows without a common channel
    # or with one only at the edge; empty rows break up the groups; wide rows
    # make long common runs and short tails.  Rows of runs end their runs at
    # different channels within a group, or at the same ones (full width).
    rng = np.random.default_rng(iterations)
    n, m = 150, 90
    rows = ROW_LAYOUTS[layout](rng, n, m)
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


@pytest.mark.parametrize("channels", ["bands", "runs"])
def test_rows_sharing_positions(channels):
    # Rows are ranges of positions in one array: they may overlap, repeat,
    # skip positions or lie anywhere inside it.  With the stored channels
    # 0, 1, 2, ... every row is a band, whichever positions it covers; with
    # a gap after every 20 channels most rows are runs, more of them than
    # the run table holds for this many positions, so the last are indexed.
    rng = np.random.default_rng(5)
    size = 400
    indices = np.arange(size, dtype=np.int32) % 300
    if channels == "runs":
        indices = (np.arange(size, dtype=np.int32) * 21 // 20) % 300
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


def resampled_response(channels, zero_every, requests=None):
    """process_response_cy on a table with a zero column after every
    `zero_every` - 1 channels, over the table's own axis: rows of runs of
    zero_every - 1 channels."""
    rng = np.random.default_rng(channels + zero_every)
    axis = np.linspace(0.0, 3000.0, channels)
    positions = np.linspace(10.0, 2900.0, 16)
    matrix = np.exp(-((axis[None, :] - positions[:, None]) / 300.0) ** 2) + 1e-3 * rng.random((16, channels))
    matrix[:, ::zero_every] = 0.0
    requested = np.sort(rng.uniform(0.0, 3000.0, requests or channels))
    return axis, dc.process_response_cy(matrix, positions, axis, requested, axis)


LARGE_RESPONSES = {
    "gaussian": lambda: gaussian_response(1500, 1.5),
    "resampled_runs": lambda: resampled_response(1500, 40),
}


@pytest.mark.parametrize("response_kind", LARGE_RESPONSES)
@pytest.mark.parametrize("strided", ["values", "indices", "offsets", "y", "sensitivity"])
def test_fused_and_step_by_step_passes_agree(strided, response_kind):
    # A response too large for the plain-Python reference: the fused passes
    # (all contiguous) against the step-by-step loops, which strided values
    # or indices select; strided offsets, y or sensitivity keep the fused
    # passes and read those through their strides.
    axis, response = LARGE_RESPONSES[response_kind]()
    rng = np.random.default_rng(3)
    arrays = dict(y=rng.uniform(0.0, 1e4, axis.size), offsets=response[0], indices=response[1],
                  values=response[2], sensitivity=rng.uniform(0.5, 1.5, axis.size))
    order = ("y", "offsets", "indices", "values", "sensitivity")
    for smoothing in (False, True):
        contiguous = dc.ML_EM_cy(*(arrays[k] for k in order), 6, smoothing, 0.01)
        changed = dict(arrays, **{strided: every_second(arrays[strided])})
        assert_same_bits(dc.ML_EM_cy(*(changed[k] for k in order), 6, smoothing, 0.01), contiguous)


@pytest.mark.parametrize("make", [lambda: gaussian_response(300, 0.8), lambda: resampled_response(300, 20, 80),
                                  lambda: resampled_response(300, 7, 80)],
                         ids=["gaussian", "resampled_runs", "resampled_short_runs"])
def test_responses_unfold_as_reference(make):
    axis, response = make()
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
