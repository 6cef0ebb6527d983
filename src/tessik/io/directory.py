"""A directory of spectrum files as a collection: one file, one spectrum, as handheld and car-borne systems write them.

`open_directory(DIR)` takes every file in DIR (not below it) whose suffix
is one of an instrument's (.spe, .n42, .xml, .tka, and with the formats
extra .cnf, .chn, .spc, .pcf, ...), in the order of their names, as the
rows of a collection: the same shape of `Collection` that HDF5 files and
Zarr stores give (tessik.io.collections), so that tessik-survey and
tessik.dask.survey.unfold_collection run on it unchanged and resume as they do
there.  Each file must hold one spectrum; all must share one number of
channels and one channel axis: the same energies of every channel edge
(tessik.io.spectrum), whatever coefficients and first channel number each
file writes them with.  Opening reads every file once, to check that
and to take their live and real times; the counts are read again, chunk by
chunk, by the task that unfolds them.  Results go to an HDF5 file beside
the directory (DIR.unfolded.h5) unless an output is named.
"""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path

import numpy as np

from tessik.io.arrays import Collection
from tessik.io.errors import FormatError
from tessik.io.files import SUFFIXES, is_spectrum_directory, spectrum_files
from tessik.io.locations import Location
from tessik.io.readers import read_file

__all__ = ["SUFFIXES", "is_spectrum_directory", "open_directory", "DirectoryCollection"]


class _DirectoryReader:
    """The files as NumPy-style indexing for dask.array.from_array: rows read on demand, in the task."""

    def __init__(self, files, shape):
        self.files = tuple(files)
        self.shape = tuple(shape)
        self.dtype = np.dtype(np.float64)
        self.ndim = 2

    def __getitem__(self, key):
        rows, columns = key if isinstance(key, tuple) else (key, slice(None))
        names = self.files[rows] if isinstance(rows, slice) else [self.files[rows]]
        block = np.empty((len(names), self.shape[1]), dtype=np.float64)
        for i, name in enumerate(names):
            spectrum = _one(read_file(name))
            if spectrum.counts.size != self.shape[1]:
                raise ValueError(f"{name}: {spectrum.counts.size} channels, the collection has {self.shape[1]} "
                                 "(the file changed after the collection was opened)")
            block[i] = spectrum.counts
        return block[:, columns] if isinstance(rows, slice) else block[0, columns]


def _one(file):
    if len(file.spectra) != 1:
        raise FormatError(f"{file.path}: holds {len(file.spectra)} spectra; a directory collection takes files "
                          "of one spectrum each")
    return file.spectra[0]


@dataclasses.dataclass(frozen=True)
class DirectoryCollection(Collection):
    """A collection whose rows are the spectrum files of a directory, in the order of their names."""

    files: tuple = ()
    live_times: np.ndarray | None = None       # seconds per file, NaN where a file gives none
    real_times: np.ndarray | None = None
    signature: tuple = ()                      # (name, size, mtime) per file, for Dask's name of the graph
    channel_edges: np.ndarray | None = None    # the m + 1 edges E(c) ... E(c + 1) of the files' calibration

    def _reader(self):
        return _DirectoryReader(self.files, self.shape)

    def to_dask(self, rows: int | None = None):
        import dask
        import dask.array as da

        rows = rows or self.default_rows()
        name = "tessik-directory-" + dask.base.tokenize(self.signature, self.shape, rows)
        return da.from_array(self._reader(), chunks=(rows, -1), name=name, lock=False, asarray=True,
                             fancy=False, meta=np.empty((0, 0), np.float64))

    def read(self, start: int = 0, stop: int | None = None) -> np.ndarray:
        return self._reader()[start:stop]


def _same_axis(a, b) -> bool:
    """Whether two spectra put their channels at the same energies (the same channel numbers without one).

    Compared as energies, not as coefficients: files whose $DATA starts at
    different channels put the same coefficients at different energies,
    and files may write one axis with different offsets and first channels.
    """
    energies_a, energies_b = a.energies("edge"), b.energies("edge")
    if energies_a is None or energies_b is None:
        return energies_a is None and energies_b is None and a.first_channel == b.first_channel
    edges_a, edges_b = a.calibration.lower_edges(a.channels), b.calibration.lower_edges(b.channels)
    return edges_a.tobytes() == edges_b.tobytes()


def _axis_text(spectrum) -> str:
    first = spectrum.first_channel
    return spectrum.calibration.describe() + (f" from channel {first}" if first else "")


def open_directory(text) -> DirectoryCollection:
    """The spectrum files of a directory as a collection (see the module's documentation)."""
    directory = Path(os.fspath(text))
    files = spectrum_files(directory)
    if not files:
        raise ValueError(f"{directory}: holds no spectrum files ({', '.join(SUFFIXES[:4])}, ...)")
    first = None
    live, real, signature = [], [], []
    for path in files:
        spectrum = _one(read_file(path))
        if first is None:
            first, first_path = spectrum, path
        elif spectrum.counts.size != first.counts.size:
            raise ValueError(f"{path}: {spectrum.counts.size} channels, {first_path.name} (the first file) has "
                             f"{first.counts.size}; a collection takes spectra of one length")
        elif not _same_axis(spectrum, first):
            raise ValueError(f"{path}: energy calibration {_axis_text(spectrum)} differs from "
                             f"{first_path.name}'s ({_axis_text(first)}); a collection takes one "
                             "calibration")
        live.append(np.nan if spectrum.live_time is None else spectrum.live_time)
        real.append(np.nan if spectrum.real_time is None else spectrum.real_time)
        stat = path.stat()
        signature.append((path.name, stat.st_size, stat.st_mtime_ns))
    location = Location("directory", str(directory), "")
    return DirectoryCollection(location, (len(files), int(first.counts.size)), np.dtype(np.float64), 1,
                               first.energies("edge"), files=tuple(str(p) for p in files),
                               live_times=np.array(live), real_times=np.array(real), signature=tuple(signature),
                               channel_edges=first.calibration.lower_edges(first.channels))
