"""tessik-survey: unfold a collection of spectra in an HDF5 file or a Zarr store, with Dask.

    tessik-survey survey.h5:/flight/counts --response detector.npz --stop deviance:1
    tessik-survey year.zarr:/station7 -k 0.0027 --workers 16 --errors bootstrap:100 --seed 1
    tessik-survey survey.h5:/flight/counts --response detector.npz --scheduler tcp://head:8786

Each chunk of spectra is unfolded by ML-EM (as tessik.unfold does it, bit for
bit) and written as soon as it is done, into OUTPUT (default: beside the
input, survey.h5 -> survey.unfolded.h5, year.zarr -> year.unfolded.zarr), as
arrays named after the input: <name>_estimate, <name>_passes,
<name>_stopped_by (0 iterations, 1 tolerance, 2 deviance), <name>_std with
--errors, and <name>_done, one marker per chunk.  Running the same command
again after an interruption computes only the chunks not yet written.

Without --scheduler or --workers the chunks run on this machine's cores in
threads.  With --workers N a local cluster of N worker processes is started
(and stopped at the end); with --scheduler ADDRESS the run goes to an
existing dask.distributed cluster, whose workers must see the input and
output paths.
"""

from __future__ import annotations

import argparse
import math

import sys
import time
from pathlib import Path

PROG = "tessik-survey"
DEFAULT_K = 0.07 / math.sqrt(662.0)

EXIT_OK = 0
EXIT_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class Failure(Exception):
    def __init__(self, message: str, status: int = EXIT_INPUT):
        super().__init__(message)
        self.status = status


ZARR_METADATA = ("zarr.json", ".zarray", ".zgroup")
OUTPUT_OPTIONS = ("-o", "--output", "--plot")


def names_dataset(argv) -> bool:
    """Whether a tessik-unfold command line names a collection (FILE.h5:/path or a Zarr store).

    Cheap: looks at the arguments that are not options nor the files written,
    and imports nothing heavy.
    """
    args = list(argv)
    skip = False
    for arg in args:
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
        if cut > 0 and path.is_file():
            try:
                with open(path, "rb") as stream:
                    if stream.read(8) == b"\x89HDF\r\n\x1a\n":
                        return True
            except OSError:
                pass
    return False


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Failure(f"{message} (see {self.prog} --help)", EXIT_USAGE)


def _parser(prog: str) -> argparse.ArgumentParser:
    p = _Parser(prog=prog, description=__doc__.split("\n\n", 1)[1].split("\n\n")[0],
                epilog="The passes: more passes give a sharper and noisier estimate; "
                       "--stop deviance:1 stops where the refolded estimate fits the counts "
                       "as well as Poisson noise allows.",
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input", help="FILE.h5:/path/to/dataset, a Zarr array directory, or DIR:/path in a Zarr group")
    p.add_argument("-o", "--output", help="the HDF5 file or Zarr directory to write (default: beside the input)")
    r = p.add_mutually_exclusive_group()
    r.add_argument("--response", metavar="FILE.npz", help="a response saved by tessik.Response.save")
    r.add_argument("-k", type=float, help=f"Gaussian resolution FWHM = k*E*sqrt(E) (default {DEFAULT_K:.6g})")
    r.add_argument("--fwhm", metavar="A,B,C", help="Gaussian resolution FWHM = sqrt(A + B*E + C*E^2)")
    p.add_argument("--energies", metavar="FILE",
                   help="channel energies (.npy or one number a line), when the collection holds none")
    p.add_argument("-n", "--iterations", type=int, default=100, help="the most passes (default 100)")
    p.add_argument("--stop", action="append", default=[], metavar="RULE",
                   help="tolerance:T or deviance:D (may be given twice)")
    p.add_argument("--smoothing", type=float, default=0.0, metavar="LAMBDA",
                   help="smoothing sweep after every pass, 0 <= LAMBDA < 1 (default 0)")
    p.add_argument("--errors", metavar="KIND", help="bootstrap:N or propagation: adds <name>_std")
    p.add_argument("--seed", type=int, help="seed of the bootstrap replicas")
    p.add_argument("--chunk", type=int, metavar="SPECTRA", help="spectra per task (default: about 16 MiB)")
    s = p.add_mutually_exclusive_group()
    s.add_argument("--scheduler", metavar="ADDRESS", help="a running dask.distributed scheduler")
    s.add_argument("--workers", type=int, metavar="N", help="start a local cluster of N worker processes")
    p.add_argument("--threads", type=int, default=1, help="engine threads per task (default 1)")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="show progress on stderr (default: when it is a terminal)")
    g.add_argument("--no-progress", dest="progress", action="store_false")
    p.add_argument("--overwrite", action="store_true", help="replace an output of other settings")
    return p


def _stop_rule(texts):
    import tessik

    rules = []
    for text in texts:
        kind, _, value = text.partition(":")
        if kind not in ("tolerance", "deviance") or not value:
            raise Failure(f"--stop: expected tolerance:T or deviance:D, got {text!r}", EXIT_USAGE)
        try:
            number = float(value)
        except ValueError:
            raise Failure(f"--stop: {value!r} is not a number", EXIT_USAGE) from None
        try:
            rules.append(getattr(tessik.stop, kind)(number))
        except (TypeError, ValueError) as exc:
            raise Failure(f"--stop: {exc}", EXIT_USAGE) from None
    if not rules:
        return None
    return rules[0] if len(rules) == 1 else rules


def _errors(text, seed):
    if text is None:
        return {}
    if text == "propagation":
        return {"uncertainty": "propagation"}
    kind, _, value = text.partition(":")
    if kind == "bootstrap":
        try:
            replicas = int(value) if value else 200
        except ValueError:
            raise Failure(f"--errors: {value!r} is not a whole number of replicas", EXIT_USAGE) from None
        if replicas < 2:
            raise Failure("--errors: a bootstrap needs at least 2 replicas", EXIT_USAGE)
        return {"uncertainty": "bootstrap", "replicas": replicas, "seed": seed}
    raise Failure(f"--errors: expected bootstrap:N or propagation, got {text!r}", EXIT_USAGE)


def _read_energies(path: str):
    import numpy as np

    try:
        if path.endswith(".npy"):
            return np.load(path, allow_pickle=False).astype(np.float64).ravel()
        return np.loadtxt(path, dtype=np.float64, comments="#", ndmin=1).ravel()
    except (OSError, ValueError) as exc:
        raise Failure(f"{path}: cannot be read as channel energies ({' '.join(str(exc).split())})") from None


def _response(args, collection):
    import numpy as np
    import tessik

    if args.response:
        try:
            return tessik.Response.load(args.response)
        except (OSError, ValueError, TypeError) as exc:
            raise Failure(f"{args.response}: {exc}") from None
    energies = collection.energies
    if args.energies:
        energies = _read_energies(args.energies)
    if energies is None:
        raise Failure(f"{collection.location}: holds no channel energies (an attribute or a sibling "
                      "'channel_energies'): give --energies FILE or --response FILE.npz")
    if energies.shape != (collection.shape[1],):
        raise Failure(f"--energies: {energies.size} energies for {collection.shape[1]} channels")
    try:
        if args.fwhm:
            try:
                a, b, c = (float(x) for x in args.fwhm.split(","))
            except ValueError:
                raise Failure(f"--fwhm: expected three numbers A,B,C, got {args.fwhm!r}", EXIT_USAGE) from None
            return tessik.Response.gaussian(np.asarray(energies), fwhm=(a, b, c))
        return tessik.Response.gaussian(np.asarray(energies), k=DEFAULT_K if args.k is None else args.k)
    except ValueError as exc:
        raise Failure(f"resolution: {exc}") from None


class _Progress:
    """One line on stderr, rewritten as chunks finish, at most twice a second."""

    def __init__(self, stream, spectra: int):
        self.stream = stream
        self.spectra = spectra
        self.begun = time.monotonic()
        self.shown = 0.0
        self.first = None

    def __call__(self, done: int, total: int, spectra: int):
        now = time.monotonic()
        if self.first is None:
            self.first = done
        if done < total and now - self.shown < 0.5:
            return
        self.shown = now
        rate = spectra / (now - self.begun) if now > self.begun else 0.0
        line = f"{PROG}: {done}/{total} chunks"
        if rate > 0:
            left = (total - done) * (spectra / max(1, done - self.first)) / rate
            line += f", {rate:,.0f} spectra/s, {_duration(left)} left"
        self.stream.write("\r" + line.ljust(72))
        if done == total:
            self.stream.write("\n")
        self.stream.flush()


def _duration(seconds: float) -> str:
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes} min"


def _run(args, prog: str) -> int:
    try:
        from tessik.io import collections
        from tessik.io.survey import unfold_collection
    except ImportError as exc:
        raise Failure(str(exc)) from None
    if args.iterations < 0:
        raise Failure(f"--iterations: expected a number of passes >= 0, got {args.iterations}", EXIT_USAGE)
    if args.threads < 0:
        raise Failure(f"--threads: expected >= 0, got {args.threads}", EXIT_USAGE)
    if args.workers is not None and args.workers < 1:
        raise Failure(f"--workers: expected at least 1, got {args.workers}", EXIT_USAGE)
    if args.chunk is not None and args.chunk < 1:
        raise Failure(f"--chunk: expected at least 1 spectrum, got {args.chunk}", EXIT_USAGE)
    options = {"iterations": args.iterations, "smoothing": args.smoothing, "threads": args.threads,
               **_errors(args.errors, args.seed)}
    rule = _stop_rule(args.stop)
    if rule is not None:
        options["stop"] = rule
    try:
        collection = collections.open_collection(args.input)
    except (ValueError, OSError) as exc:
        raise Failure(str(exc)) from None
    response = _response(args, collection)

    show = sys.stderr.isatty() if args.progress is None else args.progress
    progress = _Progress(sys.stderr, collection.shape[0]) if show else None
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
        summary = unfold_collection(collection, response, args.output, chunk_rows=args.chunk,
                                    overwrite=args.overwrite, progress=progress, client=client, **options)
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{prog}: interrupted; the chunks written are kept, "
                         "and the same command resumes the run\n")
        return EXIT_INTERRUPTED
    except (ValueError, TypeError, OSError) as exc:
        raise Failure(" ".join(str(exc).split())) from None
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


def main(argv=None, prog: str = PROG) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        args = _parser(prog).parse_args(argv)
        return _run(args, prog)
    except Failure as failure:
        print(f"{prog}: error: {failure}", file=sys.stderr)
        return failure.status
    except SystemExit as exc:   # --help
        return int(exc.code or 0)
    except Exception as exc:    # a fault of this program or of the cluster: still one line
        text = " ".join(str(exc).split())
        print(f"{prog}: error: unexpected {type(exc).__name__}: {text[:200]}", file=sys.stderr)
        return EXIT_INPUT


if __name__ == "__main__":
    sys.exit(main())
