"""The arrays the engine makes for its results, through numpy.empty and
numpy.full, and writes without the interpreter lock as contiguous elements
of their dtype.  numpy's functions can be patched by anyone: an array of
another shape, layout or item size is refused before anything writes into
it, never written past its end.  A miss would write outside the array, so
each case runs in a child."""

import subprocess
import sys
import textwrap

import pytest

CHILD = """
    import numpy as np
    from tessik import _engine as engine
    from tessik.utils.numerics.native import deconvolution as dc

    n = 12
    axis = (np.arange(n) + 0.5) * (3000.0 / n)
    response = dc.build_gaussian_response(axis, np.full(n, 2.0 * 3000.0 / n))
    y = np.linspace(5.0, 60.0, n)
    calls = {{
        "mlem": lambda: engine.mlem(y, *response, sensitivity=np.ones(n), iterations=4),
        "mlem history": lambda: engine.mlem(y, *response, sensitivity=np.ones(n), iterations=4, history=True),
        "fold": lambda: engine.fold(np.ones(n), *response, n),
        "mlem_jacobian": lambda: engine.mlem_jacobian(y, *response, sensitivity=np.ones(n), passes=3),
        "mlem_std": lambda: engine.mlem_std(y, *response, sensitivity=np.ones(n), passes=3),
    }}
    real = getattr(np, {function!r})
    setattr(np, {function!r}, lambda shape, *args: {made})
    try:
        calls[{call!r}]()
        print("computed")
    except ValueError as e:
        print(e)
"""

# What the patched function returns, from the shape and the arguments asked.
MADE = {
    "too few elements": "real((max(1, int(np.prod(shape))) - 1,), *args)",
    "every second element": "real((2 * int(np.prod(shape)),), *args)[::2].reshape(shape)",
    "Fortran order": "np.asfortranarray(real(shape[::-1], *args).T)",
    "wider items": "real(shape, np.complex128)",
    "another rank": "real((int(np.prod(shape)),), *args)",
    "misaligned": "real((int(np.prod(shape)) * 8 + 1,), np.uint8)[1:].view(np.float64).reshape(shape)",
}

# The call, the function patched, what it returns, and the shape of the
# first array the call asks of that function (mlem's estimate; its history,
# when asked for, from numpy.full).
CASES = [
    ("mlem", "empty", "too few elements", "(12,)"),
    ("mlem", "empty", "every second element", "(12,)"),
    ("mlem", "empty", "wider items", "(12,)"),
    ("mlem", "empty", "misaligned", "(12,)"),
    ("mlem history", "full", "too few elements", "(4,)"),
    ("mlem history", "full", "every second element", "(4,)"),
    ("fold", "empty", "too few elements", "(12,)"),
    ("fold", "empty", "wider items", "(12,)"),
    ("mlem_jacobian", "empty", "Fortran order", "(12, 12)"),
    ("mlem_jacobian", "empty", "every second element", "(12, 12)"),
    ("mlem_jacobian", "empty", "another rank", "(12, 12)"),
    ("mlem_std", "empty", "too few elements", "(12,)"),
]


def run_child(call, function, made):
    code = CHILD.format(function=function, made=made, call=call)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip()


@pytest.mark.parametrize("call, function, made, shape", CASES)
def test_an_array_numpy_returns_that_does_not_fit_is_refused(call, function, made, shape):
    assert run_child(call, function, MADE[made]) == (
        f"numpy.{function}() returned an array other than the C-contiguous float64 array of shape {shape} "
        "that was asked for")


@pytest.mark.parametrize("call", ["mlem", "mlem_jacobian"])
def test_arrays_numpy_returns_that_fit_are_taken(call):
    # A patched numpy that returns what was asked for, made another way.
    assert run_child(call, "empty", "np.zeros(shape, *args)") == "computed"
