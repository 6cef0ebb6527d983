"""The counts of a collection on disk, read lazily: `Collection`, one spectrum per row, chunk by chunk.

Nothing here holds a collection in memory: `Collection.to_dask` reads one chunk per task, opening
the file in the task, so that the graph can be sent to worker processes.
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np

from tessik.io.backends import need
from tessik.io.locations import Location

# How many bytes of float64 counts one chunk holds when the caller does not
# choose: big enough that a task's overhead is small against its unfolding,
# small enough that a worker thread holds only a few of them at a time.
CHUNK_BYTES = 16 * 2**20

CHUNK_WORK = 2e9


def open_zarr_array(location: Location, mode: str = "r"):
    zarr = need("zarr")
    if location.path:
        node = zarr.open_group(location.container, mode=mode)[location.path.strip("/")]
    else:
        node = zarr.open(location.container, mode=mode)
    if not isinstance(node, zarr.Array):
        members = ", ".join(sorted(name for name, _ in node.arrays())) or "none"
        raise ValueError(f"{location}: a Zarr group, not an array (its arrays: {members}); "
                         f"name one as {location.container}:/path")
    return node


class _Reader:
    """A collection as NumPy-style indexing for dask.array.from_array, opening the file per read.

    Only the location is pickled: a worker process opens the file itself.
    """

    def __init__(self, location: Location, shape, dtype):
        self.location = location
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.ndim = len(self.shape)

    def __getitem__(self, key):
        if self.location.kind == "hdf5":
            h5py = need("h5py")
            with h5py.File(self.location.container, "r") as f:
                return f[self.location.path][key]
        return open_zarr_array(self.location)[key]


@dataclasses.dataclass(frozen=True)
class Collection:
    """A collection of spectra on disk: (k, m) counts, their channel energies if stored."""

    location: Location
    shape: tuple
    dtype: np.dtype
    storage_rows: int          # spectra per chunk as stored (all of them when not chunked)
    energies: np.ndarray | None
    live_times: np.ndarray | None = None    # seconds per spectrum, NaN where unknown; None: none stored

    def default_rows(self, bins: int | None = None, work: float | None = None) -> int:
        """Spectra per task: about CHUNK_WORK multiply-adds and at most CHUNK_BYTES of counts.

        `work` is the multiply-adds one spectrum may take (2 x entries of the
        response x passes).  A task of a second or two keeps the scheduler's
        overhead small and an interrupt or a lost worker cheap.  Rounded to
        whole stored chunks where it spans several, so that no stored chunk
        is read twice.
        """
        k, m = self.shape
        width = max(m, bins or 0, 1)
        rows = max(1, CHUNK_BYTES // (8 * width))
        if work:
            rows = max(1, min(rows, int(CHUNK_WORK // work)))
        if self.storage_rows < rows:
            rows -= rows % self.storage_rows
        return max(1, min(rows, k))

    def to_dask(self, rows: int | None = None):
        """The counts as a Dask array of `rows` spectra per chunk, read lazily."""
        need("dask")
        import dask
        import dask.array as da

        rows = rows or self.default_rows()
        reader = _Reader(self.location, self.shape, self.dtype)
        stat = os.stat(self.location.container)
        name = "tessik-counts-" + dask.base.tokenize(str(self.location), self.shape, str(self.dtype),
                                                     stat.st_mtime_ns, stat.st_size, rows)
        return da.from_array(reader, chunks=(rows, -1), name=name, lock=False,
                             asarray=True, fancy=False, meta=np.empty((0, 0), self.dtype))

    def read(self, start: int = 0, stop: int | None = None) -> np.ndarray:
        return _Reader(self.location, self.shape, self.dtype)[start:stop]
