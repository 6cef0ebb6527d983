"""Where collections and results are: `Location`, parsed from what the user wrote, and the names of outputs.

A location is an HDF5 file and a dataset's path in it (`FILE.h5:/path`), a Zarr store (its directory,
or `DIR:/path` for an array inside a Zarr group), or a directory of spectrum files.  An output's
location is made from the name alone, and checked against what is there already.
"""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path

HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"

HDF5_SUFFIXES = (".h5", ".hdf5", ".hdf", ".he5", ".nxs")

ZARR_METADATA = ("zarr.json", ".zgroup", ".zarray")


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


def is_hdf5_file(path: Path) -> bool:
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
        if is_hdf5_file(where):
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


def output_name(target, source: Location) -> tuple[str, str, str | None]:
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


def output_location(named: tuple, source: Location) -> Location:
    """The output of `output_name`, with the kind of what is there already, which must be what the name says.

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
        if not is_hdf5_file(where):
            raise ValueError(f"{container}: exists and is not an HDF5 file (no HDF5 signature): expected an "
                             "HDF5 file written by tessik-survey, a Zarr store or a new name")
        kind = "hdf5"
    elif kind is None:
        kind = ("zarr" if container.rstrip("/").endswith(".zarr") else
                "hdf5" if named_hdf5 else
                # a directory of spectrum files gets its results in one HDF5 file
                "hdf5" if source.kind == "directory" else source.kind)
    return Location(kind, container, path)


def same_container(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)
