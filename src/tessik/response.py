"""A detector response with its energy axes: what `unfold` needs besides the counts."""

from __future__ import annotations

import importlib
import json
import math
import os
import stat
import types
import warnings
import zipfile
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final, SupportsFloat

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessik import _engine, gaussian
from tessik import checks as v
from tessik.extras import install_hint
from tessik.files import atomic_write
from tessik.gaussian import SIGMA_TO_FWHM
from tessik.text import printable
from tessik.utils.numerics.native import deconvolution

if TYPE_CHECKING:
    from tessik.systematics import ResponseUncertainty

FORMAT_NAME: Final[str] = "tessik.response"
FORMAT_VERSION: Final[int] = 1
_FILE_KEYS = ("format", "version", "offsets", "indices", "values", "bin_energies", "channel_energies")

# An efficiency above 1 by more than this is warned about (row sums of a
# normalised response round to 1 within a few ulps).
EFFICIENCY_SLACK: Final[float] = 1e-9


class Response:
    """A detector response: n estimate bins x m measured channels.

    Row j (bin j of the estimate, at ``bin_energies[j]``) holds the expected
    counts in each measured channel (at ``channel_energies[i]``) per unit in
    bin j, stored in compressed sparse rows exactly as ``ML_EM_cy`` takes
    them. Everything is checked once here, and the arrays are kept as
    read-only copies, so a Response cannot change after it is made. The
    constructors `gaussian`, `tabulated`, `from_dense`, `from_scipy` and
    `load` are the usual ways to make one.

    Parameters
    ----------
    offsets : array_like of int64, shape (n + 1,)
        Row j holds the entries ``offsets[j] ... offsets[j + 1] - 1``;
        ``offsets[0]`` is 0 and ``offsets[-1]`` the number of entries.
    indices : array_like of int32, shape (nnz,)
        The channel of each entry, in 0 ... m - 1.
    values : array_like of float64, shape (nnz,)
        The expected counts of each entry per unit in its bin, finite and
        >= 0.
    bin_energies : array_like of float64, shape (n,)
        The energy of each bin of the estimate, finite and strictly
        ascending.
    channel_energies : array_like of float64, shape (m,)
        The energy of each measured channel, finite and strictly ascending.
    metadata : dict, optional
        Where the response comes from: str keys, JSON values (numbers,
        strings, lists, dicts), kept read-only and in its files.
    deposits : tuple of 3 array_like of int, optional
        For a response made of simulated events: ``(offsets, channels,
        counts)``, as the attribute below holds it.

    Attributes
    ----------
    n_bins, n_channels : int
        n and m.
    efficiency : ndarray of float64, shape (n,)
        The sum of each row: the probability that a unit in bin j is
        recorded at all, and the default sensitivity of `tessik.unfold`.
    deposits : tuple of ndarray or None
        For a response from `from_events`, the simulated events it was made
        of: ``(offsets, channels, counts)``, the integer table of deposit
        counts per bin and deposit channel in compressed rows (int64 (n + 1,),
        int32 and int64 (cells,)), before the resolution; None otherwise.
        `tessik.unfold` draws responses anew from it (``resample="response"``);
        `save`, `load` and pickles keep it.

    Raises
    ------
    ValueError
        For broken CSR offsets, a channel out of range, values that are
        negative or not finite, or axes that do not fit the rows and columns
        or are not finite and strictly ascending; the message names the
        array and the position.

    See Also
    --------
    tessik.unfold : unfolds counts with a response.

    Examples
    --------
    >>> import numpy as np
    >>> import tessik
    >>> r = tessik.Response.from_dense([[0.8, 0.1, 0.0], [0.0, 0.2, 0.7]], bin_energies=[100.0, 200.0],
    ...                                channel_energies=[90.0, 150.0, 210.0])
    >>> r
    Response(2 bins x 3 channels, 4 entries, bins 100 ... 200, channels 90 ... 210)
    >>> r.efficiency
    array([0.9, 0.9])
    """

    __slots__ = ("offsets", "indices", "values", "bin_energies", "channel_energies", "n_bins", "n_channels",
                 "efficiency", "metadata", "deposits")
    offsets: NDArray[np.int64]
    indices: NDArray[np.int32]
    values: NDArray[np.float64]
    bin_energies: NDArray[np.float64]
    channel_energies: NDArray[np.float64]
    n_bins: int
    n_channels: int
    efficiency: NDArray[np.float64]
    metadata: Mapping[str, Any]
    deposits: tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64]] | None

    def __init__(self, offsets: ArrayLike, indices: ArrayLike, values: ArrayLike, bin_energies: ArrayLike,
                 channel_energies: ArrayLike, *, metadata: dict[str, Any] | None = None,
                 deposits: tuple[ArrayLike, ArrayLike, ArrayLike] | None = None) -> None:
        # The entries are copied once, into the immutable bytes _adopt keeps; the axes here.
        self._adopt(v.integer_array("offsets", offsets, np.int64, copy=False),
                    v.integer_array("indices", indices, np.int32, copy=False),
                    v.real_array("values", values, copy=False), v.real_array("bin_energies", bin_energies),
                    v.real_array("channel_energies", channel_energies))
        if metadata is not None:
            _check_metadata(metadata)
            self._described(metadata)
        if deposits is not None:
            try:
                offsets, channels, counts = deposits
            except (TypeError, ValueError):
                raise TypeError("deposits: expected (offsets, channels, counts), the integer table of deposit "
                                f"counts in compressed rows, got {type(deposits).__name__}") from None
            self._keep_deposits(v.integer_array("deposits offsets", offsets, np.int64, copy=False),
                                v.integer_array("deposits channels", channels, np.int32, copy=False),
                                v.integer_array("deposits counts", counts, np.int64, copy=False))

    def _adopt(self, offsets, indices, values, bin_energies, channel_energies):
        """Check arrays this object may own and make them read-only.

        The entries are copied into immutable bytes first and checked there,
        so that what is checked is what is kept; the axes must be fresh
        arrays of float64, which are kept as they are.
        """
        # The stored entries over immutable bytes: no flag can make them writable again, so the engine
        # knows them unchanged between calls without reading them (its kept preparation).
        offsets, indices, values = (np.frombuffer(np.ascontiguousarray(a).tobytes(), a.dtype)
                                    for a in (offsets, indices, values))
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
        efficiency = _row_sums(offsets, steps, values)
        for name, a in (("offsets", offsets), ("indices", indices), ("values", values),
                        ("bin_energies", bin_energies), ("channel_energies", channel_energies),
                        ("efficiency", efficiency)):
            a.flags.writeable = False
            object.__setattr__(self, name, a)
        object.__setattr__(self, "n_bins", n)
        object.__setattr__(self, "n_channels", m)
        object.__setattr__(self, "metadata", types.MappingProxyType({}))
        object.__setattr__(self, "deposits", None)

    def _keep_deposits(self, offsets, channels, counts):
        """Keep the integer deposit table of simulated events (checked, read-only) on a response just made."""
        table = _checked_deposits(np.array(offsets, np.int64), np.array(channels, np.int32),
                                  np.array(counts, np.int64), self.n_bins, self.n_channels)
        for a in table:
            a.flags.writeable = False
        object.__setattr__(self, "deposits", table)
        return self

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
        return (_described, (self.offsets, self.indices, self.values, self.bin_energies,
                             self.channel_energies, json.dumps(dict(self.metadata)), self.deposits))

    def __repr__(self):
        def span(a):
            return f"{a[0]:g} ... {a[-1]:g}" if a.size else "empty"

        described = _metadata_summary(self.metadata)
        return (f"Response({self.n_bins} bins x {self.n_channels} channels, {self.values.size} entries, "
                f"bins {span(self.bin_energies)}, channels {span(self.channel_energies)}{described})")

    def sanity_warnings(self, stacklevel: int = 2) -> None:
        """Warn (`tessik.warnings.ResponseWarning`) about efficiencies that cannot be right.

        A bin whose efficiency exceeds 1 records more counts than units came:
        a response given per keV where per channel was meant, or scaled, and
        the estimate scales by the inverse.  A bin with zero efficiency is
        seen by no channel: nothing measured constrains it, its estimate is
        undefined; `tessik.unfold` leaves it at 0 (the engine's pass gives
        0 there), so that the estimate stays finite and refolds, and says so
        here.  `tessik.unfold` calls this once per call.
        """
        from tessik.warnings import ResponseWarning, names_of

        high = np.flatnonzero(self.efficiency > 1.0 + EFFICIENCY_SLACK)
        if high.size:
            warnings.warn(f"response: {high.size} of {self.n_bins} bins have an efficiency above 1 (at most "
                          f"{self.efficiency.max():.4g}): "
                          + names_of(high, lambda j: f"{self.bin_energies[j]:g}, {self.efficiency[j]:.4g}",
                                     label="bin")
                          + "; a response per keV where per channel was meant, or scaled? The estimate scales "
                            "by the inverse", ResponseWarning, stacklevel=stacklevel)
        zero = np.flatnonzero(self.efficiency == 0.0)
        if zero.size:
            warnings.warn(f"response: {zero.size} of {self.n_bins} bins have zero efficiency (no channel sees "
                          "them): " + names_of(zero, lambda j: f"{self.bin_energies[j]:g}", label="bin")
                          + "; their estimate is undefined and left at 0", ResponseWarning, stacklevel=stacklevel)

    @property
    def bin_edges(self) -> NDArray[np.float64]:
        """ndarray (n + 1,): the edges of the bins, midway between neighbouring bin energies, the outer
        ones half a bin beyond (the edges given where the response was made from them); for per-keV
        conversion, ``estimate / np.diff(bin_edges)``."""
        given = self.metadata.get("bin_edges") if self.metadata else None
        if given is not None and len(given) == self.n_bins + 1:
            return np.asarray(given, dtype=np.float64)
        return gaussian.edges_from_centres(self.bin_energies)

    @property
    def channel_edges(self) -> NDArray[np.float64]:
        """ndarray (m + 1,): the edges of the channels, as `bin_edges` finds them."""
        given = self.metadata.get("channel_edges") if self.metadata else None
        if given is not None and len(given) == self.n_channels + 1:
            return np.asarray(given, dtype=np.float64)
        return gaussian.edges_from_centres(self.channel_energies)

    @property
    def nnz(self) -> int:
        """int: the number of stored entries."""
        return int(self.values.size)

    @property
    def csr(self) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]:
        """tuple of ndarray: ``(offsets, indices, values)``, the arguments ``ML_EM_cy`` and the engine take."""
        return self.offsets, self.indices, self.values

    # ------------------------------------------------------------ constructors

    @classmethod
    def gaussian(cls, energies: ArrayLike, *, k: SupportsFloat | None = None, sigma: ArrayLike | None = None,
                 fwhm: tuple[float, float, float] | None = None, nsigma: float = 5.0,
                 edges: ArrayLike | tuple[ArrayLike, ArrayLike] | None = None,
                 channels: ArrayLike | None = None) -> Response:
        """The response of a Gaussian resolution to lines at `energies`.

        Without `edges`, built by ``build_gaussian_response``: row i is the
        Gaussian of bin i sampled at every point within
        ``energies[i] ± nsigma*sigma[i]`` and normalised to one, so a line
        deposits exactly one count, also at the ends of the axis where its
        window is cut short; bins and channels share the axis (n x n).  With
        `edges`, row i holds the Gaussian's integral over every channel that
        meets the same window, normalised to one (`tessik.gaussian.integrated_rows`),
        which is what the command lines build where a calibration gives the
        channels' edges (``tessik-unfold --fwhm``).  Give exactly one of
        `k`, `fwhm` and `sigma`.

        Parameters
        ----------
        energies : array_like of float, shape (n,)
            The bin centres, finite and strictly ascending (and > 0 with `k`).
        k : float, optional
            FWHM = k·E·√E, a scintillator's resolution (k = 0.07/√662 is
            7 % at 662 keV, E in keV). The widths are computed in
            ``richardson_lucy_cy``'s order of operations, so that
            `tessik.unfold` with this response and a sensitivity of ones
            gives ``richardson_lucy_cy``'s estimate bit for bit.
        fwhm : tuple of 3 floats, optional
            ``(a, b, c)`` for FWHM = √(a + b·E + c·E²), the form detectors are
            calibrated in; FWHM² must be > 0 at every energy.
        sigma : float or array_like of float, optional
            The standard deviation itself, one number or one per energy.
        nsigma : float, default 5.0
            The half-width of each row's window, in standard deviations.
        edges : array_like of float, shape (m + 1,), or a pair of them, shape (m,) each, optional
            The channels' edges: m + 1 ascending energies, or ``(lower, upper)``
            for channels that need not touch (each ascending, ``lower < upper``).
        channels : array_like of float, shape (m,), optional
            The channels' energies, with `edges`; by default `energies` where
            there are as many channels as lines, else the channels' middles.

        Returns
        -------
        Response
            n bins at `energies` x n channels at `energies`, or x m channels
            with `edges`.

        Raises
        ------
        TypeError
            When not exactly one of `k`, `fwhm` and `sigma` is given, `fwhm`
            is not three numbers, or `channels` comes without `edges`.
        ValueError
            For a width that is not finite and > 0 at some energy (naming
            it), an axis or edges that are not finite and ascending, or a bad
            `nsigma`.

        Examples
        --------
        >>> import numpy as np
        >>> import tessik
        >>> r = tessik.Response.gaussian(np.arange(20.0, 2000.0, 4.0), fwhm=(4.0, 0.5, 1e-4))
        >>> r.n_bins, r.nnz
        (495, 12281)
        >>> bool(np.allclose(r.efficiency, 1.0))
        True
        >>> edges = np.arange(18.0, 2002.0, 4.0)
        >>> tessik.Response.gaussian(edges[:-1] + 2.0, fwhm=(4.0, 0.5, 1e-4), edges=edges).n_channels
        495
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
        # The law, kept so that a row can be rebuilt at any energy (tessik.lines does); no "kind", so
        # that the repr stays that of a plain response.
        law = ({"k": k} if k is not None else {"fwhm": [a, b, c]} if fwhm is not None else
               {"sigma": float(width[0]) if width.size and np.all(width == width[0]) else width.tolist()})
        if edges is None:
            if channels is not None:
                raise TypeError("Response.gaussian: channels are given with edges, the channels' extents")
            offsets, indices, values = deconvolution.build_gaussian_response(axis.copy(), width, nsigma)
            return cls._owned(offsets, indices, values, axis, axis.copy())._described(
                {"gaussian": dict(law, nsigma=nsigma)})
        lower, upper = _channel_extents(edges)
        if channels is None:
            centres = axis.copy() if lower.size == axis.size else 0.5 * (lower + upper)
        else:
            centres = v.real_array("channels", channels)
            v.length("channels", centres, lower.size, "one per channel of edges")
        offsets, indices, values = gaussian.integrated_rows(axis, lower, upper, width, nsigma)
        return cls._owned(offsets, indices, values, axis, centres)._described(
            {"gaussian_integrated": dict(law, nsigma=nsigma)})

    @classmethod
    def tabulated(cls, matrix: ArrayLike, ref_positions: ArrayLike, ref_axis: ArrayLike, bin_positions: ArrayLike,
                  measured_axis: ArrayLike) -> Response:
        """A response tabulated at reference positions, resampled through ``process_response_cy``.

        Every tabulated row is resampled onto `measured_axis` (the channels
        of the result), and the rows for `bin_positions` (the bins of the
        result) are interpolated linearly between the bracketing reference
        rows; bins outside the reference positions get empty rows, and values
        <= 1e-12 are dropped.

        Parameters
        ----------
        matrix : array_like of float, shape (n_ref, n_ch)
            Row i is the response to a line at ``ref_positions[i]``, column c
            its value at ``ref_axis[c]``; finite and >= 0.
        ref_positions : array_like of float, shape (n_ref,)
            The line energies of the rows, strictly ascending, at least two.
        ref_axis : array_like of float, shape (n_ch,)
            The energies of the columns, strictly ascending.
        bin_positions : array_like of float, shape (n,)
            The energies of the bins of the result, strictly ascending.
        measured_axis : array_like of float, shape (n_ch,)
            The channel energies of the result, strictly ascending.

        Returns
        -------
        Response
            n bins x n_ch channels.

        Raises
        ------
        ValueError
            For fewer than two rows, lengths that do not fit `matrix`, values
            that are negative or not finite, or axes that are not ascending.

        Notes
        -----
        Interpolating rows blends two photopeaks rather than moving one: the
        blend reads as one line in between only while the reference positions
        lie within about a FWHM of each other, so tabulate as finely as the
        resolution.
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
    def from_dense(cls, a: ArrayLike, bin_energies: ArrayLike | None = None,
                   channel_energies: ArrayLike | None = None) -> Response:
        """A response from a dense array of expected counts per unit; the zeros are not stored.

        Parameters
        ----------
        a : array_like of float, shape (n, m)
            Row j: the expected counts in each channel per unit in bin j,
            finite and >= 0.
        bin_energies, channel_energies : array_like of float, optional
            The axes, (n,) and (m,); by default 0, 1, 2, ... (bin and channel
            numbers).

        Returns
        -------
        Response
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
    def from_effects_by_causes(cls, matrix: ArrayLike, efficiencies: ArrayLike | None = None, *,
                               cause_energies: ArrayLike | None = None,
                               effect_energies: ArrayLike | None = None) -> Response:
        """A response from a matrix in PyUnfold's orientation: effects (channels) x causes (bins).

        Parameters
        ----------
        matrix : array_like of float, shape (m, n)
            ``matrix[i, j]``: the probability that a unit in cause bin j is
            recorded in effect channel i, as PyUnfold's `response` takes it
            (the transpose of this package's bins x channels rows).
        efficiencies : array_like of float, shape (n,), optional
            PyUnfold's `efficiencies`: the probability that a unit of cause
            j is recorded at all. Given, each column is scaled so that it
            sums to its efficiency (PyUnfold's columns sum to 1 over the
            effects it saw, and the efficiency carries the rest); None takes
            the columns as they are.
        cause_energies, effect_energies : array_like of float, optional
            The axes, (n,) and (m,); by default bin and channel numbers.

        Returns
        -------
        Response
            With ``n_bins = n`` (causes) and ``n_channels = m`` (effects).

        Raises
        ------
        ValueError
            A matrix that is not 2-D, finite and >= 0, or efficiencies that
            do not fit its columns.
        """
        effects = v.real_array("matrix", matrix, (2,))
        v.finite("matrix", effects)
        v.nonnegative("matrix", effects)
        rows = effects.T
        if efficiencies is not None:
            eff = v.real_array("efficiencies", efficiencies)
            v.length("efficiencies", eff, rows.shape[0], "one per cause (column of the matrix)")
            v.finite("efficiencies", eff)
            v.nonnegative("efficiencies", eff)
            sums = rows.sum(axis=1)
            with np.errstate(divide="ignore", invalid="ignore"):
                rows = rows * np.where(sums > 0, eff / sums, 0.0)[:, None]
        return cls.from_dense(rows, cause_energies, effect_energies)

    @classmethod
    def from_scipy(cls, m: Any, bin_energies: ArrayLike | None = None,
                   channel_energies: ArrayLike | None = None) -> Response:
        """A response from a SciPy sparse matrix or array; needs SciPy.

        Parameters
        ----------
        m : scipy.sparse matrix or array, shape (n, m)
            The expected counts per unit; duplicate entries are summed.
        bin_energies, channel_energies : array_like of float, optional
            The axes, (n,) and (m,); by default bin and channel numbers.

        Returns
        -------
        Response

        Raises
        ------
        TypeError
            When `m` is not a SciPy sparse matrix or array.
        ImportError
            When SciPy is not installed (the ``scipy`` extra).
        """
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

    # ------------------------------------------------------------ detector models and simulations

    @classmethod
    def detector(cls, material: str, diameter: float, length: float, *, bins: ArrayLike, resolution: Any,
                 channels: ArrayLike | None = None, distance: float | None = None, surroundings: float = 0.0,
                 cell: float = 1.0, threads: int = 0, housing: Any = None, electrons: bool = True) -> Response:
        """The analytic response of a cylindrical crystal, per photon from the source.

        Row j holds the full-energy peak, the X-ray escape peaks, the Compton
        continuum with multiple scattering, the pair escape peaks and, with
        `surroundings` > 0, the backscatter and 511 keV lines from lead around
        the crystal, every term folded with the resolution; `electrons` moves
        the events whose electrons escape or radiate bremsstrahlung out of the
        peak, and `housing` attenuates in front of the crystal and scatters
        into it from its front layers and the slab behind it.  See
        `tessik.detector.model` for the physics and what it leaves out; the
        validation is in docs/detectors.md.

        Parameters
        ----------
        material : str
            One of "NaI", "CsI", "LaBr3", "CZT", "Ge".
        diameter, length : float
            The crystal's size, in cm.
        bins : array_like of float, shape (n,)
            The incident energies (keV, above 0, at most 10000), ascending.
        resolution : ResolutionLaw, str, tuple of 3 floats or None
            A `tessik.detector.resolution.ResolutionLaw`, a preset name, or
            ``(a, b, c)`` of FWHM = sqrt(a + b*E + c*E^2); None leaves the
            deposited energies unfolded.
        channels : array_like of float, shape (m,), optional
            The channel energies (keV, at least two, ascending); by default the bins.
        distance : float, optional
            Source to front face on the axis, in cm; None for a parallel beam on the face.
        surroundings : float, default 0.0
            The fraction of the photons that interacts in lead around the crystal.
        cell : float, default 1.0
            The width of the fine cells of the continuum, in keV.
        threads : int, default 0
            Threads of the fold (0: every CPU this process may use); the same bits for any.
        housing : "typical", tessik.detector.simulate.Housing or None, default None
            The can, reflector, window and the glass behind the crystal, as
            `simulate` takes them; None for the bare crystal.
        electrons : bool, default True
            Electron escape and bremsstrahlung from the crystal.

        Returns
        -------
        Response
            n bins x m channels, with the crystal, the law and a preset
            uncertainty in its metadata (``kind`` "detector model").

        Raises
        ------
        ValueError
            For an unknown material, axes that are not finite and ascending,
            a law without a positive width at some channel, or a response of
            more than 1 GB (``tessik.detector.build.RESPONSE_BYTES_MAX``),
            refused before it is built: it holds about n * m / 2 entries of 12
            bytes, so bins coarser than the channels are the way out (1024 bins
            for 16384 channels).

        Examples
        --------
        >>> import numpy as np
        >>> import tessik
        >>> r = tessik.Response.detector("NaI", 7.62, 7.62, bins=[662.0], channels=np.arange(10.0, 800.0, 10.0),
        ...                              resolution="nai-3x3", distance=25.0)
        >>> r.metadata["kind"], r.n_channels
        ('detector model', 79)
        """
        from tessik.detector.build import detector

        return detector(material, diameter, length, bins=bins, resolution=resolution, channels=channels,
                        distance=distance, surroundings=surroundings, cell=cell, threads=threads, housing=housing,
                        electrons=electrons)

    @classmethod
    def from_events(cls, incident_energy: Any, deposited_energy: Any, *, emitted: ArrayLike, bins: ArrayLike,
                    channels: ArrayLike, resolution: Any = None, event: Any = None) -> Response:
        """A response per emitted photon from simulated events (Geant4, MCNP, EGS), streamed.

        The events are histogrammed chunk by chunk into one (n, m) table of
        counts, so memory does not grow with their number.  Rows with no
        deposit (deposited <= 0) count as emitted but not recorded.  Without a
        resolution the counts are ``values * emitted``; with one, each
        channel's deposits are folded at its centre energy after the counting.

        Parameters
        ----------
        incident_energy, deposited_energy : array_like of float, or iterables of them in step
            One row per event, or per deposit with `event` numbering the
            events; iterables give the rows chunk by chunk.
        emitted : float or array_like of float, shape (n,)
            The photons emitted per bin: one number for all, or one per bin.
        bins : array_like of float, shape (n + 1,)
            The bins' edges, ascending.
        channels : array_like of float, shape (m + 1,)
            The channels' edges, ascending; ``n * m`` at most 2**28 (the dense table).
        resolution : ResolutionLaw, str or tuple of 3 floats, optional
            As for `detector`; None keeps the deposited energies.
        event : array_like of float, or an iterable of them, optional
            The event of each deposit: finite numbers that increase from one
            event to the next, the rows of an event consecutive.

        Returns
        -------
        Response
            n bins x m channels at the bins' and channels' centres.  Its
            metadata keep "emitted" and "events_per_bin" (the events that
            deposited energy, in the channels or beyond them), the edges
            ("bin_edges", "channel_edges") and the simulation's binomial
            uncertainty; `deposits` keeps the integer table of counts (saved
            with the response), so that ``unfold(..., uncertainty="bootstrap",
            resample="response")`` can draw the response anew from its events.

        Raises
        ------
        ValueError
            For edges that are not finite and ascending, a table beyond 2**28
            cells, event numbers that do not increase, chunks out of step, or
            an `emitted` too small for its bin's events.
        TypeError
            For energies that are neither arrays nor iterables of arrays.

        Examples
        --------
        >>> import numpy as np
        >>> import tessik
        >>> r = tessik.Response.from_events([662.0, 662.0, 662.0], [662.0, 300.0, 0.0], emitted=4.0,
        ...                                 bins=[600.0, 700.0], channels=np.linspace(0.0, 800.0, 9))
        >>> r.values.tolist(), r.metadata["events_per_bin"]
        ([0.25, 0.25], [2])
        """
        from tessik.detector.events import from_events

        return from_events(incident_energy, deposited_energy, emitted=emitted, bins=bins, channels=channels,
                           resolution=resolution, event=event)

    @classmethod
    def simulate(cls, material: str, diameter: float, length: float, *, bins: ArrayLike, channels: ArrayLike,
                 photons_per_bin: Any, distance: float | None = None, housing: Any = "typical",
                 resolution: Any = None, seed: int = 0, threads: int = 0) -> Response:
        """A response per emitted photon from the reference simulation of a crystal in its housing.

        Photon transport with coupled electrons (tessik.detector.simulate: photoabsorption
        with K fluorescence, Klein-Nishina, pair production; electrons over their CSDA
        range, escaping the crystal, radiating bremsstrahlung) through a cylindrical
        crystal of `material` ("NaI", "CsI", "LaBr3", "CZT", "Ge"), `diameter` and `length`
        (cm) in `housing` ("typical" for its material, None for the bare crystal, or a
        tessik.detector.simulate.Housing: can, reflector, light guide, dead layer, a
        backscattering slab). `distance` (cm, source to the crystal's front face on the
        axis) or None for a beam over the face. `bins` and `channels` are edges (n + 1 and
        m + 1 ascending keV) as for from_events; `photons_per_bin` photons (a whole number,
        or one per bin) are emitted uniformly over each bin. The events go through
        from_events, so the response keeps them (`deposits`, the metadata "emitted" and
        "events_per_bin") and can be drawn anew; the metadata also hold the geometry and
        the `seed`. The same bits for any `threads` (0: every CPU this process may use).

        Examples
        --------
        >>> import numpy as np
        >>> r = Response.simulate("NaI", 7.62, 7.62, bins=[600.0, 700.0], channels=np.linspace(0.0, 800.0, 81),
        ...                       photons_per_bin=5000, distance=10.0, seed=1)
        >>> r.metadata["emitted"], r.n_channels
        ([5000.0], 80)
        """
        from tessik.detector.simulate import simulate

        return simulate(material, diameter, length, bins=bins, channels=channels,
                        photons_per_bin=photons_per_bin, distance=distance, housing=housing,
                        resolution=resolution, seed=seed, threads=threads)

    @classmethod
    def interpolate(cls, lines: Response, energies: ArrayLike, *, resolution: Any = None,
                    escapes: Iterable[float] = ()) -> Response:
        """Responses at new incident `energies` from responses at a few `lines` energies.

        The peaks of each line response (the full-energy, single and double
        escape and 511 keV channels, and the X-ray escapes at E - e for each
        e in `escapes`) are taken out as their excess over the neighbouring
        channels, their probabilities interpolated linearly in energy and put
        at their new energies; the Compton part is interpolated in the
        scattering angle, so that the Compton edge moves with the incident
        energy (M. Guttormsen et al., Nucl. Instrum. Methods A 374 (1996) 371),
        and the part between edge and peak in the fraction of the way from
        one to the other.

        Parameters
        ----------
        lines : Response
            Deposited energies without resolution (`from_events` or
            `detector` with ``resolution=None``), its bins the simulated line
            energies (ascending, at least two).
        energies : array_like of float, shape (n,)
            The incident energies of the result, finite and ascending.
        resolution : ResolutionLaw, str or tuple of 3 floats, optional
            Folds the result, the peaks at their exact energies; None keeps
            it on the deposited energies.
        escapes : sequence of float, default ()
            The X-ray energies whose escape peaks (at E - e) are moved with the line.

        Returns
        -------
        Response
            n bins at `energies` x the channels of `lines` (``kind`` "interpolated").

        Raises
        ------
        TypeError
            When `lines` is not a Response.
        ValueError
            For fewer than two line energies, or `energies` that are not
            finite and ascending.
        """
        from tessik.detector.events import interpolate

        return interpolate(lines, energies, resolution=resolution, escapes=escapes)

    def _described(self, metadata):
        """Set the metadata of a response just made (it is immutable once handed out)."""
        object.__setattr__(self, "metadata", types.MappingProxyType(dict(metadata)))
        return self

    # ------------------------------------------------------------ its own uncertainty

    @property
    def uncertainty(self) -> ResponseUncertainty | None:
        """`tessik.systematics.ResponseUncertainty` or None: how far the efficiency and peak-to-total may be
        off, against energy, read from ``metadata["uncertainty"]`` (so it travels with save, load and
        pickles); None for a response that states none."""
        value = self.metadata.get("uncertainty") if self.metadata else None
        if value is None:
            return None
        from tessik.systematics import ResponseUncertainty

        return ResponseUncertainty.from_metadata(value)

    def with_uncertainty(self, uncertainty: ResponseUncertainty | None) -> Response:
        """A copy of this response that carries `uncertainty` (a ResponseUncertainty, or None for none).

        The arrays are shared (they are read-only); only the metadata differ.

        Examples
        --------
        >>> import tessik
        >>> from tessik.systematics import ResponseUncertainty
        >>> r = tessik.Response.from_dense([[1.0]], bin_energies=[662.0], channel_energies=[662.0])
        >>> u = ResponseUncertainty.preset("a guess", energies=[662.0], efficiency_std=[0.1],
        ...                                peak_to_total_std=[0.05], correlation_length=1.0)
        >>> r.with_uncertainty(u).uncertainty.efficiency(662.0)
        array([0.1])
        """
        from tessik.systematics import ResponseUncertainty

        if uncertainty is not None and not isinstance(uncertainty, ResponseUncertainty):
            raise TypeError(f"uncertainty: expected a tessik.systematics.ResponseUncertainty or None, got "
                            f"{type(uncertainty).__name__}")
        metadata = dict(self.metadata)
        metadata.pop("uncertainty", None)
        if uncertainty is not None:
            metadata["uncertainty"] = uncertainty.to_metadata()
        return self.with_metadata(metadata)

    def with_metadata(self, metadata: dict[str, Any]) -> Response:
        """A copy of this response with `metadata` (a dict with str keys, JSON-like values) in place of its own.

        The arrays (and `deposits`) are shared: they are read-only.

        Examples
        --------
        >>> import tessik
        >>> r = tessik.Response.from_dense([[1.0]], bin_energies=[662.0], channel_energies=[662.0])
        >>> dict(r.with_metadata({"detector": "NaI 3x3"}).metadata)
        {'detector': 'NaI 3x3'}
        """
        _check_metadata(metadata)
        copy = type(self).__new__(type(self))
        for name in self.__slots__:
            object.__setattr__(copy, name, getattr(self, name))
        return copy._described(metadata)

    def tune(self, counts: ArrayLike, nuclides: Any, *, live_time: float, activity: Any = None,
             **options: Any) -> Response:
        """This response with its full-energy efficiency tuned on a measured spectrum of known lines.

        See `tessik.detector.tune.tune`, which this calls, for the model, the
        parameters and what it returns.
        """
        from tessik.detector.tune import tune

        return tune(self, counts, nuclides, live_time=live_time, activity=activity, **options)

    def to_scipy(self) -> Any:
        """The response as a ``scipy.sparse.csr_array`` of shape (n, m); needs SciPy.

        Returns
        -------
        scipy.sparse.csr_array
            A copy: it shares no memory with this response.
        """
        scipy_sparse = _scipy_sparse()
        return scipy_sparse.csr_array((self.values.copy(), self.indices.copy(), self.offsets.copy()),
                                      shape=(self.n_bins, self.n_channels))

    # ------------------------------------------------------------ use

    def fold(self, x: ArrayLike, *, threads: int = 0) -> NDArray[np.float64]:
        """The expected counts per channel of an estimate, Rᵀx.

        Parameters
        ----------
        x : array_like of float, shape (n,) or (k, n)
            One estimate or k of them.
        threads : int, default 0
            Engine threads (0: chosen by the engine); the result does not
            depend on it.

        Returns
        -------
        ndarray of float64, shape (m,) or (k, m)
            Summed in ``ML_EM_cy``'s order of additions.

        Examples
        --------
        >>> import tessik
        >>> r = tessik.Response.from_dense([[0.8, 0.2], [0.0, 1.0]])
        >>> r.fold([10.0, 5.0])
        array([8., 7.])
        """
        x = v.real_array("x", x, (1, 2))
        v.length("x", x, self.n_bins, "one per bin of the response")
        return _engine.fold(x, self.offsets, self.indices, self.values, self.n_channels,
                            threads=v.integer("threads", threads, 0))

    # ------------------------------------------------------------ files

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the response to `path` as an .npz archive with a format name and version.

        The file is written to a temporary name beside `path` and renamed, so a failed
        write leaves nothing behind. The name is used as given (no suffix is added), and
        the file gets the permissions the umask gives a new file, as `open` would.
        """
        with atomic_write(path) as f:
            np.savez(f, format=np.array(FORMAT_NAME), version=np.array(FORMAT_VERSION, np.int64),
                     offsets=self.offsets, indices=self.indices, values=self.values,
                     bin_energies=self.bin_energies, channel_energies=self.channel_energies,
                     **_metadata_arrays(self.metadata), **_deposit_arrays(self.deposits))

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Response:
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
                arrays = {k: _read_member(archive, member, k) for k, member in members.items()}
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
            response = cls._owned(*(arrays[name] for name in _ARRAY_DTYPES))
            present = [key for key in _DEPOSIT_DTYPES if key in arrays]
            if present and len(present) != len(_DEPOSIT_DTYPES):
                raise ValueError(f"the deposit table is incomplete: it has {', '.join(present)}, expected "
                                 f"{', '.join(_DEPOSIT_DTYPES)}")
            if present:
                response._keep_deposits(*(arrays[key] for key in _DEPOSIT_DTYPES))
        except ValueError as exc:
            raise _NotAResponse(str(exc)) from None
        return response._described(_read_metadata(arrays.get("metadata")))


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


# Entries whose row numbers are made at a time for the row sums: a bounded
# temporary (8 bytes an entry) whatever the size of the response.
ROW_SUM_BLOCK: Final[int] = 1 << 20


def _row_sums(offsets, steps, values):
    """The sum of each row's values, its entries added left to right (bincount's order), block by block of rows."""
    n = steps.size
    sums = np.zeros(n, dtype=np.float64)
    first = 0
    while first < n:
        # The rows whose entries end within ROW_SUM_BLOCK of the block's first entry; at least one row.
        last = int(np.searchsorted(offsets, offsets[first] + ROW_SUM_BLOCK, side="right")) - 1
        last = min(n, max(last, first + 1))
        rows = np.repeat(np.arange(last - first), steps[first:last])
        sums[first:last] = np.bincount(rows, weights=values[offsets[first]:offsets[last]], minlength=last - first)
        first = last
    return sums


def _members(archive, size):
    """The zip entries of the arrays, their unpacked sizes checked against the archive's size."""
    names = set(archive.namelist())
    found, missing = {}, []
    for key in _FILE_KEYS + _OPTIONAL_KEYS:
        # np.savez names its members KEY.npy; np.load also takes them without the suffix.
        name = f"{key}.npy" if f"{key}.npy" in names else key if key in names else None
        if name is None:
            if key in _FILE_KEYS:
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
        expected = _ARRAY_DTYPES.get(key, _DEPOSIT_DTYPES.get(key))
        if expected is not None and (dtype != expected or len(shape) != 1):
            raise _NotAResponse(f"{key} is a {len(shape)}-D array of {dtype}, expected 1-D {expected}")
        count = math.prod(shape)          # Python integers: no overflow for any declared shape
        declared = count * dtype.itemsize
        held = member.file_size - stream.tell()
        # The metadata's JSON is bounded with the arrays, by the archive's size.
        scalar = expected is None and key not in _OPTIONAL_KEYS
        if declared != held or (scalar and declared > _SCALAR_BYTES):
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


class _NotAResponse(Exception):
    pass


# ---------------------------------------------------------------- metadata
# What a response describes (kind, material and size, resolution law, data
# source, the tessik version that made it) travels as one JSON text: in the
# .npz as the optional array "metadata", in pickles, and in the repr.

# The deposit table of a response from simulated events, optional in a file:
# compressed rows of integer counts per bin and deposit channel.
_DEPOSIT_DTYPES = {"deposit_offsets": np.dtype(np.int64), "deposit_channels": np.dtype(np.int32),
                   "deposit_counts": np.dtype(np.int64)}
_OPTIONAL_KEYS = ("metadata",) + tuple(_DEPOSIT_DTYPES)


def _described(offsets, indices, values, bin_energies, channel_energies, metadata_json, deposits=None):
    response = Response._owned(offsets, indices, values, bin_energies, channel_energies)
    if deposits is not None:
        response._keep_deposits(*deposits)
    return response._described(json.loads(metadata_json))


def _deposit_arrays(deposits) -> dict:
    return {} if deposits is None else dict(zip(_DEPOSIT_DTYPES, deposits))


def _checked_deposits(offsets, channels, counts, n, m):
    if offsets.size != n + 1 or offsets[0] != 0 or np.any(np.diff(offsets) < 0) or offsets[-1] != counts.size:
        raise ValueError(f"deposit_offsets: expected {n + 1} non-decreasing offsets from 0 to the {counts.size} "
                         f"cells of the deposit table, got {offsets.size}")
    if channels.size != counts.size:
        raise ValueError(f"deposit_channels and deposit_counts must have the same length, got {channels.size} "
                         f"and {counts.size}")
    if channels.size and (channels.min() < 0 or channels.max() >= m):
        raise ValueError(f"deposit_channels: expected channels 0 ... {m - 1}, got {channels.min()} ... "
                         f"{channels.max()}")
    if np.any(counts < 0):
        raise ValueError("deposit_counts: expected counts >= 0")
    return offsets, channels, counts


def _channel_extents(edges):
    """(lower, upper) of channels given as m + 1 edges or as a pair of m lower and m upper edges."""
    if isinstance(edges, tuple) and len(edges) == 2 and np.ndim(edges[0]) == 1:
        lower, upper = v.real_array("edges lower", edges[0]), v.real_array("edges upper", edges[1])
        v.length("edges upper", upper, lower.size, "one per channel, as the lower edges")
    else:
        given = v.real_array("edges", edges)
        if given.size < 2:
            raise ValueError(f"edges: expected at least 2 edges (one channel), got {given.size}")
        lower, upper = given[:-1].copy(), given[1:].copy()
    for name, a in (("edges lower", lower), ("edges upper", upper)):
        v.finite(name, a)
        v.ascending(name, a)
    bad = np.flatnonzero(~(lower < upper))
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"edges: channel {i} runs from {lower[i]} to {upper[i]}: expected lower < upper")
    return lower, upper


def _check_metadata(metadata) -> None:
    if not isinstance(metadata, dict) or not all(isinstance(key, str) for key in metadata):
        raise TypeError(f"metadata: expected a dict with str keys, got {type(metadata).__name__}")


def _metadata_arrays(metadata) -> dict:
    return {"metadata": np.array(json.dumps(dict(metadata), sort_keys=True))} if metadata else {}


def _read_metadata(array) -> dict:
    if array is None:
        return {}
    if array.shape != () or array.dtype.kind != "U":
        raise _NotAResponse(f"metadata is {array.dtype} of shape {array.shape}, expected one text")
    try:
        value = json.loads(str(array))
    except ValueError as exc:
        raise _NotAResponse(f"metadata is not JSON ({exc})") from None
    except RecursionError:
        # The parser recurses once per level of nesting.
        raise _NotAResponse(f"metadata nests more than {_METADATA_DEPTH} arrays or objects deep") from None
    if not isinstance(value, dict):
        raise _NotAResponse("metadata is not a JSON object")
    if _depth(value) > _METADATA_DEPTH:
        raise _NotAResponse(f"metadata nests more than {_METADATA_DEPTH} arrays or objects deep")
    return value


# The deepest nesting of arrays and objects a response's metadata may have: the
# metadata tessik writes nests three deep, and a text that parses at the limit
# of the parser's recursion would make every later json.dumps (save, pickle)
# fail on it instead.
_METADATA_DEPTH = 64


def _depth(value) -> int:
    """The nesting depth of arrays and objects in a parsed JSON value, found without recursion."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, (dict, list)):
            deepest = max(deepest, level)
            if level > _METADATA_DEPTH:
                break
            stack.extend((child, level + 1) for child in (item.values() if isinstance(item, dict) else item))
    return deepest


def _metadata_summary(metadata) -> str:
    if not metadata:
        return ""
    shown = [printable(metadata[k]) for k in ("kind", "detector", "resolution") if metadata.get(k)]
    return "; " + "; ".join(shown) if shown else ""


def _scipy_sparse() -> Any:
    # Imported by name: SciPy is optional, and its types are not this module's.
    try:
        return importlib.import_module("scipy.sparse")
    except ImportError:
        raise ImportError(f"SciPy is needed for Response.from_scipy and .to_scipy: {install_hint('scipy')}") \
            from None
