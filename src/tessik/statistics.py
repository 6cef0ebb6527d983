"""Statistics of a fit of Poisson counts: the Poisson deviance per channel."""

from __future__ import annotations

import numpy as np

__all__ = ["deviance_per_channel"]


def deviance_per_channel(counts, expected) -> np.ndarray:
    """The Poisson deviance per channel, ``(2/m) * sum_i [y_i ln(y_i / e_i) - (y_i - e_i)]``, of each row.

    A channel with y = 0 contributes 2 e; one with y > 0 and e = 0 makes the
    deviance infinite.  The sum runs in NumPy's order, so it agrees with the
    engine's history to rounding, not bit for bit.
    """
    y = np.asarray(counts, dtype=np.float64)
    e = np.asarray(expected, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        term = np.where(y > 0, y * np.log(y / e), 0.0) - (y - e)
    term = np.where((y > 0) & (e <= 0), np.inf, term)
    return 2.0 * term.sum(axis=-1) / y.shape[-1]
