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

from tessik._extras import install_hint
from tessik.io.readers import FormatError, _File, one_line
from tessik.io.spe import parse_numbers
from tessik.io.spectrum import (EXPANSION_FREE, EXPANSION_PER_BYTE, MAX_CHANNELS, Calibration, Spectrum,
                                SpectrumFile, check_channels)

UNDECLARED = "urn:tessik:undeclared-prefix:"
GROUPS = ("RadMeasurement", "DetectorData", "Measurement")
DURATION = re.compile(r"-?P(?:(\d+(?:\.\d*)?)D)?(?:T(?:(\d+(?:\.\d*)?)H)?(?:(\d+(?:\.\d*)?)M)?"
                      r"(?:(\d+(?:\.\d*)?|\.\d+)S)?)?")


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
    if match and text not in ("P", "PT", "-P"):
        days, hours, minutes, secs = (float(g) if g else 0.0 for g in match.groups())
        value = ((days * 24.0 + hours) * 60.0 + minutes) * 60.0 + secs
    else:
        try:
            value = float(text)
        except ValueError:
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


def read_n42(file: _File) -> SpectrumFile:
    import xml.etree.ElementTree as ElementTree

    path = file.path
    data = file.data
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or data[:2] in (b"<\x00", b"\x00<"):
        data = file.text().encode("utf-8")
        data = re.sub(rb"^(<\?xml[^>]*?)encoding=['\"][^'\"]*['\"]", rb"\1", data)
    if re.search(rb"<!ENTITY", data[:1 << 16]):
        raise FormatError(f"{path}: declares XML entities, which no N42 file needs; not read")
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as exc:
        if not str(exc).startswith("unbound prefix"):
            raise FormatError(f"{path}: not readable XML ({one_line(exc)})") from None
        fixed, prefixes = _with_undeclared_prefixes(data)
        try:
            root = ElementTree.fromstring(fixed)
        except ElementTree.ParseError:
            raise FormatError(f"{path}: not readable XML ({one_line(exc)}); its undeclared element prefixes "
                              "cannot be taken as extensions either") from None
    return _spectra(path, root, budget=EXPANSION_FREE + EXPANSION_PER_BYTE * len(file.data))


def _walk(root):
    """(element, its ancestors outermost first) for every element, without recursion."""
    stack = [(root, ())]
    while stack:
        element, ancestors = stack.pop()
        yield element, ancestors
        if _extension(element):
            continue
        inner = ancestors + (element,)
        stack.extend((child, inner) for child in reversed(list(element)))


def _child(element, *names):
    for child in element:
        if _local(child) in names and not _extension(child):
            return child
    return None


def _text(element) -> str | None:
    return None if element is None or element.text is None else element.text.strip()


def _spectra(path: Path, root, budget: int) -> SpectrumFile:
    namespace = _split(root.tag)[0] if isinstance(root.tag, str) else ""
    version = "N42-2006" if "ANSIN4242" in namespace or _local(root) == "N42InstrumentData" else "N42-2012"
    energy_calibrations, calibrations_by_id = {}, {}
    spectra_at, group_numbers = [], {}
    for element, ancestors in _walk(root):
        tag = _local(element)
        if tag == "EnergyCalibration" and element.get("id"):
            energy_calibrations[element.get("id")] = element
        elif tag == "Calibration" and element.get("ID"):
            calibrations_by_id[element.get("ID")] = element
        elif tag == "Spectrum" and not _extension(element):
            spectra_at.append((element, ancestors))
    if not spectra_at:
        raise FormatError(f"{path}: no Spectrum element (not an N42 file?)")
    # A sample is the innermost measurement group around a spectrum.
    for _, ancestors in spectra_at:
        group = next((a for a in reversed(ancestors) if _local(a) in GROUPS), None)
        if group is not None and id(group) not in group_numbers:
            group_numbers[id(group)] = len(group_numbers) + 1
    several_groups = len(group_numbers) > 1
    out = []
    used = 0
    for number, (element, ancestors) in enumerate(spectra_at, start=1):
        name = element.get("id") or element.get("ID")
        place = f"Spectrum {name}" if name else f"Spectrum {number}"
        channel_data = _child(element, "ChannelData")
        if channel_data is None:
            raise FormatError(f"{path}: {place} has no ChannelData")
        counts = _counts(path, channel_data, place, budget - used)
        used += counts.size
        group = next((a for a in reversed(ancestors) if _local(a) in GROUPS), None)
        detector = element.get("radDetectorInformationReference") or element.get("Detector")
        if detector is None:
            holder = next((a for a in reversed(ancestors) if _local(a) == "DetectorMeasurement"), None)
            detector = None if holder is None else holder.get("Detector")

        def around(*names):
            found = _text(_child(element, *names))
            for ancestor in reversed(ancestors):
                if found is not None:
                    break
                found = _text(_child(ancestor, *names))
            return found
        live = seconds(_text(_child(element, "LiveTimeDuration", "LiveTime")))
        real = seconds(around("RealTimeDuration", "RealTime", "SampleRealTime"))
        start = around("StartDateTime", "StartTime")
        calibration = _calibration(path, element, place, counts.size, energy_calibrations, calibrations_by_id)
        out.append(Spectrum(counts, calibration, live_time=live, real_time=real, start_time=start,
                            detector=detector, sample=group_numbers.get(id(group)) if several_groups else None,
                            title=name, source=path, place=place))
    return SpectrumFile(path, "n42", out, version)


def _counts(path: Path, element, place: str, budget: int) -> np.ndarray:
    text = element.text or ""
    what = f"the ChannelData of {place.removeprefix('Spectrum ')}"

    def too_many(found):
        return f"{path}: {place}: ChannelData of {found} values or more, more than the {MAX_CHANNELS} (2^24) channels a spectrum may have"
    values = parse_numbers(text, 0, len(text), 1, limit=MAX_CHANNELS, path=path, what=what,
                           too_many=too_many).values
    code = element.get("compressionCode") or element.get("Compression") or "None"
    if code == "None":
        return values
    if code != "CountedZeroes":
        raise FormatError(f"{path}: {place}: ChannelData compressed as {one_line(code, 30)!r}, "
                          "which is not read (only CountedZeroes)")
    zeros = np.flatnonzero(values == 0.0)
    lengths = values[np.minimum(zeros + 1, values.size - 1)] if values.size else values
    bad = (zeros + 1 >= values.size) | ~(lengths >= 1.0) | (lengths != np.floor(lengths))
    if np.any(bad):
        raise FormatError(f"{path}: the CountedZeroes ChannelData of {place.removeprefix('Spectrum ')} "
                          "ends a run of zeros without its length")
    if zeros.size > 1 and np.any(np.diff(zeros) < 2):
        raise FormatError(f"{path}: {place}: CountedZeroes ChannelData with a run of zeros of length 0")
    total = float(values.size - 2 * zeros.size) + float(np.sum(lengths))
    check_channels(int(total) if total < 2**62 else 2**62, f"{path}: {place}", "CountedZeroes ChannelData expands to ")
    if total > budget:
        raise FormatError(f"{path}: {place}: CountedZeroes ChannelData expands to {int(total)} channels, more "
                          f"than a file of this size may expand to ({budget} channels left of "
                          f"{EXPANSION_FREE} + {EXPANSION_PER_BYTE} per byte of the file)")
    repeats = np.ones(values.size, dtype=np.int64)
    repeats[zeros] = lengths.astype(np.int64)
    repeats[zeros + 1] = 0
    return np.repeat(values, repeats)


def _calibration(path, element, place, m, energy_calibrations, calibrations_by_id) -> Calibration:
    reference = element.get("energyCalibrationReference")
    if reference is not None:
        key = reference.split()[0] if reference.split() else reference
        if key not in energy_calibrations:
            raise FormatError(f"{path}: {place} refers to the energy "
                              f"calibration {reference!r}, which the file does not hold")
        return _from_element(path, energy_calibrations[key], place, m)
    inline = [c for c in element if _local(c) == "Calibration" and c.get("Type", "Energy") == "Energy"]
    if not inline:
        for key in (element.get("CalibrationIDs") or "").split():
            found = calibrations_by_id.get(key)
            if found is not None and found.get("Type", "Energy") == "Energy":
                inline = [found]
                break
    return _from_element(path, inline[0], place, m) if inline else Calibration()


def _numbers(path, element, what) -> np.ndarray:
    text = element.text or ""
    return parse_numbers(text, 0, len(text), 1, limit=MAX_CHANNELS + 1, path=path, what=what,
                         too_many=lambda n: f"{path}: {what} of {n} values or more").values


def _from_element(path: Path, calibration, place: str, m: int) -> Calibration:
    unit = calibration.get("EnergyUnits") or calibration.get("energyUnits")
    deviations = next((e for e, _ in _walk(calibration) if _local(e) == "EnergyDeviationValues"), None)
    if deviations is not None and np.any(_numbers(path, deviations, "the energy deviations") != 0.0):
        raise FormatError(f"{path}: {place}: its energy calibration has nonlinear deviation pairs "
                          "(EnergyDeviationValues), which are not read here (SpecUtils reads them: "
                          f"{install_hint('formats')}, and save the file as CNF or PCF, or give --calibration)")
    for element, _ in _walk(calibration):
        tag = _local(element)
        if tag in ("CoefficientValues", "Coefficients"):
            equation = next((e for e, _ in _walk(calibration) if _local(e) == "Equation"), None)
            model = None if equation is None else equation.get("Model")
            if model not in (None, "Polynomial"):
                raise FormatError(f"{path}: {place}: an energy calibration of the model {one_line(model, 30)!r} "
                                  f"is not read here (SpecUtils reads it: {install_hint('formats')})")
            values = _numbers(path, element, "the energy calibration")
            values = values[: max(1, np.flatnonzero(values).max() + 1)] if np.any(values) else values
            if values.size < 2 or not np.any(values[1:] != 0.0):
                return Calibration(unit=unit)      # written, but nothing calibrated
            return Calibration("polynomial", tuple(float(v) for v in values), unit=unit)
        if tag == "EnergyBoundaryValues":
            edges = _numbers(path, element, "the energy boundaries")
            if edges.size != m + 1:
                raise FormatError(f"{path}: {edges.size} energy boundaries for {m} channels (expected {m + 1})")
            return Calibration("edges", edges=edges, unit=unit, source_kind="EnergyBoundaryValues")
    return Calibration(unit=unit)
