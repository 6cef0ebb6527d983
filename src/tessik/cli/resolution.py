"""The resolution options every unfolding command line shares.

No law is assumed: a run names its response (--response), its resolution
(--fwhm a,b,c), the SPE file's own FWHM calibration (--shape-cal), a typical
preset (--resolution PRESET), or richardson_lucy_cy's law (-k).  Without one
of them the command line is refused.

Channels at or below 0 keV (the first channels of most analysers, whose
offset is negative) carry no photon energy, and no resolution law has a width
there: they are left out of the unfolding, with a note on standard error
that says which and how --range chooses the channels instead.  A --response
file brings its own channel axis and is taken as it is.

$SHAPE_CAL is read here from the SPE text (the reader does not offer it):
the section gives the number of coefficients and then FWHM = A + B*ch + C*ch^2
in channels as a function of the channel number, the analyser's convention;
it is turned into keV through the local gain dE/dch of the energy axis.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tessik.cli.common import EXIT_USAGE, Failure, coefficients, positive_float
from tessik.detector.resolution import PRESETS, ResolutionLaw, preset
from tessik.io.readers import num, one_line

OPTIONS = "--response NPZ, --crystal PRESET, --fwhm A,B,C, --shape-cal, --resolution PRESET or -k K"


def _preset_name(text: str) -> str:
    if text not in PRESETS:
        raise argparse.ArgumentTypeError(f"unknown preset {text!r}: expected one of {', '.join(PRESETS)}")
    return text


def add_resolution_arguments(parser: argparse.ArgumentParser, *, response: bool = True) -> None:
    """Add the mutually exclusive resolution options (and --response unless `response` is False)."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--fwhm", type=coefficients((3,), "a,b,c"), metavar="A,B,C",
                       help="Gaussian resolution FWHM = sqrt(a + b*E + c*E^2), E and FWHM in the unit of the "
                            "energies")
    group.add_argument("--shape-cal", action="store_true",
                       help="the SPE file's own FWHM calibration ($SHAPE_CAL, FWHM = A + B*ch + C*ch^2 in "
                            "channels)")
    group.add_argument("--resolution", type=_preset_name, metavar="PRESET",
                       help="a typical published resolution, not your detector's: "
                            + ", ".join(PRESETS) + " (energies in keV; see docs/detectors.md)")
    group.add_argument("--crystal", type=_preset_name, metavar="PRESET",
                       help="the analytic response of the preset's typical crystal (photopeak, Compton continuum, "
                            "escapes) with its resolution, for a parallel beam on the front face: the estimate "
                            "counts photons reaching the crystal (see docs/detectors.md)")
    group.add_argument("-k", "--k", type=positive_float, metavar="K",
                       help="FWHM = k*E*sqrt(E), richardson_lucy_cy's law; its relative resolution grows with "
                            "energy, unlike any real detector's")
    if response:
        group.add_argument("--response", type=Path, metavar="NPZ",
                           help="the response from tessik-response or Response.save, instead of a Gaussian")


@dataclass(frozen=True)
class Resolution:
    response: object            # tessik.Response on the channel energies
    sensitivity: np.ndarray     # per bin
    description: str            # one line for the output's header
    law: ResolutionLaw | None   # None for $SHAPE_CAL, a width per channel


def chosen(args: argparse.Namespace) -> bool:
    """True when the command line names a resolution law (not a response file)."""
    return any(getattr(args, name, None) not in (None, False)
               for name in ("fwhm", "shape_cal", "resolution", "crystal", "k"))


def require(args: argparse.Namespace) -> None:
    """Refuse a command line that names neither a response nor a resolution."""
    if getattr(args, "response", None) is None and not chosen(args):
        raise Failure(f"no resolution given: name one with {OPTIONS} (see docs/detectors.md for the presets; "
                      "-k is richardson_lucy_cy's law, not a detector's)", EXIT_USAGE)


def leave_out_nonpositive(data, prog: str):
    """`data` (with .energy, .counts (k, m), .where) without its channels at or below 0, said on stderr."""
    energy = np.asarray(data.energy)
    drop = np.flatnonzero(energy <= 0.0)          # NaN stays, for the checks to name
    if drop.size == 0:
        return data
    keep = np.flatnonzero(~(energy <= 0.0))
    first, last = data.where[drop[0]], data.where[drop[-1]]
    if drop.size == 1:
        span = f"{first}, energy {num(energy[drop[0]])}"
    else:
        span = f"{first} to {last}, energies {num(energy[drop[0]])} to {num(energy[drop[-1]])}"
    print(f"{prog}: note: left out {drop.size} channel{'s' if drop.size != 1 else ''} at or below 0 "
          f"({span}): no resolution law has a width there; --range EMIN:EMAX chooses the channels to unfold",
          file=sys.stderr)
    return dataclasses.replace(data, energy=np.ascontiguousarray(energy[keep]),
                               counts=np.ascontiguousarray(np.asarray(data.counts)[:, keep]),
                               where=[data.where[j] for j in keep])


def shape_calibration(path: Path) -> tuple[float, ...] | None:
    """The coefficients of an SPE file's $SHAPE_CAL section, or None when it has none."""
    try:
        text = Path(path).read_bytes().decode("latin-1")
    except OSError as exc:
        raise Failure(f"{path}: cannot read: {one_line(exc.strerror or exc)}") from None
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip().upper() != "$SHAPE_CAL:":
            continue
        body = []
        for later in lines[i + 1:]:
            if later.strip().startswith("$"):
                break
            body += later.split()
        try:
            n = int(body[0])
            values = tuple(float(t) for t in body[1:1 + n])
        except (IndexError, ValueError):
            n, values = 0, ()
        if not 1 <= n <= 3 or len(values) != n or not all(np.isfinite(values)):
            raise Failure(f"{path}: line {i + 1}: $SHAPE_CAL: expected the number of coefficients (1 to 3), "
                          f"then that many finite numbers, got {' '.join(body[:5]) or 'nothing'}")
        return values + (0.0,) * (3 - n)
    return None


def _shape_cal_sigma(path: Path, energy: np.ndarray, channels: np.ndarray | None, place) -> tuple[np.ndarray, str]:
    abc = shape_calibration(path)
    if abc is None:
        raise Failure(f"{path}: has no $SHAPE_CAL section for --shape-cal; give --fwhm A,B,C or "
                      "--resolution PRESET instead")
    a, b, c = abc
    if channels is None:
        # The channels kept (after --range and the channels at or below 0)
        # are found again on the file's own calibrated axis.
        from tessik.io.readers import FormatError, read_spectra

        try:
            whole = read_spectra(Path(path), with_energy=True)
        except FormatError as exc:
            raise Failure(str(exc)) from None
        if whole.energy is None:
            raise Failure(f"{path}: --shape-cal needs the file's own energy calibration")
        channels = np.interp(energy, whole.energy, np.asarray(whole.channels, np.float64))
    ch = np.asarray(channels, np.float64)
    width_channels = (a + b * ch) + (c * ch) * ch
    gain = np.gradient(energy, ch)
    fwhm = width_channels * gain
    bad = np.flatnonzero(~((fwhm > 0) & np.isfinite(fwhm)))
    if bad.size:
        j = int(bad[0])
        raise Failure(f"{place(j)}: $SHAPE_CAL gives FWHM {num(width_channels[j])} channels at channel "
                      f"{num(ch[j])} (energy {num(energy[j])}): not a positive width")
    from tessik.response import SIGMA_TO_FWHM

    return fwhm / SIGMA_TO_FWHM, "FWHM = A + B*ch + C*ch^2 channels ($SHAPE_CAL), A,B,C=" + ",".join(map(repr, abc))


def crystal_response(name: str, energy: np.ndarray, spectrum: Path) -> Resolution:
    """The analytic model of a preset's typical crystal on the channels, bins at the channels."""
    from tessik import Response

    material, diameter, length = PRESETS[name].crystal
    law = preset(name)
    try:
        response = Response.detector(material, diameter, length, bins=energy, channels=energy, resolution=law)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"{spectrum}: cannot build the response: {one_line(exc, 200)}") from None
    description = (f"crystal {name}: {response.metadata['detector']} (typical, not your detector), "
                   f"{law.describe()}")
    # The response's own efficiency: the estimate counts the photons that reach the crystal.
    return Resolution(response, np.asarray(response.efficiency), description, law)


def resolution_response(args: argparse.Namespace, energy: np.ndarray, spectrum: Path, *,
                        channels: np.ndarray | None = None, place=None) -> Resolution:
    """The Gaussian response, unit sensitivity and one-line description of the law the options name.

    `energy` holds the channel energies (ascending, > 0), `channels` their
    channel numbers (for --shape-cal; default 0, 1, ...), `place(j)` names
    channel j in messages.
    """
    from tessik import Response

    place = place or (lambda j: f"{spectrum}: channel {j}")
    require(args)
    energy = np.asarray(energy, dtype=np.float64)
    if getattr(args, "crystal", None) is not None:
        return crystal_response(args.crystal, energy, spectrum)
    if args.shape_cal:
        sigma, description = _shape_cal_sigma(spectrum, energy, channels, place)
        law = None
        build = dict(sigma=sigma)
    else:
        if args.resolution is not None:
            law = preset(args.resolution)
        elif args.k is not None:
            law = ResolutionLaw.k_law(args.k)
        else:
            law = ResolutionLaw.quadratic(*args.fwhm)
            a, b, c = law.coefficients
            square = (a + b * energy) + (c * energy) * energy
            bad = np.flatnonzero(~(np.isfinite(square) & (square > 0.0)))
            if bad.size:
                j = int(bad[0])
                raise Failure(f"{place(j)}: FWHM^2 = a + b*E + c*E^2 = {num(square[j])} at energy "
                              f"{num(energy[j])} is not positive (--fwhm {a!r},{b!r},{c!r})")
        description = law.describe()
        build = law.gaussian_arguments()
    try:
        response = Response.gaussian(energy, **build)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"{spectrum}: cannot build the response: {one_line(exc, 200)}") from None
    # A Gaussian row sums to one up to rounding: unit sensitivity keeps the
    # result Richardson-Lucy's exactly.
    return Resolution(response, np.ones(energy.size), description, law)
