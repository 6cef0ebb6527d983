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
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tessik.cli import selection
from tessik.cli.common import (EXIT_OK, EXIT_USAGE, Failure, Parser, check_outputs, coefficients,
                               energy_range, error_kind, first_not_finite, guarded, pass_count,
                               response_error, smoothing_weight, stop_rule, version, whole_number, write_file)
from tessik.io.readers import FormatError, num, one_line
from tessik.io.readers import read_spectra, read_vector
from tessik.cli.resolution import add_resolution_arguments, leave_out_nonpositive, require, resolution_response

PROG = "tessik-unfold"
DEFAULT_PASSES = 30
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
  --response; channels at or below 0 keV are then left out, with a note.

passes:
  Every pass sharpens the estimate and makes it noisier: the first passes
  recover the peaks, later ones fit the noise of the counts.  -n sets the
  number of passes; with --stop it is the most that may run (default
  {DEFAULT_CAP}).  deviance:D stops once the Poisson deviance per channel of the
  refolded estimate is at most D (D = 1 is the discrepancy principle: the
  estimate explains the counts as well as their noise allows);
  tolerance:T stops once no bin changes by more than T relative to the
  largest bin in one pass.  With both, the first one reached stops.

smoothing:
  --smoothing LAMBDA adds x[j] += LAMBDA*((x[j-1] - 2x[j]) + x[j+1]) after
  every pass.  Safe range 0 <= LAMBDA < 1 (1 and above diverge); values of
  0.001 to 0.1 are the usual ones.

output:
  CSV after one '#' line of settings, every number written so that it reads
  back to the same double.  One spectrum: energy,measured,unfolded, and std
  (one standard deviation of each bin) with --errors.  Several spectra:
  energy, then per spectrum NAME,NAME_unfolded(,NAME_std), in the input's
  order with its column names.  When the response's bins are not the
  measured channels the rows are the bins: energy,unfolded(,std).

exit status:
  0 done, 1 a file is missing, unreadable, unwritable or holds unusable data
  (or the result would hold NaN or infinity), 2 the command line is wrong
  (also when --output or --plot names an input, by any path or link)."""


def build_parser() -> Parser:
    parser = Parser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("spectrum", type=Path, help="measured spectra: .csv/.tsv/.txt, .npy, .spe or .n42")
    parser.add_argument("-o", "--output", type=Path, metavar="CSV",
                        help="write the result here (default: standard output)")
    add_resolution_arguments(parser)
    axis = parser.add_mutually_exclusive_group()
    axis.add_argument("--energies", type=Path, metavar="FILE",
                      help="energies of the channels (one column, or a .npy of shape (m,)); "
                           "the spectrum file then holds counts only")
    axis.add_argument("--calibration", type=coefficients((2, 3), "offset,gain[,quadratic]"),
                      metavar="OFFSET,GAIN", help="E = offset + gain*channel (+ q*channel^2), channels "
                                                  "numbered from 0 (an SPE file: its own numbers); "
                                                  "the spectrum file then holds counts only")
    parser.add_argument("--range", type=energy_range, metavar="EMIN:EMAX",
                        help="unfold only the channels with EMIN <= energy <= EMAX, e.g. 40: to leave out the "
                             "channels below 40")
    parser.add_argument("-n", "--iterations", type=pass_count, metavar="N",
                        help=f"number of passes (default: {DEFAULT_PASSES}; with --stop the most, "
                             f"default {DEFAULT_CAP})")
    parser.add_argument("--stop", type=stop_rule, action="append", metavar="RULE",
                        help="tolerance:T or deviance:D, may be given twice")
    parser.add_argument("--smoothing", type=smoothing_weight, default=0.0, metavar="LAMBDA",
                        help="weight of the smoothing sweep after every pass, 0 <= LAMBDA < 1; "
                             "0 turns it off (default: 0)")
    parser.add_argument("--sensitivity", type=Path, metavar="FILE",
                        help="per-bin sensitivity (energy, sensitivity) on the energies of the bins "
                             "(default: 1 for a Gaussian, the response's efficiency for --response)")
    parser.add_argument("--errors", type=error_kind, metavar="KIND",
                        help="bootstrap:N (N Poisson replicas) or propagation (linear, through every pass); "
                             "adds a std column")
    parser.add_argument("--seed", type=whole_number(0, 2**63 - 1), metavar="S",
                        help="seed of the bootstrap replicas (default: fresh every run)")
    parser.add_argument("--threads", type=whole_number(0, 1 << 16), default=0, metavar="T",
                        help="threads to use, 0 for every core (default: 0); results do not depend on it")
    parser.add_argument("--plot", type=Path, metavar="IMAGE",
                        help="also draw the spectra and the residuals here; the format is taken from the "
                             "extension (.png, .pdf, .svg, ...)")
    parser.add_argument("--unit", default=None, metavar="UNIT",
                        help="the energy unit for the plot (default: the SPE or N42 file's, else keV)")
    selection.add_selection_arguments(parser)
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    return parser


def check_paths(args: argparse.Namespace) -> None:
    check_outputs([("the spectrum", args.spectrum), ("the sensitivity file", args.sensitivity),
                   ("the response file", args.response), ("the energies file", args.energies)],
                  [("--output", args.output), ("--plot", args.plot)])


# ---------------------------------------------------------------- checking the data

@dataclass
class Input:
    path: Path
    energy: np.ndarray       # (m,)
    counts: np.ndarray       # (k, m)
    names: list[str]
    where: list[str]
    unit: str | None


def place(data: Input, j: int, i: int | None = None) -> str:
    text = f"{data.path}: {data.where[j]}"
    if i is not None and len(data.names) > 1:
        text += f", column {data.names[i]}"
    return text


def read_input(args: argparse.Namespace) -> Input:
    counts_only = args.energies is not None or args.calibration is not None
    spectra = selection.read_selected(args, with_energy=not counts_only)
    energy = spectra.energy
    if args.calibration is not None:
        energy = selection.calibrated(spectra.channels, args.calibration, args.energy_at)
    elif args.energies is not None:
        energy, _ = read_vector(args.energies, "energies")
        if energy.size != len(spectra):
            raise Failure(f"{args.energies}: has {energy.size} energies, the spectrum {args.spectrum} "
                          f"has {len(spectra)} channels")
    elif energy is None:
        sections = {"spe": " ($MCA_CAL or $ENER_FIT)", "n42": " (EnergyCalibration)"}.get(spectra.kind, "")
        raise Failure(f"{args.spectrum}: has no energy calibration{sections}; "
                      "give --calibration offset,gain or --energies FILE")
    counts, where = spectra.counts, spectra.where
    if args.range is not None:
        low, high = args.range
        # Energies that are not numbers stay, for check_spectrum to name.
        keep = np.flatnonzero(((energy >= low) & (energy <= high)) | np.isnan(energy))
        if keep.size == 0:
            raise Failure(f"{args.spectrum}: no channel has an energy in --range {num(low)}:{num(high)} "
                          f"(the energies span {num(np.min(energy))} to {num(np.max(energy))})")
        energy, counts, where = energy[keep], counts[:, keep], [where[j] for j in keep]
    return Input(spectra.path, np.ascontiguousarray(energy), np.ascontiguousarray(counts), spectra.names, where,
                 spectra.unit)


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


def agree(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.isclose(a, b, rtol=1e-9, atol=0.0)


def read_sensitivity(path: Path, energy: np.ndarray, bins: str) -> np.ndarray:
    """The sensitivity file: (energy, sensitivity) on the given energies of the bins."""
    spectra = read_spectra(path, with_energy=True, what="sensitivity", columns=2)
    if spectra.energy is None:
        raise Failure(f"{path}: has no energies for its sensitivities")
    value = spectra.counts[0]
    if len(spectra) != energy.size:
        raise Failure(f"{path}: has {len(spectra)} points, {bins} has {energy.size}")
    differs = np.flatnonzero(~agree(spectra.energy, energy))
    if differs.size:
        j = differs[0]
        raise Failure(f"{path}: {spectra.where[j]}: energy {num(spectra.energy[j])} differs from "
                      f"{num(energy[j])} in {bins}")
    bad = np.flatnonzero(~(np.isfinite(value) & (value > 0.0)))
    if bad.size:
        raise Failure(f"{path}: {spectra.where[bad[0]]}: sensitivity {num(value[bad[0]])} "
                      "is not a positive number")
    return value


def load_response(path: Path, data: Input):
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
    m = data.energy.size
    if response.n_channels != m:
        raise Failure(f"{path}: the response has {response.n_channels} channels, "
                      f"the spectrum {data.path} has {m}")
    differs = np.flatnonzero(~agree(np.asarray(response.channel_energies), data.energy))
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


def draw(plt, path: Path, fmt: str, title: str, unit: str, data: Input, response, result, names) -> None:
    estimate = np.atleast_2d(result.estimate)
    refolded = np.atleast_2d(result.refolded)
    std = None if result.std is None else np.atleast_2d(result.std)
    bins = np.asarray(response.bin_energies)
    shown = min(len(names), 6)
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 6), constrained_layout=True,
                                      gridspec_kw={"height_ratios": [3, 1]})
    colours = plt.rcParams["axes.prop_cycle"].by_key().get("color", ["tab:red"])
    positives = []
    for i in range(shown):
        colour = colours[i % len(colours)]
        label = "" if len(names) == 1 else f"{names[i]} "
        top.step(data.energy, data.counts[i], where="mid", color="0.55" if shown == 1 else colour,
                 lw=0.6, alpha=0.8 if shown == 1 else 0.45, label=f"{label}measured")
        top.step(bins, estimate[i], where="mid", color="tab:red" if shown == 1 else colour, lw=1.0,
                 label=f"{label}unfolded")
        if std is not None:
            top.fill_between(bins, estimate[i] - std[i], estimate[i] + std[i], step="mid",
                             color="tab:red" if shown == 1 else colour, alpha=0.25, lw=0,
                             label=f"{label}±1σ")
        # Pearson residuals: how many standard deviations of Poisson counts the
        # refolded estimate misses each channel by.
        scale = np.sqrt(np.maximum(refolded[i], 1.0))
        bottom.step(data.energy, (data.counts[i] - refolded[i]) / scale, where="mid",
                    color="0.3" if shown == 1 else colour, lw=0.6)
        positives += [data.counts[i][data.counts[i] > 0], estimate[i][estimate[i] > 0]]
    positive = np.concatenate(positives)
    if positive.size:
        top.set_yscale("log")
        top.set_ylim(max(positive.min(), 0.5), positive.max() * 3.0)
    bottom.axhline(0.0, color="k", lw=0.6)
    top.set_ylabel("counts per channel / per bin")
    bottom.set_ylabel("(measured − refolded)\n/ √refolded  (σ)")
    bottom.set_xlabel(f"energy ({unit})")
    if len(names) > shown:
        title += f" (first {shown} of {len(names)} spectra)"
    top.set_title(textwrap.fill(title, 120), fontsize=8)
    top.legend(loc="upper right", fontsize=8)
    try:
        write_file(path, lambda stream: fig.savefig(stream, format=fmt, dpi=110))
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
    rows = [f"# {header}", ",".join(names)]
    # repr of a Python float is the shortest text that reads back to the same double.
    lists = [c.tolist() for c in columns]
    rows += [",".join(map(repr, row)) for row in zip(*lists)]
    return "\n".join(rows) + "\n"


# ---------------------------------------------------------------- main

def describe_stops(stopped_by, passes, names) -> str:
    if len(names) > selection.LISTED:
        return selection.passes_summary(stopped_by, passes)
    stopped = np.atleast_1d(np.asarray(stopped_by, dtype=object))
    counts = np.atleast_1d(np.asarray(passes))
    if len(names) == 1:
        return f"{int(counts[0])} pass{'es' if int(counts[0]) != 1 else ''} (stopped by {stopped[0]})"
    return "passes " + ", ".join(f"{name} {int(p)} ({s})" for name, p, s in zip(names, counts, stopped))


def run(argv: list[str] | None) -> int:
    args = build_parser().parse_args(argv)
    require(args)
    check_paths(args)
    plt = fmt = None
    if args.plot is not None:
        from tessik.plotting import INSTALL_HINT, pyplot

        plt = pyplot()
        if plt is None:
            raise Failure(f"--plot needs matplotlib, which is not installed ({INSTALL_HINT})", EXIT_USAGE)
        fmt = image_format(plt, args.plot)
    if args.iterations is None:
        args.iterations = DEFAULT_PASSES if args.stop is None else DEFAULT_CAP

    try:
        data = read_input(args)
    except FormatError as exc:
        raise Failure(str(exc)) from None
    gaussian = args.response is None
    if gaussian:
        data = leave_out_nonpositive(data, PROG)
    check_spectrum(data, None)

    import tessik

    if gaussian:
        law = resolution_response(args, data.energy, args.spectrum, place=lambda j: place(data, j))
        response, sensitivity, resolution = law.response, law.sensitivity, law.description
        same_axis = True
    else:
        response = load_response(args.response, data)
        resolution = f"response {args.response.name} ({response.n_bins} bins)"
        sensitivity = None
        bins = np.asarray(response.bin_energies, dtype=np.float64)
        same_axis = bins.size == data.energy.size and bool(np.all(agree(bins, data.energy)))
    if args.sensitivity is not None:
        bin_energies = np.asarray(response.bin_energies, dtype=np.float64)
        what = f"the spectrum {args.spectrum}" if gaussian else f"the response's bins ({args.response})"
        try:
            sensitivity = read_sensitivity(args.sensitivity, bin_energies, what)
        except FormatError as exc:
            raise Failure(str(exc)) from None

    rules = []
    for name, value in args.stop or []:
        rules.append(tessik.stop.tolerance(value) if name == "tolerance" else tessik.stop.deviance(value))
    options = dict(iterations=args.iterations, stop=rules or None, smoothing=args.smoothing,
                   sensitivity=sensitivity, threads=args.threads)
    if args.errors is not None:
        options["uncertainty"] = args.errors[0]
        if args.errors[0] == "bootstrap":
            options.update(replicas=args.errors[1], seed=args.seed)
    k = len(data.names)
    # unfold draws its bar only once a run has lasted a while; a log file or a
    # pipe never gets one.
    options["progress"] = sys.stderr.isatty()
    counts = data.counts[0] if k == 1 else data.counts

    t0 = time.perf_counter()
    try:
        result = tessik.unfold(counts, response, **options)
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
              f"smoothing={repr(args.smoothing) if args.smoothing else 'off'}")
    if args.stop:
        header += ", stop " + " or ".join(f"{n}:{v!r}" for n, v in args.stop)
    if args.range is not None:
        header += f", range {num(args.range[0])}:{num(args.range[1])}"
    if args.sensitivity is not None:
        header += f", sensitivity from {args.sensitivity.name}"
    if args.errors is not None:
        header += ", std by " + (f"bootstrap of {args.errors[1]} replicas"
                                 + (f" seed {args.seed}" if args.seed is not None else "")
                                 if args.errors[0] == "bootstrap" else "linear propagation")
    header += selection.times_note(args)
    names, columns = result_columns(data, response, estimate, std, same_axis)
    columns = selection.rates(args, names, columns)
    text = format_csv(names, columns, header)
    if args.output is None:
        sys.stdout.write(text)
        sys.stdout.flush()
    else:
        write_file(args.output, lambda stream: stream.write(text.encode()))
    if plt is not None and fmt is not None:
        unit = args.unit or data.unit or "keV"
        draw(plt, args.plot, fmt, header, unit, data, response, result, data.names)
    if args.output is not None or args.plot is not None:
        written = " and ".join(str(p) for p in (args.output, args.plot) if p is not None)
        spectra = "" if k == 1 else f" x {k} spectra"
        print(f"{PROG}: {data.energy.size} points{spectra}, "
              f"{describe_stops(result.stopped_by, result.passes, data.names)} in {elapsed * 1e3:.1f} ms; "
              f"wrote {written}", file=sys.stderr)
    return EXIT_OK


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    # A collection (FILE.h5:/dataset or a Zarr directory) goes through Dask,
    # chunk by chunk; names_dataset imports nothing heavy.
    from tessik.cli import survey as dask_cli

    if dask_cli.names_dataset(argv):
        return dask_cli.main(argv, prog=PROG)
    return guarded(run, PROG, argv)


if __name__ == "__main__":
    sys.exit(main())
