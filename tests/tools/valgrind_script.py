"""One call of every kind, for Valgrind's memcheck (make test-valgrind).

Every routine once on success and once for each kind of failure (the table
of call_kinds), then the layouts and the stand-ins for np that take the
module down its less common paths.  Run with PYTHONMALLOC=malloc so that
every object is a block memcheck sees; valgrind_report.py then reads the
XML report and fails on the errors that involve the module.
"""

import numpy as np

from support.call_kinds import KINDS, call, gaussian, mlem, process, rl
from support.hostile import NumpyStandIn
from tessik.utils.numerics.native import deconvolution as dc


def misaligned(values):
    raw = bytearray(8 * len(values) + 1)
    a = np.frombuffer(raw, dtype=np.float64, offset=1, count=len(values))
    a[:] = values
    return a


LAYOUTS = [
    (mlem(y=np.arange(6.0)[::2], values=np.ones(6)[::-2]), None),
    (rl(x=np.linspace(1.0, 5.0, 5)[::-1].copy()[::-1], sensitivity=np.ones(10)[1::2]), None),
    (process(matrix=np.arange(1.0, 13.0).reshape(4, 3).T), None),
    (gaussian(axis=memoryview(np.linspace(0.0, 8.0, 9)[::2])), None),
    (mlem(y=misaligned([1.0, 2.0, 3.0])), None),
]

STAND_INS = [
    (NumpyStandIn(ones=lambda n: np.ones(n + 1)), mlem(), ValueError),
    (NumpyStandIn(empty_like=lambda y: [0.0] * len(y)), mlem(), TypeError),
    (NumpyStandIn(empty_like=lambda y: np.empty(3 * len(y))[::-3]), mlem(), None),
    (NumpyStandIn(empty=lambda shape, dtype: np.empty(shape, dtype=np.float32)), gaussian(), ValueError),
    (NumpyStandIn(interp=lambda *a, **k: 1 / 0), process(), ZeroDivisionError),
]


def main():
    calls = 0
    for kind, raises in list(KINDS.values()) + LAYOUTS:
        call(kind, raises)
        calls += 1
    real = dc.np
    try:
        for stand_in, kind, raises in STAND_INS:
            dc.np = stand_in
            call(kind, raises)
            calls += 1
        # Arrays from np over the caller's memory are refused.
        a = mlem()
        dc.np = NumpyStandIn(ones=lambda n, y=a[2]["y"]: y)
        call(a, ValueError)
        calls += 1
    finally:
        dc.np = real
    print(f"{calls} calls")


if __name__ == "__main__":
    main()
