"""Plots of unfoldings: one figure for `Unfolding.plot` and `tessik-unfold --plot`.

matplotlib is the `plot` extra.  `figure` draws an
`Unfolding` as counts and estimate over a residual panel; the command line
writes it into a file with the Agg backend, so it works on a machine without
a display.
"""

from __future__ import annotations

import textwrap
from types import ModuleType

import numpy as np

from tessik.extras import install_hint
from tessik.text import printable

INSTALL_HINT = install_hint("plot")
# Spectra drawn side by side at most; more are named in the title, not drawn.
MOST_PANELS = 4


def pyplot() -> ModuleType | None:
    """matplotlib.pyplot on the file-only Agg backend, or None if matplotlib is missing."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _pick(a, i):
    return None if a is None else np.atleast_2d(np.asarray(a, dtype=np.float64))[i]


def heading(title: str | None, live_time: float | None, shown: int = 1, spectra: int = 1) -> str:
    """The title: the spectrum id, its live time, and how many of the spectra are drawn."""
    parts = [printable(title) if title else "unfolded spectrum"]
    if live_time is not None:
        parts.append(f"live time {live_time:g} s")
    if spectra > shown:
        parts.append(f"first {shown} of {spectra} spectra")
    return textwrap.fill(" - ".join(parts), 90)


def figure(result, *, spectra=None, title: str | None = None, live_time: float | None = None, unit: str = "keV",
           names=None, ax=None):
    """Draw an `Unfolding`: log counts with the refolded estimate over them, the estimate with its
    +-1 sigma band, and the residuals below.

    Parameters
    ----------
    result : tessik.Unfolding
        One spectrum or k of them.
    spectra : int, sequence of int or None
        Which of k spectra to draw, each in a panel of its own (small
        multiples, at most four); None draws the first four.
    title : str, optional
        The spectrum id (of a file: its title, or its name).
    live_time : float, optional
        The live time in seconds, shown in the title.
    unit : str, default "keV"
        The unit of the energies.
    names : sequence of str, optional
        The name of each spectrum, above its panel when there are several.
    ax : matplotlib Axes, optional
        Draw one spectrum into this Axes, with the residual panel taken from
        below it; otherwise a new figure is made.

    Returns
    -------
    tuple
        The Figure, the Axes of the counts (one per spectrum) and the Axes of
        the residuals (one per spectrum).
    """
    if ax is None:
        # The backend stays the caller's (a notebook's, a window's); the
        # command line chose Agg through pyplot() before.
        try:
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError(f"plotting needs matplotlib: {INSTALL_HINT}") from None
    k = 1 if np.ndim(result.estimate) == 1 else int(np.shape(result.estimate)[0])
    if spectra is None:
        chosen = list(range(min(k, MOST_PANELS)))
    elif np.ndim(spectra) == 0:
        chosen = [int(spectra)]
    else:
        chosen = [int(s) for s in spectra][:MOST_PANELS]
    for s in chosen:
        if not 0 <= s < max(k, 1):
            raise IndexError(f"spectrum: expected 0 to {k - 1}, got {s}")
    if ax is not None:
        if len(chosen) != 1:
            raise ValueError("ax: one Axes holds one spectrum; leave ax out to draw several side by side")
        from mpl_toolkits.axes_grid1 import make_axes_locatable

        fig = ax.figure
        below = make_axes_locatable(ax).append_axes("bottom", size="35%", pad=0.08, sharex=ax)
        tops, bottoms = [ax], [below]
    else:
        fig, grid = plt.subplots(2, len(chosen), sharex="col", squeeze=False, constrained_layout=True,
                                 figsize=(4.5 + 4.5 * len(chosen), 6), gridspec_kw={"height_ratios": [3, 1]})
        tops, bottoms = list(grid[0]), list(grid[1])
    channels = np.asarray(result.response.channel_energies, dtype=np.float64)
    bins = np.asarray(result.response.bin_energies, dtype=np.float64)
    for panel, s in enumerate(chosen):
        _draw(tops[panel], bottoms[panel], result, s, channels, bins, unit)
        if len(chosen) > 1:
            tops[panel].set_title(printable(names[s]) if names is not None else f"spectrum {s}", fontsize=9)
    fig.suptitle(heading(title, live_time, len(chosen), k), fontsize=10)
    return fig, tops, bottoms


def _draw(top, bottom, result, s, channels, bins, unit):
    counts, refolded = _pick(result.counts, s), _pick(result.refolded, s)
    estimate, std = _pick(result.estimate, s), _pick(result.std, s)
    top.step(channels, counts, where="mid", color="0.55", lw=0.7, label="measured")
    top.plot(channels, refolded, color="tab:blue", lw=1.0, label="refolded")
    top.step(bins, estimate, where="mid", color="tab:red", lw=1.0, label="unfolded")
    positive = np.concatenate([counts[counts > 0], estimate[estimate > 0]])
    floor = max(float(positive.min()), 0.5) if positive.size else 0.5
    if std is not None:
        # The band's lower edge stops at the axis floor: a log axis has no zero.
        kind = f" ({result.uncertainty})" if result.uncertainty else ""
        top.fill_between(bins, np.maximum(estimate - std, floor * 0.5), estimate + std, step="mid",
                         color="tab:red", alpha=0.3, lw=0, label=f"±1σ{kind}")
    if positive.size:
        top.set_yscale("log")
        top.set_ylim(floor * 0.5, float(positive.max()) * 3.0)
    top.set_ylabel("counts per channel / per bin")
    top.legend(loc="upper right", fontsize=8)
    # Pearson residuals: how many standard deviations of Poisson counts the
    # refolded estimate misses each channel by.
    scale = np.sqrt(np.maximum(refolded, 1.0))
    bottom.step(channels, (counts - refolded) / scale, where="mid", color="0.3", lw=0.6)
    bottom.axhline(0.0, color="k", lw=0.6)
    bottom.set_ylabel("(measured − refolded)\n/ √refolded  (σ)")
    bottom.set_xlabel(f"energy ({unit})")
