"""holdout_means: the hold-out's passes, refolds and group sums in one call, the same bits as one mlem pass,
one fold and one numpy.bincount per pass (the loop the hold-out ran from Python)."""

import numpy as np
import pytest

from support.references import csr
from tessik import _engine as engine
from tessik.utils.numerics.native import deconvolution as dc


def gaussian(n, width):
    axis = (np.arange(n) + 0.5) * (3000.0 / n)
    return dc.build_gaussian_response(axis, np.full(n, width * 3000.0 / n))


def scattered(n, m, seed=3):
    """General rows (no band): random channels, some of them twice in a row, and an empty row."""
    rng = np.random.default_rng(seed)
    rows = []
    for j in range(n):
        if j == n // 2:
            rows.append([])
            continue
        channels = rng.integers(0, m, rng.integers(1, 12))
        rows.append([(int(i), float(v)) for i, v in zip(channels, rng.random(channels.size) + 0.05)])
    rows[1] = rows[1] + [rows[1][0]]          # a channel twice in one row
    return csr(rows)


def reference(y, response, groups, s, x0, passes, scale, b, rest, smoothing):
    offsets, indices, values = response
    rows, m = y.shape
    slots = (np.arange(rows)[:, None] * m + groups).ravel()
    x, means = x0, []
    for _ in range(passes):
        x = engine.mlem(y, offsets, indices, values, sensitivity=s, start=x, iterations=1, background=b,
                        smoothing=smoothing).estimate
        mu = scale * engine.fold(x, offsets, indices, values, m)
        if rest is not None:
            mu += rest
        means.append(np.bincount(slots, weights=mu.ravel(), minlength=rows * m).reshape(rows, m))
    return x, np.array(means).reshape(passes, rows, m)


RESPONSES = {"gaussian band rows": (lambda: gaussian(96, 3.0), 96, 96),
             "general rows, a channel twice": (lambda: scattered(40, 56), 40, 56)}


@pytest.mark.parametrize("kind", RESPONSES)
@pytest.mark.parametrize("background", [False, True], ids=["no background", "background"])
@pytest.mark.parametrize("smoothing", [0.0, 0.05])
@pytest.mark.parametrize("threads", [1, 3])
def test_the_same_bits_as_a_pass_a_fold_and_a_bincount_per_pass(kind, background, smoothing, threads):
    make, n, m = RESPONSES[kind]
    response = make()
    rng = np.random.default_rng(n + m)
    rows, passes, p = 4, 7, 0.8
    y = rng.poisson(30.0, (rows, m)).astype(np.float64)
    groups = np.minimum(np.arange(m) // 5, m // 5 - 1)[None, :] + np.zeros((rows, 1), np.int64)
    groups[2] = np.minimum(np.arange(m) // 3, 7)      # rows group alike or not
    s = rng.random(n) + 0.5
    x0 = rng.random((rows, n)) + 0.5
    b = rng.random((rows, m)) * 3.0 if background else None
    rest = (1.0 - p) / p * b if background else None
    scale = (1.0 - p) / p
    x, means = engine.holdout_means(y, *response, groups, sensitivity=s, start=x0, iterations=passes, scale=scale,
                                    background=b, rest=rest, smoothing=smoothing, threads=threads)
    want_x, want_means = reference(y, response, groups, s, x0, passes, scale, b, rest, smoothing)
    assert x.tobytes() == want_x.tobytes()
    assert means.shape == (passes, rows, m) and means.tobytes() == want_means.tobytes()


def test_no_passes_give_the_start_and_no_means():
    response = gaussian(16, 2.0)
    x0 = np.full((2, 16), 3.0)
    x, means = engine.holdout_means(np.ones((2, 16)), *response, np.zeros((2, 16), np.int64),
                                    sensitivity=np.ones(16), start=x0, iterations=0, scale=0.25)
    assert x.tobytes() == x0.tobytes() and means.shape == (0, 2, 16)


@pytest.mark.parametrize("change, words", [
    (dict(groups=np.full((2, 16), 16, np.int64)), "'groups' holds 16 at row 0, channel 0, outside 0 ... 15"),
    (dict(groups=np.zeros((2, 15), np.int64)), "'groups' must have shape (2, 16), got (2, 15)"),
    (dict(start=np.ones((3, 16))), "'start' must have shape (2, 16), got (3, 16)"),
    (dict(rest=np.ones((2, 4))), "'rest' must have shape (2, 16), got (2, 4)"),
    (dict(iterations=-1), "'iterations' must not be negative, got -1"),
    (dict(sensitivity=np.ones(15)), "'sensitivity' has 15 elements, but 'offsets' gives 16 bins"),
])
def test_refusals_name_the_argument(change, words):
    response = gaussian(16, 2.0)
    given = dict(groups=np.zeros((2, 16), np.int64), sensitivity=np.ones(16), start=np.ones((2, 16)),
                 iterations=2, scale=0.25)
    given.update(change)
    groups = given.pop("groups")
    with pytest.raises(ValueError) as caught:
        engine.holdout_means(np.ones((2, 16)), *response, groups, **given)
    assert words in str(caught.value)
