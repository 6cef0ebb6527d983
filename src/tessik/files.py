"""Files written whole or not at all: through a temporary name beside the target, then renamed.

The temporary file is created with mode 0666 and the kernel applies the
umask (and a directory's default ACL) as it does for `open`, so the finished
file gets the permissions any new file would.  The umask is never read or
set: `os.umask` can only read it by setting it, for every thread at once.
"""

from __future__ import annotations

import contextlib
import os
import secrets
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

__all__ = ["atomic_write", "create_beside"]

# Names tried before giving up on a directory full of our own temporaries.
_ATTEMPTS = 100


def create_beside(target: str | os.PathLike) -> tuple[int, Path]:
    """A new, empty file beside `target` (a hidden name of its own), open for writing.

    Returns
    -------
    fd : int
        The file's descriptor, for writing; the caller closes it.
    path : Path
        Its name, for `os.replace` onto `target` or for removing it.

    Raises
    ------
    OSError
        When the directory does not take a new file.
    """
    target = Path(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(_ATTEMPTS):
        path = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        try:
            return os.open(path, flags, 0o666), path
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {target}")


@contextlib.contextmanager
def atomic_write(target: str | os.PathLike) -> Iterator[BinaryIO]:
    """A binary stream whose contents replace `target` once the block ends without an error.

    On an error (or Ctrl-C) inside the block, the temporary file is removed
    and `target` is left as it was.  `target` is replaced as a name: a
    symbolic link there is replaced by the file, not followed.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> from tessik.files import atomic_write
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "out.bin"
    >>> with atomic_write(path) as stream:
    ...     _ = stream.write(b"whole")
    >>> path.read_bytes()
    b'whole'
    """
    fd, path = create_beside(target)
    try:
        with os.fdopen(fd, "wb") as stream:
            yield stream
        os.replace(path, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(path)
        raise
