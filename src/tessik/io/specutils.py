"""Binary and other spectrum formats through SpecUtils (the `formats` extra).

SpecUtils is Sandia's reader of about 30 spectrum file formats (PyPI:
sandiaspecutils, LGPL-2.1); tessik reads through it Canberra CNF, ORTEC CHN,
SPC (binary and ASCII), GADRAS PCF, Amptek MCA, PHD, LZS and the others it
knows, and writes none.  It is imported only when such a file is read:
the `formats` extra.

What is taken, per measurement that holds gamma counts: the counts, the
channel edges SpecUtils computes from the file's calibration (its
`channelEnergies`, m + 1 lower edges, whatever the kind: polynomial,
full-range fraction, lower channel edges), the coefficients and kind as
SpecUtils names them, live and real time, start time, detector name and
sample number.  SpecUtils keeps counts, energies and times as 32-bit floats;
they are widened to float64 exactly, so the values here are SpecUtils' own,
bit for bit.  Neutron-only measurements are left out.

The measurement class is SpecUtils' source type (Foreground, Background,
Calibration, IntrinsicActivity; none where it says Unknown), the derived
flag the first bit of its derived-data properties, as for N42
(tessik.io.spectrum).  Energies are SpecUtils' own, always in keV.

What SpecUtils does not give: the first two and the last two channels of a
CHN file, which it reads as 0 whatever the file holds: they are left out of
the record (its first channel is 2) as not measured, so that they are never
unfolded as measured zeros (a FormatWarning says so each time); a file's calibration that SpecUtils made up
(`UnspecifiedUsingDefaultPolynomial`, for files without one) is taken as no
calibration, so that --calibration or --energies must say it; a live or real
time of 0 and a start time of 1970-01-01 00:00 (what it reports for
"unknown") are taken as unknown.  Selecting detectors and samples is done on
the records here (tessik.cli.selection), not by SpecUtils' summing.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from tessik.extras import install_hint
from tessik.io.errors import FormatError, one_line
from tessik.io.files import SPECUTILS_SUFFIXES, BoundedFile
from tessik.io.spectrum import Calibration, Spectrum, SpectrumFile, check_channels

INSTALL_HINT = install_hint("formats")
# SpecUtils' SourceType as the measurement classes of N42 (its UnknownSourceType: no class stated).
SOURCE_TYPES = {"Foreground": "Foreground", "Background": "Background", "Calibration": "Calibration",
                "IntrinsicActivity": "IntrinsicActivity"}


def _module():
    try:
        import SpecUtils
    except ImportError:
        return None
    return SpecUtils


def available() -> bool:
    return _module() is not None


def read_file(file: BoundedFile) -> SpectrumFile:
    """Every gamma spectrum of a file SpecUtils reads (the parser chosen by the file's suffix)."""
    path = file.path
    specutils = _module()
    if specutils is None:
        raise FormatError(f"{path}: a {file.suffix or 'binary'} file is read by SpecUtils, which is not installed "
                          f"({INSTALL_HINT})")
    parser = SPECUTILS_SUFFIXES.get(file.suffix, "Auto")
    spec = _load(specutils, file, parser)
    read = None
    if parser == "Pcf" and path.is_file():
        read = _pcf_records(spec, path, parser)
        if read is None:
            spec = _load(specutils, file, parser)      # _pcf_records let go of SpecUtils' copy
    file = read if read is not None else from_specfile(spec, path, parser)
    if parser == "Chn":
        file.spectra = [_without_unread_channels(s) for s in file.spectra]
        import warnings

        from tessik.io.errors import FormatWarning

        m = file.spectra[0].counts.size + 4
        warnings.warn(f"{path}: SpecUtils reads channels 0, 1, {m - 2} and {m - 1} of a CHN file as 0, whatever "
                      f"the file holds there: they are left out, as not measured (channels 2 to {m - 3} are read)",
                      FormatWarning, stacklevel=3)
    return file


def _load(specutils, file: BoundedFile, parser: str):
    path = file.path
    loaded = specutils.SpecFile()
    try:
        # SpecUtils opens the file itself: a pipe is copied to a temporary file first.
        if path.is_file():
            loaded.loadFile(str(path), getattr(specutils.ParserType, parser), str(path))
        else:
            import tempfile

            with tempfile.NamedTemporaryFile(suffix=file.suffix) as copy:
                copy.write(file.data)
                copy.flush()
                loaded.loadFile(copy.name, getattr(specutils.ParserType, parser), copy.name)
    except (RuntimeError, ValueError) as exc:
        raise FormatError(f"{path}: SpecUtils cannot read it as {parser} ({one_line(exc)})") from None
    return loaded


def _without_unread_channels(spectrum: Spectrum) -> Spectrum:
    """A CHN spectrum without its first two and last two channels, which SpecUtils does not read."""
    import dataclasses

    if spectrum.counts.size < 5:
        raise FormatError(f"{spectrum.source}: a CHN file of {spectrum.counts.size} channels: SpecUtils reads "
                          "none but its first two and last two, as 0")
    calibration = spectrum.calibration
    if calibration.kind == "edges":
        calibration = dataclasses.replace(calibration, edges=calibration.edges[2:-2].copy())
    return dataclasses.replace(spectrum, counts=spectrum.counts[2:-2].copy(), calibration=calibration,
                               first_channel=spectrum.first_channel + 2)


def from_specfile(spec, path: Path, format: str = "") -> SpectrumFile:
    """The records of a loaded SpecUtils.SpecFile.

    Spectra of one calibration share one array of channel edges (read-only).
    SpecUtils gives counts and edges as Python lists only: each is widened to
    float64 as it is taken.
    """
    taken = _taken(spec, path)
    return _file(path, format, [(fields, np.array(m.gammaCounts(), dtype=np.float64)) for m, fields, _ in taken])


def _file(path: Path, format: str, records) -> SpectrumFile:
    if not records:
        raise FormatError(f"{path}: SpecUtils finds no gamma spectrum in it")
    return SpectrumFile(path, "specutils", [Spectrum(counts, **fields) for fields, counts in records], format)


# Channels at which two measurements' edges are compared (besides the coefficients) and their counts checked.
PROBES = 33


def _probes(n: int) -> np.ndarray:
    return np.unique(np.linspace(0, n - 1, min(n, PROBES)).astype(np.int64))


def _taken(spec, path: Path) -> list:
    """(measurement, the fields of its record but its counts, n) of every measurement with gamma counts."""
    specutils = _module()
    several_samples = len(spec.sampleNumbers()) > 1
    taken = []
    shared: dict = {}
    for number, measurement in enumerate(spec.measurements(), start=1):
        n = measurement.numGammaChannels()
        if n == 0:
            continue
        # SpecUtils pads names to their field's width in some formats (CNF): '13000182        '.
        detector = measurement.detectorName().strip() or None
        sample = measurement.sampleNumber()
        bits = ([f"detector {detector}"] if detector else []) + ([f"sample {sample}"] if several_samples else [])
        place = f"measurement {number}" + (f" ({', '.join(bits)})" if bits else "")
        check_channels(n, f"{path}: {place}")
        source = str(measurement.sourceType()).rsplit(".", 1)[-1]
        fields = dict(calibration=_calibration(specutils, measurement, n, shared),
                      live_time=_time(measurement.liveTime()), real_time=_time(measurement.realTime()),
                      start_time=_start(measurement.startTime()), detector=detector,
                      sample=sample if several_samples else None,
                      title=measurement.title() or None, source=path, place=place,
                      measurement_class=SOURCE_TYPES.get(source),
                      derived=bool(int(measurement.derivedDataProperties()) & 1))
        taken.append((measurement, fields, n))
    return taken


def _pcf_records(spec, path: Path, format: str) -> SpectrumFile | None:
    """The records of a PCF file SpecUtils has loaded, with the counts read from the file's own records.

    A GADRAS PCF is a file of 256-byte records: the first holds the number R
    of records per spectrum (int16); after one or more header records, each
    spectrum is one header record and R - 1 records of float32 counts (the
    header records before them, 1 or more: deviation pairs take 81 more).
    SpecUtils widens those floats into Python lists, one object per channel;
    here they are read from the file as they are written, and each
    spectrum's are checked against what SpecUtils read: its number of
    channels, its counts at PROBES channels and their sum in SpecUtils' own
    order.  None where any spectrum disagrees (a layout this reading does
    not know): the caller takes SpecUtils' lists then.
    """
    import os

    taken = _taken(spec, path)
    every = len(spec.measurements())
    checks = []
    for measurement, _, n in taken:
        probes = _probes(n)
        checks.append((probes, np.array([measurement.gammaChannelContent(int(j)) for j in probes], np.float32),
                       float(measurement.gammaCountSum())))
    # What SpecUtils holds is let go before the counts are widened: its float32 counts and tessik's
    # float64 ones are never held whole at once.
    taken = [(None, fields, n) for _, fields, n in taken]
    spec.reset()
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        size = os.fstat(fd).st_size
        per = int(np.frombuffer(os.pread(fd, 2, 0), "<i2")[0]) if size >= 2 else 0
        if per < 2 or size % 256 or not taken or len(taken) != every:
            return None
        heads = size // 256 - per * len(taken)
        if heads < 1:
            return None
        records = []
        for i, ((_, fields, n), (probes, expected, total)) in enumerate(zip(taken, checks)):
            if n > (per - 1) * 64:
                return None
            offset = (heads + i * per + 1) * 256
            counts = np.frombuffer(os.pread(fd, 4 * n, offset), "<f4")
            if counts.size != n or counts[probes].tobytes() != expected.tobytes():
                return None
            widened = counts.astype(np.float64)
            if float(np.sum(widened)) != total and not _same_sum(widened, total):
                return None
            records.append((fields, widened))
    finally:
        os.close(fd)
    return _file(path, format, records)


def _same_sum(counts: np.ndarray, total: float) -> bool:
    """Whether float64 counts sum, in channel order, to SpecUtils' gammaCountSum (its sum, in that order).

    (np.sum adds in pairs: for whole counts it gives the same sum, and is tried first.)
    """
    return (float(np.cumsum(counts)[-1]) if counts.size else 0.0) == total


def _calibration(specutils, measurement, n: int, shared: dict) -> Calibration:
    """SpecUtils' calibration of a measurement as channel edges, the same object for the same edges.

    `shared` holds the Calibrations made so far, by the model, the number of
    channels, the coefficients and the edges at PROBES channels and the last
    edge: a measurement that agrees with one of those in all of them gets
    that Calibration, not an array of its own.  The probed edges tell apart
    calibrations whose coefficients agree but whose deviation pairs (which
    SpecUtils applies to the edges but does not show) differ: the pairs
    bend the edges through a spline over the whole range.
    """
    model = measurement.energyCalibrationModel()
    kinds = specutils.EnergyCalType
    kind = str(model).rsplit(".", 1)[-1]
    if model in (kinds.InvalidEquationType, kinds.UnspecifiedUsingDefaultPolynomial):
        return Calibration(source_kind=kind)
    coefficients = tuple(float(c) for c in measurement.calibrationCoeffs())
    key = (kind, n, coefficients, tuple(measurement.gammaChannelLower(int(j)) for j in _probes(n)),
           measurement.gammaChannelUpper(n - 1))
    known = shared.get(key)
    if known is not None:
        return known
    edges = np.array(measurement.channelEnergies(), dtype=np.float64)
    if edges.size != n + 1:
        return Calibration(source_kind=kind)
    edges.flags.writeable = False
    shared[key] = calibration = Calibration("edges", coefficients, edges=edges, unit="keV", source_kind=kind)
    return calibration


def _time(value: float) -> float | None:
    value = float(value)
    return value if 0.0 < value < float("inf") else None


def _start(value) -> str | None:
    if value is None or (value.year == 1970 and value.month == 1 and value.day == 1 and value.hour == 0
                         and value.minute == 0 and value.second == 0):
        return None
    return value.isoformat()
