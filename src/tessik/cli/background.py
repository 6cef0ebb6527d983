"""--background FILE of the command lines: a background measurement, read and checked once, scaled by live times.

The background file holds one spectrum or one per spectrum unfolded, on the
same channels, in any format a spectrum may have; of an N42 file that holds
the foreground too, its background measurement is taken.  Each spectrum's expected
background is the file's counts times the ratio of live times, spectrum /
background, where both give one; a file without a live time (a .npy or a
table) holds the expected counts as they are.  tessik-unfold and the
collection runs (tessik-survey) read it here; they differ only in what they
do where a spectrum has no live time to scale to (`scaled`).
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tessik.cli.common import Failure
from tessik.io.files import BoundedFile
from tessik.io.readers import INSTRUMENT_KINDS, num, read_spectra

# Distinct ratios of live times the note on stderr lists; beyond, their range.
SHOWN_RATIOS = 4
# The most, in channels, by which a background file's own calibration may
# differ from the spectra's: within it a line falls in the same channel.
MOST_SHIFT = 0.5


@dataclass(frozen=True)
class Background:
    """The background file's counts (rows, m), rows 1 or k, and the factor of each of the k spectra."""

    path: Path
    counts: np.ndarray          # (1, m) or (k, m) float64, as in the file
    factors: np.ndarray | None  # (k,) spectrum / background live times, 1.0 where unknown; None: not scaled
    note: str                   # what was scaled, for one line on stderr

    def tell(self, prog: str) -> None:
        print(f"{prog}: background {self.path}: {self.note}", file=sys.stderr)

    def scaled(self) -> np.ndarray:
        """The expected background of every spectrum, (k, m)."""
        k = self.counts.shape[0] if self.factors is None else self.factors.size
        factors = np.ones(k) if self.factors is None else self.factors
        counts = self.counts if self.counts.shape[0] == k else np.broadcast_to(self.counts, (k, self.counts.shape[1]))
        return counts * factors[:, None]


def read_background(path: Path, shape: tuple, live_times, what: str, *, partial: bool = True,
                    energies=None) -> Background:
    """The background file at `path` for k spectra of m channels (`shape`), with their live times.

    `live_times`: k seconds, None (or NaN) where unknown; `what` names the
    spectra in messages ("the spectrum s.spe").  A spectrum without a live
    time, where the file gives one, is left unscaled when `partial`, and
    refused otherwise.  `energies` (m,), the spectra's channel energies where
    known: a background file with a calibration of its own must agree with
    them within half a channel, as it is used channel by channel.
    `Background.tell` says on stderr what was scaled.
    """
    file = BoundedFile(path)
    # An instrument's file that also holds the foreground gives its background measurement.
    bg = read_spectra(file, with_energy=file.kind in INSTRUMENT_KINDS, what="background counts",
                      prefer=("Background",))
    k, m = shape
    if bg.n_channels != m:
        raise Failure(f"{path}: has {bg.n_channels} channels, {what} has {m}")
    shift = _calibration_shift(bg.energy, energies)
    if shift > MOST_SHIFT:
        raise Failure(f"{path}: its energy calibration differs from that of {what} by up to {shift:.3g} "
                      f"channels; a background is used channel by channel, so it must be measured with the "
                      f"same calibration (within {num(MOST_SHIFT)} channel)")
    rows = bg.counts.shape[0]
    if rows not in (1, k):
        raise Failure(f"{path}: holds {rows} background spectra; give one, or one per spectrum ({k})")
    times = [None if t is None or t != t else float(t) for t in live_times]
    background_times = bg.live_time
    scales = []
    for s in range(k):
        spectrum_time = times[s]
        background_time = background_times[0 if rows == 1 else s]
        known = spectrum_time is not None and background_time is not None and background_time > 0
        scales.append(float(spectrum_time) / float(background_time) if known else None)
    given = any(t is not None for t in background_times)
    if given and not partial and None in scales:
        from tessik.dask.tasks import spectra_text  # only collection runs refuse, and they have Dask

        lacking = np.array([s for s in range(k) if times[s] is None], dtype=np.int64)
        if lacking.size:
            whose = f"{what} gives none for spectra {spectra_text(lacking)}"
        else:
            lacking = np.array([s for s, f in enumerate(scales) if f is None], dtype=np.int64)
            whose = f"not for the backgrounds of spectra {spectra_text(lacking)}"
        raise Failure(f"{path}: gives a live time, but {whose}: the background cannot be scaled to them; give "
                      "it as the expected counts of each spectrum, in a file without a live time (a .npy or a "
                      "table)")
    counts = np.asarray(bg.counts, dtype=np.float64)
    shown = sorted({f"{f:.6g}" for f in scales if f is not None}, key=float)
    ratios = ", ".join(shown) if len(shown) <= SHOWN_RATIOS else f"{shown[0]} to {shown[-1]}"
    if not shown:
        lacks = "the background file" if not given else "the spectrum"
        note = f"not scaled: {lacks} gives no live time"
    elif None in scales:
        note = f"scaled by {ratios} where both files give a live time, elsewhere not scaled"
    else:
        note = f"scaled by {ratios} (the ratio of live times, spectrum / background)"
    if shift > 0:
        note += f"; its calibration differs from that of {what} by up to {shift:.3g} channels"
    factors = None if not shown else np.array([1.0 if f is None else f for f in scales])
    return Background(path, counts, factors, note)


def _calibration_shift(background_energies, energies) -> float:
    """The largest difference of two channel-energy axes, in channels of `energies`; 0 where either is unknown."""
    if background_energies is None or energies is None:
        return 0.0
    a = np.asarray(background_energies, dtype=np.float64)
    b = np.asarray(energies, dtype=np.float64)
    if a.shape != b.shape or a.size < 2 or not (np.isfinite(a).all() and np.isfinite(b).all()):
        return 0.0
    width = np.abs(np.gradient(b))
    if not (width > 0).all():
        return 0.0
    return float(np.max(np.abs(a - b) / width))
