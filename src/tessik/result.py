"""The result of `tessik.unfold`: `Unfolding`, with the `History` of its passes."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from tessik import checks as v
from tessik.extras import install_hint
from tessik.options import REASONS
from tessik.response import Response

if TYPE_CHECKING:
    from tessik.line_fit import LineFit
    from tessik.nuclides import Activities


@dataclass(frozen=True)
class Field:
    """One per-spectrum array field of an `Unfolding`: its dtype and the shape of one spectrum's value.

    `shape` is written in "n" (bins) and "m" (channels); `uncertain` fields
    are there only with an uncertainty.
    """

    name: str
    dtype: np.dtype
    shape: tuple = ()
    uncertain: bool = False

    def tail(self, n: int, m: int) -> tuple:
        """The shape of one spectrum's value for n bins and m channels."""
        return tuple(n if axis == "n" else m for axis in self.shape)


# The per-spectrum array fields of an Unfolding, in one table: the scale-out's
# tasks and graph build their arrays from it, and the result stores take the
# fields they keep from it.  stopped_by as text, as wide as the longest reason.
FIELDS = (
    Field("estimate", np.dtype(np.float64), ("n",)),
    Field("passes", np.dtype(np.int64)),
    Field("stopped_by", np.dtype(f"<U{max(map(len, REASONS))}")),
    Field("std", np.dtype(np.float64), ("n",), uncertain=True),
    Field("covariance", np.dtype(np.float64), ("n", "n"), uncertain=True),
    Field("refolded", np.dtype(np.float64), ("m",)),
    Field("deviance", np.dtype(np.float64)),
    Field("expected_deviance", np.dtype(np.float64)),
)


@dataclass(frozen=True, eq=False)
class History:
    """Statistics of every pass: column p-1 belongs to pass p, NaN after a spectrum stopped.

    Attributes
    ----------
    deviance : ndarray, float64 (P,) or (k, P)
        The Poisson deviance per channel of the refolded estimate after the
        pass, ``(2/m) * sum_i [y_i ln(y_i/e_i) - (y_i - e_i)]``.
    change : ndarray, float64 (P,) or (k, P)
        The largest change of a bin in the pass relative to the largest bin
        before it.

    Notes
    -----
    P is the most passes any spectrum ran, at most the first 100000 (see
    `UnfoldOptions.history`); 0 with ``history=False``.
    """

    deviance: np.ndarray
    change: np.ndarray


@dataclass(frozen=True, eq=False)
class Unfolding:
    """The result of `unfold`.

    Attributes
    ----------
    estimate : ndarray, float64 (n,) or (k, n)
        The unfolded spectrum per bin, of one or k spectra.
    passes : int or ndarray of int64 (k,)
        The passes run.
    stopped_by : str or ndarray of str (k,)
        "iterations", "tolerance", "deviance", "discrepancy" or "holdout".
    history : History
        The deviance and change of every pass.
    std, covariance : ndarray or None
        (n,) and (n, n), or (k, n) and (k, n, n), when an uncertainty was
        asked for, else None.
    refolded : ndarray, float64 (m,) or (k, m)
        The estimate folded with the response, to compare with `counts`.
    counts : ndarray, float64
        The counts as given, as float64.
    response : Response
        The response of the unfolding.
    uncertainty : str or None
        How `std` was found: "bootstrap", "propagation" or None.
    deviance : float or ndarray (k,)
        The Poisson deviance per channel of the final estimate's refolded
        spectrum, ``(2/m) * sum_i [y_i ln(y_i/e_i) - (y_i - e_i)]``.
    expected_deviance : float, ndarray (k,) or None
        Its expectation per channel under Poisson counts at the refolded
        means, when the engine reports it (with the history), else None.
    variance : str
        The variance of the counts `std` assumes: "model" (the refolded
        means) or "observed" (the counts).
    kept : dict of int to ndarray
        The estimates after the passes `unfold(keep=...)` named, as
        PyUnfold's ``return_iterations`` keeps them; a spectrum that
        stopped before such a pass holds its final estimate there.
    background : ndarray, float64 (m,) or (k, m), or None
        The known background of `unfold(background=...)` per spectrum, as
        the model used it (for `lines`).

    Examples
    --------
    >>> import numpy as np
    >>> import tessik
    >>> response = tessik.Response.gaussian(np.linspace(100.0, 1000.0, 32), k=tessik.options.K_SCINTILLATOR)
    >>> result = tessik.unfold(np.full(32, 40.0), response, iterations=10, uncertainty="propagation")
    >>> result
    Unfolding(estimate 32, 10 passes, stopped by iterations, std by propagation)
    >>> result.std.shape, result.history.deviance.shape
    ((32,), (10,))
    """

    estimate: np.ndarray
    passes: int | np.ndarray
    stopped_by: str | np.ndarray
    history: History
    std: np.ndarray | None
    covariance: np.ndarray | None
    refolded: np.ndarray
    counts: np.ndarray = field(repr=False)
    response: Response = field(repr=False)
    uncertainty: str | None = None
    deviance: float | np.ndarray = float("nan")
    expected_deviance: float | np.ndarray | None = None
    variance: str = "model"
    # The caches behind `area` without the covariance: the (J, w) pairs of
    # propagation, or the bootstrap's replica estimates (k, R, n).
    _jacobian: list | None = field(default=None, repr=False)
    _replicas: np.ndarray | None = field(default=None, repr=False)
    kept: dict = field(default_factory=dict, repr=False)
    background: np.ndarray | None = field(default=None, repr=False)

    @property
    def energies(self) -> np.ndarray:
        """The energy of each bin of the estimate (the response's bin energies)."""
        return self.response.bin_energies

    def lines(self, energies: ArrayLike, *, spectrum: int | None = None, live_time: float | None = None,
              **fit_options: Any) -> LineFit:
        """Photons of each line by a likelihood fit of the counts this unfolding holds, with its response.

        The counts (and the background given to `unfold`) are fitted again
        by `tessik.lines`: lines at exactly `energies` over a smooth
        continuum, to the maximum of the likelihood, whatever the passes of
        the unfolding. The estimate itself is not used.

        Parameters
        ----------
        energies : array_like of float, shape (L,)
            The line energies (keV).
        spectrum : int, optional
            Which of k spectra; needed when the unfolding holds several.
        live_time : float, optional
            The live time (s), for `LineFit.rates`.
        **fit_options
            Passed on to `tessik.lines` (``fit_range``, ``knot_spacing``,
            ``tolerance``, ``max_iterations``, or ``background`` to replace
            the unfolding's own).

        Returns
        -------
        LineFit

        Raises
        ------
        ValueError
            `spectrum` missing for several spectra, or out of range.

        Examples
        --------
        >>> import numpy as np
        >>> import tessik
        >>> axis = np.arange(20.0, 400.0, 1.0)
        >>> response = tessik.Response.gaussian(axis, fwhm=(4.0, 0.0, 0.0))
        >>> truth = np.full(axis.size, 50.0)
        >>> truth[np.searchsorted(axis, 200.0)] += 4000.0
        >>> result = tessik.unfold(np.random.default_rng(1).poisson(response.fold(truth)), response)
        >>> result.lines([200.0]).status
        ('fitted',)
        """
        from tessik.line_fit import lines as fit_lines

        counts, background = self.counts, self.background
        if counts.ndim == 2:
            k = counts.shape[0]
            if spectrum is None:
                raise ValueError(f"lines: this unfolding holds {k} spectra: give spectrum= (0 ... {k - 1})")
            s = _index(spectrum, "spectrum")
            if not -k <= s < k:
                raise ValueError(f"spectrum: expected 0 ... {k - 1}, got {s}")
            counts = counts[s]
            background = None if background is None else background[s]
        elif spectrum is not None and _index(spectrum, "spectrum") not in (0, -1):
            raise ValueError(f"spectrum: this unfolding holds one spectrum (0), got {spectrum}")
        fit_options.setdefault("background", background)
        return fit_lines(counts, self.response, energies, live_time=live_time, **fit_options)

    def area(self, lo: float, hi: float, *, spectrum: int | None = None,
             bins: bool = False) -> tuple[float, float] | tuple[np.ndarray, np.ndarray]:
        """A window sum of the estimate over a range of bins, and its Poisson-propagated std.

        This is not a line intensity: for the photons of a line use
        `lines` (or `tessik.lines`), which fits the counts to the maximum of
        the likelihood. A window sum of an ML-EM estimate stopped after a
        number of passes is biased, and the bias in units of its std grows
        with the counts (ML-EM converges slowest in the fine detail a line
        is made of), so that at high counts the sum is off by many times its
        std unless the unfolding ran to convergence. The std
        describes the Poisson noise of the counts propagated through the
        passes run, not that bias. docs/line-intensities.md gives the
        measurements.

        Parameters
        ----------
        lo, hi : float, or int with ``bins=True``
            Energies: the bins whose energy lies in ``lo <= E <= hi``; with
            ``bins=True`` the bin indices ``lo <= j < hi``.
        spectrum : int, optional
            Which of k spectra; None gives every spectrum's.
        bins : bool, default False
            Take `lo` and `hi` as bin indices.

        Returns
        -------
        (float, float), or two ndarrays (k,)
            The sum and its std (NaN without an uncertainty; with
            ``covariance=False``, J or the replicas are kept for it only
            while they fit in 256 MiB, and beyond an area's std is refused).
            The std is ``sqrt(1^T C 1)`` over the range, C the estimate's
            covariance: from `covariance` when it was kept, else from J
            (propagation) or from the bootstrap replicas, never forming
            n x n. The bins' correlations, strongly positive between
            neighbours, are in it.

        Raises
        ------
        ValueError
            An empty or reversed range.
        """
        if bins:
            lo_j, hi_j = _index(lo, "lo"), _index(hi, "hi")
            n = self.response.n_bins
            if not (0 <= lo_j < hi_j <= n):
                raise ValueError(f"area: expected bins 0 <= lo < hi <= {n}, got {lo_j}, {hi_j}")
            mask = np.zeros(n, bool)
            mask[lo_j:hi_j] = True
        else:
            lo_e, hi_e = float(lo), float(hi)
            mask = (self.energies >= lo_e) & (self.energies <= hi_e)
            if not (lo_e <= hi_e) or not mask.any():
                raise ValueError(f"area: no bin has its energy in {lo_e:g} ... {hi_e:g}")
        est = np.atleast_2d(self.estimate)
        total = est[:, mask].sum(axis=1)
        k = est.shape[0]
        std = np.full(k, np.nan)
        if self.covariance is not None:
            cov = self.covariance.reshape(k, *self.covariance.shape[-2:])
            std = np.sqrt(cov[:, mask][:, :, mask].sum(axis=(1, 2)))
        elif self._jacobian is not None:
            # 1^T J diag(w) J^T 1 = sum_i w_i (sum_{j in range} J[j, i])^2
            for s_, (jac, weight) in enumerate(self._jacobian):
                std[s_] = math.sqrt(float(np.dot(jac[mask].sum(axis=0) ** 2, weight)))
        elif self._replicas is not None:
            for s_, rep in enumerate(self._replicas):
                std[s_] = rep[:, mask].sum(axis=1).std(ddof=1)
        elif self.uncertainty is not None:
            raise ValueError("area: the std of an area needs the covariance, or J or the bootstrap replicas, "
                             "which were too large to keep beside the std alone; unfold with covariance=True")
        if spectrum is not None:
            return float(total[spectrum]), float(std[spectrum])
        if np.ndim(self.estimate) == 1:
            return float(total[0]), float(std[0])
        return total, std

    def rates(self, live_time: float) -> tuple[np.ndarray, np.ndarray | None]:
        """The estimate and its std per second of `live_time` (seconds, > 0): (rate, std or None)."""
        t = float(live_time)
        if not (t > 0 and math.isfinite(t)):
            raise ValueError(f"live_time: expected a finite number of seconds > 0, got {live_time!r}")
        return self.estimate / t, None if self.std is None else self.std / t

    def to_xarray(self) -> Any:
        """The estimate (and std) as an xarray Dataset with an energy coordinate.

        Raises
        ------
        ImportError
            Without xarray (the `xarray` extra).
        """
        try:
            import xarray
        except ImportError:
            raise ImportError(f"Unfolding.to_xarray needs xarray: {install_hint('xarray')}") from None
        dims = ("energy",) if np.ndim(self.estimate) == 1 else ("spectrum", "energy")
        data = {"estimate": (dims, self.estimate)}
        if self.std is not None:
            data["std"] = (dims, self.std)
        return xarray.Dataset(data, coords={"energy": self.energies},
                              attrs={"passes": str(self.passes), "uncertainty": str(self.uncertainty),
                                     "variance": self.variance})

    def __repr__(self):
        shape = "x".join(map(str, self.estimate.shape))
        if isinstance(self.passes, int):
            ran = f"{self.passes} passes, stopped by {self.stopped_by}"
        elif self.passes.size == 0:
            ran = "no spectra"
        else:
            ran = f"{int(self.passes.min())} ... {int(self.passes.max())} passes"
        errors = f", std by {self.uncertainty}" if self.uncertainty else ""
        return f"Unfolding(estimate {shape}, {ran}{errors})"

    def plot(self, ax: Any = None, *, spectrum: int | Sequence[int] | None = 0, title: str | None = None,
             live_time: float | None = None, unit: str = "keV") -> Any:
        """Draw the measured counts with the refolded estimate over them, the estimate with its
        +-1 sigma band, and the residuals, as `tessik-unfold --plot` draws them.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Draw into this Axes (the residual panel is taken from below it);
            otherwise into a new figure.
        spectrum : int, sequence of int or None, default 0
            Which of k spectra; several (or None, the first four) go side by
            side in panels of their own, on a new figure.
        title : str, optional
            The spectrum id for the title.
        live_time : float, optional
            The live time in seconds, shown in the title.
        unit : str, default "keV"
            The unit of the energies.

        Returns
        -------
        matplotlib Axes, or a list of them
            The Axes of the counts: one for one spectrum, one per spectrum
            for several.

        Raises
        ------
        ImportError
            Without matplotlib (the `plot` extra).
        """
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise ImportError(f"Unfolding.plot needs matplotlib: {install_hint('plot')}") from None
        from tessik import plotting

        _, tops, _ = plotting.figure(self, spectra=spectrum, title=title, live_time=live_time, unit=unit, ax=ax)
        return tops[0] if np.ndim(spectrum) == 0 and spectrum is not None else tops

    def activities(self, nuclides: str | Sequence[str], *, live_time: float, reference_date: Any = None,
                   measurement_date: Any = None, spectrum: int | None = None, real_time: float | None = None,
                   x_rays: bool = False) -> Activities:
        """The activity of each nuclide (Bq) from a line fit of its lines, with stat and syst std.

        Fits the lines of `nuclides` that lie inside the response's range of
        incident energies with `Unfolding.lines` and hands the fit to
        `tessik.nuclides.activities`, which says how the lines are combined
        and the decay corrected.  The lines outside the range are reported as
        such.  The response must be per photon emitted by the source (a
        point source at its distance); its distance, where its metadata give
        it, decides the coincidence-summing warning.

        Parameters
        ----------
        nuclides : str or sequence of str
            "Cs-137", "Co-60", ...; `tessik.nuclides.names()` lists them.
        live_time : float
            Seconds.
        reference_date, measurement_date : datetime, date or ISO 8601 text, optional
            The activity at `reference_date`, counted from `measurement_date`.
        spectrum : int, optional
            Which of k spectra.
        real_time : float, optional
            Clock time of the counting, for the decay during it.
        x_rays : bool, default False
            Use the table's x-ray lines too.

        Returns
        -------
        tessik.nuclides.Activities

        Raises
        ------
        ValueError
            A response not per photon emitted by the source, an unknown
            nuclide, a live time that is not > 0.

        Notes
        -----
        True-coincidence summing and self-absorption in the source are not
        modelled.
        """
        from tessik import nuclides as table

        bins = np.asarray(self.response.bin_energies, dtype=np.float64)
        span = (float(bins.min()), float(bins.max()))
        energies = table.line_energies(nuclides, x_rays=x_rays, energy_range=span)
        if energies.size == 0:
            raise ValueError(f"activities: no line of {table.describe(nuclides)} lies in the response's range "
                             f"{span[0]:g} ... {span[1]:g} keV")
        fit = self.lines(energies, spectrum=spectrum, live_time=live_time)
        distance = (self.response.metadata or {}).get("distance_cm")
        return table.activities(fit, nuclides, reference_date=reference_date, measurement_date=measurement_date,
                                real_time=real_time, distance=distance, x_rays=x_rays, energy_range=span)


def _index(value, name):
    return v.integer(f"area: {name} with bins=True", value)
