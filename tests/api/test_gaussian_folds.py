"""tessik.gaussian.fold_rows, evaluated in groups of rows, against a row-by-row plain evaluation."""

import math

import numpy as np
import pytest

from tessik import gaussian


def plain_rows(centres, edges, sigma):
    """Each centre's row alone: the CDF by math.erf at its reach of edges, differences > 0 kept."""
    lo, hi = gaussian.fold_extent(edges, centres, sigma)
    offsets, indices, values = [0], [], []
    for c, s, a, b in zip(centres.tolist(), sigma.tolist(), lo.tolist(), hi.tolist()):
        cdf = [0.5 * (1.0 + math.erf(((edges[j] - c) / s) / math.sqrt(2.0))) for j in range(a, b + 1)] if b > a else []
        for j in range(len(cdf) - 1):
            d = cdf[j + 1] - cdf[j]
            if d > 0.0:
                indices.append(a + j)
                values.append(d)
        offsets.append(len(indices))
    return np.array(offsets, np.int64), np.array(indices, np.int32), np.array(values)


EDGES = gaussian.edges_from_centres(np.linspace(1.0, 400.0, 300))
# Rows inside the channels, cut at either end, wholly outside (no entries), and so narrow
# that their tails round to 0 and are left out.
CENTRES = np.array([-500.0, 0.5, 3.0, 50.0, 50.2, 199.9, 390.0, 402.0, 1e4, 120.0])
SIGMA = np.array([2.0, 4.0, 0.7, 1e-7, 12.0, 30.0, 5.0, 3.0, 1.0, 0.3])


@pytest.mark.parametrize("group", [1, 2, 40, 300, 1 << 20])
def test_grouped_rows_are_the_rows_one_by_one(monkeypatch, group):
    monkeypatch.setattr(gaussian, "_GROUP", group)
    got = gaussian.fold_rows(CENTRES, EDGES, SIGMA)
    want = plain_rows(CENTRES, EDGES, SIGMA)
    for mine, theirs in zip(got, want):
        assert mine.dtype == theirs.dtype and mine.tobytes() == theirs.tobytes()
    assert got[0][1] == 0 and got[0][9] == got[0][8]          # the rows wholly outside are empty


def test_no_centres_give_no_rows():
    offsets, indices, values = gaussian.fold_rows(np.zeros(0), EDGES, np.zeros(0))
    assert offsets.tolist() == [0] and indices.size == 0 and values.size == 0
