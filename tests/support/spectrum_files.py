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


def spe_bytes(counts, *, first=0, mca_cal=None, ener_fit=None, per_line=1, title="Cs-137 check source, NaI(Tl) 3x3"):
    """An IAEA SPE file as a multichannel analyser writes it (ORTEC's layout).

    mca_cal: (coefficients..., unit) or None; ener_fit: (offset, gain) or None.
    """
    counts = [int(c) if float(c).is_integer() else float(c) for c in counts]
    last = first + len(counts) - 1
    lines = ["$SPEC_ID:", title, "$SPEC_REM:", "DET# 1", "DETDESC# MCB 129", "AP# GammaVision Version 8.10",
             "$DATE_MEA:", "12/18/2026 09:14:02", "$MEAS_TIM:", "600 612", "$DATA:", f"{first} {last}"]
    for start in range(0, len(counts), per_line):
        lines.append("".join(f"{c:>8}" for c in counts[start:start + per_line]))
    lines += ["$ROI:", "0", "$PRESETS:", "Live Time", "600", "0"]
    if ener_fit is not None:
        lines += ["$ENER_FIT:", " ".join(f"{c:.6f}" for c in ener_fit)]
    if mca_cal is not None:
        *coefficients, unit = mca_cal
        lines += ["$MCA_CAL:", str(len(coefficients)), " ".join(f"{c!r}" for c in coefficients) + f" {unit}"]
    lines += ["$SHAPE_CAL:", "3", "3.0E+000 0.0E+000 0.0E+000"]
    return ("\r\n".join(lines) + "\r\n").encode()


def n42_2011(spectra, *, coefficients=(0.0, 3.0, 0.0), boundaries=None, counted_zeroes=False, references=None):
    """An ANSI N42.42-2011 file: spectra is {id: counts}; one shared EnergyCalibration 'ec1'."""
    if boundaries is not None:
        calibration = f"<EnergyBoundaryValues>{' '.join(map(repr, list(map(float, boundaries))))}</EnergyBoundaryValues>"
    else:
        calibration = f"<CoefficientValues>{' '.join(map(repr, coefficients))}</CoefficientValues>"
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<RadInstrumentData xmlns="http://physics.nist.gov/N42/2011/N42" n42DocUUID="d72b7fa7">',
             '<RadInstrumentInformation id="ri1"><RadInstrumentManufacturerName>Acme</RadInstrumentManufacturerName>'
             '</RadInstrumentInformation>',
             f'<EnergyCalibration id="ec1">{calibration}</EnergyCalibration>',
             '<RadMeasurement id="m1"><MeasurementClassCode>Foreground</MeasurementClassCode>'
             '<StartDateTime>2026-12-18T09:00:00Z</StartDateTime><RealTimeDuration>PT612S</RealTimeDuration>']
    for number, (name, counts) in enumerate(spectra.items()):
        reference = "ec1" if references is None else references[number]
        values = [int(c) for c in counts]
        code = "None"
        if counted_zeroes:
            code, packed, i = "CountedZeroes", [], 0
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
            values = packed
        parts.append(f'<Spectrum id="{name}" radDetectorInformationReference="d1" '
                     f'energyCalibrationReference="{reference}"><LiveTimeDuration>PT600S</LiveTimeDuration>'
                     f'<ChannelData compressionCode="{code}">{" ".join(map(str, values))}</ChannelData></Spectrum>')
    parts += ["</RadMeasurement>", "</RadInstrumentData>"]
    return "\n".join(parts).encode()


def n42_2006(counts, coefficients=(0.0, 3.0, 0.0), unit="keV"):
    """An ANSI N42.42-2006 file with the calibration inside its one Spectrum."""
    return "\n".join([
        '<?xml version="1.0"?>', '<N42InstrumentData xmlns="http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242">',
        "<Measurement><Spectrum>",
        f'<Calibration Type="Energy" EnergyUnits="{unit}"><Equation Model="Polynomial">'
        f"<Coefficients>{' '.join(map(repr, coefficients))}</Coefficients></Equation></Calibration>",
        f"<ChannelData>{' '.join(str(int(c)) for c in counts)}</ChannelData>",
        "</Spectrum></Measurement></N42InstrumentData>"]).encode()
