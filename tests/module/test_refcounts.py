"""No reference is gained or lost, and no memory is kept, on any path.

Each kind of call below (a success, and one of every kind of failure:
argument count, keyword, conversion, type test, view and format, the
kernel's own refusals, NumPy's errors passing through, a rebound np) must
leave the reference count of every argument as it was, and many thousands
of calls of it must leave the interpreter's allocated blocks where they
were.
"""

import gc
import sys
import tracemalloc

import numpy as np
import pytest

from support.call_kinds import KINDS, call, gaussian, mlem, process
from support.hostile import NumpyStandIn
from tessik.utils.numerics.native import deconvolution as dc


def objects_of(kind):
    function, args, kwargs = kind
    return list(args) + list(kwargs.values()) + [k for k in kwargs if type(k) is not str]


@pytest.mark.parametrize("name", KINDS)
def test_argument_references_are_kept(name):
    kind, raises = KINDS[name]
    objects = objects_of(kind)
    call(kind, raises)  # first-call caches (NumPy's, the interpreter's) are filled outside the count
    gc.collect()
    gc.disable()
    try:
        before = [sys.getrefcount(o) for o in objects]
        result = call(kind, raises)
        del result
        after = [sys.getrefcount(o) for o in objects]
    finally:
        gc.enable()
    assert after == before


def allocated_blocks():
    """The interpreter's allocated blocks; under PYTHONMALLOC=malloc, where it
    counts none, the blocks that tracemalloc traces."""
    gc.collect()
    if not tracemalloc.is_tracing():
        return sys.getallocatedblocks()
    snapshot = tracemalloc.take_snapshot()
    count = len(snapshot.traces)
    del snapshot
    return count


@pytest.mark.parametrize("name", KINDS)
def test_many_calls_leave_the_block_count_flat(name):
    kind, raises = KINDS[name]
    traced = sys.getallocatedblocks() == 0
    if traced:
        tracemalloc.start()
    try:
        for _ in range(200):
            call(kind, raises)
        before = allocated_blocks()
        for _ in range(3000):
            call(kind, raises)
        after = allocated_blocks()
    finally:
        if traced:
            tracemalloc.stop()
    # One object kept per call would add 3000.
    assert after - before < 100, (before, after)


# A rebound np whose arrays are refused: the refused array, and everything
# made before it, must be dropped.
@pytest.mark.parametrize("stand_in, kind", [
    (lambda: NumpyStandIn(ones=lambda n: np.ones(n + 1)), mlem()),
    (lambda: NumpyStandIn(empty_like=lambda y: [0.0] * len(y)), mlem()),
    (lambda: NumpyStandIn(empty=lambda shape, dtype: np.empty(shape, dtype=np.float32)), gaussian()),
    (lambda: NumpyStandIn(interp=lambda *a, **k: 1 / 0), process()),
])
def test_refused_numpy_results_are_dropped(monkeypatch, stand_in, kind):
    monkeypatch.setattr(dc, "np", stand_in())
    objects = objects_of(kind)
    expected = (TypeError, ValueError, ZeroDivisionError)
    call(kind, expected)
    before_counts = [sys.getrefcount(o) for o in objects]
    before = allocated_blocks()
    for _ in range(2000):
        call(kind, expected)
    assert allocated_blocks() - before < 100
    assert [sys.getrefcount(o) for o in objects] == before_counts
