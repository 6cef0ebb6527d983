"""Views over the caller's arrays: element formats, ranks, byte order,
layouts and exporters that are accepted or refused, with their messages,
and the release of every view when a call ends."""

import array
import sys

import numpy as np
import pytest

from support.surface_support import ARGS, FIRST_LINE, QUALIFIED, dec, entries, past_binding

ML, RL, PR, G = "ML_EM_cy", "richardson_lucy_cy", "process_response_cy", "build_gaussian_response"


def mismatch(expected, got):
    return f"Buffer dtype mismatch, expected '{expected}' but got {got}"


END_DOUBLE = "Buffer dtype mismatch, expected end but got 'double'"
BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
HALF = "Does not understand character buffer dtype format string ('e')"
PADDED = np.dtype({"names": ["a"], "formats": ["f8"], "offsets": [8], "itemsize": 16})
WIDE = np.dtype({"names": ["a"], "formats": ["f8"], "itemsize": 16})


def ones(dtype, n=3):
    return np.zeros(n, dtype=dtype)


# (position of the ML_EM_cy argument, array, message); None: accepted.
ML_EM_FORMATS = [
    # y: float64_t
    (0, ones(np.float32), mismatch("float64_t", "'float'")),
    (0, ones(np.complex128), mismatch("float64_t", "'complex double'")),
    (0, ones(np.complex64), mismatch("float64_t", "'complex float'")),
    (0, ones(np.clongdouble), mismatch("float64_t", "'complex long double'")),
    (0, ones(np.longdouble), mismatch("float64_t", "'long double'")),
    (0, ones(np.bool_), mismatch("float64_t", "'bool'")),
    (0, ones(object), mismatch("float64_t", "Python object")),
    (0, ones(np.int64), mismatch("float64_t", "'long'")),
    (0, ones(np.int32), mismatch("float64_t", "'int'")),
    (0, ones(np.int8), mismatch("float64_t", "'signed char'")),
    (0, ones(np.uint8), mismatch("float64_t", "'unsigned char'")),
    (0, ones(np.int16), mismatch("float64_t", "'short'")),
    (0, ones(np.uint16), mismatch("float64_t", "'unsigned short'")),
    (0, ones("S8"), mismatch("float64_t", "a string")),
    (0, ones("U2"), "Does not understand character buffer dtype format string ('w')"),
    (0, ones(np.float16), HALF),
    (0, ones(">f8"), BIG_ENDIAN),
    (0, ones("<f8"), None),
    (0, ones("=f8"), None),
    # structured dtypes: one double is one element
    (0, ones([("a", "f8")]), None),
    (0, ones([("a", [("b", "f8")])]), None),
    (0, ones([("a", "f8"), ("b", "f8")]), END_DOUBLE),
    (0, ones([("a", "f8", (2,))]), "Expected 0 dimension(s), got 1"),
    (0, ones([("a", "i8")]), mismatch("float64_t", "'long'")),
    (0, ones(PADDED), "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    (0, ones(WIDE), "Item size of buffer (16 bytes) does not match size of 'float64_t' (8 bytes)"),
    # offsets: int64_t; both 'l' and 'q' are 8-byte signed integers here
    (1, ones(np.int32), mismatch("int64_t", "'int'")),
    (1, ones(np.uint64), mismatch("int64_t", "'unsigned long'")),
    (1, ones(np.ulonglong), mismatch("int64_t", "'unsigned long long'")),
    (1, ones(np.float64), mismatch("int64_t", "'double'")),
    (1, ones(">i8"), BIG_ENDIAN),
    (1, ones(np.longlong), None),
    (1, ones([("o", "<i8")]), None),
    # indices: int32_t
    (2, ones(np.int64), mismatch("int32_t", "'long'")),
    (2, ones(np.uint32), mismatch("int32_t", "'unsigned int'")),
    (2, ones(np.int16), mismatch("int32_t", "'short'")),
    (2, ones(np.float32), mismatch("int32_t", "'float'")),
    (2, ones(np.intc), None),
    # values, sensitivity: float64_t
    (3, ones(np.float32), mismatch("float64_t", "'float'")),
    (4, ones(np.float16), HALF),
    (4, ones(">f8"), BIG_ENDIAN),
]


@pytest.mark.parametrize("position, value, message", ML_EM_FORMATS,
                         ids=[f"{p}-{v.dtype}" for p, v, _ in ML_EM_FORMATS])
def test_ndarray_formats(position, value, message):
    args = list(ARGS[ML]())
    args[position] = value
    if message is None:
        past_binding(dec.ML_EM_cy, *args)
        return
    with pytest.raises(ValueError) as info:
        dec.ML_EM_cy(*args)
    assert str(info.value) == message
    assert entries(info.value) == [(f"{QUALIFIED}.ML_EM_cy", 160)]


def test_exporter_refusal_propagates():
    with pytest.raises(ValueError, match="cannot include dtype 'M' in a buffer"):
        dec.ML_EM_cy(np.zeros(3, "M8[s]"), *ARGS[ML]()[1:])


RANK_CASES = [
    (ML, 0, np.ones((1, 3)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (ML, 0, np.array(1.0), "Buffer has wrong number of dimensions (expected 1, got 0)"),
    (ML, 1, np.zeros((2, 2, 2), np.int64), "Buffer has wrong number of dimensions (expected 1, got 3)"),
    (RL, 3, np.array(1.0), "Buffer has wrong number of dimensions (expected 1, got 0)"),
    (PR, 0, np.ones(3), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (PR, 0, np.ones((1, 2, 3)), "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (PR, 0, np.array(1.0), "Buffer has wrong number of dimensions (expected 2, got 0)"),
    (PR, 4, np.ones((3, 1)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    # Rank is checked before the element type.
    (PR, 0, np.ones(3, np.float32), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (PR, 0, np.ones((2, 3), np.float32), mismatch("float64_t", "'float'")),
]


@pytest.mark.parametrize("name, position, value, message", RANK_CASES)
def test_ndarray_ranks(name, position, value, message):
    args = list(ARGS[name]())
    args[position] = value
    with pytest.raises(ValueError) as info:
        getattr(dec, name)(*args)
    assert str(info.value) == message
    assert entries(info.value) == [(f"{QUALIFIED}.{name}", FIRST_LINE[name])]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def layouts(a):
    """Views of the same kind of data that are not plain contiguous arrays."""
    doubled = np.repeat(a, 2)
    return {
        "reversed": a[::-1],
        "every second": doubled[::2],
        "read-only": read_only(a),
        "stride 0": np.broadcast_to(a[:1], a.shape),
        "empty": a[:0],
    }


@pytest.mark.parametrize("name", [ML, RL])
@pytest.mark.parametrize("layout", ["reversed", "every second", "read-only", "stride 0", "empty"])
def test_ndarray_layouts_accepted(name, layout):
    f = getattr(dec, name)
    base = ARGS[name]()
    for position, value in enumerate(base):
        if isinstance(value, np.ndarray):
            args = list(base)
            args[position] = layouts(value)[layout]
            past_binding(f, *args)


@pytest.mark.parametrize("matrix", [
    np.ones((3, 2)).T, np.asfortranarray(np.ones((2, 3))), np.ones((2, 6))[:, ::2],
    np.ones((2, 3))[::-1, ::-1], read_only(np.ones((2, 3))), np.broadcast_to(np.ones(3), (2, 3)),
    np.ones((0, 3)),
], ids=["transposed", "fortran", "column stride", "reversed", "read-only", "row stride 0", "no rows"])
def test_matrix_layouts_accepted(matrix):
    past_binding(dec.process_response_cy, matrix, *ARGS[PR]()[1:])


# ------------------------------------------------- buffer arguments (axis, sigma)

AXIS, SIGMA = ARGS[G]()


def writable_memoryview(values):
    return memoryview(bytearray(np.asarray(values, dtype=np.float64).tobytes())).cast("d")


BUFFER_REFUSED = [
    (np.zeros(4, np.float32), ValueError, mismatch("double", "'float'")),
    (np.zeros(4, np.int64), ValueError, mismatch("double", "'long'")),
    (np.zeros(4, np.complex128), ValueError, mismatch("double", "'complex double'")),
    (np.zeros(4, np.float16), ValueError, HALF),
    (np.zeros(4, ">f8"), ValueError, BIG_ENDIAN),
    (np.zeros(4, [("a", "f8"), ("b", "f8")]), ValueError, END_DOUBLE),
    (np.zeros(4, WIDE), ValueError, "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
    (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.array(1.0), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
    (read_only(np.zeros(4)), ValueError, "buffer source array is read-only"),
    (np.broadcast_to(np.zeros(1), 4), ValueError, "buffer source array is read-only"),
    (array.array("f", [0.0] * 4), ValueError, mismatch("double", "'float'")),
    (array.array("l", [0] * 4), ValueError, mismatch("double", "'long'")),
    (array.array("q", [0] * 4), ValueError, mismatch("double", "'long long'")),
    (bytearray(32), ValueError, mismatch("double", "'unsigned char'")),
    (memoryview(bytearray(32)).cast("d", (2, 2)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (memoryview(bytes(32)).cast("d"), BufferError, "memoryview: underlying buffer is not writable"),
    (writable_memoryview([0.0] * 4).toreadonly(), BufferError, "memoryview: underlying buffer is not writable"),
    (bytes(32), BufferError, "Object is not writable."),
    ([0.0] * 4, TypeError, "a bytes-like object is required, not 'list'"),
    (1.0, TypeError, "a bytes-like object is required, not 'float'"),
    (np.float64(1.0), BufferError, "scalar buffer is readonly"),
]


@pytest.mark.parametrize("value, exc_type, message", BUFFER_REFUSED,
                         ids=[f"{type(v).__name__}-{getattr(v, 'dtype', getattr(v, 'format', ''))}"
                              for v, _, _ in BUFFER_REFUSED])
@pytest.mark.parametrize("which, line", [("axis", 338), ("sigma", 339)])
def test_buffer_arguments_refused(which, line, value, exc_type, message):
    kwargs = {"axis": AXIS, "sigma": SIGMA, which: value}
    with pytest.raises(exc_type) as info:
        dec.build_gaussian_response(**kwargs)
    assert type(info.value) is exc_type and str(info.value) == message
    assert entries(info.value) == [(f"{QUALIFIED}.build_gaussian_response", line)]


def gaussian_bits(result):
    return tuple(a.tobytes() for a in result)


@pytest.mark.parametrize("make", [
    lambda v: array.array("d", v),
    writable_memoryview,
    lambda v: writable_memoryview(np.repeat(v, 2))[::2],
    lambda v: writable_memoryview(v[::-1])[::-1],
    lambda v: np.array(v, dtype=[("a", "f8")]),
    lambda v: np.array(v).view(type("Sub", (np.ndarray,), {})),
], ids=["array.array d", "memoryview", "memoryview step 2", "memoryview reversed", "one-field record",
        "ndarray subclass"])
def test_buffer_exporters_accepted(make):
    axis = np.linspace(1.0, 4.0, 7)
    sigma = np.linspace(0.3, 0.9, 7)
    expected = gaussian_bits(dec.build_gaussian_response(axis, sigma))
    assert gaussian_bits(dec.build_gaussian_response(make(axis), make(sigma))) == expected


def test_indirect_buffer_refused():
    _testbuffer = pytest.importorskip("_testbuffer")
    indirect = _testbuffer.ndarray([1.0, 2.0, 3.0], shape=[3], format="d",
                                   flags=_testbuffer.ND_WRITABLE | _testbuffer.ND_PIL)
    with pytest.raises(ValueError) as info:
        dec.build_gaussian_response(indirect, np.ones(3))
    assert str(info.value) == "Buffer not compatible with direct access in dimension 0."
    assert entries(info.value) == [(f"{QUALIFIED}.build_gaussian_response", 338)]


@pytest.mark.parametrize("format, items, message", [
    ("=d", [1.0, 2.0], None),
    ("<d", [1.0, 2.0], None),
    ("@d", [1.0, 2.0], None),
    (">d", [1.0, 2.0], BIG_ENDIAN),
    ("2d", [(1.0, 2.0)], END_DOUBLE),
    ("q", [1, 2], mismatch("double", "'long long'")),
    ("=l", [1, 2], mismatch("double", "'long'")),
    ("e", [1.0, 2.0], HALF),
    ("<f", [1.0, 2.0], mismatch("double", "'float'")),
])
def test_exporter_formats(format, items, message):
    """Formats that NumPy never exports, through the interpreter's own test exporter."""
    _testbuffer = pytest.importorskip("_testbuffer")
    axis = _testbuffer.ndarray(items, shape=[len(items)], format=format, flags=_testbuffer.ND_WRITABLE)
    sigma = np.ones(len(items))
    if message is None:
        assert gaussian_bits(dec.build_gaussian_response(axis, sigma)) == \
            gaussian_bits(dec.build_gaussian_response(np.array(items, dtype=np.float64), sigma))
        return
    with pytest.raises(ValueError) as info:
        dec.build_gaussian_response(axis, sigma)
    assert str(info.value) == message


def test_scalar_for_an_ndarray_argument():
    with pytest.raises(TypeError) as info:
        dec.ML_EM_cy(np.float64(1.0), *ARGS[ML]()[1:])
    assert str(info.value) == "Argument 'y' has incorrect type (expected numpy.ndarray, got numpy.float64)"


# -------------------------------------------------------------------- release

def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def failing_at(name, position, bad):
    args = list(ARGS[name]())
    args[position] = bad
    return args


RELEASE_CASES = [
    *[(ML, failing_at(ML, p, np.zeros(3, np.float16))) for p in range(5)],
    (ML, list(ARGS[ML]())),
    (ML, list(ARGS[ML]()) + ["x"]),
    *[(RL, failing_at(RL, p, np.zeros(3, np.float16))) for p in (0, 1, 3)],
    (RL, list(ARGS[RL]())),
    *[(PR, failing_at(PR, p, np.zeros((2, 2, 2)))) for p in range(5)],
    (PR, list(ARGS[PR]())),
]


@pytest.mark.parametrize("name, args", RELEASE_CASES)
def test_views_released_after_every_call(name, args):
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    before = refcounts(arrays)
    for _ in range(3):
        try:
            getattr(dec, name)(*args)
        except Exception:  # noqa: BLE001 - only the references matter here
            pass
    assert refcounts(arrays) == before


@pytest.mark.parametrize("axis, sigma, rest", [
    (np.linspace(0, 1, 4), np.ones(4), ()),                 # success
    (np.linspace(0, 1, 4), np.ones(2), ()),                 # routine refuses a short sigma
    (np.linspace(0, 1, 4), np.ones(4, np.float32), ()),     # view of sigma fails after axis's
    (np.linspace(0, 1, 4), np.ones(4), ("x",)),             # nsigma fails after both views
    (np.linspace(0, 1, 4), np.ones(4), (1.0, 2.0)),         # count fails before any view
], ids=["success", "short sigma", "sigma format", "nsigma", "count"])
def test_buffer_views_released(axis, sigma, rest):
    before = refcounts([axis, sigma])
    views = [memoryview(bytearray(a.tobytes())).cast(a.dtype.char) for a in (axis, sigma)]
    for _ in range(3):
        for args in [(axis, sigma), views]:
            try:
                dec.build_gaussian_response(*args, *rest)
            except Exception:  # noqa: BLE001
                pass
    assert refcounts([axis, sigma]) == before
    for view in views:
        view.release()  # BufferError if an export were still held
