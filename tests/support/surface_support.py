"""Helpers for the tests of the module surface: traceback entries, type names,
and calls that must get past the argument binding."""

import numpy as np

from tessik.utils.numerics.native import deconvolution as dec

QUALIFIED = "tessik.utils.numerics.native.deconvolution"
FILE = "tessik/utils/numerics/native/deconvolution"
FIRST_LINE = {
    "ML_EM_cy": 160,
    "process_response_cy": 232,
    "build_gaussian_response": 337,
    "richardson_lucy_cy": 384,
}


def module_entries(exc):
    """(function name, line, frame globals) of the traceback entries that the
    module added to `exc`, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == FILE:
            found.append((code.co_name, tb.tb_lineno, tb.tb_frame.f_globals))
        tb = tb.tb_next
    return found


def entries(exc):
    """(function name, line) of the module's traceback entries, outermost first."""
    return [(name, line) for name, line, _ in module_entries(exc)]


def type_name(tp):
    """The interpreter's internal name of a type, as messages show it."""
    return tp.__name__ if tp.__module__ == "builtins" else f"{tp.__module__}.{tp.__qualname__}"


def past_binding(function, *args, **kwargs):
    """Calls `function` and checks that the call got past the binding layer:
    either it returned, or its routine failed and added its own traceback
    entry inside the binding's entry at the function's first line.  (A
    failure of the binding adds one entry or none.)  Returns the result or
    the exception."""
    name = function.__name__
    try:
        return function(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the routine may raise anything
        ours = [e for e in entries(exc) if e[0].startswith(QUALIFIED)]
        assert len(ours) >= 2 and ours[0] == (f"{QUALIFIED}.{name}", FIRST_LINE[name]), (
            f"{name} failed in the binding: {type(exc).__name__}: {exc}; entries {ours}"
        )
        return exc


# Small valid arguments for each function: arrays of the declared element
# types and ranks, consistent with each other.
def ml_em_args():
    y = np.array([1.0, 2.0, 3.0])
    offsets = np.array([0, 1, 2, 3], dtype=np.int64)
    indices = np.array([0, 1, 2], dtype=np.int32)
    values = np.ones(3)
    sensitivity = np.ones(3)
    return (y, offsets, indices, values, sensitivity)


def richardson_lucy_args():
    return (np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0]), 0.1, np.ones(3))


def process_response_args():
    matrix = np.array([[0.0, 1.0, 0.5], [1.0, 0.5, 0.0]])
    return (matrix, np.array([0.0, 1.0]), np.array([1.0, 2.0, 3.0]), np.array([0.5]),
            np.array([1.0, 2.0, 3.0]))


def gaussian_args():
    return (np.array([1.0, 2.0, 3.0, 4.0]), np.full(4, 0.8))


ARGS = {
    "ML_EM_cy": ml_em_args,
    "richardson_lucy_cy": richardson_lucy_args,
    "process_response_cy": process_response_args,
    "build_gaussian_response": gaussian_args,
}


def function(name):
    return getattr(dec, name)
