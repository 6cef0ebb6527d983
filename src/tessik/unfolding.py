"""`unfold`: ML-EM unfolding of measured spectra with a Response, stopping rules and uncertainties."""

from __future__ import annotations

import dataclasses
import math
import os
import sys
import threading
import time
import warnings
from dataclasses import dataclass, field

import numpy as np

from tessik import _engine
from tessik import _validate as v
from tessik import statistics as _statistics
from tessik import stop as _stop
from tessik import warnings as _warnings
from tessik._extras import install_hint
from tessik.options import (HISTORY_PASSES, ITERATIONS, REASONS, REPLICAS, UNCERTAINTIES, UnfoldOptions,
                            check_counts, history_kept)
from tessik.response import Response
from tessik.systematics import warn_untuned

# Long runs go through the engine in blocks of passes that take about this
# long, so that Ctrl-C (which Python handles only between engine calls) lands
# within a fraction of a second and the progress bar moves.
BLOCK_SECONDS = 0.2
# Work of the first block, in stored entries x passes x spectra: a few
# milliseconds, after which the block length follows the measured speed.
FIRST_BLOCK_WORK = 2e7
# Blocks last at least this many times the fixed cost of one engine call, so
# that on a loaded machine (where starting the engine's threads can cost as
# much as many passes) that cost stays a small part of the run.
OVERHEAD_FACTOR = 4.0
# ... but never longer than this: a noisy measurement on a loaded machine can
# make the fitted fixed cost look like seconds, and Ctrl-C waits for a block.
MAX_BLOCK_SECONDS = 1.0
# A progress bar appears only once a run has taken this long.
PROGRESS_DELAY = 0.5
# A rule met within this many passes has barely unfolded the spectrum: warned.
EARLY_PASSES = 3


# The most memory the Jacobians (n x m doubles a spectrum) or the bootstrap's
# replica estimates of a call may take to be kept for areas when the
# covariance is not built.
JACOBIAN_BYTES = 256 << 20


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
    jacobian: np.ndarray | None = field(default=None, repr=False)
    replicas: np.ndarray | None = field(default=None, repr=False)
    kept: dict = field(default_factory=dict, repr=False)
    background: np.ndarray | None = field(default=None, repr=False)

    @property
    def energies(self) -> np.ndarray:
        """The energy of each bin of the estimate (the response's bin energies)."""
        return self.response.bin_energies

    def lines(self, energies, *, spectrum=None, live_time=None, **fit_options):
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
            s = _operator_index(spectrum, "spectrum")
            if not -k <= s < k:
                raise ValueError(f"spectrum: expected 0 ... {k - 1}, got {s}")
            counts = counts[s]
            background = None if background is None else background[s]
        elif spectrum is not None and _operator_index(spectrum, "spectrum") not in (0, -1):
            raise ValueError(f"spectrum: this unfolding holds one spectrum (0), got {spectrum}")
        fit_options.setdefault("background", background)
        return fit_lines(counts, self.response, energies, live_time=live_time, **fit_options)

    def area(self, lo, hi, *, spectrum=None, bins=False):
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
            lo_j, hi_j = _operator_index(lo, "lo"), _operator_index(hi, "hi")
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
        elif self.jacobian is not None:
            # 1^T J diag(w) J^T 1 = sum_i w_i (sum_{j in range} J[j, i])^2
            for s_, (jac, weight) in enumerate(self.jacobian):
                std[s_] = math.sqrt(float(np.dot(jac[mask].sum(axis=0) ** 2, weight)))
        elif self.replicas is not None:
            for s_, rep in enumerate(self.replicas):
                std[s_] = rep[:, mask].sum(axis=1).std(ddof=1)
        elif self.uncertainty is not None:
            raise ValueError("area: the std of an area needs the covariance, or J or the bootstrap replicas, "
                             "which were too large to keep beside the std alone; unfold with covariance=True")
        if spectrum is not None:
            return float(total[spectrum]), float(std[spectrum])
        if np.ndim(self.estimate) == 1:
            return float(total[0]), float(std[0])
        return total, std

    def rates(self, live_time):
        """The estimate and its std per second of `live_time` (seconds, > 0): (rate, std or None)."""
        t = float(live_time)
        if not (t > 0 and math.isfinite(t)):
            raise ValueError(f"live_time: expected a finite number of seconds > 0, got {live_time!r}")
        return self.estimate / t, None if self.std is None else self.std / t

    def to_xarray(self):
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

    def plot(self, ax=None, *, spectrum=0, title=None, live_time=None, unit="keV"):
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

    def activities(self, nuclides, *, live_time, reference_date=None, measurement_date=None, spectrum=None,
                   real_time=None, x_rays=False):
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


def unfold(counts, response, *, iterations=ITERATIONS, stop=None, smoothing=0.0, sensitivity=None, start=None,
           uncertainty=None, variance="model", replicas=REPLICAS, resample="counts", seed=None, threads=0,
           progress=False, history=True, covariance=True, options=None, keep=(), background=None) -> Unfolding:
    """Unfold measured counts with a detector response by ML-EM.

    Parameters
    ----------
    counts : array_like, shape (m,) or (k, m)
        Counts per channel, any real dtype (integer counts as instruments
        write them are converted to float64); finite and >= 0, at least one
        spectrum. Masked arrays are refused: their mask would be dropped.
    response : tessik.Response
        The detector response, n bins x m channels.
    iterations : int, default 100
        The most passes (0 returns `start`). More passes give a sharper and
        noisier estimate: the number of passes is the regularisation.
    stop : tessik.stop.Rule, list of Rule, tessik.stop.Holdout or None, default None
        None runs `iterations` passes; `tessik.stop.tolerance(t)`,
        `tessik.stop.deviance(d)`, `tessik.stop.discrepancy(tau)`, or
        several (a list, or ``a | b``); or `tessik.stop.holdout(...)`, alone.
        Each spectrum stops on its own, within `iterations` (see
        `tessik.stop`).
    smoothing : float, default 0.0
        The weight ``0 <= lambda <= 0.5`` of the smoothing sweep after every pass,
        ``x[j] += lambda*((x[j-1] - 2x[j]) + x[j+1])`` in place for j = 1 ... n-2;
        its effect grows with lambda x passes (see `tessik.UnfoldOptions`).
    sensitivity : array_like, shape (n,), optional
        The divisor of each bin; None means ``response.efficiency`` (the row
        sums), which makes the estimate count the units that reached the
        detector.
    start : array_like, shape (n,) or (k, n), "jeffreys", optional
        The first estimate, >= 0; None means ones. "jeffreys" is the
        Jeffreys prior of PyUnfold, proportional to 1/E over the bins
        (all bin energies must be > 0), scaled per spectrum so that its
        refolded total is that of the counts.
    uncertainty : {None, "bootstrap", "propagation"}, default None
        Adds `std` and `covariance` to the result:

        - "bootstrap": `replicas` Poisson resamples of the refolded estimate
          (a parametric bootstrap; ``variance="observed"`` resamples the
          counts) drawn from
          ``numpy.random.default_rng(seed)`` (reproducible for a given seed),
          unfolded in one batch with the same settings and the number of
          passes the measured spectrum took (a stopping rule decides that
          once: a replica carries twice the noise of the measurement and
          would be run longer by its own rule); std and covariance are those
          of the replica estimates. Time: replicas x that of the unfolding;
          memory: replicas x (n + m) doubles and the n x n covariance.
        - "propagation": the derivative of the estimate with respect to the
          counts, J (n x m), carried through every pass along the run
          (forward mode, as in D'Agostini's propagation), with Poisson
          variance of the counts: covariance = J diag(e) J^T, e the refolded
          estimate (``variance="observed"``: J diag(y) J^T). Memory: J and
          the covariance, n*m + n*n doubles (256 MiB at n = m = 4096), never
          anything of (n*m)^2; time: passes x m x nnz multiply-adds over the
          threads, so it suits moderate passes; it is linear, so it
          underrates the spread where counts are very few.
    variance : {"model", "observed"}, default "model"
        The variance of the counts both uncertainties assume: the refolded
        means (right at any count, and empty channels carry some), or the
        counts themselves (too small a std at low counts).
    replicas : int, default 200
        Replicas of "bootstrap", 2 to 1000000.
    resample : {"counts", "response", "both"}, default "counts"
        What a replica of "bootstrap" draws anew: Poisson counts; the
        response, from a multinomial draw of the simulated events it was made
        of (a response from `Response.from_events`; the measured counts held
        fixed), for the spread that the simulation's finite statistics give;
        or both. With the response drawn anew each replica has a response of
        its own and runs alone, not in one batch with the others: the time
        is that of `replicas` separate unfoldings and as many responses made
        from their tables. Refused for a response without its events.
    seed : None, int >= 0, sequence of int, SeedSequence or Generator
        The seed of the bootstrap replicas.
    threads : int, default 0
        Engine threads at most, 0 to 256; 0 means every core the process may
        use (see `tessik.UnfoldOptions`). Results are the same for every value.
    progress : bool, default False
        A progress bar on stderr, shown once the run takes longer than half
        a second.
    history : bool, default True
        Keep the statistics of every pass (of at most the first 100000 per
        spectrum, and at most 1 GiB for all the spectra of the call: see
        `tessik.options.history_kept`); False keeps none.
    covariance : bool, default True
        With an uncertainty, also the n x n covariance; False gives the std
        alone, in memory of O(n) per spectrum beyond the run itself (see
        `tessik.UnfoldOptions`).
    options : tessik.UnfoldOptions, optional
        All of the options above as one object, instead of the keywords
        (giving both is refused).
    keep : sequence of int, optional
        Passes (1 ... iterations) after which the estimates are kept in
        `Unfolding.kept`; the results are the same bits with and without.
    background : array_like, shape (m,) or (k, m), optional
        Known expected background counts per channel (a background
        measurement scaled to this one's live time), finite and >= 0. The
        model of every pass, of the stopping rules and of the uncertainties
        is then ``response.fold(x) + background``, and `refolded` includes
        it. Do not subtract a background from the counts instead: that
        biases the estimate (clipped) or is refused (negative counts).

    Returns
    -------
    Unfolding
        The estimate, the passes run and why each spectrum stopped, the
        history, the uncertainties and the refolded estimate; one spectrum's
        fields are (n,)-shaped, k spectra's (k, n).

    Raises
    ------
    TypeError, ValueError
        A bad argument or option, before anything runs; the message names it.
        Also an estimate that became NaN or infinite (an overflow: all inputs
        are checked finite first), naming the spectrum, bin and pass.
    KeyboardInterrupt
        Ctrl-C, within about 0.2 s (see Notes).

    Warns
    -----
    HistoryLimitWarning
        A run went beyond the passes its history keeps (100000, fewer for
        more than 671 spectra: `tessik.options.history_kept`): its history
        holds the first ones.
    tessik.warnings.RuleNotMetWarning, tessik.warnings.EarlyStopWarning
        A rule never met within `iterations` passes, or met within the
        first 3: the message names the spectra, their passes and deviance.
    tessik.warnings.NegativeEstimateWarning
        The smoothing sweep made bins negative.
    tessik.warnings.ResponseWarning
        A bin with an efficiency above 1, or of 0 (its estimate, undefined,
        stays 0).

    Notes
    -----
    The passes run in blocks of about 0.2 s (longer only where one engine
    call has a large fixed cost), so KeyboardInterrupt arrives within about
    that time; the Jacobian of "propagation" is one engine call, which runs
    on a worker thread while this thread waits, so an interrupt returns at
    once and the abandoned call finishes in the background. Each spectrum's
    result is the same bits whatever the batch, the blocks and the threads.

    Examples
    --------
    >>> import numpy as np
    >>> import tessik
    >>> energies = np.linspace(100.0, 1000.0, 64)
    >>> response = tessik.Response.gaussian(energies, k=tessik.options.K_SCINTILLATOR)
    >>> truth = 10.0 + 500.0 * np.exp(-0.5 * ((energies - 662.0) / 10.0) ** 2)
    >>> counts = np.random.default_rng(1).poisson(response.fold(truth))
    >>> result = tessik.unfold(counts, response, stop=tessik.stop.deviance(1.0))
    >>> result.estimate.shape, result.stopped_by
    ((64,), 'deviance')
    >>> tessik.unfold(counts, response, smoothing=1.5)
    Traceback (most recent call last):
    ...
    ValueError: smoothing must lie in 0 <= lambda <= 0.5, got 1.5: ...
    """
    given = dict(iterations=iterations, stop=stop, smoothing=smoothing, uncertainty=uncertainty,
                 variance=variance, replicas=replicas, resample=resample, seed=seed, threads=threads,
                 progress=progress, history=history, covariance=covariance)
    if not isinstance(response, Response):
        raise TypeError(f"response: expected a tessik.Response, got {type(response).__name__}")
    n, m = response.n_bins, response.n_channels
    check_counts("counts", counts)
    y = v.real_array("counts", counts, (1, 2))
    v.length("counts", y, m, "one per channel of the response")
    v.finite("counts", y)
    v.nonnegative("counts", y)
    single = y.ndim == 1
    y2 = y.reshape(-1, m)
    k = y2.shape[0]
    options = _options(options, given)
    options.check_history(k)
    response.sanity_warnings(stacklevel=3)
    warn_untuned(response, stacklevel=3)
    if sensitivity is None:
        sens = np.array(response.efficiency)
    else:
        check_counts("sensitivity", sensitivity)
        sens = v.real_array("sensitivity", sensitivity)
        v.length("sensitivity", sens, n, "one per bin of the response")
        v.finite("sensitivity", sens)
        v.nonnegative("sensitivity", sens)
    if start is None:
        x0 = np.ones((k, n))
    elif isinstance(start, str):
        x0 = _named_start(start, response, y2)
    else:
        check_counts("start", start)
        x0 = v.real_array("start", start, (1, 2))
        v.length("start", x0, n, "one per bin of the response")
        if x0.ndim == 2 and (single or x0.shape[0] != k):
            raise ValueError(f"start: expected shape ({n},){'' if single else f' or ({k}, {n})'} for counts of "
                             f"shape {y.shape}, got {x0.shape}")
        v.finite("start", x0)
        v.nonnegative("start", x0)
        x0 = np.array(np.broadcast_to(x0, (k, n)))
    b = _background(background, y, k, m)
    uncertainty = options.uncertainty
    rng = np.random.default_rng(options.seed) if uncertainty == "bootstrap" else None
    # Refused before anything runs: a response without the events to draw it anew from.
    resampler = None
    if options.resample != "counts":
        if sensitivity is not None:
            raise ValueError(f"resample={options.resample!r}: each replica's response, drawn anew, has its own "
                             "efficiency, which a given sensitivity would not follow; leave sensitivity out "
                             "(the response's efficiency is the default), or resample only the counts")
        from tessik.detector.events import Resampler

        resampler = Resampler(response)

    marks = _keep_passes(keep, options.iterations)
    kept = {}
    run = _Runner(response, sens, options, b)
    if isinstance(options.stop, _stop.Holdout):
        options.stop.check_counts(y2)
        if marks:
            raise ValueError("keep: not with stop.holdout, whose passes are chosen per spectrum")
        chosen = _holdout_passes(run, y2, x0, options.stop, options.iterations, b)
        estimate, passes, reasons, dev, chg = _fixed_passes(run, y2, x0, chosen, options.history, b)
        reasons[:] = REASONS.index("holdout")
    else:
        estimate, passes, reasons, dev, chg = run(y2, x0, history=options.history, label="unfolding",
                                                  names=_spectrum_name(k), keep=marks)
        kept = run.kept
    refolded = _engine.fold(estimate, response.offsets, response.indices, response.values, m,
                            threads=run.threads_for(k))
    if b is not None:
        refolded += b
    final = _statistics.deviance_per_channel(y2, refolded)
    # The noise level of that deviance: its expectation under Poisson counts at
    # the refolded means, per channel (what the discrepancy rule compares with).
    expected = np.array([float(_engine.expected_deviance(np.ascontiguousarray(refolded[s])).sum()) / m
                         for s in range(k)])
    _warn_rules(options, passes, reasons, final, expected, k)
    if options.smoothing > 0:
        negative = np.flatnonzero((estimate < 0).any(axis=1))
        if negative.size:
            warnings.warn(f"smoothing {options.smoothing}: the sweep made bins of the estimate negative in "
                          + _warnings.names_of(negative, lambda s: f"{int((estimate[s] < 0).sum())} bins, "
                                                                   f"least {estimate[s].min():.4g}"),
                          _warnings.NegativeEstimateWarning, stacklevel=2)
    # The variance of the counts: the model's means, or the counts as observed.
    weights = refolded if options.variance == "model" else y2
    std = covariance = jacobians = replicas_kept = None
    used = options.variance
    if uncertainty == "bootstrap":
        if resampler is None:
            std, covariance, replicas_kept = _bootstrap(run, weights, x0, passes, options.replicas, rng,
                                                        options.covariance)
        else:
            std, covariance, replicas_kept = _bootstrap_responses(
                run, resampler, y2, weights, x0, passes, options, rng)
    elif uncertainty == "propagation":
        std, covariance, jacobians, used = _propagation(run, y2, weights, x0, passes, options.covariance,
                                                        model=options.variance == "model")

    def shaped(a):
        return a[0] if single else a

    stopped_by = np.array([REASONS[r] for r in reasons], dtype=f"<U{max(map(len, REASONS))}")
    return Unfolding(
        estimate=shaped(estimate),
        passes=int(passes[0]) if single else passes,
        stopped_by=str(stopped_by[0]) if single else stopped_by,
        history=History(deviance=shaped(dev), change=shaped(chg)),
        std=None if std is None else shaped(std),
        covariance=None if covariance is None else shaped(covariance),
        refolded=shaped(refolded),
        counts=y,
        response=response,
        uncertainty=uncertainty,
        deviance=float(final[0]) if single else final,
        expected_deviance=None if expected is None else (float(expected[0]) if single else expected),
        variance=used,
        jacobian=jacobians,
        replicas=replicas_kept,
        kept={p: shaped(a) for p, a in kept.items()},
        background=None if b is None else shaped(b))


# The hold-out's engine calls: at most this many passes, and this many group sums (a block's memory).
HOLDOUT_BLOCK_PASSES = 16
HOLDOUT_BLOCK_VALUES = 1 << 22


def _holdout_passes(run, y, x0, rule, iterations, background=None, *,
                    beyond=(_stop.HOLDOUT_BEYOND_FACTOR, _stop.HOLDOUT_BEYOND_PASSES, _stop.HOLDOUT_BEYOND_DROP),
                    curves=None):
    """The pass of each spectrum that best predicts held-out thinned parts of its counts (see stop.holdout).

    A known background b (k, m) is thinned with the counts: the part's mean is p (R^T x + b), so the
    part is unfolded with the background p b, and the rest's mean is (1 - p)/p R^T x + (1 - p) b.
    A spectrum's passes end once it has run a * best + c passes, best its best pass so far, and its
    summed likelihood lies more than d below the best, beyond = (a, c, d) (None: all `iterations`); its
    splits then leave the batch, which changes no other spectrum's bits.
    curves: a list to which each pass appends the (k,) summed log-likelihoods and their margins (NaN
    for spectra whose passes have ended), for the benchmark that measures `beyond`.
    """
    k, m = y.shape
    splits, p = rule.splits, rule.fraction
    # Row s * splits + t: split t of spectrum s, drawn from the spectrum's own
    # stream (the same splits whatever the batch it is unfolded in).
    whole = np.repeat(y, splits, axis=0)
    part = np.empty_like(whole)
    counts = y.astype(np.int64)
    for s, rng in enumerate(rule.streams(k)):
        part[s * splits:(s + 1) * splits] = rng.binomial(np.broadcast_to(counts[s], (splits, m)), p)
    rows = part.shape[0]
    # Channel i of row r is summed into slot r * m + its group (groups number from 0 in each row).
    groups = _holdout_groups(part, _stop.HOLDOUT_GROUP_COUNTS)
    held = np.bincount((np.arange(rows)[:, None] * m + groups).ravel(), weights=(whole - part).ravel(),
                       minlength=rows * m).reshape(rows, m)
    x = np.array(np.repeat(x0, splits, axis=0), order="C")
    b = None if background is None else np.repeat(background, splits, axis=0)
    best = np.full(k, -np.inf)
    best_pass = np.zeros(k, np.int64)
    r = run.r
    scale = (1.0 - p) / p
    live = np.arange(k)             # the spectra whose passes go on, and below the arrays of their rows
    held = held.ravel()
    done = 0
    while done < iterations and live.size:
        # The engine runs a block of passes and sums each pass's refold over the groups (the bits of a
        # pass, a fold and a bincount per pass); the rule then reads the block pass by pass.
        block = int(min(iterations - done, max(1, HOLDOUT_BLOCK_VALUES // max(held.size, 1)), HOLDOUT_BLOCK_PASSES))
        x, means = _engine.holdout_means(part, r.offsets, r.indices, r.values, groups, sensitivity=run.sensitivity,
                                         start=x, iterations=block, scale=scale,
                                         background=None if b is None else p * b,
                                         rest=None if b is None else (1.0 - p) * b, smoothing=run.smoothing,
                                         threads=run.threads_for(part.shape[0]))
        means = means.reshape(block, held.size)
        with np.errstate(divide="ignore", invalid="ignore"):
            term = np.where(held > 0, held * np.log(means), 0.0) - means
        logliks = term.reshape(block, live.size, splits * m).sum(axis=2)
        # A later pass wins only by more than 1e-9 of the sum's terms: where the
        # groups cannot tell passes apart (one group, whose total every pass
        # keeps but for the 1e-12 guard, about 1e-11 here and there), the
        # earliest pass stays chosen; gains that small are no evidence at any
        # count (0.03 of a log-likelihood unit at 1e7 counts).
        margins = 1e-9 * np.abs(term).reshape(block, live.size, splits * m).sum(axis=2)
        going = np.ones(live.size, bool)
        for q in range(block):
            at = done + q + 1
            now = live[going]
            loglik, margin = logliks[q, going], margins[q, going]
            if curves is not None:
                curve = np.full((2, k), np.nan)
                curve[:, now] = loglik, margin
                curves.append(curve)
            better = loglik > best[now] + margin
            best[now[better]] = loglik[better]
            best_pass[now[better]] = at
            if beyond is not None:
                # (A spectrum with no pass chosen yet, whose likelihood is -inf, goes on.)
                a, c, d = beyond
                going[going] = ((best_pass[now] == 0) | (at < a * best_pass[now] + c)
                                | ~(loglik < best[now] - d))
                if not going.any():
                    break
        done += block
        if not going.all():
            keep = np.repeat(going, splits)
            live = live[going]
            x, part, groups = np.array(x[keep], order="C"), part[keep], groups[keep]
            b = None if b is None else b[keep]
            held = held.reshape(-1, m)[keep].ravel()
    return best_pass


def _holdout_groups(part, least):
    """Per row, the group of every channel: neighbours joined from channel 0 until the row's counts in the
    group reach `least`; a remainder that does not is joined to the group before it (if there is one)."""
    rows, m = part.shape
    groups = np.empty((rows, m), np.int64)
    current = np.zeros(rows, np.int64)
    held = np.zeros(rows)
    for i in range(m):
        groups[:, i] = current
        held += part[:, i]
        full = held >= least
        current += full
        held[full] = 0.0
    short = (groups[:, -1] == current) & (current > 0) if m else np.zeros(rows, bool)
    for row in np.flatnonzero(short):
        groups[row, groups[row] == current[row]] -= 1
    return groups


def _fixed_passes(run, y, x0, chosen, history, background=None):
    """Each spectrum unfolded for its own number of passes (groups of equal passes in one batch)."""
    k, n = x0.shape
    estimate = np.array(x0, order="C")
    passes = np.zeros(k, np.int64)
    reasons = np.zeros(k, np.int8)
    width = int(chosen.max()) if (history and k) else 0
    dev = np.full((k, min(width, history_kept(k))), np.nan)
    chg = np.full_like(dev, np.nan)
    for value in np.unique(chosen):
        rows = np.flatnonzero(chosen == value)
        e, p_, _, d, c = run(y[rows], x0[rows], history=history, label="unfolding", iterations=int(value),
                             rule=_stop.Rule(), background=None if background is None else background[rows])
        estimate[rows], passes[rows] = e, p_
        if history:
            dev[rows, :d.shape[1]], chg[rows, :c.shape[1]] = d, c
    return estimate, passes, reasons, dev, chg


START_NAMES = ("jeffreys",)


def _keep_passes(keep, iterations):
    """The passes of `keep`, checked: integers from 1 to `iterations`."""
    import operator
    marks = []
    for p in keep:
        if isinstance(p, (bool, np.bool_)):
            raise TypeError(f"keep: expected pass numbers, got {p!r}")
        try:
            p = operator.index(p)
        except TypeError:
            raise TypeError(f"keep: expected pass numbers, got {type(p).__name__}") from None
        if not 1 <= p <= iterations:
            raise ValueError(f"keep: expected passes from 1 to iterations ({iterations}), got {p}")
        marks.append(int(p))
    return sorted(set(marks))


def _named_start(name, response, y):
    """The first estimate a name stands for, one row per spectrum."""
    if name not in START_NAMES:
        raise ValueError(f"start: expected an array or one of {', '.join(map(repr, START_NAMES))}, got {name!r}")
    energies = np.asarray(response.bin_energies, dtype=np.float64)
    if not (energies > 0).all():
        j = int(np.flatnonzero(~(energies > 0))[0])
        raise ValueError(f"start 'jeffreys': expected bin energies > 0 (the prior is 1/E), got {energies[j]:g} "
                         f"at bin {j}")
    shape = 1.0 / energies
    refolded = float(response.fold(shape).sum())
    totals = y.sum(axis=1)
    scale = np.where((totals > 0) & (refolded > 0), totals / (refolded if refolded > 0 else 1.0), 1.0)
    return np.array(scale[:, None] * shape[None, :], order="C")


def _warn_rules(options, passes, reasons, final, expected, k):
    """Say when a rule was never met, or met within the first EARLY_PASSES passes."""
    rule = options.stop
    if not rule.active or options.iterations == 0:
        return
    if isinstance(rule, _stop.Holdout):
        capped = np.flatnonzero(passes >= options.iterations)
        if capped.size:
            warnings.warn(f"stop {rule!r}: the held-out likelihood still grew at the last of {options.iterations} "
                          f"passes for {capped.size} of {k} spectra: {_warnings.names_of(capped)}; more "
                          "iterations would choose more passes", _warnings.RuleNotMetWarning, stacklevel=3)
        early = np.flatnonzero(passes <= EARLY_PASSES)
        if early.size:
            warnings.warn(f"stop {rule!r}: chose at most {EARLY_PASSES} passes for {early.size} of {k} spectra: "
                          f"{_warnings.names_of(early, lambda s: f'{int(passes[s])} pass' + 'es' * (int(passes[s]) != 1))}; the held-out counts "
                          "preferred an estimate of few passes (a spectrum without structure the counts resolve, or "
                          "parts too sparse to tell later passes apart): the estimate is barely unfolded",
                          _warnings.EarlyStopWarning, stacklevel=3)
        return

    def describe(s):
        text = f"{int(passes[s])} pass{'es' * (int(passes[s]) != 1)}, deviance per channel {final[s]:.4g}"
        return text if expected is None else text + f", expected {expected[s]:.4g}"

    unmet = np.flatnonzero((reasons == 0) & (passes >= options.iterations))
    if unmet.size:
        warnings.warn(f"stop {rule!r}: never met within {options.iterations} passes by {unmet.size} of {k} "
                      f"spectra: {_warnings.names_of(unmet, describe)}; their estimates are those of the last pass",
                      _warnings.RuleNotMetWarning, stacklevel=3)
    early = np.flatnonzero((reasons != 0) & (passes <= EARLY_PASSES))
    if early.size:
        warnings.warn(f"stop {rule!r}: met within {EARLY_PASSES} passes by {early.size} of {k} spectra: "
                      f"{_warnings.names_of(early, describe)}; the estimate is barely unfolded (on a sparse "
                      "spectrum an estimate of few passes already fits the deviance's noise level: "
                      "stop.holdout chooses the pass from the counts themselves)",
                      _warnings.EarlyStopWarning, stacklevel=3)


_DEFAULTS = {f.name: f.default for f in dataclasses.fields(UnfoldOptions)}


def _background(background, y, k, m):
    """The background argument as float64 (k, m), checked, or None."""
    if background is None:
        return None
    check_counts("background", background)
    b = v.real_array("background", background, (1, 2))
    v.length("background", b, m, "one per channel of the response")
    if b.ndim == 2 and (y.ndim == 1 or b.shape[0] != k):
        raise ValueError(f"background: expected shape ({m},){'' if y.ndim == 1 else f' or ({k}, {m})'} for "
                         f"counts of shape {y.shape}, got {b.shape}")
    v.finite("background", b)
    v.nonnegative("background", b)
    return np.array(np.broadcast_to(b, (k, m)), dtype=np.float64)


def _options(options, given) -> UnfoldOptions:
    """The options object of a call: made from the keywords, or the one given instead of them."""
    if options is None:
        return UnfoldOptions(**given)
    if not isinstance(options, UnfoldOptions):
        raise TypeError(f"options: expected a tessik.UnfoldOptions, got {type(options).__name__}")
    for name, value in given.items():
        default = _DEFAULTS[name]
        if not (value is default or (type(value) is type(default) and value == default)):
            raise TypeError(f"options: give the options either as options= or as keywords, not both "
                            f"(got options= and {name}={value!r})")
    return options


class _Runner:
    """Runs the passes of a batch through the engine in blocks, for Ctrl-C and progress."""

    def __init__(self, response, sensitivity, options: UnfoldOptions, background=None):
        self.r = response
        self.background = background  # (k, m) of the spectra of the call, or None
        self.sensitivity = sensitivity
        self.options = options
        self.iterations = options.iterations
        self.rule = options.stop
        self.smoothing = options.smoothing
        self.threads = options.threads
        self.progress = options.progress

    def mlem(self, y, start, passes, history, rule, background=None):
        r = self.r
        extra = {"discrepancy_target": rule.discrepancy} if rule.discrepancy else {}
        return _engine.mlem(y, r.offsets, r.indices, r.values, sensitivity=self.sensitivity, start=start,
                            iterations=passes, tolerance=rule.tolerance, deviance_target=rule.deviance,
                            background=background,
                            smoothing=self.smoothing, history=history, threads=self.threads_for(y.shape[0]),
                            **extra)

    def threads_for(self, spectra):
        """The engine's threads for a pass over `spectra` spectra (results do not depend on it)."""
        return self.threads or _usable_cores()

    def __call__(self, y, x0, *, history, label, names=None, iterations=None, rule=None, keep=(),
                 background=None):
        """background: (k, m) for these spectra; None takes the call's own (self.background)."""
        b = self.background if background is None else background
        iterations = self.iterations if iterations is None else iterations
        self.kept = {}
        marks = sorted(p for p in set(keep) if 0 < p <= iterations)
        rule = self.rule if rule is None else rule
        k, n = x0.shape
        x = np.array(x0, order="C")
        passes = np.zeros(k, np.int64)
        reasons = np.zeros(k, np.int8)
        dev_blocks, chg_blocks = [], []
        active = np.arange(k)
        done = 0
        work = max(1, self.r.nnz + self.r.n_bins + self.r.n_channels)
        plan = _BlockLengths(max(1, int(FIRST_BLOCK_WORK / (work * max(k, 1)))))
        bar = ProgressBar(label, iterations * k) if self.progress else None
        # The statistics of the first passes only (HISTORY_PASSES, fewer for
        # many spectra: history_kept): beyond them the blocks run without, so
        # that a run of any length and width holds bounded memory.  A block
        # never straddles the limit.
        recorded = history_kept(k) if history else 0
        try:
            while active.size and done < iterations:
                length = min(plan.length, iterations - done)
                # Blocks end at the passes whose estimates are kept.
                ahead = [p for p in marks if p > done]
                if ahead:
                    length = min(length, ahead[0] - done)
                keep = done < recorded
                if keep:
                    length = min(length, recorded - done)
                elif history and done == recorded:
                    self.options.warn_history_limit(iterations, recorded, stacklevel=4, spectra=k)
                began = time.perf_counter()
                result = self.mlem(y[active], x[active], length, keep, rule, None if b is None else b[active])
                elapsed = time.perf_counter() - began
                estimate = result.estimate
                if not np.isfinite(estimate).all():
                    self._diverged(y, x, active, estimate, done, names, b)
                x[active] = estimate
                passes[active] += result.passes
                reasons[active] = result.reason
                if keep:
                    width = result.deviance.shape[-1]
                    stats = [(dev_blocks, result.deviance), (chg_blocks, result.change)]
                    for blocks, stat in stats:
                        full = np.full((k, width), np.nan)
                        full[active] = stat
                        blocks.append(full)
                active = active[result.reason == 0]
                done += length
                if done in marks:
                    self.kept[done] = x.copy()
                if bar is not None:
                    bar.update(int(passes[active].sum()) + (k - active.size) * iterations)
                plan.learn(length, elapsed)
        finally:
            if bar is not None:
                bar.close()
        for p in marks:         # spectra that all stopped before a kept pass: their final estimates
            self.kept.setdefault(p, x.copy())
        dev = np.concatenate(dev_blocks, axis=1) if dev_blocks else np.empty((k, 0))
        chg = np.concatenate(chg_blocks, axis=1) if chg_blocks else np.empty((k, 0))
        return x, passes, reasons, dev, chg

    def _diverged(self, y, x, active, estimate, done, names, b=None):
        """Find the first spectrum, pass and bin that left the finite numbers, and say so."""
        row = int(np.flatnonzero(~np.isfinite(estimate).all(axis=1))[0])
        s = int(active[row])
        state = x[s:s + 1]
        p = done
        while True:
            p += 1
            state = self.mlem(y[s:s + 1], state, 1, False, _stop.Rule(), None if b is None else b[s:s + 1]).estimate
            bad = np.flatnonzero(~np.isfinite(state[0]))
            if bad.size:
                break
        j = int(bad[0])
        who = "" if names is None else f"{names(s)}: "
        raise ValueError(
            f"{who}the estimate became {state[0, j]} at bin {j} (energy {self.r.bin_energies[j]:g}) in pass {p}, "
            "although counts, response, sensitivity and start are all finite: the iteration overflowed "
            "(counts far beyond what the response can explain, or a sensitivity far below the row sums); "
            "no result is returned")


class _BlockLengths:
    """Block lengths that take about BLOCK_SECONDS each, learnt from the calls so far.

    A call of L passes costs about a + b*L: a fixed part a (entering the engine,
    starting its threads) and b per pass.  Both are fitted to the last few
    blocks, and blocks are made to last max(BLOCK_SECONDS, OVERHEAD_FACTOR * a), at most
    MAX_BLOCK_SECONDS.
    Lengths grow at most fourfold from one block to the next.
    """

    def __init__(self, first):
        self.length = first
        self.samples = []

    def learn(self, length, elapsed):
        self.samples = (self.samples + [(length, max(elapsed, 1e-9))])[-6:]
        lengths = np.array([s[0] for s in self.samples], dtype=np.float64)
        times = np.array([s[1] for s in self.samples])
        if np.unique(lengths).size < 2:
            # One length seen: try twice as long, which also shows the fixed part.
            self.length = 2 * length
            return
        per_pass, fixed = np.polyfit(lengths, times, 1)
        fixed = max(float(fixed), 0.0)
        per_pass = max(float(per_pass), 1e-9)
        target = min(max(BLOCK_SECONDS, OVERHEAD_FACTOR * fixed), MAX_BLOCK_SECONDS)
        self.length = int(max(1, min((target - fixed) / per_pass, 4 * length)))


def _operator_index(value, name):
    import operator
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"area: {name} must be an integer with bins=True, got {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"area: {name} must be an integer with bins=True, got {type(value).__name__}") from None


def _usable_cores():
    """The cores this process may use, at least one.

    The engine's barriers sleep after a short wait, so threads beyond the free
    cores no longer hold up the others, and the engine itself takes no more
    threads than the work of a call can use.
    """
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, cores)


def _spectrum_name(k):
    return None if k == 1 else (lambda s: f"spectrum {s}")


def _bootstrap(run, y, x0, passes, replicas, rng, with_covariance=True):
    """Poisson replicas about `y`, each unfolded with the passes the measured spectrum took.

    `y` is the model's expected counts (a parametric bootstrap, the default)
    or the observed counts.  The replica estimates are kept for areas when
    the covariance is not.

    The replicas are not stopped by the rules of their own: a replica y* ~ Poisson(y)
    scatters about the true mean by twice the variance of y itself, so a deviance rule
    would run it far longer (fitting that extra noise) than the measurement was run. The
    rule chooses the regularisation once, on the measured counts, and the replicas
    measure the spread of the estimate at that regularisation.
    """
    k, n = x0.shape
    std = np.empty((k, n))
    covariance = np.empty((k, n, n)) if with_covariance else None
    # The replica estimates are kept for areas when the covariance is not, if they fit.
    kept = None if with_covariance or 8 * k * replicas * n > JACOBIAN_BYTES else np.empty((k, replicas, n))
    for s in range(k):
        resampled = rng.poisson(y[s], size=(replicas, y.shape[1])).astype(np.float64)
        start = np.broadcast_to(x0[s], (replicas, n))
        label = "bootstrap" if k == 1 else f"bootstrap {s + 1}/{k}"
        background = None if run.background is None else np.broadcast_to(run.background[s], resampled.shape)
        estimates, *_ = run(resampled, start, history=False, label=label, iterations=int(passes[s]),
                            rule=_stop.Rule(), background=background,
                            names=lambda r, s=s: f"bootstrap replica {r}" + ("" if k == 1 else f" of spectrum {s}"))
        std[s] = estimates.std(axis=0, ddof=1)
        if with_covariance:
            covariance[s] = np.cov(estimates, rowvar=False)
        elif kept is not None:
            kept[s] = estimates
    return std, covariance, kept


def _bootstrap_responses(run, resampler, y, weights, x0, passes, options, rng):
    """Replicas that each draw a response anew from its simulated events, and with "both" the counts too.

    A replica's response is made from a multinomial draw of the events behind
    the response (see `tessik.detector.events.Resampler`); its sensitivity is
    that response's own efficiency (a given sensitivity is refused).  With
    resample="response" every replica unfolds the measured counts `y`; with
    "both" Poisson counts about `weights` (the model's means, or the counts).
    Each replica has its own response, so the replicas cannot share an engine
    batch: they run side by side instead, one engine thread each, on as many
    workers as the threads allow.  The draws come from `rng` on this thread,
    spectrum by spectrum (a spectrum's counts with "both" first, then the
    tables of its replicas in order), so the results are the same bits for
    any number of workers; a worker makes its replica's response from its
    table and unfolds it.
    """
    import concurrent.futures as futures

    k, n = x0.shape
    replicas = options.replicas
    std = np.empty((k, n))
    covariance = np.empty((k, n, n)) if options.covariance else None
    kept = None if options.covariance or 8 * k * replicas * n > JACOBIAN_BYTES else np.empty((k, replicas, n))
    workers = max(1, min(replicas, run.threads or _usable_cores()))
    single = options.replace(threads=1, progress=False)
    bar = ProgressBar("bootstrap, responses drawn anew", k * replicas) if options.progress else None
    finished = 0
    pool = futures.ThreadPoolExecutor(workers, thread_name_prefix="tessik-replica")
    try:
        for s in range(k):
            if options.resample == "both":
                counts = rng.poisson(weights[s], size=(replicas, y.shape[1])).astype(np.float64)
            else:
                counts = np.broadcast_to(y[s], (replicas, y.shape[1]))
            background = None if run.background is None else run.background[s:s + 1]
            estimates = np.empty((replicas, n))

            def replica(r, cells, s=s, counts=counts, background=background, estimates=estimates):
                response = resampler.response(cells)
                sens = np.array(response.efficiency)
                name = f"bootstrap replica {r}" + ("" if k == 1 else f" of spectrum {s}")
                estimates[r] = _Runner(response, sens, single, background)(
                    counts[r:r + 1], x0[s:s + 1], history=False, label="", iterations=int(passes[s]),
                    rule=_stop.Rule(), names=lambda _: name)[0][0]

            pending = set()
            for r, cells in enumerate(resampler.tables(rng, replicas)):
                pending.add(pool.submit(replica, r, cells))
                # A few tables ahead of the workers, not all of them: memory stays bounded.
                if len(pending) >= 2 * workers:
                    done, pending = futures.wait(pending, return_when=futures.FIRST_COMPLETED)
                    for f in done:
                        f.result()
                    finished += len(done)
                    if bar is not None:
                        bar.update(finished)
            for f in futures.as_completed(pending):
                f.result()
                finished += 1
                if bar is not None:
                    bar.update(finished)
            std[s] = estimates.std(axis=0, ddof=1)
            if options.covariance:
                covariance[s] = np.cov(estimates, rowvar=False)
            elif kept is not None:
                kept[s] = estimates
    except BaseException:
        # Ctrl-C or a failed replica: the replicas not begun are dropped, those
        # running finish in the background.
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    finally:
        if bar is not None:
            bar.close()
    pool.shutdown(wait=True)
    return std, covariance, kept


def _propagation(run, y, weights, x0, passes, with_covariance=True, model=True):
    """J diag(w) J^T, w the variance of the counts (the refolded means, or the counts).

    Without the covariance, J is kept for areas where the J of every spectrum
    fits in JACOBIAN_BYTES; beyond, the engine's mlem_std sums the std,
    weighted by w, as J's columns come, without holding J.
    """
    k, n = x0.shape
    r = run.r
    std = np.empty((k, n))
    covariance = np.empty((k, n, n)) if with_covariance else None
    kept = [] if not with_covariance and 8 * k * n * r.n_channels <= JACOBIAN_BYTES else None
    for s in range(k):
        label = "propagation" if k == 1 else f"propagation {s + 1}/{k}"
        label += f" ({int(passes[s])} passes x {r.n_channels} channels x {r.nnz} entries)"
        common = dict(sensitivity=run.sensitivity, start=x0[s], passes=int(passes[s]), smoothing=run.smoothing,
                      threads=run.threads or _usable_cores(),
                      background=None if run.background is None else run.background[s],
                      label=label if run.progress else None)
        if not with_covariance and kept is None:
            std[s] = _interruptible(_engine.mlem_std, y[s], r.offsets, r.indices, r.values, weights=weights[s],
                                    **common)
            continue
        jacobian = _interruptible(_engine.mlem_jacobian, y[s], r.offsets, r.indices, r.values, **common)
        if kept is not None:
            std[s] = np.sqrt(np.einsum("ji,ji,i->j", jacobian, jacobian, weights[s]))
            kept.append((jacobian, weights[s]))
            continue
        # J diag(w) J^T as W W^T with W = J diag(sqrt(w)), formed in J's own memory.
        jacobian *= np.sqrt(weights[s])
        covariance[s] = jacobian @ jacobian.T
        std[s] = np.sqrt(np.einsum("ji,ji->j", jacobian, jacobian))
    return std, covariance, kept, "model" if model else "observed"


def _interruptible(function, *args, label=None, **kwargs):
    """Call the engine's `function` on a worker thread so that Ctrl-C reaches the caller while it runs.

    The engine works with the interpreter lock released, so the main thread
    can wait in short steps and take KeyboardInterrupt; it then cancels the
    call through its job, which stops between passes (within tens of
    milliseconds), and the worker ends with it. With a label, the job's
    progress is drawn as a bar.
    """
    box = {}
    job = _engine.Job()
    kwargs["job"] = job

    def work():
        try:
            box["result"] = function(*args, **kwargs)
        except BaseException as exc:
            box["error"] = exc

    worker = threading.Thread(target=work, name="tessik-jacobian", daemon=True)
    bar = None if label is None else ProgressBar(label, 1)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(0.05)
            if bar is not None and job.total:
                bar.total = job.total
                bar.update(job.done)
    except BaseException:
        job.cancel()
        raise
    finally:
        if bar is not None:
            bar.close()
    if "error" in box:
        raise box["error"]
    if "result" not in box:
        # The thread ended before its own try (a trace or profile hook that
        # raised, an interpreter shutting down): nothing came back to report.
        raise RuntimeError(f"{getattr(function, '__name__', 'the engine call')}: expected a result from the "
                           f"worker thread {worker.name!r}, but it ended without a result or an error")
    return box["result"]


class ProgressBar:
    """A one-line progress bar on stderr, drawn once a run has taken PROGRESS_DELAY seconds.

    The one bar of the package: unfold draws it between blocks of passes, the
    collection run of the command lines between chunks.
    """

    WIDTH = 30

    def __init__(self, label, total):
        self.label = label
        self.total = max(total, 1)
        self.began = time.perf_counter()
        self.drawn = False
        self.last = 0.0

    def update(self, done):
        now = time.perf_counter()
        elapsed = now - self.began
        if elapsed < PROGRESS_DELAY or (self.drawn and now - self.last < 0.1 and done < self.total):
            return
        self.last = now
        fraction = min(done / self.total, 1.0)
        filled = int(round(fraction * self.WIDTH))
        left = elapsed * (1 - fraction) / fraction if fraction > 0 else math.inf
        eta = f", {left:.0f} s left" if math.isfinite(left) else ""
        sys.stderr.write(f"\r{self.label} [{'#' * filled}{'.' * (self.WIDTH - filled)}] {100 * fraction:3.0f}% "
                         f"{elapsed:.1f} s{eta}   ")
        sys.stderr.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()
