"""process_response_cy: resampling a tabulated response into a sparse one.

Every result is compared bit for bit with a slow reference in plain Python:
NumPy's interp for each reference row (as the routine itself does), then
the forward-merge bracketing and the interpolation between two resampled
rows in Python floats.
"""

import math
import traceback

import numpy as np
import pytest

from support.hostile import NumpyStandIn
from support.references import process_response as reference
from tessik.utils.numerics.native import deconvolution as dc

QUALNAME = "tessik.utils.numerics.native.deconvolution.process_response_cy"
FILENAME = "tessik/utils/numerics/native/deconvolution"
FIRST_LINE = 232
BODY_LINE = 262
ABOVE_1E_12 = math.nextafter(1e-12, 1.0)


def assert_same_csr(got, want):
    assert type(got) is tuple and len(got) == 3
    for g, w, dtype in zip(got, want, (np.int64, np.int32, np.float64)):
        assert type(g) is np.ndarray
        assert g.dtype == dtype and g.ndim == 1 and g.flags.c_contiguous
        assert g.shape == w.shape
        assert g.tobytes() == w.tobytes()


def contiguous(a):
    return None if a is None else np.ascontiguousarray(a)


def snapshot(arrays):
    # Arrays too large to copy are views of a few elements (stride 0).
    return [None if a is None else (a.shape, a.strides, a.tobytes() if a.size < 10**6 else None)
            for a in arrays]


# --- cases ------------------------------------------------------------------

def small(requests=(), **changes):
    """Four reference rows over seven reference energies, measured half a bin off."""
    rng = np.random.default_rng(7)
    matrix = rng.random((4, 7))
    matrix[0, :2] = 0.0
    matrix[3, 5:] = 0.0
    ref_axis = np.linspace(10.0, 70.0, 7)
    args = dict(matrix=matrix, ref_indicies=np.array([0.0, 1.0, 2.5, 4.0]), ref_energy_axis=ref_axis,
                requested_indices=np.array(requests, dtype=np.float64), measured_energy_axis=ref_axis + 5.0)
    args.update(changes)
    return args


def threshold_case():
    matrix = np.array([[1e-12, ABOVE_1E_12, 0.0, -1e-12, 0.5, 2e-12],
                       [ABOVE_1E_12, 1e-12, 5e-13, 0.75, -2.0, 1e-12],
                       [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]])
    axis = np.linspace(1.0, 6.0, 6)
    return dict(matrix=matrix, ref_indicies=np.array([0.0, 1.0, 2.0]), ref_energy_axis=axis,
                requested_indices=np.array([0.0, 0.5, 1.0, 1.5, 2.0]), measured_energy_axis=axis.copy())


def equal_positions_case(ref, requests):
    matrix = np.array([[1.0, 2.0, 3.0, 0.0], [4.0, 2.0, 1.0, 0.0], [2.0, 2.0, 5.0, 0.0]])[: len(ref)]
    axis = np.array([1.0, 2.0, 3.0, 4.0])
    return dict(matrix=matrix, ref_indicies=np.array(ref), ref_energy_axis=axis,
                requested_indices=np.array(requests), measured_energy_axis=axis.copy())


def layouts_case():
    """Every argument read through strides that are not its element size."""
    base = small([-0.5, 0.0, 0.7, 2.5, 3.2, 4.0])
    wide = np.zeros((8, 21))
    wide[::2, ::3] = base["matrix"][::-1, ::-1]
    ref = np.zeros(12)
    ref[::3] = base["ref_indicies"]
    requests = np.zeros(12)
    requests[::-2] = base["requested_indices"]          # stored backwards, read forwards
    return dict(matrix=wide[::2, ::3][::-1, ::-1],      # every other row, every third column, reversed
                ref_indicies=ref[::3],
                ref_energy_axis=np.repeat(base["ref_energy_axis"], 2)[::2],
                requested_indices=requests[::-2],
                measured_energy_axis=base["measured_energy_axis"][::-1].copy()[::-1])


def larger_case():
    rng = np.random.default_rng(11)
    ref_axis = np.linspace(50.0, 1000.0, 40)
    ref = np.array([0.0, 0.5, 1.0, 2.0, 3.5, 5.0, 8.0])
    centres = 100.0 + 110.0 * np.arange(7)
    matrix = np.exp(-0.5 * ((ref_axis[None, :] - centres[:, None]) / 45.0) ** 2)
    matrix *= rng.uniform(0.5, 2.0, size=(7, 1))
    requests = np.sort(np.concatenate([ref, rng.uniform(-1.0, 9.0, size=50)]))
    return dict(matrix=matrix, ref_indicies=ref, ref_energy_axis=ref_axis, requested_indices=requests,
                measured_energy_axis=np.linspace(30.0, 1020.0, 40))


CASES = {
    "no requests": small(),
    "below, at, between and above the positions": small([-1.0, 0.0, 0.5, 1.0, 1.7, 2.5, 3.9, 4.0, 4.5]),
    "at the last position (t = 1)": small([4.0]),
    "decreasing requests extrapolate": small([3.0, 0.5, -0.5, 2.0, 0.2]),
    "above the range, then inside": small([5.0, 1.0, 0.0]),
    "NaN requests": small([math.nan, 1.0, math.nan, 3.0]),
    "infinite requests": small([-math.inf, 2.0, math.inf]),
    "measured energies outside the reference axis":
        small([0.0, 1.2, 4.0], measured_energy_axis=np.array([0.0, 5.0, 10.0, 40.0, 70.0, 75.0, 100.0])),
    "measured axis equal to the reference axis": small([0.0, 1.0, 1.75, 4.0], measured_energy_axis=np.linspace(10.0, 70.0, 7)),
    "one measured energy fills the row": small([0.5, 2.5], measured_energy_axis=np.array([33.0])),
    "entries of exactly 1e-12 and just above": threshold_case(),
    "repeated position: NaN and infinite t": equal_positions_case([0.0, 1.0, 1.0], [1.0, 0.5, 1.0, 0.0]),
    "all positions equal": equal_positions_case([2.0, 2.0], [1.0, 2.0, 3.0]),
    "transposed matrix": small([0.3, 1.0, 2.9], matrix=np.random.default_rng(3).random((7, 4)).T),
    "reversed matrix": small([0.3, 1.0, 2.9], matrix=np.random.default_rng(5).random((4, 7))[::-1, ::-1]),
    "strided one-dimensional arrays and matrix": layouts_case(),
    "one reference row, requests outside it": small([1.0, 3.0], matrix=np.ones((1, 7)), ref_indicies=np.array([2.0])),
    "no reference rows, no requests, no energy axes":
        dict(matrix=np.empty((0, 7)), ref_indicies=np.empty(0), ref_energy_axis=None,
             requested_indices=np.empty(0), measured_energy_axis=None),
    "measured_energy_axis None (NumPy reads NaN)": small([0.5, 4.0], measured_energy_axis=None),
    "longer ref_indicies than rows": small([0.5, 3.0], ref_indicies=np.array([0.0, 1.0, 2.5, 4.0, -7.0, math.nan])),
    "forty channels, seven rows, many requests": larger_case(),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_equals_reference(case):
    args = list(case.values())
    before = snapshot(args)
    got = dc.process_response_cy(*args)
    assert_same_csr(got, reference(*[contiguous(a) for a in args]))
    assert snapshot(args) == before


def test_rows_at_positions_midpoints_and_threshold():
    # Independent of the reference: at a reference position other than the
    # last the row is that of the matrix, exactly, less what is not above
    # 1e-12; a later smaller request is extrapolated from the bracket reached.
    matrix = np.array([[0.0, 1e-12, 0.25, 3.0], [ABOVE_1E_12, 0.5, -1.0, 1.0], [2.0, 2.0, 2.0, 2.0]])
    axis = np.array([1.0, 2.0, 3.0, 4.0])
    offsets, indices, values = dc.process_response_cy(matrix, np.array([0.0, 1.0, 2.0]), axis,
                                                      np.array([0.0, 0.5, 1.0, 2.0, 0.5]), axis)
    rows = [list(zip(indices[a:b].tolist(), values[a:b].tolist())) for a, b in zip(offsets[:-1], offsets[1:])]
    assert rows[0] == [(2, 0.25), (3, 3.0)]
    assert rows[1] == [(1, (0.5 - 1e-12) * 0.5 + 1e-12), (3, 2.0)]
    assert rows[2] == [(0, ABOVE_1E_12), (1, 0.5), (3, 1.0)]
    assert rows[3] == [(0, (2.0 - ABOVE_1E_12) + ABOVE_1E_12), (1, 2.0), (2, 2.0), (3, 2.0)]
    assert rows[4] == [(3, 0.5)]


def test_read_only_inputs_are_accepted():
    case = CASES["below, at, between and above the positions"]
    args = [a.copy() for a in case.values()]
    for a in args:
        a.setflags(write=False)
    assert_same_csr(dc.process_response_cy(*args), reference(*args))


def test_result_unfolds_with_ml_em():
    n_ch = 48
    ref_axis = np.linspace(100.0, 1040.0, n_ch)
    ref = np.arange(6, dtype=np.float64)
    centres = 180.0 + 150.0 * ref
    matrix = np.exp(-0.5 * ((ref_axis[None, :] - centres[:, None]) / 30.0) ** 2)
    matrix /= matrix.sum(axis=1, keepdims=True)
    requests = np.linspace(0.0, 5.0, 11)
    offsets, indices, values = dc.process_response_cy(matrix, ref, ref_axis, requests, ref_axis + 7.5)
    n = offsets.size - 1
    response = np.zeros((n, n_ch))
    for j in range(n):
        response[j, indices[offsets[j]:offsets[j + 1]]] = values[offsets[j]:offsets[j + 1]]
    truth = np.linspace(2.0, 9.0, n)
    spectrum = response.T @ truth
    try:
        estimate = dc.ML_EM_cy(spectrum, offsets, indices, values, response.sum(axis=1), 300)
    except NotImplementedError:
        pytest.skip("ML_EM_cy is not built yet")
    assert estimate.shape == (n,) and np.all(np.isfinite(estimate)) and np.all(estimate >= 0.0)
    np.testing.assert_allclose(response.T @ estimate, spectrum, rtol=1e-6, atol=1e-9 * spectrum.max())


# --- refusals and errors ----------------------------------------------------

def module_entries(exc):
    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == FILENAME]


OUR_ENTRIES = [(QUALNAME, FILENAME, FIRST_LINE), (QUALNAME, FILENAME, BODY_LINE)]


def too_many_columns():
    # 2**31 columns that occupy one double: stride 0 along both axes.
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(1, 2**31), strides=(0, 0))


REFUSALS = {
    "matrix None": (dict(matrix=None), TypeError, ["'matrix'", "None"]),
    "ref_indicies None": (dict(ref_indicies=None), TypeError, ["'ref_indicies'", "None"]),
    "requested_indices None": (dict(requested_indices=None), TypeError, ["'requested_indices'", "None"]),
    "None before a short ref_indicies":
        (dict(requested_indices=None, ref_indicies=np.array([0.0])), TypeError, ["'requested_indices'"]),
    "ref_indicies shorter than the rows":
        (dict(ref_indicies=np.array([0.0, 1.0, 2.5])), ValueError, ["'ref_indicies'", "has 3", "4 are needed"]),
    "requests without reference rows":
        (dict(matrix=np.empty((0, 7))), ValueError, ["'requested_indices'", "2 requests", "'matrix' has no rows"]),
    "one row, a request at its position":
        (dict(matrix=np.ones((1, 7)), ref_indicies=np.array([1.0]), requested_indices=np.array([0.0, 1.0])),
         ValueError, ["'requested_indices' element 1 (1.0)", "'matrix' has 1 row"]),
    "one row, a NaN request":
        (dict(matrix=np.ones((1, 7)), ref_indicies=np.array([1.0]), requested_indices=np.array([math.nan])),
         ValueError, ["element 0 (nan)", "'matrix' has 1 row"]),
    "more columns than int32 indexes":
        (dict(matrix=too_many_columns(), ref_indicies=np.array([0.0])), OverflowError,
         ["'matrix'", "2147483648 columns", "2147483647"]),
}


@pytest.mark.parametrize("changes, exception, fragments", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals(changes, exception, fragments):
    args = list(small([0.5, 3.0], **changes).values())
    before = snapshot(args)
    with pytest.raises(exception) as info:
        dc.process_response_cy(*args)
    for fragment in fragments:
        assert fragment in str(info.value)
    assert snapshot(args) == before
    last = traceback.extract_tb(info.value.__traceback__)[-2:]
    assert [(f.name, f.filename, f.lineno) for f in last] == OUR_ENTRIES


def interp_row_zero(args):
    return np.interp(args["measured_energy_axis"], args["ref_energy_axis"], args["matrix"][0], left=0.0, right=0.0)


def assign_row_zero(args):
    np.empty(args["matrix"].shape)[0] = interp_row_zero(args)


NUMPY_ERRORS = {
    "ref_energy_axis shorter than the rows": (dict(ref_energy_axis=np.linspace(10.0, 70.0, 6)), interp_row_zero),
    "ref_energy_axis empty": (dict(ref_energy_axis=np.empty(0)), interp_row_zero),
    "interpolated row longer than a row": (dict(measured_energy_axis=np.linspace(0.0, 80.0, 8)), assign_row_zero),
    "interpolated row shorter than a row": (dict(measured_energy_axis=np.linspace(0.0, 80.0, 3)), assign_row_zero),
    "ref_energy_axis None": (dict(ref_energy_axis=None), interp_row_zero),
}


@pytest.mark.parametrize("changes, same_in_numpy", NUMPY_ERRORS.values(), ids=NUMPY_ERRORS.keys())
def test_numpy_errors_pass_through(changes, same_in_numpy):
    case = small([0.5, 3.0], **changes)
    with pytest.raises(Exception) as expected:
        same_in_numpy(case)
    args = list(case.values())
    before = snapshot(args)
    with pytest.raises(expected.type) as info:
        dc.process_response_cy(*args)
    assert str(info.value) == str(expected.value)
    assert snapshot(args) == before
    # Ours are adjacent, the first line outermost; NumPy's own frames, if
    # any, stand inside them.
    entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(info.value.__traceback__)]
    first = entries.index(OUR_ENTRIES[0])
    assert entries[first:first + 2] == OUR_ENTRIES
    assert module_entries(info.value) == OUR_ENTRIES


def change_requests_on_int32(requests, value):
    def empty(shape, dtype):
        if dtype is np.int32:
            requests[0] = value
        return np.empty(shape, dtype=dtype)
    return NumpyStandIn(empty=empty)


def change_requests_in_interp(requests, value):
    def interp(*args, **kwargs):
        requests[0] = value
        return np.interp(*args, **kwargs)
    return NumpyStandIn(interp=interp)


@pytest.mark.parametrize("make_np, ref, requests, value", [
    pytest.param(change_requests_on_int32, [0.0, 1.0], [0.5], 9.0, id="fewer entries than counted"),
    pytest.param(change_requests_on_int32, [0.0, 1.0], [9.0], 0.5, id="more entries than counted"),
    pytest.param(change_requests_in_interp, [1.0], [5.0], 1.0, id="one row, request moved onto it"),
])
def test_requests_changed_during_the_call(monkeypatch, make_np, ref, requests, value):
    # Python code run between the passes (here through a replaced `np`) may
    # write to the caller's arrays; the result must then be refused rather
    # than written or read outside its arrays.
    requests = np.array(requests)
    matrix = np.ones((len(ref), 3))
    axis = np.array([1.0, 2.0, 3.0])
    monkeypatch.setattr(dc, "np", make_np(requests, value))
    with pytest.raises(RuntimeError, match="changed while the result was being built"):
        dc.process_response_cy(matrix, np.array(ref), axis, requests, axis)


def test_np_not_defined(monkeypatch):
    monkeypatch.delattr(dc, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        dc.process_response_cy(*small([0.5]).values())
    assert module_entries(info.value) == OUR_ENTRIES


def test_resampled_matrix_must_be_an_ndarray(monkeypatch):
    monkeypatch.setattr(dc, "np", NumpyStandIn(empty=lambda shape, dtype: [[0.0] * shape[1]] * shape[0]))
    with pytest.raises(TypeError, match=r"^Cannot convert list to numpy\.ndarray$") as info:
        dc.process_response_cy(*small([0.5]).values())
    assert module_entries(info.value) == OUR_ENTRIES
