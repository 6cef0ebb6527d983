"""The options of an unfolding: one frozen object with every default and every check.

`UnfoldOptions` is what `tessik.unfold`, `tessik.dask.unfold`, the
collection runner and the command lines build or take, so that a default
exists once and a bad option is refused with the same message wherever it
is given, before anything runs or is written.

The constants below are the defaults the package shares: the passes of an
unfolding, the bootstrap replicas, the resolution the command lines assume
when given none, and the tolerance of two energy axes that must agree.
"""

from __future__ import annotations

import math
import operator
import warnings
from dataclasses import dataclass, fields, replace
from typing import Any, Final, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessik import checks as v
from tessik import stop as _stop

__all__ = ["UnfoldOptions", "HistoryLimitWarning", "ITERATIONS", "REPLICAS", "REPLICAS_MAX", "THREADS_MAX",
           "HISTORY_PASSES", "HISTORY_BYTES", "history_kept", "K_SCINTILLATOR", "ENERGY_RTOL", "SMOOTHING_MAX", "REASONS", "UNCERTAINTIES", "VARIANCES", "RESAMPLES", "energies_agree",
           "check_counts"]

# Passes of an unfolding when nothing else is said.  The number of passes is
# the regularisation: more passes give a sharper and noisier estimate.
ITERATIONS: Final[int] = 100
# Poisson replicas of a bootstrap, and the most that one may ask for (each
# replica is a whole unfolding; a million is hours of work for any spectrum).
REPLICAS: Final[int] = 200
REPLICAS_MAX: Final[int] = 1_000_000
# The engine runs at most this many threads: more only wait for each other.
THREADS_MAX: Final[int] = 256
# The statistics of at most this many passes are kept per spectrum: 1.6 MB a
# spectrum, where a run of 2**63 passes would otherwise grow without bound.
HISTORY_PASSES: Final[int] = 100_000
# And the history of one call, 16 bytes a pass and spectrum (its deviance and
# change), holds at most this many bytes: a fixed budget rather than a share
# of the machine's memory, so that the passes a history keeps, and so its
# shape, are the same on a laptop, on a cluster's worker and in CI.  It keeps
# all HISTORY_PASSES passes of up to 671 spectra, and 100 passes of up to
# 671088.
HISTORY_BYTES: Final[int] = 2**30
HISTORY_BYTES_PER_PASS: Final[int] = 16
# FWHM = K * E * sqrt(E) with E in keV: 7 % of 662 keV at 662 keV, a NaI(Tl)
# scintillator's resolution; the command lines assume it when given no other.
K_SCINTILLATOR: Final[float] = 0.07 / math.sqrt(662.0)
# Two energy axes that must be the same (the channels of a spectrum and of its
# response, the bins and a sensitivity file) agree to this relative tolerance:
# energies written as text by another program round in the last digits.
ENERGY_RTOL: Final[float] = 1e-9
# The largest smoothing weight unfold takes: up to it every coefficient of the
# sweep is >= 0 and the estimate stays >= 0 (the module routines keep their own range).
SMOOTHING_MAX: Final[float] = 0.5

# Why a spectrum stopped, indexed by its code (0 iterations, 1 tolerance,
# 2 deviance, 3 discrepancy, 4 holdout): the results store the name, the
# collections the code.
REASONS: Final[tuple[str, ...]] = ("iterations", "tolerance", "deviance", "discrepancy", "holdout")
UNCERTAINTIES: Final[tuple[str, str]] = ("bootstrap", "propagation")
# The variance of the counts that propagation and bootstrap assume: the
# model's expected counts (the refolded estimate, Var(y_i) = e_i; the bootstrap
# draws Poisson(e)), or the observed counts (Var(y_i) = y_i, Poisson(y)),
# which give empty channels no variance and too small a std at low counts.
VARIANCES: Final[tuple[str, str]] = ("model", "observed")
# What each bootstrap replica draws anew: the counts (Poisson), the response
# from its own simulated events (multinomial, for a response from
# Response.from_events), or both.
RESAMPLES: Final[tuple[str, str, str]] = ("counts", "response", "both")


class HistoryLimitWarning(UserWarning):
    """A run went on beyond the passes its history keeps (`history_kept`): it holds the first ones only."""


def history_kept(spectra: int) -> int:
    """The most passes whose statistics the history of a call of `spectra` spectra keeps per spectrum.

    HISTORY_PASSES, or fewer where the history of all the spectra would hold
    more than HISTORY_BYTES; 0 when not even one pass of them fits.
    """
    return min(HISTORY_PASSES, HISTORY_BYTES // (HISTORY_BYTES_PER_PASS * max(int(spectra), 1)))


def energies_agree(a: ArrayLike, b: ArrayLike) -> NDArray[np.bool_]:
    """Per element, whether two energy axes agree within ENERGY_RTOL (relative, no absolute part)."""
    return np.isclose(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64), rtol=ENERGY_RTOL, atol=0.0)


def mixed_options_error(name: str, value: object) -> TypeError:
    """The error of a call given an options object and also the keyword `name` (= `value`) it holds."""
    return TypeError(f"options: give the options either as options= or as keywords, not both "
                     f"(got options= and {name}={value!r})")


def check_counts(name: str, value: Any) -> None:
    """Refuse a masked array, whose mask would be lost on its way to float64.

    `value` is the array as given (for a Dask array, its meta).  Masked
    channels are not guessed at: the caller says whether they count as empty
    or are left out.
    """
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name}: expected a plain array, got a masked array, whose mask would be dropped; "
                        f"pass {name}.filled(0) to count the masked channels as empty, or leave them out")


def _refuse(kind, option, message):
    error = kind(message)
    error.option = option       # which option, for the command lines to name their flag
    return error


def _integer(option, value, low, high=None):
    try:
        return v.integer(option, value, low, high)
    except (TypeError, ValueError) as exc:
        raise _refuse(type(exc), option, str(exc)) from None


def _smoothing(value):
    try:
        value = v.real("smoothing", value)
    except TypeError as exc:
        raise _refuse(TypeError, "smoothing", str(exc)) from None
    lam = value
    if not (0.0 <= lam <= SMOOTHING_MAX):
        raise _refuse(ValueError, "smoothing",
                      f"smoothing must lie in 0 <= lambda <= 0.5, got {lam}: the in-place sweep is "
                      "x'[j] = (1 - 2*lambda)*x[j] + lambda*x'[j-1] + lambda*x[j+1], whose coefficients are all "
                      ">= 0 only for 0 <= lambda <= 0.5, so that the estimate stays >= 0; beyond, bins turn "
                      "negative and the estimate diverges (6-225 negative bins, |x| up to 4e7 and a NaN "
                      "deviance at lambda 0.99-0.9999)")
    return lam


def _seed(value):
    if value is None or isinstance(value, (np.random.SeedSequence, np.random.Generator, np.random.BitGenerator)):
        return value
    expected = "seed: expected None, an integer >= 0, a sequence of them, or a numpy SeedSequence or Generator"
    if isinstance(value, (bool, np.bool_)):
        raise _refuse(TypeError, "seed", f"{expected}, got {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        number = None
    if number is not None:
        if number < 0:
            raise _refuse(ValueError, "seed", f"{expected}, got {number}")
        return int(number)
    if isinstance(value, (list, tuple, np.ndarray)):
        try:
            np.random.SeedSequence(value)
        except (TypeError, ValueError):
            raise _refuse(ValueError, "seed", f"{expected}, got {value!r}") from None
        return tuple(int(v) for v in np.asarray(value).ravel())
    raise _refuse(TypeError, "seed", f"{expected}, got {type(value).__name__}")


def _stop_rule(value):
    try:
        return _stop.combine(value)
    except (TypeError, ValueError) as exc:
        raise _refuse(type(exc), "stop", str(exc)) from None


@dataclass(frozen=True, kw_only=True)
class UnfoldOptions:
    """How to unfold: passes, stopping rules, smoothing, uncertainties, threads.

    Every field is checked when the object is made, so an object that exists
    is a valid set of options; `tessik.unfold` takes its keyword arguments
    into one, and the command lines and `tessik.dask` build one from theirs.

    Parameters
    ----------
    iterations : int, default 100
        The most passes of ML-EM (0 returns the start). The number of passes
        is the regularisation: more passes give a sharper and noisier estimate.
    stop : tessik.stop.Rule, list of Rule or None, default None
        None runs `iterations` passes; `tessik.stop.tolerance(t)`,
        `tessik.stop.deviance(d)` or both (a list, or ``a | b``) stop each
        spectrum on its own, at most after `iterations` passes. Kept as one
        combined `Rule`.
    smoothing : float, default 0.0
        The weight ``0 <= lambda <= 0.5`` of the smoothing sweep after every pass,
        ``x[j] += lambda*((x[j-1] - 2x[j]) + x[j+1])`` in place for j = 1 ... n-2
        (up to 0.5 every coefficient of the sweep is >= 0, so the estimate
        stays >= 0). Its effect grows with lambda x passes; it broadens lines.
    uncertainty : {None, "bootstrap", "propagation"}, default None
        How `std` and `covariance` are found (see `tessik.unfold`).
    variance : {"model", "observed"}, default "model"
        The variance of the counts both methods assume: "model" takes the
        refolded estimate e (Var(y_i) = e_i; the bootstrap resamples
        Poisson(e)), "observed" the counts themselves (Var(y_i) = y_i,
        Poisson(y)), which gives empty channels no variance and a std too
        small at low counts.
    replicas : int, default 200
        Poisson replicas of the counts for "bootstrap", 2 to 1000000.
    resample : {"counts", "response", "both"}, default "counts"
        What each replica of "bootstrap" draws anew. "counts": Poisson counts
        (see `variance`). "response": the response, from a multinomial draw of
        the simulated events it was made of (a response from
        `Response.from_events`, which keeps them), the measured counts held
        fixed: the spread that the simulation's finite events give. "both":
        each replica draws both. Each replica then has a response of its own,
        so the replicas run one by one instead of in one batch.
    seed : None, int >= 0, sequence of int, numpy SeedSequence or Generator
        The seed of the bootstrap replicas; None draws fresh ones every run.
    threads : int, default 0
        Engine threads at most, 0 to 256. Results are the same bits for
        every value. 0 means every core this process may use
        (``os.sched_getaffinity``); either way the engine takes only as many
        threads as the work of a call can use, from a cost model of each of
        its paths, and its threads wait for each other by spinning briefly
        and then sleeping, so that a loaded machine does not hold up a pass.
    progress : bool, default False
        A progress bar on stderr, once a run has taken half a second.
    history : bool, default True
        Keep the deviance and change of every pass (`Unfolding.history`), of
        at most the first 100000 passes of each spectrum (a
        `HistoryLimitWarning` says when a run went beyond); False keeps none.
    covariance : bool, default True
        With an uncertainty, also the n x n covariance of each spectrum's
        estimate. False gives the std alone, in far less memory: the
        propagated std is summed channel by channel without holding J (the
        trajectory and 32 MiB at 16384 channels instead of 2 x 2 GiB), the
        bootstrap's std comes from the replicas without their covariance.
        The two stds agree to rounding (about 1e-13 relative), not bit for
        bit: they sum in other orders.

    Raises
    ------
    TypeError
        An option of the wrong type (the message names the option).
    ValueError
        An option out of its range (the message names the option, its range
        and the value that came).

    Notes
    -----
    A refused option carries its name in the exception's ``option``
    attribute, which the command lines use to name their flag.

    Examples
    --------
    >>> import tessik
    >>> options = tessik.UnfoldOptions(iterations=50, stop=tessik.stop.deviance(1.0))
    >>> options.iterations, options.stop
    (50, deviance(1.0))
    >>> tessik.UnfoldOptions(smoothing=1.5)
    Traceback (most recent call last):
    ...
    ValueError: smoothing must lie in 0 <= lambda <= 0.5, got 1.5: ...
    """

    iterations: int = ITERATIONS
    stop: _stop.Rule | None = None
    smoothing: float = 0.0
    uncertainty: Literal["bootstrap", "propagation"] | None = None
    variance: Literal["model", "observed"] = "model"
    replicas: int = REPLICAS
    resample: Literal["counts", "response", "both"] = "counts"
    seed: int | tuple[int, ...] | np.random.SeedSequence | np.random.Generator | np.random.BitGenerator | None = None
    threads: int = 0
    progress: bool = False
    history: bool = True
    covariance: bool = True

    def __post_init__(self) -> None:
        def set_(name, value):
            object.__setattr__(self, name, value)

        set_("iterations", _integer("iterations", self.iterations, 0))
        set_("stop", _stop_rule(self.stop))
        set_("smoothing", _smoothing(self.smoothing))
        if self.uncertainty is not None and self.uncertainty not in UNCERTAINTIES:
            raise _refuse(ValueError, "uncertainty",
                          f"uncertainty: expected None, 'bootstrap' or 'propagation', got {self.uncertainty!r}")
        if self.variance not in VARIANCES:
            raise _refuse(ValueError, "variance",
                          f"variance: expected 'model' or 'observed', got {self.variance!r}")
        if self.resample not in RESAMPLES:
            raise _refuse(ValueError, "resample",
                          f"resample: expected 'counts', 'response' or 'both', got {self.resample!r}")
        if self.resample != "counts" and self.uncertainty != "bootstrap":
            raise _refuse(ValueError, "resample",
                          f"resample {self.resample!r}: the response is drawn anew by the bootstrap only; "
                          f"give uncertainty='bootstrap' (got {self.uncertainty!r})")
        set_("replicas", _integer("replicas", self.replicas, 2, REPLICAS_MAX))
        set_("seed", _seed(self.seed))
        set_("threads", _integer("threads", self.threads, 0, THREADS_MAX))
        for name in ("progress", "history", "covariance"):
            value = getattr(self, name)
            if not isinstance(value, (bool, np.bool_)):
                raise _refuse(TypeError, name, f"{name}: expected True or False, got {type(value).__name__}")
            set_(name, bool(value))

    @classmethod
    def names(cls) -> tuple[str, ...]:
        """The names of the options, in their order."""
        return tuple(f.name for f in fields(cls))

    def replace(self, **changes: Any) -> UnfoldOptions:
        """A copy with some options changed (checked again)."""
        return replace(self, **changes)

    def history_passes(self, spectra: int = 1) -> int:
        """The most passes whose statistics a run of `spectra` spectra keeps per spectrum."""
        return min(self.iterations, history_kept(spectra)) if self.history else 0

    def check_history(self, spectra: int) -> None:
        """Refuse, before anything runs, a history of which not one pass of `spectra` spectra fits."""
        if self.history and history_kept(spectra) == 0:
            raise _refuse(ValueError, "history",
                          f"history: one pass of {spectra} spectra takes {HISTORY_BYTES_PER_PASS * spectra} bytes "
                          f"of history, more than the {HISTORY_BYTES} bytes the history of a call holds; give "
                          "history=False, or fewer spectra a call")

    def warn_history_limit(self, passes: int, kept: int = HISTORY_PASSES, stacklevel: int = 3,
                           spectra: int = 1) -> None:
        """Say that a run of `passes` passes went beyond the `kept` passes its history holds."""
        why = "" if kept >= HISTORY_PASSES else (
            f" (the history of a call holds at most {HISTORY_BYTES} bytes, {HISTORY_BYTES_PER_PASS} a pass for "
            f"each of its {spectra} spectra)")
        warnings.warn(f"history: a run of up to {passes} passes keeps the statistics of its first {kept} passes "
                      f"only{why}; history=False keeps none", HistoryLimitWarning, stacklevel=stacklevel)
