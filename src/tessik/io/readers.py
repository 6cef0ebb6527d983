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

import math
import os
from pathlib import Path

import numpy as np

from tessik.io.errors import FormatError as FormatError
from tessik.io.errors import FormatWarning as FormatWarning
from tessik.io.errors import num as num
from tessik.io.errors import one_line as one_line
from tessik.io.files import BoundedFile
from tessik.io.spectrum import SpectrumFile
from tessik.io.tables import Spectra as Spectra
from tessik.io.tables import count_names, read_text_table, real_table
from tessik.io.tables import parse_number as parse_number

__all__ = [
    "FormatError", "FormatWarning", "Spectra", "read_spectra", "read_vector", "read_matrix", "read_spe",
    "read_n42", "read_file", "stack", "calibrated_energies", "parse_coefficients",
]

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
    file = path if isinstance(path, BoundedFile) else BoundedFile(path)
    path, kind = file.path, file.kind
    if kind in INSTRUMENT_KINDS:
        instrument = read_instrument(file)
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
            array = real_table(path, array)
            k = array.shape[1] - 1
            return Spectra(path, array[:, 0].copy(), np.ascontiguousarray(array[:, 1:].T),
                           count_names(None, k, path), [f"row {i + 1}" for i in range(array.shape[0])],
                           kind="npy")
        if array.ndim not in (1, 2):
            raise FormatError(f"{path}: expected counts of shape (m,) or (k, m), found shape {array.shape}")
        array = real_table(path, array)
        counts = array.reshape(1, -1) if array.ndim == 1 else array
        return Spectra(path, None, counts.copy(), count_names(None, counts.shape[0], path),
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
    header, table, where = read_text_table(file, describe, columns)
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
    return Spectra(path, energy, counts, count_names(header, k, path), where)


def read_vector(path: Path, what: str) -> tuple[np.ndarray, list[str]]:
    """One column of numbers (`what` names it in messages): text, or a .npy of shape (m,).

    A text table of several columns gives its first column, so that a
    spectrum file can lend its energies.
    """
    file = BoundedFile(path)
    path, kind = file.path, file.kind
    if kind == "npy":
        array = file.npy()
        if array.ndim != 1:
            raise FormatError(f"{path}: expected a one-dimensional array of {what}, found shape {array.shape}")
        array = real_table(path, array)
        return array.copy(), [f"element {i}" for i in range(array.size)]
    if kind in INSTRUMENT_KINDS:
        instrument = read_instrument(file)
        spectra = stack(instrument, of_one_kind(instrument))
        if spectra.energy is None:
            raise FormatError(f"{path}: has no energy calibration")
        return spectra.energy, spectra.where

    def describe(width):
        return f"{width} columns" if width > 1 else f"1 column ({what})"
    _, table, where = read_text_table(file, describe)
    return (table[:, 0].copy() if table.shape[1] else np.zeros(0)), where


def read_matrix(path: Path, what: str = "a matrix") -> np.ndarray:
    """A two-dimensional table of numbers: a .npy of rank 2, or text rows of equal length."""
    file = BoundedFile(path)
    path = file.path
    if file.kind == "npy":
        array = file.npy()
        if array.ndim != 2:
            raise FormatError(f"{path}: expected {what} of rank 2, found shape {array.shape}")
        return real_table(path, array).copy()
    _, table, _ = read_text_table(file, lambda width: f"{width} columns like the rows before")
    if table.size == 0:
        raise FormatError(f"{path}: holds no numbers")
    return table

INSTRUMENT_KINDS = ("spe", "n42", "tka", "specutils")


def read_file(path) -> SpectrumFile:
    """Every spectrum of an instrument's file (SPE, N42, TKA, or a format SpecUtils reads).

    A `tessik.io.spectrum.SpectrumFile`: one `Spectrum` record per
    spectrum, with its counts, calibration, times, detector and sample.
    A becquerel `Spectrum` object is taken too (read by its attributes).
    """
    # Looked up without evaluating: becquerel's counts_vals is a property that raises on a spectrum of rates.
    import inspect

    if (not isinstance(path, (str, bytes, os.PathLike))
            and inspect.getattr_static(path, "counts_vals", None) is not None):
        from tessik.io.spectrum import from_becquerel  # a becquerel Spectrum, by its shape

        file = SpectrumFile(Path("<becquerel Spectrum>"), "becquerel", [from_becquerel(path)], "becquerel")
        warn_non_integer(file)
        return file
    return read_instrument(BoundedFile(path))


def read_instrument(file: BoundedFile) -> SpectrumFile:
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


def warn_live_over_real(file: SpectrumFile) -> None:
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


def warn_non_integer(file: SpectrumFile) -> None:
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

    file = BoundedFile(path)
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
