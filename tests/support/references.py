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


def csr_arrays(offsets, indices, values):
    """The lists of a response as the module returns them: int64 offsets,
    int32 channels, float64 values."""
    return (np.array(offsets, dtype=np.int64), np.array(indices, dtype=np.int32),
            np.array(values, dtype=np.float64))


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
    return csr_arrays(offsets, indices, values)


def assert_same_bits(actual, expected):
    """Arrays equal bit for bit (NaN and -0.0 included): the same dtype, shape and bytes.

    `expected` that is not an array (a list of rows, a number) is taken as
    float64, the dtype of every numerical result.
    """
    expected = expected if isinstance(expected, np.ndarray) else np.array(expected, dtype=np.float64)
    assert isinstance(actual, np.ndarray), f"expected an array, got {type(actual).__name__}"
    assert (actual.dtype, actual.shape) == (expected.dtype, expected.shape), \
        f"{actual.dtype} {actual.shape} against {expected.dtype} {expected.shape}"
    if actual.tobytes() != expected.tobytes():
        # Compared as unsigned integers of the same width, so that NaN meets NaN and -0.0 differs from 0.0.
        kind = np.dtype(f"u{actual.itemsize}") if actual.itemsize in (1, 2, 4, 8) else None
        where = np.argwhere(actual.view(kind) != expected.view(kind)) if kind and actual.ndim else []
        raise AssertionError(f"bits differ at {[tuple(map(int, w)) for w in where[:5]]} ({len(where)} in all):\n"
                             f"  actual   {actual.reshape(-1)[:8].tolist()}\n"
                             f"  expected {expected.reshape(-1)[:8].tolist()}")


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
    return csr_arrays(offsets, indices, values)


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
    return csr_arrays(offsets, indices, values)


def gaussian_widths(x, k):
    """richardson_lucy_cy's widths, ((sqrt(x) * k) * x) / (2 sqrt(2 ln 2))."""
    return np.array([((sqrt(v) * k) * v) / SIGMA_TO_FWHM for v in np.asarray(x, dtype=np.float64).tolist()])


def richardson_lucy(x, y, k, sensitivity, iterations=30, reg_tikhonov=False, reg_tikhonov_lambda=0.001):
    """ML-EM over the Gaussian response of those widths, both by the references."""
    response = gaussian_response(np.asarray(x, dtype=np.float64).tolist(), gaussian_widths(x, float(k)))
    return ml_em(y, *response, sensitivity, iterations, reg_tikhonov, reg_tikhonov_lambda)


# ---------------------------------------------------------------- engine
# tessik._engine: passes from any start, the statistics and rules that stop
# them, the forward projection alone, and the tangent recursion of the
# Jacobian, each in the engine's order of operations.

def ieee_log(a):
    """C's log: -inf at 0, NaN below 0; math.log raises there."""
    if a != a:
        return a
    if a == 0.0:
        return -INF
    if a < 0.0:
        return DEFAULT_NAN
    if a == INF:
        return INF
    return math.log(a)


def max_nan(values):
    """The maximum from 0.0, NaN as soon as any value is NaN."""
    acc = 0.0
    for a in values:
        if a != a or a > acc:
            acc = a
    return acc


def fold(x, offsets, indices, values, m):
    """e = R^T x, each channel accumulated in ascending (j, k) from 0.0."""
    e = [0.0] * m
    for j in range(len(offsets) - 1):
        for k in range(int(offsets[j]), int(offsets[j + 1])):
            i = int(indices[k])
            e[i] = e[i] + (float(values[k]) * x[j])
    return e


def _back(r, offsets, indices, values):
    c = []
    for j in range(len(offsets) - 1):
        s = 0.0
        for k in range(int(offsets[j]), int(offsets[j + 1])):
            s = s + (r[int(indices[k])] * float(values[k]))
        c.append(s)
    return c


def _sweep(x, lam):
    for j in range(1, len(x) - 1):
        x[j] = x[j] + lam * ((x[j - 1] - (x[j] + x[j])) + x[j + 1])


# The expected Poisson deviance of one channel, D(mu) = E[2 (Y ln(Y/mu) - (Y - mu))].

def expected_deviance_exact(mu):
    """D(mu) summed over y = 0 ... mu + 40 sqrt(mu) + 40, each term P(y) d(y)."""
    mu = float(mu)
    if mu == 0.0:
        return 0.0
    top = int(mu + 40.0 * math.sqrt(mu) + 40.0)
    lo = max(0, int(mu - 40.0 * math.sqrt(mu) - 40.0))
    y = np.arange(lo, top + 1, dtype=np.float64)
    log_p = y * math.log(mu) - mu - np.array([math.lgamma(v + 1.0) for v in y])
    with np.errstate(divide="ignore", invalid="ignore"):
        y_log = np.where(y == 0.0, 0.0, y * np.log(y / mu))
    d = 2.0 * (y_log - (y - mu))
    return float(math.fsum(np.exp(log_p) * d))


_ASYMPTOTIC = [57281.0 / 90.0, 33953.0 / 360.0, 1375.0 / 84.0, 863.0 / 252.0, 9.0 / 10.0, 19.0 / 60.0,
               1.0 / 6.0, 1.0 / 6.0]


def _expected_deviance_table():
    """G(mu) = E[ln(1 + Y)] and G'(mu) = E[ln((Y + 2) / (Y + 1))] at mu = i / 20, as the engine makes them."""
    logs = [math.log(k + 1.0) for k in range(96)]
    g, slope = [], []
    for i in range(401):
        mu = i / 20.0
        last = int(mu + 10.0 * math.sqrt(mu) + 25.0)
        term, total, step = 1.0, 0.0, logs[1] - logs[0]
        for k in range(1, last + 1):
            term = term * (mu / k)
            total = total + term * logs[k]
            step = step + term * (logs[k + 1] - logs[k])
        weight = math.exp(-mu)
        g.append(weight * total)
        slope.append(weight * step)
    return g, slope


_TABLE = []


def expected_deviance_kernel(mu):
    """D(mu) in the engine's own order of operations (kernels/expected_deviance.hpp)."""
    if not mu >= 0.0:
        return DEFAULT_NAN
    if mu == 0.0:
        return 0.0
    if mu >= 20.0:
        u = 1.0 / mu
        p = _ASYMPTOTIC[0]
        for c in _ASYMPTOTIC[1:]:
            p = p * u + c
        return 1.0 + p * u
    if not _TABLE:
        _TABLE.append(_expected_deviance_table())
    g, slope = _TABLE[0]
    x = mu * 20.0
    i = min(int(x), 399)
    s = x - i
    r = 1.0 - s
    h = 1.0 / 20.0
    value = ((((1.0 + 2.0 * s) * r) * r) * g[i] + ((s * r) * r) * (h * slope[i])) + \
        ((s * s) * (3.0 - 2.0 * s)) * g[i + 1] + ((s * s) * (s - 1.0)) * (h * slope[i + 1])
    return (2.0 * mu) * (value - ieee_log(mu))


def engine_mlem(y, offsets, indices, values, sensitivity, start=None, iterations=100, tolerance=0.0,
                deviance_target=0.0, smoothing=0.0, background=None, discrepancy_target=0.0):
    """One spectrum as tessik._engine.mlem runs it.

    The model of every pass is e = R^T x, or with a known background b
    e = (R^T x) + b, b added once the projection is complete (without b
    nothing is added, not even 0.0).  Returns (estimate, passes, reason,
    change, deviance, expected), the last three the statistics of every pass
    run (computed whether or not a rule uses them), expected the expected
    deviance per channel at e.
    """
    y = [float(v) for v in y]
    n = len(offsets) - 1
    m = len(y)
    b = None if background is None else [float(v) for v in background]

    def model(x):
        e = fold(x, offsets, indices, values, m)
        return e if b is None else [e[i] + b[i] for i in range(m)]

    x = [1.0] * n if start is None else [float(v) for v in start]
    divisor = [fmax(float(s), 1e-12) for s in sensitivity]
    lam = float(smoothing)
    changes, deviances, expecteds = [], [], []
    if iterations == 0:
        return x, 0, 0, changes, deviances, expecteds
    p = 0
    while True:
        p += 1
        before = list(x)
        e = model(x)
        r = [divide(y[i], e[i] + 1e-12) for i in range(m)]
        c = _back(r, offsets, indices, values)
        x = [divide(c[j], divisor[j]) * x[j] for j in range(n)]
        if lam != 0.0:
            _sweep(x, lam)
        change = divide(max_nan(abs(x[j] - before[j]) for j in range(n)), max_nan(abs(v) for v in before))
        e = model(x)
        total = 0.0
        expected = 0.0
        for i in range(m):
            log_term = 0.0 if y[i] == 0.0 else y[i] * ieee_log(divide(y[i], e[i]))
            total = total + (log_term - (y[i] - e[i]))
            expected = expected + expected_deviance_kernel(e[i])
        deviance = divide(2.0 * total, float(m))
        expected = divide(expected, float(m))
        changes.append(change)
        deviances.append(deviance)
        expecteds.append(expected)
        if tolerance > 0.0 and change <= tolerance:
            return x, p, 1, changes, deviances, expecteds
        if deviance_target > 0.0 and deviance <= deviance_target:
            return x, p, 2, changes, deviances, expecteds
        if discrepancy_target > 0.0 and deviance <= discrepancy_target * expected:
            return x, p, 3, changes, deviances, expecteds
        if p == iterations:
            return x, p, 0, changes, deviances, expecteds


def engine_jacobian(y, offsets, indices, values, sensitivity, passes, start=None, smoothing=0.0, background=None):
    """J[j][i] = d x_P[j] / d y_i by the tangent recursion, one channel at a
    time; the model e = R^T x, or (R^T x) + b with a known background b."""
    y = [float(v) for v in y]
    n = len(offsets) - 1
    m = len(y)
    b = None if background is None else [float(v) for v in background]
    divisor = [fmax(float(s), 1e-12) for s in sensitivity]
    lam = float(smoothing)
    trajectory = []
    x = [1.0] * n if start is None else [float(v) for v in start]
    for _ in range(passes):
        e = fold(x, offsets, indices, values, m)
        if b is not None:
            e = [e[i] + b[i] for i in range(m)]
        guarded = [e[i] + 1e-12 for i in range(m)]
        r = [divide(y[i], guarded[i]) for i in range(m)]
        c = _back(r, offsets, indices, values)
        trajectory.append((list(x), c, r, guarded))
        x = [divide(c[j], divisor[j]) * x[j] for j in range(n)]
        if lam != 0.0:
            _sweep(x, lam)
    jacobian = [[0.0] * m for _ in range(n)]
    for channel in range(m):
        dx = [0.0] * n
        for xp, c, r, guarded in trajectory:
            de = fold(dx, offsets, indices, values, m)
            dr = [divide((1.0 if i == channel else 0.0) - (r[i] * de[i]), guarded[i]) for i in range(m)]
            dc = _back(dr, offsets, indices, values)
            dx = [divide((dc[j] * xp[j]) + (c[j] * dx[j]), divisor[j]) for j in range(n)]
            if lam != 0.0:
                _sweep(dx, lam)
        for j in range(n):
            jacobian[j][channel] = dx[j]
    return jacobian
