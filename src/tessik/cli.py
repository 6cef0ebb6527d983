"""tessik-unfold: Richardson-Lucy deconvolution of a measured spectrum from a file.

The spectrum is a table of (energy, counts) rows, as CSV or TSV text or as
a NumPy .npy file holding an N x 2 array.  The resolution is Gaussian with
FWHM = k * E * sqrt(E), E in the unit of the energy column.  The result is
written as CSV (energy, measured, unfolded), to standard output unless
--output names a file; --plot also draws both spectra into a PNG.

Every problem with the command line or the files ends the run with one
line on standard error and a non-zero exit status; the input files are
only ever read.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

PROG = "tessik-unfold"
DEFAULT_K = 0.07 / math.sqrt(662.0)

EXIT_OK = 0
EXIT_INPUT = 1      # a file is missing, unreadable or holds data that cannot be unfolded
EXIT_USAGE = 2      # the command line itself is wrong
EXIT_INTERRUPTED = 130

NPY_MAGIC = b"\x93NUMPY"
INT32_MAX = 2**31 - 1


class Failure(Exception):
    """A problem to report in one line, with the exit status to end on."""

    def __init__(self, message: str, status: int = EXIT_INPUT):
        super().__init__(message)
        self.status = status


def num(value) -> str:
    """A number as Python writes a float: 1.5, -3.0, nan, inf."""
    return repr(float(value))


def one_line(text: str, limit: int = 60) -> str:
    """A piece of the user's file or system message, safe to print on one line."""
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


# ---------------------------------------------------------------- reading

class Table:
    """Two columns read from a file, with where each row came from for the messages."""

    def __init__(self, path: Path, first: np.ndarray, second: np.ndarray, where: list[str]):
        self.path = path
        self.first = first
        self.second = second
        self.where = where

    def __len__(self) -> int:
        return self.first.size


def read_table(path: Path, second_name: str) -> Table:
    try:
        with open(path, "rb") as stream:
            head = stream.read(len(NPY_MAGIC))
    except FileNotFoundError:
        raise Failure(f"{path}: no such file") from None
    except IsADirectoryError:
        raise Failure(f"{path}: is a directory, not a file") from None
    except OSError as exc:
        raise Failure(f"{path}: cannot read: {one_line(exc.strerror or exc)}") from None
    if head == NPY_MAGIC or path.suffix.lower() == ".npy":
        return read_npy(path, second_name)
    return read_text(path, second_name)


def read_npy(path: Path, second_name: str) -> Table:
    try:
        array = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as exc:
        raise Failure(f"{path}: not a readable .npy file ({one_line(exc)})") from None
    if not isinstance(array, np.ndarray):
        raise Failure(f"{path}: not a single array in .npy form")
    if array.ndim != 2 or array.shape[1] != 2:
        raise Failure(f"{path}: expected an N x 2 array (energy, {second_name}), found shape {array.shape}")
    if array.dtype.kind not in "iuf":
        raise Failure(f"{path}: expected real numbers, found elements of type {array.dtype}")
    array = array.astype(np.float64)
    where = [f"row {i + 1}" for i in range(array.shape[0])]
    return Table(path, array[:, 0].copy(), array[:, 1].copy(), where)


def split_fields(line: str) -> list[str]:
    if "," in line:
        return [f.strip() for f in line.split(",")]
    if "\t" in line:
        return [f.strip() for f in line.split("\t")]
    return line.split()


def parse_number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def read_text(path: Path, second_name: str) -> Table:
    try:
        with open(path, encoding="utf-8-sig") as stream:
            lines = stream.read().splitlines()
    except UnicodeDecodeError:
        raise Failure(f"{path}: not a text file (neither CSV/TSV text nor .npy)") from None
    except OSError as exc:
        raise Failure(f"{path}: cannot read: {one_line(exc.strerror or exc)}") from None

    first, second, where = [], [], []
    seen_content = False
    for number, raw in enumerate(lines, start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = split_fields(line)
        values = [parse_number(f) for f in fields]
        if not seen_content and all(v is None for v in values):
            seen_content = True      # a header line: names, no numbers
            continue
        seen_content = True
        if len(fields) != 2 or any(f == "" for f in fields):
            raise Failure(f"{path}: line {number}: expected 2 columns (energy, {second_name}), "
                          f"found {one_line(line)!r}")
        for field, value in zip(fields, values):
            if value is None:
                raise Failure(f"{path}: line {number}: {one_line(field, 30)!r} is not a number")
        first.append(values[0])
        second.append(values[1])
        where.append(f"line {number}")
    return Table(path, np.array(first, dtype=np.float64), np.array(second, dtype=np.float64), where)


def check_spectrum(table: Table) -> None:
    path, energy, counts = table.path, table.first, table.second
    if len(table) < 2:
        raise Failure(f"{path}: needs at least two points (energy, counts), found {len(table)}")
    bad = np.flatnonzero(~np.isfinite(energy))
    if bad.size:
        raise Failure(f"{path}: {table.where[bad[0]]}: energy {num(energy[bad[0]])} is not finite")
    bad = np.flatnonzero(energy <= 0.0)
    if bad.size:
        raise Failure(f"{path}: {table.where[bad[0]]}: energy {num(energy[bad[0]])} is not positive "
                      "(the width k*E*sqrt(E) needs E > 0)")
    bad = np.flatnonzero(np.diff(energy) <= 0.0)
    if bad.size:
        i = bad[0] + 1
        raise Failure(f"{path}: {table.where[i]}: energies must be ascending, "
                      f"but {num(energy[i])} follows {num(energy[i - 1])}")
    bad = np.flatnonzero(~np.isfinite(counts))
    if bad.size:
        raise Failure(f"{path}: {table.where[bad[0]]}: counts {num(counts[bad[0]])} are not finite")
    bad = np.flatnonzero(counts < 0.0)
    if bad.size:
        raise Failure(f"{path}: {table.where[bad[0]]}: counts {num(counts[bad[0]])} are negative")


def check_sensitivity(table: Table, spectrum: Table) -> None:
    path, energy, value = table.path, table.first, table.second
    if len(table) != len(spectrum):
        raise Failure(f"{path}: has {len(table)} points, the spectrum {spectrum.path} has {len(spectrum)}")
    differs = np.flatnonzero(~np.isclose(energy, spectrum.first, rtol=1e-9, atol=0.0))
    if differs.size:
        i = differs[0]
        raise Failure(f"{path}: {table.where[i]}: energy {num(energy[i])} differs from "
                      f"{num(spectrum.first[i])} in the spectrum")
    bad = np.flatnonzero(~(np.isfinite(value) & (value > 0.0)))
    if bad.size:
        raise Failure(f"{path}: {table.where[bad[0]]}: sensitivity {num(value[bad[0]])} "
                      "is not a positive number")


# ---------------------------------------------------------------- command line

class Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, not the usage block
        self.exit(EXIT_USAGE, f"{self.prog}: error: {one_line(message, 200)} (see --help)\n")


def positive_float(text: str) -> float:
    value = parse_number(text)
    if value is None or not math.isfinite(value) or value <= 0.0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def non_negative_float(text: str) -> float:
    value = parse_number(text)
    if value is None or not math.isfinite(value) or value < 0.0:
        raise argparse.ArgumentTypeError(f"expected a number >= 0, got {text!r}")
    return value


def pass_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= INT32_MAX:
        raise argparse.ArgumentTypeError(f"expected a whole number from 1 to {INT32_MAX}, got {text!r}")
    return value


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Deconvolve a measured spectrum for a Gaussian resolution with FWHM = k*E*sqrt(E) "
                    "(Richardson-Lucy, the ML-EM iteration over the Gaussian response).",
        epilog="Input: CSV or TSV text with the columns energy and counts (an optional header line, "
               "'#' starts a comment), or a .npy file with an N x 2 array. Energies must be positive "
               "and ascending, counts finite and not negative. --output and --plot may not name an "
               "input file, by any path or link. Exit status: 0 done, 1 a file is missing, "
               "unreadable, unwritable or holds unusable data, 2 the command line is wrong.")
    parser.add_argument("spectrum", type=Path, help="measured spectrum: .csv/.tsv/.txt or .npy")
    parser.add_argument("-o", "--output", type=Path, metavar="CSV",
                        help="write the result here (default: standard output)")
    parser.add_argument("-k", "--k", type=positive_float, default=DEFAULT_K, metavar="K",
                        help=f"resolution coefficient in FWHM = k*E*sqrt(E) (default: {DEFAULT_K:.6g}, "
                             "7 %% FWHM at 662 keV with E in keV)")
    parser.add_argument("-n", "--iterations", type=pass_count, default=30, metavar="N",
                        help="number of passes (default: 30)")
    parser.add_argument("--smoothing", type=non_negative_float, default=0.0, metavar="LAMBDA",
                        help="weight of the smoothing sweep after every pass; 0 turns it off (default: 0)")
    parser.add_argument("--sensitivity", type=Path, metavar="FILE",
                        help="per-bin sensitivity (energy, sensitivity) on the same energies "
                             "(default: 1 everywhere)")
    parser.add_argument("--plot", type=Path, metavar="PNG", help="also draw measured and unfolded spectra here")
    return parser


def same_file(a: Path, b: Path) -> bool:
    """True when both names reach the same file: through symlinks, '..', or hard links."""
    if a.resolve() == b.resolve():
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_paths(args: argparse.Namespace) -> None:
    inputs = [("the spectrum", args.spectrum)]
    if args.sensitivity is not None:
        inputs.append(("the sensitivity file", args.sensitivity))
    outputs = [(option, path) for option, path in (("--output", args.output), ("--plot", args.plot))
               if path is not None]
    for option, out in outputs:
        for what, given in inputs:
            if same_file(out, given):
                raise Failure(f"{option} {out} is {what} {given}; it is never overwritten", EXIT_USAGE)
    if len(outputs) == 2 and same_file(outputs[0][1], outputs[1][1]):
        raise Failure(f"--output and --plot name the same file {args.output}", EXIT_USAGE)


# ---------------------------------------------------------------- writing

def format_csv(energy, measured, unfolded, header: str) -> str:
    rows = [f"# {header}", "energy,measured,unfolded"]
    rows += [f"{e!r},{m!r},{u!r}" for e, m, u in zip(energy.tolist(), measured.tolist(), unfolded.tolist())]
    return "\n".join(rows) + "\n"


def write_file(path: Path, write) -> None:
    """Write through a temporary file beside the target, so a failed run leaves no half file.

    A symlink is followed: the file it names is replaced, not the link.
    """
    target = path.resolve()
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


def draw(plt, path: Path, title: str, energy, measured, unfolded) -> None:
    fig, ax = plt.subplots(figsize=(9, 4.5), constrained_layout=True)
    ax.step(energy, measured, where="mid", color="0.55", lw=0.8, label="measured")
    ax.step(energy, unfolded, where="mid", color="tab:red", lw=1.0, label="unfolded")
    positive = np.concatenate([measured[measured > 0], unfolded[unfolded > 0]])
    if positive.size:
        ax.set_yscale("log")
        ax.set_ylim(max(positive.min(), 0.5), positive.max() * 3.0)
    ax.set_xlabel("energy")
    ax.set_ylabel("counts per bin")
    ax.set_title(title, fontsize=10)
    ax.legend(loc="upper right")
    try:
        write_file(path, lambda stream: fig.savefig(stream, format="png", dpi=110))
    finally:
        plt.close(fig)


# ---------------------------------------------------------------- main

def run(argv: list[str] | None) -> int:
    args = build_parser().parse_args(argv)
    check_paths(args)
    plt = None
    if args.plot is not None:
        from tessik.plotting import INSTALL_HINT, pyplot

        plt = pyplot()
        if plt is None:
            raise Failure(f"--plot needs matplotlib, which is not installed ({INSTALL_HINT})", EXIT_USAGE)

    spectrum = read_table(args.spectrum, "counts")
    check_spectrum(spectrum)
    sensitivity = np.ones_like(spectrum.first)
    if args.sensitivity is not None:
        table = read_table(args.sensitivity, "sensitivity")
        check_sensitivity(table, spectrum)
        sensitivity = table.second

    from tessik.utils.numerics.native import deconvolution

    energy, measured = spectrum.first, spectrum.second
    smoothing = args.smoothing > 0.0
    t0 = time.perf_counter()
    try:
        unfolded = deconvolution.richardson_lucy_cy(energy, measured, args.k, sensitivity, args.iterations,
                                                    smoothing, args.smoothing)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        raise Failure(f"{args.spectrum}: cannot be unfolded: {one_line(exc, 200)}") from None
    elapsed = time.perf_counter() - t0

    header = (f"{PROG} {args.spectrum.name}: richardson_lucy_cy, k={args.k!r}, iterations={args.iterations}, "
              f"smoothing={repr(args.smoothing) if smoothing else 'off'}")
    if args.sensitivity is not None:
        header += f", sensitivity from {args.sensitivity.name}"
    text = format_csv(energy, measured, unfolded, header)
    if args.output is None:
        sys.stdout.write(text)
        sys.stdout.flush()
    else:
        write_file(args.output, lambda stream: stream.write(text.encode()))
    if plt is not None:
        draw(plt, args.plot, header, energy, measured, unfolded)
    if args.output is not None or args.plot is not None:
        written = " and ".join(str(p) for p in (args.output, args.plot) if p is not None)
        print(f"{PROG}: {energy.size} points, {args.iterations} passes in {elapsed * 1e3:.1f} ms; wrote {written}",
              file=sys.stderr)
    return EXIT_OK


def main(argv: list[str] | None = None) -> int:
    try:
        return run(argv)
    except Failure as failure:
        print(f"{PROG}: error: {failure}", file=sys.stderr)
        return failure.status
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away; say nothing more to it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_INPUT
    except Exception as exc:  # a fault of this program: still one line, never a traceback
        print(f"{PROG}: error: unexpected {type(exc).__name__}: {one_line(exc, 200)}", file=sys.stderr)
        return EXIT_INPUT


if __name__ == "__main__":
    sys.exit(main())
