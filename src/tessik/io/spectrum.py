"""The measured spectrum as every reader returns it, and the bounds every reader keeps.

A reader returns a `SpectrumFile`: the spectra one file holds, each a
`Spectrum` record with its counts, its energy calibration, its live and real
time, its start time, the detector and the sample it belongs to, and the
file and place it came from.

Energy convention
-----------------
A calibration polynomial E(c) = a + b*c + q*c**2 evaluated at channel number
c is the energy of the *lower edge* of channel c, and E(c + 1) its upper
edge.  The files themselves do not say; SpecUtils (and so InterSpec) take it
this way, and so does tessik, so that the energies read here are the ones
those programs show for the same file.  N42 `EnergyBoundaryValues` give the
edges directly.  `Spectrum.energies(at="edge")` gives the lower edges,
`at="centre"` the midpoints (lower + upper) / 2 of every channel.  The
default everywhere is "edge": it is what the file's own polynomial says at
the channel number, what `--calibration offset,gain` means, and
what SpecUtils reports (docs/formats.md says more).

Energy unit
-----------
Energies are kept in keV.  A file whose calibration says MeV or eV (SPE
`$MCA_CAL`, N42 `EnergyUnits`) has its coefficients or edges converted to
keV as they are read, and its unit then says keV; the resolution presets,
--crystal and --fwhm all take keV.  A unit none of these three is refused
(a FormatError that names it) rather than taken as keV.  A calibration
that names no unit is taken as keV.

Bounds
------
No spectrum of more than MAX_CHANNELS (2**24) channels is read, whether the
file declares it or its run-length compression expands to it, and the
refusal comes before anything of that size is allocated.  Zero runs of
CountedZeroes data may expand a file by at most EXPANSION_PER_BYTE channels
per byte of the file (beyond a first EXPANSION_FREE channels), so that what
a reader holds stays a small multiple of what it read.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from tessik.io.errors import FormatError

__all__ = ["MAX_CHANNELS", "EXPANSION_FREE", "EXPANSION_PER_BYTE", "ENERGY_AT", "Calibration", "Spectrum",
           "SpectrumFile", "from_becquerel"]

MAX_CHANNELS = 2**24
EXPANSION_FREE = 2**20
EXPANSION_PER_BYTE = 64
ENERGY_AT = ("edge", "centre")


# The energy units a calibration may name (in any case), and each one's factor to keV.
ENERGY_UNITS = {"kev": 1.0, "mev": 1000.0, "ev": 1e-3}


def too_many_channels(where: str, what: str, n) -> str:
    """The one message of a spectrum of more than MAX_CHANNELS channels; `n` a number or "N or more"."""
    return f"{where}: {what}{n} channels, more than the {MAX_CHANNELS} (2^24) a spectrum may have"


def check_channels(n: int, where: str, what: str = "") -> None:
    """Refuse a channel count above MAX_CHANNELS; `where` is 'FILE: place', `what` leads the number."""
    if n > MAX_CHANNELS:
        raise _format_error(too_many_channels(where, what, n))


def in_kev(kind: str, coefficients=(), edges=None, unit: str | None = None, where: str = "",
           source_kind: str | None = None, origin: str | None = None) -> "Calibration":
    """A calibration whose coefficients or edges are in `unit` (keV, MeV or eV; None: keV), in keV.

    A unit that is none of those is refused, naming it and `where`.
    `origin` names the file and the place that writes the calibration.
    """
    if unit is None or not unit.strip():
        return Calibration(kind, tuple(coefficients), edges, None, source_kind, origin)
    factor = ENERGY_UNITS.get(unit.strip().lower())
    if factor is None and kind == "none":
        return Calibration(source_kind=source_kind)     # a unit of nothing calibrated
    if factor is None:
        raise _format_error(f"{where}: energy unit {' '.join(unit.split())[:30]!r} is not read "
                            "(only keV, MeV and eV)")
    if factor == 1.0:
        pass
    elif factor > 1.0:
        coefficients = tuple(c * factor for c in coefficients)
        edges = None if edges is None else edges * factor
    else:
        coefficients = tuple(c / 1000.0 for c in coefficients)
        edges = None if edges is None else edges / 1000.0
    return Calibration(kind, tuple(coefficients), edges, "keV", source_kind, origin)


def _format_error(message: str):
    return FormatError(message)


@dataclass(frozen=True, eq=False)
class Calibration:
    """How channel numbers map to energies.

    kind: "polynomial" (coefficients a, b, q, ... of E(c) at lower edges),
    "edges" (the m + 1 channel edges themselves: N42 EnergyBoundaryValues,
    or what SpecUtils computed from any of its kinds), or "none".
    `source_kind` keeps the file's own name of the kind where it differs
    (SpecUtils' "FullRangeFraction", "LowerChannelEdge", ...).
    `origin`, for messages: the file and the place that write it, where
    that is not the spectrum's own place (an SPE file's `$MCA_CAL` line).
    """

    kind: str = "none"
    coefficients: tuple = ()
    edges: np.ndarray | None = None
    unit: str | None = None
    source_kind: str | None = None
    origin: str | None = None

    @property
    def known(self) -> bool:
        return self.kind != "none"

    def lower_edges(self, channels: np.ndarray) -> np.ndarray | None:
        """The m + 1 edges of the channels numbered `channels` (consecutive), or None."""
        channels = np.asarray(channels, dtype=np.float64)
        if self.kind == "edges":
            return np.asarray(self.edges, dtype=np.float64)
        if self.kind != "polynomial":
            return None
        last = channels[-1] + 1.0 if channels.size else 0.0
        return polynomial(np.append(channels, last), self.coefficients)

    def energies(self, channels: np.ndarray, at: str = "edge") -> np.ndarray | None:
        if at not in ENERGY_AT:
            raise ValueError(f"at: expected 'edge' or 'centre', got {at!r}")
        channels = np.asarray(channels, dtype=np.float64)
        if self.kind == "polynomial" and at == "edge":
            return polynomial(channels, self.coefficients)
        edges = self.lower_edges(channels)
        if edges is None:
            return None
        return edges[:-1].copy() if at == "edge" else (edges[:-1] + edges[1:]) / 2.0

    def same_as(self, other: "Calibration") -> bool:
        if self.kind != other.kind or tuple(self.coefficients) != tuple(other.coefficients):
            return False
        if self.kind == "edges":
            return self.edges.shape == other.edges.shape and self.edges.tobytes() == other.edges.tobytes()
        return True

    def describe(self) -> str:
        if self.kind == "none":
            return "no energy calibration"
        unit = f" {self.unit}" if self.unit else ""
        if self.kind == "polynomial":
            return "E = " + " + ".join(
                f"{c!r}" + ("" if i == 0 else "*c" if i == 1 else f"*c^{i}")
                for i, c in enumerate(self.coefficients)) + unit
        text = f"{self.edges.size} channel edges {float(self.edges[0])!r} to {float(self.edges[-1])!r}{unit}"
        if self.source_kind:
            numbers = ",".join(f"{float(c)!r}" for c in self.coefficients)
            text += f" ({self.source_kind}" + (f" {numbers}" if numbers else "") + ")"
        return text


def polynomial(channels: np.ndarray, coefficients) -> np.ndarray:
    """E = a + b*c + q*c**2 + ..., summed in that order, at every channel number c."""
    channels = np.asarray(channels, dtype=np.float64)
    energy = np.full_like(channels, coefficients[0] if coefficients else 0.0)
    power = None
    # A calibration that overflows, or holds inf, gives energies that are not
    # finite: the checks of the energies name the first such channel.
    with np.errstate(over="ignore", invalid="ignore"):
        for i, coefficient in enumerate(coefficients[1:], start=1):
            power = channels if i == 1 else (channels * channels if i == 2 else power * channels)
            energy = energy + coefficient * power
    return energy


@dataclass(frozen=True, eq=False)
class Spectrum:
    """One measured spectrum.

    counts: (m,) float64.  first_channel: the number of the first channel
    (an SPE file's $DATA may start elsewhere than 0).  live_time and
    real_time in seconds, None where the file gives none.  start_time: ISO
    8601 text as far as the file gives it, or None.  detector: the
    detector's name, None for a file of one detector that names none;
    sample: the sample (time slice) number, None where the file has one
    sample.  source and place: the file and where in it the spectrum is.
    `channel_place(j)` names channel j for messages.
    """

    counts: np.ndarray
    calibration: Calibration = field(default_factory=Calibration)
    first_channel: int = 0
    live_time: float | None = None
    real_time: float | None = None
    start_time: str | None = None
    detector: str | None = None
    sample: int | None = None
    title: str | None = None
    source: Path | None = None
    place: str = ""
    places: object = None          # j -> text, or None for "channel j"
    measurement_class: str | None = None
    derived: bool = False
    shape_cal: tuple | None = None

    @property
    def foreground(self) -> bool:
        """Counted (not derived) and of the foreground or of no stated class: what a run takes by default."""
        return not self.derived and self.measurement_class in (None, "Foreground", "NotSpecified")

    @property
    def channels(self) -> np.ndarray:
        return np.arange(self.first_channel, self.first_channel + self.counts.size, dtype=np.float64)

    def energies(self, at: str = "edge") -> np.ndarray | None:
        return self.calibration.energies(self.channels, at)

    def channel_place(self, j: int) -> str:
        if self.places is not None:
            return self.places(j)
        return f"channel {self.first_channel + j}"

    @property
    def label(self) -> str:
        """A short name: detector and sample where there are samples, else the title (an N42 id), else the detector."""
        if self.sample is not None:
            return " ".join(p for p in (self.detector, f"sample {self.sample}") if p)
        return self.title or self.detector or self.place or "spectrum"


@dataclass(eq=False)
class SpectrumFile:
    """The spectra one file holds, in the file's order, and which reader read them."""

    path: Path
    kind: str                    # "spe", "n42", "tka", "specutils", "becquerel"
    spectra: list[Spectrum]
    format: str = ""             # the format as the reader names it ("N42-2006", "CNF", ...)

    @property
    def detectors(self) -> list[str | None]:
        seen = {}
        for s in self.spectra:
            seen.setdefault(s.detector, None)
        return list(seen)

    @property
    def samples(self) -> list[int | None]:
        return sorted({s.sample for s in self.spectra}, key=lambda v: (v is None, v if v is not None else 0))


def _seconds(value) -> float | None:
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) and value > 0.0 else None


def from_becquerel(spectrum, source: str = "becquerel Spectrum") -> Spectrum:
    """A becquerel `Spectrum` (or anything shaped like one) as a Spectrum record.

    Read by name, without importing becquerel: `counts_vals` (or `counts`),
    `livetime`, `realtime`, `start_time`, and the channel edges
    `bin_edges_kev` where it is calibrated (`bin_edges_raw` otherwise gives
    no energies).
    """
    try:
        counts = getattr(spectrum, "counts_vals", None)
        if counts is None:
            counts = getattr(spectrum, "counts", None)
    except Exception as exc:       # becquerel refuses counts of a spectrum that holds rates only
        raise TypeError(f"{source}: gives no counts ({' '.join(str(exc).split())})") from None
    if counts is None:
        raise TypeError(f"{source}: has neither counts_vals nor counts")
    counts = np.array(counts, dtype=np.float64).ravel()
    check_channels(counts.size, source)
    edges = None
    if getattr(spectrum, "is_calibrated", False):
        edges = getattr(spectrum, "bin_edges_kev", None)
    calibration = Calibration()
    if edges is not None:
        edges = np.array(edges, dtype=np.float64).ravel()
        if edges.size != counts.size + 1:
            raise ValueError(f"{source}: {edges.size} bin edges for {counts.size} channels")
        calibration = Calibration("edges", edges=edges, unit="keV", source_kind="becquerel bin_edges_kev")
    start = getattr(spectrum, "start_time", None)
    return Spectrum(counts, calibration, live_time=_seconds(getattr(spectrum, "livetime", None)),
                    real_time=_seconds(getattr(spectrum, "realtime", None)),
                    start_time=None if start is None else str(start.isoformat() if hasattr(start, "isoformat")
                                                               else start),
                    source=None, place=source)
