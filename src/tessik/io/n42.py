"""ANSI N42.42 XML spectra, the 2006 and the 2011/2012 schemas, read without third-party code.

Every `Spectrum` element is one spectrum.  Taken from it and around it:

- the counts, `ChannelData`, with zero run-length compression named either
  way: `compressionCode="CountedZeroes"` (2011/2012) or
  `Compression="CountedZeroes"` (2006); a pair `0 N` stands for N zeros;
- the energy calibration: `energyCalibrationReference` to an
  `EnergyCalibration` (CoefficientValues: a polynomial at the channels'
  lower edges; EnergyBoundaryValues: the edges themselves), or (2006) a
  `Calibration Type="Energy"` inside the spectrum or named by its
  `CalibrationIDs`;
- live time: `LiveTimeDuration` (2012) or `LiveTime` (2006) in the spectrum;
  real time: `RealTimeDuration`/`RealTime` in the spectrum or else the
  measurement around it (`SampleRealTime` of a 2006 DetectorData);
  start: `StartDateTime`/`StartTime` likewise; ISO 8601 durations (PT0.25S);
- the detector: `radDetectorInformationReference` (2012) or `Detector`
  (2006, on the spectrum or its DetectorMeasurement);
- the sample: the number (from 1) of the measurement it belongs to, a
  RadMeasurement (2012) or a DetectorData, else a Measurement (2006).

Element prefixes that a file uses without declaring them (one widely used
writer puts `InterSpec:` elements into its N42-2012 output) make the file
not well-formed XML.  Such a file is read anyway: each undeclared prefix is
declared for the parse, and its elements are taken as unknown extension
elements and left out.
"""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np

from tessik.extras import install_hint
from tessik.io.errors import FormatError, num, one_line
from tessik.io.files import BoundedFile
from tessik.io.spe import parse_numbers
from tessik.io.spectrum import (
    EXPANSION_FREE,
    EXPANSION_PER_BYTE,
    MAX_CHANNELS,
    Calibration,
    Spectrum,
    SpectrumFile,
    in_kev,
    too_many_channels,
)
from tessik.io.tables import parse_number

UNDECLARED = "urn:tessik:undeclared-prefix:"
GROUPS = ("RadMeasurement", "DerivedData", "DetectorData", "Measurement")
DURATION = re.compile(r"P(?:(\d+(?:\.\d*)?)D)?(?:T(?:(\d+(?:\.\d*)?)H)?(?:(\d+(?:\.\d*)?)M)?"
                      r"(?:(\d+(?:\.\d*)?|\.\d+)S)?)?", re.ASCII)


def _split(tag: str) -> tuple[str, str]:
    if tag.startswith("{"):
        namespace, local = tag[1:].split("}", 1)
        return namespace, local
    return "", tag


def _local(element) -> str:
    return _split(element.tag)[1] if isinstance(element.tag, str) else ""


def _extension(element) -> bool:
    return isinstance(element.tag, str) and element.tag.startswith("{" + UNDECLARED)


def seconds(text: str | None) -> float | None:
    """An ISO 8601 duration (PT612S, PT0.25S, PT1H2M3.5S) or a plain number of seconds; None if neither."""
    if text is None:
        return None
    text = text.strip()
    match = DURATION.fullmatch(text)
    if match and text not in ("P", "PT"):
        days, hours, minutes, secs = (float(g) if g else 0.0 for g in match.groups())
        value = ((days * 24.0 + hours) * 60.0 + minutes) * 60.0 + secs
    else:
        value = parse_number(text)
        if value is None:
            return None
    return value if 0.0 < value < float("inf") else None


def _with_undeclared_prefixes(data: bytes) -> tuple[bytes, list[str]]:
    """The data with a declaration for every element or attribute prefix it uses but never declares."""
    declared = set(re.findall(rb"xmlns:([A-Za-z_][\w.\-]*)\s*=", data)) | {b"xml", b"xmlns"}
    used = set(re.findall(rb"</?([A-Za-z_][\w.\-]*):[A-Za-z_]", data))
    used |= set(re.findall(rb"\s([A-Za-z_][\w.\-]*):[A-Za-z_][\w.\-]*\s*=", data))
    missing = sorted(used - declared)
    root = re.search(rb"<(?![?!])[A-Za-z_][\w.:\-]*", data)
    if not missing or root is None:
        return data, []
    declarations = b"".join(b' xmlns:%s="%s%s"' % (p, UNDECLARED.encode(), p) for p in missing)
    return data[:root.end()] + declarations + data[root.end():], [p.decode() for p in missing]


# An N42 file nests its elements a handful deep; deeper is refused before it costs anything.
MAX_DEPTH = 64
# Children of a measurement (or of a spectrum) read as its facts: times, start, class.
FACTS = ("RealTimeDuration", "RealTime", "SampleRealTime", "StartDateTime", "StartTime",
         "MeasurementClassCode", "SourceType", "LiveTimeDuration", "LiveTime")
# The measurement classes of N42-2012, and the 2006 SourceType values as those classes.
CLASSES = ("Foreground", "Background", "Calibration", "IntrinsicActivity", "NotSpecified")
SOURCE_TYPES = {"Item": "Foreground", "Background": "Background", "Calibration": "Calibration",
                "Other": "NotSpecified"}
# Subtrees kept whole while the file is parsed (everything else is dropped once its facts are taken).
KEPT = ("Spectrum", "EnergyCalibration", "Calibration", "NonlinearityCorrection")
FEED = 1 << 16        # bytes fed to the parser at a time: the events of one feed are held together


def read_n42(file: BoundedFile) -> SpectrumFile:
    path = file.path
    data = file.data
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or data[:2] in (b"<\x00", b"\x00<"):
        data = file.text().encode("utf-8")
        data = re.sub(rb"^(<\?xml[^>]*?)encoding=['\"][^'\"]*['\"]", rb"\1", data)
    if re.search(rb"<!ENTITY", data):
        raise FormatError(f"{path}: declares XML entities, which no N42 file needs; not read")
    budget = EXPANSION_FREE + EXPANSION_PER_BYTE * len(file.data)
    try:
        parsed = _parse(path, data, budget)
    except _Unbound as exc:
        fixed, _ = _with_undeclared_prefixes(data)
        try:
            parsed = _parse(path, fixed, budget)
        except _Unbound:
            raise FormatError(f"{path}: not readable XML ({exc}); its undeclared element prefixes "
                              "cannot be taken as extensions either") from None
    return _spectra(path, *parsed)


class _Unbound(Exception):
    """The parse met an element prefix the file never declares."""


class _Open:
    """An element being parsed: its facts (the texts of its FACTS children) and what it is."""

    __slots__ = ("element", "tag", "facts", "parent", "group", "derived", "detector")

    def __init__(self, element, tag, parent):
        self.element, self.tag, self.facts, self.parent = element, tag, {}, parent
        self.group = self if tag in GROUPS else (parent.group if parent is not None else None)
        self.derived = tag == "DerivedData" or (parent is not None and parent.derived)
        holder = element.get("Detector") if tag == "DetectorMeasurement" else None
        self.detector = holder if holder is not None else (parent.detector if parent is not None else None)

    def fact(self, *names):
        """The first of `names` among this element's facts, else its parent's, and so on outwards."""
        entry = self
        while entry is not None:
            for name in names:
                if name in entry.facts:
                    return entry.facts[name]
            entry = entry.parent
        return None


def _parse(path: Path, data: bytes, budget: int):
    """The spectra's elements with their enclosing elements' facts, in one pass that drops the rest.

    Every element but a Spectrum, an EnergyCalibration and a Calibration (and
    what they hold) is dropped from the tree as soon as it ends, after its
    text is kept where it is one of the facts of its parent: the tree never
    holds more than the open elements, the calibrations and the spectrum
    being read.  The ChannelData of a spectrum is parsed into counts as the
    spectrum ends, and the spectrum dropped.
    """
    import xml.etree.ElementTree as ElementTree

    parser = ElementTree.XMLPullParser(events=("start", "end"))
    stack: list[_Open] = []
    inside_kept = 0            # open KEPT elements (a calibration inside a spectrum counts twice)
    extension = 0              # open extension elements: what they hold is not read
    spectra, energy_calibrations, calibrations_by_id, group_numbers, corrections = [], {}, {}, {}, {}
    used = 0
    root = None

    def events():
        for pos in range(0, max(len(data), 1), FEED):
            try:
                parser.feed(data[pos:pos + FEED])
                yield from parser.read_events()
            except ElementTree.ParseError as exc:
                raise _failure(exc) from None
        try:
            parser.close()
            yield from parser.read_events()
        except ElementTree.ParseError as exc:
            raise _failure(exc) from None

    def _failure(exc):
        if str(exc).startswith("unbound prefix"):
            return _Unbound(one_line(exc))
        return FormatError(f"{path}: not readable XML ({one_line(exc)})")

    for event, element in events():
        if event == "start":
            if len(stack) >= MAX_DEPTH:
                raise FormatError(f"{path}: nests elements more than {MAX_DEPTH} deep, which no N42 file "
                                  "needs; not read")
            if root is None:
                root = element
            if extension or _extension(element):
                extension += 1
                stack.append(None)
                continue
            entry = _Open(element, _local(element), stack[-1] if stack else None)
            stack.append(entry)
            if entry.tag in KEPT:
                inside_kept += 1
            continue
        entry = stack.pop()
        parent = stack[-1] if stack else None
        if entry is None:
            extension -= 1
            if parent is not None and not inside_kept:
                del parent.element[-1]
            continue
        tag = entry.tag
        if tag in KEPT:
            inside_kept -= 1
        if parent is not None and tag in FACTS and element.text is not None:
            parent.facts.setdefault(tag, element.text.strip())
        if tag == "Spectrum":
            name = element.get("id") or element.get("ID")
            number = len(spectra) + 1
            place = f"Spectrum {name}" if name else f"Spectrum {number}"
            channel_data = _child(element, "ChannelData")
            if channel_data is None:
                raise FormatError(f"{path}: {place} has no ChannelData")
            if sum(_local(c) == "ChannelData" for c in element) > 1:
                raise FormatError(f"{path}: {place} holds {sum(_local(c) == 'ChannelData' for c in element)} "
                                  "ChannelData elements, where a spectrum has one; which holds its counts is "
                                  "not known: not read")
            counts = _counts(path, channel_data, place, budget - used)
            used += counts.size
            group = entry.group
            if group is not None and id(group) not in group_numbers:
                group_numbers[id(group)] = len(group_numbers) + 1
            inline = [c for c in element if _local(c) == "Calibration" and c.get("Type", "Energy") == "Energy"]
            for child in list(element):
                if _local(child) == "ChannelData":
                    element.remove(child)          # the counts are read: the text goes
            spectra.append((element, entry, name, place, counts, inline[0] if inline else None))
        elif tag == "EnergyCalibration" and element.get("id"):
            energy_calibrations[element.get("id")] = element
        elif tag == "Calibration" and element.get("ID"):
            calibrations_by_id[element.get("ID")] = element
        elif tag == "NonlinearityCorrection":
            corrections.setdefault((element.get("Detector") or "").strip() or None, element)
        if parent is not None and not inside_kept:
            del parent.element[-1]                 # this element has ended: drop it from the tree
    if root is None:
        raise FormatError(f"{path}: not readable XML (no element)")
    return root, spectra, energy_calibrations, calibrations_by_id, group_numbers, corrections


def _child(element, *names):
    for child in element:
        if _local(child) in names and not _extension(child):
            return child
    return None


def _text(element) -> str | None:
    return None if element is None or element.text is None else element.text.strip()


def _measurement_class(path: Path, entry: _Open, place: str) -> str | None:
    code = entry.fact("MeasurementClassCode")
    if code is not None:
        return code if code in CLASSES else "NotSpecified"
    source = entry.fact("SourceType")
    return None if source is None else SOURCE_TYPES.get(source, "NotSpecified")


def _detector(element, entry) -> str | None:
    name = element.get("radDetectorInformationReference") or element.get("Detector") or entry.detector
    return name.strip() or None if name is not None else None


def _by_start(spectra_at, group_numbers) -> dict:
    """The sample number of each measurement, grouped by start time where SpecUtils groups them so.

    An N42-2012 writer may give each detector of a time slice a RadMeasurement
    of its own (SpecUtils writes `Sample1Det0`, `Sample1Det1`, ... where the
    detectors' real times differ); SpecUtils reads the RadMeasurements that
    start at one time as one sample.  So are they here: the samples are the
    distinct start times in order, where every RadMeasurement states one and
    no sample then holds a detector twice; else each measurement is a sample.
    """
    import datetime

    groups = {}
    for element, entry, *_ in spectra_at:
        group = entry.group
        if group is None or group.tag != "RadMeasurement" or group.derived:
            return group_numbers
        groups.setdefault(id(group), (group, []))[1].append(_detector(element, entry))
    starts = {}
    for key, (group, _) in groups.items():
        text = group.facts.get("StartDateTime")
        if text is None:
            return group_numbers
        try:
            starts[key] = datetime.datetime.fromisoformat(text.strip())
        except ValueError:
            return group_numbers
    try:
        order = sorted(set(starts.values()))
    except TypeError:             # times with and without a zone: not ordered
        return group_numbers
    if len(order) == len(groups):
        return group_numbers
    numbers = {key: order.index(start) + 1 for key, start in starts.items()}
    seen = set()
    for key, (_, detectors) in groups.items():
        for detector in detectors:
            if (numbers[key], detector) in seen:
                return group_numbers
            seen.add((numbers[key], detector))
    return numbers


def _spectra(path: Path, root, spectra_at, energy_calibrations, calibrations_by_id, group_numbers,
             corrections) -> SpectrumFile:
    namespace = _split(root.tag)[0] if isinstance(root.tag, str) else ""
    version = "N42-2006" if "ANSIN4242" in namespace or _local(root) == "N42InstrumentData" else "N42-2012"
    if not spectra_at:
        raise FormatError(f"{path}: no Spectrum element (not an N42 file?)")
    group_numbers = _by_start(spectra_at, group_numbers)
    several_groups = len(set(group_numbers.values())) > 1
    out = []
    for element, entry, name, place, counts, inline in spectra_at:
        detector = _detector(element, entry)
        live = seconds(entry.facts.get("LiveTimeDuration", entry.facts.get("LiveTime")))
        real = seconds(entry.fact("RealTimeDuration", "RealTime", "SampleRealTime"))
        start = entry.fact("StartDateTime", "StartTime")
        correction = corrections.get(detector, corrections.get(None)) if corrections else None
        calibration = _calibration(path, element, inline, place, counts.size, energy_calibrations,
                                   calibrations_by_id, correction)
        group = entry.group
        out.append(Spectrum(counts, calibration, live_time=live, real_time=real, start_time=start,
                            detector=detector, sample=group_numbers.get(id(group)) if several_groups else None,
                            title=name, source=path, place=place,
                            places=lambda j, place=place: f"{place}, channel {j}",
                            measurement_class=_measurement_class(path, entry, place), derived=entry.derived))
    return SpectrumFile(path, "n42", out, version)


def _counts(path: Path, element, place: str, budget: int) -> np.ndarray:
    text = element.text or ""
    what = f"the ChannelData of {place.removeprefix('Spectrum ')}"
    where = f"{path}: {place}"
    inside = next(iter(element), None)
    if inside is not None:
        # Counts on both sides of an element: the text before it alone would be a shorter spectrum.
        shown = _local(inside) if not _extension(inside) else _split(inside.tag)[1]
        raise FormatError(f"{where}: its ChannelData holds an element <{one_line(shown, 30)}> among the "
                          "counts, which ChannelData never does (counts only); not read")

    def too_many(found):
        return too_many_channels(where, "ChannelData of ", f"{found} or more")
    values = parse_numbers(text, 0, len(text), 1, limit=MAX_CHANNELS, path=path, what=what,
                           too_many=too_many).values
    code = element.get("compressionCode") or element.get("Compression") or "None"
    if code == "None":
        return values
    if code != "CountedZeroes":
        raise FormatError(f"{where}: ChannelData compressed as {one_line(code, 30)!r}, "
                          "which is not read (only CountedZeroes)")
    zeros = np.flatnonzero(values == 0.0)
    if zeros.size and zeros[-1] + 1 >= values.size:
        raise FormatError(f"{where}: CountedZeroes ChannelData ends a run of zeros without its length")
    if zeros.size > 1 and np.any(np.diff(zeros) < 2):
        raise FormatError(f"{where}: CountedZeroes ChannelData with a run of zeros of length 0")
    lengths = values[zeros + 1]
    bad = np.flatnonzero(~(lengths >= 1.0) | (lengths != np.floor(lengths)))
    if bad.size:
        raise FormatError(f"{where}: CountedZeroes ChannelData with a run of zeros of length "
                          f"{num(lengths[bad[0]])}, not a whole number of channels")
    total = float(values.size - 2 * zeros.size) + float(np.sum(lengths))
    figure = str(int(total)) if total < 2**53 else f"{total:.6g}"
    if total > MAX_CHANNELS:
        raise FormatError(too_many_channels(where, "CountedZeroes ChannelData expands to ", figure))
    if total > budget:
        raise FormatError(f"{where}: CountedZeroes ChannelData expands to {figure} channels, more "
                          f"than a file of this size may expand to ({budget} channels left of "
                          f"{EXPANSION_FREE} + {EXPANSION_PER_BYTE} per byte of the file)")
    repeats = np.ones(values.size, dtype=np.int64)
    repeats[zeros] = lengths.astype(np.int64)
    repeats[zeros + 1] = 0
    return np.repeat(values, repeats)


def _calibration(path, element, inline, place, m, energy_calibrations, calibrations_by_id,
                 correction=None) -> Calibration:
    reference = element.get("energyCalibrationReference")
    if reference is not None:
        key = reference.split()[0] if reference.split() else reference
        if key not in energy_calibrations:
            raise FormatError(f"{path}: {place} refers to the energy "
                              f"calibration {reference!r}, which the file does not hold")
        return _from_element(path, energy_calibrations[key], place, m)
    if inline is None:
        for key in (element.get("CalibrationIDs") or "").split():
            found = calibrations_by_id.get(key)
            if found is not None and found.get("Type", "Energy") == "Energy":
                inline = found
                break
    if inline is None:
        if correction is not None and _deviation_pairs(path, correction, place).size:
            raise FormatError(f"{path}: {place}: nonlinear deviation pairs (NonlinearityCorrection) for a "
                              "spectrum without an energy calibration; not read")
        return Calibration()
    return _from_element(path, inline, place, m, correction)


def _deviation_pairs(path, element, place) -> np.ndarray:
    """(energy, deviation) pairs in keV, (n, 2): N42-2012 EnergyValues with EnergyDeviationValues, or the
    `Deviation` elements of an N42-2006 (DNDO) NonlinearityCorrection."""
    if _local(element) == "NonlinearityCorrection":
        rows = [_numbers(path, d, f"a Deviation of {place}") for d in element.iter() if _local(d) == "Deviation"]
        bad = next((r for r in rows if r.size != 2), None)
        if bad is not None:
            raise FormatError(f"{path}: {place}: a Deviation of its NonlinearityCorrection holds {bad.size} numbers, "
                              "not an energy and its deviation")
        return np.array(rows, dtype=np.float64).reshape(-1, 2)
    deviations = next((e for e in element.iter() if _local(e) == "EnergyDeviationValues"), None)
    if deviations is None:
        return np.zeros((0, 2))
    offsets = _numbers(path, deviations, "the energy deviations")
    energies = next((e for e in element.iter() if _local(e) == "EnergyValues"), None)
    energies = np.zeros(0) if energies is None else _numbers(path, energies, "the energy values")
    if energies.size != offsets.size:
        raise FormatError(f"{path}: {place}: its energy calibration has {offsets.size} EnergyDeviationValues "
                          f"for {energies.size} EnergyValues; they come in pairs")
    return np.column_stack([energies, offsets])


def _through_specutils(path, place, calibration: Calibration, pairs, what: str, m: int) -> Calibration:
    """A polynomial or full-range-fraction calibration, with its deviation pairs, as SpecUtils computes its edges.

    `what` names, for the messages, what needs SpecUtils: the pairs' element or the model.
    """
    from tessik.io import specutils as bridge

    module = bridge._module()
    if module is None:
        raise FormatError(f"{path}: {place}: its energy calibration has {what}, which tessik applies through "
                          f"SpecUtils, not installed: {install_hint('formats')}; or give --calibration to replace the "
                          "file's calibration")
    if calibration.kind not in ("polynomial", "full-range-fraction") or calibration.unit not in (None, "keV"):
        raise FormatError(f"{path}: {place}: {what} on a calibration that is not a polynomial or a full-range "
                          "fraction in keV: not read")
    pairs = np.zeros((0, 2)) if pairs is None else pairs
    if not np.all(np.isfinite(pairs)):
        raise FormatError(f"{path}: {place}: {what} that are not finite numbers")
    make = (module.EnergyCalibration.fromPolynomial if calibration.kind == "polynomial"
            else module.EnergyCalibration.fromFullRangeFraction)
    try:
        made = make(m, [float(c) for c in calibration.coefficients], [(float(e), float(d)) for e, d in pairs])
        edges = np.array(made.channelEnergies(), dtype=np.float64)
    except (RuntimeError, ValueError) as exc:
        raise FormatError(f"{path}: {place}: SpecUtils refuses its energy calibration with {what} "
                          f"({one_line(exc)})") from None
    if edges.size != m + 1:
        raise FormatError(f"{path}: {place}: SpecUtils gives {edges.size} channel edges for the {m} channels of "
                          f"its energy calibration with {what}")
    kind = "Polynomial" if calibration.kind == "polynomial" else "FullRangeFraction"
    return Calibration("edges", calibration.coefficients, edges=edges, unit="keV",
                       source_kind=kind + (f" with {len(pairs)} deviation pairs" if len(pairs) else ""),
                       origin=calibration.origin)


def _numbers(path, element, what) -> np.ndarray:
    text = element.text or ""
    return parse_numbers(text, 0, len(text), 1, limit=MAX_CHANNELS + 1, path=path, what=what,
                         too_many=lambda n: f"{path}: {what} of {n} values or more").values


def _from_element(path: Path, calibration, place: str, m: int, correction=None) -> Calibration:
    """The calibration an element gives, with the deviation pairs it holds or `correction` gives applied."""
    found = _polynomial_or_edges(path, calibration, place, m)
    for element, what in ((calibration, "EnergyDeviationValues"), (correction, "NonlinearityCorrection")):
        if element is None:
            continue
        pairs = _deviation_pairs(path, element, place)
        if pairs.size and np.any(pairs[:, 1] != 0.0):
            return _through_specutils(path, place, found, pairs, f"nonlinear deviation pairs ({what})", m)
    if found.kind == "full-range-fraction":
        return _through_specutils(path, place, found, None, "the model FullRangeFraction", m)
    return found


def _polynomial_or_edges(path: Path, calibration, place: str, m: int) -> Calibration:
    unit = calibration.get("EnergyUnits") or calibration.get("energyUnits")
    where = f"{path}: {place}: its energy calibration"
    for element in calibration.iter():
        tag = _local(element)
        if tag in ("CoefficientValues", "Coefficients"):
            equation = next((e for e in calibration.iter() if _local(e) == "Equation"), None)
            model = None if equation is None else equation.get("Model")
            if model not in (None, "Polynomial", "FullRangeFraction"):
                raise FormatError(f"{path}: {place}: an energy calibration of the model {one_line(model, 30)!r} "
                                  "is not read (only Polynomial, and FullRangeFraction through SpecUtils); give "
                                  "--calibration to replace the file's calibration")
            values = _numbers(path, element, "the energy calibration")
            values = values[: max(1, np.flatnonzero(values).max() + 1)] if np.any(values) else values
            if values.size < 2 or not np.any(values[1:] != 0.0):
                return in_kev("none", unit=unit, where=where)      # written, but nothing calibrated
            # A full-range fraction's terms are each linear in its coefficients: a unit scales them all.
            kind = "full-range-fraction" if model == "FullRangeFraction" else "polynomial"
            return in_kev(kind, tuple(float(v) for v in values), unit=unit, where=where)
        if tag == "EnergyBoundaryValues":
            edges = _numbers(path, element, "the energy boundaries")
            if edges.size != m + 1:
                raise FormatError(f"{path}: {edges.size} energy boundaries for {m} channels (expected {m + 1})")
            return in_kev("edges", edges=edges, unit=unit, where=where, source_kind="EnergyBoundaryValues")
    return in_kev("none", unit=unit, where=where)
