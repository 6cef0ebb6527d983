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

$SHAPE_CAL comes from the SPE reader's record (tessik.io.spe): FWHM = A +
B*ch + C*ch^2 in channels as a function of the channel number, the
analyser's convention; it is turned into keV through each channel's own
width E(c+1) - E(c) where the calibration gives the channels' edges, else
through the local gain dE/dch of the energies given.

Channels at their real extent
-----------------------------
Where the channels' extents are known (an instrument's calibration or
--calibration: channel c runs from E(c) to E(c+1)), the Gaussian responses
(--fwhm, --resolution, --shape-cal) put a line at each bin's energy and
give each channel the integral of its Gaussian over the channel's extent,
and --crystal takes the channels at their centres: the response is the
same whether the energies written are the lower edges or the centres, and
a line unfolds at its energy either way.  Energies given as numbers (a
table's, --energies) are points: the Gaussian is sampled there.  -k stays
richardson_lucy_cy's law, sampled, so that its results stay that
function's bit for bit.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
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
    more = {}
    if getattr(data, "channels", None) is not None:
        more["channels"] = np.asarray(data.channels)[keep]
    if getattr(data, "extents", None) is not None:
        more["extents"] = tuple(np.asarray(e)[keep] for e in data.extents)
    return dataclasses.replace(data, energy=np.ascontiguousarray(energy[keep]),
                               counts=np.ascontiguousarray(np.asarray(data.counts)[:, keep]),
                               where=[data.where[j] for j in keep], **more)


def _shape_cal_sigma(spectrum: Path, shape_cal, energy: np.ndarray, channels: np.ndarray | None, extents,
                     place) -> tuple[np.ndarray, str]:
    if shape_cal is None:
        raise Failure(f"{spectrum}: has no $SHAPE_CAL section for --shape-cal; give --fwhm A,B,C or "
                      "--resolution PRESET instead")
    if isinstance(shape_cal, str):       # the reader's message of a section it could not read
        raise Failure(shape_cal)
    a, b, c = shape_cal
    ch = np.arange(energy.size, dtype=np.float64) if channels is None else np.asarray(channels, np.float64)
    width_channels = (a + b * ch) + (c * ch) * ch
    # keV per channel: each channel's own width where its edges are known, else the local slope.
    gain = (extents[1] - extents[0]) if extents is not None else np.gradient(energy, ch)
    fwhm = width_channels * gain
    bad = np.flatnonzero(~((fwhm > 0) & np.isfinite(fwhm)))
    if bad.size:
        j = int(bad[0])
        raise Failure(f"{place(j)}: $SHAPE_CAL gives FWHM {num(width_channels[j])} channels at channel "
                      f"{num(ch[j])} (energy {num(energy[j])}): not a positive width")
    from tessik.response import SIGMA_TO_FWHM

    return fwhm / SIGMA_TO_FWHM, "FWHM = A + B*ch + C*ch^2 channels ($SHAPE_CAL), A,B,C=" + ",".join(map(repr, shape_cal))


_ERF = np.frompyfunc(math.erf, 1, 1)
NSIGMA = 5.0                # each row's window, in standard deviations, as Response.gaussian's


def _normal_cdf(z: np.ndarray) -> np.ndarray:
    return 0.5 * (1.0 + _ERF(z / math.sqrt(2.0)).astype(np.float64))


def integrated_gaussian(energy: np.ndarray, lower: np.ndarray, upper: np.ndarray, sigma: np.ndarray):
    """The response of a line at energy[i] of width sigma[i] on channels running from lower[c] to upper[c].

    Row i holds, for every channel that meets energy[i] ± NSIGMA*sigma[i],
    the Gaussian's integral over the channel, the row normalised to one (a
    line deposits one count, also where the window is cut short at an end
    of the axis), as Response.gaussian normalises its sampled rows.
    """
    from tessik import Response

    n, m = energy.size, lower.size
    offsets = np.zeros(n + 1, dtype=np.int64)
    indices, values = [], []
    for i in range(n):
        e, s = float(energy[i]), float(sigma[i])
        lo = int(np.searchsorted(upper, e - NSIGMA * s, side="right"))
        hi = int(np.searchsorted(lower, e + NSIGMA * s, side="left"))
        row = _normal_cdf((upper[lo:hi] - e) / s) - _normal_cdf((lower[lo:hi] - e) / s) if hi > lo else np.zeros(0)
        keep = np.flatnonzero(row > 0.0)
        if keep.size == 0:      # a line far narrower than its channel: all of it in the channel that holds it
            lo, keep, row = min(int(np.searchsorted(upper, e, side="right")), m - 1), np.zeros(1, np.intp), \
                np.ones(1)
        row = row[keep]
        indices.append((lo + keep).astype(np.int32))
        values.append(row / np.sum(row))
        offsets[i + 1] = offsets[i] + keep.size
    return Response(offsets, np.concatenate(indices) if indices else np.zeros(0, np.int32),
                    np.concatenate(values) if values else np.zeros(0), energy, energy)


def crystal_response(name: str, energy: np.ndarray, spectrum: Path, extents=None) -> Resolution:
    """The analytic model of a preset's typical crystal on the channels, a bin at each channel's energy.

    The channels are taken at their centres (lower + upper) / 2 where their
    extents are known, so that the model's channel edges, halfway between
    the centres, are the channels' own.
    """
    from tessik import Response

    material, diameter, length = PRESETS[name].crystal
    law = preset(name)
    channels = energy if extents is None else (extents[0] + extents[1]) / 2.0
    try:
        response = Response.detector(material, diameter, length, bins=energy, channels=channels, resolution=law)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"{spectrum}: cannot build the response: {one_line(exc, 200)}") from None
    description = (f"crystal {name}: {response.metadata['detector']} (typical, not your detector), "
                   f"{law.describe()}")
    # The response's own efficiency: the estimate counts the photons that reach the crystal.
    return Resolution(response, np.asarray(response.efficiency), description, law)


def resolution_response(args: argparse.Namespace, energy: np.ndarray, spectrum: Path, *,
                        channels: np.ndarray | None = None, place=None, extents=None,
                        shape_cal=None) -> Resolution:
    """The Gaussian response, unit sensitivity and one-line description of the law the options name.

    `energy` holds the channel energies (ascending, > 0), `channels` their
    channel numbers (for --shape-cal; default 0, 1, ...), `extents` the
    (lower, upper) edges of every channel where the calibration gives them
    (None: the energies are points), `shape_cal` the SPE record's
    $SHAPE_CAL, `place(j)` names channel j in messages.
    """
    from tessik import Response

    place = place or (lambda j: f"{spectrum}: channel {j}")
    require(args)
    energy = np.asarray(energy, dtype=np.float64)
    if extents is not None:
        extents = (np.asarray(extents[0], np.float64), np.asarray(extents[1], np.float64))
    if getattr(args, "crystal", None) is not None:
        return crystal_response(args.crystal, energy, spectrum, extents)
    if args.shape_cal:
        sigma, description = _shape_cal_sigma(spectrum, shape_cal, energy, channels, extents, place)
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
        if extents is not None and (law is None or law.kind != "k"):
            sigma = build["sigma"] if law is None else law.sigma(energy)
            response = integrated_gaussian(energy, extents[0], extents[1], np.asarray(sigma, np.float64))
        else:
            response = Response.gaussian(energy, **build)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"{spectrum}: cannot build the response: {one_line(exc, 200)}") from None
    # A Gaussian row sums to one up to rounding: unit sensitivity keeps the
    # result Richardson-Lucy's exactly.
    return Resolution(response, np.ones(energy.size), description, law)
