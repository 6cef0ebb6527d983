"""Small spectrum files for the reader and command-line tests, written as instruments write them."""

import io

import numpy as np


def npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=True)
    return buffer.getvalue()


def rows(*lines):
    return ("\n".join(lines) + "\n").encode()


def table_of(energy, *columns, header=None, delimiter=","):
    """Energy and count columns as text; `header` a list of names or None."""
    lines = [delimiter.join(header)] if header else []
    arrays = ([] if energy is None else [energy]) + list(columns)
    lines += [delimiter.join(map(repr, row)) for row in zip(*(a.tolist() for a in arrays))]
    return rows(*lines)


def spe_bytes(counts, *, first=0, mca_cal=None, ener_fit=None, per_line=1, title="Cs-137 check source, NaI(Tl) 3x3",
              meas_tim="600 612", remark="DET# 1", encoding="ascii"):
    """An IAEA SPE file as a multichannel analyser writes it (ORTEC's layout).

    mca_cal: (coefficients..., unit) or None; ener_fit: (offset, gain) or None;
    meas_tim: "live real" in seconds; encoding: of the whole file ("cp1252",
    "utf-16" with its byte-order mark, ...).
    """
    counts = [int(c) if float(c).is_integer() else float(c) for c in counts]
    last = first + len(counts) - 1
    lines = ["$SPEC_ID:", title, "$SPEC_REM:", remark, "DETDESC# MCB 129", "AP# GammaVision Version 8.10",
             "$DATE_MEA:", "12/18/2026 09:14:02", "$MEAS_TIM:", meas_tim, "$DATA:", f"{first} {last}"]
    for start in range(0, len(counts), per_line):
        lines.append("".join(f"{c:>8}" for c in counts[start:start + per_line]))
    lines += ["$ROI:", "0", "$PRESETS:", "Live Time", "600", "0"]
    if ener_fit is not None:
        lines += ["$ENER_FIT:", " ".join(f"{c:.6f}" for c in ener_fit)]
    if mca_cal is not None:
        *coefficients, unit = mca_cal
        lines += ["$MCA_CAL:", str(len(coefficients)), " ".join(f"{c!r}" for c in coefficients) + f" {unit}"]
    lines += ["$SHAPE_CAL:", "3", "3.0E+000 0.0E+000 0.0E+000"]
    return ("\r\n".join(lines) + "\r\n").encode(encoding)


def pack_zeroes(values):
    """Zero run-length compression of N42: every run of zeros as the pair 0, its length."""
    values, packed, i = [int(c) for c in values], [], 0
    while i < len(values):
        if values[i] == 0:
            run = 1
            while i + run < len(values) and values[i + run] == 0:
                run += 1
            packed += [0, run]
            i += run
        else:
            packed.append(values[i])
            i += 1
    return packed


def n42_2011(spectra, *, coefficients=(0.0, 3.0, 0.0), boundaries=None, counted_zeroes=False, references=None,
             undeclared_prefix=False):
    """An ANSI N42.42-2011 file: spectra is {id: counts}; one shared EnergyCalibration 'ec1'.

    undeclared_prefix: extension elements with the prefix InterSpec: that the
    file never declares, as one widely used writer puts them.
    """
    if boundaries is not None:
        calibration = f"<EnergyBoundaryValues>{' '.join(map(repr, list(map(float, boundaries))))}</EnergyBoundaryValues>"
    else:
        calibration = f"<CoefficientValues>{' '.join(map(repr, coefficients))}</CoefficientValues>"
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<RadInstrumentData xmlns="http://physics.nist.gov/N42/2011/N42" n42DocUUID="d72b7fa7">',
             '<RadInstrumentInformation id="ri1"><RadInstrumentManufacturerName>Acme</RadInstrumentManufacturerName>'
             + ('<InterSpec:DetectorType>NaI 3x3</InterSpec:DetectorType>' if undeclared_prefix else '')
             + '</RadInstrumentInformation>',
             f'<EnergyCalibration id="ec1">{calibration}</EnergyCalibration>',
             '<RadMeasurement id="m1"><MeasurementClassCode>Foreground</MeasurementClassCode>'
             '<StartDateTime>2026-12-18T09:00:00Z</StartDateTime><RealTimeDuration>PT612S</RealTimeDuration>']
    for number, (name, counts) in enumerate(spectra.items()):
        reference = "ec1" if references is None else references[number]
        values = [int(c) for c in counts]
        code = "None"
        if counted_zeroes:
            code, values = "CountedZeroes", pack_zeroes(values)
        parts.append(f'<Spectrum id="{name}" radDetectorInformationReference="d1" '
                     f'energyCalibrationReference="{reference}"><LiveTimeDuration>PT600S</LiveTimeDuration>'
                     f'<ChannelData compressionCode="{code}">{" ".join(map(str, values))}</ChannelData></Spectrum>')
    parts += ["</RadMeasurement>", "</RadInstrumentData>"]
    return "\n".join(parts).encode()


def n42_2006(counts, coefficients=(0.0, 3.0, 0.0), unit="keV", compressed=False, times=None):
    """An ANSI N42.42-2006 file with the calibration inside its one Spectrum.

    compressed: ChannelData with Compression="CountedZeroes" (the 2006 name);
    times: (live, real) seconds, written as LiveTime and RealTime.
    """
    data = pack_zeroes(counts) if compressed else [int(c) for c in counts]
    return "\n".join([
        '<?xml version="1.0"?>', '<N42InstrumentData xmlns="http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242">',
        "<Measurement><Spectrum>",
        "" if times is None else f"<StartTime>2026-12-18T09:14:02</StartTime><RealTime>PT{times[1]}S</RealTime>"
                                 f"<LiveTime>PT{times[0]}S</LiveTime>",
        f'<Calibration Type="Energy" EnergyUnits="{unit}"><Equation Model="Polynomial">'
        f"<Coefficients>{' '.join(map(repr, coefficients))}</Coefficients></Equation></Calibration>",
        f"<ChannelData{' Compression=\"CountedZeroes\"' if compressed else ''}>{' '.join(map(str, data))}</ChannelData>",
        "</Spectrum></Measurement></N42InstrumentData>"]).encode()


def n42_2006_portal(counts, calibrations, *, live=0.24, real=0.25, compressed=True, start="2026-12-18T09:00:00"):
    """An ANSI N42.42-2006 file of a portal monitor: counts[sample][detector] (names from calibrations).

    One DetectorData per sample (SampleRealTime, StartTime), one
    DetectorMeasurement per detector in it, the Spectrum carrying its
    Calibration, LiveTime and RealTime, its ChannelData written with
    Compression="CountedZeroes" (the 2006 attribute).
    """
    names = list(calibrations)
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<N42InstrumentData xmlns="http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242">',
             '<Measurement UUID="59f1a9b2-portal">',
             '<InstrumentInformation><InstrumentType>PortalMonitor</InstrumentType>'
             '<Manufacturer>Acme</Manufacturer><InstrumentModel>RPM8</InstrumentModel></InstrumentInformation>']
    for sample, row in enumerate(counts):
        seconds = f"{sample * real:.2f}"
        parts.append(f"<DetectorData><StartTime>{start}</StartTime><SampleRealTime>PT{real}S</SampleRealTime>"
                     f"<!-- {seconds} s in -->")
        for name, values in zip(names, row):
            a, b = calibrations[name]
            data = pack_zeroes(values) if compressed else [int(v) for v in values]
            parts.append(
                f'<DetectorMeasurement Detector="{name}" DetectorType="Gamma"><SpectrumMeasurement>'
                f'<SpectrumAvailable>1</SpectrumAvailable><Spectrum ID="{name}-{sample + 1}" Type="PHA" Detector="{name}">'
                f'<RealTime>PT{real}S</RealTime><LiveTime>PT{live}S</LiveTime>'
                f'<Calibration Type="Energy" EnergyUnits="keV"><Equation Model="Polynomial">'
                f'<Coefficients>{a!r} {b!r} 0</Coefficients></Equation></Calibration>'
                f'<ChannelData{" Compression=" + chr(34) + "CountedZeroes" + chr(34) if compressed else ""}>'
                f'{" ".join(map(str, data))}</ChannelData></Spectrum></SpectrumMeasurement></DetectorMeasurement>')
        parts.append("</DetectorData>")
    parts += ["</Measurement>", "</N42InstrumentData>"]
    return "\n".join(parts).encode()


def tka_bytes(live, real, counts):
    """A TKA file: the live time, the real time, then one count a line."""
    return rows(repr(float(live)), repr(float(real)), *(str(int(c)) for c in counts))


def n42_measurements(measurements, derived=(), coefficients=(0.0, 3.0, 0.0)):
    """An N42-2012 file of one detector with a RadMeasurement per (class, live time s, counts), as a
    handheld writes a background and a foreground, and a DerivedData per (class, live time, counts) after
    them (the sum some instruments add)."""
    parts = ['<?xml version="1.0"?>', '<RadInstrumentData xmlns="http://physics.nist.gov/N42/2011/N42">',
             '<RadDetectorInformation id="det"/>',
             f'<EnergyCalibration id="c"><CoefficientValues>{" ".join(map(repr, coefficients))}'
             '</CoefficientValues></EnergyCalibration>']
    for element, items in (("RadMeasurement", measurements), ("DerivedData", derived)):
        for number, (code, live, counts) in enumerate(items, start=1):
            name = f"{code.lower()}{number}" + ("-sum" if element == "DerivedData" else "")
            parts.append(f'<{element} id="{name}"><MeasurementClassCode>{code}</MeasurementClassCode>'
                         f'<StartDateTime>2026-12-18T09:00:00</StartDateTime><RealTimeDuration>PT{live}S'
                         f'</RealTimeDuration><Spectrum id="{name}-g" radDetectorInformationReference="det" '
                         f'energyCalibrationReference="c"><LiveTimeDuration>PT{live}S</LiveTimeDuration>'
                         f'<ChannelData>{" ".join(str(int(c)) for c in counts)}</ChannelData></Spectrum>'
                         f'</{element}>')
    parts.append("</RadInstrumentData>")
    return "\n".join(parts).encode()


def write(tmp_path, name, content):
    """content (bytes) written to tmp_path / name; the path."""
    path = tmp_path / name
    path.write_bytes(content)
    return path
