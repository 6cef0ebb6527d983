"""A detector response with its energy axes: what `unfold` needs besides the counts."""

from __future__ import annotations

import contextlib
import math
import os
import stat
import tempfile
import zipfile
from pathlib import Path

import numpy as np

from tessik import _engine
from tessik import _validate as v
from tessik.utils.numerics.native import deconvolution

FORMAT_NAME = "tessik.response"
FORMAT_VERSION = 1
_FILE_KEYS = ("format", "version", "offsets", "indices", "values", "bin_energies", "channel_energies")

# 2*sqrt(2 ln 2) in the module's own order (ln 2 doubled, rooted, doubled), so
# that widths computed here are the bits richardson_lucy_cy computes.
_LN2 = math.log(2.0)
_ROOT = math.sqrt(_LN2 + _LN2)
SIGMA_TO_FWHM = _ROOT + _ROOT


class Response:
    """A detector response: n estimate bins x m measured channels.

    Row j (bin j of the estimate, at `bin_energies[j]`) holds the expected
    counts in each measured channel (at `channel_energies[i]`) per unit in
    bin j, stored in compressed sparse rows exactly as `ML_EM_cy` takes them:
    `offsets` int64 (n+1,), `indices` int32 (nnz,), `values` float64 (nnz,).
    Everything is checked once here (CSR structure, channels in range, values
    finite and >= 0, axes finite and strictly ascending), and the arrays are
    kept as read-only copies, so a Response cannot change after it is made.

    `efficiency` is the sum of each row: the probability that a unit in bin j
    is recorded at all, the default sensitivity of `unfold`.
    """

    __slots__ = ("offsets", "indices", "values", "bin_energies", "channel_energies", "n_bins", "n_channels",
                 "efficiency")

    def __init__(self, offsets, indices, values, bin_energies, channel_energies):
        self._adopt(v.integer_array("offsets", offsets, np.int64), v.integer_array("indices", indices, np.int32),
                    v.real_array("values", values), v.real_array("bin_energies", bin_energies),
                    v.real_array("channel_energies", channel_energies))

    def _adopt(self, offsets, indices, values, bin_energies, channel_energies):
        """Check arrays this object may own (fresh, of the exact dtypes) and make them read-only."""
        if offsets.size < 1:
            raise ValueError("offsets: expected n + 1 >= 1 elements, got 0")
        n = offsets.size - 1
        if indices.size != values.size:
            raise ValueError(f"indices and values must have the same length, got {indices.size} and {values.size}")
        if offsets[0] != 0:
            raise ValueError(f"offsets[0] must be 0, got {offsets[0]}")
        steps = np.diff(offsets)
        if np.any(steps < 0):
            j = int(np.flatnonzero(steps < 0)[0])
            raise ValueError(f"offsets must not decrease: row {j} runs from {offsets[j]} to {offsets[j + 1]}")
        if offsets[-1] != values.size:
            raise ValueError(f"offsets[-1] must be the number of entries, {values.size}, got {offsets[-1]}")
        v.length("bin_energies", bin_energies, n, "one per row of the response")
        m = channel_energies.size
        if indices.size and (indices.min() < 0 or indices.max() >= m):
            p = int(np.flatnonzero((indices < 0) | (indices >= m))[0])
            row = int(np.searchsorted(offsets, p, side="right") - 1)
            raise ValueError(f"indices[{p}] (row {row}) names channel {indices[p]}, outside 0 ... {m - 1} "
                             f"(channel_energies has {m} elements)")
        v.finite("values", values)
        v.nonnegative("values", values)
        for name, axis in (("bin_energies", bin_energies), ("channel_energies", channel_energies)):
            v.finite(name, axis)
            v.ascending(name, axis)
        rows = np.repeat(np.arange(n), steps)
        # bincount adds each row's entries left to right.
        efficiency = np.bincount(rows, weights=values, minlength=n).astype(np.float64)
        for name, a in (("offsets", offsets), ("indices", indices), ("values", values),
                        ("bin_energies", bin_energies), ("channel_energies", channel_energies),
                        ("efficiency", efficiency)):
            a.flags.writeable = False
            object.__setattr__(self, name, a)
        object.__setattr__(self, "n_bins", n)
        object.__setattr__(self, "n_channels", m)

    @classmethod
    def _owned(cls, offsets, indices, values, bin_energies, channel_energies):
        self = cls.__new__(cls)
        self._adopt(np.ascontiguousarray(offsets, np.int64), np.ascontiguousarray(indices, np.int32),
                    np.ascontiguousarray(values, np.float64), bin_energies, channel_energies)
        return self

    def __setattr__(self, name, value):
        raise AttributeError(f"Response is immutable: cannot set {name!r}")

    def __reduce__(self):
        # Pickled as its five arrays and checked again when loaded, so that a
        # response (and an Unfolding that holds one) can travel to worker
        # processes, and a pickle from elsewhere meets the same checks.
        return (Response._owned, (self.offsets, self.indices, self.values, self.bin_energies,
                                  self.channel_energies))

    def __repr__(self):
        def span(a):
            return f"{a[0]:g} ... {a[-1]:g}" if a.size else "empty"

        return (f"Response({self.n_bins} bins x {self.n_channels} channels, {self.values.size} entries, "
                f"bins {span(self.bin_energies)}, channels {span(self.channel_energies)})")

    @property
    def nnz(self) -> int:
        """The number of stored entries."""
        return int(self.values.size)

    @property
    def csr(self):
        """(offsets, indices, values), the arguments ML_EM_cy and the engine take."""
        return self.offsets, self.indices, self.values

    # ------------------------------------------------------------ constructors

    @classmethod
    def gaussian(cls, energies, *, k=None, sigma=None, fwhm=None, nsigma=5.0):
        """The n x n response of a Gaussian resolution on the axis `energies`.

        Give exactly one of
        - `k`: FWHM = k*E*sqrt(E) (a scintillator), sigma = ((sqrt(E)*k)*E) / SIGMA_TO_FWHM in
          exactly richardson_lucy_cy's order, so that `unfold` with this response and a
          sensitivity of ones gives richardson_lucy_cy's estimate bit for bit;
        - `fwhm=(a, b, c)`: FWHM = sqrt(a + b*E + c*E**2), the form detectors are calibrated in
          (sigma = sqrt((a + b*E) + (c*E)*E) / SIGMA_TO_FWHM);
        - `sigma`: the standard deviation itself, a number or one per energy.

        Built by `build_gaussian_response`: row i is the Gaussian of bin i sampled at every
        point within +-nsigma*sigma[i] and normalised to one. Bins and channels share the axis.
        """
        axis = v.real_array("energies", energies)
        v.finite("energies", axis)
        v.ascending("energies", axis)
        given = [name for name, value in (("k", k), ("sigma", sigma), ("fwhm", fwhm)) if value is not None]
        if len(given) != 1:
            raise TypeError(f"Response.gaussian: give exactly one of k, sigma, fwhm, got "
                            f"{', '.join(given) if given else 'none'}")
        if k is not None:
            k = v.real("k", k)
            if not (k > 0 and math.isfinite(k)):
                raise ValueError(f"k must be a finite number > 0, got {k}")
            if axis.size and axis[0] <= 0:
                raise ValueError(f"energies must be > 0 for FWHM = k*E*sqrt(E), got energies[0] = {axis[0]}")
            width = ((np.sqrt(axis) * k) * axis) / SIGMA_TO_FWHM
        elif fwhm is not None:
            try:
                a, b, c = (v.real("fwhm", t) for t in fwhm)
            except (TypeError, ValueError):
                raise TypeError(f"fwhm: expected three numbers (a, b, c), got {fwhm!r}") from None
            squared = (a + b * axis) + (c * axis) * axis
            bad = np.flatnonzero(~(squared > 0))
            if bad.size:
                i = int(bad[0])
                raise ValueError(f"fwhm=({a:g}, {b:g}, {c:g}) gives FWHM^2 = {squared[i]:g} <= 0 at "
                                 f"energies[{i}] = {axis[i]:g}")
            width = np.sqrt(squared) / SIGMA_TO_FWHM
        else:
            width = np.array(np.broadcast_to(v.real_array("sigma", sigma, (0, 1)), axis.shape), dtype=np.float64)
            v.length("sigma", width, axis.size, "one per energy")
        bad = np.flatnonzero(~((width > 0) & np.isfinite(width)))
        if bad.size:
            i = int(bad[0])
            raise ValueError(f"the resolution gives sigma = {width[i]} at energies[{i}] = {axis[i]:g}: "
                             "expected a finite width > 0")
        nsigma = v.real("nsigma", nsigma)
        if not (nsigma >= 0 and math.isfinite(nsigma)):
            raise ValueError(f"nsigma must be a finite number >= 0, got {nsigma}")
        offsets, indices, values = deconvolution.build_gaussian_response(axis.copy(), width, nsigma)
        return cls._owned(offsets, indices, values, axis, axis.copy())

    @classmethod
    def tabulated(cls, matrix, ref_positions, ref_axis, bin_positions, measured_axis):
        """A response tabulated at reference positions, resampled through `process_response_cy`.

        `matrix` (n_ref, n_ch): row i is the response to a line at `ref_positions[i]`
        (strictly ascending, at least two), column c its value at `ref_axis[c]`
        (strictly ascending energies). Every row is resampled onto `measured_axis`
        (n_ch channel energies: the channels of the result) and the rows for
        `bin_positions` (the bins of the result, strictly ascending) are interpolated
        linearly between the bracketing reference rows; bins outside the reference
        positions get empty rows, and values <= 1e-12 are dropped. Tabulate the reference
        positions within about a FWHM of each other: interpolation blends two photopeaks.
        """
        table = v.real_array("matrix", matrix, (2,))
        refs = v.real_array("ref_positions", ref_positions)
        axis = v.real_array("ref_axis", ref_axis)
        bins = v.real_array("bin_positions", bin_positions)
        measured = v.real_array("measured_axis", measured_axis)
        n_ref, n_ch = table.shape
        if n_ref < 2:
            raise ValueError(f"matrix: expected at least 2 tabulated rows to interpolate between, got {n_ref}")
        v.length("ref_positions", refs, n_ref, "one per row of matrix")
        v.length("ref_axis", axis, n_ch, "one per column of matrix")
        v.length("measured_axis", measured, n_ch, "one per column of matrix")
        for name, a in (("matrix", table), ("ref_positions", refs), ("ref_axis", axis),
                        ("bin_positions", bins), ("measured_axis", measured)):
            v.finite(name, a)
        v.nonnegative("matrix", table)
        for name, a in (("ref_positions", refs), ("ref_axis", axis), ("bin_positions", bins),
                        ("measured_axis", measured)):
            v.ascending(name, a)
        offsets, indices, values = deconvolution.process_response_cy(table, refs, axis, bins, measured)
        return cls._owned(offsets, indices, values, bins, measured)

    @classmethod
    def from_dense(cls, a, bin_energies=None, channel_energies=None):
        """From a dense (n, m) array of expected counts per unit; the zeros are not stored.

        The axes default to 0, 1, 2, ... (bin and channel numbers).
        """
        dense = v.real_array("a", a, (2,))
        v.finite("a", dense)
        v.nonnegative("a", dense)
        n, m = dense.shape
        bins, channels = cls._axes(bin_energies, channel_energies, n, m)
        rows, cols = np.nonzero(dense)
        offsets = np.zeros(n + 1, np.int64)
        np.cumsum(np.bincount(rows, minlength=n), out=offsets[1:])
        return cls._owned(offsets, cols.astype(np.int32), dense[rows, cols], bins, channels)

    @classmethod
    def from_scipy(cls, m, bin_energies=None, channel_energies=None):
        """From a SciPy sparse matrix or array of shape (n, m) (duplicates are summed)."""
        scipy_sparse = _scipy_sparse()
        if not scipy_sparse.issparse(m):
            raise TypeError(f"m: expected a SciPy sparse matrix or array, got {type(m).__name__}")
        csr = scipy_sparse.csr_matrix(m, copy=True)
        csr.sum_duplicates()
        n, channels = csr.shape
        if channels > np.iinfo(np.int32).max:
            raise ValueError(f"m: {channels} channels do not fit in int32 column numbers")
        bins, axis = cls._axes(bin_energies, channel_energies, n, channels)
        data = v.real_array("m.data", csr.data)
        return cls._owned(csr.indptr, csr.indices, data, bins, axis)

    @staticmethod
    def _axes(bin_energies, channel_energies, n, m):
        bins = np.arange(n, dtype=np.float64) if bin_energies is None else v.real_array("bin_energies",
                                                                                        bin_energies)
        channels = np.arange(m, dtype=np.float64) if channel_energies is None else v.real_array(
            "channel_energies", channel_energies)
        v.length("bin_energies", bins, n, "one per row")
        v.length("channel_energies", channels, m, "one per column")
        return bins, channels

    def to_scipy(self):
        """The response as a scipy.sparse.csr_array (n, m), sharing no memory with this object."""
        scipy_sparse = _scipy_sparse()
        return scipy_sparse.csr_array((self.values.copy(), self.indices.copy(), self.offsets.copy()),
                                      shape=(self.n_bins, self.n_channels))

    # ------------------------------------------------------------ use

    def fold(self, x, *, threads=0):
        """Expected counts R^T x per channel, for an estimate x of shape (n,) or (k, n)."""
        x = v.real_array("x", x, (1, 2))
        v.length("x", x, self.n_bins, "one per bin of the response")
        return _engine.fold(x, self.offsets, self.indices, self.values, self.n_channels,
                            threads=v.integer("threads", threads, 0))

    # ------------------------------------------------------------ files

    def save(self, path):
        """Write the response to `path` as an .npz archive with a format name and version.

        The file is written to a temporary name beside `path` and renamed, so a failed
        write leaves nothing behind. The name is used as given (no suffix is added), and
        the file gets the permissions the umask gives a new file, as `open` would.
        """
        path = Path(path)
        fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
        try:
            # mkstemp makes the file private (0600); a response is a file like any other.
            os.fchmod(fd, 0o666 & ~_umask())
            with os.fdopen(fd, "wb") as f:
                np.savez(f, format=np.array(FORMAT_NAME), version=np.array(FORMAT_VERSION, np.int64),
                         offsets=self.offsets, indices=self.indices, values=self.values,
                         bin_energies=self.bin_energies, channel_energies=self.channel_energies)
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise

    @classmethod
    def load(cls, path):
        """Read a response written by `save`.

        A file that is not such an archive (another format, a damaged archive, missing or
        mistyped arrays, a newer format version, inconsistent contents, sizes beyond what
        the file holds, or not a regular file at all) raises one ValueError that names the
        file and what is wrong; a missing or unreadable file raises the usual OSError.
        Every array's declared size is checked against the archive before it is read, so
        a damaged or hostile file never makes this allocate more than it holds.
        """
        path = Path(path)
        # O_NONBLOCK: a named pipe must not block the open; it is refused below.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise _NotAResponse(f"{_file_kind(info.st_mode)}, expected a regular file (an .npz archive)")
            with open(fd, "rb", closefd=False) as f:
                return cls._from_archive(f, info.st_size)
        except _NotAResponse as exc:
            raise ValueError(f"{path}: not a tessik response file: {exc}") from None
        finally:
            os.close(fd)

    @classmethod
    def _from_archive(cls, f, size):
        if f.read(2) != b"PK":
            raise _NotAResponse("not an .npz archive")
        f.seek(0)
        try:
            with zipfile.ZipFile(f) as archive:
                members = _members(archive, size)
                arrays = {k: _read_member(archive, members[k], k) for k in _FILE_KEYS}
        except _NotAResponse:
            raise
        except (ValueError, OSError, EOFError, KeyError, zipfile.BadZipFile, NotImplementedError) as exc:
            raise _NotAResponse(f"damaged archive ({type(exc).__name__}: {exc})") from None
        fmt, version = arrays["format"], arrays["version"]
        if fmt.shape != () or fmt.dtype.kind != "U" or str(fmt) != FORMAT_NAME:
            raise _NotAResponse(f"format is {fmt!r}, expected {FORMAT_NAME!r}")
        if version.shape != () or version.dtype.kind not in "iu":
            raise _NotAResponse(f"version is {version!r}, expected an integer")
        if int(version) != FORMAT_VERSION:
            raise _NotAResponse(f"format version {int(version)}, this tessik reads version {FORMAT_VERSION}")
        try:
            return cls._owned(*(arrays[name] for name in _ARRAY_DTYPES))
        except ValueError as exc:
            raise _NotAResponse(str(exc)) from None


# The arrays of a response file and their dtypes; `format` and `version` are
# scalars of at most _SCALAR_BYTES each.
_ARRAY_DTYPES = {"offsets": np.dtype(np.int64), "indices": np.dtype(np.int32), "values": np.dtype(np.float64),
                 "bin_energies": np.dtype(np.float64), "channel_energies": np.dtype(np.float64)}
_SCALAR_BYTES = 4096
# What the arrays of a response file may hold, unpacked, at most: 64 times the
# archive (np.savez stores them as they are; deflate of real CSR arrays gains
# a few times, a zip bomb a thousand) plus a MiB, and never more than 16 GiB
# (1.3e9 stored entries).
_UNPACKED_RATIO = 64
_UNPACKED_SLACK = 2**20
_UNPACKED_CAP = 2**34


def _members(archive, size):
    """The zip entries of the arrays, their unpacked sizes checked against the archive's size."""
    names = set(archive.namelist())
    found, missing = {}, []
    for key in _FILE_KEYS:
        # np.savez names its members KEY.npy; np.load also takes them without the suffix.
        name = f"{key}.npy" if f"{key}.npy" in names else key if key in names else None
        if name is None:
            missing.append(key)
        else:
            found[key] = archive.getinfo(name)
    if missing:
        raise _NotAResponse(f"missing {', '.join(missing)}")
    unpacked = sum(m.file_size for m in found.values())
    bound = min(_UNPACKED_RATIO * size + _UNPACKED_SLACK, _UNPACKED_CAP)
    if unpacked > bound:
        largest = max(found, key=lambda k: found[k].file_size)
        raise _NotAResponse(
            f"its arrays unpack to {unpacked} bytes ({largest}: {found[largest].file_size}) from an archive of "
            f"{size} bytes; expected at most {bound} (a damaged archive or a zip bomb)")
    return found


def _read_member(archive, member, key):
    """One array of the archive, its header checked against the entry before any data is read."""
    with archive.open(member) as stream:
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
        else:
            raise _NotAResponse(f"{key} is in .npy format version {version[0]}.{version[1]}, expected 1.0 or 2.0")
        if dtype.hasobject:
            raise _NotAResponse(f"damaged archive ({key} holds pickled Python objects, which are not read)")
        expected = _ARRAY_DTYPES.get(key)
        if expected is not None and (dtype != expected or len(shape) != 1):
            raise _NotAResponse(f"{key} is a {len(shape)}-D array of {dtype}, expected 1-D {expected}")
        count = math.prod(shape)          # Python integers: no overflow for any declared shape
        declared = count * dtype.itemsize
        held = member.file_size - stream.tell()
        if declared != held or (expected is None and declared > _SCALAR_BYTES):
            raise _NotAResponse(f"{key} declares shape {shape} of {dtype} ({declared} bytes), "
                                f"but the archive holds {held} bytes for it")
        data = stream.read(declared)
        if len(data) != declared:
            raise _NotAResponse(f"damaged archive ({key}: {len(data)} of its {declared} bytes)")
    a = np.frombuffer(data, dtype=dtype, count=count)
    return a.reshape(shape, order="F" if fortran else "C").copy()


def _file_kind(mode) -> str:
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a named pipe"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def _umask() -> int:
    """The process's umask, read without setting it (os.umask sets it for every thread)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class _NotAResponse(Exception):
    pass


def _scipy_sparse():
    try:
        import scipy.sparse
    except ImportError:
        raise ImportError("SciPy is needed for Response.from_scipy and .to_scipy: pip install 'tessik[scipy]'") \
            from None
    return scipy.sparse
