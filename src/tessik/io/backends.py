"""The two backends of `ResultStore`: an HDF5 file (h5py) and a Zarr store, each a few small steps.

HDF5 datasets are allocated at creation (H5D_ALLOC_TIME_EARLY, their fill
written), so that a disk too small for the results fails at once, before
any unfolding, and a chunk's write only overwrites bytes already in place:
it changes no HDF5 metadata, so a process killed in the middle of one
leaves a file that opens, with that chunk unmarked.  Zarr writes each chunk
as a file of its own through a temporary name and a rename, so a killed
write leaves the old chunk or the new one, never half of one.
"""

from __future__ import annotations

import contextlib
import json
import os
from pathlib import Path

import numpy as np

from tessik.extras import install_hint
from tessik.io.durable import failure_reason, fsync


def need(module: str):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(
            f"reading and writing collections needs {module}: {install_hint('dask')}"
        ) from None


def settings_in(group, done: str, names) -> str | None:
    """The settings of the results in an open HDF5 file or Zarr group: None (none), "" (not tessik's) or JSON.

    A marker still in state "creating" is a create cut short: nothing there
    holds results yet.
    """
    if done not in group:
        return None if not any(name in group for name in names) else ""
    attrs = group[done].attrs
    if attrs.get("state") == "creating":
        return None
    return str(attrs.get("settings", ""))


class HDF5Backend:
    """Results in one HDF5 file (h5py), datasets allocated when created, opened once per step."""

    kind = "hdf5"
    # One file that HDF5 cannot write from two processes at once: one writer at a time.
    concurrent_writes = False

    def __init__(self, container: str):
        self.container = container

    def _open(self, mode: str):
        h5py = need("h5py")
        # HDF5's own file lock would refuse a reader or a second writer outright
        # ("unable to lock file", errno 11); the output's lock file does that job.
        return h5py.File(self.container, mode, locking=False)

    def settings(self, done: str, names):
        """The settings of the results there: None (none), "" (not tessik's) or their JSON."""
        if not os.path.exists(self.container):
            return None
        try:
            f = self._open("r")
        except OSError as exc:
            raise ValueError(f"{self.container}: an HDF5 file that cannot be opened ({failure_reason(exc)[0]}): "
                             "expected results of tessik-survey; give --overwrite to write it anew") from None
        with f:
            return settings_in(f, done, names)

    def create(self, done: str, arrays: dict, marker_attrs: dict, settings: str) -> None:
        h5py = need("h5py")
        Path(self.container).parent.mkdir(parents=True, exist_ok=True)
        fresh = not os.path.exists(self.container)
        mode = "w" if fresh or self._only_ours([done, *arrays]) else "a"
        try:
            with self._open(mode) as f:
                # The old markers go first: a create cut short leaves no marker over new, empty data.
                for name in [done, *arrays]:
                    if name in f:
                        del f[name]
                marker = f.create_dataset(done, data=np.zeros(marker_attrs["chunks"], np.uint8))
                marker.attrs.update({k: v for k, v in marker_attrs.items() if k != "chunks"})
                marker.attrs["state"] = "creating"
                for name, (dtype, shape, chunks, fill, attrs) in arrays.items():
                    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
                    dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
                    ds = f.create_dataset(name, shape=shape, dtype=dtype, chunks=chunks if shape[0] else None,
                                          fillvalue=fill, fill_time="ifset", dcpl=dcpl)
                    ds.attrs.update(attrs)
                marker.attrs["settings"] = settings
                del marker.attrs["state"]
                f.flush()
            fsync(self.container)
        except BaseException:
            if fresh:
                with contextlib.suppress(OSError):
                    os.unlink(self.container)
            raise

    def _only_ours(self, names) -> bool:
        """Whether the file holds nothing but these datasets (then it is made anew, its space reclaimed)."""
        try:
            with self._open("r") as f:
                datasets = []
                f.visititems(lambda name, node: datasets.append("/" + name) if hasattr(node, "shape") else None)
        except OSError:
            return True     # damaged beyond opening: nothing in it can be kept
        return set(datasets) <= {"/" + n.lstrip("/") for n in names}

    def claim(self, done: str, run_id: str) -> None:
        with self._open("r+") as f:
            f[done].attrs["run"] = run_id
            f.flush()

    def run_id(self, done: str) -> str:
        with self._open("r") as f:
            return str(f[done].attrs.get("run", ""))

    def disown(self, done: str, run_id: str) -> None:
        if self.run_id(done) == run_id:
            self.claim(done, "")

    def done(self, done: str) -> np.ndarray:
        with self._open("r") as f:
            return f[done][()].astype(bool)

    def put(self, values: dict, region: slice, chunk: int) -> None:
        with self._open("r+") as f:
            for name, a in values.items():
                f[name][region] = a
            f.flush()

    def sync(self, names, chunk: int) -> None:
        # The datasets were allocated when made: the file's size and metadata
        # stay as they are, only the data need to reach the disk.
        fsync(self.container, data_only=True)

    def get(self, names, region: slice) -> dict:
        with self._open("r") as f:
            return {name: f[name][region] for name in names}

    def mark(self, done: str, chunk: int) -> None:
        with self._open("r+") as f:
            f[done][chunk] = 1
            f.flush()

    def read(self, name: str) -> np.ndarray:
        with self._open("r") as f:
            return f[name][()]


class ZarrBackend:
    """Results in a Zarr store (a directory): a file per chunk of every array, a file per marker."""

    kind = "zarr"
    # Every task writes chunk files of its own (the arrays are chunked as the
    # tasks are, a marker per file): the writes of one run share the write
    # lock, which only a create, a claim or a run's end takes alone.
    concurrent_writes = True

    def __init__(self, container: str):
        self.container = container
        self._arrays = {}

    def __getstate__(self):
        return {"container": self.container, "_arrays": {}}

    def _group(self, mode: str):
        return need("zarr").open_group(self.container, mode=mode)

    def _array(self, name: str):
        # The arrays of a run, opened once per process: opening reads their
        # metadata, a third of a small chunk's write.  Only this run's writes
        # use them, each after reading the owner from the file itself.
        array = self._arrays.get(name)
        if array is None:
            array = self._arrays[name] = self._group("r+")[name]
        return array

    def settings(self, done: str, names):
        if not os.path.isdir(self.container) or not os.listdir(self.container):
            return None
        try:
            group = self._group("r")
        except Exception:
            return ""
        return settings_in(group, done, names)

    def create(self, done: str, arrays: dict, marker_attrs: dict, settings: str) -> None:
        group = self._group("a")
        chunks = marker_attrs["chunks"]
        attrs = {k: v for k, v in marker_attrs.items() if k != "chunks"}
        # The marker first, in state "creating": a create cut short holds no marker over other data.
        marker = group.create_array(done, shape=(chunks,), dtype=np.uint8, chunks=(1,), fill_value=0,
                                    overwrite=True, attributes={**attrs, "state": "creating"})
        for name, (dtype, shape, chunk_shape, fill, described) in arrays.items():
            group.create_array(name, shape=shape, dtype=dtype, chunks=chunk_shape, fill_value=fill,
                               overwrite=True, attributes=described)
        marker.attrs.put({**attrs, "settings": settings})

    def claim(self, done: str, run_id: str) -> None:
        self._group("r+")[done].attrs.update({"run": run_id})

    def run_id(self, done: str) -> str:
        # Straight from the marker's metadata document: it is read at every write.
        try:
            document = json.loads(Path(self.container, done, "zarr.json").read_bytes())
        except FileNotFoundError:
            return str(self._group("r")[done].attrs.get("run", ""))
        return str(document.get("attributes", {}).get("run", ""))

    def disown(self, done: str, run_id: str) -> None:
        if self.run_id(done) == run_id:
            self.claim(done, "")

    def done(self, done: str) -> np.ndarray:
        marker = self._group("r")[done]
        try:
            return marker[()].astype(bool)
        except Exception:
            # A marker file that cannot be decoded is a chunk not known to be done.
            flags = np.zeros(marker.shape, dtype=bool)
            for i in range(marker.shape[0]):
                with contextlib.suppress(Exception):
                    flags[i] = bool(marker[i])
            return flags

    def put(self, values: dict, region: slice, chunk: int) -> None:
        for name, a in values.items():
            self._array(name)[region] = a

    def sync(self, names, chunk: int) -> None:
        # A chunk is a new file put in place by a rename, in directories that
        # may be new too (c/<chunk>/ of a 2-D array): the file and every
        # directory entry up to the array's own directory.
        for name in names:
            array = self._array(name)
            root = Path(self.container, array.path)
            path = root / array.metadata.encode_chunk_key((chunk,) + (0,) * (array.ndim - 1))
            if not path.exists():       # a chunk all of fill is not stored at all
                continue
            fsync(path)
            while path != root:
                path = path.parent
                fsync(path, directory=True)

    def get(self, names, region: slice) -> dict:
        # Zarr keeps no chunk in memory: every read decodes the file anew.
        return {name: self._array(name)[region] for name in names}

    def mark(self, done: str, chunk: int) -> None:
        self._array(done)[chunk] = 1

    def read(self, name: str) -> np.ndarray:
        return self._group("r")[name][()]

BACKENDS = {"hdf5": HDF5Backend, "zarr": ZarrBackend}
