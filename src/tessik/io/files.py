"""Bounded input files: a file or a pipe read once, whole, within MAX_INPUT_BYTES, and told apart by kind.

`BoundedFile` is what every reader of the package takes: it refuses devices, directories and
formats that hold no spectra read here before anything is parsed, decodes text (UTF-8, UTF-16
with its mark, else Windows-1252) and loads .npy arrays whose header agrees with their size.
"""

from __future__ import annotations

import io
import math
import os
from pathlib import Path

import numpy as np

from tessik.extras import install_hint
from tessik.io.errors import FormatError, one_line

NPY_MAGIC = b"\x93NUMPY"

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

# Suffixes of the files of one spectrum each that a directory collection takes.
SUFFIXES = (".spe", ".n42", ".xml", ".tka") + tuple(SPECUTILS_SUFFIXES)
ZARR_METADATA = ("zarr.json", ".zarray", ".zgroup")


def spectrum_files(directory: Path) -> list[Path]:
    return sorted((p for p in directory.iterdir() if p.suffix.lower() in SUFFIXES and p.is_file()),
                  key=lambda p: p.name)


def is_spectrum_directory(text) -> bool:
    """Whether `text` names a directory of spectrum files (and not a Zarr store)."""
    path = Path(os.fspath(text))
    if not path.is_dir() or any((path / name).exists() for name in ZARR_METADATA):
        return False
    try:
        return any(p.suffix.lower() in SUFFIXES for p in path.iterdir())
    except OSError:
        return False


class BoundedFile:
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


def _refuse_other_formats(file: "BoundedFile") -> None:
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
