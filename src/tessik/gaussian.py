"""Gaussian resolution folded into channels: lines, fine cells and whole responses.

A measured line is a Gaussian of standard deviation sigma about its energy,
and a channel collects the Gaussian's integral between its edges, the
difference of the normal CDF at the two edges.  These folds are shared by
`tessik.Response.gaussian` (rows integrated over each channel, normalised to
one), the analytic detector model and the responses from simulated events
(lines and fine cells cut at `FOLD_NSIGMA`, their tails beyond the outer
channels lost as photons beyond the spectrum are), and the command lines.

The row folds return compressed sparse rows ``(offsets, indices, values)``
(int64, int32, float64), the arrays `tessik.Response` takes.

Energies are in any one unit (keV throughout the package), sigma in the same.
"""

from __future__ import annotations

import math

import numpy as np

from tessik import _engine

__all__ = ["SIGMA_TO_FWHM", "FOLD_NSIGMA", "normal_cdf", "edges_from_centres", "fold_lines", "bin_lines",
           "fold_extent", "bin_extent", "fold_rows", "bin_rows", "integrated_rows"]

# FWHM = SIGMA_TO_FWHM * sigma: 2*sqrt(2 ln 2) in richardson_lucy_cy's order
# (ln 2 doubled, rooted, doubled), so that widths computed with it are the
# bits richardson_lucy_cy computes.
_LN2 = math.log(2.0)
_ROOT = math.sqrt(_LN2 + _LN2)
SIGMA_TO_FWHM = _ROOT + _ROOT

# Lines and fine cells are cut at 8 sigma, where less than 1e-15 of a line is left out.
FOLD_NSIGMA = 8.0

def normal_cdf(z) -> np.ndarray:
    """The standard normal CDF, 0.5 * (1 + erf(z / sqrt 2)), element by element with the C library's
    erf (the one `math.erf` calls), in the engine."""
    z = np.asarray(z, dtype=np.float64)
    return _engine.normal_cdf(np.ascontiguousarray(z).ravel()).reshape(z.shape)


def edges_from_centres(centres) -> np.ndarray:
    """Channel edges halfway between the centres, the outer ones as far out again (n + 1 of n centres).

    A single centre c gets the edges c - 0.5 and c + 0.5; no centres, no edges.

    Examples
    --------
    >>> from tessik.gaussian import edges_from_centres
    >>> edges_from_centres([1.0, 2.0, 4.0]).tolist()
    [0.5, 1.5, 3.0, 5.0]
    """
    c = np.asarray(centres, dtype=np.float64)
    if c.size == 0:
        return np.empty(0)
    if c.size == 1:
        return np.array([c[0] - 0.5, c[0] + 0.5])
    mid = 0.5 * (c[1:] + c[:-1])
    return np.concatenate([[c[0] - (mid[0] - c[0])], mid, [c[-1] + (c[-1] - mid[-1])]])


def fold_lines(energies, weights, edges, sigma) -> np.ndarray:
    """The counts per channel of lines of `weights` at `energies`, each a Gaussian of its `sigma`.

    Each line is cut at FOLD_NSIGMA; what falls outside the channels
    (``edges``, m + 1 ascending) is lost.
    """
    edges = np.asarray(edges, dtype=np.float64)
    out = np.zeros(edges.size - 1)
    for e, w, s in zip(energies, weights, sigma):
        lo = max(int(np.searchsorted(edges, e - FOLD_NSIGMA * s)) - 1, 0)
        hi = min(int(np.searchsorted(edges, e + FOLD_NSIGMA * s)) + 1, edges.size - 1)
        if hi <= lo:
            continue
        cdf = normal_cdf((edges[lo:hi + 1] - e) / s)
        out[lo:hi] += w * np.diff(cdf)
    return out


def bin_lines(energies, weights, edges) -> np.ndarray:
    """Lines put whole into the channel that holds them (no resolution); outside the channels they are lost."""
    edges = np.asarray(edges, dtype=np.float64)
    idx = np.searchsorted(edges, energies, side="right") - 1
    inside = (idx >= 0) & (idx < edges.size - 1)
    return np.bincount(idx[inside], weights=np.asarray(weights)[inside], minlength=edges.size - 1)


def fold_extent(edges, centres, sigma) -> tuple[np.ndarray, np.ndarray]:
    """The channels lo ... hi - 1 that the Gaussian about each centre reaches, cut at FOLD_NSIGMA
    (lo >= hi: none), as `fold_lines` cuts a line."""
    lo = np.maximum(np.searchsorted(edges, centres - FOLD_NSIGMA * sigma) - 1, 0)
    hi = np.minimum(np.searchsorted(edges, centres + FOLD_NSIGMA * sigma) + 1, edges.size - 1)
    return lo, hi


def bin_extent(edges, centres) -> tuple[np.ndarray, np.ndarray]:
    """The channel that holds each centre, without resolution: lo ... hi - 1 (lo >= hi: none)."""
    m = edges.size - 1
    idx = np.searchsorted(edges, centres, side="right") - 1
    inside = (idx >= 0) & (idx < m)
    return np.where(inside, idx, m), np.where(inside, idx + 1, 0)


def bin_rows(centres, edges) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Every centre whole into the channel that holds it: one row per centre, a 1 or nothing."""
    idx = np.searchsorted(edges, centres, side="right") - 1
    inside = (idx >= 0) & (idx < edges.size - 1)
    offsets = np.concatenate([[0], np.cumsum(inside)]).astype(np.int64)
    return offsets, idx[inside].astype(np.int32), np.ones(int(inside.sum()))


# Edges evaluated at once by fold_rows: a group's arrays stay at a few tens of MB.
_GROUP = 1 << 20


def fold_rows(centres, edges, sigma) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The Gaussian about every centre folded into the channels, one row per centre, cut at FOLD_NSIGMA.

    The rows are not normalised: a Gaussian cut short at an end of the
    channels loses its tail.  Their size is known from the extents before
    the values are computed, so the arrays are filled in place; tails that
    round to 0 are left out.
    """
    lo, hi = fold_extent(edges, centres, sigma)
    size = np.maximum(hi - lo, 0)
    indices = np.empty(int(np.sum(size)), np.int32)
    values = np.empty(indices.size)
    offsets = np.zeros(centres.size + 1, np.int64)
    at = 0
    rows = np.flatnonzero(size)
    # Groups of rows, about _GROUP edges at a time, evaluated as one flat array: every value
    # is the same operations on the same numbers as row by row.
    ends = np.cumsum(size[rows] + 1)
    start = 0
    while start < rows.size:
        stop = max(int(np.searchsorted(ends, (ends[start - 1] if start else 0) + _GROUP, side="right")), start + 1)
        group = rows[start:stop]
        n_edges = size[group] + 1
        first = np.cumsum(n_edges) - n_edges                   # each row's first edge in the flat array
        row_of = np.repeat(np.arange(group.size), n_edges)
        at_edge = np.arange(row_of.size) - first[row_of] + lo[group][row_of]
        cdf = normal_cdf((edges[at_edge] - centres[group][row_of]) / sigma[group][row_of])
        within = np.ones(cdf.size, bool)
        within[first] = False                                 # a difference across two rows is none
        diff = (cdf[1:] - cdf[:-1])[within[1:]]
        channel = at_edge[1:][within[1:]] - 1
        row = np.repeat(np.arange(group.size), n_edges - 1)
        keep = np.flatnonzero(diff > 0.0)
        indices[at:at + keep.size] = channel[keep]
        values[at:at + keep.size] = diff[keep]
        offsets[group + 1] = at + np.cumsum(np.bincount(row[keep], minlength=group.size))
        at += keep.size
        start = stop
    offsets[1:] = np.maximum.accumulate(offsets[1:])
    indices.resize(at, refcheck=False)
    values.resize(at, refcheck=False)
    return offsets, indices, values


def integrated_rows(energies, lower, upper, sigma, nsigma=5.0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Each line's Gaussian integrated over the channels lower[c] ... upper[c], each row normalised to one.

    Row i holds, for every channel that meets ``energies[i] ± nsigma*sigma[i]``,
    the integral of the Gaussian over the channel, divided by the row's sum,
    so that a line deposits one count also where its window is cut short at
    an end of the axis.  A line far narrower than its channel, whose
    integrals all round to 0, is put whole into the channel that holds it
    (the last one beyond the top).  The channels need not touch: `lower` and
    `upper` are ascending and ``lower[c] < upper[c]``.
    """
    energies = np.asarray(energies, dtype=np.float64)
    lower = np.asarray(lower, dtype=np.float64)
    upper = np.asarray(upper, dtype=np.float64)
    sigma = np.asarray(sigma, dtype=np.float64)
    n, m = energies.size, lower.size
    offsets = np.zeros(n + 1, dtype=np.int64)
    indices, values = [], []
    for i in range(n):
        e, s = float(energies[i]), float(sigma[i])
        lo = int(np.searchsorted(upper, e - nsigma * s, side="right"))
        hi = int(np.searchsorted(lower, e + nsigma * s, side="left"))
        row = normal_cdf((upper[lo:hi] - e) / s) - normal_cdf((lower[lo:hi] - e) / s) if hi > lo else np.zeros(0)
        keep = np.flatnonzero(row > 0.0)
        if keep.size == 0:
            lo, keep, row = min(int(np.searchsorted(upper, e, side="right")), m - 1), np.zeros(1, np.intp), \
                np.ones(1)
        row = row[keep]
        indices.append((lo + keep).astype(np.int32))
        values.append(row / np.sum(row))
        offsets[i + 1] = offsets[i] + keep.size
    return (offsets, np.concatenate(indices) if indices else np.zeros(0, np.int32),
            np.concatenate(values) if values else np.zeros(0))
