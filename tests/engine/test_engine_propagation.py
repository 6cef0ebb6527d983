"""mlem_std: the propagated standard deviation without J or the covariance,
bit for bit the sum it documents over mlem_jacobian's J, on any thread
count, and within an address-space limit where J alone would not fit."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from test_engine import RESPONSES, mixed_rows, spectra

from support.references import assert_same_bits as same_bits
from support.references import csr, engine_jacobian
from tessik import _engine as engine

GROUP = 64  # channels whose terms one thread sums (std_group_channels)


def reference_std(jacobian, y):
    """sqrt of the sum over groups of 64 channels, ascending, of each group's
    sum over its channels, ascending, of (J[j, i] * sqrt(y_i))^2; one float
    at a time."""
    roots = [math.sqrt(v) for v in y]
    out = []
    for row in jacobian.tolist():
        total = 0.0
        for g in range(0, len(row), GROUP):
            part = 0.0
            for value, root in zip(row[g:g + GROUP], roots[g:g + GROUP]):
                w = value * root
                part = part + w * w
            total = total + part
        out.append(math.sqrt(total))
    return np.array(out)


@pytest.mark.parametrize("smoothing", [0.0, 0.05])
@pytest.mark.parametrize("response_kind", ["gaussian", "mixed", "runs"])
def test_std_is_the_sum_over_the_jacobian(response_kind, smoothing):
    rng = np.random.default_rng(21)
    response, m = RESPONSES[response_kind](rng)
    if response_kind == "gaussian":  # more than one group of channels
        response, m = RESPONSES["split"](rng)
    n = response[0].size - 1
    s = rng.uniform(0.5, 1.5, n)
    y = spectra(rng, 1, m)[0]
    y[:2] = 0.0
    start = rng.uniform(0.5, 2.0, n)
    jacobian = engine.mlem_jacobian(y, *response, sensitivity=s, start=start, passes=9, smoothing=smoothing)
    expected = reference_std(jacobian, y)
    for threads in (1, 2, 5, 16):
        got = engine.mlem_std(y, *response, sensitivity=s, start=start, passes=9, smoothing=smoothing,
                              threads=threads)
        assert got.tobytes() == expected.tobytes(), threads
    # unfold's formula of the same std, whose sum NumPy orders its own way.
    w = jacobian * np.sqrt(y)
    np.testing.assert_allclose(expected, np.sqrt(np.einsum("ji,ji->j", w, w)), rtol=1e-13, atol=0)


def test_std_of_no_pass_or_no_channel():
    rng = np.random.default_rng(22)
    response = mixed_rows(rng, 10, 9)
    y = spectra(rng, 1, 9)[0]
    assert engine.mlem_std(y, *response, sensitivity=np.ones(10), passes=0).tolist() == [0.0] * 10
    empty = (np.zeros(4, np.int64), np.zeros(0, np.int32), np.zeros(0))
    assert engine.mlem_std(np.zeros(0), *empty, sensitivity=np.ones(3), passes=4).tolist() == [0.0] * 3


def shaped(rng, n, m, shape):
    """A response of the given shape, stored row by row (channels ascending
    unless the shape says otherwise).  The engine's tangent passes take the
    dense products where the entries fill half the tiles of six rows they
    fall in and those tiles span 32 channels or more ("full", "triangle",
    "wide band", "holes", "zeros"), the sparse ones elsewhere ("narrow band",
    "unsorted", which stores a full row in descending order)."""
    rows = []
    for j in range(n):
        centre = j * m // n
        if shape in ("full", "unsorted", "zeros"):
            channels = range(m)
        elif shape == "triangle":  # a continuum below the peak, nothing above: NaI-like
            channels = range(min(m, centre + 4))
        elif shape == "wide band":
            channels = range(max(0, centre - 20), min(m, centre + 21))
        elif shape == "narrow band":
            channels = range(max(0, centre - 2), min(m, centre + 3))
        elif shape == "holes":  # 60 % of a full matrix; rows 6-11 empty (a tile with nothing)
            channels = [] if 6 <= j < 12 else [i for i in range(m) if rng.random() < 0.6]
        row = [(i, float(rng.uniform(0.05, 1.0))) for i in channels]
        if shape == "zeros":  # stored zeros, whole leading and trailing runs of them
            row = [(i, 0.0 if i < 9 or i > m - 7 or i % 5 == 0 else v) for i, v in row]
        if shape == "unsorted" and j == 3:
            row = row[::-1]
        rows.append(row)
    return csr(rows)


# Sizes straddle the tiles (6 rows, 64 tangents per block); each case's
# reference recursion is run once, the engine on several thread counts.
@pytest.mark.parametrize("shape, n, m, smoothing", [
    ("full", 13, 70, 0.0),
    ("full", 7, 9, 0.1),
    ("triangle", 41, 130, 0.0),
    ("triangle", 30, 65, 0.05),
    ("wide band", 50, 75, 0.0),
    ("narrow band", 25, 70, 0.0),
    ("holes", 20, 66, 0.1),
    ("zeros", 11, 40, 0.0),
    ("unsorted", 9, 70, 0.0),
])
def test_tangent_paths_against_reference(shape, n, m, smoothing):
    rng = np.random.default_rng(31)
    response = shaped(rng, n, m, shape)
    y = spectra(rng, 1, m, 30.0)[0]
    y[:3] = 0.0
    s = rng.uniform(0.5, 1.5, n)
    expected = np.array(engine_jacobian(y, *response, s, 3, smoothing=smoothing)).reshape(n, m)
    std = reference_std(expected, y)
    for threads in (1, 2, 7):
        got = engine.mlem_jacobian(y, *response, sensitivity=s, passes=3, smoothing=smoothing, threads=threads)
        same_bits(got, expected)
        same_bits(engine.mlem_std(y, *response, sensitivity=s, passes=3, smoothing=smoothing, threads=threads), std)


def test_tangents_that_stop_being_finite():
    """From a start of 1e-300 the last channel's ratio y / (e + 1e-12), with
    y = 1e300, is infinite, and its tangents NaN; the sparse sums reach them
    only in the rows that store that channel, while the dense ones would form
    0.0 times NaN in every row.  The dense block that meets them is redone by
    the sparse kernel, so the finite tangents stay the recursion's bits (one
pass: after two every tangent is NaN)."""
    rng = np.random.default_rng(32)
    n, m = 30, 70
    response = shaped(rng, n, m, "triangle")
    y = spectra(rng, 1, m, 30.0)[0]
    y[-1] = 1e300
    s = rng.uniform(0.5, 1.5, n)
    start = np.full(n, 1e-300)
    expected = np.array(engine_jacobian(y, *response, s, 1, start=start)).reshape(n, m)
    assert np.isfinite(expected).any() and not np.isfinite(expected).all()
    for threads in (1, 3):
        same_bits(engine.mlem_jacobian(y, *response, sensitivity=s, start=start, passes=1, threads=threads), expected)


LIMITED = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from tessik import _engine as engine
    from tessik.utils.numerics.native import deconvolution as dc

    n = 16384
    axis = (np.arange(n) + 0.5) * (3000.0 / n)
    response = dc.build_gaussian_response(axis, np.full(n, 2.0 * 3000.0 / n))
    y = np.random.default_rng(1).poisson(20.0, n).astype(np.float64)
    limit = 1 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    std = engine.mlem_std(y, *response, sensitivity=np.ones(n), passes=2, threads=8)
    print("std", bool(np.isfinite(std).all() and (std > 0).all()))
    try:
        engine.mlem_jacobian(y, *response, sensitivity=np.ones(n), passes=2, threads=8)  # 2 GiB of J
        print("jacobian fitted")
    except MemoryError:
        print("jacobian MemoryError")
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or "libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers reserve terabytes of address space")
def test_std_at_16384_channels_within_one_gibibyte(tmp_path):
    script = tmp_path / "limited.py"
    script.write_text(LIMITED)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600,
                          cwd=os.path.dirname(__file__))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["std", "True", "jacobian", "MemoryError"], done.stdout + done.stderr


# A trajectory of 2 * (n + m) doubles per pass: at n = m = 8, 2**59 passes
# and more need more bytes than a 64-bit size holds (2**61 wraps the size to
# zero, 2**61 + 1 to a few bytes), so the call is refused before anything is
# allocated, as an allocation that fails would be; one pass fewer than the
# wrap is refused alike.  A miss writes past the allocation, so each case
# runs in a child.
TOO_MANY_PASSES = textwrap.dedent("""
    import sys
    import numpy as np
    from tessik import _engine as engine
    function = getattr(engine, sys.argv[1])
    passes = int(sys.argv[2])
    response = (np.arange(9, dtype=np.int64), np.arange(8, dtype=np.int32), np.full(8, 0.5))
    try:
        function(np.ones(8), *response, sensitivity=np.ones(8), passes=passes)
        print("computed")
    except MemoryError as e:
        print(e)
""")


@pytest.mark.parametrize("function", ["mlem_jacobian", "mlem_std"])
@pytest.mark.parametrize("passes", [2**59, 2**61 - 1, 2**61, 2**61 + 1, 2**62 + 3, 2**63 - 1])
def test_passes_beyond_any_trajectory_are_refused(function, passes):
    done = subprocess.run([sys.executable, "-c", TOO_MANY_PASSES, function, str(passes)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == (f"{function}() argument 'passes' is too large: the trajectory of {passes} passes "
                                   "over 8 bins and 8 channels needs more memory than can be addressed")
