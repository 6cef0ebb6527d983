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

from tessik.cli.common import EXIT_USAGE, Building, Failure, coefficients, positive_float, show_progress
from tessik.detector.resolution import PRESETS, ResolutionLaw, preset
from tessik.gaussian import SIGMA_TO_FWHM, edges_from_centres
from tessik.io.readers import one_line

OPTIONS = "--response NPZ, --crystal PRESET, --fwhm A,B,C, --shape-cal, --resolution PRESET or -k K"


def _preset_name(text: str) -> str:
    if text not in PRESETS:
        raise argparse.ArgumentTypeError(f"unknown preset {text!r}: expected one of {', '.join(PRESETS)}")
    return text


def add_resolution_arguments(parser: argparse.ArgumentParser, *, response: bool = True, shape_cal: bool = True,
                             crystal: bool = True) -> None:
    """Add the mutually exclusive resolution options: --response unless `response` is False, --shape-cal
    (an SPE file's own) and --crystal unless they are False, for the commands that take them."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--fwhm", type=coefficients((3,), "a,b,c"), metavar="A,B,C",
                       help="Gaussian resolution FWHM = sqrt(a + b*E + c*E^2), E and FWHM in the unit of the "
                            "energies")
    if shape_cal:
        group.add_argument("--shape-cal", action="store_true",
                           help="the SPE file's own FWHM calibration ($SHAPE_CAL, FWHM = A + B*ch + C*ch^2 in "
                                "channels)")
    group.add_argument("--resolution", type=_preset_name, metavar="PRESET",
                       help="a typical published resolution, not your detector's: "
                            + ", ".join(PRESETS) + " (energies in keV; see docs/detectors.md)")
    if crystal:
        group.add_argument("--crystal", type=_preset_name, metavar="PRESET",
                           help="the analytic response of the preset's typical crystal (photopeak, Compton "
                                "continuum, escapes) with its resolution, for a parallel beam on the front face: "
                                "the estimate counts photons reaching the crystal (see docs/detectors.md)")
    group.add_argument("-k", "--k", type=positive_float, metavar="K",
                       help="FWHM = k*E*sqrt(E), richardson_lucy_cy's law; its relative resolution grows with "
                            "energy, unlike any real detector's")
    if response:
        group.add_argument("--response", type=Path, metavar="NPZ",
                           help="the response from tessik-response or Response.save, instead of a Gaussian")


BIN_OPTIONS = "--bins N or --bin-width KEV"
# A law whose FWHM at the channels' median energy is below this fraction of
# the energy is a fine one (HPGe: 0.1 to 0.3 %; CdZnTe 2 %, LaBr3 3 %, NaI 7 %):
# its channels are far narrower than its lines, and an estimate of one bin a
# channel is a field of one-channel spikes that no plot reads.
FINE_RESOLUTION = 0.01
# The width of the default bins of a fine law, in FWHM at their energy: three
# bins a line, which keeps two lines a FWHM apart apart.
BIN_FWHM = 1.0 / 3.0
BINS_MAX = 1_000_000


def bin_count(text: str):
    if text.strip() == "channels":
        return "channels"
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 2 <= value <= BINS_MAX:
        raise argparse.ArgumentTypeError(f"expected 'channels' or a whole number from 2 to {BINS_MAX}, "
                                         f"got {text!r}")
    return value


def add_bin_arguments(parser: argparse.ArgumentParser) -> None:
    """--bins and --bin-width: the estimate's bins, for every resolution law the options name."""
    group = parser.add_argument_group("bins of the estimate (with a resolution law)")
    choice = group.add_mutually_exclusive_group()
    choice.add_argument("--bins", type=bin_count, metavar="N",
                        help="N bins over the channels' energies, each as wide as the same fraction of the "
                             "law's FWHM at its energy; 'channels' for one bin per channel (default: bins of "
                             "a third of the FWHM, never narrower than a channel, for a law finer than "
                             "1 %% FWHM such as HPGe's, else one bin per channel; -k keeps a bin per channel, "
                             "as richardson_lucy_cy does)")
    choice.add_argument("--bin-width", type=positive_float, metavar="KEV",
                        help="bins of this width, in the unit of the energies")


def _resolution_axis(energy: np.ndarray, fwhm: np.ndarray) -> np.ndarray:
    """u(E) at the channels: the number of FWHM from the first channel, the trapezoid of 1/FWHM."""
    step = np.diff(energy) * 0.5 * (1.0 / fwhm[:-1] + 1.0 / fwhm[1:])
    return np.concatenate([[0.0], np.cumsum(step)])


def estimate_bins(args: argparse.Namespace, energy: np.ndarray, fwhm) -> tuple[np.ndarray | None, str]:
    """The energies of the estimate's bins, None for one bin per channel, and the words of the header.

    `fwhm(E)` is the law's FWHM at energies E.  The bins' edges are equally
    spaced in u(E) (see `_resolution_axis`) for --bins and the default, in E
    for --bin-width; each bin's energy is the middle of its edges.
    """
    count, width = getattr(args, "bins", None), getattr(args, "bin_width", None)
    if count == "channels":
        return None, ""
    lo, hi = float(energy[0]), float(energy[-1])
    if width is not None:
        n = int(math.ceil((hi - lo) / width))
        if n > BINS_MAX:
            raise Failure(f"argument --bin-width: {shown(width)} gives {n} bins over {shown(lo)} to {shown(hi)}, "
                          f"more than {BINS_MAX}", EXIT_USAGE)
        edges = lo + width * np.arange(max(n, 1) + 1)
        return 0.5 * (edges[:-1] + edges[1:]), f"{max(n, 1)} bins of {shown(width)}"
    widths = np.asarray(fwhm(energy), dtype=np.float64)
    if count is None:
        middle = float(np.median(energy))
        if getattr(args, "k", None) is not None:
            return None, ""
        if not float(np.asarray(fwhm(np.array([middle])))[0]) < FINE_RESOLUTION * middle:
            return None, ""
        # Never narrower than a channel: a bin the channels cannot tell apart from its neighbour.
        gain = np.gradient(energy)
        widths = np.maximum(widths, gain / BIN_FWHM)
        u = _resolution_axis(energy, widths)
        n = max(int(round(u[-1] / BIN_FWHM)), 1)
        if n >= energy.size:
            return None, ""
        said = f"{n} bins of about FWHM/3"
    else:
        u = _resolution_axis(energy, widths)
        n = count
        said = f"{n} bins following the FWHM"
    edges = np.interp(np.linspace(0.0, u[-1], n + 1), u, energy)
    return 0.5 * (edges[:-1] + edges[1:]), said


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
    given = "--bins" if getattr(args, "bins", None) is not None else (
        "--bin-width" if getattr(args, "bin_width", None) is not None else None)
    if given and getattr(args, "response", None) is not None:
        raise Failure(f"{given}: goes with a resolution law; the response {args.response} has bins of its own",
                      EXIT_USAGE)


def shown(value, digits: int = 6) -> str:
    """A float in a message, to the digits that mean something: 2015.65, not 2015.6470000000002
    (and 0.0, -2.4 as Python writes them)."""
    return repr(float(f"{float(value):.{digits}g}"))


def keep_channels(data, keep: np.ndarray):
    """`data` (with .energy, .counts (k, m), .where, and .channels, .extents, .background where it has
    them) on the channels `keep` alone."""
    more = {}
    if getattr(data, "channels", None) is not None:
        more["channels"] = np.asarray(data.channels)[keep]
    if getattr(data, "extents", None) is not None:
        more["extents"] = tuple(np.asarray(e)[keep] for e in data.extents)
    if getattr(data, "background", None) is not None:
        more["background"] = np.ascontiguousarray(np.asarray(data.background)[..., keep])
    return dataclasses.replace(data, energy=np.ascontiguousarray(np.asarray(data.energy)[keep]),
                               counts=np.ascontiguousarray(np.asarray(data.counts)[:, keep]),
                               where=[data.where[j] for j in keep], **more)


def _span(data, first: int, last: int) -> str:
    energy = np.asarray(data.energy)
    if first == last:
        return f"{data.where[first]}, energy {shown(energy[first])}"
    return f"{data.where[first]} to {data.where[last]}, energies {shown(energy[first])} to {shown(energy[last])}"


def leave_out_nonpositive(data, prog: str):
    """`data` (with .energy, .counts (k, m), .where) without its channels at or below 0, said on stderr."""
    energy = np.asarray(data.energy)
    drop = np.flatnonzero(energy <= 0.0)          # NaN stays, for the checks to name
    if drop.size == 0:
        return data
    keep = np.flatnonzero(~(energy <= 0.0))
    nonpositive_note(prog, _span(data, drop[0], drop[-1]), drop.size)
    return keep_channels(data, keep)


def nonpositive_note(prog: str, span: str, count: int, choose: str = "--range EMIN:EMAX chooses the channels "
                                                                       "to unfold") -> None:
    """The note of the channels at or below 0 that are left out, in the same words for every command."""
    print(f"{prog}: note: left out {count} channel{'s' if count != 1 else ''} at or below 0 ({span}): no "
          f"resolution law has a width there; {choose}", file=sys.stderr)


def leave_out_threshold(data, prog: str):
    """`data` without the channels below its discriminator and its overflow channel
    (tessik.threshold.find_threshold of its counts), in one note on stderr."""
    from tessik.threshold import find_threshold

    found = find_threshold(data.counts)
    if not found.found:
        return data
    counts = np.sum(np.asarray(data.counts), axis=0)
    parts = []
    if found.first:
        rise = f" and a rise of {found.rise} to the spectrum's first maximum" if found.rise else ""
        zeros = f"{found.zeros} zero channel{'s' if found.zeros != 1 else ''}" if found.zeros else ""
        what = (zeros + rise) if zeros else f"a rise of {found.rise} to the spectrum's first maximum"
        parts.append(f"{found.first} channel{'s' if found.first != 1 else ''} below the discriminator "
                     f"({_span(data, 0, found.first - 1)}: {what})")
    if found.overflow:
        m = counts.size
        level = float(np.mean(counts[max(found.first, m - 9):m - 1]))
        parts.append(f"the overflow channel ({_span(data, m - 1, m - 1)}: {shown(counts[-1])} counts where "
                     f"its neighbours hold about {shown(level, 3)})")
    print(f"{prog}: note: left out " + " and ".join(parts) + "; --range EMIN:EMAX chooses the channels to "
          "unfold, --keep-threshold keeps them", file=sys.stderr)
    return keep_channels(data, np.arange(data.energy.size)[found.kept])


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
        raise Failure(f"{place(j)}: $SHAPE_CAL gives FWHM {shown(width_channels[j])} channels at channel "
                      f"{shown(ch[j])} (energy {shown(energy[j])}): not a positive width")
    return fwhm / SIGMA_TO_FWHM, "FWHM = A + B*ch + C*ch^2 channels ($SHAPE_CAL), A,B,C=" + ",".join(map(repr, shape_cal))


def crystal_response(name: str, energy: np.ndarray, spectrum: Path, extents=None, *,
                     progress: Building | None = None, bins: np.ndarray | None = None, distance=None) -> Resolution:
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
        with progress or Building(False, "", ""):
            response = Response.detector(material, diameter, length, bins=energy if bins is None else bins,
                                         channels=channels, resolution=law, distance=distance)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        text = one_line(exc, 300)
        # The model's bound speaks of its keyword; here the bins are options.
        cut = text.find(": give fewer bins")
        if cut >= 0:
            text = text[:cut] + f": give fewer bins ({BIN_OPTIONS}) or fewer channels (--range EMIN:EMAX)"
        raise Failure(f"{spectrum}: cannot build the response: {text}") from None
    description = (f"crystal {name}: {response.metadata['detector']} (typical, not your detector), "
                   f"{law.describe()}")
    # The response's own efficiency: the estimate counts the photons that reach the crystal.
    return Resolution(response, np.asarray(response.efficiency), description, law)


# The lowest top of a channel axis in keV for a detector's law: a gamma-ray
# spectrum reaches beyond 20 keV (the K X-rays of iodine and caesium are at 28
# to 36 keV), and an axis that ends below is in another unit (MeV, eV/1000).
KEV_AXIS_MIN = 20.0


def energy_source(args: argparse.Namespace, spectrum) -> str:
    """The option or file that gave the channels' energies, as a message names it."""
    calibration = getattr(args, "calibration", None)
    if calibration is not None:
        return "--calibration " + ",".join(shown(c) for c in calibration)
    if getattr(args, "energies", None) is not None:
        return f"--energies {args.energies}"
    return f"the calibration of {spectrum}"


def check_kev(args: argparse.Namespace, energy: np.ndarray, spectrum) -> None:
    """Refuse channels whose energies cannot be keV where the law the options name is in keV (a preset
    or its crystal): a MeV calibration would unfold 0.002 to 2 'keV' without a word.  -k and --fwhm
    are in the unit of the energies."""
    name = getattr(args, "resolution", None) or getattr(args, "crystal", None)
    law = f"the {name} preset's law"
    finite = energy[np.isfinite(energy)]
    if name is None or finite.size == 0 or np.max(finite) >= KEV_AXIS_MIN:
        return
    raise Failure(f"{energy_source(args, spectrum)}: the channels' energies reach only {shown(np.max(finite))} "
                  f"({shown(np.min(finite))} to {shown(np.max(finite))}), where {law} is in keV: give the "
                  f"energies in keV (a calibration in MeV is 1000 times too small)", EXIT_USAGE)


def resolution_response(args: argparse.Namespace, energy: np.ndarray, spectrum: Path, *,
                        channels: np.ndarray | None = None, place=None, extents=None,
                        shape_cal=None, prog: str = "tessik") -> Resolution:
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
    check_kev(args, energy, spectrum)
    if extents is not None:
        extents = (np.asarray(extents[0], np.float64), np.asarray(extents[1], np.float64))
    if getattr(args, "crystal", None) is not None:
        crystal_law = preset(args.crystal)
        bins, said = estimate_bins(args, energy, crystal_law.fwhm)
        n = energy.size if bins is None else bins.size
        what = f"the {args.crystal} crystal's response ({n} bins x {energy.size} channels)"
        made = crystal_response(args.crystal, energy, spectrum, extents,
                                progress=Building(show_progress(args), prog, what), bins=bins,
                                distance=getattr(args, "distance", None))
        return made if not said else dataclasses.replace(made, description=f"{made.description}, {said}")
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
                raise Failure(f"{place(j)}: FWHM^2 = a + b*E + c*E^2 = {shown(square[j])} at energy "
                              f"{shown(energy[j])} is not positive (--fwhm {a!r},{b!r},{c!r})")
        description = law.describe()
        build = law.gaussian_arguments()
    if law is None:
        bins, said = estimate_bins(args, energy, lambda e: np.interp(e, energy, build["sigma"]) * SIGMA_TO_FWHM)
    else:
        bins, said = estimate_bins(args, energy, law.fwhm)
    if bins is not None:
        sigma = np.interp(bins, energy, build["sigma"]) if law is None else law.sigma(bins)
        edges = extents if extents is not None else edges_from_centres(energy)
        try:
            response = Response.gaussian(bins, sigma=np.asarray(sigma, np.float64), edges=edges, channels=energy)
        except (ValueError, TypeError, OverflowError, MemoryError) as exc:
            raise Failure(f"{spectrum}: cannot build the response: {one_line(exc, 200)}") from None
        return Resolution(response, np.ones(bins.size), f"{description}, {said}", law)
    try:
        if extents is not None and (law is None or law.kind != "k"):
            sigma = build["sigma"] if law is None else law.sigma(energy)
            response = Response.gaussian(energy, sigma=np.asarray(sigma, np.float64), edges=extents)
        else:
            response = Response.gaussian(energy, **build)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"{spectrum}: cannot build the response: {one_line(exc, 200)}") from None
    # A Gaussian row sums to one up to rounding: unit sensitivity keeps the
    # result Richardson-Lucy's exactly.
    return Resolution(response, np.ones(energy.size), description, law)
