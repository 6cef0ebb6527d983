"""The channels of a measured spectrum that hold no photon spectrum: below the discriminator, and an overflow.

A multichannel analyser counts nothing below its lower-level discriminator:
its first channels are zero, and the next few rise, cut off by the
discriminator's own spread, to the first maximum of the spectrum.  Many also
add every pulse above the last channel into it.  No response has counts of
this kind: left in, these channels dominate the deviance (a zero channel
where the response's continuum predicts hundreds of counts), and no stopping
rule that reads the deviance is ever met.

`find_threshold` looks at the counts alone.  It is deliberately cautious,
as it runs on every spectrum a command line reads:

- the leading zeros count only where so long a run of zeros is improbable
  (below 1e-6) for Poisson counts at the level of the channels after it, and
  the rise only where it starts below half of the first maximum it reaches;
- both must end within the first `EDGE_FRACTION` of the channels, where
  discriminators sit: a line alone on an empty axis, far from the start, has
  leading zeros and a rising side too, and is none of this;
- the last channel is an overflow only where it stands far above its
  neighbours (`OVERFLOW_SIGMA` standard deviations of their Poisson level,
  and `OVERFLOW_RATIO` times it).

Examples
--------
>>> import numpy as np
>>> from tessik.threshold import find_threshold
>>> counts = np.r_[np.zeros(6), 300.0, 900.0, 1800.0, np.full(400, 2000.0), 90000.0]
>>> found = find_threshold(counts)
>>> found.zeros, found.rise, found.overflow, found.kept
(6, 3, True, slice(9, 409, None))
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

__all__ = ["Threshold", "find_threshold", "EDGE_FRACTION", "SMOOTHING", "ZERO_RUN_PROBABILITY"]

# The discriminator region must end within this fraction of the channels.
EDGE_FRACTION = 0.05
# Channels of the running mean that smooths the counts before the first maximum is sought,
# and the channels after it that it must not be below.
SMOOTHING = 5
LOOKAHEAD = 16
# The first maximum's window holds at least this many counts, and it lies within this fraction
# of the channels (or LOOKAHEAD channels) after the zeros.
MAXIMUM_COUNTS = 25.0
RISE_FRACTION = 0.005
# A leading run of zeros is the discriminator's when Poisson counts at the
# level after it would give so long a run with at most this probability.
ZERO_RUN_PROBABILITY = 1e-6
# The rise counts where it starts below this fraction of the maximum it reaches.
RISE_START = 0.5
# ... and ends at the first channel at this fraction of that maximum.
RISE_END = 0.95
# An overflow channel stands this many Poisson standard deviations above its
# neighbours' level, and this many times it.
OVERFLOW_SIGMA = 10.0
OVERFLOW_RATIO = 4.0
OVERFLOW_NEIGHBOURS = 8


@dataclass(frozen=True)
class Threshold:
    """The channels `find_threshold` found.

    Attributes
    ----------
    channels : int
        The number of channels looked at.
    zeros : int
        Leading zero channels (0 .. zeros-1).
    rise : int
        Channels of the rising edge after them (zeros .. zeros+rise-1).
    overflow : bool
        Whether the last channel is an overflow.
    """

    channels: int
    zeros: int = 0
    rise: int = 0
    overflow: bool = False

    @property
    def first(self) -> int:
        """The first channel that holds the spectrum."""
        return self.zeros + self.rise

    @property
    def kept(self) -> slice:
        """The channels that hold the spectrum."""
        return slice(self.first, self.channels - 1 if self.overflow else self.channels)

    @property
    def found(self) -> bool:
        return self.first > 0 or self.overflow


def _running_mean(values: np.ndarray, width: int) -> np.ndarray:
    # Centred, over the channels that exist at the ends.
    width = min(width, values.size)
    kernel = np.ones(width)
    total = np.convolve(values, kernel, mode="same")
    norm = np.convolve(np.ones(values.size), kernel, mode="same")
    return total / norm


def find_threshold(counts, *, edge_fraction: float = EDGE_FRACTION) -> Threshold:
    """The discriminator region and the overflow channel of a spectrum's counts.

    Parameters
    ----------
    counts : array_like of float, shape (m,) or (k, m)
        The counts per channel; several spectra of the same channels are
        looked at as their sum.
    edge_fraction : float, default EDGE_FRACTION
        The discriminator region must end within this fraction of the channels.

    Returns
    -------
    Threshold
        What was found; nothing (``found`` False) for counts that are not all
        finite and >= 0, whose checks are the caller's.

    Notes
    -----
    The first maximum is the first channel whose running mean over
    `SMOOTHING` channels is not below that of any of the `LOOKAHEAD`
    channels after it, whose window holds `MAXIMUM_COUNTS` counts, within
    `RISE_FRACTION` of the channels after the zeros; the rise ends at the first channel whose counts reach
    `RISE_END` of that mean.  See the
    module's docstring for why each test is as cautious as it is.
    """
    y = np.asarray(counts, dtype=np.float64)
    if y.ndim == 2:
        y = np.sum(y, axis=0)
    y = y.ravel()
    m = y.size
    if m < 3 or not np.all(np.isfinite(y)) or np.any(y < 0.0):
        return Threshold(m)
    edge = int(edge_fraction * m)
    nonzero = np.flatnonzero(y > 0.0)
    if nonzero.size == 0:
        return Threshold(m)
    zeros, rise = int(nonzero[0]), 0
    if 0 < edge and zeros <= edge:
        smooth = _running_mean(y[zeros:], SMOOTHING)
        # The first maximum: the first channel whose running mean is not below that of any of the
        # LOOKAHEAD channels after it (one noisy channel in a sparse start is no maximum).
        ahead = np.lib.stride_tricks.sliding_window_view(np.r_[smooth[1:], np.full(LOOKAHEAD, -np.inf)],
                                                         LOOKAHEAD)[:smooth.size]
        falls = np.flatnonzero(smooth >= np.max(ahead, axis=1))
        # ... whose windows hold counts enough to be a maximum, not a sparse start's noise, within the
        # few channels a discriminator's edge spans.
        within = max(LOOKAHEAD, int(RISE_FRACTION * m))
        falls = falls[(smooth[falls] * SMOOTHING >= MAXIMUM_COUNTS) & (falls <= within)]
        top = int(falls[0]) if falls.size else -1
        if top >= 0 and zeros + top <= edge and y[zeros] < RISE_START * smooth[top]:
            # The running mean reaches a plateau half its width late: the rise
            # ends at the first channel that itself comes near the maximum.
            near = np.flatnonzero(y[zeros:zeros + top + 1] >= RISE_END * smooth[top])
            rise = int(near[0]) if near.size else top
        if zeros:
            # The level after the zeros: the counts at the maximum the rise
            # reaches (a run of zeros before a rise is judged by what follows it).
            level = float(smooth[top] if top >= 0 else np.mean(y[zeros:zeros + LOOKAHEAD]))
            if zeros * level < -math.log(ZERO_RUN_PROBABILITY):
                zeros, rise = 0, 0
    else:
        zeros = 0
    overflow = False
    if m > OVERFLOW_NEIGHBOURS + zeros + rise + 1:
        level = float(np.mean(y[m - 1 - OVERFLOW_NEIGHBOURS:m - 1]))
        last = float(y[-1])
        overflow = last > level + OVERFLOW_SIGMA * math.sqrt(level + 1.0) and last > OVERFLOW_RATIO * level
    return Threshold(m, zeros, rise, overflow)
