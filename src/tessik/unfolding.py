"""`unfold`: ML-EM unfolding of measured spectra with a Response, stopping rules and uncertainties.

`unfold` checks its arguments (`tessik.arguments`), runs the passes in blocks (`tessik.runner`, or
`tessik.holdout` for the hold-out rule), adds the uncertainties (`tessik.uncertainty`) and returns an
`Unfolding` (`tessik.result`).  The result types, the progress bar and the constants of those modules
are importable from here too.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterable, Sequence
from typing import Literal

import numpy as np
from numpy.typing import ArrayLike

from tessik import _engine
from tessik import checks as v
from tessik import statistics as _statistics
from tessik import stop as _stop
from tessik import warnings as _warnings
from tessik.arguments import START_NAMES as START_NAMES
from tessik.arguments import background_rows, keep_passes, named_start, options_of
from tessik.holdout import HOLDOUT_BLOCK_PASSES as HOLDOUT_BLOCK_PASSES
from tessik.holdout import HOLDOUT_BLOCK_VALUES as HOLDOUT_BLOCK_VALUES
from tessik.holdout import fixed_passes, holdout_passes
from tessik.options import HISTORY_PASSES as HISTORY_PASSES
from tessik.options import ITERATIONS, REASONS, REPLICAS, check_counts
from tessik.options import UNCERTAINTIES as UNCERTAINTIES
from tessik.options import UnfoldOptions as UnfoldOptions
from tessik.progress import PROGRESS_DELAY as PROGRESS_DELAY
from tessik.progress import ProgressBar as ProgressBar
from tessik.response import Response
from tessik.result import History, Unfolding
from tessik.runner import BLOCK_SECONDS as BLOCK_SECONDS
from tessik.runner import FIRST_BLOCK_WORK as FIRST_BLOCK_WORK
from tessik.runner import MAX_BLOCK_SECONDS as MAX_BLOCK_SECONDS
from tessik.runner import OVERHEAD_FACTOR as OVERHEAD_FACTOR
from tessik.runner import Runner, spectrum_names
from tessik.systematics import warn_untuned
from tessik.uncertainty import JACOBIAN_BYTES as JACOBIAN_BYTES
from tessik.uncertainty import bootstrap, bootstrap_responses, propagation

# A rule met within this many passes has barely unfolded the spectrum: warned.
EARLY_PASSES = 3


def unfold(counts: ArrayLike, response: Response, *, iterations: int = ITERATIONS,
           stop: _stop.Rule | list[_stop.Rule] | tuple[_stop.Rule, ...] | _stop.Holdout | None = None,
           smoothing: float = 0.0, sensitivity: ArrayLike | None = None,
           start: ArrayLike | Literal["jeffreys"] | None = None,
           uncertainty: Literal["bootstrap", "propagation"] | None = None,
           variance: Literal["model", "observed"] = "model", replicas: int = REPLICAS,
           resample: Literal["counts", "response", "both"] = "counts",
           seed: int | Sequence[int] | np.random.SeedSequence | np.random.Generator | None = None,
           threads: int = 0, progress: bool = False, history: bool = True, covariance: bool = True,
           options: UnfoldOptions | None = None, keep: Iterable[int] = (),
           background: ArrayLike | None = None) -> Unfolding:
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
    v.instance("response", response, Response, "a tessik.Response")
    n, m = response.n_bins, response.n_channels
    check_counts("counts", counts)
    y = v.real_array("counts", counts, (1, 2))
    v.length("counts", y, m, "one per channel of the response")
    v.finite("counts", y)
    v.nonnegative("counts", y)
    single = y.ndim == 1
    y2 = y.reshape(-1, m)
    k = y2.shape[0]
    options = options_of(options, given)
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
        x0 = named_start(start, response, y2)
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
    b = background_rows(background, y, k, m)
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

    marks = keep_passes(keep, options.iterations)
    marked_estimates = {}
    run = Runner(response, sens, options, b)
    if isinstance(options.stop, _stop.Holdout):
        options.stop.check_counts(y2)
        if marks:
            raise ValueError("keep: not with stop.holdout, whose passes are chosen per spectrum")
        chosen = holdout_passes(run, y2, x0, options.stop, options.iterations, b)
        estimate, passes, reasons, dev, chg = fixed_passes(run, y2, x0, chosen, options.history, b)
        reasons[:] = REASONS.index("holdout")
    else:
        estimate, passes, reasons, dev, chg = run(y2, x0, history=options.history, label="unfolding",
                                                  names=spectrum_names(k), marked=marks)
        marked_estimates = run.marked_estimates
    refolded = _engine.fold(estimate, response.offsets, response.indices, response.values, m,
                            threads=run.engine_threads)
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
    std = covariance = jacobians = replica_estimates = None
    used = options.variance
    if uncertainty == "bootstrap":
        if resampler is None:
            std, covariance, replica_estimates = bootstrap(run, weights, x0, passes, options.replicas, rng,
                                                        options.covariance)
        else:
            std, covariance, replica_estimates = bootstrap_responses(
                run, resampler, y2, weights, x0, passes, options, rng)
    elif uncertainty == "propagation":
        std, covariance, jacobians, used = propagation(run, y2, weights, x0, passes, options.covariance,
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
        _jacobian=jacobians,
        _replicas=replica_estimates,
        kept={p: shaped(a) for p, a in marked_estimates.items()},
        background=None if b is None else shaped(b))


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
