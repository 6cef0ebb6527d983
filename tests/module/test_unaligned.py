"""Arrays whose elements are not at their natural alignment.

A field of a packed structured array (a binary detector record, say) or a
buffer taken at an odd offset is a valid NumPy array of float64/int64/int32
whose elements sit at any byte address.  Every routine must read them in
place and give exactly what it gives for an aligned copy.
"""

import numpy as np
import pytest

from tessik.utils.numerics.native import deconvolution as dec


def packed_field(values, dtype):
    """`values` as the second field of packed records (stride itemsize + 1, odd addresses)."""
    values = np.asarray(values, dtype=dtype)
    records = np.zeros(values.size, dtype=np.dtype([("tag", "i1"), ("v", dtype)], align=False))
    records["v"] = values
    field = records["v"]
    assert field.ctypes.data % np.dtype(dtype).alignment != 0 or values.size == 0
    return field


def odd_offset(values, dtype):
    """`values` contiguous but starting one byte into a writable buffer."""
    values = np.asarray(values, dtype=dtype)
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, dtype=dtype, count=values.size, offset=1)
    out[...] = values
    return out


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b)) and len(a) == len(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.fixture
def problem():
    rng = np.random.default_rng(3)
    axis = np.sort(rng.uniform(50.0, 3000.0, 97))
    sigma = 0.02 * axis
    offsets, indices, values = dec.build_gaussian_response(axis, sigma)
    y = rng.poisson(200.0, axis.size).astype(np.float64)
    sensitivity = rng.uniform(0.5, 1.5, axis.size)
    return axis, sigma, offsets, indices, values, y, sensitivity


@pytest.mark.parametrize("layout", [packed_field, odd_offset])
def test_gaussian_response(problem, layout):
    axis, sigma, *_ = problem
    expected = dec.build_gaussian_response(axis, sigma, 4.0)
    got = dec.build_gaussian_response(layout(axis, np.float64), layout(sigma, np.float64), 4.0)
    assert same(got, expected)


@pytest.mark.parametrize("layout", [packed_field, odd_offset])
@pytest.mark.parametrize("smoothing", [False, True])
def test_ml_em(problem, layout, smoothing):
    _, _, offsets, indices, values, y, sensitivity = problem
    expected = dec.ML_EM_cy(y, offsets, indices, values, sensitivity, 4, smoothing, 0.1)
    got = dec.ML_EM_cy(layout(y, np.float64), layout(offsets, np.int64), layout(indices, np.int32),
                       layout(values, np.float64), layout(sensitivity, np.float64), 4, smoothing, 0.1)
    assert same(got, expected)


def test_richardson_lucy(problem):
    axis, _, _, _, _, y, sensitivity = problem
    expected = dec.richardson_lucy_cy(axis, y, 0.003, sensitivity, 3)
    got = dec.richardson_lucy_cy(odd_offset(axis, np.float64), packed_field(y, np.float64), 0.003,
                                 packed_field(sensitivity, np.float64), 3)
    assert same(got, expected)


@pytest.mark.parametrize("layout", [packed_field, odd_offset])
def test_process_response(layout):
    rng = np.random.default_rng(5)
    ref_axis = np.linspace(0.0, 100.0, 41)
    matrix = rng.uniform(0.0, 1.0, (6, ref_axis.size))
    positions = np.linspace(1.0, 11.0, 6)
    requested = np.sort(rng.uniform(0.0, 12.0, 9))
    measured = np.linspace(-5.0, 105.0, ref_axis.size)
    expected = dec.process_response_cy(matrix, positions, ref_axis, requested, measured)
    flat = layout(matrix.ravel(), np.float64)
    unaligned_matrix = np.lib.stride_tricks.as_strided(
        flat, shape=matrix.shape, strides=(flat.strides[0] * matrix.shape[1], flat.strides[0]))
    got = dec.process_response_cy(unaligned_matrix, layout(positions, np.float64), layout(ref_axis, np.float64),
                                  layout(requested, np.float64), layout(measured, np.float64))
    assert same(got, expected)


def misaligned(values, dtype, offset=1):
    """`values` as an array of `dtype` starting `offset` bytes into a buffer."""
    dtype = np.dtype(dtype)
    raw = bytearray(dtype.itemsize * len(values) + offset)
    a = np.frombuffer(raw, dtype=dtype, offset=offset, count=len(values))
    a[:] = values
    return a


def odd_stride(values):
    """float64 elements 12 bytes apart: every second one is misaligned."""
    base = np.zeros(3 * len(values) + 1, dtype=np.float32)
    a = np.lib.stride_tricks.as_strided(base[:2].view(np.float64), shape=(len(values),), strides=(12,))
    a[:] = values
    return a


def mlem_call(**changed):
    # A 2 x 2 identity response, one pass.
    a = dict(y=np.ones(2), offsets=np.array([0, 1, 2], dtype=np.int64), indices=np.array([0, 1], dtype=np.int32),
             values=np.ones(2), sensitivity=np.ones(2))
    a.update(changed)
    return dec.ML_EM_cy(iterations=1, **a)


def aligned_copy(values, dtype, offset=None):
    return np.array(values, dtype=dtype)


def aligned_stride(values):
    return np.array(values, dtype=np.float64)


# Small calls with one misaligned argument each, at every misalignment an
# element type allows (odd, half-aligned, a stride that misaligns every
# second element).  Reading them through a T& would be undefined behaviour
# (UBSan stops there), so the strided access moves them bytewise and only
# aligned arrays take the raw pointer path.
@pytest.mark.parametrize("call", [
    lambda mis, odd: mlem_call(y=mis([1.0, 2.0], np.float64)),
    lambda mis, odd: mlem_call(y=mis([1.0, 2.0], np.float64, offset=4)),
    lambda mis, odd: mlem_call(offsets=mis([0, 1, 2], np.int64, offset=4)),
    lambda mis, odd: mlem_call(indices=mis([0, 1], np.int32, offset=2)),
    lambda mis, odd: mlem_call(sensitivity=odd([1.0, 1.0])),
    lambda mis, odd: dec.build_gaussian_response(mis([0.0, 1.0], np.float64), np.ones(2)),
    lambda mis, odd: dec.build_gaussian_response(np.arange(2.0), odd([1.0, 1.0])),
    lambda mis, odd: dec.richardson_lucy_cy(mis([1.0, 2.0], np.float64), np.ones(2), 0.1, np.ones(2)),
    lambda mis, odd: dec.process_response_cy(mis(np.arange(4.0), np.float64).reshape(2, 2), np.arange(2.0),
                                            np.arange(2.0), np.arange(2.0), np.arange(2.0)),
])
def test_misaligned_arrays_are_read_in_place(call):
    got = call(misaligned, odd_stride)
    expected = call(aligned_copy, aligned_stride)
    got, expected = (got, expected) if isinstance(got, tuple) else ((got,), (expected,))
    assert [(a.dtype, a.tobytes()) for a in got] == [(b.dtype, b.tobytes()) for b in expected]


def test_alignment_of_unread_elements_does_not_matter():
    # An empty array reads nothing, and the stride of a one-element axis is
    # never used.
    one = np.lib.stride_tricks.as_strided(np.ones(1), shape=(1,), strides=(3,))
    args = (np.array([0, 1], dtype=np.int64), np.array([0], dtype=np.int32), np.ones(1), np.ones(1), 2)
    assert dec.ML_EM_cy(one, *args).tobytes() == dec.ML_EM_cy(np.ones(1), *args).tobytes()
    assert dec.build_gaussian_response(misaligned([], np.float64), misaligned([], np.float64))[0].tolist() == [0]
