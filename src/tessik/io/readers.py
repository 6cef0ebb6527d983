"""Readers for spectra as people and instruments write them.

- text tables (CSV, TSV or columns separated by spaces; an optional header
  line of names; '#' starts a comment): an energy column and one or more
  count columns, or count columns only when the energies come from elsewhere;
- NumPy .npy files: an N x (1 + k) table with the energies first, or counts
  only, (m,) or (k, m), one spectrum per row;
- instruments' files: the IAEA SPE and TKA text formats (tessik.io.spe) and
  ANSI N42.42 XML (tessik.io.n42), read without any third-party code, and
  the binary formats CNF, CHN, SPC, PCF and more through SpecUtils, the
  `formats` extra (tessik.io.specutils).  `read_file` gives every spectrum
  of such a file as a `tessik.io.spectrum.Spectrum` record, with its times,
  detector and sample; `stack` makes the table of those that share one
  length and calibration.

Every reader returns float64 arrays and, for the messages, where each
channel came from ("line 12", "row 3", "channel 511").  A problem with a file
is a `FormatError` (a ValueError) whose text starts with the file name and
fits on one line.
"""

from __future__ import annotations

import io
import math
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from tessik._extras import install_hint

if TYPE_CHECKING:
    from tessik.io.spectrum import SpectrumFile

__all__ = [
    "FormatError", "FormatWarning", "Spectra", "read_spectra", "read_vector", "read_matrix", "read_spe",
    "read_n42", "read_file", "stack", "calibrated_energies", "parse_coefficients",
]

NPY_MAGIC = b"\x93NUMPY"


class FormatError(ValueError):
    """A file that cannot be read as asked; the message names the file and the place."""


class FormatWarning(UserWarning):
    """A file read, but not wholly as it is written; the message names the file and what differs."""


def num(value) -> str:
    """A number as Python writes a float: 1.5, -3.0, nan, inf."""
    return repr(float(value))


def one_line(text, limit: int = 60) -> str:
    """A piece of the user's file or of a system message, safe to print on one line."""
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


@dataclass
class Spectra:
    """k spectra of m channels read from one file: what the unfolding takes.

    Tables and .npy arrays give it directly; an instrument's file gives it
    through `stack` (or tessik.cli.selection), which keeps the `records`
    (tessik.io.spectrum.Spectrum) with their times.  `energy` is None when the file holds counts only and names no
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
    kind: str = "text"                 # "text", "npy", "spe", "n42", "tka", "specutils"
    records: list = field(default_factory=list)   # the Spectrum record of each row, for instrument files
    energy_at: str = "edge"            # what `energy` gives of a channel: its lower edge or its centre

    @property
    def live_time(self) -> list:
        """Live time of each spectrum in seconds, None where the file gives none."""
        return [r.live_time for r in self.records] if self.records else [None] * self.counts.shape[0]

    @property
    def real_time(self) -> list:
        return [r.real_time for r in self.records] if self.records else [None] * self.counts.shape[0]

    @property
    def start_time(self) -> list:
        return [r.start_time for r in self.records] if self.records else [None] * self.counts.shape[0]

    def __post_init__(self):
        from tessik.io.spectrum import check_channels

        check_channels(self.counts.shape[1], str(self.path))
        if self.channels.size != self.counts.shape[1]:
            self.channels = np.arange(self.counts.shape[1], dtype=np.float64)

    def __len__(self) -> int:
        return self.counts.shape[1]


# ---------------------------------------------------------------- opening

# The most bytes an input may hold: far more than any spectrum of MAX_CHANNELS
# channels written as text; a pipe is read only up to it.
MAX_INPUT_BYTES = 2**30

# Characters of text split into lines at a time.
TEXT_BLOCK = 1 << 18

TEXT_SUFFIXES = (".csv", ".tsv", ".txt", ".dat", ".tab")


def _specutils_installed() -> bool:
    import importlib.util

    return importlib.util.find_spec("SpecUtils") is not None


# Suffixes of the binary formats SpecUtils reads (the formats extra).
SPECUTILS_SUFFIXES = {".cnf": "Cnf", ".chn": "Chn", ".spc": "Spc", ".pcf": "Pcf", ".mca": "AmptekMca",
                      ".phd": "Phd", ".lzs": "Lzs", ".mps": "TracsMps", ".spm": "SPMDailyFile"}


class _File:
    """A file read once, whole: a pipe or /dev/stdin reads as well as a regular file.

    Only regular files and pipes are read, and at most MAX_INPUT_BYTES of
    them: a device such as /dev/zero is refused before anything is read.
    """

    # Bytes of a regular file read before its kind is known; the rest only when a reader asks for it.
    HEAD = 1 << 16

    def __init__(self, path):
        self.path = Path(path)
        self._data = None
        self._text = None
        peeked = _peek(self.path, self.HEAD)
        if peeked is None:
            self._data = _read_bounded(self.path)      # a pipe (read once, whole), or the message of why not
            self.head, self.size = self._data[:self.HEAD], len(self._data)
        else:
            self.head, self.size = peeked
        _refuse_other_formats(self)

    @property
    def data(self) -> bytes:
        """The whole file (read at the first use: SpecUtils opens a regular file itself)."""
        if self._data is None:
            self._data = _read_bounded(self.path)
        return self._data

    @property
    def suffix(self) -> str:
        return self.path.suffix.lower()

    @property
    def kind(self) -> str:
        """'npy', 'spe', 'n42', 'tka', 'specutils' or 'text', by content first and name second."""
        suffix = self.suffix
        if self.head.startswith(NPY_MAGIC) or suffix == ".npy":
            return "npy"
        head = self.head[:1024]
        if head.startswith((b"\xff\xfe", b"\xfe\xff")) or head[:2] in (b"$\x00", b"\x00$", b"<\x00", b"\x00<"):
            head = self.head_text().encode("utf-8", "replace")
        start = head.lstrip(b"\xef\xbb\xbf \t\r\n")
        if suffix == ".spe" or start.startswith(b"$SPEC_ID:"):
            return "spe"
        if suffix in (".n42", ".xml") or start.startswith(b"<"):
            return "n42"
        if suffix == ".tka":
            return "tka"
        if suffix in SPECUTILS_SUFFIXES:
            return "specutils"
        if suffix not in TEXT_SUFFIXES and b"\x00" in self.head[:4096] and _specutils_installed():
            return "specutils"       # binary, of a name that says nothing: SpecUtils may know it
        return "text"

    def _check_npy_size(self) -> None:
        _check_npy_size_of(self)

    def head_text(self) -> str:
        return _decode(self.head[:1024], self.path, strict=False)

    def text(self) -> str:
        """The whole file as text: UTF-8 (or UTF-16 with its byte-order mark), else Windows-1252."""
        if self._text is None:
            self._text = _decode(self.data, self.path)
        return self._text

    def lines(self):
        """(number, line) of every line, from 1, a block of text at a time (no list of all the lines)."""
        text = self.text()
        pos, number, end = 0, 1, len(text)
        while pos < end:
            stop = text.find("\n", min(pos + TEXT_BLOCK, end))
            stop = end if stop < 0 else stop + 1
            rows = text[pos:stop].splitlines()
            for offset, row in enumerate(rows):
                yield number + offset, row
            number += len(rows)
            pos = stop

    def npy(self) -> np.ndarray:
        self._check_npy_size()
        try:
            array = np.load(io.BytesIO(self.data), allow_pickle=False)
        except (ValueError, OSError, EOFError) as exc:
            raise FormatError(f"{self.path}: not a readable .npy file ({one_line(exc)})") from None
        if not isinstance(array, np.ndarray):
            raise FormatError(f"{self.path}: not a single array in .npy form")
        return array


HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
HDF5_SUFFIXES = (".h5", ".hdf5", ".hdf", ".he5", ".nc")


def _refuse_other_formats(file: "_File") -> None:
    """Refuse, naming the format and the route that reads it, a file that holds no spectra tessik reads.

    An empty file (it read as a table of 0 channels), an HDF5 or netCDF file
    (a collection: tessik-survey), an IEC 1455 file (its lines start A004;
    becquerel reads it) and a ZIP archive (a .npz) would otherwise be tried
    as text tables, with a message about a number.
    """
    path, data = file.path, file.head
    if not file.size:
        raise FormatError(f"{path}: empty (0 bytes): no spectra")
    start = data.lstrip(b"\xef\xbb\xbf \t\r\n")
    if data.startswith(HDF5_SIGNATURE) or data.startswith(b"CDF\x01") or data.startswith(b"CDF\x02") or (
            file.suffix in HDF5_SUFFIXES and b"\x00" in data[:4096]):
        raise FormatError(f"{path}: an HDF5 or netCDF file, not a file of spectra read here; a collection of "
                          f"spectra in one is unfolded by tessik-survey {path}:/path/to/dataset (or opened with "
                          "tessik.io.collections.open_collection)")
    if start.startswith(b"A004"):
        raise FormatError(f"{path}: an IEC 1455 file (its lines start A004), which tessik does not read; "
                          "becquerel reads it: spectrum = becquerel.Spectrum.from_file(path), then "
                          "tessik.io.readers.read_file(spectrum)")
    if data.startswith(b"PK\x03\x04"):
        raise FormatError(f"{path}: a ZIP archive (a .npz of NumPy arrays, or a response?), not a file of "
                          "spectra: a spectrum is a table, a .npy, or an instrument's file")


def _npy_header(stream):
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        return np.lib.format.read_array_header_1_0(stream)
    return np.lib.format.read_array_header_2_0(stream)


def _check_npy_size_of(file) -> None:
    """Refuse a .npy whose header declares more data than the file holds, before NumPy allocates it."""
    stream = io.BytesIO(file.data)
    try:
        shape, _, dtype = _npy_header(stream)
    except (ValueError, OSError, EOFError, TypeError):
        return                   # np.load gives the message
    if dtype.hasobject:
        return
    declared = math.prod(shape) * dtype.itemsize
    held = len(file.data) - stream.tell()
    if declared > held:
        raise FormatError(f"{file.path}: not a readable .npy file (its header declares shape {shape} of {dtype}, "
                          f"{declared} bytes, but the file holds {held} bytes of data)")


def _peek(path: Path, limit: int) -> tuple[bytes, int] | None:
    """The first `limit` bytes and the size of a regular file within the bound; None for anything else
    (a pipe, a device, a directory, a file that is missing or too large: _read_bounded reads or names it)."""
    import stat

    try:
        # Looked at before it is opened: opening a FIFO waits for its writer, and reading it takes its data.
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        # O_NONBLOCK: a FIFO put in the file's place since is not waited for (and then not read).
        with os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)), "rb") as stream:
            info = os.fstat(stream.fileno())
            if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_INPUT_BYTES:
                return None
            return stream.read(limit), info.st_size
    except OSError:
        return None


def _read_bounded(path: Path) -> bytes:
    import stat

    try:
        with open(path, "rb") as stream:
            mode = os.fstat(stream.fileno()).st_mode
            if stat.S_ISDIR(mode):
                raise IsADirectoryError
            if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode)):
                what = ("a character device" if stat.S_ISCHR(mode) else "a block device" if stat.S_ISBLK(mode)
                        else "a socket" if stat.S_ISSOCK(mode) else "not a regular file")
                raise FormatError(f"{path}: {what}, not a file of spectra (only regular files and pipes "
                                  "are read)")
            if stat.S_ISREG(mode):
                size = os.fstat(stream.fileno()).st_size
                if size > MAX_INPUT_BYTES:
                    raise FormatError(f"{path}: {size} bytes, more than the {MAX_INPUT_BYTES} an input may hold")
                data = stream.read()
            else:
                # A pipe says nothing of its size: read in pieces, up to the bound.
                parts, size = [], 0
                while size <= MAX_INPUT_BYTES:
                    part = stream.read(1 << 20)
                    if not part:
                        break
                    parts.append(part)
                    size += len(part)
                data = b"".join(parts)
    except FileNotFoundError:
        raise FormatError(f"{path}: no such file") from None
    except IsADirectoryError:
        from tessik.io.directory import is_spectrum_directory

        hint = (" (a directory of spectrum files is a collection: tessik-survey unfolds it)"
                if is_spectrum_directory(path) else "")
        raise FormatError(f"{path}: is a directory, not a file{hint}") from None
    except OSError as exc:
        raise FormatError(f"{path}: cannot read: {one_line(exc.strerror or exc)}") from None
    if len(data) > MAX_INPUT_BYTES:
        raise FormatError(f"{path}: more than the {MAX_INPUT_BYTES} bytes an input may hold")
    return data


def _decode(data: bytes, path: Path, strict: bool = True) -> str:
    """UTF-8 first; UTF-16 where a byte-order mark (or the NULs of '$' or '<') says so; else Windows-1252.

    The numbers of every text format are ASCII, so that only the remarks
    depend on the guess.  Bytes that Windows-1252 leaves undefined read as
    U+FFFD.  Data with NUL bytes that is none of these is not text.
    """
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or data[:2] in (b"$\x00", b"<\x00", b"\x00$", b"\x00<"):
        codec = "utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else (
            "utf-16-le" if data[1:2] == b"\x00" else "utf-16-be")
        try:
            text = data.decode(codec, "strict" if strict else "replace").lstrip("\ufeff")
        except UnicodeDecodeError:
            text = None
        # The numbers and keywords of every text format are ASCII: UTF-16 that is not mostly ASCII
        # was a guess from bytes that only looked like a byte-order mark.
        sample = text[:4096] if text is not None else ""
        if text is None or sum(c < "\x80" for c in sample) < 0.9 * len(sample):
            if not strict:
                return ""
            raise FormatError(f"{path}: not a text file (it starts as UTF-16 text would, but does not "
                              "decode as UTF-16 text)")
        return text
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        pass
    if strict and b"\x00" in data:
        route = (f"SpecUtils reads binary spectrum formats by their names: {', '.join(SPECUTILS_SUFFIXES)}"
                 if _specutils_installed() else f"binary spectrum formats need the formats extra: "
                 f"{install_hint('formats')}")
        raise FormatError(f"{path}: not a text file (it holds NUL bytes; neither CSV/TSV text nor .npy; {route})")
    return data.decode("cp1252", "replace")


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


# A number as analysers write one: ASCII digits, point and exponent (and inf, nan), nothing else that
# Python's float takes (underscores between digits, the digits of other scripts, surrounding blanks).
ASCII_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?(?:inf|infinity|nan)",
                          re.IGNORECASE | re.ASCII)


def parse_number(text: str) -> float | None:
    """The value of a number written in ASCII (1, -2.5, 3e4, inf), or None for any other text."""
    if ASCII_NUMBER.fullmatch(text) is None:
        return None
    return float(text)


class LinePlaces:
    """'line N' for each row of a table, from an array of line numbers (not a list of strings)."""

    def __init__(self, numbers: np.ndarray):
        self.numbers = numbers

    def __len__(self) -> int:
        return int(self.numbers.size)

    def __getitem__(self, j):
        if isinstance(j, slice):
            return [f"line {n}" for n in self.numbers[j].tolist()]
        return f"line {int(self.numbers[j])}"

    def __iter__(self):
        return (f"line {n}" for n in self.numbers.tolist())


def _read_text_table(file: _File, describe, width: int | None = None
                     ) -> tuple[list[str] | None, np.ndarray, LinePlaces]:
    """Rows of numbers with an optional header line before them.

    `describe(width)` gives the words for a row of that many columns, for
    the messages; the width is set by the header or else by the first row.
    Returns (header names or None, rows x columns array, where of each row).
    The rows are gathered a block at a time into arrays, so that a table
    takes about twice its numbers' size, not a Python object per number.
    """
    path = file.path
    header = None
    blocks, lines = [], []
    values: list[float] = []
    numbers: list[int] = []
    seen_content = False

    def flush():
        if numbers:
            blocks.append(np.array(values, dtype=np.float64))
            lines.append(np.array(numbers, dtype=np.int64))
            values.clear()
            numbers.clear()
    for number, raw in file.lines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = split_fields(line)
        row = [parse_number(f) for f in fields]
        if not seen_content and all(v is None for v in row):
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
        for text, value in zip(fields, row):
            if value is None:
                raise FormatError(f"{path}: line {number}: {one_line(text, 30)!r} is not a number")
        values.extend(row)
        numbers.append(number)
        if len(numbers) >= 1 << 14:
            flush()
    flush()
    n = sum(b.size for b in lines)
    table = (np.concatenate(blocks) if blocks else np.zeros(0)).reshape(n, width or 0)
    return header, table, LinePlaces(np.concatenate(lines) if lines else np.zeros(0, np.int64))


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
                 columns: int | None = None, at: str = "edge", classes=None, prefer=None) -> Spectra:
    """The spectra of a text table, a .npy file or an instrument's file (SPE, N42, TKA, CNF, ...).

    with_energy=True: the first column of a table is the energy and the
    others are counts (a .npy of shape N x (1 + k)); an SPE file takes its
    energies from its own calibration, when it has one.  with_energy=False:
    every column is counts (a .npy of shape (m,) or (k, m)), and the energies
    come from elsewhere (`calibrated_energies`, or a separate file).
    `what` names the values in messages; `columns` fixes the number of
    columns a table must have; `at` which energy of a channel an
    instrument's calibration gives ("edge": the lower edge, or "centre");
    `classes` the measurement classes to take of an instrument's file (say
    ("Background",) for the background measurement of an N42 file that
    holds a foreground too; by default the file must hold one kind);
    `prefer` classes to take where the file holds counted spectra of them,
    the file as by default where it holds none.
    `path` may be a file read already (a pipe reads only once).
    """
    file = path if isinstance(path, _File) else _File(path)
    path, kind = file.path, file.kind
    if kind in INSTRUMENT_KINDS:
        instrument = _read_file(file)
        spectra = stack(instrument, of_one_kind(instrument, classes, prefer), at=at, calibrated=with_energy)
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
        raise FormatError(f"{path}: {where[0] + ': ' if where else ''}expected {describe(1)}")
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
    if kind in INSTRUMENT_KINDS:
        instrument = _read_file(file)
        spectra = stack(instrument, of_one_kind(instrument))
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


# ---------------------------------------------------------------- instrument files

INSTRUMENT_KINDS = ("spe", "n42", "tka", "specutils")


def read_file(path) -> "SpectrumFile":
    """Every spectrum of an instrument's file (SPE, N42, TKA, or a format SpecUtils reads).

    A `tessik.io.spectrum.SpectrumFile`: one `Spectrum` record per
    spectrum, with its counts, calibration, times, detector and sample.
    A becquerel `Spectrum` object is taken too (read by its attributes).
    """
    # Looked up without evaluating: becquerel's counts_vals is a property that raises on a spectrum of rates.
    import inspect

    if (not isinstance(path, (str, bytes, os.PathLike))
            and inspect.getattr_static(path, "counts_vals", None) is not None):
        from tessik.io.spectrum import SpectrumFile, from_becquerel   # a becquerel Spectrum, by its shape

        file = SpectrumFile(Path("<becquerel Spectrum>"), "becquerel", [from_becquerel(path)], "becquerel")
        warn_non_integer(file)
        return file
    return _read_file(_File(path))


def _read_file(file: _File) -> "SpectrumFile":
    kind = file.kind
    if kind == "spe":
        from tessik.io.spe import read_spe as read
    elif kind == "tka":
        from tessik.io.spe import read_tka as read
    elif kind == "n42":
        from tessik.io.n42 import read_n42 as read
    elif kind == "specutils":
        from tessik.io.specutils import read_file as read
    else:
        raise FormatError(f"{file.path}: not a file of an instrument (SPE, N42, TKA, or with the formats "
                          "extra CNF, CHN, SPC, PCF, ...)")
    spectra = read(file)
    warn_non_integer(spectra)
    warn_live_over_real(spectra)
    return spectra


def warn_live_over_real(file: "SpectrumFile") -> None:
    """One FormatWarning for a file with a live time longer than its real time (the first such spectrum)."""
    for spectrum in file.spectra:
        live, real = spectrum.live_time, spectrum.real_time
        if live is not None and real is not None and live > real:
            import warnings

            where = f"{file.path}: {spectrum.place}" if spectrum.place else str(file.path)
            warnings.warn(f"{where}: live time {num(live)} s longer than the real time {num(real)} s; "
                          "both taken as written (rates and background scaling use the live time)",
                          FormatWarning, stacklevel=4)
            return


def warn_non_integer(file: "SpectrumFile") -> None:
    """One NonIntegerCountsWarning for a file whose counts are not all whole numbers."""
    for spectrum in file.spectra:
        counts = spectrum.counts
        bad = np.zeros(0, dtype=np.intp)
        for start in range(0, counts.size, 1 << 16):     # a block at a time: no temporaries of the counts' size
            block = counts[start:start + (1 << 16)]
            bad = start + np.flatnonzero(np.isfinite(block) & (block != np.floor(block)))
            if bad.size:
                break
        if bad.size:
            import warnings

            from tessik.warnings import NonIntegerCountsWarning

            j = int(bad[0])
            warnings.warn(f"{file.path}: counts that are not whole numbers ({spectrum.channel_place(j)}: "
                          f"{num(counts[j])}): rates or corrected spectra, not counts; the deviance, the "
                          "stopping rules and the bootstrap take them as Poisson counts and mean less",
                          NonIntegerCountsWarning, stacklevel=4)
            return


def read_spe(path: Path) -> Spectra:
    """One spectrum in the IAEA SPE text format (see tessik.io.spe), as a Spectra table."""
    return stack(_read_file_as(path, "spe"))


def read_n42(path: Path) -> Spectra:
    """The spectra of an ANSI N42.42 file (see tessik.io.n42), as a Spectra table.

    All spectra must share one length and one calibration; otherwise choose
    among them with tessik.cli.selection (or `stack` a chosen few).
    """
    file = _read_file_as(path, "n42")
    return stack(file, of_one_kind(file))


def _read_file_as(path, kind: str):
    from tessik.io import n42, spe

    file = _File(path)
    return spe.read_spe(file) if kind == "spe" else n42.read_n42(file)


def _names(file, spectra) -> list[str]:
    """Names of the spectra for the columns.

    N42: the spectra's ids.  Where one has none, or ids repeat: detector
    and sample; else "measured" for one spectrum, spectrumN for several.
    """
    candidates = []
    if file.kind == "n42":
        candidates.append([s.title for s in spectra])
    candidates.append([" ".join(p for p in (s.detector, None if s.sample is None else f"sample{s.sample}") if p)
                       for s in spectra])
    for names in candidates:
        if all(names) and len(set(names)) == len(names):
            return [" ".join(n.split()) for n in names]
    return ["measured"] if len(spectra) == 1 else [f"spectrum{i + 1}" for i in range(len(spectra))]


def kind_of(spectrum) -> str:
    """'Background', 'derived Foreground', ...: the class of a measurement as --list shows it."""
    code = spectrum.measurement_class or "NotSpecified"
    return f"derived {code}" if spectrum.derived else code


def kinds(spectra) -> str:
    """'1 Foreground, 1 Background, 1 derived Foreground': how many of each kind, in the file's order."""
    seen: dict = {}
    for s in spectra:
        seen[kind_of(s)] = seen.get(kind_of(s), 0) + 1
    return ", ".join(f"{n} {k}" for k, n in seen.items())


def of_one_kind(file, classes=None, prefer=None) -> list:
    """The spectra of a file read whole: all of them where they are of one kind of measurement.

    A file that mixes counted foreground spectra with others (a background
    measurement, a calibration, a sum the instrument computed) is refused:
    adding them up would count the background as signal, or every count
    twice.  `classes` (N42 class names, e.g. ("Background",)) takes the
    counted spectra of those classes instead, refused where there are none.
    `prefer` takes the counted spectra of those classes where there are
    any, and the file as without it otherwise.  tessik.cli.selection chooses
    among them (--class).
    """
    spectra = list(file.spectra)
    for wanted in (prefer, classes):
        if not wanted:
            continue
        chosen = [s for s in spectra if not s.derived and (s.measurement_class or "NotSpecified") in wanted]
        if chosen:
            return chosen
        if wanted is classes:
            raise FormatError(f"{file.path}: holds no counted spectrum of the class {', '.join(classes)} "
                              f"({kinds(spectra)})")
    foreground = [s for s in spectra if s.foreground]
    if foreground and len(foreground) < len(spectra):
        raise FormatError(f"{file.path}: holds measurements of several kinds ({kinds(spectra)}), which are not "
                          f"taken together; a file read whole here must hold one kind (tessik-unfold {file.path} "
                          "--list shows them)")
    return spectra


def several(file, spectra=None, what: str = "") -> str:
    """'k spectra of d detectors x s samples (A, B, ...)', listing at most a few."""
    spectra = file.spectra if spectra is None else spectra
    detectors = list(dict.fromkeys(s.detector for s in spectra))
    samples = sorted({s.sample for s in spectra if s.sample is not None})
    text = f"{len(spectra)} spectr{'um' if len(spectra) == 1 else 'a'}"
    if len(detectors) > 1 or samples:
        parts = []
        if len(detectors) > 1:
            shown = ", ".join(str(d) for d in detectors[:4]) + (", ..." if len(detectors) > 4 else "")
            parts.append(f"{len(detectors)} detectors ({shown})")
        if samples:
            parts.append(f"{len(samples)} sample{'s' if len(samples) != 1 else ''} "
                         f"({samples[0]}" + (f" to {samples[-1]})" if len(samples) > 1 else ")"))
        text += " of " + " x ".join(parts)
    else:
        labels = [s.label for s in spectra]
        text += " (" + ", ".join(labels[:4]) + (", ..." if len(labels) > 4 else "") + ")"
    return text


def stack(file, spectra=None, *, at: str = "edge", names=None, advice: str | None = None,
          calibrated: bool = True) -> Spectra:
    """Spectra of one length and one calibration as a (k, m) table (all of the file's by default).

    Spectra that differ in length or calibration are refused in one line
    that lists a few of them and gives `advice`: how to choose where the
    caller lets one choose (tessik.cli.selection), else that the file is
    read whole here.  With `calibrated` (the energies are to come from the
    file), a calibration whose energies do not rise with the channel (a
    negative gain) is refused, naming it.
    """
    spectra = list(file.spectra if spectra is None else spectra)
    path = file.path
    first = spectra[0]
    problem = None
    lengths = sorted({s.counts.size for s in spectra})
    if len(lengths) > 1:
        problem = f"different numbers of channels ({', '.join(map(str, lengths[:6]))}{', ...' if len(lengths) > 6 else ''})"
    elif len({s.first_channel for s in spectra}) > 1:
        problem = "different first channels"
    elif any(not s.calibration.same_as(first.calibration) for s in spectra[1:]):
        problem = "different energy calibrations"
    if problem is not None:
        advice = advice or ("a file read whole here must hold spectra of one length and calibration "
                            f"(tessik-unfold {path} --list shows them all)")
        raise FormatError(f"{path}: holds {several(file, spectra)} with {problem}; {advice}")
    m = lengths[0]
    counts = np.empty((len(spectra), m), dtype=np.float64)
    for i, s in enumerate(spectra):
        counts[i] = s.counts
    energy = first.energies(at)
    if calibrated:
        check_rising(first)
    where = Places(first, m)
    return Spectra(path, energy, counts, list(names) if names is not None else _names(file, spectra), where,
                   channels=first.channels, unit=first.calibration.unit, title=first.title, kind=file.kind,
                   records=spectra, energy_at=at)


def check_rising(spectrum) -> None:
    """Refuse a spectrum whose calibration gives channel edges that do not rise (a negative gain, say).

    Edges that are not finite are left for the energies' own checks to name.
    """
    edges = spectrum.calibration.lower_edges(spectrum.channels)
    if edges is None or edges.size < 2:
        return
    with np.errstate(invalid="ignore"):
        bad = np.flatnonzero(np.isfinite(edges[:-1]) & np.isfinite(edges[1:]) & (edges[1:] <= edges[:-1]))
    if bad.size:
        j = int(bad[0])
        where = spectrum.calibration.origin or (f"{spectrum.source}: {spectrum.place}" if spectrum.place
                                                else str(spectrum.source))
        raise FormatError(f"{where}: the energy calibration ({spectrum.calibration.describe()}) does not rise "
                          f"with the channel: {num(edges[j + 1])} keV at channel {spectrum.first_channel + j + 1} "
                          f"after {num(edges[j])} keV at channel {spectrum.first_channel + j} (a negative or zero "
                          "gain?); correct the calibration in the file, or give the energies with --calibration "
                          "OFFSET,GAIN or --energies FILE")


class Places:
    """Where each channel of a spectrum came from, named when asked (a list of m strings would not be small)."""

    def __init__(self, spectrum, m: int):
        self.spectrum = spectrum
        self.m = m

    def __len__(self) -> int:
        return self.m

    def __getitem__(self, j):
        if isinstance(j, slice):
            return [self[i] for i in range(*j.indices(self.m))]
        j = int(j)
        if j < 0:
            j += self.m
        if not 0 <= j < self.m:
            raise IndexError(j)
        return self.spectrum.channel_place(j)

    def __iter__(self):
        return (self[j] for j in range(self.m))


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
    """E = a + b*c (+ q*c**2 ...) at every channel number c: the lower edges of the channels."""
    from tessik.io.spectrum import polynomial

    return polynomial(channels, tuple(coefficients))
