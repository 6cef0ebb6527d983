"""The hostile stand-in for the module's `np` that the tests share.

The module looks `np` up in its namespace at every call, so a caller can
rebind it to anything: functions that return lists, arrays of the wrong
size or dtype, arrays over the caller's own memory, or that run code which
changes or resizes the arrays of the call.
"""

import numpy as np

from tessik.utils.numerics.native import deconvolution as dc


class NumpyStandIn:
    """NumPy, with the functions given by name replaced; records the name of
    every other attribute asked of it in `asked`."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)
        self.asked = []

    def __getattr__(self, name):
        self.asked.append(name)
        return getattr(np, name)


def rebind_np(monkeypatch, **replaced):
    """Rebinds the module's np to a NumpyStandIn for the rest of the test."""
    stand_in = NumpyStandIn(**replaced)
    monkeypatch.setattr(dc, "np", stand_in)
    return stand_in
