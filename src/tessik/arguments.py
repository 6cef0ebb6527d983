"""The argument checks of `unfold`: the options object of a call, the passes to keep, named starts and
the known background."""

from __future__ import annotations

import dataclasses

import numpy as np

from tessik import checks as v
from tessik.options import UnfoldOptions, check_counts, mixed_options_error

START_NAMES = ("jeffreys",)


def keep_passes(keep, iterations):
    """The passes of `keep`, checked: integers from 1 to `iterations`."""
    marks = []
    for p in keep:
        p = v.integer("keep", p)
        if not 1 <= p <= iterations:
            raise ValueError(f"keep: expected passes from 1 to iterations ({iterations}), got {p}")
        marks.append(int(p))
    return sorted(set(marks))


def named_start(name, response, y):
    """The first estimate a name stands for, one row per spectrum."""
    if name not in START_NAMES:
        raise ValueError(f"start: expected an array or one of {', '.join(map(repr, START_NAMES))}, got {name!r}")
    energies = np.asarray(response.bin_energies, dtype=np.float64)
    if not (energies > 0).all():
        j = int(np.flatnonzero(~(energies > 0))[0])
        raise ValueError(f"start 'jeffreys': expected bin energies > 0 (the prior is 1/E), got {energies[j]:g} "
                         f"at bin {j}")
    shape = 1.0 / energies
    refolded = float(response.fold(shape).sum())
    totals = y.sum(axis=1)
    scale = np.where((totals > 0) & (refolded > 0), totals / (refolded if refolded > 0 else 1.0), 1.0)
    return np.array(scale[:, None] * shape[None, :], order="C")


_DEFAULTS = {f.name: f.default for f in dataclasses.fields(UnfoldOptions)}


def background_rows(background, y, k, m):
    """The background argument as float64 (k, m), checked, or None."""
    if background is None:
        return None
    check_counts("background", background)
    b = v.real_array("background", background, (1, 2))
    v.length("background", b, m, "one per channel of the response")
    if b.ndim == 2 and (y.ndim == 1 or b.shape[0] != k):
        raise ValueError(f"background: expected shape ({m},){'' if y.ndim == 1 else f' or ({k}, {m})'} for "
                         f"counts of shape {y.shape}, got {b.shape}")
    v.finite("background", b)
    v.nonnegative("background", b)
    return np.array(np.broadcast_to(b, (k, m)), dtype=np.float64)


def options_of(options, given) -> UnfoldOptions:
    """The options object of a call: made from the keywords, or the one given instead of them."""
    if options is None:
        return UnfoldOptions(**given)
    v.instance("options", options, UnfoldOptions, "a tessik.UnfoldOptions")
    for name, value in given.items():
        default = _DEFAULTS[name]
        if not (value is default or (type(value) is type(default) and value == default)):
            raise mixed_options_error(name, value)
    return options
