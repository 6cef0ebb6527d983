"""Pure-NumPy stand-in for the native engine, with the native module's interface.

It runs the same passes in the same order of operations (bincount adds its
weights in input order, which is the (row, entry) order of the CSR arrays),
so its estimates match ML_EM_cy, but it is slow: the smoothing sweep and the
Jacobian run in Python loops and dense products.  It exists so that the
package and its tests work until the native module is built beside
`deconvolution`; the native module replaces this file.
"""

from __future__ import annotations

import numpy as np

GUARD = 1e-12


class MlemResult:
    __slots__ = ("_estimate", "_passes", "_reason", "_deviance", "_change")

    def __init__(self, estimate, passes, reason, deviance, change):
        self._estimate = estimate
        self._passes = passes
        self._reason = reason
        self._deviance = deviance
        self._change = change

    estimate = property(lambda self: self._estimate)
    passes = property(lambda self: self._passes)
    reason = property(lambda self: self._reason)
    deviance = property(lambda self: self._deviance)
    change = property(lambda self: self._change)


def _array(name, a, dtype, ndims):
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name}: expected a NumPy array of {np.dtype(dtype).name}, got {type(a).__name__}")
    if a.dtype != np.dtype(dtype):
        raise TypeError(f"{name}: expected dtype {np.dtype(dtype).name}, got {a.dtype}")
    if a.ndim not in ndims:
        raise ValueError(f"{name}: expected {' or '.join(map(str, ndims))} dimensions, got {a.ndim}")
    return a


def _csr(offsets, indices, values, channels):
    _array("offsets", offsets, np.int64, (1,))
    _array("indices", indices, np.int32, (1,))
    _array("values", values, np.float64, (1,))
    if offsets.size < 1:
        raise ValueError("offsets: expected at least 1 element, got 0")
    if indices.size != values.size:
        raise ValueError(f"indices has {indices.size} elements but values has {values.size}")
    n = offsets.size - 1
    if offsets[0] != 0:
        raise ValueError(f"offsets: row 0 starts at position {offsets[0]}, expected 0")
    for j in range(n):
        if offsets[j + 1] < offsets[j] or offsets[j + 1] > values.size:
            raise ValueError(f"offsets: row {j} ends at position {offsets[j + 1]}, outside "
                             f"{offsets[j]} ... {values.size}")
    nnz = int(offsets[n])
    bad = np.flatnonzero((indices[:nnz] < 0) | (indices[:nnz] >= channels))
    if bad.size:
        p = int(bad[0])
        row = int(np.searchsorted(offsets, p, side="right") - 1)
        raise ValueError(f"indices: row {row} at position {p} names channel {indices[p]}, "
                         f"outside 0 ... {channels - 1}")
    rows = np.repeat(np.arange(n), np.diff(offsets))
    return n, rows, indices[:nnz].astype(np.intp), values[:nnz]


def _option(name, value):
    value = float(value)
    if not value >= 0.0:
        raise ValueError(f"{name} must be >= 0, got {value}")
    return value


def _threads(threads):
    if threads < 0:
        raise ValueError(f"threads must be >= 0, got {threads}")


class _Operator:
    """R^T x and R r for a batch, in the order ML_EM_cy adds."""

    def __init__(self, n, m, rows, cols, values):
        self.n, self.m, self.rows, self.cols, self.values = n, m, rows, cols, values

    def forward(self, x):           # x (k, n) -> (k, m)
        return self._sum(self.cols, self.m, self.values * x[:, self.rows])

    def back(self, r):              # r (k, m) -> (k, n)
        return self._sum(self.rows, self.n, self.values * r[:, self.cols])

    @staticmethod
    def _sum(target, size, terms):
        # One bincount for the batch: spectrum s adds into size*s + target, in entry order.
        k = terms.shape[0]
        where = (target[None, :] + size * np.arange(k)[:, None]).ravel()
        return np.bincount(where, weights=terms.ravel(), minlength=k * size).reshape(k, size)


def _sweep(x, lam):
    """The in-place smoothing sweep along the last axis, j = 1 ... n-2 ascending."""
    for j in range(1, x.shape[-1] - 1):
        x[..., j] += lam * ((x[..., j - 1] - 2.0 * x[..., j]) + x[..., j + 1])


def _start(start, k, n):
    if start is None:
        return np.ones((k, n))
    _array("start", start, np.float64, (1, 2))
    if start.shape[-1] != n or (start.ndim == 2 and start.shape[0] != k):
        raise ValueError(f"start: expected shape ({n},) or ({k}, {n}), got {start.shape}")
    return np.array(np.broadcast_to(start, (k, n)), dtype=np.float64, order="C")


def _sensitivity(sensitivity, n):
    _array("sensitivity", sensitivity, np.float64, (1,))
    if sensitivity.size != n:
        raise ValueError(f"sensitivity: expected {n} elements, got {sensitivity.size}")
    return np.fmax(sensitivity, GUARD)


def _pass(op, y, x, divisor, lam):
    e = op.forward(x)
    r = y / (e + GUARD)
    c = op.back(r)
    x = (c / divisor) * x
    if lam != 0.0:
        _sweep(x, lam)
    return x


def _deviance(y, e):
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(y == 0.0, 0.0, y * np.log(y / e)) - (y - e)
    # cumsum adds in ascending order, one term after the other.
    return 2.0 * np.cumsum(t, axis=-1)[..., -1] / y.shape[-1] if y.shape[-1] else np.full(y.shape[:-1], np.nan)


def _change(new, old):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.max(np.abs(new - old), axis=-1) / np.max(np.abs(old), axis=-1)


def mlem(counts, offsets, indices, values, *, sensitivity, start=None, iterations=100, tolerance=0.0,
         deviance_target=0.0, smoothing=0.0, history=False, threads=0):
    _array("counts", counts, np.float64, (1, 2))
    m = counts.shape[-1]
    n, rows, cols, vals = _csr(offsets, indices, values, m)
    divisor = _sensitivity(sensitivity, n)
    iterations = int(iterations)
    if iterations < 0:
        raise ValueError(f"iterations must be >= 0, got {iterations}")
    tolerance = _option("tolerance", tolerance)
    deviance_target = _option("deviance_target", deviance_target)
    _threads(threads)
    lam = float(smoothing)
    y = counts.reshape(-1, m).astype(np.float64)
    k = y.shape[0]
    x = _start(start, k, n)
    op = _Operator(n, m, rows, cols, vals)
    passes = np.zeros(k, np.int64)
    reason = np.zeros(k, np.int8)
    dev_rows, chg_rows = [], []
    active = np.arange(k)
    p = 0
    while active.size and p < iterations:
        p += 1
        old = x[active]
        new = _pass(op, y[active], old, divisor[None, :], lam)
        x[active] = new
        passes[active] = p
        dev = np.full(k, np.nan)
        chg = np.full(k, np.nan)
        if deviance_target > 0.0 or history:
            dev[active] = _deviance(y[active], op.forward(new))
        if tolerance > 0.0 or history:
            chg[active] = _change(new, old)
        dev_rows.append(dev)
        chg_rows.append(chg)
        done = np.zeros(active.size, bool)
        if tolerance > 0.0:
            hit = chg[active] <= tolerance
            reason[active[hit]] = 1
            done |= hit
        if deviance_target > 0.0:
            hit = ~done & (dev[active] <= deviance_target)
            reason[active[hit]] = 2
            done |= hit
        active = active[~done]
    shape = counts.shape[:-1]
    dev_hist = chg_hist = None
    if history:
        dev_hist = (np.array(dev_rows).T if dev_rows else np.empty((k, 0))).reshape(shape + (-1,))
        chg_hist = (np.array(chg_rows).T if chg_rows else np.empty((k, 0))).reshape(shape + (-1,))
        dev_hist = np.ascontiguousarray(dev_hist)
        chg_hist = np.ascontiguousarray(chg_hist)
    return MlemResult(np.ascontiguousarray(x.reshape(shape + (n,))), passes.reshape(shape),
                      reason.reshape(shape), dev_hist, chg_hist)


def fold(x, offsets, indices, values, channels, *, threads=0):
    _array("x", x, np.float64, (1, 2))
    _threads(threads)
    n, rows, cols, vals = _csr(offsets, indices, values, int(channels))
    if x.shape[-1] != n:
        raise ValueError(f"x: expected {n} bins in the last dimension, got {x.shape[-1]}")
    op = _Operator(n, int(channels), rows, cols, vals)
    return op.forward(x.reshape(-1, n)).reshape(x.shape[:-1] + (int(channels),))


def mlem_jacobian(counts, offsets, indices, values, *, sensitivity, start=None, passes, smoothing=0.0,
                  threads=0):
    _array("counts", counts, np.float64, (1,))
    m = counts.size
    n, rows, cols, vals = _csr(offsets, indices, values, m)
    divisor = _sensitivity(sensitivity, n)
    passes = int(passes)
    if passes < 0:
        raise ValueError(f"passes must be >= 0, got {passes}")
    _threads(threads)
    lam = float(smoothing)
    dense = np.zeros((n, m))
    np.add.at(dense, (rows, cols), vals)
    op = _Operator(n, m, rows, cols, vals)
    y = counts.astype(np.float64)[None, :]
    x = _start(None if start is None else start.reshape(-1), 1, n)
    dx = np.zeros((n, m))
    eye = np.eye(m)
    for _ in range(passes):
        e = op.forward(x)[0]
        r = y[0] / (e + GUARD)
        c = op.back(r[None, :])[0]
        de = dense.T @ dx                                  # (m, m): channel i, input l
        dr = (eye - r[:, None] * de) / (e + GUARD)[:, None]
        dc = dense @ dr                                    # (n, m)
        dx = (dc * x[0][:, None] + c[:, None] * dx) / divisor[:, None]
        x = (c / divisor)[None, :] * x
        if lam != 0.0:
            _sweep(x, lam)
            for j in range(1, n - 1):
                dx[j] += lam * ((dx[j - 1] - 2.0 * dx[j]) + dx[j + 1])
    return dx
