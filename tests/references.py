"""Slow plain-Python references of the kernels and the IEEE helpers they need.

Every operation is written out in the order the native kernel performs it, on
plain Python floats, so that the two can be compared bit for bit.
"""

import math

import numpy as np

INF = math.inf
# The NaN that the hardware produces for 0/0, inf - inf or sqrt(-1): Python's
# float('nan') has the other sign bit, so it cannot stand in for it.
DEFAULT_NAN = INF - INF

# 2*sqrt(2*ln 2) in the module's own order; doubling is exact.
_L = math.log(2.0)
_S = math.sqrt(_L + _L)
SIGMA_TO_FWHM = _S + _S


def fmax(a, b):
    """C's fmax: the larger operand, the other one when one is NaN."""
    if a != a:
        return b
    if b != b:
        return a
    return a if a > b else b


def divide(a, b):
    """IEEE division; Python raises ZeroDivisionError where C gives inf or NaN."""
    if b == 0.0:
        if a != a:
            return a
        if a == 0.0:
            return DEFAULT_NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)
    return a / b


def sqrt(a):
    """IEEE square root; math.sqrt raises for negative arguments."""
    if a < 0.0:
        return DEFAULT_NAN
    return math.sqrt(a)


def ml_em(y, offsets, indices, values, sensitivity, iterations=30, reg_tikhonov=False,
          reg_tikhonov_lambda=0.001):
    """ML-EM over a CSR response; the caller guarantees valid CSR arrays."""
    y = [float(v) for v in y]
    offsets = [int(v) for v in offsets]
    indices = [int(v) for v in indices]
    values = [float(v) for v in values]
    sensitivity = [float(v) for v in sensitivity]
    lam = float(reg_tikhonov_lambda)
    n = len(offsets) - 1
    m = len(y)
    x = [1.0] * n
    for _ in range(iterations):
        e = [0.0] * m
        for j in range(n):
            for k in range(offsets[j], offsets[j + 1]):
                i = indices[k]
                e[i] = e[i] + (values[k] * x[j])
        r = [divide(y[i], e[i] + 1e-12) for i in range(m)]
        c = [0.0] * n
        for j in range(n):
            s = 0.0
            for k in range(offsets[j], offsets[j + 1]):
                s = s + (r[indices[k]] * values[k])
            c[j] = s
        for j in range(n):
            c[j] = divide(c[j], fmax(sensitivity[j], 1e-12))
        for j in range(n):
            x[j] = c[j] * x[j]
        if reg_tikhonov:
            for j in range(1, n - 1):
                x[j] = x[j] + lam * ((x[j - 1] - (x[j] + x[j])) + x[j + 1])
    return x


def csr(rows, lead=()):
    """CSR arrays of `rows`, each a list of (channel, value) pairs.

    `lead` entries (channel, value) are stored before the first row, so
    offsets[0] = len(lead) and those positions belong to no row.
    """
    offsets = [len(lead)]
    indices = [i for i, _ in lead]
    values = [v for _, v in lead]
    for row in rows:
        for i, v in row:
            indices.append(i)
            values.append(v)
        offsets.append(len(indices))
    return (np.array(offsets, dtype=np.int64), np.array(indices, dtype=np.int32),
            np.array(values, dtype=np.float64))


def assert_same_bits(actual, expected):
    """float64 results equal bit for bit, NaN included."""
    expected = np.array(expected, dtype=np.float64)
    assert isinstance(actual, np.ndarray)
    assert actual.dtype == np.float64 and actual.ndim == 1
    assert actual.shape == expected.shape
    if actual.tobytes() != expected.tobytes():
        raise AssertionError(
            f"bits differ:\n  actual   {actual.tolist()}\n           {actual.view(np.uint64).tolist()}"
            f"\n  expected {expected.tolist()}\n           {expected.view(np.uint64).tolist()}")


def gaussian_response(axis, sigma, nsigma=5.0):
    """The Gaussian response row by row: NumPy's searchsorted over the axis for
    the window, every exponential computed twice, the norm summed in order."""
    axis = [float(v) for v in axis]
    searched = np.array(axis, dtype=np.float64)
    offsets, indices, values = [0], [], []
    for i, c in enumerate(axis):
        s = float(sigma[i])
        w = s * nsigma
        lo = c - w
        hi = w + c
        start = int(np.searchsorted(searched, lo))
        stop = int(np.searchsorted(searched, hi, side="right"))
        norm = 0.0
        if start < stop:
            for j in range(start, stop):
                x = divide(axis[j] - c, s)
                norm = norm + math.exp((x * -0.5) * x)
            for j in range(start, stop):
                x = divide(axis[j] - c, s)
                g = math.exp((x * -0.5) * x)
                indices.append(j)
                values.append(divide(g, norm))
        offsets.append(len(values))
    return (np.array(offsets, dtype=np.int64), np.array(indices, dtype=np.int32),
            np.array(values, dtype=np.float64))


def process_response(matrix, ref_indicies, ref_energy_axis, requested_indices, measured_energy_axis):
    """The resampled response: NumPy's interp for the reference rows, then the
    requests merged forward through the reference positions, one bracket
    at a time, each entry interpolated and kept above 1e-12 in channel order."""
    n_ref, n_ch = matrix.shape
    resampled = np.empty((n_ref, n_ch), dtype=np.float64)
    for i in range(n_ref):
        resampled[i] = np.interp(measured_energy_axis, ref_energy_axis, matrix[i], left=0.0, right=0.0)
    rows = resampled.tolist()
    ref = ref_indicies.tolist()
    offsets, indices, values = [0], [], []
    i = 0
    for e in requested_indices.tolist():
        while i < n_ref - 2 and e >= ref[i + 1]:
            i += 1
        if e < ref[0] or e > ref[n_ref - 1]:
            offsets.append(len(values))
            continue
        lo, hi = ref[i], ref[i + 1]
        t = divide(e - lo, hi - lo)
        a_row, b_row = rows[i], rows[i + 1]
        for k in range(n_ch):
            a, b = a_row[k], b_row[k]
            v = (b - a) * t + a
            if v > 1e-12:
                indices.append(k)
                values.append(v)
        offsets.append(len(values))
    return (np.asarray(offsets, dtype=np.int64), np.asarray(indices, dtype=np.int32),
            np.asarray(values, dtype=np.float64))


def gaussian_widths(x, k):
    """richardson_lucy_cy's widths, ((sqrt(x) * k) * x) / (2 sqrt(2 ln 2))."""
    return np.array([((sqrt(v) * k) * v) / SIGMA_TO_FWHM for v in np.asarray(x, dtype=np.float64).tolist()])


def richardson_lucy(x, y, k, sensitivity, iterations=30, reg_tikhonov=False, reg_tikhonov_lambda=0.001):
    """ML-EM over the Gaussian response of those widths, both by the references."""
    response = gaussian_response(np.asarray(x, dtype=np.float64).tolist(), gaussian_widths(x, float(k)))
    return ml_em(y, *response, sensitivity, iterations, reg_tikhonov, reg_tikhonov_lambda)
