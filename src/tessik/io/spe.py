"""IAEA SPE and TKA text spectra, read in bounded memory.

SPE (as ORTEC, Canberra and most analysers write it): sections that start
with a `$NAME:` line.  Read here: `$DATA:` (first and last channel numbers,
then one count per channel, any number per line), `$MEAS_TIM:` (live time,
real time, in seconds), `$DATE_MEA:` (the start, mm/dd/yyyy hh:mm:ss),
`$SPEC_ID:` (the title), `$MCA_CAL:` (number of coefficients, then the
coefficients and optionally their unit, keV, MeV or eV, converted to keV)
or else `$ENER_FIT:` (offset, gain, keV), `$SHAPE_CAL:` (number of
coefficients, then FWHM = A + B*ch + C*ch^2 in channels, for --shape-cal).
A calibration polynomial gives the lower edge of a channel (see
tessik.io.spectrum).  Each of these sections may appear once: a second
one is refused, not ignored.

TKA (as several German analysers write it): one number a line, the live
time, the real time, then the counts of channels 0, 1, ...; no calibration.

The counts are parsed block by block, so that a reader never holds more
than the counts, one small integer per line, and one block of text: an SPE
of 10^7 channels takes about three times its counts' size.
"""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np

from tessik.io.errors import FormatError, one_line
from tessik.io.files import BoundedFile
from tessik.io.spectrum import (
    MAX_CHANNELS,
    Calibration,
    Spectrum,
    SpectrumFile,
    check_channels,
    in_kev,
    too_many_channels,
)
from tessik.io.tables import parse_number

BLOCK = 1 << 18         # characters of text parsed at once
SECTION = re.compile(r"^[ \t]*\$[^\r\n]*", re.M)


class Numbers:
    """Numbers parsed from text, with the line each came from (for messages).

    The lines are kept as runs of consecutive lines that hold the same
    count of numbers: a handful for a file written by a program.
    """

    def __init__(self, values: np.ndarray, run_first: np.ndarray, run_line: np.ndarray, run_width: np.ndarray):
        self.values = values          # float64
        self.run_first = run_first    # index of the first number of each run
        self.run_line = run_line      # the line of that number
        self.run_width = run_width    # numbers per line in the run

    def line_of(self, j: int) -> int:
        r = int(np.searchsorted(self.run_first, j, side="right")) - 1
        return int(self.run_line[r] + (j - self.run_first[r]) // self.run_width[r])


def parse_numbers(text: str, start: int, end: int, first_line: int, *, limit: int, path: Path, what: str,
                  too_many) -> Numbers:
    """The whitespace-separated numbers of text[start:end], whose first line is `first_line`.

    At most `limit` numbers: `too_many(found_at_least)` gives the message
    when there are more, and the parse stops there.  The values go straight
    into one array of at most min(limit, what the text can hold) numbers.
    """
    capacity = max(0, min(limit, (end - start + 1) // 2 + 1))
    values = np.empty(capacity, dtype=np.float64)
    runs = []
    found, line, pos = 0, first_line, start
    while pos < end:
        stop = text.find("\n", min(pos + BLOCK, end), end)
        stop = end if stop < 0 else stop + 1
        tokens, numbers, counts = [], [], []
        for offset, row in enumerate(text[pos:stop].split("\n")):
            fields = row.split()
            if fields:
                tokens += fields
                numbers.append(line + offset)
                counts.append(len(fields))
        line += text.count("\n", pos, stop)
        pos = stop
        if not tokens:
            continue
        if found + len(tokens) > limit:
            raise FormatError(too_many(found + len(tokens)))
        try:
            # NumPy converts text as Python's float does, which takes `1_000`, Arabic-Indic and
            # full-width digits: a block that is not plain ASCII without underscores is checked token
            # by token, so that such a number is refused as no number.
            if not _plain(tokens):
                raise ValueError
            values[found:found + len(tokens)] = np.array(tokens, dtype=np.float64)
        except ValueError:
            for number, n, first in zip(numbers, counts, np.cumsum([0] + counts[:-1])):
                for text_value in tokens[first:first + n]:
                    if parse_number(text_value) is None:
                        raise FormatError(f"{path}: line {number}: {one_line(text_value, 30)!r} in {what} "
                                          "is not a number") from None
            raise
        lines, widths = np.array(numbers, dtype=np.int64), np.array(counts, dtype=np.int64)
        firsts = found + np.concatenate(([0], np.cumsum(widths)[:-1]))
        breaks = np.flatnonzero(np.concatenate(([True], (np.diff(lines) != 1) | (np.diff(widths) != 0))))
        runs.append((firsts[breaks], lines[breaks], widths[breaks]))
        found += len(tokens)
    values = values[:found] if found * 2 > capacity else values[:found].copy()
    join = (lambda i: np.concatenate([r[i] for r in runs]) if runs else np.zeros(0, np.int64))
    return Numbers(values, join(0), join(1), join(2))


def _plain(tokens: list[str]) -> bool:
    """Whether the tokens hold only ASCII and no underscore (then float's reading is the ASCII one)."""
    joined = "".join(tokens)
    return joined.isascii() and "_" not in joined


# ---------------------------------------------------------------- SPE

# The sections read: a second one of these is refused.
READ_SECTIONS = ("DATA", "MEAS_TIM", "DATE_MEA", "SPEC_ID", "MCA_CAL", "ENER_FIT", "SHAPE_CAL")

def _sections(file: BoundedFile, text: str) -> dict[str, tuple[int, int, int, str]]:
    """{NAME: (line number of the header, start, end of the body, rest of the header line)}."""
    path = file.path
    sections: dict[str, tuple[int, int, int, str]] = {}
    headers = list(SECTION.finditer(text))
    lead = text[: headers[0].start()] if headers else text
    if lead.strip():
        offset = len(lead) - len(lead.lstrip())
        number = 1 + text.count("\n", 0, offset)
        first = lead.strip().splitlines()[0]
        raise FormatError(f"{path}: line {number}: an SPE file starts with a $SECTION: line, "
                          f"found {one_line(first, 30)!r}")
    line, counted = 1, 0
    for i, match in enumerate(headers):
        line += text.count("\n", counted, match.start())
        counted = match.start()
        header = match.group().strip()
        if ":" not in header:
            raise FormatError(f"{path}: line {line}: {one_line(header, 30)!r} is not an SPE section name")
        name, rest = header[1:].split(":", 1)
        body_end = headers[i + 1].start() if i + 1 < len(headers) else len(text)
        name = name.strip().upper()
        if name in sections and name in READ_SECTIONS:
            raise FormatError(f"{path}: line {line}: a second ${name}: section (the first is at line "
                              f"{sections[name][0]}); an SPE file holds one")
        sections.setdefault(name, (line, match.end(), body_end, rest.strip()))
    return sections


def _lines(text: str, section) -> list[tuple[int, str]]:
    """The non-empty lines of a small section, with their numbers (the header's rest first)."""
    line, start, end, rest = section
    out = [(line, rest)] if rest else []
    for offset, row in enumerate(text[start:end].split("\n")):
        if row.strip():
            out.append((line + offset, row.strip()))
    return out


def _spe_time(lines) -> str | None:
    """$DATE_MEA mm/dd/yyyy hh:mm:ss as ISO 8601 text, or the file's text where it is another form."""
    if not lines:
        return None
    text = lines[0][1]
    match = re.fullmatch(r"(\d{1,2})/(\d{1,2})/(\d{4})\s+(\d{1,2}):(\d{2}):(\d{2}(?:\.\d*)?)", text)
    if match:
        month, day, year, hour, minute, second = match.groups()
        return f"{year}-{int(month):02d}-{int(day):02d}T{int(hour):02d}:{minute}:{second}"
    return text


def read_spe(file: BoundedFile) -> SpectrumFile:
    path = file.path
    text = file.text()
    sections = _sections(file, text)
    if "DATA" not in sections:
        raise FormatError(f"{path}: an SPE file without a $DATA: section")
    line, start, end, rest = sections["DATA"]
    if rest:
        first_line, bounds = line, rest
    else:
        # The first non-empty line of the section, found without copying the section.
        found = re.compile(r"[^\s]").search(text, start, end)
        if found is None:
            raise FormatError(f"{path}: the $DATA: section is empty")
        first_line = line + text.count("\n", start, found.start())
        cut = text.find("\n", found.start(), end)
        cut = end if cut < 0 else cut
        bounds = text[found.start():cut].strip()
        start, line = cut, first_line
    parts = bounds.split()
    try:
        if not all(p.isascii() and p.isdigit() for p in parts):
            raise ValueError
        first, last = (int(p) for p in parts)
    except ValueError:
        raise FormatError(f"{path}: line {first_line}: $DATA: starts with the first and last channel "
                          f"numbers, found {one_line(bounds, 30)!r}") from None
    if first < 0 or last < first:
        raise FormatError(f"{path}: line {first_line}: channels {first} to {last} are not a range")
    expected = last - first + 1
    check_channels(expected, f"{path}: line {first_line}", "$DATA: names ")

    def too_many(found):
        return f"{path}: $DATA: names channels {first} to {last} ({expected} counts), but holds {found} or more"
    numbers = parse_numbers(text, start, end, line, limit=expected, path=path, what="$DATA", too_many=too_many)
    if numbers.values.size != expected:
        raise FormatError(f"{path}: $DATA: names channels {first} to {last} ({expected} counts), "
                          f"but holds {numbers.values.size}")

    def place(j: int) -> str:
        return f"line {numbers.line_of(j)} (channel {first + j})"

    calibration = _spe_calibration(path, text, sections)
    times = [v for _, row in _lines(text, sections["MEAS_TIM"]) for v in row.split()] if "MEAS_TIM" in sections else []
    if any(parse_number(t) is None for t in times[:2]):
        raise FormatError(f"{path}: line {sections['MEAS_TIM'][0]}: $MEAS_TIM: expected the live and the real "
                          f"time in seconds, found {one_line(' '.join(times[:3]), 40)!r}")
    live = parse_number(times[0]) if times else None
    real = parse_number(times[1]) if len(times) > 1 else None
    title = " ".join(row for _, row in _lines(text, sections["SPEC_ID"])) if "SPEC_ID" in sections else ""
    spectrum = Spectrum(numbers.values, calibration, first_channel=first, live_time=_positive(live),
                        real_time=_positive(real),
                        start_time=_spe_time(_lines(text, sections["DATE_MEA"])) if "DATE_MEA" in sections else None,
                        title=title or None, source=path, place=f"$DATA (line {first_line})", places=place,
                        shape_cal=_shape_cal(path, text, sections))
    return SpectrumFile(path, "spe", [spectrum], "IAEA SPE")


def _shape_cal(path: Path, text: str, sections) -> tuple | str | None:
    """$SHAPE_CAL's A, B, C (missing ones 0), the message of why it cannot be read, or None without one."""
    if "SHAPE_CAL" not in sections:
        return None
    lines = _lines(text, sections["SHAPE_CAL"])
    body = [t for _, row in lines for t in row.split()]
    values = [parse_number(t) for t in body[1:]]
    try:
        n = int(body[0])
    except (IndexError, ValueError):
        n = 0
    if (not 1 <= n <= 3 or len(values) != n or any(v is None or not np.isfinite(v) for v in values)):
        return (f"{path}: line {sections['SHAPE_CAL'][0]}: $SHAPE_CAL: expected the number of coefficients "
                f"(1 to 3), then that many finite numbers, got {one_line(' '.join(body[:5]), 40) or 'nothing'}")
    return tuple(values) + (0.0,) * (3 - n)


def _positive(value):
    return value if value is not None and value > 0.0 and value < float("inf") else None


def _spe_calibration(path: Path, text: str, sections) -> Calibration:
    coefficients, unit = None, None
    lines = _lines(text, sections["MCA_CAL"]) if "MCA_CAL" in sections else []
    if lines:
        number, row = lines[0]
        try:
            if not row.split()[0].isascii():
                raise ValueError
            n = int(row.split()[0])
        except (ValueError, IndexError):
            raise FormatError(f"{path}: line {number}: $MCA_CAL: starts with the number of coefficients") from None
        if len(lines) < 2:
            raise FormatError(f"{path}: line {number}: $MCA_CAL: names {n} coefficients but gives none")
        number, row = lines[1]
        fields = row.split()
        found = [parse_number(f) for f in fields[:n]]
        rest = fields[n:]
        # After the coefficients at most one word, the unit: a number there is a coefficient too many.
        if (len(found) != n or any(v is None for v in found) or not 1 <= n <= 4 or len(rest) > 1
                or (rest and parse_number(rest[0]) is not None)):
            raise FormatError(f"{path}: line {number}: $MCA_CAL: expected {n} coefficients (1 to 4) and "
                              f"optionally their unit, found {one_line(row, 40)!r}")
        coefficients = tuple(found)
        unit = rest[0] if rest else None
    else:
        lines = _lines(text, sections["ENER_FIT"]) if "ENER_FIT" in sections else []
        if lines:
            number, row = lines[0]
            fit = [parse_number(f) for f in row.split()]
            if len(fit) < 2 or any(v is None for v in fit[:2]):
                raise FormatError(f"{path}: line {number}: $ENER_FIT: expected offset and gain")
            coefficients = tuple(fit[:2])
    where = (f"{path}: line {sections['MCA_CAL'][0]}: $MCA_CAL" if "MCA_CAL" in sections
             else f"{path}: line {sections['ENER_FIT'][0]}: $ENER_FIT" if "ENER_FIT" in sections else str(path))
    if coefficients is None or not any(c != 0.0 for c in coefficients[1:]):
        return in_kev("none", unit=unit, where=where)
    return in_kev("polynomial", coefficients, unit=unit, where=where, origin=where)


# ---------------------------------------------------------------- TKA

def read_tka(file: BoundedFile) -> SpectrumFile:
    path = file.path
    text = file.text()

    def too_many(found):
        return too_many_channels(str(path), "", f"{found - 2} or more")
    numbers = parse_numbers(text, 0, len(text), 1, limit=MAX_CHANNELS + 2, path=path, what="the TKA file",
                            too_many=too_many)
    if numbers.values.size < 3:
        raise FormatError(f"{path}: a TKA file holds the live time, the real time and then the counts; "
                          f"found {numbers.values.size} numbers")
    live, real = (float(v) for v in numbers.values[:2])

    def place(j: int) -> str:
        return f"line {numbers.line_of(j + 2)} (channel {j})"
    spectrum = Spectrum(numbers.values[2:].copy(), Calibration(), live_time=_positive(live),
                        real_time=_positive(real), source=path, place="line 3 on", places=place)
    return SpectrumFile(path, "tka", [spectrum], "TKA")
