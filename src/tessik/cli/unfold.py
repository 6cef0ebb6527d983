"""tessik-unfold: ML-EM unfolding of measured spectra read from files.

The spectra come as a table (an energy column and one or more count
columns), as counts only with the energies from a calibration or a file, as
.npy arrays, or as IAEA SPE or ANSI N42.42 files.  The response is Gaussian (FWHM = k*E*sqrt(E)
or FWHM = sqrt(a + b*E + c*E^2)) on the measured energies, or read from an
.npz file that tessik-response (or Response.save) wrote.  The result is
written as CSV, to standard output unless --output names a file; --plot
also draws it.

Every problem with the command line or the files ends the run with one
line on standard error and a non-zero exit status; the input files are
only ever read, and outputs are replaced whole or not at all.
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tessik.cli import collection, dataset, selection
from tessik.cli import lines as line_options
from tessik.cli.background import read_background
from tessik.cli.common import (
    EXIT_OK,
    EXIT_USAGE,
    Failure,
    Parser,
    add_error_options,
    add_pass_options,
    add_run_options,
    check_outputs,
    check_writable,
    coefficients,
    energy_range,
    first_not_finite,
    guarded,
    options_from,
    response_error,
    show_progress,
    stop_rule,
    stop_text,
    version,
    with_notes,
    write_files,
)
from tessik.cli.resolution import (
    add_bin_arguments,
    add_resolution_arguments,
    check_kev,
    leave_out_nonpositive,
    leave_out_threshold,
    require,
    resolution_response,
    shown,
)
from tessik.io.readers import FormatError, num, one_line, read_spectra, read_vector
from tessik.io.spectrum import Calibration
from tessik.options import energies_agree

PROG = "tessik-unfold"
# Without -n or --stop, tessik-unfold chooses the passes of each spectrum by
# the hold-out (seeded, so a file gives the same passes every run): of the
# rules in the docs' table it alone came near the best pass for the lines on
# every test problem, NaI and HPGe-like, at 1e4 and 1e7 counts, where a fixed
# number of passes suits one resolution and count level only (30 passes were
# 25x the best MSE on the HPGe-like problem at 1e7 counts).  -n N alone runs N
# passes.
DEFAULT_CAP = 1000          # the most passes when a stopping rule decides


# ---------------------------------------------------------------- command line


DESCRIPTION = """\
Unfold measured spectra: ML-EM (Richardson-Lucy for a Gaussian resolution)
with a detector response, optional stopping rules and uncertainties."""

EPILOG = f"""\
examples:
  {PROG} spectrum.csv --resolution nai-3x3 -o unfolded.csv --plot unfolded.png
  {PROG} run7.spe --fwhm 1.2,0.003,0 --stop deviance:1 --errors bootstrap:200
  {PROG} spectrum.csv --response r.npz --stop deviance:1 --errors bootstrap:200 -o u.csv
  {PROG} spectra.npy --calibration 0.5,0.732 --response r.npz --threads 8

input:
  A text table (CSV, TSV or spaces; an optional header line of names; '#'
  starts a comment) of an energy column and one or more count columns, or a
  .npy file of shape N x (1 + k) with the energies first.  With --energies
  or --calibration every column holds counts (a .npy of shape (m,) or
  (k, m), one spectrum per row).  An IAEA SPE file (.spe) brings its own
  calibration ($MCA_CAL or $ENER_FIT), an ANSI N42.42 file (.n42) its
  spectra and their EnergyCalibration.  Energies must be ascending (and
  positive for -k), counts finite and not negative.  A resolution is never
  assumed: name one (--crystal, --fwhm, --shape-cal, --resolution, -k) or a
  --response; channels at or below 0 keV are then left out, with a note,
  and so are the channels below the analyser's discriminator (its leading
  zeros and the rise to the first maximum) and an overflow last channel,
  found in the counts (--range or --keep-threshold choose otherwise).

bins:
  A law finer than 1 % FWHM (HPGe) gets bins of a third of its FWHM, never
  narrower than a channel; other laws a bin per channel.  --bins N,
  --bins channels and --bin-width KEV choose them.

passes:
  Every pass sharpens the estimate and makes it noisier: the first passes
  recover the peaks, later ones fit the noise of the counts.  Without -n
  or --stop the passes of each spectrum are chosen by --stop holdout (at
  most {DEFAULT_CAP}): of the rules measured in the docs it came closest to
  the best pass for the lines on every test problem, NaI and HPGe-like, at
  1e4 and 1e7 counts, and it needs no noise model.  -n N alone runs N passes
  (a few tens suit the continuum of a scintillator spectrum); with --stop,
  -n is the most that may run (default {DEFAULT_CAP}).
  holdout[:P[,SPLITS[,SEED]]] unfolds SPLITS binomial parts
  of fraction P of the counts (default 0.8, 5, seed 0) and takes the pass
  that best predicts the counts held out; it costs SPLITS + 1 unfoldings.
  deviance:D stops once the Poisson deviance per channel of the refolded
  estimate is at most D; discrepancy:TAU once the deviance is at most TAU
  times its expectation under Poisson noise; both stop within the first
  passes on sparse spectra (warned).  tolerance:T stops once no bin changes
  by more than T relative to the largest bin in one pass.  With several,
  the first one reached stops.

smoothing:
  --smoothing LAMBDA adds x[j] += LAMBDA*((x[j-1] - 2x[j]) + x[j+1]) after
  every pass.  Safe range 0 <= LAMBDA <= 0.5 (beyond, bins can turn
  negative); its effect grows with LAMBDA x passes, and it broadens lines.

collections:
  A spectrum argument that names a collection (FILE.h5:/dataset, a Zarr
  store, DIR:/path in one) is unfolded chunk by chunk with Dask as
  tessik-survey does it, with its options (see tessik-survey --help).

output:
  CSV: the header row of names, one '#' line of settings, then the rows,
  every number written so that it reads back to the same double
  (numpy.genfromtxt(names=True, delimiter=',') and
  pandas.read_csv(comment='#') read it).  One spectrum: energy,measured,unfolded, and std
  (one standard deviation of each bin) with --errors.  Several spectra:
  energy, then per spectrum NAME,NAME_unfolded(,NAME_std), in the input's
  order with its column names.  When the response's bins are not the
  measured channels the rows are the bins: energy,unfolded(,std).  A name
  ending in .nc or .h5 writes an xarray dataset instead (NetCDF/HDF5: the
  estimate, std, counts and refolded means, every setting and the file's
  metadata as attributes; the xarray extra).

lines and activities:
  --lines 662,1173,1332 fits these lines by likelihood (tessik.lines) and
  --nuclides Cs-137,Co-60 the lines of these nuclides, then gives each
  nuclide's activity (Bq, stat and syst std, chi2 of its lines); the table
  goes to standard output (the unfolded spectrum then only to --output),
  and to --lines-output as CSV or JSON. A line outside the response or
  below its detection limit is reported so, with Currie's limit L_D.
  Activities need a response per emitted photon (--crystal with
  --distance, or --response); true-coincidence summing is not modelled.

exit status:
  0 done, 1 a file is missing, unreadable, unwritable or holds unusable data
  (or the result would hold NaN or infinity), 2 the command line is wrong
  (also when --output or --plot names an input, by any path or link)."""


def add_input_options(parser: Parser) -> None:
    parser.add_argument("spectrum", type=Path, help="measured spectra: .csv/.tsv/.txt, .npy, .spe or .n42")
    group = parser.add_argument_group("input")
    axis = group.add_mutually_exclusive_group()
    axis.add_argument("--energies", type=Path, metavar="FILE",
                      help="energies of the channels (one column, or a .npy of shape (m,)); "
                           "the spectrum file then holds counts only")
    axis.add_argument("--calibration", type=coefficients((2, 3), "offset,gain[,quadratic]"),
                      metavar="OFFSET,GAIN", help="E = offset + gain*channel (+ q*channel^2), channels "
                                                  "numbered from 0 (an SPE file: its own numbers); "
                                                  "the spectrum file then holds counts only")
    axis.add_argument("--calibrate-from", type=coefficients(tuple(range(2, 41)), "E1,E2,..."), metavar="E1,E2,...",
                      help="fit E = offset + gain*channel to the photopeaks of these lines (keV) in the "
                           "spectrum itself, as tessik-calibrate does; refused where a line misses the fitted "
                           "curve by more than a quarter of its peak's FWHM")
    group.add_argument("--background", type=Path, metavar="FILE",
                       help="known background counts per channel (a measurement without the source, on the "
                            "same channels, in any format the spectrum may have), scaled by the ratio of live "
                            "times where both files give one; the model becomes response + background")
    group.add_argument("--range", type=energy_range, metavar="EMIN:EMAX",
                       help="unfold only the channels with EMIN <= energy <= EMAX, e.g. 40: to leave out the "
                            "channels below 40 (default: all but those below the discriminator and an overflow "
                            "last channel, found in the counts, with a note)")
    group.add_argument("--keep-threshold", action="store_true",
                       help="keep the channels below the discriminator (the leading zeros and the rise to the "
                            "first maximum) and an overflow last channel, which are left out by default")


def add_sensitivity_option(parser: Parser) -> None:
    parser.add_argument_group("sensitivity").add_argument(
        "--sensitivity", type=Path, metavar="FILE",
        help="per-bin sensitivity (energy, sensitivity) on the energies of the bins "
             "(default: 1 for a Gaussian, the response's efficiency for --response)")


# The energy units --unit converts between: the power of ten of each in keV.
UNITS = {"eV": -3, "keV": 0, "MeV": 3}


def energy_unit(text: str) -> str:
    for name in UNITS:
        if text.strip().lower() == name.lower():
            return name
    raise argparse.ArgumentTypeError(f"expected one of {', '.join(UNITS)}, got {text!r}")


def converted(energies, shift: int) -> np.ndarray:
    """Energies in a unit 10**shift times smaller: a division where it is one (29.83 keV is 0.02983 MeV,
    not 0.029830000000000006)."""
    energies = np.asarray(energies, dtype=np.float64)
    return energies * 10.0**shift if shift >= 0 else energies / 10.0**-shift


def unit_factor(args: argparse.Namespace, data) -> tuple[str, int]:
    """The unit of the output and the plot, and the power of ten that turns the file's energies into it."""
    own = data.unit or "keV"
    if args.unit is None:
        return own, 0
    try:
        source = energy_unit(own)
    except argparse.ArgumentTypeError:
        raise Failure(f"--unit {args.unit}: cannot convert the energies of {data.path} from their unit "
                      f"{own!r} (known: {', '.join(UNITS)})", EXIT_USAGE) from None
    return args.unit, UNITS[source] - UNITS[args.unit]


def in_unit(result, shift: int):
    """`result` with its response's energies in a unit 10**shift times smaller, for the plot."""
    if shift == 0:
        return result
    import dataclasses

    from tessik import Response

    r = result.response
    scaled = Response(r.offsets, r.indices, r.values, converted(r.bin_energies, shift),
                      converted(r.channel_energies, shift))
    return dataclasses.replace(result, response=scaled)


def add_output_options(parser: Parser) -> None:
    group = parser.add_argument_group("output")
    group.add_argument("-o", "--output", type=Path, metavar="FILE",
                       help="write the result here: CSV, or an xarray dataset for a name ending in .nc or .h5 "
                            "(the estimate, std, counts and refolded means with every setting and the "
                            "file's metadata; the xarray extra) (default: CSV on standard output)")
    group.add_argument("--plot", type=Path, metavar="IMAGE",
                       help="also draw the spectra and the residuals here; the format is taken from the "
                            "extension (.png, .pdf, .svg, ...)")
    group.add_argument("--unit", type=energy_unit, default=None, metavar="UNIT",
                       help=f"the energy unit of the output and the plot, one of {', '.join(UNITS)}: the energies "
                            "are converted from the file's own unit (an SPE or N42 file's, else keV; "
                            "default: the file's)")


def build_parser() -> Parser:
    """The options of tessik-unfold, one group after another (each group's function adds its own)."""
    parser = Parser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    add_input_options(parser)
    add_resolution_arguments(parser)
    add_bin_arguments(parser)
    add_pass_options(parser, f"number of passes (default: chosen by --stop holdout, at most {DEFAULT_CAP}; "
                             f"with --stop the most, default {DEFAULT_CAP})")
    add_sensitivity_option(parser)
    add_error_options(parser)
    add_run_options(parser, 0, "engine threads (default: 0)")
    add_output_options(parser)
    selection.add_selection_arguments(parser)
    line_options.add_line_arguments(parser)
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    return parser


def check_paths(args: argparse.Namespace) -> None:
    check_outputs([("the spectrum", args.spectrum), ("the sensitivity file", args.sensitivity),
                   ("the background file", args.background),
                   ("the response file", args.response), ("the energies file", args.energies)],
                  [("--output", args.output), ("--plot", args.plot), ("--lines-output", args.lines_output)])
    check_writable("--output", args.output)
    check_writable("--plot", args.plot)
    check_writable("--lines-output", args.lines_output)


# ---------------------------------------------------------------- checking the data

@dataclass
class Input:
    path: Path
    energy: np.ndarray       # (m,)
    counts: np.ndarray       # (k, m)
    names: list[str]
    where: list[str]
    unit: str | None
    title: str | None = None         # the spectrum id the file gives, for the plot
    live_time: float | None = None   # seconds, when the file gives it
    background: np.ndarray | None = None  # (m,) or (k, m), scaled to the spectra's live times
    channels: np.ndarray | None = None    # (m,) the channel numbers (an SPE file's own)
    extents: tuple | None = None          # (lower, upper) edges of every channel, where a calibration gives them
    shape_cal: object = None              # the SPE record's $SHAPE_CAL (tessik.io.spectrum.Spectrum)


def place(data: Input, j: int, i: int | None = None) -> str:
    text = f"{data.path}: {data.where[j]}"
    if i is not None and len(data.names) > 1:
        text += f", column {data.names[i]}"
    return text


def calibrated_from_peaks(args: argparse.Namespace, spectra) -> tuple:
    """--calibrate-from: the calibration fitted to the lines' photopeaks in the counts (of every
    spectrum together: they share their channels), in the file's channel numbers."""
    from tessik.calibration import calibrate

    try:
        cal = calibrate(np.asarray(spectra.counts, dtype=np.float64).sum(axis=0), args.calibrate_from)
    except ValueError as exc:
        raise Failure(f"{args.spectrum}: --calibrate-from: {one_line(exc, 300)}") from None
    coefficients = cal.numbered_from(float(spectra.channels[0]))
    worst = cal.worst
    terms = " + ".join(f"{c:.6g}" + ("" if k == 0 else "*ch" if k == 1 else "*ch^2") for k, c in enumerate(coefficients))
    print(f"{PROG}: note: --calibrate-from: E = {terms} keV from the peaks of "
          f"{', '.join(num(e) for e in args.calibrate_from)} keV (the furthest, {num(worst.energy)} keV, "
          f"{worst.residual:+.2g} keV off the curve)", file=sys.stderr)
    return coefficients


def read_input(args: argparse.Namespace) -> Input:
    counts_only = args.energies is not None or args.calibration is not None or args.calibrate_from is not None
    spectra = selection.read_selected(args, with_energy=not counts_only)
    if args.calibrate_from is not None:
        args.calibration = calibrated_from_peaks(args, spectra)
    energy = spectra.energy
    if args.calibration is not None:
        energy = selection.calibrated(spectra.channels, args.calibration, args.energy_at)
    elif args.energies is not None:
        energy, _ = read_vector(args.energies, "energies")
        channels = spectra.counts.shape[1]
        if energy.size != channels:
            raise Failure(f"{args.energies}: has {energy.size} energies, the spectrum {args.spectrum} "
                          f"has {channels} channels")
    elif energy is None:
        sections = {"spe": " ($MCA_CAL or $ENER_FIT)", "n42": " (EnergyCalibration)"}.get(spectra.kind, "")
        raise Failure(f"{args.spectrum}: has no energy calibration{sections}; "
                      "give --calibration offset,gain or --energies FILE")
    own = spectra.records[0].calibration if spectra.records else None
    if (args.calibration is not None or args.energies is not None) and own is not None and own.known:
        given = ("--calibrate-from" if args.calibrate_from is not None else "--calibration"
                 if args.calibration is not None else "--energies")
        print(f"{PROG}: note: {given} replaces the energy calibration of {args.spectrum} "
              f"({calibration_text(own)})", file=sys.stderr)
    counts, where = spectra.counts, spectra.where
    channels = np.asarray(spectra.channels, dtype=np.float64)
    # Each channel's real extent E(c)..E(c+1), whichever energy of it is written (the energy-at option).
    edges = None
    if args.calibration is not None:
        edges = Calibration("polynomial", tuple(args.calibration)).lower_edges(channels)
    elif args.energies is None and spectra.records and spectra.energy is not None:
        edges = spectra.records[0].calibration.lower_edges(channels)
    extents = None if edges is None else (edges[:-1], edges[1:])
    background = None
    if args.background is not None:
        read = read_background(args.background, spectra.counts.shape, spectra.live_time,
                               f"the spectrum {spectra.path}", energies=energy)
        read.tell(PROG)
        background = read.scaled()
        background = background[0] if background.shape[0] == 1 else background
    if args.range is not None:
        low, high = args.range
        # Energies that are not numbers stay, for check_spectrum to name.
        keep = np.flatnonzero(((energy >= low) & (energy <= high)) | np.isnan(energy))
        if keep.size == 0:
            raise Failure(f"{args.spectrum}: no channel has an energy in --range {num(low)}:{num(high)} "
                          f"(the energies span {shown(np.min(energy))} to {shown(np.max(energy))})")
        energy, counts, where = energy[keep], counts[:, keep], [where[j] for j in keep]
        channels = channels[keep]
        extents = None if extents is None else (extents[0][keep], extents[1][keep])
        if background is not None:
            background = background[..., keep]
    # One live time for the plot's title: the spectra's, where they share it.
    times = {t for t in spectra.live_time if t is not None}
    live_time = float(times.pop()) if len(times) == 1 and None not in spectra.live_time else None
    return Input(spectra.path, np.ascontiguousarray(energy), np.ascontiguousarray(counts), spectra.names, where,
                 # The file's title names the plot of one spectrum; several are named by the file.
                 spectra.unit, spectra.title if len(spectra.names) == 1 else None, live_time,
                 None if background is None else np.ascontiguousarray(background), channels, extents,
                 spectra.records[0].shape_cal if spectra.records else None)


def calibration_text(calibration: Calibration) -> str:
    """A file's calibration in a note: E = -2.4 + 2.93*ch keV, or its channel edges."""
    unit = f" {calibration.unit}" if calibration.unit else ""
    if calibration.kind == "polynomial":
        terms = [shown(c) + ("" if i == 0 else "*ch" if i == 1 else f"*ch^{i}")
                 for i, c in enumerate(calibration.coefficients)]
        return "E = " + " + ".join(terms).replace("+ -", "- ") + unit
    edges = np.asarray(calibration.edges, dtype=np.float64)
    return f"channel edges {shown(edges[0])} to {shown(edges[-1])}{unit}"


def check_spectrum(data: Input, positive: str | None) -> None:
    """Energies finite and ascending (positive when `positive` says why), counts finite and >= 0."""
    path, energy, counts = data.path, data.energy, data.counts
    if energy.size < 2:
        raise Failure(f"{path}: needs at least two points (energy, counts), found {energy.size}")
    bad = np.flatnonzero(~np.isfinite(energy))
    if bad.size:
        raise Failure(f"{place(data, bad[0])}: energy {num(energy[bad[0]])} is not finite")
    if positive is not None:
        bad = np.flatnonzero(energy <= 0.0)
        if bad.size:
            raise Failure(f"{place(data, bad[0])}: energy {num(energy[bad[0]])} is not positive ({positive})")
    bad = np.flatnonzero(np.diff(energy) <= 0.0)
    if bad.size:
        j = bad[0] + 1
        raise Failure(f"{place(data, j)}: energies must be ascending, "
                      f"but {num(energy[j])} follows {num(energy[j - 1])}")
    for test, what in ((lambda c: ~np.isfinite(c), "are not finite"), (lambda c: c < 0.0, "are negative")):
        found = np.argwhere(test(counts.T))    # the first bad channel, then the first spectrum in it
        if found.size:
            j, i = found[0]
            raise Failure(f"{place(data, j, i)}: counts {num(counts[i, j])} {what}")




def read_sensitivity(path: Path, energy: np.ndarray, bins: str) -> np.ndarray:
    """The sensitivity file: (energy, sensitivity) on the given energies of the bins."""
    spectra = read_spectra(path, with_energy=True, what="sensitivity", columns=2)
    if spectra.energy is None:
        raise Failure(f"{path}: has no energies for its sensitivities")
    value = spectra.counts[0]
    if value.size != energy.size:
        raise Failure(f"{path}: has {value.size} points, {bins} has {energy.size}")
    differs = np.flatnonzero(~energies_agree(spectra.energy, energy))
    if differs.size:
        j = differs[0]
        raise Failure(f"{path}: {spectra.where[j]}: energy {num(spectra.energy[j])} differs from "
                      f"{num(energy[j])} in {bins}")
    bad = np.flatnonzero(~(np.isfinite(value) & (value > 0.0)))
    if bad.size:
        raise Failure(f"{path}: {spectra.where[bad[0]]}: sensitivity {num(value[bad[0]])} "
                      "is not a positive number")
    return value


def read_response(path: Path):
    from tessik import Response

    try:
        response = Response.load(path)
    except FileNotFoundError:
        raise Failure(f"{path}: no such file") from None
    except IsADirectoryError:
        raise Failure(f"{path}: is a directory, not a file") from None
    except PermissionError as exc:
        raise Failure(f"{path}: cannot read: {one_line(exc.strerror or exc)}") from None
    except MemoryError:
        raise Failure(f"{path}: too large to load") from None
    except Exception as exc:
        raise Failure(response_error(path, exc)) from None
    return response


def load_response(path: Path, data: Input, response):
    m = data.energy.size
    if response.n_channels != m:
        raise Failure(f"{path}: the response has {response.n_channels} channels, "
                      f"the spectrum {data.path} has {m}")
    differs = np.flatnonzero(~energies_agree(response.channel_energies, data.energy))
    if differs.size:
        j = differs[0]
        raise Failure(f"{place(data, j)}: energy {num(data.energy[j])} differs from the channel energy "
                      f"{num(response.channel_energies[j])} of the response {path}")
    return response


# ---------------------------------------------------------------- plots

def image_format(plt, path: Path) -> str:
    """The format matplotlib is to write, from the name's extension, or a refusal."""
    supported = plt.figure().canvas.get_supported_filetypes()
    plt.close("all")
    extension = path.suffix.lower().lstrip(".")
    if extension not in supported:
        known = ", ".join("." + e for e in ("png", "pdf", "svg", "jpg", "tif", "eps") if e in supported)
        said = f"'.{extension}'" if extension else "no extension"
        raise Failure(f"--plot {path}: cannot tell the image format from {said} (use {known}, ...)", EXIT_USAGE)
    return extension


def render(plt, fmt: str, data: Input, result, unit: str, marks=()) -> bytes:
    """The figure of Unfolding.plot, as the bytes of an image file."""
    import io

    from tessik.plotting import figure

    title = data.title or data.path.name
    fig, tops, _ = figure(result, title=title, live_time=data.live_time, unit=unit, names=data.names)
    line_options.mark_lines(tops, marks)
    try:
        image = io.BytesIO()
        fig.savefig(image, format=fmt, dpi=110)
        return image.getvalue()
    finally:
        plt.close(fig)


# ---------------------------------------------------------------- writing

def result_columns(data: Input, response, estimate, std, same_axis: bool):
    """(header names, columns) of the output table."""
    k = len(data.names)
    if same_axis:
        names, columns = ["energy"], [data.energy]
    else:
        names, columns = ["energy"], [np.asarray(response.bin_energies, dtype=np.float64)]
    for i, name in enumerate(data.names):
        if k == 1:
            labels = ("measured", "unfolded", "std")
        else:
            labels = (name, f"{name}_unfolded", f"{name}_std")
        if same_axis:
            names.append(labels[0])
            columns.append(data.counts[i])
        names.append(labels[1])
        columns.append(estimate[i])
        if std is not None:
            names.append(labels[2])
            columns.append(std[i])
    return names, columns


def format_csv(names: list[str], columns: list[np.ndarray], header: str) -> str:
    # The names first and the settings as a comment after them: numpy.genfromtxt(names=True) takes the
    # first line for the names, and it and pandas.read_csv(comment="#") pass over the comment.
    rows = [",".join(names), f"# {header}"]
    # repr of a Python float is the shortest text that reads back to the same double.
    lists = [c.tolist() for c in columns]
    rows += [",".join(map(repr, row)) for row in zip(*lists)]
    return "\n".join(rows) + "\n"


# ---------------------------------------------------------------- main

def deviance_note(result, names) -> str:
    """'deviance 1.02 per channel (expected 0.98)', or per spectrum for a few, or their range for many."""
    final = np.atleast_1d(np.asarray(result.deviance, dtype=np.float64))
    expected = None if result.expected_deviance is None else np.atleast_1d(result.expected_deviance)
    if len(names) == 1:
        note = f"deviance {final[0]:.6g} per channel"
        return note + ("" if expected is None else f" (expected {expected[0]:.6g})")
    if len(names) > selection.LISTED:
        return f"deviance {np.nanmin(final):.6g} ... {np.nanmax(final):.6g} per channel"
    parts = [f"{name} {d:.6g}" + ("" if expected is None else f" (expected {e:.6g})")
             for name, d, e in zip(names, final, final if expected is None else expected)]
    return "deviance per channel " + ", ".join(parts)


def describe_stops(stopped_by, passes, names) -> str:
    if len(names) > selection.LISTED:
        return selection.passes_summary(stopped_by, passes)
    stopped = np.atleast_1d(np.asarray(stopped_by, dtype=object))
    counts = np.atleast_1d(np.asarray(passes))
    if len(names) == 1:
        return f"{int(counts[0])} pass{'es' if int(counts[0]) != 1 else ''} (stopped by {stopped[0]})"
    return "passes " + ", ".join(f"{name} {int(p)} ({s})" for name, p, s in zip(names, counts, stopped))


def file_metadata(args: argparse.Namespace) -> dict:
    """What the file says of its spectra, as a dataset's attributes: times, title, detector, calibration."""
    spectra = getattr(args, "selected", None)
    if spectra is None or not spectra.records:
        return {}
    records = spectra.records
    first = records[0]

    def shared(values):
        values = [v for v in values if v is not None]
        return values[0] if values and len(set(values)) == 1 and len(values) == len(records) else None

    metadata = {"live_time": shared([r.live_time for r in records]),
                "real_time": shared([r.real_time for r in records]),
                "start_time": shared([r.start_time for r in records]), "title": first.title,
                "detector": shared([r.detector for r in records])}
    if len(records) > 1:
        metadata["live_times"] = [np.nan if r.live_time is None else r.live_time for r in records]
    if first.calibration.known and args.calibration is None and args.energies is None:
        metadata["calibration"] = calibration_text(first.calibration)
        if first.calibration.kind == "polynomial":
            metadata["calibration_coefficients"] = list(map(float, first.calibration.coefficients))
    elif args.calibration is not None:
        metadata["calibration"] = "--calibration " + ",".join(map(repr, args.calibration))
    return metadata


def run(argv: list[str] | None) -> int:
    args = build_parser().parse_args(argv)
    if not args.list:           # --list shows a file's spectra and needs no resolution
        require(args)
    # Everything the command line alone decides is refused before any file is read.
    check_paths(args)
    line_options.check_line_options(args)
    engine = dataset.engine("--output", args.output) if dataset.is_dataset(args.output) else None
    if args.stop is None and args.iterations is None:
        args.stop = [stop_rule("holdout")]
    options = options_from(args, iterations=DEFAULT_CAP, progress=show_progress(args))
    plt = fmt = None
    if args.plot is not None:
        from tessik.plotting import INSTALL_HINT, pyplot

        plt = pyplot()
        if plt is None:
            raise Failure(f"--plot needs matplotlib, which is not installed ({INSTALL_HINT})", EXIT_USAGE)
        fmt = image_format(plt, args.plot)

    try:
        data = read_input(args)
    except FormatError as exc:
        raise Failure(str(exc)) from None
    unit, factor = unit_factor(args, data)
    gaussian = args.response is None
    if gaussian:
        check_kev(args, data.energy, args.spectrum)
    # A response file is on all of its channels; --range chooses the channels itself.
    read_channels = data.channels
    if gaussian and args.range is None and not args.keep_threshold:
        data = leave_out_threshold(data, PROG)
    threshold = data.energy.size != read_channels.size
    response = None if gaussian else read_response(args.response)
    # tessik-response leaves the channels at or below 0 out of a response, as the laws here do.
    positive = np.count_nonzero(~(np.asarray(data.energy) <= 0.0))
    if gaussian or (positive != data.energy.size and response.n_channels == positive):
        kept = np.flatnonzero(~(np.asarray(data.energy) <= 0.0))   # the channels leave_out_nonpositive keeps
        data = leave_out_nonpositive(data, PROG)
        if data.background is not None and data.background.shape[-1] != kept.size:
            data.background = np.ascontiguousarray(data.background[..., kept])
    check_spectrum(data, None)
    line_options.check_data(args, data)

    import tessik

    if gaussian:
        law = resolution_response(args, data.energy, args.spectrum, place=lambda j: place(data, j),
                                  channels=data.channels, extents=data.extents, shape_cal=data.shape_cal,
                                  prog=PROG)
        response, sensitivity, resolution = law.response, law.sensitivity, law.description
        same_axis = response.n_bins == data.energy.size
    else:
        response = load_response(args.response, data, response)
        resolution = f"response {args.response.name} ({response.n_bins} bins)"
        sensitivity = None
        bins = np.asarray(response.bin_energies, dtype=np.float64)
        same_axis = bins.size == data.energy.size and bool(np.all(energies_agree(bins, data.energy)))
    if args.sensitivity is not None:
        bin_energies = np.asarray(response.bin_energies, dtype=np.float64)
        what = f"the spectrum {args.spectrum}" if gaussian else f"the response's bins ({args.response})"
        try:
            sensitivity = read_sensitivity(args.sensitivity, bin_energies, what)
        except FormatError as exc:
            raise Failure(str(exc)) from None

    k = len(data.names)
    counts = data.counts[0] if k == 1 else data.counts

    t0 = time.perf_counter()
    try:
        result = tessik.unfold(counts, response, sensitivity=sensitivity, options=options,
                               background=data.background)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"{args.spectrum}: cannot be unfolded: {one_line(exc, 400)}") from None
    elapsed = time.perf_counter() - t0

    estimate = np.atleast_2d(np.asarray(result.estimate, dtype=np.float64))
    std = None if result.std is None else np.atleast_2d(np.asarray(result.std, dtype=np.float64))
    bin_energies = np.asarray(response.bin_energies, dtype=np.float64)
    for what, array in (("the unfolded spectrum", estimate), ("its standard deviation", std)):
        if array is None:
            continue
        bad = first_not_finite(array)
        if bad is not None:
            i, j = bad
            name = f" of {data.names[i]}" if k > 1 else ""
            raise Failure(f"{args.spectrum}: {what}{name} holds {num(array[i, j])} in bin {j} "
                          f"(energy {num(bin_energies[j])}); nothing written")

    header = (f"{PROG} {args.spectrum.name}: ML-EM, {resolution}, "
              f"{describe_stops(result.stopped_by, result.passes, data.names)}, "
              f"smoothing={repr(options.smoothing) if options.smoothing else 'off'}")
    if args.stop:
        header += ", stop " + " or ".join(stop_text(r) for r in args.stop)
    if args.range is not None:
        header += f", range {num(args.range[0])}:{num(args.range[1])}"
    if threshold:
        header += (f", channels {int(data.channels[0])} to {int(data.channels[-1])} (those below the "
                   "discriminator or an overflow left out)")
    if args.sensitivity is not None:
        header += f", sensitivity from {args.sensitivity.name}"
    if args.background is not None:
        header += f", background from {args.background.name}"
    if options.uncertainty is not None:
        header += ", std by " + (f"bootstrap of {options.replicas} replicas"
                                 + (f" seed {options.seed}" if options.seed is not None else "")
                                 if options.uncertainty == "bootstrap" else "linear propagation")
    header += ", " + deviance_note(result, data.names)
    header += selection.times_note(args)
    names, columns = result_columns(data, response, estimate, std, same_axis)
    if factor != 0:
        columns[0] = converted(columns[0], factor)
        header += f", energies in {unit} (converted from {data.unit or 'keV'})"
    columns = selection.rates(args, names, columns)
    text = format_csv(names, columns, header)
    table = line_options.build(args, result, data, header) if line_options.wanted(args) else None
    marks = () if table is None else table.fit.energies
    # The image is drawn before anything is written, and the files are
    # replaced together: a failed run leaves neither behind.
    if engine is not None:
        settings = dict(program=f"{PROG} {version()}", source=args.spectrum.name, settings=header[len(PROG) + 1:],
                        resolution=resolution, stop=" or ".join(stop_text(r) for r in args.stop or []) or None,
                        smoothing=options.smoothing, range=None if args.range is None else list(args.range),
                        channels=[int(data.channels[0]), int(data.channels[-1])],
                        deviance=np.atleast_1d(np.asarray(result.deviance, dtype=np.float64)),
                        expected_deviance=None if result.expected_deviance is None
                        else np.atleast_1d(np.asarray(result.expected_deviance, dtype=np.float64)),
                        uncertainty=options.uncertainty,
                        replicas=options.replicas if options.uncertainty == "bootstrap" else None,
                        seed=options.seed, sensitivity=None if args.sensitivity is None else args.sensitivity.name,
                        background=None if args.background is None else args.background.name)
        settings.update(file_metadata(args))
        data_bytes = dataset.dataset_bytes(
            names=data.names, bins=converted(bin_energies, factor), channels=converted(data.energy, factor),
            unit=unit, estimate=estimate, std=std, counts=data.counts, refolded=np.asarray(result.refolded),
            passes=result.passes, stopped_by=result.stopped_by, attributes=settings, engine_name=engine)
    outputs = []
    if plt is not None and fmt is not None:
        marks_shown = converted(marks, factor) if len(marks) else marks
        outputs.append((args.plot, render(plt, fmt, data, in_unit(result, factor), unit, marks_shown)))
    if table is not None and args.lines_output is not None:
        outputs.append((args.lines_output, table.written(args.lines_output)))
    if args.output is not None:
        outputs.insert(0, (args.output, data_bytes if engine is not None else text.encode()))
    write_files(outputs)
    if table is not None:
        line_options.show(table)
    elif args.output is None:
        sys.stdout.write(text)
        sys.stdout.flush()
    if args.output is not None or args.plot is not None or (table is not None and args.lines_output is not None):
        written = " and ".join(str(p) for p in (args.output, args.plot, table and args.lines_output)
                               if p is not None)
        spectra = "" if k == 1 else f" x {k} spectra"
        print(f"{PROG}: {data.energy.size} points{spectra}, "
              f"{describe_stops(result.stopped_by, result.passes, data.names)} in {elapsed * 1e3:.1f} ms; "
              f"wrote {written}", file=sys.stderr)
    return EXIT_OK


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    # A collection (FILE.h5:/dataset or a Zarr directory) goes through Dask,
    # chunk by chunk, with the options of a collection run.
    if collection.names_collection(argv):
        return collection.main(argv, PROG)
    return guarded(with_notes(run, PROG), PROG, argv)


if __name__ == "__main__":
    sys.exit(main())
