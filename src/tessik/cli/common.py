"""What every tessik command line shares: exit statuses, the one-line failure,
the parser that reports in one line, the option types, output checks and the
guard that turns every way a run can end into one line and a status.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import stat
import sys
import tempfile
from pathlib import Path

import numpy as np

from tessik.io.readers import one_line, parse_coefficients, parse_number

EXIT_OK = 0


EXIT_INPUT = 1      # a file is missing, unreadable or holds data that cannot be unfolded


EXIT_USAGE = 2      # the command line itself is wrong


EXIT_INTERRUPTED = 130


INT32_MAX = 2**31 - 1


class Failure(Exception):
    """A problem to report in one line, with the exit status to end on."""

    def __init__(self, message: str, status: int = EXIT_INPUT):
        super().__init__(message)
        self.status = status


def version() -> str:
    try:
        from importlib.metadata import version as installed

        return installed("tessik")
    except Exception:  # run from a source tree that is not installed
        return "unknown"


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


def smoothing_weight(text: str) -> float:
    value = parse_number(text)
    if value is None or not math.isfinite(value) or value < 0.0:
        raise argparse.ArgumentTypeError(f"expected a number >= 0 and below 1, got {text!r}")
    if value >= 1.0:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not below 1: the in-place sweep multiplies an alternating pattern by "
            "|1 - 3*LAMBDA| / (1 + LAMBDA) every pass, so any LAMBDA >= 1 makes the estimate diverge")
    return value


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


pass_count = whole_number(1, INT32_MAX)


def coefficients(count: tuple[int, ...], what: str):
    def parse(text: str) -> tuple[float, ...]:
        try:
            return parse_coefficients(text, count, what)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
    return parse


def stop_rule(text: str) -> tuple[str, float]:
    name, _, value = text.partition(":")
    if name not in ("tolerance", "deviance") or not value:
        raise argparse.ArgumentTypeError(f"expected tolerance:T or deviance:D, got {text!r}")
    number = parse_number(value)
    if number is None or not math.isfinite(number) or number <= 0.0:
        raise argparse.ArgumentTypeError(f"{name}: expected a positive number, got {value!r}")
    return name, number


def energy_range(text: str) -> tuple[float, float]:
    first, colon, second = text.partition(":")
    low = -math.inf if first.strip() == "" else parse_number(first)
    high = math.inf if second.strip() == "" else parse_number(second)
    # NaN fails low < high.
    if not colon or low is None or high is None or not low < high:
        raise argparse.ArgumentTypeError(f"expected EMIN:EMAX with EMIN < EMAX (either may be left out), "
                                         f"got {text!r}")
    return low, high


def error_kind(text: str) -> tuple[str, int]:
    if text == "propagation":
        return "propagation", 0
    name, _, value = text.partition(":")
    if name == "bootstrap":
        try:
            replicas = int(value)
        except ValueError:
            replicas = 0
        if not 2 <= replicas <= 1_000_000:
            raise argparse.ArgumentTypeError(
                f"bootstrap: expected the number of replicas, a whole number from 2 to 1000000, got {value!r}")
        return name, replicas
    raise argparse.ArgumentTypeError(f"expected bootstrap:N or propagation, got {text!r}")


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
        fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", dir=target.parent)
    except OSError as exc:
        raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None
    try:
        # mkstemp makes the file private; give it the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as stream:
            write(stream)
        os.replace(temporary, target)
    except OSError as exc:
        raise Failure(f"cannot write {path}: {one_line(exc.strerror or exc)}") from None
    finally:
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


def guarded(body, prog: str, argv) -> int:
    """Run body(argv), turning every way it can end into one line and an exit status."""
    try:
        return body(argv)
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
