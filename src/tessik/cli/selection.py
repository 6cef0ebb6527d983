"""Choosing spectra in a file of several detectors or samples, for the command lines.

A portal monitor writes, say, 8 detectors x 133 samples of 0.25 s into one
N42 file; a handheld writes one spectrum.  The options:

  --detector NAME      only this detector (repeatable)
  --sample N|A:B       only sample N, or samples A to B (both included), as
                       the file numbers them (--list shows them)
  --sum samples        add the chosen samples of each detector: one spectrum
                       per detector, its live and real times the sums
  --sum detectors      add the chosen detectors of each sample: one spectrum
                       per sample; only detectors of one energy calibration
                       (otherwise refused, naming them); its live and real
                       times are the detectors' means (they counted at once)
  --energy-at edge|centre
                       the energy of a channel: its lower edge (the
                       calibration polynomial at the channel number, as
                       SpecUtils takes it; the default) or its centre
  --class NAME         take the measurements of this class (repeatable):
                       foreground, background, calibration,
                       intrinsic-activity, not-specified, or derived (the
                       spectra an instrument computed, such as sums); by
                       default the counted spectra of the foreground or of
                       no stated class, so that a background measurement or
                       a sum in the same N42 file is never added in
  --list               print the file's detectors, samples, channels, live
                       times, calibrations and classes, then exit
  --rate               write counts per second of live time

Without a choice every spectrum of the file is taken, which works when they
share one length and one calibration; otherwise the refusal lists a few of
them and says how to choose.
"""

from __future__ import annotations

import argparse
import math
import sys
import warnings

import numpy as np

from tessik.io.files import BoundedFile
from tessik.io.readers import (
    INSTRUMENT_KINDS,
    FormatError,
    FormatWarning,
    Spectra,
    kind_of,
    kinds,
    num,
    read_instrument,
    read_spectra,
    several,
    stack,
)
from tessik.io.spectrum import ENERGY_AT, Calibration, Spectrum, polynomial
from tessik.text import first_few

__all__ = ["add_selection_arguments", "select", "CLASSES", "read_selected", "listing", "calibrated", "times_note",
           "rates", "passes_summary", "LISTED"]

LISTED = 8          # the most spectra a message or a summary line names one by one
DEFAULT_ENERGY_AT = "edge"
# --class NAME: the N42 measurement class it names (None for the derived spectra).
CLASSES = {"foreground": "Foreground", "background": "Background", "calibration": "Calibration",
           "intrinsic-activity": "IntrinsicActivity", "not-specified": "NotSpecified", "derived": None}


class Refusal(FormatError):
    """A selection that the file cannot give."""


def sample_range(text: str) -> tuple[int, int]:
    parts = text.split(":")
    try:
        if len(parts) == 1:
            a = b = int(parts[0])
        elif len(parts) == 2:
            a, b = int(parts[0]), int(parts[1])
        else:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a sample number N or a range A:B, got {text!r}") from None
    if b < a:
        raise argparse.ArgumentTypeError(f"the range {text!r} ends before it starts")
    return a, b


def add_selection_arguments(parser) -> None:
    group = parser.add_argument_group("files of several detectors or samples (SPE, N42, CNF, PCF, ...)")
    group.add_argument("--detector", action="append", metavar="NAME",
                       help="take only this detector's spectra (repeatable; --list names them)")
    group.add_argument("--sample", type=sample_range, metavar="N|A:B",
                       help="take only sample N, or samples A to B (both included)")
    group.add_argument("--sum", action="append", choices=("samples", "detectors"),
                       help="add the chosen samples of each detector, or the chosen detectors of each sample "
                            "(only detectors of one calibration); may be given twice")
    group.add_argument("--energy-at", choices=ENERGY_AT, default=DEFAULT_ENERGY_AT,
                       help="a channel's energy from a calibration (the file's or --calibration): its lower "
                            "edge, the calibration at the channel number as SpecUtils takes it (default), or "
                            "its centre; energies given as numbers (a table's, --energies) are taken as they are")
    group.add_argument("--class", dest="classes", action="append", choices=tuple(CLASSES), metavar="CLASS",
                       help="take the measurements of this class (repeatable): " + ", ".join(CLASSES)
                            + " (spectra the instrument computed, such as sums); default: the counted spectra "
                              "of the foreground or of no stated class")
    group.add_argument("--list", action="store_true",
                       help="print the detectors, samples, channels, live times, calibrations and measurement "
                            "classes, then exit")
    group.add_argument("--rate", action="store_true",
                       help="write counts per second of live time (the unfolding itself runs on the counts)")


# ---------------------------------------------------------------- choosing

def _shown(items, limit: int = 4) -> str:
    return first_few(items, limit)


def _sum(records: list[Spectrum], what: str, times: str, path) -> Spectrum:
    first = records[0]
    for other in records[1:]:
        if other.counts.size != first.counts.size:
            raise Refusal(f"{path}: --sum {what}: {first.label} has {first.counts.size} channels, "
                          f"{other.label} {other.counts.size}; only spectra of one length add up")
        if other.first_channel != first.first_channel:
            raise Refusal(f"{path}: --sum {what}: {first.label} starts at channel {first.first_channel}, "
                          f"{other.label} at channel {other.first_channel}; only spectra of the same channels "
                          "add up")
        if not other.calibration.same_as(first.calibration):
            if what == "detectors":
                raise Refusal(f"{path}: --sum detectors: detectors {first.detector} and {other.detector} have "
                              f"different energy calibrations ({first.calibration.describe()}; "
                              f"{other.calibration.describe()}); add only detectors of one calibration "
                              "(--detector NAME, repeatable)")
            raise Refusal(f"{path}: --sum samples: {first.label} and {other.label} have different energy "
                          "calibrations; choose samples of one calibration with --sample A:B")
    counts = first.counts.copy()
    for other in records[1:]:
        counts += other.counts        # in the file's order
    live = [r.live_time for r in records]
    real = [r.real_time for r in records]

    def combine(values):
        if any(v is None for v in values):
            return None
        return math.fsum(values) if times == "sum" else math.fsum(values) / len(values)
    detectors = list(dict.fromkeys(r.detector for r in records))
    samples = sorted({r.sample for r in records if r.sample is not None})
    detector = "+".join(str(d) for d in detectors) if any(d is not None for d in detectors) else None
    if what == "samples":
        place = f"samples {samples[0]} to {samples[-1]} summed" if len(samples) > 1 else first.place
    else:
        place = f"detectors {_shown(detectors)} summed" + (f", sample {samples[0]}" if len(samples) == 1 else "")
    return Spectrum(counts, first.calibration, first.first_channel, combine(live), combine(real),
                    first.start_time, detector, samples[0] if len(samples) == 1 else None,
                    title=None, source=first.source, place=place)


def by_class(file, classes=None) -> list[Spectrum]:
    """The spectra of the classes named (--class), or by default the counted foreground ones.

    The default takes the counted spectra of the foreground or of no stated
    class; a file of none of those is refused, naming what it holds.
    """
    spectra = list(file.spectra)
    if not classes:
        chosen = [s for s in spectra if s.foreground]
        if not chosen:
            raise Refusal(f"{file.path}: holds no counted foreground spectrum ({kinds(spectra)}); "
                          "choose with --class " + "|".join(CLASSES))
        return chosen
    codes = {CLASSES[c] for c in classes if CLASSES[c] is not None}
    derived = "derived" in classes
    chosen = [s for s in spectra
              if (s.derived and derived) or (not s.derived and (s.measurement_class or "NotSpecified") in codes)]
    if not chosen:
        raise Refusal(f"{file.path}: no spectrum of --class {', '.join(classes)}; it holds {kinds(spectra)}")
    return chosen


def select(file, *, detectors=None, samples=None, sums=(), at: str = DEFAULT_ENERGY_AT, classes=None,
           calibrated: bool = True) -> Spectra:
    """The spectra of a SpectrumFile chosen and summed as the options say, as one table.

    `classes` (--class) chooses the measurements; by default the counted
    spectra of the foreground or of no stated class (see `by_class`).
    """
    path = file.path
    chosen = by_class(file, classes)
    if detectors:
        known = list(dict.fromkeys(s.detector for s in chosen))
        # Names are matched without the blanks around them (the readers strip the files' names too).
        detectors = [name.strip() for name in detectors]
        for name in detectors:
            if name not in known:
                has = "names no detectors" if known == [None] else f"it has {_shown(known, 8)}"
                raise Refusal(f"{path}: no detector {name!r}; {has}")
        chosen = [s for s in chosen if s.detector in detectors]
    if samples is not None:
        a, b = samples
        numbers = sorted({s.sample for s in chosen if s.sample is not None})
        if not numbers:
            if not (a <= 1 <= b):
                raise Refusal(f"{path}: holds one sample; --sample {a}:{b} chooses none")
        else:
            chosen = [s for s in chosen if s.sample is not None and a <= s.sample <= b]
            if not chosen:
                raise Refusal(f"{path}: no sample in {a}:{b}; its samples are {numbers[0]} to {numbers[-1]}")
    sums = set(sums or ())
    if "detectors" in sums:
        by_sample: dict = {}
        for s in chosen:
            by_sample.setdefault(s.sample, []).append(s)
        chosen = [_sum(group, "detectors", "mean", path) for group in by_sample.values()]
    if "samples" in sums:
        by_detector: dict = {}
        for s in chosen:
            by_detector.setdefault(s.detector, []).append(s)
        chosen = [_sum(group, "samples", "sum", path) for group in by_detector.values()]
    return stack(file, chosen, at=at, advice=f"choose with --detector NAME and --sample N|A:B (tessik-unfold "
                                             f"{path} --list shows them all)", calibrated=calibrated)


def read_selected(args, *, with_energy: bool = True, prog: str = "tessik-unfold") -> Spectra:
    """The spectra tessik-unfold works on: read, listed (--list exits), chosen, summed."""
    file = BoundedFile(args.spectrum)
    chose = args.detector or args.sample is not None or args.sum or getattr(args, "classes", None)
    if file.kind not in INSTRUMENT_KINDS:
        if chose:
            raise Refusal(f"{file.path}: a table names no detectors or samples; --detector, --sample, --sum and "
                          "--class apply to the files of instruments (SPE, N42, CNF, PCF, ...)")
        spectra = read_spectra(file, with_energy=with_energy)
        if args.list:
            k = len(spectra.names)
            print(f"{file.path}: a table of {k} spectr{'um' if k == 1 else 'a'} of {spectra.counts.shape[1]} channels "
                  f"({_shown(spectra.names, LISTED)})")
            raise SystemExit(0)
        if args.rate:
            raise Refusal(f"{file.path}: --rate needs live times, which a table does not give")
    else:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", FormatWarning)
            instrument = read_instrument(file)
        for warning in caught:     # one line each, as the command's messages are
            if issubclass(warning.category, FormatWarning):
                print(f"{prog}: warning: {warning.message}", file=sys.stderr)
            else:
                warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
        if args.list:
            sys.stdout.write(listing(instrument))
            sys.stdout.flush()
            raise SystemExit(0)
        spectra = select(instrument, detectors=args.detector, samples=args.sample, sums=args.sum or (),
                         at=args.energy_at, classes=getattr(args, "classes", None), calibrated=with_energy)
        taken = {id(s) for s in by_class(instrument, args.classes)}
        left = [s for s in instrument.spectra if id(s) not in taken]
        if left and not args.classes:
            print(f"{prog}: note: {file.path}: left out {kinds(left)} spectr{'um' if len(left) == 1 else 'a'} "
                  "(--class chooses them; --list shows them)", file=sys.stderr)
        if args.rate:
            missing = [r.label for r, t in zip(spectra.records, spectra.live_time) if t is None]
            if missing:
                raise Refusal(f"{file.path}: --rate needs the live time, which {_shown(missing)} does not give")
        if not with_energy:
            spectra.energy = None
    args.selected = spectra
    return spectra


def calibrated(channels: np.ndarray, coefficients, at: str = DEFAULT_ENERGY_AT) -> np.ndarray:
    """The energies of channels numbered `channels` from --calibration, at their lower edges or centres."""
    channels = np.asarray(channels, dtype=np.float64)
    if at == "edge":
        return polynomial(channels, tuple(coefficients))
    return Calibration("polynomial", tuple(coefficients)).energies(channels, at)


# ---------------------------------------------------------------- telling

def _times(values) -> str:
    known = [v for v in values if v is not None]
    if not known:
        return "unknown"
    if len(set(known)) == 1:
        return f"{num(known[0])} s" + (" each" if len(values) > 1 else "")
    if len(values) <= 4:
        return ", ".join("unknown" if v is None else num(v) for v in values) + " s"
    return f"{num(min(known))} to {num(max(known))} s"


def times_note(args) -> str:
    """', live time ... s, real time ... s' for the output's header line ('' without instrument times)."""
    spectra = getattr(args, "selected", None)
    if spectra is None or not spectra.records:
        return ""
    live, real = spectra.live_time, spectra.real_time
    text = ""
    if any(v is not None for v in live):
        text += f", live time{'s' if len(set(live)) > 1 else ''} {_times(live)}"
    if any(v is not None for v in real):
        text += f", real time{'s' if len(set(real)) > 1 else ''} {_times(real)}"
    starts = [s for s in spectra.start_time if s]
    if len(starts) == 1 and len(spectra.records) == 1:
        text += f", started {starts[0]}"
    if args.detector:
        text += f", detector{'s' if len(args.detector) > 1 else ''} {', '.join(args.detector)}"
    if args.sample is not None:
        a, b = args.sample
        text += f", sample{'s' if b > a else ''} {a}" + (f":{b}" if b > a else "")
    if args.sum:
        text += ", " + " and ".join(sorted(set(args.sum))) + " summed"
    if args.energy_at != DEFAULT_ENERGY_AT and getattr(args, "energies", None) is None:
        text += f", energies at channel {args.energy_at}s"
    if args.rate:
        text += ", counts per second of live time"
    return text


def rates(args, names: list[str], columns: list[np.ndarray]) -> list[np.ndarray]:
    """With --rate, every column of spectrum i (after the energies) divided by its live time."""
    spectra = getattr(args, "selected", None)
    if not getattr(args, "rate", False) or spectra is None:
        return columns
    live = spectra.live_time
    per = (len(columns) - 1) // len(live)
    out = [columns[0]]
    for i, column in enumerate(columns[1:]):
        out.append(np.asarray(column, dtype=np.float64) / live[i // per])
    return out


def passes_summary(stopped_by, passes) -> str:
    """The passes of many spectra in a few words: 'passes 12 to 30 over 3000 spectra (iterations 2990, ...)'."""
    stopped = [str(s) for s in np.atleast_1d(np.asarray(stopped_by, dtype=object))]
    counts = np.atleast_1d(np.asarray(passes))
    reasons = {}
    for s in stopped:
        reasons[s] = reasons.get(s, 0) + 1
    low, high = int(counts.min()), int(counts.max())
    span = f"{low}" if low == high else f"{low} to {high}"
    return (f"passes {span} over {counts.size} spectra ("
            + ", ".join(f"{reason} {n}" for reason, n in reasons.items()) + ")")


def listing(file) -> str:
    """What --list prints: the file, then one line per detector, then the samples (or each spectrum, when few)."""
    spectra = file.spectra
    lines = [f"{file.path}: {file.format or file.kind}, {several(file)}"]
    detectors: dict = {}
    for s in spectra:
        detectors.setdefault(s.detector, []).append(s)
    lines.append("detector      spectra  samples        channels  live time (s)        real time (s)        calibration")
    for detector, group in detectors.items():
        numbers = sorted({s.sample for s in group if s.sample is not None})
        sample_text = "-" if not numbers else (f"{numbers[0]}" if len(numbers) == 1 else f"{numbers[0]}-{numbers[-1]}")
        lengths = sorted({s.counts.size for s in group})
        calibrations = []
        for s in group:
            if not any(s.calibration.same_as(c) for c in calibrations):
                calibrations.append(s.calibration)
        calibration = calibrations[0].describe() + (f" (and {len(calibrations) - 1} more)" if len(calibrations) > 1 else "")
        lines.append(f"{str(detector if detector is not None else '-'):<13} {len(group):>7}  {sample_text:<13}  "
                     f"{'/'.join(map(str, lengths)):>8}  {_span([s.live_time for s in group]):<19}  "
                     f"{_span([s.real_time for s in group]):<19}  {calibration}")
    samples = sorted({s.sample for s in spectra if s.sample is not None})
    if samples:
        starts = [s.start_time for s in spectra if s.start_time]
        text = f"samples {samples[0]} to {samples[-1]} ({len(samples)})"
        if starts:
            text += f", starting {min(starts)}" + (f" to {max(starts)}" if len(set(starts)) > 1 else "")
        lines.append(text)
    else:
        starts = list(dict.fromkeys(s.start_time for s in spectra if s.start_time))
        if len(starts) == 1:
            lines.append(f"started {starts[0]}")
        elif starts and len(spectra) <= LISTED:
            lines += [f"{s.label}: started {s.start_time}" for s in spectra if s.start_time]
    if any(not s.foreground or s.measurement_class is not None for s in spectra):
        if len(spectra) <= LISTED:
            lines += [f"{s.label}: {kind_of(s)}" for s in spectra]
        else:
            lines.append(f"classes: {kinds(spectra)}")
        if any(not s.foreground for s in spectra):
            lines.append("taken by default: the counted Foreground and NotSpecified spectra; --class CLASS "
                         "(repeatable) chooses others")
    lines.append("choose with --detector NAME (repeatable) and --sample N|A:B; add with --sum samples|detectors")
    return "\n".join(lines) + "\n"


def _span(values) -> str:
    known = [v for v in values if v is not None]
    if not known:
        return "-"
    low, high = min(known), max(known)
    total = math.fsum(known)
    text = f"{low:g}" if low == high else f"{low:g}-{high:g}"
    return text + (f" (sum {total:g})" if len(known) > 1 else "")
