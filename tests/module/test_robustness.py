"""Hostile and re-entrant callers: a rebound np, exporters that run Python
code, arguments that change or drop other arguments while the call binds.

Whatever they do, the module must raise or return, never read or write
outside a view, and never write to a caller's array.
"""

import array
import re

import numpy as np
import pytest

from support.hostile import NumpyStandIn
from tessik.utils.numerics.native import deconvolution as dc

try:
    import _testbuffer as tb  # CPython's test exporter
except ImportError:
    tb = None
needs_testbuffer = pytest.mark.skipif(tb is None, reason="CPython's _testbuffer is not installed")


class Refused(Exception):
    pass


def snapshot(*arrays):
    return [(a.dtype, a.shape, a.tobytes()) for a in arrays]


def mlem_inputs():
    # A 2 x 2 identity response; indices has room for two doubles, so that a
    # stand-in can hand its memory out as a float64 work array.
    return dict(y=np.ones(2), offsets=np.array([0, 1, 2], dtype=np.int64),
                indices=np.array([0, 1, 0, 0], dtype=np.int32), values=np.ones(2), sensitivity=np.ones(2))


class Nth:
    """A NumPy function that returns `replace(args)` on its n-th call."""

    def __init__(self, function, n, replace):
        self.function, self.n, self.replace, self.calls = function, n, replace, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls == self.n:
            return self.replace(*args, **kwargs)
        return self.function(*args, **kwargs)


# Each stand-in hands out memory of the call's own arrays as a work array.
# Before the check, ratios written over `indices` sent the back-projection
# to read r at channel 0x3FF00000: a crash, and the caller's indices changed.
@pytest.mark.parametrize("make, message", [
    (lambda a: dict(empty_like=Nth(np.empty_like, 2, lambda y: a["indices"].view(np.float64))),
     "np.empty_like() returned an array that shares memory with argument 'indices' of ML_EM_cy()"),
    (lambda a: dict(empty_like=Nth(np.empty_like, 1, lambda y: a["offsets"].view(np.float64)[::-1][:2])),
     "np.empty_like() returned an array that shares memory with argument 'offsets' of ML_EM_cy()"),
    (lambda a: dict(ones=lambda n: a["sensitivity"]),
     "np.ones() returned an array that shares memory with argument 'sensitivity' of ML_EM_cy()"),
    (lambda a: dict(ones=lambda n: a["y"][::-1]),
     "np.ones() returned an array that shares memory with argument 'y' of ML_EM_cy()"),
    (lambda a: dict(empty_like=Nth(np.empty_like, 1, lambda y: a["values"])),
     "np.empty_like() returned an array that shares memory with argument 'values' of ML_EM_cy()"),
])
def test_mlem_refuses_work_arrays_over_its_arguments(monkeypatch, make, message):
    a = mlem_inputs()
    before = snapshot(*a.values())
    monkeypatch.setattr(dc, "np", NumpyStandIn(**make(a)))
    with pytest.raises(ValueError, match=re.escape(message)):
        dc.ML_EM_cy(iterations=1, **a)
    assert snapshot(*a.values()) == before


def test_mlem_refuses_work_arrays_that_overlap(monkeypatch):
    shared = np.empty(2)
    monkeypatch.setattr(dc, "np", NumpyStandIn(empty_like=lambda y: shared))
    with pytest.raises(ValueError, match="shares memory with another array made for the call"):
        dc.ML_EM_cy(iterations=1, **mlem_inputs())


def gaussian_call():
    axis = np.linspace(0.0, 10.0, 11)
    return dc.build_gaussian_response(axis, np.ones(11))


def resample_call():
    matrix = np.arange(12.0).reshape(3, 4) + 1.0
    axis = np.arange(4.0)
    return dc.process_response_cy(matrix, np.array([0.0, 1.0, 2.0]), axis, np.array([0.0, 0.5, 1.5, 2.0]), axis)


class RewritesOffsets:
    """np.empty that, on every later call, rewrites the int64 array it made:
    offsets, after the first pass has filled it."""

    def __init__(self, fill):
        self.fill, self.offsets = fill, None

    def __call__(self, shape, dtype):
        if self.offsets is not None:
            self.offsets[:] = self.fill(len(self.offsets))
        made = np.empty(shape, dtype=dtype)
        if made.dtype == np.int64:
            self.offsets = made
        return made


# Rows 1000 entries apart: taken as write positions by the second pass of
# build_gaussian_response, they wrote far past the end of indices and values.
@pytest.mark.parametrize("fill", [lambda n: np.arange(n) * 1000, lambda n: -np.arange(n), lambda n: np.full(n, 2**62)])
@pytest.mark.parametrize("run", [gaussian_call, resample_call])
def test_entries_do_not_trust_offsets_left_by_np(monkeypatch, run, fill):
    want = run()
    monkeypatch.setattr(dc, "np", NumpyStandIn(empty=RewritesOffsets(fill)))
    offsets, indices, values = run()
    assert indices.tobytes() == want[1].tobytes() and values.tobytes() == want[2].tobytes()


def rl_inputs():
    return dict(x=np.linspace(1.0, 8.0, 8), y=np.arange(8.0) + 1.0, k=0.05, sensitivity=np.ones(8))


def gaussian_inputs():
    return dict(axis=np.linspace(0.0, 7.0, 8), sigma=np.ones(8))


def resample_inputs():
    return dict(matrix=np.arange(12.0).reshape(3, 4) + 1.0, ref_indicies=np.array([0.0, 1.0, 2.0]),
                ref_energy_axis=np.arange(4.0), requested_indices=np.array([0.0, 0.5, 1.5, 2.0]),
                measured_energy_axis=np.arange(4.0))


def empty_over(array, calls):
    """np.empty whose `calls`-th array lies on the first element of `array`:
    a zero-stride view of the asked shape and dtype."""
    def make(shape, dtype):
        shape = shape if isinstance(shape, tuple) else (shape,)
        first = array.reshape(-1)[:1].view(dtype)[:1]
        return np.lib.stride_tricks.as_strided(first, shape=shape, strides=(0,) * len(shape))
    return Nth(np.empty, calls, make)


# The arrays a routine fills must not be the caller's: a stand-in for np that
# hands out an argument's memory is refused before anything is written.
@pytest.mark.parametrize("routine, inputs, make, message", [
    (dc.richardson_lucy_cy, rl_inputs, lambda a: dict(empty_like=Nth(np.empty_like, 1, lambda y: a["x"])),
     "richardson_lucy_cy(): np.empty_like() returned an array that shares memory with argument 'x' of "
     "richardson_lucy_cy()"),
    (dc.richardson_lucy_cy, rl_inputs, lambda a: dict(ones=lambda n: a["x"][::-1]),
     "ML_EM_cy(): np.ones() returned an array that shares memory with argument 'x' of richardson_lucy_cy()"),
    (dc.richardson_lucy_cy, rl_inputs, lambda a: dict(empty=empty_over(a["sensitivity"], 1)),
     "build_gaussian_response(): np.empty() returned an array that shares memory with argument 'sensitivity' of "
     "richardson_lucy_cy()"),
    (dc.richardson_lucy_cy, rl_inputs, lambda a: dict(empty=empty_over(a["y"], 3)),
     "build_gaussian_response(): np.empty() returned an array that shares memory with argument 'y' of "
     "richardson_lucy_cy()"),
    (dc.build_gaussian_response, gaussian_inputs, lambda a: dict(empty=empty_over(a["axis"], 1)),
     "np.empty() returned an array that shares memory with argument 'axis' of build_gaussian_response()"),
    (dc.build_gaussian_response, gaussian_inputs, lambda a: dict(empty=empty_over(a["sigma"], 2)),
     "np.empty() returned an array that shares memory with argument 'sigma' of build_gaussian_response()"),
    (dc.process_response_cy, resample_inputs, lambda a: dict(empty=empty_over(a["matrix"], 1)),
     "np.empty() returned an array that shares memory with argument 'matrix' of process_response_cy()"),
    (dc.process_response_cy, resample_inputs, lambda a: dict(empty=empty_over(a["requested_indices"], 2)),
     "np.empty() returned an array that shares memory with argument 'requested_indices' of process_response_cy()"),
    (dc.process_response_cy, resample_inputs, lambda a: dict(empty=empty_over(a["measured_energy_axis"], 4)),
     "np.empty() returned an array that shares memory with argument 'measured_energy_axis' of "
     "process_response_cy()"),
])
def test_arrays_from_np_must_not_be_the_callers(monkeypatch, routine, inputs, make, message):
    a = inputs()
    arrays = [v for v in a.values() if isinstance(v, np.ndarray)]
    before = snapshot(*arrays)
    monkeypatch.setattr(dc, "np", NumpyStandIn(**make(a)))
    with pytest.raises(ValueError, match=re.escape(message)):
        routine(**a)
    assert snapshot(*arrays) == before


@pytest.mark.parametrize("routine, inputs", [(dc.build_gaussian_response, gaussian_inputs),
                                             (dc.process_response_cy, resample_inputs)])
def test_result_arrays_from_np_must_not_overlap(monkeypatch, routine, inputs):
    pool = np.zeros(64)

    def empty(shape, dtype):
        return np.empty(shape, dtype) if isinstance(shape, tuple) else pool.view(dtype)[:shape]

    monkeypatch.setattr(dc, "np", NumpyStandIn(empty=empty))
    with pytest.raises(ValueError, match="shares memory with another array made for the call"):
        routine(**inputs())


def mlem_args_one(y):
    return y, np.array([0, 1], dtype=np.int64), np.array([0], dtype=np.int32), np.ones(1), np.ones(1), 2


def empty_problem():
    return np.ones(3), np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.int32), np.ones(0), np.ones(0)


# iterations is a signed 32-bit count: the largest one on an empty estimate
# is answered at once (not by 2^31 - 1 empty passes), the smallest runs no
# pass, and one beyond either end is an OverflowError.
@pytest.mark.parametrize("iterations, outcome", [
    (2**31 - 1, []), (-2**31, []), (2**31, OverflowError), (-2**31 - 1, OverflowError), (2**64, OverflowError),
])
def test_extreme_iteration_counts(iterations, outcome):
    if isinstance(outcome, list):
        result = dc.ML_EM_cy(*empty_problem(), iterations)
        assert result.dtype == np.float64 and result.tolist() == outcome
        result = dc.richardson_lucy_cy(np.ones(0), np.ones(0), 0.1, np.ones(0), iterations)
        assert result.dtype == np.float64 and result.tolist() == outcome
    else:
        with pytest.raises(outcome):
            dc.ML_EM_cy(*empty_problem(), iterations)
        with pytest.raises(outcome):
            dc.richardson_lucy_cy(np.ones(0), np.ones(0), 0.1, np.ones(0), iterations)


# --------------------------------------------------------------------------
# Arguments whose methods run while the call binds.  The views taken so far
# hold their exporters' buffers, so the memory under them cannot go away.

def gaussian_plain(axis, sigma, nsigma):
    return dc.build_gaussian_response(np.array(axis, dtype=np.float64), np.array(sigma, dtype=np.float64), nsigma)


def same_response(got, want):
    return all(a.dtype == b.dtype and a.tobytes() == b.tobytes() for a, b in zip(got, want))


class Nsigma:
    """An nsigma whose __float__ runs `action` first: after axis and sigma
    have been taken as views, before the kernel reads them."""

    def __init__(self, action, value=2.0):
        self.action, self.value, self.seen = action, value, None

    def __float__(self):
        try:
            self.action()
        except (BufferError, ValueError) as e:
            self.seen = e
        return self.value


def test_held_array_array_cannot_be_resized():
    axis, sigma = array.array("d", [0.0, 1.0, 2.5, 3.0]), array.array("d", [1.0] * 4)
    nsigma = Nsigma(lambda: axis.extend([9.0] * 10_000))
    got = dc.build_gaussian_response(axis, sigma, nsigma)
    assert isinstance(nsigma.seen, BufferError)
    assert same_response(got, gaussian_plain(axis, sigma, 2.0))
    axis.extend([1.0])  # released when the call ended


def test_held_ndarray_cannot_be_resized():
    axis = np.array([0.0, 1.0, 2.5, 3.0])
    nsigma = Nsigma(lambda: axis.resize(10_000))
    got = dc.build_gaussian_response(axis, np.ones(4), nsigma)
    assert isinstance(nsigma.seen, ValueError)
    assert same_response(got, gaussian_plain([0.0, 1.0, 2.5, 3.0], [1.0] * 4, 2.0))


def test_dropped_arguments_live_until_the_call_ends():
    import gc
    import weakref

    holder = [np.linspace(0.0, 3.0, 4), np.ones(4)]
    alive = weakref.ref(holder[0])

    def drop():
        holder.clear()
        gc.collect()
        assert alive() is not None  # the call's own references keep it

    want = gaussian_plain(np.linspace(0.0, 3.0, 4), np.ones(4), 2.0)
    got = dc.build_gaussian_response(holder[0], holder[1], Nsigma(drop))
    assert same_response(got, want)
    gc.collect()
    assert alive() is None


class Reentrant:
    """A number whose conversion calls the module again with the same arrays."""

    def __init__(self, call, value):
        self.call, self.value, self.inner = call, value, None

    def __float__(self):
        self.inner = self.call()
        return float(self.value)

    def __int__(self):
        self.inner = self.call()
        return int(self.value)


def test_conversions_may_call_the_module_again():
    axis, sigma = np.linspace(0.0, 5.0, 6), np.full(6, 0.8)
    nsigma = Reentrant(lambda: dc.build_gaussian_response(axis, sigma, 3.0), 3.0)
    assert same_response(dc.build_gaussian_response(axis, sigma, nsigma), nsigma.inner)

    a = dict(y=np.arange(1.0, 7.0), sensitivity=np.ones(6))
    response = dc.build_gaussian_response(axis, sigma)
    iterations = Reentrant(lambda: dc.ML_EM_cy(a["y"], *response, a["sensitivity"], 4), 4)
    lam = Reentrant(lambda: dc.richardson_lucy_cy(axis + 1.0, a["y"], 0.1, a["sensitivity"]), 0.5)
    got = dc.ML_EM_cy(a["y"], *response, a["sensitivity"], iterations, True, lam)
    assert got.tobytes() == dc.ML_EM_cy(a["y"], *response, a["sensitivity"], 4, True, 0.5).tobytes()
    assert iterations.inner.tobytes() == dc.ML_EM_cy(a["y"], *response, a["sensitivity"], 4).tobytes()


def test_conversion_that_unbinds_np(monkeypatch):
    monkeypatch.setattr(dc, "np", np)

    class Unbind:
        def __float__(self):
            del dc.np
            return 0.1

    with pytest.raises(NameError, match="name 'np' is not defined"):
        dc.ML_EM_cy(*mlem_inputs().values(), 2, True, Unbind())


# --------------------------------------------------------------------------
# Exporters.  CPython's own test exporter can describe buffers NumPy never
# makes (PIL-style sub-offsets, formats with padding, buffers that change
# between requests); build_gaussian_response takes any exporter.

AXIS = [0.0, 1.0, 2.5, 3.0]


def exporter(items=AXIS, fmt="d", flags=0, **kwargs):
    return tb.ndarray(items, shape=[len(items)], format=fmt, flags=tb.ND_WRITABLE | flags, **kwargs)


@needs_testbuffer
@pytest.mark.parametrize("make, error, message", [
    (lambda: exporter(fmt="<d"), None, None),
    (lambda: exporter(fmt="=d"), None, None),
    (lambda: exporter(fmt="@d"), None, None),
    (lambda: tb.ndarray(AXIS[::-1], shape=[4], strides=[-8], offset=24, format="d", flags=tb.ND_WRITABLE), None,
     None),
    (lambda: exporter(flags=tb.ND_PIL), ValueError, "Buffer not compatible with direct access in dimension 0."),
    (lambda: exporter(flags=tb.ND_GETBUF_FAIL), BufferError, "forced test exception"),
    (lambda: tb.ndarray(AXIS, shape=[4], format="d"), BufferError, "not writable"),
    (lambda: exporter([(v, v) for v in AXIS], fmt="2d"), ValueError, "expected end but got 'double'"),
    (lambda: exporter([(v,) for v in AXIS], fmt="xd"), ValueError, "next field is at offset 8 but 0 expected"),
    (lambda: exporter([(v,) for v in AXIS], fmt="dx"), ValueError, "Item size of buffer (9 bytes)"),
    (lambda: exporter([1, 2, 3, 4], fmt="q"), ValueError, "expected 'double' but got 'long long'"),
    (lambda: tb.ndarray(AXIS, shape=[2, 2], format="d", flags=tb.ND_WRITABLE), ValueError,
     "wrong number of dimensions (expected 1, got 2)"),
    (lambda: tb.ndarray([1.0], shape=[], format="d", flags=tb.ND_WRITABLE), ValueError,
     "wrong number of dimensions (expected 1, got 0)"),
])
def test_gaussian_takes_or_refuses_exporters(make, error, message):
    axis = make()
    if error is None:
        assert same_response(dc.build_gaussian_response(axis, np.ones(4), 2.0), gaussian_plain(AXIS, [1.0] * 4, 2.0))
    else:
        with pytest.raises(error, match=re.escape(message)):
            dc.build_gaussian_response(axis, np.ones(4), 2.0)


@needs_testbuffer
def test_exporter_that_changes_while_held():
    # ND_VAREXPORT lets the exporter take new contents while a view is held.
    # This one keeps the old buffer alive, but the module cannot tell such an
    # exporter from one that freed it (ndarray.resize(refcheck=False)), so
    # an array that no longer describes its view is refused either way.
    axis = exporter(flags=tb.ND_VAREXPORT)
    nsigma = Nsigma(lambda: axis.push([5.0], shape=[1], format="d"))
    with pytest.raises(BufferError, match=re.escape(
            "build_gaussian_response() argument 'axis' was resized or moved while the call was using it")):
        dc.build_gaussian_response(axis, np.ones(4), nsigma)
    assert axis.tolist() == [5.0]


class Liar(np.ndarray):
    """An ndarray whose buffer is another, longer one at every request
    (arrays that np makes from it, by empty_like, lie the same way)."""

    requests = 0

    def __buffer__(self, flags):
        Liar.requests += 1
        return memoryview(np.arange(float(Liar.requests * 3)))

    def __release_buffer__(self, view):
        view.release()


def liar(values):
    return np.array(values, dtype=np.float64).view(Liar)


# Every request of the binding and of the kernel gets a different buffer:
# each check and each loop uses the one view it has, so the call succeeds
# or refuses consistently and never reads past a buffer.  (Asked again, such
# an exporter no longer describes the view it gave: BufferError.)
@pytest.mark.parametrize("call", [
    lambda: dc.ML_EM_cy(liar([1.0, 2.0]), np.arange(3, dtype=np.int64), np.arange(2, dtype=np.int32),
                        np.ones(2), np.ones(2), 2),
    lambda: dc.ML_EM_cy(np.ones(4), np.arange(3, dtype=np.int64), np.arange(2, dtype=np.int32), liar([1.0, 1.0]),
                        liar([1.0, 1.0]), 2),
    lambda: dc.richardson_lucy_cy(liar([1.0, 2.0, 3.0]), np.ones(3), 0.1, np.ones(3), 2),
    lambda: dc.process_response_cy(np.ones((2, 3)), liar([0.0, 1.0]), np.arange(3.0), liar([0.5]), np.arange(3.0)),
    lambda: dc.build_gaussian_response(liar(AXIS), np.ones(4)),
])
def test_exporter_that_lies_about_its_buffer(call):
    try:
        result = call()
    except (ValueError, TypeError, BufferError) as exc:
        # A refusal is the binding's, naming the argument whose exporter changed its story
        # (or the NumPy call whose result the subclass made wrong).
        assert re.match(r"\w+\(\) arguments? '\w+'|np\.\w+\(\) returned ", str(exc)), exc
    else:
        # Accepted: every number came from views that hold numbers, none from past a buffer's end.
        for part in result if isinstance(result, tuple) else (result,):
            assert np.isfinite(np.asarray(part, dtype=np.float64)).all(), result


class Rows(np.ndarray):
    """A matrix whose rows, taken by item access, are not what its buffer says."""

    def __getitem__(self, index):
        return self.info["row"](np.asarray(self).__getitem__(index))


def rows(matrix, row):
    m = matrix.view(Rows)
    m.info = {"row": row}
    return m


@pytest.mark.parametrize("row, error", [
    (lambda r: r[:-1], ValueError),
    (lambda r: list(r) + [1.0], ValueError),
    (lambda r: np.stack([r, r]), ValueError),
    (lambda r: "row", ValueError),
    (lambda r: (_ for _ in ()).throw(Refused()), Refused),
    (lambda r: r * 2.0, None),
])
def test_matrix_rows_taken_by_item_access(row, error):
    a = resample_inputs()
    a["matrix"] = rows(a["matrix"], row)
    if error is None:
        dc.process_response_cy(**a)
    else:
        with pytest.raises(error):
            dc.process_response_cy(**a)


class Finalize(np.ndarray):
    """empty_like of it runs __array_finalize__: Python code between the
    views and the checks of ML_EM_cy, which here rewrites 'offsets'."""

    def __array_finalize__(self, obj):
        target = getattr(obj, "target", None)
        if target is not None:
            target[-1] = 10**6


def test_csr_is_checked_after_numpy_runs():
    a = mlem_inputs()
    a["indices"] = a["indices"][:2]
    y = a["y"].view(Finalize)
    y.target = a["offsets"]
    a["y"] = y
    with pytest.raises(ValueError, match=re.escape("row 1 covers positions 1 ... 999999 of 'indices'")):
        dc.ML_EM_cy(iterations=1, **a)


def wrong_results(asked):
    """What a rebound np might return instead of the array `asked` for."""
    def made(*a, **k):
        return np.zeros_like(asked(*a, **k))

    def ro(a):
        a.flags.writeable = False
        return a

    return {
        "list": lambda *a, **k: made(*a, **k).tolist(),
        "None": lambda *a, **k: None,
        "longer": lambda *a, **k: np.zeros(made(*a, **k).size + 1, dtype=made(*a, **k).dtype),
        "shorter": lambda *a, **k: made(*a, **k).reshape(-1)[1:],
        "float32": lambda *a, **k: made(*a, **k).astype(np.float32),
        "int16": lambda *a, **k: made(*a, **k).astype(np.int16),
        "read_only": lambda *a, **k: ro(made(*a, **k)),
        "column": lambda *a, **k: made(*a, **k).reshape(-1, 1),
        "scalar": lambda *a, **k: np.zeros(()),
        "big_endian": lambda *a, **k: made(*a, **k).astype(made(*a, **k).dtype.newbyteorder(">")),
    }


@pytest.mark.parametrize("wrong", sorted(wrong_results(np.empty)))
@pytest.mark.parametrize("routine, inputs, function", [
    (dc.build_gaussian_response, gaussian_inputs, "empty"),
    (dc.process_response_cy, resample_inputs, "empty"),
    (dc.richardson_lucy_cy, rl_inputs, "empty"),
    (dc.richardson_lucy_cy, rl_inputs, "empty_like"),
    (dc.richardson_lucy_cy, rl_inputs, "ones"),
])
def test_wrong_arrays_from_np_are_refused(monkeypatch, routine, inputs, function, wrong):
    a = inputs()
    arrays = [v for v in a.values() if isinstance(v, np.ndarray)]
    before = snapshot(*arrays)
    fake = wrong_results(getattr(np, function))[wrong]
    monkeypatch.setattr(dc, "np", NumpyStandIn(**{function: fake}))
    with pytest.raises((TypeError, ValueError)):
        routine(**a)
    assert snapshot(*arrays) == before


class Bottomless:
    """A number whose conversion calls the module with itself again."""

    def __float__(self):
        return float(dc.build_gaussian_response(np.arange(3.0), np.ones(3), self)[0][0])

    def __int__(self):
        return int(dc.ML_EM_cy(*mlem_args_one(np.ones(1))[:5], self).size)


@pytest.mark.parametrize("call", [
    lambda: dc.build_gaussian_response(np.arange(3.0), np.ones(3), Bottomless()),
    lambda: dc.ML_EM_cy(*mlem_args_one(np.ones(1))[:5], Bottomless()),
    lambda: dc.richardson_lucy_cy(np.ones(2), np.ones(2), Bottomless(), np.ones(2)),
])
def test_endless_reentry_ends_in_recursion_error(call):
    with pytest.raises(RecursionError):
        call()


class Key(str):
    pass


class EqualToAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class Truthless:
    def __bool__(self):
        raise Refused


class TruthlessKey(str):
    def __eq__(self, other):
        return Truthless()

    __hash__ = str.__hash__


# Keywords that are str subclasses are compared with their own __eq__,
# whatever it does: a match fills the parameter, an error propagates.
def test_keywords_of_str_subclasses():
    a = mlem_args_one(np.ones(1))
    want = dc.ML_EM_cy(*a).tobytes()
    assert dc.ML_EM_cy(*a[:5], **{Key("iterations"): a[5]}).tobytes() == want
    assert dc.ML_EM_cy(*a[:4], **{EqualToAll("anything"): a[4]}).tobytes() == dc.ML_EM_cy(*a[:5]).tobytes()
    with pytest.raises(Refused):
        dc.ML_EM_cy(*a[:5], **{TruthlessKey("iterations"): 2})
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'iteration'"):
        dc.ML_EM_cy(*a[:5], **{Key("iteration"): 2})
