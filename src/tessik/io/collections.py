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

import contextlib
import dataclasses
import errno
import json
import os
import re
import socket
import stat
import struct
import time
import uuid
from pathlib import Path

import numpy as np

from tessik._extras import install_hint

__all__ = ["Location", "Collection", "ResultStore", "open_collection", "parse_location",
           "default_output", "ENERGY_NAMES", "LIVE_TIME_NAMES"]

ENERGY_NAMES = ("channel_energies", "energies", "energy")
# Live times in seconds: one for every spectrum, or one per spectrum.
LIVE_TIME_NAMES = ("live_times", "live_time", "livetime")
HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
HDF5_SUFFIXES = (".h5", ".hdf5", ".hdf", ".he5", ".nxs")
FORMAT = "tessik-results-1"
ZARR_METADATA = ("zarr.json", ".zgroup", ".zarray")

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
            f"reading and writing collections needs {module}: {install_hint('dask')}"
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
    if source.kind == "directory":      # of spectrum files: the results go to HDF5 beside it
        return Location("hdf5", str(base.with_name(base.name + ".unfolded.h5")), "")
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
    from tessik.io import directory     # a directory of spectrum files, one spectrum each
    if not isinstance(text, Location) and directory.is_spectrum_directory(text):
        return directory.open_directory(text)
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
            siblings = {name: parent[name][()] for name in ENERGY_NAMES + LIVE_TIME_NAMES
                        if name in parent and isinstance(parent[name], h5py.Dataset)
                        and parent[name].ndim <= 1 and parent[name].name != node.name}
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


# ------------------------------------------------------------------ writing
#
# One run owns an output from `ResultStore.prepare` to `ResultStore.release`.
# The lock file `.NAME.tessik-lock` beside the output (kept, never removed,
# so that no two runs can ever lock two different files of one name) holds
# two locks, both open-file-description locks on one byte each: byte 1 is
# the run lock, taken without waiting by the run's own process and held for
# the run, so that a second run on the same output (a resume or an
# --overwrite alike) is refused while the first lives; byte 0 is the write
# lock, taken briefly by every write of a chunk (in whichever thread or
# worker process; shared among the writes to a Zarr store, whose chunks are
# files of their own, exclusive for HDF5), and alone by the creation of the
# arrays, a resume's claim and a run's end.
# Under the write lock a write checks the run id that the owner stamped into
# the output, so that a task of an earlier run still running somewhere (a
# cancelled future on a cluster, a thread of a run whose main process died)
# can never write into the output of the run that took over: the result is
# never a mixture.
#
# Durability: a chunk's marker is set only after its data were written,
# flushed to the file, fsync'ed, and read back equal bit for bit from a fresh
# open of the file (not from the library's cache).  The read-back catches a
# library that lost a write without raising (HDF5 reports some failures of
# its chunk cache only on close); the fsync makes "done" survive a crash of
# the machine, not only of the process.  The marker itself is not fsync'ed:
# it is written after the data are on the disk, so it cannot get there
# first, and a marker lost with the machine only makes a rerun redo its
# chunk.  A write error ends the run with a one-line WriteError; the chunk
# stays unmarked, so a rerun redoes it.
#
# HDF5 datasets are allocated at creation (H5D_ALLOC_TIME_EARLY, their fill
# written), so that a disk too small for the results fails at once, before
# any unfolding, and a chunk's write only overwrites bytes already in place:
# it changes no HDF5 metadata, so a process killed in the middle of one
# leaves a file that opens, with that chunk unmarked.  Zarr writes each chunk
# as a file of its own through a temporary name and a rename, so a killed
# write leaves the old chunk or the new one, never half of one.

class WriteError(OSError):
    """A chunk or the output could not be written; the message is one line that names the file."""

    def __init__(self, message: str, code: int | None = None):
        super().__init__(message)
        self.errno = code

    def __str__(self) -> str:
        return self.args[0]


class OutputInUse(WriteError):
    """Another live run owns the output."""


def _reason(exc: BaseException) -> tuple[str, int | None]:
    """What went wrong, in a few words, from an OSError or a library's error text."""
    code = getattr(exc, "errno", None)
    text = " ".join(str(exc).split())
    if code is None:
        match = re.search(r"errno = (\d+)", text)
        code = int(match.group(1)) if match else None
    if code:
        return os.strerror(code), code
    return (text[:200] or type(exc).__name__), None


def _lock_path(container: str) -> Path:
    # Beside what the name resolves to: two names of one output (a symbolic
    # link and its target) share one lock.
    where = Path(os.path.realpath(container))
    return where.with_name(f".{where.name}.tessik-lock")


# What a lock file holds: nothing, or the owner line that _owner_text writes.
_OWNER_LINE = re.compile(rb"(pid \d+ on [^\n]*\n?)?")


def _open_lock_file(path: Path) -> int:
    """A descriptor of the lock file `path`, created if need be; WriteError where `path` is no lock file.

    The lock file is opened without following a symbolic link and only
    where it is a regular file of one name that holds nothing or an owner
    line: a link planted under the lock's name (pointing at any file of the
    user's, or at nothing) or a file that holds anything else is refused,
    never written, truncated or created through.
    """
    refused = (f"{path}: the lock file of this output is {{what}}, not a lock file tessik made; it is not "
               "written through: remove it (after checking what it is), or choose another output")
    flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOCTTY | getattr(os, "O_NOFOLLOW", 0)
    try:
        # O_NONBLOCK: a FIFO planted under the name must not hang the open; it is refused below.
        fd = os.open(path, flags | os.O_NONBLOCK, 0o666)
    except OSError as exc:
        if exc.errno == errno.ELOOP or os.path.islink(path):
            target = os.readlink(path) if os.path.islink(path) else "?"
            raise WriteError(refused.format(what=f"a symbolic link (to {target})"), errno.ELOOP) from None
        raise
    try:
        info = os.fstat(fd)
        what = None
        if not stat.S_ISREG(info.st_mode):
            what = ("a directory" if stat.S_ISDIR(info.st_mode) else "a FIFO" if stat.S_ISFIFO(info.st_mode)
                    else "a device or socket")
        elif info.st_nlink != 1:
            what = f"a file of {info.st_nlink} names (a hard link)"
        elif info.st_size > 4096 or not _OWNER_LINE.fullmatch(os.pread(fd, 4097, 0)):
            what = f"a file of {info.st_size} bytes that holds other data"
        if what is not None:
            raise WriteError(refused.format(what=what), errno.EEXIST)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


class _Lock:
    """One of the two locks of an output's lock file (see above), held by one open file description."""

    RUN, WRITE = 1, 0

    def __init__(self, container: str, byte: int):
        self.path = _lock_path(container)
        self.byte = byte
        self.fd = None

    def acquire(self, *, wait: bool, shared: bool = False) -> bool:
        import fcntl

        if hasattr(fcntl, "F_OFD_SETLK"):
            fd = _open_lock_file(self.path)
            # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for an OFD lock), padding.
            request = struct.pack("@hhqqi4x", fcntl.F_RDLCK if shared else fcntl.F_WRLCK, os.SEEK_SET,
                                  self.byte, 1, 0)
            command = fcntl.F_OFD_SETLKW if wait else fcntl.F_OFD_SETLK
        else:   # no OFD locks (not Linux): a file per lock and flock, which also binds a description
            fd = _open_lock_file(Path(f"{self.path}.{self.byte}"))
            request, command = None, None
        try:
            if request is None:
                fcntl.flock(fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | (0 if wait else fcntl.LOCK_NB))
            else:
                fcntl.fcntl(fd, command, request)
        except OSError as exc:
            os.close(fd)
            if exc.errno in (errno.EAGAIN, errno.EACCES) and not wait:
                return False
            raise
        self.fd = fd
        return True

    def release(self) -> None:
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)        # closing the description releases its lock

    @contextlib.contextmanager
    def held(self, shared: bool = False):
        self.acquire(wait=True, shared=shared)
        try:
            yield
        finally:
            self.release()


def _take_run(container: str, run_id: str, overwrite: bool) -> "_Lock":
    """The run lock of the output `container`, taken without waiting; OutputInUse while another run holds it."""
    lock = _Lock(container, _Lock.RUN)
    try:
        Path(container).parent.mkdir(parents=True, exist_ok=True)
        taken = lock.acquire(wait=False)
    except WriteError:
        raise
    except OSError as exc:
        raise WriteError(f"{container}: cannot lock the output ({lock.path}: {_reason(exc)[0]})",
                         exc.errno) from None
    if not taken:
        try:
            owner = Path(lock.path).read_text().strip() or "unknown"
        except OSError:
            owner = "unknown"
        doing = "overwrite" if overwrite else "write"
        raise OutputInUse(f"{container}: another run is writing it ({owner}); cannot {doing} it before that "
                          "run ends: wait for it, or choose another output", errno.EBUSY)
    with contextlib.suppress(OSError):
        os.ftruncate(lock.fd, 0)
        os.pwrite(lock.fd, _owner_text(run_id).encode(), 0)
    return lock


def _owner_text(run_id: str) -> str:
    return (f"pid {os.getpid()} on {socket.gethostname()}, run {run_id[:12]}, since "
            f"{time.strftime('%Y-%m-%d %H:%M:%S')}\n")


def _fsync(path, *, directory: bool = False, data_only: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if directory else 0))
    try:
        (os.fdatasync if data_only and hasattr(os, "fdatasync") else os.fsync)(fd)
    finally:
        os.close(fd)


def _settings_in(group, done: str, names) -> str | None:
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


class _HDF5:
    """Results in one HDF5 file (h5py), datasets allocated when created, opened once per step."""

    kind = "hdf5"
    # One file that HDF5 cannot write from two processes at once: one writer at a time.
    concurrent_writes = False

    def __init__(self, container: str):
        self.container = container

    def _open(self, mode: str):
        h5py = _need("h5py")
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
            raise ValueError(f"{self.container}: an HDF5 file that cannot be opened ({_reason(exc)[0]}): "
                             "expected results of tessik-survey; give --overwrite to write it anew") from None
        with f:
            return _settings_in(f, done, names)

    def create(self, done: str, arrays: dict, marker_attrs: dict, settings: str) -> None:
        h5py = _need("h5py")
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
            _fsync(self.container)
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
        _fsync(self.container, data_only=True)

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


class _Zarr:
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
        return _need("zarr").open_group(self.container, mode=mode)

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
        return _settings_in(group, done, names)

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
            _fsync(path)
            while path != root:
                path = path.parent
                _fsync(path, directory=True)

    def get(self, names, region: slice) -> dict:
        # Zarr keeps no chunk in memory: every read decodes the file anew.
        return {name: self._array(name)[region] for name in names}

    def mark(self, done: str, chunk: int) -> None:
        self._array(done)[chunk] = 1

    def read(self, name: str) -> np.ndarray:
        return self._group("r")[name][()]


_BACKENDS = {"hdf5": _HDF5, "zarr": _Zarr}


class ResultStore:
    """The results of one run in an HDF5 file or a Zarr store: one array per field, a marker per chunk.

    Picklable (only names and the run id travel): every `write` opens the
    container itself, in whichever process it runs.  The arrays are
    `<input name>_estimate`, `_std`, `_passes`, `_stopped_by` (0 iterations,
    1 tolerance, 2 deviance) and `_done` (1 per chunk written and read back),
    beside where the input's name would be.  The store made by `prepare`
    holds the output's run lock until `release` (or the end of a `with`).
    """

    def __init__(self, location: Location, spectra: int, rows: int, fields: dict, run_id: str = ""):
        self.location = location
        self.spectra = spectra
        self.rows = rows
        self.fields = {name: (np.dtype(dtype), tuple(tail)) for name, (dtype, tail) in fields.items()}
        base = location.path.strip("/")
        self.prefix = f"{base}_" if base else ""
        self.chunks = -(-spectra // rows) if spectra else 0
        self.run_id = run_id
        self.backend = _BACKENDS[location.kind](location.container)
        self._run_lock = None
        self._ended = False

    def name(self, field: str) -> str:
        return f"{self.prefix}{field}"

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_run_lock"] = None       # the lock stays with the run's own process
        state["_ended"] = False
        return state

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    def release(self) -> None:
        """Give up the output: no task of this run writes into it any more, another run may take it."""
        self._ended = True
        if self._run_lock is not None:
            lock, self._run_lock = self._run_lock, None
            try:
                # Tasks of this run still running (the rest of a run that failed
                # or was interrupted, on threads here or on a cluster's workers)
                # find no owner and write nothing: their chunks stay unmarked.
                # Whatever the output's state (never made, damaged, a full disk),
                # the run lock is given up.
                with self._write_lock(), contextlib.suppress(Exception):
                    self.backend.disown(self.name("done"), self.run_id)
            finally:
                lock.release()

    # -- creating or reopening

    @classmethod
    def prepare(cls, location, source: Location, spectra: int, rows: int, fields: dict,
                settings: str, *, bin_energies=None, overwrite: bool = False):
        """The store for a run, owned by this run, and which of its chunks are already done.

        An existing output of the same settings is resumed; one of other
        settings (or not written by tessik) is refused unless `overwrite`;
        one that another live run owns is refused in any case.
        """
        named = _output_name(location if isinstance(location, Location) else os.fspath(location), source)
        if _same_container(named[0], source.container):
            raise ValueError(f"{named[0]}: is the input; the results go to another file")
        run_id = uuid.uuid4().hex
        # The run lock first, then a look at what is there: a run started at
        # the same moment may be making the output, and is met by its lock.
        lock = _take_run(named[0], run_id, overwrite)
        try:
            store = cls(_output_location(named, source), spectra, rows, fields, run_id)
        except BaseException:
            lock.release()
            raise
        store._run_lock = lock
        try:
            with store._write_lock():
                try:
                    existing = store.backend.settings(store.name("done"), [store.name(x) for x in store.fields])
                except ValueError:
                    if not overwrite:
                        raise
                    existing = ""       # damaged beyond reading: written anew
                if existing is not None and not overwrite:
                    if existing != settings:
                        raise ValueError(
                            f"{location}: holds results of other settings ({_differences(existing, settings)}); "
                            "choose another output or overwrite it"
                        )
                    store.backend.claim(store.name("done"), store.run_id)
                    return store, store.backend.done(store.name("done"))
                store._create(settings, bin_energies)
        except BaseException:
            store.release()
            raise
        return store, np.zeros(store.chunks, dtype=bool)

    def _write_lock(self, shared: bool = False):
        return _Lock(self.location.container, _Lock.WRITE).held(shared)

    def _create(self, settings: str, bin_energies) -> None:
        arrays = {}
        for field, (dtype, tail) in self.fields.items():
            described = {}
            _describe(described, field, bin_energies)
            chunk_shape = (max(1, min(self.rows, self.spectra or 1)),) + tail
            arrays[self.name(field)] = (dtype, (self.spectra,) + tail, chunk_shape,
                                        np.nan if dtype.kind == "f" else -1, described)
        marker = {"format": FORMAT, "chunk_rows": self.rows, "run": self.run_id, "chunks": self.chunks}
        try:
            self.backend.create(self.name("done"), arrays, marker, settings)
        except Exception as exc:        # h5py and Zarr raise their own kinds besides OSError
            if isinstance(exc, WriteError):
                raise
            reason, code = _reason(exc)
            need = sum(np.dtype(d).itemsize * int(np.prod(shape)) for d, shape, *_ in arrays.values())
            raise WriteError(f"{self.location.container}: cannot create the results ({need / 1e6:.3g} MB): "
                             f"{reason}", code) from None

    def done(self) -> np.ndarray:
        """One bool per chunk: its results are all in the store, read back."""
        return self.backend.done(self.name("done"))

    # -- writing one chunk

    def write(self, chunk: int, first: int, parts: dict) -> None:
        """The fields of chunk `chunk` (spectra first, first + rows), read back, then its marker."""
        rows = len(parts["estimate"])
        values = {}
        for field in self.fields:
            a = parts[field]
            if field == "stopped_by":
                a = _reason_codes(a)
            values[self.name(field)] = np.ascontiguousarray(a, dtype=self.fields[field][0])
        region = slice(first, first + rows)
        where = f"chunk {chunk} (spectra {first}..{first + rows - 1})"
        self.check_running(chunk, first, rows)
        shared = self.backend.concurrent_writes
        with self._write_lock(shared):
            self.check_running(chunk, first, rows)
            self._check_owner(where)
            self._step(f"write {where}", self.backend.put, values, region, chunk)
        # The fsync, the slow step, runs outside the lock: a run that takes the
        # output over meanwhile is seen by the second check, and a takeover
        # remakes or claims the arrays only after this write's data went in.
        self._step(f"write {where}", self.backend.sync, list(values), chunk)
        with self._write_lock(shared):
            self.check_running(chunk, first, rows)
            self._check_owner(where)
            back = self._step(f"read back {where}", self.backend.get, list(values), region)
            for name, a in values.items():
                b = np.ascontiguousarray(back[name])
                if b.dtype != a.dtype or b.shape != a.shape or not np.array_equal(
                        a.reshape(-1).view(np.uint8), b.reshape(-1).view(np.uint8)):
                    raise WriteError(f"{self.location.container}: {where}: {name} read back differs from what "
                                     "was written (a lost write); the chunk is not marked done")
            # Not fsync'ed: a marker lost with the machine only makes a rerun
            # redo its chunk, and it cannot reach the disk before the data did.
            self._step(f"mark {where} done", self.backend.mark, self.name("done"), chunk)

    def check_running(self, chunk: int, first: int, rows: int) -> None:
        """WriteError unless this store's run goes on (in the run's own process; elsewhere the owner check tells).

        Checked again under the write lock, before the output is opened: the
        tasks of a run that failed go on in the threads of its process after
        the run has returned, and once `release` has taken and left the lock
        none of them opens the output again.  An HDF5 file opened there without
        HDF5's lock (as the stores open it) would make the caller's next open
        of the output, with the lock, fail ("file locking flag values don't
        match").
        """
        if self._ended:
            raise WriteError(f"{self.location.container}: chunk {chunk} (spectra {first}..{first + rows - 1}) "
                             "not written: its run has ended")

    def _check_owner(self, where: str) -> None:
        try:
            owner = self.backend.run_id(self.name("done"))
        except Exception as exc:
            raise WriteError(f"{self.location.container}: cannot write {where}: the output cannot be "
                             f"read ({_reason(exc)[0]})") from None
        if owner != self.run_id:
            taken = (f"another run (run {owner[:12]}) took the output over from this one" if owner else
                     "this run has ended")
            raise WriteError(f"{self.location.container}: {where} not written: {taken} (run {self.run_id[:12]})")

    def _step(self, doing: str, step, *args):
        try:
            return step(*args)
        except Exception as exc:        # OSError from the file system, h5py's and Zarr's own kinds
            reason, code = _reason(exc)
            raise WriteError(f"{self.location.container}: cannot {doing}: {reason}; the chunks marked done "
                             "are kept, and running it again resumes after them", code) from None

    def read(self, field: str) -> np.ndarray:
        """A whole field (for tests and small collections)."""
        return self.backend.read(self.name(field))


def _reason_codes(stopped_by) -> np.ndarray:
    from tessik.options import REASONS

    a = np.asarray(stopped_by).astype(str)
    codes = np.full(a.shape, -1, dtype=np.int8)
    for code, reason in enumerate(REASONS):
        codes[a == reason] = code
    return codes


def _describe(attrs, field: str, bin_energies) -> None:
    if field == "stopped_by":
        from tessik.options import REASONS

        attrs["codes"] = ", ".join(f"{code} {reason}" for code, reason in enumerate(REASONS))
    if field in ("estimate", "std") and bin_energies is not None:
        attrs["bin_energies"] = np.asarray(bin_energies, dtype=np.float64).tolist()


def _output_name(target, source: Location) -> tuple[str, str, str | None]:
    """The container, the path in it and the kind (None: not said) of the output the user named.

    From the name alone (a file or directory, an optional :/path, or a
    Location), nothing inside the output read: a symbolic link whose target
    does not exist is followed where its directory exists (the link stays a
    link, as for the files tessik-unfold writes).
    """
    if isinstance(target, Location):
        container, path, kind = target.container, target.path, target.kind
    else:
        text = os.fspath(target)
        container, path, kind = text, source.path, None
        cut = text.rfind(":/")
        if cut > 0:
            container, path = text[:cut], text[cut + 1:]
    where = Path(container)
    if where.is_symlink() and not where.exists():
        real = Path(os.path.realpath(where))
        if not real.parent.is_dir():
            raise ValueError(f"{container}: a symbolic link to {os.readlink(where)}, whose directory "
                             f"{real.parent} does not exist: expected an existing output, a new name, "
                             "or a link into an existing directory")
        container = str(real)
    return container, path, kind


def _output_location(named: tuple, source: Location) -> Location:
    """The output of `_output_name`, with the kind of what is there already, which must be what the name says.

    A directory is a Zarr store or empty, a file is an HDF5 file.  Looked
    at only by the run that holds the output's run lock: what another run is
    making (a file without its superblock yet, a store without its metadata
    yet) is never judged by its first bytes.
    """
    container, path, kind = named
    where = Path(container)
    named_hdf5 = where.suffix.lower() in HDF5_SUFFIXES
    if where.is_dir():
        is_store = any((where / name).exists() for name in ZARR_METADATA)
        if named_hdf5:
            raise ValueError(f"{container}: a directory, but the name says an HDF5 file ({where.suffix}): "
                             "expected an HDF5 file or a new name (a Zarr store is a directory named .zarr)")
        if not is_store and any(where.iterdir()):
            raise ValueError(f"{container}: a directory that is not a Zarr store (it holds no zarr.json): "
                             "expected a Zarr store, an empty directory or a new name")
        kind = "zarr"
    elif where.exists():
        if not where.is_file():
            raise ValueError(f"{container}: neither a regular file nor a directory: expected an HDF5 file, "
                             "a Zarr store or a new name")
        if not _is_hdf5_file(where):
            raise ValueError(f"{container}: exists and is not an HDF5 file (no HDF5 signature): expected an "
                             "HDF5 file written by tessik-survey, a Zarr store or a new name")
        kind = "hdf5"
    elif kind is None:
        kind = ("zarr" if container.rstrip("/").endswith(".zarr") else
                "hdf5" if named_hdf5 else
                # a directory of spectrum files gets its results in one HDF5 file
                "hdf5" if source.kind == "directory" else source.kind)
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
