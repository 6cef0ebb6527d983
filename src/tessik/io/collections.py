"""Collections of spectra in HDF5 files and Zarr stores: read lazily, written chunk by chunk.

A collection is a 2-D array of counts, one spectrum per row: an HDF5 dataset
(`FILE.h5:/path/to/dataset`, through h5py) or a Zarr array (its directory, or
`DIR:/path` for an array inside a Zarr group).  Its channel energies are an
attribute of the array (`channel_energies`, `energies` or `energy`) or a 1-D
sibling array of one of those names beside it.

Nothing here holds a collection in memory: `Collection.to_dask` reads one chunk
per task, opening the file in the task, so the graph can be sent to worker
processes; `ResultStore.write` writes one chunk of results from whichever
process computed it.  A chunk is marked done only after its data were
fsync'ed and read back equal from the file, which is what lets an interrupted
run resume; one run at a time owns an output (a lock file beside it, a run id
checked at every write), so that no output ever mixes two runs.  The HDF5
and Zarr stores are two small backends behind `ResultStore`.

Needs the `dask` extra (h5py, Zarr, Dask).
"""

from __future__ import annotations

import numpy as np

from tessik.io import directory
from tessik.io.arrays import CHUNK_BYTES as CHUNK_BYTES
from tessik.io.arrays import CHUNK_WORK as CHUNK_WORK
from tessik.io.arrays import Collection, open_zarr_array
from tessik.io.backends import need
from tessik.io.durable import OutputInUse as OutputInUse
from tessik.io.durable import WriteError as WriteError
from tessik.io.locations import Location, default_output, parse_location
from tessik.io.store import FORMAT as FORMAT
from tessik.io.store import ResultStore

__all__ = ["Location", "Collection", "ResultStore", "open_collection", "parse_location",
           "default_output", "ENERGY_NAMES", "LIVE_TIME_NAMES"]

ENERGY_NAMES = ("channel_energies", "energies", "energy")

# Live times in seconds: one for every spectrum, or one per spectrum.
LIVE_TIME_NAMES = ("live_times", "live_time", "livetime")


def _attribute_or_sibling(names, attrs, siblings, location, read):
    """The first of `names` among the dataset's attributes, else among its sibling datasets, read; or None."""
    for name in names:
        if name in attrs:
            return read(attrs[name], f"{location} (attribute {name})")
    for name in names:
        if name in siblings:
            return read(siblings[name], str(location.sibling(name)))
    return None


def _energies(values, where: str, m: int) -> np.ndarray:
    try:
        e = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{where}: the channel energies are not numbers") from None
    if e.shape != (m,):
        raise ValueError(f"{where}: {e.size} channel energies for {m} channels")
    return e


def _live_times(values, where: str, k: int) -> np.ndarray:
    """One live time for every spectrum or one per spectrum, in seconds: (k,) float64, NaN where unknown."""
    try:
        t = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{where}: the live times are not numbers") from None
    if t.shape not in ((), (k,)):
        raise ValueError(f"{where}: {t.size} live times for {k} spectra (give one, or one per spectrum)")
    bad = np.flatnonzero(~(np.isnan(t) | (np.isfinite(t) & (t > 0))).reshape(-1))
    if bad.size:
        raise ValueError(f"{where}: live time {float(t.reshape(-1)[bad[0]])!r} (spectrum {int(bad[0])}): expected "
                         "seconds > 0, or NaN where unknown")
    return np.array(np.broadcast_to(t, (k,)))


def open_collection(text) -> Collection:
    """The collection of counts at `text` (see the module's documentation), opened lazily."""
    if not isinstance(text, Location) and directory.is_spectrum_directory(text):
        return directory.open_directory(text)
    location = text if isinstance(text, Location) else parse_location(text)
    if location.kind == "hdf5":
        h5py = need("h5py")
        try:
            f = h5py.File(location.container, "r")
        except OSError as exc:
            raise ValueError(f"{location.container}: cannot be read as HDF5 ({exc})") from None
        with f:
            if location.path not in f:
                raise ValueError(f"{location}: no such dataset in {location.container}")
            node = f[location.path]
            if not isinstance(node, h5py.Dataset):
                members = ", ".join(sorted(name for name in node)) or "none"
                raise ValueError(f"{location}: a group, not a dataset (it holds: {members})")
            shape, dtype, chunks = node.shape, node.dtype, node.chunks
            attrs = dict(node.attrs)
            parent = node.parent
            siblings = {name: parent[name][()] for name in ENERGY_NAMES + LIVE_TIME_NAMES
                        if name in parent and isinstance(parent[name], h5py.Dataset)
                        and parent[name].ndim <= 1 and parent[name].name != node.name}
    else:
        try:
            node = open_zarr_array(location)
        except (FileNotFoundError, KeyError):
            raise ValueError(f"{location}: no Zarr array there") from None
        shape, dtype, chunks = node.shape, node.dtype, node.chunks
        attrs = dict(node.attrs)
        siblings = {}
        if location.path:
            zarr = need("zarr")
            parent_path = location.path.strip("/").rsplit("/", 1)[0] if "/" in location.path.strip("/") else ""
            group = zarr.open_group(location.container, mode="r")
            parent = group[parent_path] if parent_path else group
            for name in ENERGY_NAMES + LIVE_TIME_NAMES:
                if name in parent and name != location.path.strip("/").rsplit("/", 1)[-1]:
                    member = parent[name]
                    if isinstance(member, zarr.Array) and member.ndim <= 1:
                        siblings[name] = member[()]
    if len(shape) != 2:
        raise ValueError(f"{location}: expected counts of shape (spectra, channels), got shape {shape}")
    if np.dtype(dtype).kind not in "biuf":
        raise ValueError(f"{location}: expected integer or floating-point counts, got {dtype}")
    energies = _attribute_or_sibling(ENERGY_NAMES, attrs, siblings, location,
                                     lambda value, where: _energies(value, where, shape[1]))
    live_times = _attribute_or_sibling(LIVE_TIME_NAMES, attrs, siblings, location,
                                       lambda value, where: _live_times(value, where, shape[0]))
    storage_rows = int(chunks[0]) if chunks else max(1, int(shape[0]))
    return Collection(location, tuple(int(s) for s in shape), np.dtype(dtype), storage_rows, energies, live_times)
