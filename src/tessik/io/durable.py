"""Locks and durable writes of the result stores: the run lock and the write lock of an output, fsync.

One run owns an output from `ResultStore.prepare` to `ResultStore.release`.
The lock file `.NAME.tessik-lock` beside the output (kept, never removed,
so that no two runs can ever lock two different files of one name) holds
two locks, both open-file-description locks on one byte each: byte 1 is
the run lock, taken without waiting by the run's own process and held for
the run, so that a second run on the same output (a resume or an
--overwrite alike) is refused while the first lives; byte 0 is the write
lock, taken briefly by every write of a chunk (in whichever thread or
worker process; shared among the writes to a Zarr store, whose chunks are
files of their own, exclusive for HDF5), and alone by the creation of the
arrays, a resume's claim and a run's end.
Under the write lock a write checks the run id that the owner stamped into
the output, so that a task of an earlier run still running somewhere (a
cancelled future on a cluster, a thread of a run whose main process died)
can never write into the output of the run that took over: the result is
never a mixture.

Durability: a chunk's marker is set only after its data were written,
flushed to the file, fsync'ed, and read back equal bit for bit from a fresh
open of the file (not from the library's cache).  The read-back catches a
library that lost a write without raising (HDF5 reports some failures of
its chunk cache only on close); the fsync makes "done" survive a crash of
the machine, not only of the process.  The marker itself is not fsync'ed:
it is written after the data are on the disk, so it cannot get there
first, and a marker lost with the machine only makes a rerun redo its
chunk.  A write error ends the run with a one-line WriteError; the chunk
stays unmarked, so a rerun redoes it.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import socket
import stat
import struct
import time
from pathlib import Path


class WriteError(OSError):
    """A chunk or the output could not be written; the message is one line that names the file."""

    def __init__(self, message: str, code: int | None = None):
        super().__init__(message)
        self.errno = code

    def __str__(self) -> str:
        return self.args[0]


class OutputInUse(WriteError):
    """Another live run owns the output."""


def failure_reason(exc: BaseException) -> tuple[str, int | None]:
    """What went wrong, in a few words, from an OSError or a library's error text."""
    code = getattr(exc, "errno", None)
    text = " ".join(str(exc).split())
    if code is None:
        match = re.search(r"errno = (\d+)", text)
        code = int(match.group(1)) if match else None
    if code:
        return os.strerror(code), code
    return (text[:200] or type(exc).__name__), None


def lock_path(container: str) -> Path:
    # Beside what the name resolves to: two names of one output (a symbolic
    # link and its target) share one lock.
    where = Path(os.path.realpath(container))
    return where.with_name(f".{where.name}.tessik-lock")

# What a lock file holds: nothing, or the owner line that owner_text writes.
_OWNER_LINE = re.compile(rb"(pid \d+ on [^\n]*\n?)?")


def open_lock_file(path: Path) -> int:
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


class Lock:
    """One of the two locks of an output's lock file (see the module's documentation), held by one open file description."""

    RUN, WRITE = 1, 0

    def __init__(self, container: str, byte: int):
        self.path = lock_path(container)
        self.byte = byte
        self.fd = None

    def acquire(self, *, wait: bool, shared: bool = False) -> bool:
        import fcntl

        if hasattr(fcntl, "F_OFD_SETLK"):
            fd = open_lock_file(self.path)
            # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for an OFD lock), padding.
            request = struct.pack("@hhqqi4x", fcntl.F_RDLCK if shared else fcntl.F_WRLCK, os.SEEK_SET,
                                  self.byte, 1, 0)
            command = fcntl.F_OFD_SETLKW if wait else fcntl.F_OFD_SETLK
        else:   # no OFD locks (not Linux): a file per lock and flock, which also binds a description
            fd = open_lock_file(Path(f"{self.path}.{self.byte}"))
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


def take_run(container: str, run_id: str, overwrite: bool) -> "Lock":
    """The run lock of the output `container`, taken without waiting; OutputInUse while another run holds it."""
    lock = Lock(container, Lock.RUN)
    try:
        Path(container).parent.mkdir(parents=True, exist_ok=True)
        taken = lock.acquire(wait=False)
    except WriteError:
        raise
    except OSError as exc:
        raise WriteError(f"{container}: cannot lock the output ({lock.path}: {failure_reason(exc)[0]})",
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
        os.pwrite(lock.fd, owner_text(run_id).encode(), 0)
    return lock


def owner_text(run_id: str) -> str:
    return (f"pid {os.getpid()} on {socket.gethostname()}, run {run_id[:12]}, since "
            f"{time.strftime('%Y-%m-%d %H:%M:%S')}\n")


def fsync(path, *, directory: bool = False, data_only: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if directory else 0))
    try:
        (os.fdatasync if data_only and hasattr(os, "fdatasync") else os.fsync)(fd)
    finally:
        os.close(fd)
