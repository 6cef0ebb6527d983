"""Property-based fuzzing of the four routines.

Whatever a caller passes (None, numbers, lists, NumPy scalars, arrays of any
dtype, byte order and layout, other buffer exporters, keywords in any
spelling and order), a call either returns a result of the documented type,
element type and length, or raises one of the exceptions a caller can
expect; it never crashes, and every argument is left as it was, bytes and
reference counts alike.  Arguments built to be valid must give a result, the
same for any layout as for contiguous copies, and ML_EM_cy must match the
plain-Python reference bit for bit.  Valid calls also run with np rebound
to a stand-in that hands out arrays it should not.

TESSIK_FUZZ picks the settings profile: "ci" (the default) runs a fixed,
derandomized set of 400 examples per test; "deep" (make fuzz) runs 25000
random ones per test, in SHARDS parts that pytest-xdist runs side by side
(each part draws examples of its own), and keeps failing examples in
.hypothesis/ at the top of the checkout.
"""

import array
import gc
import os
import pathlib
import sys
import warnings

import hypothesis.extra.numpy as npst
import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.database import DirectoryBasedExampleDatabase

from support.hostile import NumpyStandIn
from support.references import DEFAULT_NAN, SIGMA_TO_FWHM, assert_same_bits, ml_em
from tessik.utils.numerics.native import deconvolution as dc

_QUIET = list(HealthCheck)
settings.register_profile("ci", derandomize=True, max_examples=400, deadline=None, database=None,
                          suppress_health_check=_QUIET, print_blob=True)
settings.register_profile("deep", max_examples=25_000, deadline=None, suppress_health_check=_QUIET,
                          print_blob=True, database=DirectoryBasedExampleDatabase(
                              str(pathlib.Path(__file__).resolve().parents[2] / ".hypothesis" / "fuzz")))
PROFILE = os.environ.get("TESSIK_FUZZ", "ci")
SHARDS = 16 if PROFILE == "deep" else 1
FUZZ = settings(settings.get_profile(PROFILE),
                max_examples=-(-settings.get_profile(PROFILE).max_examples // SHARDS))
SHARDED = pytest.mark.parametrize("shard", range(SHARDS), ids=lambda i: f"shard{i}")


class Refused(Exception):
    """Raised by the conversion methods of some drawn objects; must pass through."""


EXPECTED = (TypeError, ValueError, OverflowError, BufferError, MemoryError, Refused)


# ------------------------------------------------------------------ values

class Sub(np.ndarray):
    pass


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def every_second(a):
    b = np.zeros((2 * a.shape[0],) + a.shape[1:], dtype=a.dtype) if a.ndim else a.copy()
    if a.ndim == 0:
        return b
    b[::2] = a
    return b[::2]


def reversed_(a):
    if a.ndim == 0:
        return a.copy()
    return a[::-1].copy()[::-1]


def fortran(a):
    return np.asfortranarray(a) if a.ndim == 2 else a.T.copy().T


def subclass(a):
    return a.copy().view(Sub)


# Layouts that keep the contents: the ndarray parameters accept them all,
# the buffer parameters all but the read-only one.
KEEP_ND = {"plain": lambda a: a.copy(), "readonly": readonly, "every_second": every_second,
           "reversed": reversed_, "fortran": fortran, "subclass": subclass}
KEEP_BUFFER = {"plain": lambda a: a.copy(), "every_second": every_second, "reversed": reversed_,
               "subclass": subclass, "memoryview": lambda a: memoryview(every_second(a)),
               "array": lambda a: array.array("d", a.tolist())}


def misaligned(a):
    raw = bytearray(a.nbytes + 1)
    b = np.frombuffer(raw, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    b[...] = a
    return b


def zero_stride(a):
    return np.broadcast_to(a.reshape(-1)[:1], a.shape) if a.size else a


# Layouts anything goes through.
OTHER = {"misaligned": misaligned, "zero_stride": zero_stride, "readonly": readonly, "matrix": lambda a: np.matrix(a),
         "memoryview_bytes": lambda a: memoryview(a.tobytes()),
         "memoryview_cast": lambda a: memoryview(bytearray(a.tobytes())).cast("B"),
         "list": lambda a: a.tolist(), "transposed": lambda a: a.T}


@st.composite
def laid_out(draw, a, layouts):
    name = draw(st.sampled_from(sorted(layouts)))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return layouts[name](a)
    except (TypeError, ValueError, AttributeError, NotImplementedError):
        return a


ANY_DTYPE = st.one_of(
    npst.scalar_dtypes(),
    npst.integer_dtypes(endianness=">"), npst.floating_dtypes(endianness=">"),
    npst.complex_number_dtypes(endianness=">"), npst.floating_dtypes(sizes=(16, 128)),
    npst.array_dtypes(max_size=2), npst.byte_string_dtypes(max_len=3), npst.unicode_string_dtypes(max_len=2),
    st.sampled_from([np.dtype(object), np.dtype("V8"), np.dtype("M8[s]"), np.dtype("m8[ns]"),
                     np.dtype((np.float64, (2,))), np.dtype("=f8"), np.dtype(">f8"), np.dtype(">i8"),
                     np.dtype(">i4"), np.dtype(np.intc), np.dtype(np.uint64), np.dtype(np.longlong)]))


@st.composite
def any_array(draw):
    dtype = draw(ANY_DTYPE)
    shape = draw(npst.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3))
    a = np.zeros(shape, dtype=dtype)
    return draw(laid_out(a, {**KEEP_ND, **OTHER}))


class Convertible:
    """Holds a value that one conversion method hands out (or refuses, with
    Refused, where the value is Refused).  __int__ is None unless it is that
    method: int() then fails rather than falling back on __index__."""

    __int__ = None

    def __init__(self, value):
        self.value = value


def convertible(method):
    """The Convertible class whose conversion method is `method`."""
    def convert(self):
        if self.value is Refused:
            raise Refused(method)
        return self.value
    return type(method.strip("_").capitalize() + "Like", (Convertible,), {method: convert})


IntLike, IndexLike, FloatLike = convertible("__int__"), convertible("__index__"), convertible("__float__")


class IntSub(int):
    pass


class FloatSub(float):
    pass


NUMBERS = st.one_of(st.integers(-2**70, 2**70), st.sampled_from([2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**63, 2**1100]),
                    st.floats(), st.booleans(), st.complex_numbers(max_magnitude=10))
CONVERTED = st.one_of(NUMBERS, st.just(Refused), st.text(max_size=2), st.none(),
                      st.integers(-3, 3).map(IntSub), st.floats(-3, 3).map(FloatSub))
ANYTHING = st.one_of(
    st.none(), NUMBERS, st.text(max_size=3), st.binary(max_size=9),
    st.lists(st.floats(allow_nan=True), max_size=4), st.lists(st.integers(-3, 9), max_size=4).map(tuple),
    ANY_DTYPE.map(lambda d: np.zeros((), dtype=d)[()]),  # NumPy scalars
    ANY_DTYPE.map(lambda d: np.zeros((), dtype=d)),  # 0-d arrays
    any_array(), any_array(),
    st.lists(st.floats(width=32), max_size=4).map(lambda v: array.array("f", v)),
    st.lists(st.integers(0, 9), max_size=4).flatmap(
        lambda v: st.sampled_from("bhilqBHILQ").map(lambda code: array.array(code, v))),
    st.lists(st.floats(), max_size=4).map(lambda v: array.array("d", v)),
    st.lists(st.floats(), max_size=4).map(lambda v: memoryview(array.array("d", v))),
    st.lists(st.floats(), max_size=4).map(lambda v: memoryview(array.array("d", v)).toreadonly()),
    CONVERTED.map(IntLike), CONVERTED.map(IndexLike), CONVERTED.map(FloatLike),
    st.sampled_from([np.bool_(True), np.float64("nan"), np.int64(3), np.float32(2.5), np.complex128(1j)]),
)

# Floats whose NaNs all have the bits the hardware produces, so that the
# result does not depend on which NaN operand an instruction passes on.
FLOATS = st.one_of(st.floats(allow_nan=False), st.just(DEFAULT_NAN), st.floats(-10.0, 10.0))


def f64(values):
    return np.array(values, dtype=np.float64)


@st.composite
def maybe(draw, good, chaos, array=None, probability_bad=6):
    """`good`, or in a chaotic call now and then (1 in `probability_bad`)
    anything at all, or `array` in a layout that no parameter takes as it
    is; and whether it was `good`."""
    if chaos and draw(st.integers(0, probability_bad - 1)) == 0:
        if array is not None and draw(st.booleans()):
            return draw(laid_out(array, OTHER)), False
        return draw(ANYTHING), False
    return draw(good), True


FLAGS = st.sampled_from([True, False, None])
ITERATIONS = st.integers(-2, 3)


def few_passes(value):
    """`value`, or 3 where the module would take it as more passes than
    that: anything drawn for `iterations` can be a valid count of up to
    2^31 - 1, which would run for hours."""
    convert = getattr(type(value), "__int__", None)
    if convert is None:
        return value
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            count = int(convert(value))
    except Exception:
        return value
    return 3 if 3 < count < 2**31 else value


# The optional arguments of ML_EM_cy and richardson_lucy_cy, in their order.
PASS_OPTIONS = (("iterations", ITERATIONS), ("reg_tikhonov", FLAGS), ("reg_tikhonov_lambda", FLOATS),
                ("use_sensitivity", FLAGS))


def pass_options(draw, given, chaos):
    """Draws each of PASS_OPTIONS into `given`, or leaves it out; returns
    whether all drawn are valid."""
    good = True
    for name, strategy in PASS_OPTIONS:
        if draw(st.booleans()):
            given[name], ok = draw(maybe(strategy, chaos))
            good &= ok
    if "iterations" in given:
        given["iterations"] = few_passes(given["iterations"])
    return good


# --------------------------------------------------------------- the calls

class Key(str):
    """A keyword spelt as a str subclass: matched by equality, not identity."""


class RefusingKey(str):
    def __eq__(self, other):
        raise Refused("__eq__")

    __hash__ = str.__hash__


@st.composite
def call_form(draw, names, required, given, chaos):
    """Positional and keyword arguments for `given` (name -> value), and
    whether the form itself is a valid call: any valid split and order, and
    in a chaotic call now and then a misspelt, repeated, missing, surplus
    or non-string keyword."""
    ok = True
    given = dict(given)
    first_missing = next((i for i, n in enumerate(names) if n not in given), len(names))
    npos = draw(st.integers(0, first_missing))
    positional = [given[n] for n in names[:npos]]
    keywords = [(n, given[n]) for n in names[npos:] if n in given]
    keywords = draw(st.permutations(keywords))
    spelt = []
    for name, value in keywords:
        spelling = draw(st.sampled_from(["same"] * 4 + ["fresh", "subclass"] + (["upper", "refusing"] if chaos else [])))
        if spelling == "fresh":
            name = "".join(list(name))  # an equal str that is not the interned one
        elif spelling == "subclass":
            name = Key(name)
        elif spelling == "upper":
            name, ok = name.upper(), False
        elif spelling == "refusing":
            name, ok = RefusingKey(name), False
        spelt.append((name, value))
    trouble = draw(st.sampled_from(["none"] * 8 + ["drop", "extra", "repeat", "not_str"])) if chaos else "none"
    if trouble == "drop" and required:
        victim = draw(st.sampled_from(names[:required]))
        positional = positional[:names.index(victim)] if victim in names[:npos] else positional
        spelt = [(n, v) for n, v in spelt if n != victim]
        ok = False
    elif trouble == "extra":
        positional = [given.get(n, None) for n in names] + [None]
        spelt, ok = [], False
    elif trouble == "repeat" and positional:
        spelt.append((names[0], positional[0]))
        ok = False
    elif trouble == "not_str":
        spelt.append((1, None))
        ok = False
    dict_form = draw(st.booleans()) or any(type(n) is not str for n, _ in spelt)
    return positional, spelt, dict_form, ok


_CALLERS = {}


def invoke(function, positional, spelt, dict_form):
    if dict_form:
        return function(*positional, **dict(spelt))
    # A call written out in source: keywords arrive as an interned
    # keyword-names tuple of the fast-call convention.
    source = "f({})".format(", ".join([f"p[{i}]" for i in range(len(positional))] +
                                      [f"{n}=k[{i}]" for i, (n, _) in enumerate(spelt)]))
    code = _CALLERS.get(source)
    if code is None:
        code = _CALLERS[source] = compile(source, "<fuzz call>", "eval")
    return eval(code, {"f": function, "p": positional, "k": [v for _, v in spelt]})


def fingerprint(value):
    """What must not change: the bytes of a buffer, the items of a list."""
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, value.strides, value.tobytes() if value.dtype.kind != "O"
                else repr(value.tolist()))
    if isinstance(value, (memoryview, array.array)):
        return (type(value).__name__, bytes(value) if isinstance(value, array.array) else value.tobytes())
    if isinstance(value, (list, tuple)):
        return repr(value)
    return None


def run(data, function, names, required, given, chaos):
    """Calls `function` with `given` in a drawn form (call_form) and checks
    what must hold whatever the outcome.  Returns (result, exception,
    whether the form is a valid call)."""
    positional, spelt, dict_form, form_ok = data.draw(call_form(names, required, given, chaos))
    values = positional + [v for _, v in spelt]
    before = [fingerprint(v) for v in values]
    result = error = None
    # A collection inside the call could free a cycle of Hypothesis's that
    # holds an argument; without one, only the call can move the counts.
    gc.disable()
    try:
        counts = [sys.getrefcount(v) for v in values]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                result = invoke(function, positional, spelt, dict_form)
            except EXPECTED as e:
                error = type(e), str(e)
        after = [sys.getrefcount(v) for v in values]
    finally:
        gc.enable()
    event("returned" if error is None else f"raised {error[0].__name__}")
    assert [fingerprint(v) for v in values] == before, "an argument was changed"
    assert after == counts, f"reference counts of the arguments changed: {counts} -> {after}"
    return result, error, form_ok


def assert_estimate(result, n):
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (n,)
    assert result.flags.c_contiguous


def assert_response(result, rows, columns):
    assert type(result) is tuple and len(result) == 3
    offsets, indices, values = result
    assert all(type(a) is np.ndarray and a.ndim == 1 for a in result)
    assert offsets.dtype == np.int64 and indices.dtype == np.int32 and values.dtype == np.float64
    assert len(offsets) == rows + 1 and offsets[0] == 0 and np.all(np.diff(offsets) >= 0)
    assert len(indices) == len(values) == offsets[-1]
    assert np.all((indices >= 0) & (indices < columns))


def contiguous(value):
    """A plain contiguous copy of a valid array argument."""
    if isinstance(value, (np.ndarray, memoryview, array.array)):
        return np.array(value, dtype=np.float64 if not isinstance(value, np.ndarray) else value.dtype)
    return value


def same_result(a, b):
    """Equal bit for bit: an estimate, or the three arrays of a response."""
    if isinstance(a, tuple):
        return all(x.dtype == y.dtype and x.tobytes() == y.tobytes() for x, y in zip(a, b))
    return a.dtype == b.dtype and a.tobytes() == b.tobytes()


# ---------------------------------------------------------------- ML_EM_cy

ML_EM = ("y", "offsets", "indices", "values", "sensitivity", "iterations", "reg_tikhonov",
         "reg_tikhonov_lambda", "use_sensitivity")


def csr_is_valid(offsets, indices, values, m):
    """The guarantees the kernel checks before the first pass."""
    for j in range(len(offsets) - 1):
        start, stop = int(offsets[j]), int(offsets[j + 1])
        if stop <= start:
            continue
        if start < 0 or stop > len(indices) or stop > len(values):
            return False
        if any(not 0 <= int(indices[k]) < m for k in range(start, stop)):
            return False
    return True


BAD_OFFSETS = st.sampled_from([-1, -2**63, 2**62, 2**63 - 1, 0, 1, 2, 3, 5, 9])


@st.composite
def csr_case(draw):
    """y, offsets, indices, values, sensitivity: a valid response, then
    perhaps broken (channels out of range or negative, offsets decreasing,
    past the end or negative, short arrays, a short sensitivity)."""
    n, m = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    rows = [draw(st.lists(st.tuples(st.integers(0, m - 1), FLOATS), max_size=3)) if m else [] for _ in range(n)]
    lead = draw(st.lists(st.tuples(st.integers(-2**31, 2**31 - 1), FLOATS), max_size=2))
    offsets = [len(lead)]
    indices = [i for i, _ in lead]
    values = [v for _, v in lead]
    for row in rows:
        indices += [i for i, _ in row]
        values += [v for _, v in row]
        offsets.append(len(indices))
    sensitivity = draw(st.lists(FLOATS, min_size=n, max_size=n + 2))
    y = draw(st.lists(FLOATS, min_size=m, max_size=m))
    for _ in range(draw(st.integers(0, 2))):
        change = draw(st.sampled_from(["channel", "offset", "swap", "short_indices", "short_values",
                                       "short_sensitivity", "short_y"]))
        if change == "channel" and indices:
            indices[draw(st.integers(0, len(indices) - 1))] = draw(
                st.sampled_from([-1, m, m + 1, -2**31, 2**31 - 1]))
        elif change == "offset" and offsets:
            offsets[draw(st.integers(0, len(offsets) - 1))] = draw(BAD_OFFSETS)
        elif change == "swap" and len(offsets) > 1:
            i = draw(st.integers(0, len(offsets) - 2))
            offsets[i], offsets[i + 1] = offsets[i + 1], offsets[i]
        elif change == "short_indices":
            indices = indices[:draw(st.integers(0, len(indices)))]
        elif change == "short_values":
            values = values[:draw(st.integers(0, len(values)))]
        elif change == "short_sensitivity":
            sensitivity = sensitivity[:draw(st.integers(0, len(sensitivity)))]
        elif change == "short_y":
            y = y[:draw(st.integers(0, len(y)))]
    return (f64(y), np.array(offsets, dtype=np.int64), np.array(indices, dtype=np.int32), f64(values),
            f64(sensitivity))


@st.composite
def ml_em_call(draw, chaos=None):
    y, offsets, indices, values, sensitivity = draw(csr_case())
    chaos = draw(st.booleans()) if chaos is None else chaos
    given, good = {}, True
    for name, a in zip(ML_EM[:5], (y, offsets, indices, values, sensitivity)):
        given[name], ok = draw(maybe(laid_out(a, KEEP_ND), chaos, a))
        good &= ok
    good &= pass_options(draw, given, chaos)
    return given, good, chaos, (y, offsets, indices, values, sensitivity)


@SHARDED
@FUZZ
@given(ml_em_call(), st.data())
def test_ml_em(shard, call, data):
    given, good, chaos, (y, offsets, indices, values, sensitivity) = call
    result, error, form_ok = run(data, dc.ML_EM_cy, ML_EM, 5, given, chaos)
    if error is None:
        assert_estimate(result, len(np.asarray(given["offsets"])) - 1)
    if not (good and form_ok):
        return
    n, m = len(offsets) - 1, len(y)
    iterations = given.get("iterations", 30)
    valid = n >= 0 and (iterations <= 0 or (len(sensitivity) >= n and csr_is_valid(offsets, indices, values, m)))
    if not valid:
        assert error is not None and error[0] is ValueError, error
        return
    assert error is None, error
    expected = ml_em(y.tolist(), offsets.tolist(), indices.tolist(), values.tolist(), sensitivity.tolist(),
                     iterations, given.get("reg_tikhonov", False), given.get("reg_tikhonov_lambda", 0.001))
    assert_same_bits(result, expected)


# ------------------------------------------------- build_gaussian_response

GAUSSIAN = ("axis", "sigma", "nsigma")


@st.composite
def gaussian_call(draw, chaos=None):
    n = draw(st.integers(0, 6))
    axis = draw(st.lists(FLOATS, min_size=n, max_size=n).map(sorted) | st.lists(FLOATS, min_size=n, max_size=n))
    sigma = draw(st.lists(st.floats(0.0, 3.0) | FLOATS, min_size=n, max_size=n + 2))
    short = draw(st.integers(0, 5)) == 0
    if short:
        sigma = sigma[:draw(st.integers(0, max(n - 1, 0)))]
    chaos = draw(st.booleans()) if chaos is None else chaos
    given, good = {}, True
    given["axis"], ok = draw(maybe(laid_out(f64(axis), KEEP_BUFFER), chaos, f64(axis)))
    good &= ok
    given["sigma"], ok = draw(maybe(laid_out(f64(sigma), KEEP_BUFFER), chaos, f64(sigma)))
    good &= ok
    if draw(st.booleans()):
        given["nsigma"], ok = draw(maybe(st.floats(0.0, 6.0) | FLOATS | st.integers(-3, 6), chaos))
        good &= ok
    return given, good and not (short and n > 0), chaos


@SHARDED
@FUZZ
@given(gaussian_call(), st.data())
def test_build_gaussian_response(shard, call, data):
    given, good, chaos = call
    result, error, form_ok = run(data, dc.build_gaussian_response, GAUSSIAN, 2, given, chaos)
    if error is None:
        rows = len(np.asarray(given["axis"])) if given["axis"] is not None else 0
        assert_response(result, rows, rows)
    if good and form_ok:
        assert error is None, error
        plain = {k: contiguous(v) for k, v in given.items()}
        assert same_result(result, dc.build_gaussian_response(**plain))


# ------------------------------------------------------ richardson_lucy_cy

RL = ("x", "y", "k", "sensitivity", "iterations", "reg_tikhonov", "reg_tikhonov_lambda", "use_sensitivity")


@st.composite
def rl_call(draw, chaos=None):
    m = draw(st.integers(0, 5))
    x = draw(st.lists(st.floats(0.0, 100.0) | FLOATS, min_size=m, max_size=m).map(sorted))
    chaos = draw(st.booleans()) if chaos is None else chaos
    given, good = {}, True
    given["x"], ok = draw(maybe(laid_out(f64(x), {k: KEEP_ND[k] for k in KEEP_ND if k != "readonly"}), chaos,
                                f64(x)))
    good &= ok
    y = f64(draw(st.lists(FLOATS, min_size=m, max_size=m)))
    given["y"], ok = draw(maybe(laid_out(y, KEEP_ND), chaos, y))
    good &= ok
    given["k"], ok = draw(maybe(st.floats(0.0, 0.2) | FLOATS | st.integers(-2, 2), chaos))
    good &= ok
    sensitivity = f64(draw(st.lists(FLOATS, min_size=m, max_size=m)))
    given["sensitivity"], ok = draw(maybe(laid_out(sensitivity, KEEP_ND), chaos, sensitivity))
    good &= ok
    good &= pass_options(draw, given, chaos)
    return given, good, chaos


@SHARDED
@FUZZ
@given(rl_call(), st.data())
def test_richardson_lucy(shard, call, data):
    given, good, chaos = call
    result, error, form_ok = run(data, dc.richardson_lucy_cy, RL, 4, given, chaos)
    if error is None:
        assert_estimate(result, len(np.asarray(given["y"])))
    if not (good and form_ok):
        return
    assert error is None, error
    # The chain it stands for: the widths, the response, ML-EM.
    x = np.array(given["x"])
    with np.errstate(all="ignore"):
        widths = ((np.sqrt(x) * float(given["k"])) * x) / SIGMA_TO_FWHM
    options = {n: given[n] for n in RL[4:] if n in given}
    expected = dc.ML_EM_cy(np.array(given["y"]), *dc.build_gaussian_response(x, widths),
                           np.array(given["sensitivity"]), **options)
    assert same_result(result, expected)


# ----------------------------------------------------- process_response_cy

PROCESS = ("matrix", "ref_indicies", "ref_energy_axis", "requested_indices", "measured_energy_axis")


@st.composite
def process_call(draw, chaos=None):
    n_ref, n_ch, n_req = draw(st.integers(0, 4)), draw(st.integers(0, 4)), draw(st.integers(0, 4))
    matrix = f64(draw(st.lists(st.lists(FLOATS, min_size=n_ch, max_size=n_ch), min_size=n_ref, max_size=n_ref)))
    matrix = matrix.reshape(n_ref, n_ch)
    positions = sorted(draw(st.lists(st.floats(-5.0, 5.0), min_size=n_ref, max_size=n_ref + 1)))
    if draw(st.integers(0, 5)) == 0:
        positions = positions[:draw(st.integers(0, len(positions)))]
    ref_axis = sorted(draw(st.lists(st.floats(0.0, 10.0), min_size=n_ch, max_size=n_ch)))
    measured = draw(st.lists(st.floats(-1.0, 11.0) | FLOATS, min_size=n_ch, max_size=n_ch + (draw(st.integers(0, 4)) == 0)))
    requests = draw(st.lists(st.floats(-6.0, 6.0) | FLOATS, min_size=n_req, max_size=n_req))
    chaos = draw(st.booleans()) if chaos is None else chaos
    given, good = {}, True
    for name, a in zip(PROCESS, (matrix, f64(positions), f64(ref_axis), f64(requests), f64(measured))):
        given[name], ok = draw(maybe(laid_out(a, KEEP_ND), chaos, a))
        good &= ok
    # What certainly works: two rows or more to interpolate between, every
    # row position given, and energy axes that fit the rows.
    sure = good and n_ref >= 2 and len(positions) >= n_ref and n_ch >= 1 and len(measured) == n_ch
    return given, good, sure, chaos


@SHARDED
@FUZZ
@given(process_call(), st.data())
def test_process_response(shard, call, data):
    given, good, sure, chaos = call
    result, error, form_ok = run(data, dc.process_response_cy, PROCESS, 5, given, chaos)
    if error is None:
        assert_response(result, len(np.asarray(given["requested_indices"])), np.asarray(given["matrix"]).shape[1])
    if not (good and form_ok):
        return
    if sure:
        assert error is None, error
    if error is None:
        plain = {k: contiguous(v) for k, v in given.items()}
        assert same_result(result, dc.process_response_cy(**plain))


# ------------------------------------------------------------ a hostile np

class HostileNp(NumpyStandIn):
    """The shared stand-in for np, drawing what it hands out: each array it
    is asked for is, as drawn, the real one, one lying over an argument's
    memory, one it returned before, one of the wrong length, or the real one
    after rewriting the int64 arrays it returned before (offsets, once
    filled) with arbitrary positions."""

    def __init__(self, data, arguments):
        super().__init__()
        self.data, self.made = data, []
        self.arguments = [a for a in arguments if isinstance(a, np.ndarray) and a.flags.c_contiguous and a.nbytes]

    def _instead_of(self, real):
        action = self.data.draw(st.sampled_from(["real"] * 3 + ["over", "over_one", "earlier", "longer", "rewrite"]))
        out = real
        if action in ("over", "over_one") and self.arguments:
            raw = self.data.draw(st.sampled_from(self.arguments)).view(np.uint8).reshape(-1)
            if action == "over" and raw.size >= real.nbytes:
                out = raw[:real.nbytes].view(real.dtype).reshape(real.shape)
            elif raw.size >= real.itemsize:
                first = raw[:real.itemsize].view(real.dtype)
                out = np.lib.stride_tricks.as_strided(first, shape=real.shape, strides=(0,) * real.ndim)
        elif action == "earlier" and self.made:
            out = self.data.draw(st.sampled_from(self.made))
        elif action == "longer":
            out = np.zeros(real.size + 1, dtype=real.dtype)
        elif action == "rewrite":
            for a in self.made:
                if a.dtype == np.int64 and a.flags.writeable and a.base is None:
                    a[...] = self.data.draw(st.sampled_from([-1, 10**6, 2**62, -2**63])) * np.arange(a.size)
        self.made.append(out)
        return out

    def ones(self, n):
        return self._instead_of(np.ones(n))

    def empty(self, shape, dtype):
        return self._instead_of(np.zeros(shape, dtype=dtype))

    def empty_like(self, a):
        return self._instead_of(np.zeros_like(a))


CALLS = {"ML_EM_cy": (dc.ML_EM_cy, ML_EM, ml_em_call), "build_gaussian_response": (dc.build_gaussian_response,
         GAUSSIAN, gaussian_call), "richardson_lucy_cy": (dc.richardson_lucy_cy, RL, rl_call),
         "process_response_cy": (dc.process_response_cy, PROCESS, process_call)}


@SHARDED
@FUZZ
@given(st.sampled_from(sorted(CALLS)).flatmap(lambda name: st.tuples(st.just(name), CALLS[name][2](chaos=False))),
       st.data())
def test_rebound_np(shard, call, data):
    """With np rebound to a stand-in that hands out arrays it should not,
    a call raises or returns; it never writes to an argument or outside an
    array (the sanitizer run is where the latter shows)."""
    name, (given, *_) = call
    function, names, _ = CALLS[name]
    before = {k: fingerprint(v) for k, v in given.items()}
    real = dc.np
    dc.np = HostileNp(data, list(given.values()))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            function(**given)
        event("returned")
    except (TypeError, ValueError) as e:
        event(f"raised {type(e).__name__}")
    finally:
        dc.np = real
    assert {k: fingerprint(v) for k, v in given.items()} == before, "an argument was changed"
