"""Hostile and re-entrant callers: a rebound np, exporters that run Python
code, arguments that change or drop other arguments while the call binds.

Whatever they do, the module must raise or return, never read or write
outside a view, and never write to a caller's array.
"""

import array
import re

import numpy as np
import pytest

from tessik.utils.numerics.native import deconvolution as dc


class StandIn:
    """Stands in for NumPy in the module namespace with some functions replaced."""

    def __init__(self, **functions):
        self.__dict__.update(functions)

    def __getattr__(self, name):
        return getattr(np, name)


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
     "np.empty_like() returned shares memory with argument 'indices'"),
    (lambda a: dict(empty_like=Nth(np.empty_like, 1, lambda y: a["offsets"].view(np.float64)[::-1][:2])),
     "np.empty_like() returned shares memory with argument 'offsets'"),
    (lambda a: dict(ones=lambda n: a["sensitivity"]), "np.ones() returned shares memory with argument 'sensitivity'"),
    (lambda a: dict(ones=lambda n: a["y"][::-1]), "np.ones() returned shares memory with argument 'y'"),
    (lambda a: dict(empty_like=Nth(np.empty_like, 1, lambda y: a["values"])),
     "np.empty_like() returned shares memory with argument 'values'"),
])
def test_mlem_refuses_work_arrays_over_its_arguments(monkeypatch, make, message):
    a = mlem_inputs()
    before = snapshot(*a.values())
    monkeypatch.setattr(dc, "np", StandIn(**make(a)))
    with pytest.raises(ValueError, match=re.escape(message)):
        dc.ML_EM_cy(iterations=1, **a)
    assert snapshot(*a.values()) == before


def test_mlem_refuses_work_arrays_that_overlap(monkeypatch):
    shared = np.empty(2)
    monkeypatch.setattr(dc, "np", StandIn(empty_like=lambda y: shared))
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
    monkeypatch.setattr(dc, "np", StandIn(empty=RewritesOffsets(fill)))
    offsets, indices, values = run()
    assert indices.tobytes() == want[1].tobytes() and values.tobytes() == want[2].tobytes()
