"""Resolution laws: the FWHM of a detector's peaks as a function of energy.

Two forms, the ones detectors are calibrated in and the one the fixed module
uses:
- ``sqrt-quadratic``: FWHM = sqrt(a + b*E + c*E^2), electronic noise (a),
  counting statistics (b) and the terms that grow with energy (c);
- ``k``: FWHM = k*E*sqrt(E), richardson_lucy_cy's law (its definition is
  fixed), whose relative resolution grows with energy.  No real detector
  behaves so; it is kept for that function's sake and offered by no default.

The presets hold *typical* published resolutions of common detectors, not the
resolution of any one user's detector: measure your own (a few lines of a
calibration source) and give it with ``fwhm=(a, b, c)`` where it matters.
Each preset states its anchors and their source in `PRESETS`; the table is
also in docs/detectors.md.  Energies are in keV.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from tessik.gaussian import SIGMA_TO_FWHM


@dataclass(frozen=True)
class ResolutionLaw:
    """A resolution law FWHM(E) (keV).  Build with `ResolutionLaw.quadratic`, `.k_law` or `preset`."""

    kind: str                       # "sqrt-quadratic" or "k"
    coefficients: tuple[float, ...]
    name: str = ""                  # the preset's name, "" for a law given by numbers
    source: str = ""                # where the numbers come from

    @classmethod
    def quadratic(cls, a: float, b: float, c: float, *, name: str = "", source: str = "") -> "ResolutionLaw":
        return cls("sqrt-quadratic", (float(a), float(b), float(c)), name, source)

    @classmethod
    def k_law(cls, k: float) -> "ResolutionLaw":
        k = float(k)
        if not (k > 0 and math.isfinite(k)):
            raise ValueError(f"k must be a finite number > 0, got {k}")
        return cls("k", (k,), "", "richardson_lucy_cy's law")

    def fwhm(self, energy) -> np.ndarray:
        """FWHM (keV) at `energy` (keV), in the order Response.gaussian computes it."""
        e = np.asarray(energy, dtype=np.float64)
        if self.kind == "k":
            (k,) = self.coefficients
            return (np.sqrt(e) * k) * e
        a, b, c = self.coefficients
        return np.sqrt((a + b * e) + (c * e) * e)

    def sigma(self, energy) -> np.ndarray:
        return self.fwhm(energy) / SIGMA_TO_FWHM

    def check(self, energy) -> None:
        """Refuse energies where the law gives no positive, finite width."""
        e = np.asarray(energy, dtype=np.float64)
        with np.errstate(invalid="ignore"):
            width = self.fwhm(e)
        bad = np.flatnonzero(~((width > 0) & np.isfinite(width)))
        if bad.size:
            i = int(bad[0])
            raise ValueError(f"{self.describe()} gives no positive width at energy {e.flat[i]:g} "
                             f"(element {i})")

    def gaussian_arguments(self) -> dict:
        """The keyword of Response.gaussian that builds this law."""
        return {"k": self.coefficients[0]} if self.kind == "k" else {"fwhm": self.coefficients}

    def describe(self) -> str:
        """One line: the law, its numbers, and the preset it comes from."""
        if self.kind == "k":
            text = f"FWHM = k*E*sqrt(E), k={self.coefficients[0]!r}"
        else:
            text = "FWHM = sqrt(a + b*E + c*E^2), a,b,c=" + ",".join(map(repr, self.coefficients))
        if self.name:
            text = f"preset {self.name} (typical, not your detector): " + text
        return text

    def as_metadata(self) -> dict:
        return {"kind": self.kind, "coefficients": list(self.coefficients), "name": self.name,
                "source": self.source}


@dataclass(frozen=True)
class Preset:
    name: str
    detector: str
    anchors: tuple[tuple[float, float], ...]   # (energy keV, FWHM keV)
    source: str
    form: str                                   # which coefficients the anchors fix
    crystal: tuple[str, float, float]           # a typical crystal: material, diameter and length (cm)

    def law(self) -> ResolutionLaw:
        (e1, w1), (e2, w2) = self.anchors
        if self.form == "b,c":
            # FWHM^2 = b*E + c*E^2: counting statistics and a constant relative term.
            c = (w2 * w2 / e2 - w1 * w1 / e1) / (e2 - e1)
            b = w1 * w1 / e1 - c * e1
            return ResolutionLaw.quadratic(0.0, b, c, name=self.name, source=self.source)
        # "a,b": FWHM^2 = a + b*E: electronic noise and Fano statistics (a semiconductor).
        b = (w2 * w2 - w1 * w1) / (e2 - e1)
        a = w1 * w1 - b * e1
        return ResolutionLaw.quadratic(a, b, 0.0, name=self.name, source=self.source)


KNOLL = "G. F. Knoll, Radiation Detection and Measurement, 4th ed. (Wiley, 2010)"


def _scintillator(name: str, detector: str, at_662: float, at_1332: float, typical_of: str,
                  crystal: tuple[str, float, float]) -> Preset:
    """A scintillator's preset from its relative FWHM (FWHM / E) at 662 and
    1332 keV, the first typical of `typical_of` (what and where):
    FWHM^2 = b*E + c*E^2."""
    return Preset(name, detector, ((662.0, at_662 * 662.0), (1332.0, at_1332 * 1332.0)),
                  f"{100 * at_662:.1f} % at 662 keV, typical of {typical_of}; {100 * at_1332:.1f} % at 1332 keV; "
                  "FWHM^2 = b*E + c*E^2", "b,c", crystal)


# Typical values, stated as such: each anchor is a round figure of the kind a
# detector's data sheet quotes, with the reference it is typical of.
PRESETS: dict[str, Preset] = {p.name: p for p in (
    _scintillator("nai-3x3", "3x3 in. NaI(Tl) scintillator with photomultiplier", 0.070, 0.055,
                  f"3x3 in. NaI(Tl) ({KNOLL}, ch. 10)", ("NaI", 7.62, 7.62)),
    _scintillator("nai-2x2", "2x2 in. NaI(Tl) scintillator with photomultiplier", 0.075, 0.059,
                  f"2x2 in. NaI(Tl) ({KNOLL}, ch. 10)", ("NaI", 5.08, 5.08)),
    _scintillator("labr3", "LaBr3(Ce) scintillator", 0.029, 0.022,
                  "LaBr3(Ce) (E. V. D. van Loef et al., Appl. Phys. Lett. 79 (2001) 1573; commercial crystals "
                  "2.6 to 3.2 %)", ("LaBr3", 3.81, 3.81)),
    _scintillator("csi", "CsI(Tl) scintillator", 0.075, 0.059,
                  f"CsI(Tl) read by a photomultiplier ({KNOLL}, ch. 8 and 10)", ("CsI", 2.54, 2.54)),
    Preset("czt", "CdZnTe semiconductor (about 1 cm^3, single-polarity readout)",
           ((122.0, 0.050 * 122.0), (662.0, 0.020 * 662.0)),
           f"2.0 % at 662 keV and 5 % at 122 keV, typical of 1 cm^3 CdZnTe ({KNOLL}, ch. 13); "
           "FWHM^2 = a + b*E", "a,b", ("CZT", 1.0, 1.0)),
    Preset("hpge-coax", "coaxial p-type HPGe",
           ((122.0, 0.90), (1332.0, 1.80)),
           f"0.90 keV at 122 keV and 1.80 keV at 1332 keV, typical data-sheet figures of a coaxial HPGe "
           f"({KNOLL}, ch. 12; measured as IEEE Std 325 prescribes); FWHM^2 = a + b*E", "a,b",
           ("Ge", 6.0, 6.0)),
)}


def preset(name: str) -> ResolutionLaw:
    """The resolution law of the preset `name` (one of `PRESETS`)."""
    try:
        return PRESETS[name].law()
    except KeyError:
        raise ValueError(f"unknown resolution preset {name!r}: expected one of {', '.join(PRESETS)}") from None


def law(value) -> ResolutionLaw:
    """A ResolutionLaw from what a user may pass: a law, a preset name, or (a, b, c)."""
    if isinstance(value, ResolutionLaw):
        return value
    if isinstance(value, str):
        return preset(value)
    try:
        a, b, c = (float(t) for t in value)
    except (TypeError, ValueError):
        raise TypeError(f"resolution: expected a ResolutionLaw, a preset name or (a, b, c), got {value!r}") \
            from None
    return ResolutionLaw.quadratic(a, b, c)
