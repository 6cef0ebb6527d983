"""The line table of tessik-unfold: --lines and --nuclides, photons per line and activities.

The options are added and checked here, in one place; the fit is
`Unfolding.lines` and the activities `tessik.nuclides.activities`.  The table
(a line per fitted energy, then a line per nuclide) is printed on standard
output and, with --lines-output, written as CSV or JSON.  A line outside the
response or below its detection limit is reported as such, with its Currie
limit L_D, never as 0.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tessik.cli.common import EXIT_USAGE, Failure
from tessik.io.readers import num, one_line, parse_number

OUTPUT_KINDS = (".csv", ".json")
LINE_COLUMNS = ("line", "energy_keV", "photons", "stat_std", "syst_std", "photons_per_s", "rate_stat_std",
                "rate_syst_std", "status", "detection_limit_photons")
NUCLIDE_COLUMNS = ("nuclide", "activity_Bq", "stat_std_Bq", "syst_std_Bq", "lines_used", "chi2_stat", "chi2",
                   "dof", "decay_factor", "detection_limit_Bq", "chain_activity_Bq")


# ---------------------------------------------------------------- options

def line_energies(text: str) -> tuple[float, ...]:
    """--lines 662,1173.2,1332.5: energies in keV, > 0."""
    fields = [f.strip() for f in text.split(",")]
    values = [parse_number(f) if f else None for f in fields]
    bad = [f for f, v in zip(fields, values) if v is None or not math.isfinite(v) or v <= 0.0]
    if bad:
        raise argparse.ArgumentTypeError(f"expected line energies in keV > 0, separated by commas, "
                                         f"got {bad[0]!r} in {text!r}")
    return tuple(values)


def nuclide_names(text: str) -> tuple[str, ...]:
    """--nuclides Cs-137,Co-60: the table's names (any usual spelling), refused naming the known ones."""
    from tessik import nuclides

    fields = [f.strip() for f in text.split(",")]
    if not all(fields):
        raise argparse.ArgumentTypeError(f"expected nuclide names separated by commas, got {text!r}")
    try:
        return tuple(dict.fromkeys(nuclides.get(f).name for f in fields))
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc).removeprefix("nuclide: ")) from None


def date_text(text: str) -> str:
    from datetime import datetime

    try:
        datetime.fromisoformat(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an ISO 8601 date such as 2018-09-13 or 2018-09-13T08:39, "
                                         f"got {text!r}") from None
    return text.strip()


def add_line_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("lines and activities")
    group.add_argument("--lines", type=line_energies, metavar="E1,E2,...",
                       help="fit these lines (keV) by likelihood over the continuum and print their photons, "
                            "photons/s, stat and syst std and status")
    group.add_argument("--nuclides", type=nuclide_names, metavar="N1,N2,...",
                       help="fit the lines of these nuclides (Cs-137, Co-60, K-40, ...) and print each one's "
                            "activity in Bq with stat and syst std; needs a response per photon emitted by the "
                            "source (--crystal with --distance, or --response)")
    group.add_argument("--lines-output", type=Path, metavar="FILE",
                       help="also write the line table here, as .csv or .json")
    group.add_argument("--distance", type=parse_distance, metavar="CM",
                       help="source to the crystal's face on its axis, cm, for --crystal: the response is then "
                            "per photon emitted by the source (default: a parallel beam on the face)")
    group.add_argument("--reference-date", type=date_text, metavar="DATE",
                       help="give the activities at this date (ISO 8601), decay corrected from the measurement")
    group.add_argument("--measurement-date", type=date_text, metavar="DATE",
                       help="the start of the counting (default: the file's, e.g. an SPE $DATE_MEA)")


def parse_distance(text: str) -> float:
    value = parse_number(text)
    if value is None or not math.isfinite(value) or value <= 0.0:
        raise argparse.ArgumentTypeError(f"expected a distance in cm > 0, got {text!r}")
    return value


def wanted(args: argparse.Namespace) -> bool:
    return args.lines is not None or args.nuclides is not None


def check_line_options(args: argparse.Namespace) -> None:
    """Every refusal of the line options that the command line alone decides."""
    needs = [("--lines-output", args.lines_output), ("--reference-date", args.reference_date),
             ("--measurement-date", args.measurement_date)]
    for flag, value in needs:
        if value is not None and not wanted(args):
            raise Failure(f"{flag} needs --lines or --nuclides", EXIT_USAGE)
    for flag in ("--reference-date", "--measurement-date"):
        if getattr(args, flag[2:].replace("-", "_")) is not None and args.nuclides is None:
            raise Failure(f"{flag} needs --nuclides", EXIT_USAGE)
    if args.measurement_date is not None and args.reference_date is None:
        raise Failure("--measurement-date goes with --reference-date, the date the activities are given at",
                      EXIT_USAGE)
    if args.distance is not None and getattr(args, "crystal", None) is None:
        raise Failure("--distance goes with --crystal (a --response file carries its own)", EXIT_USAGE)
    if args.lines_output is not None and args.lines_output.suffix.lower() not in OUTPUT_KINDS:
        said = f"'{args.lines_output.suffix}'" if args.lines_output.suffix else "no extension"
        raise Failure(f"--lines-output {args.lines_output}: cannot tell the format from {said} "
                      f"(use {' or '.join(OUTPUT_KINDS)})", EXIT_USAGE)
    if args.nuclides is not None and getattr(args, "response", None) is None:
        if getattr(args, "crystal", None) is None:
            raise Failure("--nuclides needs a response per photon emitted by the source: --crystal PRESET with "
                          "--distance CM, or --response NPZ (a Gaussian resolution counts the photons in the "
                          "peaks, not those the source emitted)", EXIT_USAGE)
        if args.distance is None:
            raise Failure("--nuclides with --crystal needs --distance CM: without it the response counts photons "
                          "on the crystal's face, not those the source emitted", EXIT_USAGE)


# ---------------------------------------------------------------- the table

@dataclass(frozen=True)
class LineTable:
    fit: object                     # tessik.LineFit
    labels: tuple[str, ...]         # per fitted energy
    activities: object | None       # tessik.nuclides.Activities
    header: str

    def lines_rows(self) -> list[dict]:
        fit = self.fit
        t = fit.live_time
        rows = []
        for i, energy in enumerate(np.asarray(fit.energies, dtype=np.float64)):
            photons, stat, syst = float(fit.photons[i]), float(fit.stat_std[i]), float(fit.syst_std[i])
            per_s = (lambda v: v / t) if t else (lambda v: math.nan)
            rows.append(dict(line=self.labels[i], energy_keV=float(energy), photons=photons, stat_std=stat,
                             syst_std=syst, photons_per_s=per_s(photons), rate_stat_std=per_s(stat),
                             rate_syst_std=per_s(syst), status=str(fit.status[i]),
                             detection_limit_photons=float(fit.detection_limit[i])))
        return rows

    def nuclide_rows(self) -> list[dict]:
        if self.activities is None:
            return []
        rows = []
        for n in self.activities:
            used = [f"{line.energy:g}" for line in n.lines if line.used]
            rows.append(dict(nuclide=n.name, activity_Bq=n.activity, stat_std_Bq=n.stat_std, syst_std_Bq=n.syst_std,
                             lines_used=" ".join(used), chi2_stat=n.chi2_stat, chi2=n.chi2, dof=n.dof,
                             decay_factor=n.decay_factor, detection_limit_Bq=n.detection_limit,
                             chain_activity_Bq=n.chain_activity))
        return rows

    def notes(self) -> list[str]:
        notes = [f"normalisation: {self.fit.normalisation}"]
        if not np.all(np.isfinite(np.asarray(self.fit.syst_std, dtype=np.float64))):
            notes.append("syst std: '-' where the response carries no uncertainty model (unknown, not 0)")
        if not getattr(self.fit, "converged", True):
            notes.append("the line fit did not converge: its photons, and the activities, may be biased")
        if self.activities is not None:
            notes += [f"decay: {self.activities.decay}", f"not modelled: {self.activities.not_modelled}"]
        return notes

    def text(self) -> str:
        """The table as a person reads it."""
        out = [f"# {self.header}",
               f"{'line':<18} {'energy':>10} {'photons':>12} {'stat std':>10} {'syst std':>10} "
               f"{'photons/s':>11} {'status':<22} L_D"]
        for r in self.lines_rows():
            fitted = r["status"] == "fitted"

            def shown(v, fitted=fitted):
                return f"{v:.6g}" if fitted and math.isfinite(v) else "-"

            out.append(f"{r['line']:<18} {r['energy_keV']:>10.3f} {shown(r['photons']):>12} "
                       f"{shown(r['stat_std']):>10} {shown(r['syst_std']):>10} {shown(r['photons_per_s']):>11} "
                       f"{r['status']:<22} {r['detection_limit_photons']:.4g}")
        rows = self.nuclide_rows()
        if rows:
            out.append("")
            out.append(f"{'nuclide':<8} {'activity Bq':>12} {'stat std':>10} {'syst std':>10} "
                       f"{'chi2/dof stat':>14} {'chi2/dof':>10}  lines used")
            for r in rows:
                dof = r["dof"]

                def ratio(c, dof=dof):
                    return f"{c / dof:.3g}" if dof > 0 and math.isfinite(c) else "-"

                if math.isfinite(r["activity_Bq"]):
                    syst = format(r["syst_std_Bq"], ".3g") if math.isfinite(r["syst_std_Bq"]) else "-"
                    activity = f"{r['activity_Bq']:>12.6g} {r['stat_std_Bq']:>10.3g} {syst:>10}"
                else:
                    activity = f"{'< ' + format(r['detection_limit_Bq'], '.3g'):>12} {'-':>10} {'-':>10}"
                out.append(f"{r['nuclide']:<8} {activity} {ratio(r['chi2_stat']):>14} {ratio(r['chi2']):>10}  "
                           f"{r['lines_used'] or 'none detected (L_D of the most sensitive line given)'}")
        out += [f"# {note}" for note in self.notes()]
        return "\n".join(out) + "\n"

    def csv(self) -> str:
        out = [f"# {self.header}"] + [f"# {note}" for note in self.notes()]
        out.append(",".join(LINE_COLUMNS))
        out += [",".join(_cell(r[c]) for c in LINE_COLUMNS) for r in self.lines_rows()]
        rows = self.nuclide_rows()
        if rows:
            out += ["", ",".join(NUCLIDE_COLUMNS)]
            out += [",".join(_cell(r[c]) for c in NUCLIDE_COLUMNS) for r in rows]
        return "\n".join(out) + "\n"

    def json(self) -> str:
        nuclides = [_finite(r) for r in self.nuclide_rows()]
        for row, found in zip(nuclides, self.activities or ()):
            # Each line's own activity, for a plot of the line activities against energy.
            row["line_activities"] = [_finite(dict(energy_keV=line.energy, activity_Bq=line.activity,
                                                   stat_std_Bq=line.stat_std, syst_std_Bq=line.syst_std,
                                                   probability=line.probability, status=line.status))
                                      for line in found.lines]
        data = {"header": self.header, "normalisation": self.fit.normalisation, "live_time_s": self.fit.live_time,
                "fit_converged": bool(getattr(self.fit, "converged", True)),
                "lines": [_finite(r) for r in self.lines_rows()], "nuclides": nuclides}
        if self.activities is not None:
            data["decay"] = self.activities.decay
            data["not_modelled"] = self.activities.not_modelled
            data["reference_date"] = _iso(self.activities.reference_date)
            data["measurement_date"] = _iso(self.activities.measurement_date)
        return json.dumps(data, indent=1) + "\n"

    def written(self, path: Path) -> bytes:
        return (self.json() if path.suffix.lower() == ".json" else self.csv()).encode()


def _cell(value) -> str:
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else ""
    text = str(value)
    return f'"{text}"' if "," in text else text


def _finite(row: dict) -> dict:
    """JSON has no NaN: a number that is not finite is null."""
    return {k: (None if isinstance(v, float) and not math.isfinite(v) else v) for k, v in row.items()}


def _iso(moment) -> str | None:
    return None if moment is None else moment.isoformat()


def fitted_energies(args: argparse.Namespace, response) -> tuple[np.ndarray, tuple[str, ...]]:
    """The energies to fit (the --lines and the nuclides' lines inside the response), and a label for each."""
    from tessik import nuclides

    bins = np.asarray(response.bin_energies, dtype=np.float64)
    span = (float(bins.min()), float(bins.max()))
    energies = list(args.lines or ())
    if args.nuclides:
        energies += list(nuclides.line_energies(args.nuclides, energy_range=span))
    energies = sorted(energies)
    merged: list[list[float]] = []
    for e in energies:
        if merged and e - merged[-1][-1] <= nuclides.MATCH_KEV:
            merged[-1].append(e)
        else:
            merged.append([e])
    # A line asked with --lines keeps its own energy; nuclides' lines their table's.
    asked = set(args.lines or ())
    chosen = np.array([next((e for e in group if e in asked), float(np.mean(group))) for group in merged])
    owners = []
    for e in chosen:
        names = [n for n in (args.nuclides or ()) for line in nuclides.get(n).photons()
                 if abs(line.energy - e) <= nuclides.MATCH_KEV]
        owners.append("+".join(dict.fromkeys(names)) if names else f"{num(e)} keV")
    return chosen, tuple(owners)


def check_data(args: argparse.Namespace, data) -> None:
    """Refuse, before anything is built, a file the line options cannot use: several spectra, or
    no live time for the activities."""
    if not wanted(args):
        return
    if len(data.names) != 1:
        raise Failure(f"{data.path}: --lines and --nuclides take one spectrum; the file gives "
                      f"{len(data.names)} (choose one with --detector, --sample or --sum)", EXIT_USAGE)
    if args.nuclides and data.live_time is None:
        raise Failure(f"{data.path}: --nuclides needs the live time, which the file does not give")


def build(args: argparse.Namespace, result, data, header: str) -> LineTable:
    """The line fit of the unfolded spectrum and the activities of the nuclides, as a LineTable."""
    from tessik import nuclides

    check_data(args, data)
    energies, labels = fitted_energies(args, result.response)
    if energies.size == 0:
        raise Failure(f"{data.path}: no line of {', '.join(args.nuclides)} lies in the response's range", EXIT_USAGE)
    try:
        fit = result.lines(energies, live_time=data.live_time)
    except (ValueError, TypeError, ArithmeticError) as exc:
        raise Failure(f"{data.path}: the lines cannot be fitted: {one_line(exc, 300)}") from None
    found = None
    if args.nuclides:
        record = getattr(getattr(args, "selected", None), "records", None) or [None]
        measured = args.measurement_date or getattr(record[0], "start_time", None)
        real_time = getattr(record[0], "real_time", None)
        if args.reference_date is not None and measured is None:
            raise Failure(f"{data.path}: --reference-date needs the start of the counting, which the file does "
                          "not give: add --measurement-date", EXIT_USAGE)
        bins = np.asarray(result.response.bin_energies, dtype=np.float64)
        try:
            found = nuclides.activities(fit, args.nuclides, reference_date=args.reference_date,
                                        measurement_date=measured if args.reference_date is not None else None,
                                        real_time=real_time if real_time and real_time >= data.live_time else None,
                                        distance=dict(result.response.metadata).get("distance_cm"),
                                        energy_range=(float(bins.min()), float(bins.max())))
        except (ValueError, TypeError) as exc:
            raise Failure(f"{data.path}: no activities: {one_line(exc, 400)}") from None
    return LineTable(fit, labels, found, header)


def mark_lines(axes, energies) -> None:
    """Dashed marks at the fitted lines' energies on the plot's counts panels."""
    for ax in axes:
        for e in energies:
            ax.axvline(float(e), color="0.4", lw=0.7, ls="--", zorder=0.5)


def show(table: LineTable) -> None:
    sys.stdout.write(table.text())
    sys.stdout.flush()
