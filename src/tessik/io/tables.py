"""Tables of spectra: `Spectra` (k spectra of m channels from one file), and text tables of numbers.

A text table is CSV, TSV or columns separated by spaces, with an optional header line of
names; '#' starts a comment.  Its numbers are ASCII as analysers write them.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from tessik.io.errors import FormatError, one_line
from tessik.io.files import BoundedFile
from tessik.io.spectrum import check_channels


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
        check_channels(self.counts.shape[1], str(self.path))
        if self.channels.size != self.counts.shape[1]:
            self.channels = np.arange(self.counts.shape[1], dtype=np.float64)

    @property
    def n_channels(self) -> int:
        """m, the channels of each spectrum (as `Response.n_channels` counts the response's)."""
        return self.counts.shape[1]


def real_table(path: Path, array: np.ndarray) -> np.ndarray:
    if array.dtype.kind not in "iuf":
        raise FormatError(f"{path}: expected real numbers, found elements of type {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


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


def read_text_table(file: BoundedFile, describe, width: int | None = None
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


def count_names(header: list[str] | None, k: int, path: Path) -> list[str]:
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
