"""tessik-calibrate: an energy calibration from the peaks of known lines in a spectrum file.

Finds the photopeaks of the lines given (--lines in keV) in the file's
counts, fits each, fits E(c) = offset + gain*c (+ quadratic*c^2) to their
centroids with its covariance (tessik.calibration), prints the peaks with
their residuals, and writes the coefficients in the form --calibration
takes (-o) or into a copy of an SPE file (--spe-out).  Errors end the run
with one line and exit status 1 (files) or 2 (command line), as for
tessik-unfold.
"""

from __future__ import annotations

import argparse
import math
import re
import sys
from pathlib import Path

import numpy as np

from tessik.cli.common import (
    EXIT_OK,
    EXIT_USAGE,
    Failure,
    Parser,
    check_outputs,
    check_writable,
    coefficients,
    guarded,
    version,
    write_files,
)
from tessik.io.readers import FormatError, one_line, read_file

PROG = "tessik-calibrate"

EPILOG = f"""\
examples:
  {PROG} spectrum.spe --lines 661.66,1460.82
  {PROG} spectrum.spe --lines 661.66,1460.82 -o calibration.txt
  tessik-unfold spectrum.spe --calibration "$(cat calibration.txt)" --crystal nai-3x3
  {PROG} eu152.spe --lines 121.78,344.28,778.90,964.06,1408.01 --degree 2 --spe-out calibrated.spe

The coefficients are those of the channels' lower edges, E(c) at channel c,
as --calibration and the files' own calibrations give them."""


def build_parser() -> Parser:
    parser = Parser(prog=PROG, description="Fit an energy calibration to the peaks of known lines in a spectrum.",
                    epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    parser.add_argument("spectrum", type=Path, help="a spectrum file (SPE, N42, or a format SpecUtils reads)")
    parser.add_argument("--lines", type=coefficients(tuple(range(2, 41)), "E1,E2,..."), required=True,
                        metavar="E1,E2,...", help="the energies of lines whose peaks the spectrum holds, keV")
    parser.add_argument("--degree", type=int, choices=(1, 2), default=1,
                        help="1: offset and gain (default); 2: and a quadratic term")
    parser.add_argument("--sample", type=int, default=None, metavar="N",
                        help="which spectrum of a file that holds several, from 1 (default: the only one)")
    parser.add_argument("-o", "--output", type=Path, metavar="FILE",
                        help="write OFFSET,GAIN[,QUADRATIC] here, as --calibration takes it")
    parser.add_argument("--spe-out", type=Path, metavar="SPE",
                        help="write a copy of the SPE file with this calibration as its $MCA_CAL and $ENER_FIT")
    return parser


def run(argv) -> int:
    from tessik.calibration import calibrate

    args = build_parser().parse_args(argv)
    check_outputs([("the spectrum", args.spectrum)], [("-o", args.output), ("--spe-out", args.spe_out)])
    for option, path in (("-o", args.output), ("--spe-out", args.spe_out)):
        check_writable(option, path)
    try:
        found = read_file(args.spectrum)
    except (FormatError, OSError, ValueError) as exc:
        raise Failure(one_line(exc, 300)) from None
    spectra = found.spectra
    if args.sample is None and len(spectra) > 1:
        raise Failure(f"{args.spectrum} holds {len(spectra)} spectra: choose one with --sample 1 ... {len(spectra)}",
                      EXIT_USAGE)
    index = 0 if args.sample is None else args.sample - 1
    if not 0 <= index < len(spectra):
        raise Failure(f"--sample {args.sample}: {args.spectrum} holds {len(spectra)} spectra", EXIT_USAGE)
    if args.spe_out is not None and found.kind != "spe":
        raise Failure(f"--spe-out copies an SPE file; {args.spectrum} is {found.format}", EXIT_USAGE)
    spectrum = spectra[index]
    try:
        cal = calibrate(np.asarray(spectrum.counts, dtype=np.float64), args.lines, degree=args.degree)
    except ValueError as exc:
        raise Failure(f"{args.spectrum}: {one_line(exc, 300)}") from None
    first = int(spectrum.first_channel or 0)
    coefficients_ = cal.numbered_from(first)
    print(report(cal, first))
    outputs = []
    text = ",".join(f"{c:.10g}" for c in coefficients_)
    if args.output is not None:
        outputs.append((args.output, (text + "\n").encode()))
    if args.spe_out is not None:
        outputs.append((args.spe_out, spe_with_calibration(args.spectrum.read_bytes(), coefficients_)))
    write_files(outputs)
    return EXIT_OK


def report(cal, first: int) -> str:
    rows = [f"{'line keV':>10} {'channel':>10} {'std':>7} {'FWHM keV':>9} {'residual keV':>13} {'/ FWHM':>7}"]
    for p in cal.peaks:
        gain = sum(k * c * p.centroid ** (k - 1) for k, c in enumerate(cal.coefficients) if k)
        fwhm = abs(gain) * p.fwhm
        rows.append(f"{p.energy:>10.2f} {p.centroid + first:>10.2f} {p.centroid_std:>7.2f} {fwhm:>9.3g} "
                    f"{p.residual:>+13.3f} {p.residual / fwhm:>+7.3f}")
    std = np.sqrt(np.diag(cal.covariance))
    names = ("offset", "gain", "quadratic")
    rows.append("; ".join(f"{names[k]} {rounded(c, std[k])} +- {std[k]:.2g}" for k, c in enumerate(cal.coefficients)))
    if cal.dof:
        rows.append(f"chi^2 {cal.chi2:.3g} for {cal.dof} degrees of freedom")
    return "\n".join(rows)


def rounded(value: float, std: float) -> str:
    """`value` to the digit of its std's second significant figure: the digits that mean something."""
    if not (std > 0 and math.isfinite(std)):
        return f"{value:.6g}"
    digits = max(0, 1 - int(math.floor(math.log10(std))))
    return f"{value:.{digits}f}"


_SECTION = re.compile(rb"^\$([A-Z_]+):", re.MULTILINE)


def spe_with_calibration(data: bytes, coefficients_) -> bytes:
    """The SPE file's bytes with its $ENER_FIT and $MCA_CAL replaced (or added at the end)."""
    quadratic = tuple(coefficients_) + (0.0,) * (3 - len(coefficients_))
    newline = b"\r\n" if b"\r\n" in data else b"\n"
    sections = {
        b"ENER_FIT": f"{quadratic[0]:.10g} {quadratic[1]:.10g}".encode(),
        b"MCA_CAL": f"3{newline.decode()}{quadratic[0]:.6E} {quadratic[1]:.6E} {quadratic[2]:.6E} keV".encode(),
    }
    if len(coefficients_) > 2:
        del sections[b"ENER_FIT"]       # a line cannot hold a quadratic calibration
    marks = [(m.start(), m.group(1)) for m in _SECTION.finditer(data)]
    out, done = [], set()
    for i, (start, name) in enumerate(marks):
        end = marks[i + 1][0] if i + 1 < len(marks) else len(data)
        if name in (b"ENER_FIT", b"MCA_CAL"):
            if name in sections:
                out.append(b"$" + name + b":" + newline + sections[name] + newline)
            done.add(name)
        else:
            out.append(data[start:end])
    head = data[:marks[0][0]] if marks else data
    tail = b"".join(b"$" + name + b":" + newline + body + newline for name, body in sections.items()
                    if name not in done)
    body = b"".join(out)
    if body and not body.endswith(newline):
        body += newline
    return head + body + tail


def main(argv: list[str] | None = None) -> int:
    return guarded(run, PROG, argv)


if __name__ == "__main__":
    sys.exit(main())
