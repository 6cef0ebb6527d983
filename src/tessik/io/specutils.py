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

from tessik._extras import install_hint
from tessik.io.readers import SPECUTILS_SUFFIXES, FormatError, _File, one_line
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


def read_file(file: _File) -> SpectrumFile:
    """Every gamma spectrum of a file SpecUtils reads (the parser chosen by the file's suffix)."""
    path = file.path
    specutils = _module()
    if specutils is None:
        raise FormatError(f"{path}: a {file.suffix or 'binary'} file is read by SpecUtils, which is not installed "
                          f"({INSTALL_HINT})")
    parser = SPECUTILS_SUFFIXES.get(file.suffix, "Auto")
    spec = specutils.SpecFile()
    try:
        # SpecUtils opens the file itself: a pipe is copied to a temporary file first.
        if path.is_file():
            spec.loadFile(str(path), getattr(specutils.ParserType, parser), str(path))
        else:
            import tempfile

            with tempfile.NamedTemporaryFile(suffix=file.suffix) as copy:
                copy.write(file.data)
                copy.flush()
                spec.loadFile(copy.name, getattr(specutils.ParserType, parser), copy.name)
    except (RuntimeError, ValueError) as exc:
        raise FormatError(f"{path}: SpecUtils cannot read it as {parser} ({one_line(exc)})") from None
    file = from_specfile(spec, path, parser)
    if parser == "Chn":
        file.spectra = [_without_unread_channels(s) for s in file.spectra]
        import warnings

        from tessik.io.readers import FormatWarning

        m = file.spectra[0].counts.size + 4
        warnings.warn(f"{path}: SpecUtils reads channels 0, 1, {m - 2} and {m - 1} of a CHN file as 0, whatever "
                      f"the file holds there: they are left out, as not measured (channels 2 to {m - 3} are read)",
                      FormatWarning, stacklevel=3)
    return file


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
    """The records of a loaded SpecUtils.SpecFile."""
    specutils = _module()
    several_samples = len(spec.sampleNumbers()) > 1
    records = []
    for number, measurement in enumerate(spec.measurements(), start=1):
        n = measurement.numGammaChannels()
        if n == 0:
            continue
        detector = measurement.detectorName() or None
        sample = measurement.sampleNumber()
        bits = ([f"detector {detector}"] if detector else []) + ([f"sample {sample}"] if several_samples else [])
        place = f"measurement {number}" + (f" ({', '.join(bits)})" if bits else "")
        check_channels(n, f"{path}: {place}")
        counts = np.array(measurement.gammaCounts(), dtype=np.float64)
        source = str(measurement.sourceType()).rsplit(".", 1)[-1]
        records.append(Spectrum(counts, _calibration(specutils, measurement, n),
                                live_time=_time(measurement.liveTime()), real_time=_time(measurement.realTime()),
                                start_time=_start(measurement.startTime()), detector=detector,
                                sample=sample if several_samples else None,
                                title=measurement.title() or None, source=path, place=place,
                                measurement_class=SOURCE_TYPES.get(source),
                                derived=bool(int(measurement.derivedDataProperties()) & 1)))
    if not records:
        raise FormatError(f"{path}: SpecUtils finds no gamma spectrum in it")
    return SpectrumFile(path, "specutils", records, format)


def _calibration(specutils, measurement, n: int) -> Calibration:
    model = measurement.energyCalibrationModel()
    kinds = specutils.EnergyCalType
    if model in (kinds.InvalidEquationType, kinds.UnspecifiedUsingDefaultPolynomial):
        return Calibration(source_kind=str(model).rsplit(".", 1)[-1])
    edges = np.array(measurement.channelEnergies(), dtype=np.float64)
    if edges.size != n + 1:
        return Calibration(source_kind=str(model).rsplit(".", 1)[-1])
    return Calibration("edges", tuple(float(c) for c in measurement.calibrationCoeffs()), edges=edges, unit="keV",
                       source_kind=str(model).rsplit(".", 1)[-1])


def _time(value: float) -> float | None:
    value = float(value)
    return value if 0.0 < value < float("inf") else None


def _start(value) -> str | None:
    if value is None or (value.year == 1970 and value.month == 1 and value.day == 1 and value.hour == 0
                         and value.minute == 0 and value.second == 0):
        return None
    return value.isoformat()
