"""tessik-response: build a detector response file for tessik-unfold --response.

Two sources, one subcommand each:
- gaussian: a Gaussian resolution (FWHM = k*E*sqrt(E), FWHM = sqrt(a + b*E +
  c*E^2), or a constant sigma) on the energies of a file or of a linear
  calibration;
- tabulated: a matrix from a simulation, one row per reference line energy
  and one column per energy of its own axis, resampled onto the measured
  channels and interpolated to the bins of the estimate.
- detector: the analytic model of a cylindrical crystal (tessik.detector).
- tune: a response's full-energy efficiency fitted to a measured spectrum of
  known lines (Response.tune), written with its uncertainty.
`show` prints what a response file holds, and plots a few of its rows.

The output is the .npz of Response.save; errors end the run with one line
and exit status 1 (files) or 2 (command line), as for tessik-unfold.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

from tessik.cli.common import (
    EXIT_OK,
    EXIT_USAGE,
    Building,
    Failure,
    Parser,
    check_outputs,
    coefficients,
    guarded,
    positive_float,
    response_error,
    special_file,
    version,
    whole_number,
    write_file,
)
from tessik.io.readers import FormatError, calibrated_energies, num, one_line, read_matrix, read_vector
from tessik.text import printable

PROG = "tessik-response"

EPILOG = f"""\
examples:
  {PROG} gaussian --energies spectrum.csv --fwhm 1.2,0.003,0 -o r.npz
  {PROG} gaussian --calibration 0.5,0.732 --channels 4096 -k 0.00272 -o r.npz
  {PROG} tabulated sim.npy --ref-positions lines.txt --ref-axis sim_axis.txt \\
      --bins bins.txt --measured-axis channels.txt -o r.npz
  {PROG} tune eu152.spe --nuclides Eu-152 --response r.npz -o tuned.npz
  {PROG} show r.npz
  tessik-unfold spectrum.csv --response r.npz --stop deviance:1

files of numbers:
  One value per line (an optional header line, '#' starts a comment; a table
  of several columns gives its first column, so a spectrum file lends its
  energies), or a .npy of shape (n,); an .spe file gives its calibrated
  energies.  The matrix is a .npy of shape (references, columns) or a text
  table with one row per reference line.

tabulated:
  Row i of the matrix is the detector's response to a line at
  ref-positions[i] (ascending), column c its value at ref-axis[c].  Every row
  is resampled onto the measured axis (the channels of the response, one per
  column of the matrix), and the rows for the bins (the estimate's energies)
  are interpolated linearly between the two reference rows around them; bins
  outside the reference positions get empty rows.  Tabulate lines within
  about a FWHM of each other: interpolation blends two peaks, it does not
  move one."""


def nsigma_default() -> float:
    """Response.gaussian's own half-width, so that the default exists once."""
    import inspect

    from tessik import Response

    return inspect.signature(Response.gaussian).parameters["nsigma"].default


def build_parser() -> Parser:
    parser = Parser(prog=PROG, description="Build a detector response file (.npz) for tessik-unfold --response.",
                    epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True

    gaussian = commands.add_parser("gaussian", help="a Gaussian resolution on an energy axis",
                                   description="A Gaussian resolution: bins and channels share one energy axis.")
    add_channel_arguments(gaussian, "the energies of the channels")
    width = gaussian.add_mutually_exclusive_group(required=True)
    width.add_argument("-k", "--k", type=positive_float, metavar="K", help="FWHM = k*E*sqrt(E)")
    width.add_argument("--fwhm", type=coefficients((3,), "a,b,c"), metavar="A,B,C",
                       help="FWHM = sqrt(a + b*E + c*E^2)")
    width.add_argument("--sigma", type=positive_float, metavar="S", help="a constant standard deviation")
    gaussian.add_argument("--nsigma", type=positive_float, default=None, metavar="N",
                          help=f"half-width of each row in standard deviations (default: {nsigma_default():g})")
    gaussian.add_argument("-o", "--output", type=Path, required=True, metavar="NPZ", help="the response file")

    tabulated = commands.add_parser("tabulated", help="a matrix tabulated at reference line energies",
                                    description="A response tabulated at reference line energies.")
    tabulated.add_argument("matrix", type=Path, help="(references, columns): .npy or a text table")
    tabulated.add_argument("--ref-positions", type=Path, required=True, metavar="FILE",
                           help="the line energy of every row of the matrix, ascending")
    tabulated.add_argument("--ref-axis", type=Path, required=True, metavar="FILE",
                           help="the energy of every column of the matrix, ascending")
    tabulated.add_argument("--bins", type=Path, required=True, metavar="FILE",
                           help="the energies of the bins of the estimate, ascending")
    tabulated.add_argument("--measured-axis", type=Path, required=True, metavar="FILE",
                           help="the energies of the measured channels, one per column of the matrix")
    tabulated.add_argument("-o", "--output", type=Path, required=True, metavar="NPZ", help="the response file")

    add_detector_parser(commands)
    add_tune_parser(commands)

    show = commands.add_parser("show", help="print the sizes and axes of a response file",
                               description="Print the sizes and axes of a response file (and plot a few rows).")
    show.add_argument("response", type=Path, help="an .npz written by tessik-response or Response.save")
    show.add_argument("--plot", type=Path, metavar="IMAGE",
                      help="draw the response to a few incident energies here (.png, .pdf, .svg)")
    show.add_argument("--at", type=coefficients(tuple(range(1, 13)), "E1,E2,..."), metavar="E1,E2,...",
                      help="the incident energies to draw (default: four spread over the bins)")
    return parser


def add_channel_arguments(parser, energies_help: str) -> None:
    """The channels' energies, one of --energies FILE and --calibration OFFSET,GAIN (with --channels M)."""
    axis = parser.add_mutually_exclusive_group(required=True)
    axis.add_argument("--energies", type=Path, metavar="FILE", help=energies_help)
    axis.add_argument("--calibration", type=coefficients((2, 3), "offset,gain[,quadratic]"),
                      metavar="OFFSET,GAIN", help="E = offset + gain*channel (+ q*channel^2), with --channels")
    parser.add_argument("--channels", type=whole_number(2, 2**31 - 1), metavar="M",
                        help="the number of channels of --calibration, numbered from 0")


def calibrated_channels(args: argparse.Namespace) -> np.ndarray:
    """The energies of the channels of --calibration, which needs --channels."""
    if args.channels is None:
        raise Failure("--calibration needs --channels M, the number of channels", EXIT_USAGE)
    return calibrated_energies(np.arange(args.channels, dtype=np.float64), args.calibration)


def add_detector_parser(commands) -> None:
    from tessik.detector.materials import MATERIALS

    detector = commands.add_parser(
        "detector", help="the analytic model of a cylindrical crystal",
        description="The analytic response of a cylindrical crystal (full-energy, escape and pair peaks, "
                    "Compton continuum with multiple scattering), per photon from the source; "
                    "see docs/detectors.md for what it leaves out and its validation.")
    detector.add_argument("--material", required=True, choices=[m for m in MATERIALS if m != "Pb"])
    detector.add_argument("--size", required=True, type=coefficients((2,), "diameter,length"),
                          metavar="D,L", help="crystal diameter and length in cm (3x3 in.: 7.62,7.62)")
    detector.add_argument("--distance", type=positive_float, metavar="CM",
                          help="point source on the axis this far from the front face (default: a parallel "
                               "beam on the face)")
    detector.add_argument("--surroundings", type=float, default=0.0, metavar="S",
                          help="photons sent back by lead around the crystal per photon reaching it "
                               "(backscatter and 511 keV peaks; default 0)")
    add_channel_arguments(detector, "the energies of the channels (keV)")
    detector.add_argument("--bins", type=Path, metavar="FILE",
                          help="the incident energies of the bins (default: the channels above 10 keV)")
    from tessik.cli.resolution import add_resolution_arguments

    # The crystal is --material and --size here, and no SPE file brings a $SHAPE_CAL.
    add_resolution_arguments(detector, response=False, shape_cal=False, crystal=False)
    detector.add_argument("-o", "--output", type=Path, required=True, metavar="NPZ", help="the response file")


def add_tune_parser(commands) -> None:
    tune = commands.add_parser(
        "tune", help="fit a response's full-energy efficiency to a spectrum of known lines",
        description="Scale a response's rows by a smooth correction of its full-energy efficiency, "
                    "ln f = p0 + p1 x + p2 x^2, x = ln(E/E0), fitted to the lines of known nuclides in a "
                    "measured spectrum (Response.tune); the tuned response carries the fit's uncertainty, "
                    "which tessik-unfold --response uses.")
    tune.add_argument("spectrum", type=Path, help="the measured spectrum (SPE, N42, ...), with its live time")
    tune.add_argument("--nuclides", required=True, metavar="N1,N2,...",
                      help="the nuclides in the spectrum (Eu-152, Cs-137, ...)")
    tune.add_argument("--response", type=Path, required=True, metavar="NPZ",
                      help="the response to tune, per photon emitted by the source (tessik-response detector "
                           "--distance, or a simulation's)")
    tune.add_argument("--lines", type=coefficients(tuple(range(1, 101)), "E1,E2,..."), metavar="E1,E2,...",
                      help="the line energies to tune on, keV (default: every line in >= 1 %% of decays)")
    tune.add_argument("--activity", type=coefficients(tuple(range(1, 21)), "A1,A2,..."), metavar="BQ,...",
                      help="the activities during the measurement, one per nuclide (default: unknown, fitted; "
                           "the tune then corrects the efficiency's shape, not its scale)")
    tune.add_argument("--degree", type=whole_number(0, 6), default=2, metavar="D",
                      help="the highest power of x in ln f (default 2)")
    tune.add_argument("-o", "--output", type=Path, required=True, metavar="NPZ", help="the tuned response file")


def loaded(path: Path):
    """The response file `path`, its failures as one line."""
    from tessik import Response

    try:
        return Response.load(path)
    except OSError as exc:
        raise Failure(f"{path}: cannot read: {one_line(exc.strerror or exc)}") from None
    except Exception as exc:
        raise Failure(response_error(path, exc)) from None


def run_tune(args: argparse.Namespace) -> int:
    from tessik.io.readers import read_file

    check_outputs([("the spectrum", args.spectrum), ("the response", args.response)], [("--output", args.output)])
    response = loaded(args.response)
    try:
        spectra = read_file(args.spectrum).spectra
    except OSError as exc:
        raise Failure(f"{args.spectrum}: cannot read: {one_line(exc.strerror or exc)}") from None
    except FormatError as exc:
        raise Failure(str(exc)) from None
    if len(spectra) != 1:
        raise Failure(f"{args.spectrum}: holds {len(spectra)} spectra; tune takes a file of one")
    spectrum = spectra[0]
    if spectrum.live_time is None:
        raise Failure(f"{args.spectrum}: gives no live time, which a tune needs")
    if spectrum.counts.size != response.n_channels:
        raise Failure(f"{args.spectrum}: {spectrum.counts.size} channels, but the response {args.response} has "
                      f"{response.n_channels}")
    names = [n.strip() for n in args.nuclides.split(",") if n.strip()]
    try:
        tuned = response.tune(spectrum.counts, names, live_time=spectrum.live_time, activity=args.activity,
                              energies=args.lines, degree=args.degree)
    except (ValueError, TypeError, KeyError, LookupError) as exc:
        raise Failure(f"cannot tune the response: {one_line(exc, 300)}") from None
    save_response(tuned, args.output)
    info = tuned.metadata["tune"]
    fitted = ", ".join(f"{n} {a:.6g} +- {s:.3g} Bq" for n, a, s in zip(info["nuclides"], info["activities"],
                                                                       info["activity_std"]))
    print(f"{PROG}: tuned on {len(info['lines'])} lines, chi2/dof {info['chi2']:.4g}/{info['dof']}; "
          f"activities during the measurement {fitted}"
          + (" (the response's normalisation at E0: p0 fixed)" if info["p0_fixed"] else " (as given)"))
    print(f"{PROG}: wrote {args.output}: {describe(tuned)}", file=sys.stderr)
    return EXIT_OK


def build_detector(args: argparse.Namespace):
    from tessik import Response
    from tessik.detector.resolution import ResolutionLaw, preset

    if args.calibration is not None:
        channels = calibrated_channels(args)
    else:
        channels = vector(args.energies, "energies")
    if args.resolution is not None:
        law = preset(args.resolution)
    elif args.fwhm is not None:
        law = ResolutionLaw.quadratic(*args.fwhm)
    elif args.k is not None:
        law = ResolutionLaw.k_law(args.k)
    else:
        raise Failure("detector needs a resolution: --fwhm A,B,C, --resolution PRESET or -k K", EXIT_USAGE)
    bins = vector(args.bins, "bin energies") if args.bins is not None else channels[channels >= 10.0]
    what = f"the {args.material} crystal's response ({bins.size} bins x {channels.size} channels)"
    with Building(sys.stderr.isatty(), PROG, what):
        return Response.detector(args.material, args.size[0], args.size[1], bins=bins, channels=channels,
                                 resolution=law, distance=args.distance, surroundings=args.surroundings)


def show_plot(response, path: Path, at) -> None:
    from tessik.plotting import INSTALL_HINT, pyplot

    plt = pyplot()
    if plt is None:
        raise Failure(f"--plot needs matplotlib, which is not installed ({INSTALL_HINT})", EXIT_USAGE)
    bins = np.asarray(response.bin_energies)
    if at is None:
        rows = np.unique(np.linspace(0, response.n_bins - 1, min(4, response.n_bins)).round().astype(int))
    else:
        rows = np.unique([int(np.argmin(np.abs(bins - e))) for e in at])
    channels = np.asarray(response.channel_energies)
    fig, ax = plt.subplots(figsize=(9, 5), constrained_layout=True)
    dense = np.zeros(response.n_channels)
    for j in rows:
        dense[:] = 0.0
        lo, hi = response.offsets[j], response.offsets[j + 1]
        dense[response.indices[lo:hi]] = response.values[lo:hi]
        ax.step(channels, np.where(dense > 0, dense, np.nan), where="mid", lw=0.9,
                label=f"{num(bins[j])} (efficiency {response.efficiency[j]:.3g})")
    ax.set_yscale("log")
    peak = float(np.max(response.values)) if response.nnz else 1.0
    ax.set_ylim(peak * 1e-5, peak * 2.0)
    ax.set_xlabel("channel energy")
    ax.set_ylabel("counts per channel per unit in the bin")
    title = dict(response.metadata).get("detector", path.name)
    ax.set_title(printable(title), fontsize=9)
    ax.legend(fontsize=8)
    fmt = path.suffix.lstrip(".").lower() or "png"
    try:
        write_file(path, lambda stream: fig.savefig(stream, format=fmt, dpi=110))
    finally:
        plt.close(fig)


def vector(path: Path, what: str) -> np.ndarray:
    try:
        values, _ = read_vector(path, what)
    except FormatError as exc:
        raise Failure(str(exc)) from None
    if values.size == 0:
        raise Failure(f"{path}: holds no {what}")
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        raise Failure(f"{path}: value {bad[0] + 1} of the {what}, {num(values[bad[0]])}, is not finite")
    return values


def build(args: argparse.Namespace):
    from tessik import Response

    if args.command == "gaussian":
        if args.calibration is not None:
            energies = calibrated_channels(args)
            source = "--calibration"
        else:
            if args.channels is not None:
                raise Failure("--channels goes with --calibration; --energies gives its own number", EXIT_USAGE)
            energies = vector(args.energies, "energies")
            source = str(args.energies)
        bad = np.flatnonzero(np.diff(energies) <= 0.0)
        if bad.size:
            j = bad[0] + 1
            raise Failure(f"{source}: energies must be ascending, but {num(energies[j])} (value {j + 1}) "
                          f"follows {num(energies[j - 1])}")
        # As tessik-unfold leaves them out, and leaves them out of a spectrum
        # unfolded with this response.
        drop = np.flatnonzero(energies <= 0.0)
        if drop.size == energies.size:
            raise Failure(f"{source}: every energy is at or below 0 ({num(energies[-1])} the highest): no "
                          "resolution law has a width there")
        if drop.size:
            from tessik.cli.resolution import nonpositive_note, shown

            first, last = energies[drop[0]], energies[drop[-1]]
            span = (f"value 1, energy {shown(first)}" if drop.size == 1 else
                    f"values 1 to {drop.size}, energies {shown(first)} to {shown(last)}")
            nonpositive_note(PROG, span, drop.size, "tessik-unfold --response leaves them out of the spectrum too")
            energies = energies[drop.size:]
        width = dict(k=args.k) if args.k is not None else (
            dict(fwhm=args.fwhm) if args.fwhm is not None else dict(sigma=args.sigma))
        if args.nsigma is not None:
            width["nsigma"] = args.nsigma
        return Response.gaussian(energies, **width)
    matrix = read_matrix_checked(args.matrix)
    return Response.tabulated(matrix, vector(args.ref_positions, "reference positions"),
                              vector(args.ref_axis, "reference axis energies"),
                              vector(args.bins, "bin energies"),
                              vector(args.measured_axis, "measured axis energies"))


def read_matrix_checked(path: Path) -> np.ndarray:
    try:
        return read_matrix(path, "a response matrix")
    except FormatError as exc:
        raise Failure(str(exc)) from None


def describe(response) -> str:
    def span(a):
        a = np.asarray(a)
        return f"{num(a[0])} to {num(a[-1])}" if a.size else "none"

    efficiency = np.sort(np.asarray(response.efficiency))
    return (f"{response.n_bins} bins ({span(response.bin_energies)}) x {response.n_channels} channels "
            f"({span(response.channel_energies)}), {np.asarray(response.values).size} entries, "
            f"efficiency {span(efficiency)}")


def run(argv: list[str] | None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "show":
        response = loaded(args.response)
        print(f"{printable(args.response)}: {describe(response)}")
        for key, value in dict(response.metadata).items():
            if not isinstance(value, (dict, list)):
                print(f"  {printable(key)}: {printable(value)}")
        if args.plot is not None:
            check_outputs([("the response", args.response)], [("--plot", args.plot)])
            show_plot(response, args.plot, args.at)
        return EXIT_OK
    if args.command == "tune":
        return run_tune(args)

    inputs = [("the energies file", getattr(args, "energies", None)), ("the matrix", getattr(args, "matrix", None))]
    for option in ("ref_positions", "ref_axis", "bins", "measured_axis"):
        inputs.append((f"the --{option.replace('_', '-')} file", getattr(args, option, None)))
    check_outputs(inputs, [("--output", args.output)])
    try:
        response = build_detector(args) if args.command == "detector" else build(args)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"cannot build the response: {one_line(exc, 200)}") from None
    save_response(response, args.output)
    print(f"{PROG}: wrote {args.output}: {describe(response)}", file=sys.stderr)
    return EXIT_OK


def save_response(response, output: Path) -> None:
    target = output.resolve()       # through a symlink, so that the link stays a link
    try:
        if special_file(target):
            # /dev/null or a pipe: saved beside, then copied in, never replaced.
            with tempfile.TemporaryDirectory() as scratch:
                response.save(Path(scratch) / "response.npz")
                write_file(target, lambda stream: stream.write((Path(scratch) / "response.npz").read_bytes()))
        else:
            response.save(target)
    except OSError as exc:
        raise Failure(f"cannot write {output}: {one_line(exc.strerror or exc)}") from None


def main(argv: list[str] | None = None) -> int:
    return guarded(run, PROG, argv)


if __name__ == "__main__":
    sys.exit(main())
