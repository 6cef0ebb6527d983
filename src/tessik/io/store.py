"""`ResultStore`: the results of one run, one array per field and a marker per chunk, on either backend."""

from __future__ import annotations

import contextlib
import json
import os
import uuid

import numpy as np

from tessik.io.backends import BACKENDS
from tessik.io.durable import Lock, WriteError, failure_reason, take_run
from tessik.io.locations import Location, output_location, output_name, same_container
from tessik.options import REASONS

# The fields of an Unfolding (tessik.result.FIELDS) a store keeps, and the dtype
# each is stored as: stopped_by as the code of its reason (REASONS), and
# neither the covariance nor the refolded spectrum, which would dwarf the rest.
STORED_FIELDS = {"estimate": np.dtype(np.float64), "passes": np.dtype(np.int64), "stopped_by": np.dtype(np.int8),
                 "std": np.dtype(np.float64)}

FORMAT = "tessik-results-1"


class ResultStore:
    """The results of one run in an HDF5 file or a Zarr store: one array per field, a marker per chunk.

    Picklable (only names and the run id travel): every `write` opens the
    container itself, in whichever process it runs.  The arrays are
    `<input name>_estimate`, `_std`, `_passes`, `_stopped_by` (the index of the
    reason in tessik.options.REASONS: 0 iterations, 1 tolerance, 2 deviance, 3 discrepancy,
    4 holdout) and `_done` (1 per chunk written and read back),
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
        self.backend = BACKENDS[location.kind](location.container)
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
        named = output_name(location if isinstance(location, Location) else os.fspath(location), source)
        if same_container(named[0], source.container):
            raise ValueError(f"{named[0]}: is the input; the results go to another file")
        run_id = uuid.uuid4().hex
        # The run lock first, then a look at what is there: a run started at
        # the same moment may be making the output, and is met by its lock.
        lock = take_run(named[0], run_id, overwrite)
        try:
            store = cls(output_location(named, source), spectra, rows, fields, run_id)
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
                            f"{location}: holds results of other settings ({differences(existing, settings)}); "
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
        return Lock(self.location.container, Lock.WRITE).held(shared)

    def _create(self, settings: str, bin_energies) -> None:
        arrays = {}
        for field, (dtype, tail) in self.fields.items():
            described = {}
            describe_field(described, field, bin_energies)
            chunk_shape = (max(1, min(self.rows, self.spectra or 1)),) + tail
            arrays[self.name(field)] = (dtype, (self.spectra,) + tail, chunk_shape,
                                        np.nan if dtype.kind == "f" else -1, described)
        marker = {"format": FORMAT, "chunk_rows": self.rows, "run": self.run_id, "chunks": self.chunks}
        try:
            self.backend.create(self.name("done"), arrays, marker, settings)
        except Exception as exc:        # h5py and Zarr raise their own kinds besides OSError
            if isinstance(exc, WriteError):
                raise
            reason, code = failure_reason(exc)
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
                a = reason_codes(a)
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
                             f"read ({failure_reason(exc)[0]})") from None
        if owner != self.run_id:
            taken = (f"another run (run {owner[:12]}) took the output over from this one" if owner else
                     "this run has ended")
            raise WriteError(f"{self.location.container}: {where} not written: {taken} (run {self.run_id[:12]})")

    def _step(self, doing: str, step, *args):
        try:
            return step(*args)
        except Exception as exc:        # OSError from the file system, h5py's and Zarr's own kinds
            reason, code = failure_reason(exc)
            raise WriteError(f"{self.location.container}: cannot {doing}: {reason}; the chunks marked done "
                             "are kept, and running it again resumes after them", code) from None

    def read(self, field: str) -> np.ndarray:
        """A whole field (for tests and small collections)."""
        return self.backend.read(self.name(field))


def reason_codes(stopped_by) -> np.ndarray:
    a = np.asarray(stopped_by).astype(str)
    codes = np.full(a.shape, -1, dtype=np.int8)
    for code, reason in enumerate(REASONS):
        codes[a == reason] = code
    return codes


def describe_field(attrs, field: str, bin_energies) -> None:
    if field == "stopped_by":
            attrs["codes"] = ", ".join(f"{code} {reason}" for code, reason in enumerate(REASONS))
    if field in ("estimate", "std") and bin_energies is not None:
        attrs["bin_energies"] = np.asarray(bin_energies, dtype=np.float64).tolist()


def differences(old: str, new: str) -> str:
    try:
        a, b = json.loads(old), json.loads(new)
    except ValueError:
        return "not written by tessik"
    flat_a = {**{k: v for k, v in a.items() if k != "options"}, **a.get("options", {})}
    flat_b = {**{k: v for k, v in b.items() if k != "options"}, **b.get("options", {})}
    names = sorted(k for k in set(flat_a) | set(flat_b) if flat_a.get(k) != flat_b.get(k))
    return "differ in " + ", ".join(names) if names else "differ"
