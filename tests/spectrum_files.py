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
