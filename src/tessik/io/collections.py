"""Collections of spectra in HDF5 files and Zarr stores: read lazily, written chunk by chunk.

A collection is a 2-D array of counts, one spectrum per row: an HDF5 dataset
(`FILE.h5:/path/to/dataset`, through h5py) or a Zarr array (its directory, or
`DIR:/path` for an array inside a Zarr group).  Its channel energies are an
attribute of the array (`channel_energies`, `energies` or `energy`) or a 1-D
sibling array of one of those names beside it.

Nothing here holds a collection in memory: `Collection.to_dask` reads one chunk
per task, opening the file in the task, so the graph can be sent to worker
processes; `ResultStore.write` writes one chunk of results from whichever
process computed it.  A chunk is marked done only after its data are in the
file, which is what lets an interrupted run resume.

Needs the `dask` extra (h5py, Zarr, Dask): pip install 'tessik[dask]'.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
from pathlib import Path

import numpy as np

__all__ = ["Location", "Collection", "ResultStore", "open_collection", "parse_location",
           "default_output", "ENERGY_NAMES"]

ENERGY_NAMES = ("channel_energies", "energies", "energy")
HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
HDF5_SUFFIXES = (".h5", ".hdf5", ".hdf", ".he5", ".nxs")
FORMAT = "tessik-results-1"

# How many bytes of float64 counts one chunk holds when the caller does not
# choose: big enough that a task's overhead is small against its unfolding,
# small enough that a worker thread holds only a few of them at a time.
CHUNK_BYTES = 16 * 2**20
CHUNK_WORK = 2e9


def _need(module: str):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(
            f"reading and writing collections needs {module}: install the extra with  "
            "pip install 'tessik[dask]'"
        ) from None


@dataclasses.dataclass(frozen=True)
class Location:
    """Where an array lives: an HDF5 file or a Zarr store, and the array's path in it."""

    kind: str          # "hdf5" or "zarr"
    container: str     # the file or the store's directory
    path: str          # "/group/dataset" ("" for a Zarr store that is the array itself)

    def __str__(self) -> str:
        return f"{self.container}:{self.path}" if self.path else self.container

    def sibling(self, name: str) -> "Location":
        parent = self.path.rsplit("/", 1)[0] if "/" in self.path else ""
        return Location(self.kind, self.container, f"{parent}/{name}")


def _is_hdf5_file(path: Path) -> bool:
    try:
        with open(path, "rb") as stream:
            # The superblock is at 0 or at a power of two from 512 on (a user block).
            offset = 0
            while True:
                stream.seek(offset)
                head = stream.read(len(HDF5_SIGNATURE))
                if head == HDF5_SIGNATURE:
                    return True
                if len(head) < len(HDF5_SIGNATURE) or offset > 2**20:
                    return False
                offset = 512 if offset == 0 else offset * 2
    except OSError:
        return False


def parse_location(text: str) -> Location:
    """`FILE.h5:/path`, `DIR.zarr`, `DIR.zarr:/path`; ValueError when it names neither."""
    text = os.fspath(text)
    container, path = text, ""
    cut = text.rfind(":/")
    if cut > 0:
        container, path = text[:cut], text[cut + 1:]
    where = Path(container)
    if where.is_dir():
        return Location("zarr", container, path.strip("/") and "/" + path.strip("/"))
    if where.is_file():
        if _is_hdf5_file(where):
            if not path:
                raise ValueError(f"{text}: name the dataset in the HDF5 file, as {text}:/path/to/dataset")
            return Location("hdf5", container, "/" + path.strip("/"))
        raise ValueError(f"{container}: neither an HDF5 file nor a Zarr directory")
    if not where.exists():
        raise ValueError(f"{container}: no such file or directory")
    raise ValueError(f"{container}: neither an HDF5 file nor a Zarr directory")


def default_output(source: Location) -> Location:
    """Beside the input: survey.h5 -> survey.unfolded.h5, survey.zarr -> survey.unfolded.zarr."""
    base = Path(source.container.rstrip("/"))
    suffix = base.suffix if source.kind == "hdf5" or base.suffix == ".zarr" else ""
    stem = base.name[: len(base.name) - len(suffix)] if suffix else base.name
    name = f"{stem}.unfolded{suffix or ('.zarr' if source.kind == 'zarr' else '.h5')}"
    return Location(source.kind, str(base.with_name(name)), source.path)


# ------------------------------------------------------------------ reading

def _open_zarr_array(location: Location, mode: str = "r"):
    zarr = _need("zarr")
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
            h5py = _need("h5py")
            with h5py.File(self.location.container, "r") as f:
                return f[self.location.path][key]
        return _open_zarr_array(self.location)[key]


@dataclasses.dataclass(frozen=True)
class Collection:
    """A collection of spectra on disk: (k, m) counts, their channel energies if stored."""

    location: Location
    shape: tuple
    dtype: np.dtype
    storage_rows: int          # spectra per chunk as stored (all of them when not chunked)
    energies: np.ndarray | None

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
        _need("dask")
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


def _energies(values, where: str, m: int) -> np.ndarray:
    try:
        e = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{where}: the channel energies are not numbers") from None
    if e.shape != (m,):
        raise ValueError(f"{where}: {e.size} channel energies for {m} channels")
    return e


def open_collection(text) -> Collection:
    """The collection of counts at `text` (see the module's documentation), opened lazily."""
    location = text if isinstance(text, Location) else parse_location(text)
    if location.kind == "hdf5":
        h5py = _need("h5py")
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
            siblings = {name: parent[name][()] for name in ENERGY_NAMES
                        if name in parent and isinstance(parent[name], h5py.Dataset)
                        and parent[name].ndim == 1 and parent[name].name != node.name}
    else:
        try:
            node = _open_zarr_array(location)
        except (FileNotFoundError, KeyError):
            raise ValueError(f"{location}: no Zarr array there") from None
        shape, dtype, chunks = node.shape, node.dtype, node.chunks
        attrs = dict(node.attrs)
        siblings = {}
        if location.path:
            zarr = _need("zarr")
            parent_path = location.path.strip("/").rsplit("/", 1)[0] if "/" in location.path.strip("/") else ""
            group = zarr.open_group(location.container, mode="r")
            parent = group[parent_path] if parent_path else group
            for name in ENERGY_NAMES:
                if name in parent and name != location.path.strip("/").rsplit("/", 1)[-1]:
                    member = parent[name]
                    if isinstance(member, zarr.Array) and member.ndim == 1:
                        siblings[name] = member[()]
    if len(shape) != 2:
        raise ValueError(f"{location}: expected counts of shape (spectra, channels), got shape {shape}")
    if np.dtype(dtype).kind not in "biuf":
        raise ValueError(f"{location}: expected integer or floating-point counts, got {dtype}")
    energies = None
    for name in ENERGY_NAMES:
        if name in attrs:
            energies = _energies(attrs[name], f"{location} (attribute {name})", shape[1])
            break
    else:
        for name in ENERGY_NAMES:
            if name in siblings:
                energies = _energies(siblings[name], str(location.sibling(name)), shape[1])
                break
    storage_rows = int(chunks[0]) if chunks else max(1, int(shape[0]))
    return Collection(location, tuple(int(s) for s in shape), np.dtype(dtype), storage_rows, energies)


# ------------------------------------------------------------------ writing

@contextlib.contextmanager
def _exclusive(path: str):
    """One writer at a time in an HDF5 file, across the threads and processes of a run."""
    import fcntl

    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)    # closing the descriptor releases the lock


class ResultStore:
    """The results of one run in an HDF5 file or a Zarr store: one array per field, a marker per chunk.

    Picklable (only names travel): every `write` opens the container itself.
    The arrays are `<input name>_estimate`, `_std`, `_passes`, `_stopped_by`
    (0 iterations, 1 tolerance, 2 deviance) and `_done` (1 per written chunk),
    beside where the input's name would be.
    """

    def __init__(self, location: Location, spectra: int, rows: int, fields: dict):
        self.location = location
        self.spectra = spectra
        self.rows = rows
        self.fields = {name: (np.dtype(dtype), tuple(tail)) for name, (dtype, tail) in fields.items()}
        base = location.path.strip("/")
        self.prefix = f"{base}_" if base else ""
        self.chunks = -(-spectra // rows) if spectra else 0

    def name(self, field: str) -> str:
        return f"{self.prefix}{field}"

    # -- creating or reopening

    @classmethod
    def prepare(cls, location, source: Location, spectra: int, rows: int, fields: dict,
                settings: str, *, bin_energies=None, overwrite: bool = False):
        """The store for a run and which of its chunks are already done.

        An existing output of the same settings is resumed; one of other
        settings (or not written by tessik) is refused unless `overwrite`.
        """
        if not isinstance(location, Location):
            location = _output_location(os.fspath(location), source)
        if _same_container(location.container, source.container):
            raise ValueError(f"{location.container}: is the input; the results go to another file")
        store = cls(location, spectra, rows, fields)
        existing = store._read_settings()
        if existing is not None and not overwrite:
            if existing != settings:
                raise ValueError(
                    f"{location}: holds results of other settings ({_differences(existing, settings)}); "
                    "choose another output or overwrite it"
                )
            return store, store.done()
        store._create(settings, bin_energies)
        return store, np.zeros(store.chunks, dtype=bool)

    def _read_settings(self):
        done = self.name("done")
        if self.location.kind == "hdf5":
            if not os.path.exists(self.location.container):
                return None
            h5py = _need("h5py")
            with h5py.File(self.location.container, "r") as f:
                if done not in f:
                    return None if not any(self.name(x) in f for x in self.fields) else ""
                return str(f[done].attrs.get("settings", ""))
        zarr = _need("zarr")
        if not os.path.isdir(self.location.container):
            return None
        try:
            group = zarr.open_group(self.location.container, mode="r")
        except Exception:
            return ""
        if done not in group:
            return None
        return str(group[done].attrs.get("settings", ""))

    def _create(self, settings: str, bin_energies):
        done = self.name("done")
        if self.location.kind == "hdf5":
            h5py = _need("h5py")
            Path(self.location.container).parent.mkdir(parents=True, exist_ok=True)
            mode = "a" if os.path.exists(self.location.container) else "w"
            with h5py.File(self.location.container, mode) as f:
                for field in list(self.fields) + ["done"]:
                    if self.name(field) in f:
                        del f[self.name(field)]
                for field, (dtype, tail) in self.fields.items():
                    chunks = (max(1, min(self.rows, self.spectra)),) + tail if self.spectra else None
                    ds = f.create_dataset(self.name(field), shape=(self.spectra,) + tail,
                                          dtype=dtype, chunks=chunks,
                                          fillvalue=np.nan if dtype.kind == "f" else -1)
                    _describe(ds.attrs, field, bin_energies)
                marker = f.create_dataset(done, shape=(self.chunks,), dtype=np.uint8, fillvalue=0)
                marker.attrs["format"] = FORMAT
                marker.attrs["chunk_rows"] = self.rows
                marker.attrs["settings"] = settings
            return
        zarr = _need("zarr")
        group = zarr.open_group(self.location.container, mode="a")
        for field, (dtype, tail) in self.fields.items():
            fill = np.nan if dtype.kind == "f" else -1
            arr = group.create_array(self.name(field), shape=(self.spectra,) + tail, dtype=dtype,
                                     chunks=(max(1, min(self.rows, self.spectra or 1)),) + tail,
                                     fill_value=fill, overwrite=True)
            _describe(arr.attrs, field, bin_energies)
        marker = group.create_array(done, shape=(self.chunks,), dtype=np.uint8, chunks=(1,),
                                    fill_value=0, overwrite=True)
        marker.attrs.update({"format": FORMAT, "chunk_rows": self.rows, "settings": settings})

    def done(self) -> np.ndarray:
        """One bool per chunk: its results are all in the store."""
        if self.location.kind == "hdf5":
            h5py = _need("h5py")
            with h5py.File(self.location.container, "r") as f:
                return f[self.name("done")][()].astype(bool)
        zarr = _need("zarr")
        return zarr.open_group(self.location.container, mode="r")[self.name("done")][()].astype(bool)

    # -- writing one chunk

    def write(self, chunk: int, first: int, parts: dict) -> None:
        """The fields of chunk `chunk` (spectra first, first + rows), then its marker."""
        rows = len(parts["estimate"])
        values = {}
        for field in self.fields:
            a = parts[field]
            if field == "stopped_by":
                a = _reason_codes(a)
            values[self.name(field)] = np.asarray(a, dtype=self.fields[field][0])
        region = slice(first, first + rows)
        if self.location.kind == "hdf5":
            h5py = _need("h5py")
            with _exclusive(self.location.container):
                # HDF5's own lock would refuse a second process outright; ours waits.
                with h5py.File(self.location.container, "r+", locking=False) as f:
                    for name, a in values.items():
                        f[name][region] = a
                    f.flush()
                    f[self.name("done")][chunk] = 1
            return
        zarr = _need("zarr")
        group = zarr.open_group(self.location.container, mode="r+")
        for name, a in values.items():
            group[name][region] = a
        group[self.name("done")][chunk] = 1

    def read(self, field: str) -> np.ndarray:
        """A whole field (for tests and small collections)."""
        if self.location.kind == "hdf5":
            h5py = _need("h5py")
            with h5py.File(self.location.container, "r") as f:
                return f[self.name(field)][()]
        zarr = _need("zarr")
        return zarr.open_group(self.location.container, mode="r")[self.name(field)][()]


def _reason_codes(stopped_by) -> np.ndarray:
    from tessik.options import REASONS

    a = np.asarray(stopped_by).astype(str)
    codes = np.full(a.shape, -1, dtype=np.int8)
    for code, reason in enumerate(REASONS):
        codes[a == reason] = code
    return codes


def _describe(attrs, field: str, bin_energies) -> None:
    if field == "stopped_by":
        attrs["codes"] = "0 iterations, 1 tolerance, 2 deviance"
    if field in ("estimate", "std") and bin_energies is not None:
        attrs["bin_energies"] = np.asarray(bin_energies, dtype=np.float64).tolist()


def _output_location(text: str, source: Location) -> Location:
    """An output named by the user: a file or directory, with an optional :/path."""
    container, path = text, source.path
    cut = text.rfind(":/")
    if cut > 0:
        container, path = text[:cut], text[cut + 1:]
    where = Path(container)
    if where.is_dir() or container.rstrip("/").endswith(".zarr"):
        kind = "zarr"
    elif where.suffix.lower() in HDF5_SUFFIXES or (where.is_file() and _is_hdf5_file(where)):
        kind = "hdf5"
    elif where.exists():
        raise ValueError(f"{container}: exists and is neither an HDF5 file nor a Zarr directory")
    else:
        kind = source.kind
    return Location(kind, container, path)


def _same_container(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def _differences(old: str, new: str) -> str:
    try:
        a, b = json.loads(old), json.loads(new)
    except ValueError:
        return "not written by tessik"
    flat_a = {**{k: v for k, v in a.items() if k != "options"}, **a.get("options", {})}
    flat_b = {**{k: v for k, v in b.items() if k != "options"}, **b.get("options", {})}
    names = sorted(k for k in set(flat_a) | set(flat_b) if flat_a.get(k) != flat_b.get(k))
    return "differ in " + ", ".join(names) if names else "differ"
