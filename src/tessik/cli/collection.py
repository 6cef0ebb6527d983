"""Unfolding a collection of spectra (an HDF5 dataset or a Zarr array) from a command line, with Dask.

Shared by tessik-survey, whose whole run this is, and tessik-unfold, which
hands a command line that names a collection (`names_collection`) to `main`
here.  Each chunk of spectra is unfolded by ML-EM (as tessik.unfold does it,
bit for bit) and written as soon as it is done, into OUTPUT (default: beside
the input, survey.h5 -> survey.unfolded.h5, year.zarr -> year.unfolded.zarr),
as arrays named after the input: <name>_estimate, <name>_passes,
<name>_stopped_by (the codes of tessik.options.REASONS: 0 iterations, 1 tolerance, 2 deviance,
3 discrepancy, 4 holdout), <name>_std with --errors, and <name>_done, one marker per chunk.  Running the same command
again after an interruption computes only the chunks not yet written.

Everything that can be checked before the output is made is checked first:
the options, the response and its energies, and the output's directory.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from pathlib import Path

from tessik.cli.background import read_background
from tessik.cli.common import (
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USAGE,
    Failure,
    Parser,
    add_error_options,
    add_pass_options,
    add_run_options,
    check_writable,
    coefficients,
    guarded,
    integer,
    options_from,
    show_progress,
    version,
    with_notes,
)
from tessik.cli.resolution import add_bin_arguments, add_resolution_arguments, resolution_response
from tessik.io.readers import one_line
from tessik.options import ITERATIONS

ZARR_METADATA = ("zarr.json", ".zarray", ".zgroup")
# Options whose value is a file written, not an input to look at.
OUTPUT_OPTIONS = ("-o", "--output", "--plot")
# Options of tessik-unfold that belong to a spectrum read from a file: a
# collection is written to its store chunk by chunk and has no such step.
FILE_ONLY = {"range": "--range", "plot": "--plot", "sensitivity": "--sensitivity", "unit": "--unit"}

DESCRIPTION = """\
Unfold a collection of spectra (an HDF5 dataset or a Zarr array), chunk by
chunk with Dask, writing each chunk's results as soon as it is done; the same
command resumes an interrupted run."""

EPILOG = """\
The passes: more passes give a sharper and noisier estimate; --stop deviance:1
stops where the refolded estimate fits the counts as well as Poisson noise
allows.  Without --scheduler or --workers the chunks run on this machine's
cores in threads; --workers N starts a local cluster of N processes;
--scheduler ADDRESS uses a running dask.distributed cluster, whose workers
must see the input and output paths."""


def names_collection(argv) -> bool:
    """Whether a tessik-unfold command line names a collection (FILE.h5:/path or a Zarr store).

    Cheap: looks at the arguments that are not options nor the files written,
    and imports nothing heavy.  An HDF5 file is known by its signature, at
    byte 0 or after a user block, as the collection reader knows it.
    """
    from tessik.io.locations import is_hdf5_file

    skip = False
    for arg in argv:
        if skip:
            skip = False
            continue
        if arg in OUTPUT_OPTIONS:
            skip = True
            continue
        if arg.startswith("-"):
            continue
        cut = arg.rfind(":/")
        path = Path(arg[:cut] if cut > 0 else arg)
        if path.is_dir() and any((path / name).exists() for name in ZARR_METADATA):
            return True
        if cut > 0 and path.is_file() and is_hdf5_file(path):
            return True
    return False


def build_parser(prog: str) -> Parser:
    parser = Parser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", help="FILE.h5:/path/to/dataset, a Zarr array directory, or DIR:/path in a Zarr group")
    parser.add_argument("-o", "--output", help="the HDF5 file or Zarr directory to write (default: beside the input)")
    add_resolution_arguments(parser, shape_cal=False)
    add_bin_arguments(parser)
    axis = parser.add_argument_group("channel energies (when the collection holds none)")
    choice = axis.add_mutually_exclusive_group()
    choice.add_argument("--energies", metavar="FILE", help="channel energies (.npy or one number a line)")
    choice.add_argument("--calibration", type=coefficients((2, 3), "offset,gain[,quadratic]"), metavar="OFFSET,GAIN",
                        help="E = offset + gain*channel (+ q*channel^2), channels numbered from 0")
    parser.add_argument_group("background").add_argument(
        "--background", type=Path, metavar="FILE",
        help="known background counts per channel (a measurement without the source, on the same channels, in "
             "any format a spectrum may have; one spectrum, or one per spectrum of the collection), scaled to each "
             "spectrum's live time where the file gives one (refused where the collection gives none); the "
             "model becomes response + background")
    add_pass_options(parser, f"the most passes (default {ITERATIONS})")
    add_error_options(parser, "adds <name>_std")
    add_run_options(parser, 1, "engine threads per task (default 1: Dask runs one task per core)")
    run = parser.add_argument_group("the collection run")
    run.add_argument("--chunk", type=integer, metavar="SPECTRA", help="spectra per task (default: about 16 MiB)")
    where = run.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running dask.distributed scheduler")
    where.add_argument("--workers", type=integer, metavar="N", help="start a local cluster of N worker processes")
    run.add_argument("--overwrite", action="store_true", help="replace an output of other settings")
    # tessik-unfold's options for spectra read from files, accepted here only
    # to be refused with the reason rather than as unknown.
    for name, flag in FILE_ONLY.items():
        parser.add_argument(flag, dest=name, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--shape-cal", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--keep-threshold", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--version", action="version", version=f"{prog} {version()}")
    return parser


def _read_energies(path: str):
    import numpy as np

    try:
        if path.endswith(".npy"):
            return np.load(path, allow_pickle=False).astype(np.float64).ravel()
        return np.loadtxt(path, dtype=np.float64, comments="#", ndmin=1).ravel()
    except (OSError, ValueError) as exc:
        raise Failure(f"{path}: cannot be read as channel energies ({one_line(exc, 200)})") from None


def _response(args, collection, prog: str = "tessik-survey"):
    """The response of the run, and the collection with the energies it is to be checked against."""
    import numpy as np

    import tessik
    from tessik.io.readers import calibrated_energies
    from tessik.options import energies_agree

    m = collection.shape[1]
    if args.response:
        try:
            response = tessik.Response.load(args.response)
        except (OSError, ValueError, TypeError) as exc:
            raise Failure(f"{args.response}: {one_line(exc, 300)}") from None
        if response.n_channels != m:
            raise Failure(f"{args.response}: the response has {response.n_channels} channels, "
                          f"{collection.location} has {m}")
        stored = collection.energies
        if stored is not None:
            channel = np.asarray(response.channel_energies, dtype=np.float64)
            differs = np.flatnonzero(~energies_agree(stored, channel))
            if differs.size:
                j = int(differs[0])
                raise Failure(f"{collection.location}: channel {j}: energy {stored[j]!r} differs from the channel "
                              f"energy {channel[j]!r} of the response {args.response}")
            # Within the tolerance: the response's energies are the ones the run uses.
            collection = dataclasses.replace(collection, energies=channel)
        return response, collection
    energies = collection.energies
    if args.energies:
        energies = _read_energies(args.energies)
    elif args.calibration is not None:
        energies = calibrated_energies(np.arange(m, dtype=np.float64), args.calibration)
    if energies is None:
        raise Failure(f"{collection.location}: holds no channel energies (an attribute or a sibling "
                      "'channel_energies'): give --energies FILE, --calibration OFFSET,GAIN or --response FILE.npz")
    if energies.shape != (m,):
        raise Failure(f"--energies: {energies.size} energies for {m} channels")
    # Each channel's real extent where a calibration gives it (a directory of
    # spectrum files, or --calibration), as tessik-unfold builds the law on a
    # file; the stored energies of HDF5 and Zarr collections are points.
    edges = None
    if args.calibration is not None:
        from tessik.io.spectrum import Calibration

        edges = Calibration("polynomial", tuple(args.calibration)).lower_edges(np.arange(m, dtype=np.float64))
    elif not args.energies:
        edges = getattr(collection, "channel_edges", None)
    extents = None if edges is None else (edges[:-1], edges[1:])
    # The response's own sensitivity (its efficiency): the law's unit sensitivity
    # is tessik-unfold's choice for one Gaussian spectrum.
    response = resolution_response(args, np.asarray(energies, dtype=np.float64), Path(str(collection.location)),
                                   extents=extents, prog=prog).response
    if collection.energies is not None:
        collection = dataclasses.replace(collection, energies=np.asarray(response.channel_energies))
    return response, collection


def _background(path: Path, collection, prog: str) -> dict:
    """--background as the collection runner takes it: the file's counts and each spectrum's factor.

    The live times are those the collection stores (its files', or an
    attribute or sibling `live_time`); where it stores none, only a
    background without a live time (the expected counts as they are) serves.
    """
    from tessik.dask.tasks import numpy_background

    k, m = collection.shape
    times = collection.live_times
    read = read_background(path, (k, m), [None] * k if times is None else list(times),
                           f"the collection {collection.location}", partial=False, energies=collection.energies)
    counts = read.counts[0] if read.counts.shape[0] == 1 else read.counts
    try:
        # Its values checked here, as tessik.unfold checks them, before the output is made.
        numpy_background(counts, k, m)
    except (TypeError, ValueError) as exc:
        raise Failure(f"{path}: {one_line(exc, 300)}") from None
    read.tell(prog)
    return {"background": counts, "background_scale": read.factors}


class _ChunkProgress:
    """The package's progress bar, over the chunks of a run."""

    def __init__(self, prog: str):
        self.prog = prog
        self.bar = None

    def __call__(self, done: int, total: int, spectra: int):
        from tessik.progress import ProgressBar

        if self.bar is None:
            self.bar = ProgressBar(f"{self.prog}: {total} chunks", total)
        self.bar.update(done)
        if done == total:
            self.bar.close()


def _keywords(options) -> dict:
    """The options as the collection runner takes them: those the command line set.

    Only what was set goes into the settings a resumed run is compared by, so
    that an output written by a run that set less stays resumable.
    """
    from tessik.options import UnfoldOptions

    keywords = {"iterations": options.iterations, "smoothing": options.smoothing, "threads": options.threads}
    if options.stop != UnfoldOptions().stop:
        keywords["stop"] = options.stop
    if options.uncertainty is not None:
        keywords["uncertainty"] = options.uncertainty
        if options.uncertainty == "bootstrap":
            keywords.update(replicas=options.replicas, seed=options.seed)
    return keywords


def run(args: argparse.Namespace, prog: str) -> int:
    for name, flag in FILE_ONLY.items():
        if getattr(args, name) is not None:
            raise Failure(f"{flag}: not for a collection ({args.input}), whose results are written to its output "
                          "chunk by chunk; use it on spectra read from files", EXIT_USAGE)
    if args.keep_threshold:
        raise Failure(f"--keep-threshold: not for a collection ({args.input}), whose channels are all unfolded; "
                      "it goes with spectra read from files", EXIT_USAGE)
    if args.shape_cal:
        raise Failure(f"--shape-cal: not for a collection ({args.input}), which holds no SPE file's $SHAPE_CAL; "
                      "name the resolution with --fwhm or --resolution", EXIT_USAGE)
    # Every option is checked before anything is opened or made.
    options = options_from(args, iterations=None, progress=False)
    if prog == "tessik-unfold" and args.stop is None and args.iterations is None:
        # A file's run chooses its passes by the hold-out; a collection's
        # keeps tessik.unfold's fixed passes (the hold-out is six unfoldings a
        # spectrum), and says so rather than change the rule in silence.
        print(f"{prog}: note: a collection runs {options.iterations} passes a spectrum without -n or --stop, "
              "not the hold-out a spectrum file gets; --stop holdout chooses them so", file=sys.stderr)
    if args.workers is not None and args.workers < 1:
        raise Failure(f"argument --workers: expected at least 1, got {args.workers}", EXIT_USAGE)
    if args.chunk is not None and args.chunk < 1:
        raise Failure(f"argument --chunk: expected at least 1 spectrum, got {args.chunk}", EXIT_USAGE)
    try:
        from tessik.dask.survey import unfold_collection
        from tessik.io import collections
    except ImportError as exc:
        raise Failure(str(exc)) from None
    try:
        collection = collections.open_collection(args.input)
    except (ValueError, OSError) as exc:
        raise Failure(one_line(exc, 400)) from None
    response, collection = _response(args, collection, prog)
    background = {} if args.background is None else _background(args.background, collection, prog)
    output = args.output
    if output is not None:
        container = output[:output.rfind(":/")] if output.rfind(":/") > 0 else output
        check_writable("-o", Path(container), directory=True)
    else:
        default = collections.default_output(collection.location)
        check_writable("-o", Path(default.container), directory=True)

    progress = _ChunkProgress(prog) if show_progress(args) else None
    cluster = client = None
    try:
        if args.workers is not None or args.scheduler:
            import logging

            from distributed import Client, LocalCluster

            if args.scheduler:
                client = Client(args.scheduler, timeout="30s")
            else:
                cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=":0", silence_logs=logging.ERROR)
                client = Client(cluster)
        summary = unfold_collection(collection, response, output, chunk_rows=args.chunk,
                                    overwrite=args.overwrite, progress=progress, client=client,
                                    **background, **_keywords(options))
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{prog}: interrupted; the chunks written are kept, "
                         "and the same command resumes the run\n")
        return EXIT_INTERRUPTED
    except (ValueError, TypeError, OSError) as exc:
        raise Failure(one_line(exc, 400)) from None
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    resumed = f" ({summary.resumed} written before)" if summary.resumed else ""
    rate = summary.spectra / summary.seconds if summary.seconds > 0 and summary.spectra else 0.0
    print(f"{prog}: {summary.chunks} chunks of {collection.shape[0]} spectra in {summary.output}{resumed}; "
          f"{summary.spectra} spectra unfolded in {summary.seconds:.1f} s ({rate:,.0f} spectra/s)",
          file=sys.stderr)
    return EXIT_OK


def main(argv, prog: str) -> int:
    """The collection run of `argv` (as tessik-survey takes it), its failures as one line and a status."""
    return guarded(with_notes(lambda a: run(build_parser(prog).parse_args(a), prog), prog), prog, list(argv))
