"""Readers for spectra as people and instruments write them.

- text tables (CSV, TSV or columns separated by spaces; an optional header
  line of names; '#' starts a comment): an energy column and one or more
  count columns, or count columns only when the energies come from elsewhere;
- NumPy .npy files: an N x (1 + k) table with the energies first, or counts
  only, (m,) or (k, m), one spectrum per row;
- the IAEA SPE text format of multichannel analysers ($DATA, $ENER_FIT,
  $MCA_CAL), and ANSI N42.42 XML (its Spectrum elements with their
  ChannelData and energy calibration), read here without any third-party
  code.

Every reader returns float64 arrays and, for the messages, where each
channel came from ("line 12", "row 3", "channel 511").  A problem with a file
is a `FormatError` (a ValueError) whose text starts with the file name and
fits on one line.
"""

from __future__ import annotations

import io
import math
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

__all__ = [
    "FormatError", "Spectra", "read_spectra", "read_vector", "read_matrix", "read_spe",
    "read_n42", "calibrated_energies", "parse_coefficients",
]

NPY_MAGIC = b"\x93NUMPY"


class FormatError(ValueError):
    """A file that cannot be read as asked; the message names the file and the place."""


def num(value) -> str:
    """A number as Python writes a float: 1.5, -3.0, nan, inf."""
    return repr(float(value))


def one_line(text, limit: int = 60) -> str:
    """A piece of the user's file or of a system message, safe to print on one line."""
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


@dataclass
class Spectra:
    """k spectra of m channels read from one file.

    `energy` is None when the file holds counts only and names no
    calibration; `channels` are the channel numbers of an SPE file (0 ... m-1
    otherwise), for an energy calibration given separately.
    """

    path: Path
    energy: np.ndarray | None          # (m,) float64
    counts: np.ndarray                 # (k, m) float64
    names: list[str]                   # k names, in the file's order
    where: list[str]                   # m places, for messages
    channels: np.ndarray = field(default_factory=lambda: np.zeros(0))
    unit: str | None = None            # the energy unit, when the file names it
    title: str | None = None
    kind: str = "text"                 # "text", "npy", "spe" or "n42"

    def __post_init__(self):
        if self.channels.size != self.counts.shape[1]:
            self.channels = np.arange(self.counts.shape[1], dtype=np.float64)

    def __len__(self) -> int:
        return self.counts.shape[1]


# ---------------------------------------------------------------- opening

class _File:
    """A file read once, whole: a pipe or /dev/stdin reads as well as a regular file."""

    def __init__(self, path):
        self.path = Path(path)
        try:
            with open(self.path, "rb") as stream:
                self.data = stream.read()
        except FileNotFoundError:
            raise FormatError(f"{self.path}: no such file") from None
        except IsADirectoryError:
            raise FormatError(f"{self.path}: is a directory, not a file") from None
        except OSError as exc:
            raise FormatError(f"{self.path}: cannot read: {one_line(exc.strerror or exc)}") from None

    @property
    def kind(self) -> str:
        """'npy', 'spe', 'n42' or 'text', by content first and name second."""
        suffix = self.path.suffix.lower()
        if self.data.startswith(NPY_MAGIC) or suffix == ".npy":
            return "npy"
        start = self.data[:512].lstrip(b"\xef\xbb\xbf \t\r\n")
        if suffix == ".spe" or start.startswith(b"$SPEC_ID:"):
            return "spe"
        if suffix in (".n42", ".xml") or start.startswith(b"<"):
            return "n42"
        return "text"

    def lines(self) -> list[str]:
        try:
            return self.data.decode("utf-8-sig").splitlines()
        except UnicodeDecodeError:
            raise FormatError(f"{self.path}: not a text file (neither CSV/TSV text nor .npy)") from None

    def npy(self) -> np.ndarray:
        try:
            array = np.load(io.BytesIO(self.data), allow_pickle=False)
        except (ValueError, OSError, EOFError) as exc:
            raise FormatError(f"{self.path}: not a readable .npy file ({one_line(exc)})") from None
        if not isinstance(array, np.ndarray):
            raise FormatError(f"{self.path}: not a single array in .npy form")
        return array


def _real(path: Path, array: np.ndarray) -> np.ndarray:
    if array.dtype.kind not in "iuf":
        raise FormatError(f"{path}: expected real numbers, found elements of type {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


# ---------------------------------------------------------------- text tables

def split_fields(line: str) -> list[str]:
    if "," in line:
        return [f.strip() for f in line.split(",")]
    if "\t" in line:
        return [f.strip() for f in line.split("\t")]
    return line.split()


def parse_number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def _read_text_table(file: _File, describe, width: int | None = None
                     ) -> tuple[list[str] | None, np.ndarray, list[str]]:
    """Rows of numbers with an optional header line before them.

    `describe(width)` gives the words for a row of that many columns, for
    the messages; the width is set by the header or else by the first row.
    Returns (header names or None, rows x columns array, where of each row).
    """
    path = file.path
    header = None
    rows, where = [], []
    seen_content = False
    for number, raw in enumerate(file.lines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = split_fields(line)
        values = [parse_number(f) for f in fields]
        if not seen_content and all(v is None for v in values):
            seen_content = True      # a header line: names, no numbers
            if width is not None and len(fields) != width:
                raise FormatError(f"{path}: line {number}: expected {describe(width)}, found {one_line(line)!r}")
            header = fields
            width = len(fields)
            continue
        seen_content = True
        if width is None:
            width = len(fields)
        if len(fields) != width or any(f == "" for f in fields):
            raise FormatError(f"{path}: line {number}: expected {describe(width)}, found {one_line(line)!r}")
        for text, value in zip(fields, values):
            if value is None:
                raise FormatError(f"{path}: line {number}: {one_line(text, 30)!r} is not a number")
        rows.append(values)
        where.append(f"line {number}")
    table = np.array(rows, dtype=np.float64).reshape(len(rows), width or 0)
    return header, table, where


def _count_names(header: list[str] | None, k: int, path: Path) -> list[str]:
    if header is None:
        return ["measured"] if k == 1 else [f"spectrum{i + 1}" for i in range(k)]
    names = header[len(header) - k:]
    seen = set()
    for name in names:
        if name == "":
            raise FormatError(f"{path}: the header has an empty column name")
        if name in seen:
            raise FormatError(f"{path}: the header names the column {one_line(name, 30)!r} twice")
        seen.add(name)
    return names


def read_spectra(path: Path, *, with_energy: bool = True, what: str = "counts",
                 columns: int | None = None) -> Spectra:
    """The spectra of a text table, a .npy file or an SPE file.

    with_energy=True: the first column of a table is the energy and the
    others are counts (a .npy of shape N x (1 + k)); an SPE file takes its
    energies from its own calibration, when it has one.  with_energy=False:
    every column is counts (a .npy of shape (m,) or (k, m)), and the energies
    come from elsewhere (`calibrated_energies`, or a separate file).
    `what` names the values in messages; `columns` fixes the number of
    columns a table must have.
    """
    file = _File(path)
    path, kind = file.path, file.kind
    if kind in ("spe", "n42"):
        spectra = _read_spe(file) if kind == "spe" else _read_n42(file)
        if not with_energy:
            spectra.energy = None
        return spectra
    if kind == "npy":
        array = file.npy()
        if with_energy:
            if array.ndim != 2 or array.shape[1] < 2 or (columns is not None and array.shape[1] != columns):
                more = "" if columns is not None else ", or N x (1 + k) for k spectra"
                hint = " (counts only? give the energies with --energies or --calibration)" if (
                    array.ndim == 1 and columns is None) else ""
                raise FormatError(f"{path}: expected an N x 2 array (energy, {what}){more}, "
                                  f"found shape {array.shape}{hint}")
            array = _real(path, array)
            k = array.shape[1] - 1
            return Spectra(path, array[:, 0].copy(), np.ascontiguousarray(array[:, 1:].T),
                           _count_names(None, k, path), [f"row {i + 1}" for i in range(array.shape[0])],
                           kind="npy")
        if array.ndim not in (1, 2):
            raise FormatError(f"{path}: expected counts of shape (m,) or (k, m), found shape {array.shape}")
        array = _real(path, array)
        counts = array.reshape(1, -1) if array.ndim == 1 else array
        return Spectra(path, None, counts.copy(), _count_names(None, counts.shape[0], path),
                       [f"channel {j}" for j in range(counts.shape[1])], kind="npy")

    if with_energy:
        def describe(width):
            if width < 2:
                return (f"at least 2 columns (energy, {what}; "
                        "a counts-only column needs --calibration or --energies)")
            if width == 2:
                return f"2 columns (energy, {what})"
            return f"{width} columns (energy and {width - 1} of {what})"
    else:
        def describe(width):
            return f"1 column ({what})" if width == 1 else f"{width} columns of {what}"
    header, table, where = _read_text_table(file, describe, columns)
    if with_energy and table.shape[1] == 1:
        raise FormatError(f"{path}: {where[0]}: expected {describe(1)}")
    if with_energy:
        k = table.shape[1] - 1 if table.shape[1] else 1
        energy = table[:, 0].copy() if table.shape[1] else np.zeros(0)
        counts = np.ascontiguousarray(table[:, 1:].T) if table.shape[1] else np.zeros((1, 0))
    else:
        k = table.shape[1] or 1
        energy = None
        counts = np.ascontiguousarray(table.T) if table.shape[1] else np.zeros((1, 0))
    return Spectra(path, energy, counts, _count_names(header, k, path), where)


def read_vector(path: Path, what: str) -> tuple[np.ndarray, list[str]]:
    """One column of numbers (`what` names it in messages): text, or a .npy of shape (m,).

    A text table of several columns gives its first column, so that a
    spectrum file can lend its energies.
    """
    file = _File(path)
    path, kind = file.path, file.kind
    if kind == "npy":
        array = file.npy()
        if array.ndim != 1:
            raise FormatError(f"{path}: expected a one-dimensional array of {what}, found shape {array.shape}")
        array = _real(path, array)
        return array.copy(), [f"element {i}" for i in range(array.size)]
    if kind in ("spe", "n42"):
        spectra = _read_spe(file) if kind == "spe" else _read_n42(file)
        if spectra.energy is None:
            raise FormatError(f"{path}: has no energy calibration")
        return spectra.energy, spectra.where

    def describe(width):
        return f"{width} columns" if width > 1 else f"1 column ({what})"
    _, table, where = _read_text_table(file, describe)
    return (table[:, 0].copy() if table.shape[1] else np.zeros(0)), where


def read_matrix(path: Path, what: str = "a matrix") -> np.ndarray:
    """A two-dimensional table of numbers: a .npy of rank 2, or text rows of equal length."""
    file = _File(path)
    path = file.path
    if file.kind == "npy":
        array = file.npy()
        if array.ndim != 2:
            raise FormatError(f"{path}: expected {what} of rank 2, found shape {array.shape}")
        return _real(path, array).copy()
    _, table, _ = _read_text_table(file, lambda width: f"{width} columns like the rows before")
    if table.size == 0:
        raise FormatError(f"{path}: holds no numbers")
    return table


# ---------------------------------------------------------------- IAEA SPE

def _spe_sections(file: _File) -> dict[str, list[tuple[int, str]]]:
    path = file.path
    sections: dict[str, list[tuple[int, str]]] = {}
    current = None
    for number, raw in enumerate(file.lines(), start=1):
        line = raw.strip()
        if line.startswith("$"):
            name = line[1:].split(":", 1)[0].strip().upper()
            if not line.rstrip().endswith(":") and ":" not in line:
                raise FormatError(f"{path}: line {number}: {one_line(line, 30)!r} is not an SPE section name")
            current = sections.setdefault(name, [])
            rest = line.split(":", 1)[1].strip() if ":" in line else ""
            if rest:
                current.append((number, rest))
            continue
        if current is None:
            if line:
                raise FormatError(f"{path}: line {number}: an SPE file starts with a $SECTION: line, "
                                  f"found {one_line(line, 30)!r}")
            continue
        if line:
            current.append((number, line))
    return sections


def _numbers(path: Path, lines: list[tuple[int, str]], section: str) -> list[tuple[int, float]]:
    out = []
    for number, line in lines:
        for text in line.split():
            value = parse_number(text)
            if value is None:
                raise FormatError(f"{path}: line {number}: {one_line(text, 30)!r} in ${section} is not a number")
            out.append((number, value))
    return out


def read_spe(path: Path) -> Spectra:
    """One spectrum in the IAEA SPE text format.

    $DATA: gives the first and last channel numbers and then one count per
    channel (any number per line).  The energy of channel c is
    a + b*c (+ q*c**2) from $MCA_CAL: (number of coefficients, then the
    coefficients and optionally their unit) or else from $ENER_FIT: (a b);
    without either, `energy` is None.
    """
    return _read_spe(_File(path))


def _read_spe(file: _File) -> Spectra:
    path = file.path
    sections = _spe_sections(file)
    if "DATA" not in sections:
        raise FormatError(f"{path}: an SPE file without a $DATA: section")
    data = sections["DATA"]
    if not data:
        raise FormatError(f"{path}: the $DATA: section is empty")
    first_line, bounds = data[0]
    parts = bounds.split()
    try:
        first, last = (int(p) for p in parts)
    except ValueError:
        raise FormatError(f"{path}: line {first_line}: $DATA: starts with the first and last channel "
                          f"numbers, found {one_line(bounds, 30)!r}") from None
    if first < 0 or last < first:
        raise FormatError(f"{path}: line {first_line}: channels {first} to {last} are not a range")
    values = _numbers(path, data[1:], "DATA")
    expected = last - first + 1
    if len(values) != expected:
        raise FormatError(f"{path}: $DATA: names channels {first} to {last} ({expected} counts), "
                          f"but holds {len(values)}")
    counts = np.array([v for _, v in values], dtype=np.float64).reshape(1, -1)
    channels = np.arange(first, last + 1, dtype=np.float64)
    where = [f"line {line} (channel {c})" for (line, _), c in zip(values, range(first, last + 1))]

    coefficients, unit = None, None
    if sections.get("MCA_CAL"):
        lines = sections["MCA_CAL"]
        number, line = lines[0]
        try:
            n = int(line.split()[0])
        except (ValueError, IndexError):
            raise FormatError(f"{path}: line {number}: $MCA_CAL: starts with the number of coefficients") from None
        if len(lines) < 2:
            raise FormatError(f"{path}: line {number}: $MCA_CAL: names {n} coefficients but gives none")
        number, line = lines[1]
        fields = line.split()
        found = [parse_number(f) for f in fields[:n]]
        if len(found) != n or any(v is None for v in found) or not 1 <= n <= 3:
            raise FormatError(f"{path}: line {number}: $MCA_CAL: expected {n} coefficients (1 to 3), "
                              f"found {one_line(line, 40)!r}")
        coefficients = tuple(v for v in found if v is not None)
        unit = " ".join(fields[n:]) or None
    elif sections.get("ENER_FIT"):
        number = sections["ENER_FIT"][0][0]
        fit = [v for _, v in _numbers(path, sections["ENER_FIT"][:1], "ENER_FIT")]
        if len(fit) < 2:
            raise FormatError(f"{path}: line {number}: $ENER_FIT: expected offset and gain")
        coefficients = tuple(fit[:2])
    energy = None
    if coefficients is not None and any(c != 0.0 for c in coefficients[1:]):
        energy = calibrated_energies(channels, coefficients)
    title = " ".join(line for _, line in sections.get("SPEC_ID", [])) or None
    return Spectra(path, energy, counts, ["measured"], where, channels=channels, unit=unit, title=title,
                   kind="spe")


# ---------------------------------------------------------------- ANSI N42.42

def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


def _n42_numbers(path: Path, element, what: str) -> list[float]:
    values = []
    for text in (element.text or "").split():
        value = parse_number(text)
        if value is None:
            raise FormatError(f"{path}: {one_line(text, 30)!r} in {what} is not a number")
        values.append(value)
    return values


def _n42_counts(path: Path, element, name: str) -> list[float]:
    values = _n42_numbers(path, element, f"the ChannelData of {name}")
    if element.get("compressionCode", "None") != "CountedZeroes":
        return values
    # A zero followed by how many zeros it stands for.
    out, i = [], 0
    while i < len(values):
        if values[i] == 0.0:
            if i + 1 >= len(values) or not (values[i + 1] >= 1 and float(values[i + 1]).is_integer()):
                raise FormatError(f"{path}: the CountedZeroes ChannelData of {name} ends a run of zeros "
                                  "without its length")
            out += [0.0] * int(values[i + 1])
            i += 2
        else:
            out.append(values[i])
            i += 1
    return out


def _n42_energy(path: Path, calibration, channels: np.ndarray) -> np.ndarray | None:
    if calibration is None:
        return None
    for element in calibration.iter():
        tag = _local(element.tag)
        if tag in ("CoefficientValues", "Coefficients"):
            values = _n42_numbers(path, element, "the energy calibration")
            if len(values) > 3 and any(v != 0.0 for v in values[3:]):
                raise FormatError(f"{path}: energy calibrations beyond the quadratic term are not read")
            if not values or all(v == 0.0 for v in values[1:]):
                return None      # written, but nothing calibrated
            return calibrated_energies(channels, tuple(values[:3]))
        if tag == "EnergyBoundaryValues":
            edges = np.array(_n42_numbers(path, element, "the energy boundaries"))
            if edges.size != channels.size + 1:
                raise FormatError(f"{path}: {edges.size} energy boundaries for {channels.size} channels "
                                  f"(expected {channels.size + 1})")
            return (edges[:-1] + edges[1:]) / 2.0
    return None


def read_n42(path: Path) -> Spectra:
    """The spectra of an ANSI N42.42 file (2006 or 2011 schema), each Spectrum element one spectrum.

    The energies come from the EnergyCalibration the spectra refer to
    (CoefficientValues: E = a + b*c + q*c**2, or EnergyBoundaryValues: the
    channel edges, whose midpoints are taken), or from a Calibration of
    type Energy inside the spectrum (2006).  All spectra must share one
    length and one calibration; names are the spectra's id attributes.
    """
    return _read_n42(_File(path))


def _read_n42(file: _File) -> Spectra:
    import xml.etree.ElementTree as ElementTree

    path = file.path
    try:
        root = ElementTree.fromstring(file.data)
    except ElementTree.ParseError as exc:
        raise FormatError(f"{path}: not readable XML ({one_line(exc)})") from None
    calibrations = {}
    for element in root.iter():
        if _local(element.tag) == "EnergyCalibration" and element.get("id"):
            calibrations[element.get("id")] = element
    spectra = [e for e in root.iter() if _local(e.tag) == "Spectrum"]
    if not spectra:
        raise FormatError(f"{path}: no Spectrum element (not an N42 file?)")
    counts: list[list[float]] = []
    names: list[str] = []
    cal_elements: list = []          # an element per spectrum, or None
    for number, spectrum in enumerate(spectra, start=1):
        name = spectrum.get("id") or f"spectrum{number}"
        data = [e for e in spectrum if _local(e.tag) == "ChannelData"]
        if not data:
            raise FormatError(f"{path}: Spectrum {name} has no ChannelData")
        counts.append(_n42_counts(path, data[0], name))
        names.append(name)
        reference = spectrum.get("energyCalibrationReference")
        inline = [e for e in spectrum if _local(e.tag) == "Calibration" and e.get("Type", "Energy") == "Energy"]
        if reference is not None:
            if reference.split()[0] not in calibrations:
                raise FormatError(f"{path}: Spectrum {name} refers to the energy calibration {reference!r}, "
                                  "which the file does not hold")
            cal_elements.append(calibrations[reference.split()[0]])
        else:
            cal_elements.append(inline[0] if inline else None)
    lengths = sorted({len(c) for c in counts})
    if len(lengths) != 1:
        raise FormatError(f"{path}: the spectra have different numbers of channels ({', '.join(map(str, lengths))})")
    m = lengths[0]
    if len(set(names)) != len(names):
        names = [f"spectrum{i + 1}" for i in range(len(names))]
    channels = np.arange(m, dtype=np.float64)
    energies = [_n42_energy(path, element, channels) for element in cal_elements]
    energy = energies[0]
    for other in energies[1:]:
        if (other is None or energy is None) and other is not energy:
            raise FormatError(f"{path}: the spectra have different energy calibrations")
        if other is not None and energy is not None and other.tobytes() != energy.tobytes():
            raise FormatError(f"{path}: the spectra have different energy calibrations")
    unit = next((e.get("EnergyUnits") for e in cal_elements if e is not None and e.get("EnergyUnits")), None)
    where = [f"channel {j}" for j in range(m)]
    return Spectra(path, energy, np.array(counts, dtype=np.float64).reshape(len(counts), m), names, where,
                   channels=channels, unit=unit, kind="n42")


# ---------------------------------------------------------------- calibrations

def parse_coefficients(text: str, count: tuple[int, ...], what: str) -> tuple[float, ...]:
    """'a,b,c' -> (a, b, c), finite numbers, as many as one of `count` allows."""
    fields = [f.strip() for f in text.split(",")]
    values = [parse_number(f) for f in fields]
    if len(fields) not in count or any(v is None or not math.isfinite(v) for v in values):
        sizes = " or ".join(str(c) for c in count)
        raise ValueError(f"expected {sizes} finite numbers separated by commas ({what}), got {text!r}")
    return tuple(v for v in values if v is not None)


def calibrated_energies(channels: np.ndarray, coefficients: tuple[float, ...]) -> np.ndarray:
    """E = a + b*c (+ q*c**2) at every channel number c."""
    channels = np.asarray(channels, dtype=np.float64)
    energy = np.full_like(channels, coefficients[0])
    if len(coefficients) > 1:
        energy = energy + coefficients[1] * channels
    if len(coefficients) > 2:
        energy = energy + coefficients[2] * (channels * channels)
    return energy
