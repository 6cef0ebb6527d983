"""What every tessik command line shares: exit statuses, the one-line failure,
the parser that reports in one line, the option types, the groups of options
every unfolding command has (response, passes, errors, run) and the options
object they build, output checks and the guard that turns every way a run can
end into one line and a status.

The commands (tessik-unfold, tessik-response, tessik-survey) import this and
the shared helper modules of this package, never each other.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import stat
import sys
from pathlib import Path

import numpy as np

from tessik.files import atomic_write, create_beside
from tessik.io.readers import one_line, parse_coefficients, parse_number
from tessik.options import REPLICAS, UnfoldOptions

EXIT_OK = 0


EXIT_INPUT = 1      # a file is missing, unreadable or holds data that cannot be unfolded


EXIT_USAGE = 2      # the command line itself is wrong


EXIT_INTERRUPTED = 130


INT32_MAX = 2**31 - 1


# The most passes a command line runs, as REPLICAS_MAX bounds the replicas: a
# million passes are minutes of work on one 1024-channel spectrum, and a
# number beyond is a slip of the keyboard (the library takes any, for a
# stopping rule to end).
PASSES_MAX = 1_000_000


class Failure(Exception):
    """A problem to report in one line, with the exit status to end on."""

    def __init__(self, message: str, status: int = EXIT_INPUT):
        super().__init__(message)
        self.status = status


def version() -> str:
    import tessik

    return tessik.__version__


# Values of these options may start with a minus sign ("--calibration -3.2,0.73"),
# which argparse would take for an option of its own.
NUMBER_LIST_OPTIONS = ("--fwhm", "--calibration")


NUMBER_LIST = re.compile(r"-[0-9.][0-9eE+\-.,]*")


class Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, not the usage block
        self.exit(EXIT_USAGE, f"{self.prog}: error: {one_line(message, 300)} (see --help)\n")

    def parse_args(self, args=None, namespace=None):
        args = list(sys.argv[1:] if args is None else args)
        for i in range(len(args) - 1, 0, -1):
            if args[i - 1] in NUMBER_LIST_OPTIONS and NUMBER_LIST.fullmatch(args[i]):
                args[i - 1: i + 1] = [f"{args[i - 1]}={args[i]}"]
        return super().parse_args(args, namespace)


def positive_float(text: str) -> float:
    value = parse_number(text)
    if value is None or not math.isfinite(value) or value <= 0.0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def real_number(text: str) -> float:
    """Any number, NaN and infinities included: whether it fits is the options object's to say."""
    value = parse_number(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}")
    return value


def integer(text: str) -> int:
    """Any whole number: whether it fits is the options object's to say."""
    try:
        return int(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


def whole_number(low: int, high: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low} to {high}, got {text!r}")
        return value
    return parse




def coefficients(count: tuple[int, ...], what: str):
    def parse(text: str) -> tuple[float, ...]:
        try:
            return parse_coefficients(text, count, what)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
    return parse


# The seed of the hold-out's splits where --stop holdout gives none.
HOLDOUT_SEED = 0
# What --stop takes, in the words of its refusals and its help.
STOP_SYNTAX = "tolerance:T, deviance:D, discrepancy:TAU or holdout[:P[,SPLITS[,SEED]]]"


def stop_rule(text: str):
    """A --stop value as the tessik.stop rule, refused with that rule's own message.

    tolerance:T, deviance:D and discrepancy:TAU take one number; holdout takes
    up to three, the fraction P, the splits and the seed, each left at the
    rule's default when not given (holdout, holdout:0.5, holdout:0.8,10,1).
    """
    from tessik import stop

    name, colon, value = text.partition(":")
    if name == "holdout":
        fields = value.split(",") if colon else []
        if len(fields) > 3 or any(not field.strip() for field in fields):
            raise argparse.ArgumentTypeError(f"holdout: expected holdout[:P[,SPLITS[,SEED]]], got {text!r}")
        given = {}
        for (key, parse, kind), field in zip(HOLDOUT_FIELDS, fields):
            given[key] = parse(field)
            if given[key] is None:
                raise argparse.ArgumentTypeError(f"holdout: expected {kind} for {key}, got {field!r}")
        # Without a seed of its own the hold-out draws the same splits every
        # run, so that a command gives the same passes for the same file.
        given.setdefault("seed", HOLDOUT_SEED)
        return _made(stop.holdout, **given)
    if name in stop.KINDS and value:
        number = parse_number(value)
        if number is None:
            raise argparse.ArgumentTypeError(f"{name}: expected a number, got {value!r}")
        return _made(getattr(stop, name), number)
    raise argparse.ArgumentTypeError(f"expected {STOP_SYNTAX}, got {text!r}")


def _made(make, *args, **kwargs):
    """The rule that `make` makes of the arguments, its refusal as argparse's."""
    try:
        return make(*args, **kwargs)
    except (TypeError, ValueError) as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _whole(text: str) -> int | None:
    try:
        return int(text.strip())
    except ValueError:
        return None


def _seed(text: str) -> int | None:
    """A seed on a command line: a whole number >= 0 (the library also takes NumPy's seed objects)."""
    value = _whole(text)
    return value if value is not None and value >= 0 else None


# The fields of holdout:P,SPLITS,SEED: the keyword of stop.holdout, its parser, what it expects.
HOLDOUT_FIELDS = (("fraction", parse_number, "a number"), ("splits", _whole, "a whole number"),
                  ("seed", _seed, "a whole number >= 0"))


def stop_text(rule) -> str:
    """A rule as --stop would take it back: deviance:1.0, holdout:0.8,5,0."""
    from tessik import stop

    if isinstance(rule, stop.Holdout):
        return f"holdout:{rule.fraction!r},{rule.splits},{rule.seed!r}"
    return " or ".join(f"{name}:{getattr(rule, name)!r}" for name in stop.KINDS if getattr(rule, name))


def energy_range(text: str) -> tuple[float, float]:
    first, colon, second = text.partition(":")
    low = -math.inf if first.strip() == "" else parse_number(first)
    high = math.inf if second.strip() == "" else parse_number(second)
    # NaN fails low < high.
    if not colon or low is None or high is None or not low < high:
        raise argparse.ArgumentTypeError(f"expected EMIN:EMAX with EMIN < EMAX (either may be left out), "
                                         f"got {text!r}")
    return low, high


def error_kind(text: str) -> tuple[str, int | None]:
    """bootstrap[:N] or propagation; N is checked by the options object (default REPLICAS)."""
    if text == "propagation":
        return "propagation", None
    name, colon, value = text.partition(":")
    if name == "bootstrap":
        if not colon:
            return name, REPLICAS
        try:
            return name, int(value)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"bootstrap: expected the number of replicas, a whole number, got {value!r}") from None
    raise argparse.ArgumentTypeError(f"expected bootstrap:N or propagation, got {text!r}")


# ---------------------------------------------------------------- the options every unfolding command has
#
# Each add_* function adds one group to a parser; options_from builds the
# UnfoldOptions of the parsed arguments, so that every range check and its
# message are the options object's, whichever command was given them.

# The flag of each option of UnfoldOptions, to name it in a refusal.
FLAGS = {"iterations": "-n/--iterations", "stop": "--stop", "smoothing": "--smoothing", "uncertainty": "--errors",
         "replicas": "--errors", "seed": "--seed", "threads": "--threads", "progress": "--progress"}


def add_pass_options(parser: argparse.ArgumentParser, iterations_help: str):
    group = parser.add_argument_group("passes")
    group.add_argument("-n", "--iterations", type=integer, metavar="N", help=iterations_help)
    group.add_argument("--stop", type=stop_rule, action="append", metavar="RULE",
                       help=f"{STOP_SYNTAX}; each kind at most once, holdout alone")
    group.add_argument("--smoothing", type=real_number, default=0.0, metavar="LAMBDA",
                       help="weight of the smoothing sweep after every pass, 0 <= LAMBDA <= 0.5; "
                            "0 turns it off (default: 0)")
    return group


def add_error_options(parser: argparse.ArgumentParser, what: str = "adds a std column"):
    group = parser.add_argument_group("uncertainties")
    group.add_argument("--errors", type=error_kind, metavar="KIND",
                       help=f"bootstrap:N (N Poisson replicas, default {REPLICAS}) or propagation (linear, "
                            f"through every pass); {what}")
    group.add_argument("--seed", type=integer, metavar="S",
                       help="seed of the bootstrap replicas (default: fresh every run)")
    return group


def add_run_options(parser: argparse.ArgumentParser, threads_default: int, threads_help: str):
    group = parser.add_argument_group("running")
    group.add_argument("--threads", type=integer, default=threads_default, metavar="T",
                       help=f"{threads_help}; 0 chooses from the work (see tessik.UnfoldOptions), at most 256; "
                            "results do not depend on it")
    shown = group.add_mutually_exclusive_group()
    shown.add_argument("--progress", dest="progress", action="store_true", default=None,
                       help="show progress on stderr (default: when it is a terminal)")
    shown.add_argument("--no-progress", dest="progress", action="store_false")
    return group


def show_progress(args: argparse.Namespace) -> bool:
    return sys.stderr.isatty() if getattr(args, "progress", None) is None else bool(args.progress)


class Building:
    """Says on stderr, where progress is shown, that a long step runs and how long it took:
    a crystal's response is seconds to a minute of silence otherwise."""

    def __init__(self, shown: bool, prog: str, what: str):
        self.shown, self.prog, self.what = shown, prog, what

    def __enter__(self):
        import time

        self.start = time.perf_counter()
        if self.shown:
            print(f"{self.prog}: building {self.what} ...", file=sys.stderr, flush=True)
        return self

    def __exit__(self, kind, value, traceback):
        import time

        if self.shown and kind is None:
            print(f"{self.prog}: built {self.what} in {time.perf_counter() - self.start:.1f} s", file=sys.stderr,
                  flush=True)
        return False


def options_from(args: argparse.Namespace, *, iterations: int | None, progress: bool) -> UnfoldOptions:
    """The UnfoldOptions of the parsed arguments, or a Failure (status 2) in the options object's words.

    `iterations` is the command's number of passes when -n is not given
    (None: the options object's default).
    """
    # A command line writes the std, never the covariance: it is not built.
    given = dict(stop=args.stop or None, smoothing=args.smoothing, threads=args.threads, progress=progress,
                 covariance=False)
    passes = args.iterations if args.iterations is not None else iterations
    if passes is not None and passes > PASSES_MAX:
        raise Failure(f"argument {FLAGS['iterations']}: iterations must be <= {PASSES_MAX}, got {passes}", EXIT_USAGE)
    if passes is not None:
        given["iterations"] = passes
    if args.errors is not None:
        given["uncertainty"], replicas = args.errors
        if replicas is not None:
            given["replicas"] = replicas
    if args.seed is not None:
        given["seed"] = args.seed
    try:
        return UnfoldOptions(**given)
    except (TypeError, ValueError) as exc:
        flag = FLAGS.get(getattr(exc, "option", ""), "")
        raise Failure(f"argument {flag}: {exc}" if flag else str(exc), EXIT_USAGE) from None


# ---------------------------------------------------------------- files


def same_file(a: Path, b: Path) -> bool:
    """True when both names reach the same file: through symlinks, '..', or hard links."""
    if a.resolve() == b.resolve():
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_outputs(named_inputs: list[tuple[str, Path | None]], named_outputs: list[tuple[str, Path | None]]) -> None:
    inputs = [(what, path) for what, path in named_inputs if path is not None]
    outputs = [(option, path) for option, path in named_outputs if path is not None]
    for option, out in outputs:
        for what, given in inputs:
            if same_file(out, given):
                raise Failure(f"{option} {out} is {what} {given}; it is never overwritten", EXIT_USAGE)
    for i, (first, a) in enumerate(outputs):
        for second, b in outputs[i + 1:]:
            if same_file(a, b):
                raise Failure(f"{first} and {second} name the same file {a}", EXIT_USAGE)


def check_writable(option: str, path: Path | None, *, directory: bool = False) -> None:
    """Refuse an output that cannot be written, before any work: a missing or unwritable directory,
    a directory where a file is to go, a file that may not be replaced.

    `directory`: the output is a directory of its own (a Zarr store), which
    may exist already.
    """
    if path is None:
        return
    target = Path(path)
    try:
        target = target.resolve()
    except OSError:
        pass
    if special_file(target):
        if not os.access(target, os.W_OK):
            raise Failure(f"cannot write {path}: permission denied")
        return
    if target.is_dir() and not directory:
        raise Failure(f"cannot write {path}: is a directory")
    parent = target.parent
    if not parent.is_dir():
        raise Failure(f"cannot write {path}: no such directory {parent}")
    if target.exists() and not os.access(target, os.W_OK) and not directory:
        raise Failure(f"cannot write {path}: permission denied")
    if not os.access(parent, os.W_OK | os.X_OK) and not (directory and target.is_dir()):
        raise Failure(f"cannot write {path}: permission denied in {parent}")


def response_error(path: Path, exc: Exception) -> str:
    text = one_line(exc, 200)
    return text if text.startswith(str(path)) else f"{path}: not a usable response file ({text})"


def write_file(path: Path, write) -> None:
    """Write through a temporary file beside the target, so a failed run leaves no half file.

    A symlink is followed: the file it names is replaced, not the link.  A
    target that is not a regular file (/dev/null, /dev/stdout, a named pipe)
    is written into directly: replacing it would put a plain file in its place.
    """
    target = path.resolve()
    if special_file(target):
        try:
            with open(target, "wb") as stream:
                write(stream)
        except OSError as exc:
            raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None
        return
    try:
        with atomic_write(target) as stream:
            write(stream)
    except OSError as exc:
        raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None


def write_files(outputs: list[tuple[Path, bytes]]) -> None:
    """Write every output or, as far as the system allows, none: each goes to a temporary file
    beside its target first, and the targets are replaced only once all of them are written.

    Targets that are not regular files (/dev/null, a pipe) are written into
    directly, last.
    """
    staged, direct = [], []
    try:
        for path, data in outputs:
            target = Path(path).resolve()
            if special_file(target):
                direct.append((path, target, data))
                continue
            try:
                fd, temporary = create_beside(target)
            except OSError as exc:
                raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None
            staged.append((path, target, temporary))
            try:
                with os.fdopen(fd, "wb") as stream:
                    stream.write(data)
            except OSError as exc:
                raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None
        for path, target, temporary in staged:
            try:
                os.replace(temporary, target)
            except OSError as exc:
                raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None
        for path, target, data in direct:
            try:
                with open(target, "wb") as stream:
                    stream.write(data)
            except OSError as exc:
                raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None
    finally:
        for _, _, temporary in staged:
            if os.path.exists(temporary):
                os.unlink(temporary)


def special_file(path: Path) -> bool:
    """True for an existing name that is neither a regular file nor a directory."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def first_not_finite(array: np.ndarray):
    bad = np.argwhere(~np.isfinite(np.atleast_2d(array)))
    return None if bad.size == 0 else tuple(bad[0])


def with_notes(body, prog: str):
    """body, with the package's warnings (doubtful results) printed as one line each on stderr.

    The warnings of a run are collected while it runs and printed once it
    ends, whether it succeeded or failed, as "PROG: warning: ..." lines; the
    same warning twice is printed once.
    """
    import warnings

    from tessik.options import HistoryLimitWarning
    from tessik.warnings import TessikWarning

    def noted(argv):
        caught = []
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", TessikWarning)
                warnings.simplefilter("always", HistoryLimitWarning)
                return body(argv)
        finally:
            # Out of the recording: a warning of another kind goes on as it would
            # have without it (given back inside, it would be recorded again,
            # into the list being read).
            seen = set()
            for record in caught:
                if not issubclass(record.category, (TessikWarning, HistoryLimitWarning)):
                    warnings.warn_explicit(record.message, record.category, record.filename, record.lineno)
                    continue
                line = one_line(record.message, 400)
                if line not in seen:
                    seen.add(line)
                    print(f"{prog}: warning: {line}", file=sys.stderr)

    return noted


def guarded(body, prog: str, argv) -> int:
    """Run body(argv), turning every way it can end into one line and an exit status."""
    try:
        return body(argv)
    except SystemExit as exit:      # argparse: --help, --version and usage errors (already reported)
        return EXIT_OK if exit.code is None else exit.code if isinstance(exit.code, int) else EXIT_USAGE
    except Failure as failure:
        print(f"{prog}: error: {failure}", file=sys.stderr)
        return failure.status
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away; say nothing more to it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_INPUT
    except Exception as exc:  # a fault of this program: still one line, never a traceback
        print(f"{prog}: error: unexpected {type(exc).__name__}: {one_line(exc, 200)}", file=sys.stderr)
        return EXIT_INPUT
