"""Stopping rules for `tessik.unfold`.

ML-EM has no natural end: every pass sharpens the estimate and, once the
signal is resolved, starts to fit the Poisson noise of the counts (the
estimate grows spiky and the refolded spectrum follows the noise).  The
number of passes is the regularisation.  A rule ends the passes of each
spectrum on its own; `iterations` stays the upper bound.

- `deviance` (d): stop after the first pass whose Poisson deviance per
  channel, ``D = (2/m) * sum_i [y_i ln(y_i / e_i) - (y_i - e_i)]`` with e the
  refolded estimate, is at most d.  For a model that is right, D of
  Poisson counts is about 1 per channel (a chi-square per degree of
  freedom, for channels with more than a few counts), so `deviance(1.0)`
  is the discrepancy principle for channels with many counts.  The
  expected deviance of one channel under Poisson(mu) is not 1 for few
  counts: 0.09 at mu = 0.01, 0.47 at 0.1, 1.01 at 0.5, 1.15 at 1-2, 1.05
  at 5, 1.02 at 10 and 1 + O(1/mu) beyond.  So on a sparse spectrum (most
  channels with 0-2 counts) `deviance(1.0)` can stop after pass 1, and at
  high counts, or with a response slightly wrong, the deviance floors
  above 1 and the rule is never met (both are warned about).

- `discrepancy` (tau): stop after the first pass whose deviance is at most
  tau times its expectation under Poisson counts at the refolded means,
  ``sum_i E_{mu=e_i}[d(Y)]`` (the engine computes it per channel in O(m)):
  the discrepancy principle with the right noise level at any count.

- `tolerance` (t): stop after the first pass that changes the estimate by at
  most t relative to its size, ``max_j |x_p[j] - x_{p-1}[j]| / max_j
  |x_{p-1}[j]|``: a test statistic between successive iterations, as
  D'Agostini's iteration is usually stopped.  It says that further passes
  change little, not that the result is right; use it for well-determined
  problems, or together with `deviance` as a guard.

- `holdout` (fraction, splits, seed): the pass of each spectrum that best
  predicts a binomially thinned held-out part of its counts, needing no
  noise model (see `holdout`); it stands alone.

- Several (``stop=[tolerance(t), deviance(d)]``, or ``tolerance(t) | deviance(d)``):
  whichever comes first (after the same pass, tolerance is reported).

A rule never met, or met within the first 3 passes, is warned about
(`tessik.warnings.RuleNotMetWarning`, `EarlyStopWarning`).

To choose the pass yourself, as gamma-spectroscopy unfolding codes do from
the chi-square and the bin-to-bin fluctuation of the estimate: run with
enough ``iterations``, read ``Unfolding.history.deviance`` (the chi-square-like
statistic of every pass) and ``history.change``, pick the pass p where the
deviance has reached the noise level and the estimate is still smooth, and
run again with ``iterations=p``.
"""

from __future__ import annotations

import math

import numpy as np
from dataclasses import dataclass

__all__ = ["Rule", "Holdout", "tolerance", "deviance", "discrepancy", "holdout"]


# The kinds of rule, in the order a Rule holds and shows them.
KINDS = ("tolerance", "deviance", "discrepancy")


@dataclass(frozen=True)
class Rule:
    """One or two stopping thresholds, as `tolerance`, `deviance` and ``|`` make them.

    Parameters
    ----------
    tolerance : float, default 0.0
        The largest relative change of a pass that stops; 0 turns the rule off.
    deviance : float, default 0.0
        The Poisson deviance per channel that stops; 0 turns the rule off.
    discrepancy : float, default 0.0
        The ratio of the deviance to its expectation that stops; 0 turns the rule off.

    Raises
    ------
    TypeError
        For a threshold that is not a number.
    ValueError
        For a threshold that is negative or not finite.

    Examples
    --------
    >>> from tessik import stop
    >>> stop.tolerance(1e-4) | stop.deviance(1.0)
    tolerance(0.0001) | deviance(1.0)
    """

    tolerance: float = 0.0
    deviance: float = 0.0
    discrepancy: float = 0.0

    def __post_init__(self):
        for name in KINDS:
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"Rule.{name}: expected a number, got {type(value).__name__}")
            if not (value >= 0 and math.isfinite(value)):
                raise ValueError(f"Rule.{name}: expected a finite number >= 0 (0 is off), got {value}")
            object.__setattr__(self, name, float(value))

    def __or__(self, other):
        if not isinstance(other, Rule):
            return NotImplemented
        return combine([self, other])

    def __repr__(self):
        parts = [f"{name}({getattr(self, name)!r})" for name in KINDS if getattr(self, name) > 0]
        return " | ".join(parts) if parts else "Rule()"

    @property
    def active(self) -> bool:
        """Whether any threshold is on."""
        return any(getattr(self, name) > 0 for name in KINDS)


def _threshold(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"stop.{name}: expected a number, got {type(value).__name__}")
    value = float(value)
    if not (value > 0 and math.isfinite(value)):
        raise ValueError(f"stop.{name}: expected a finite number > 0, got {value}")
    return value


def tolerance(t) -> Rule:
    """Stop once a pass changes the estimate by at most `t` relative to its largest bin.

    Parameters
    ----------
    t : float
        The threshold, finite and > 0: a spectrum stops after the first pass p
        with ``max_j |x_p[j] - x_{p-1}[j]| / max_j |x_{p-1}[j]| <= t``.

    Returns
    -------
    Rule

    Raises
    ------
    TypeError
        For a `t` that is not a number.
    ValueError
        For a `t` that is not finite and > 0.
    """
    return Rule(tolerance=_threshold("tolerance", t))


def deviance(d) -> Rule:
    """Stop once the Poisson deviance per channel of the refolded estimate is at most `d`.

    Parameters
    ----------
    d : float
        The threshold, finite and > 0: a spectrum stops after the first pass
        with ``(2/m) * sum_i [y_i ln(y_i / e_i) - (y_i - e_i)] <= d``, e the
        refolded estimate. ``deviance(1.0)`` is the discrepancy principle:
        Poisson counts that a right model explains leave about 1 per channel.

    Returns
    -------
    Rule

    Raises
    ------
    TypeError
        For a `d` that is not a number.
    ValueError
        For a `d` that is not finite and > 0.

    Examples
    --------
    >>> import numpy as np
    >>> import tessik
    >>> energies = np.arange(20.0, 2000.0, 4.0)
    >>> response = tessik.Response.gaussian(energies, fwhm=(4.0, 0.5, 1e-4))
    >>> counts = np.random.default_rng(1).poisson(response.fold(np.full(energies.size, 200.0)))
    >>> result = tessik.unfold(counts, response, iterations=1000, stop=tessik.stop.deviance(1.0))
    >>> result.stopped_by
    'deviance'
    """
    return Rule(deviance=_threshold("deviance", d))


def discrepancy(tau=1.0) -> Rule:
    """Stop once the deviance is at most `tau` times its expectation under Poisson at the refolded means.

    Parameters
    ----------
    tau : float, default 1.0
        The threshold, finite and > 0: a spectrum stops after the first pass
        with ``D <= tau * sum_i E_{mu=e_i}[d(Y)]``, D the Poisson deviance
        ``2 * sum_i [y_i ln(y_i / e_i) - (y_i - e_i)]``, e the refolded
        estimate and d(Y) the deviance of one channel of Poisson(mu) counts.
        Unlike `deviance`, whose fixed per-channel target of 1 holds only
        for many counts per channel, this holds at any count: a sparse
        spectrum is not stopped after one pass.

    Returns
    -------
    Rule

    Raises
    ------
    TypeError
        For a `tau` that is not a number.
    ValueError
        For a `tau` that is not finite and > 0.

    Notes
    -----
    The engine evaluates the rule (reason "discrepancy"); an engine built
    without it refuses the rule in `tessik.unfold` with a message.
    """
    return Rule(discrepancy=_threshold("discrepancy", tau))


@dataclass(frozen=True)
class Holdout:
    """The hold-out rule of `holdout`: thinning, splits and seed. It stands alone (no ``|``)."""

    fraction: float = 0.5
    splits: int = 5
    seed: object = None

    @property
    def active(self) -> bool:
        return True

    def __repr__(self):
        return f"holdout(fraction={self.fraction!r}, splits={self.splits!r}, seed={self.seed!r})"


def holdout(fraction=0.5, splits=5, seed=None) -> Holdout:
    """Choose the passes of each spectrum by cross-validation on a Poisson-thinned part of its counts.

    The counts are split binomially, y1 ~ Binomial(y, p) with p = `fraction`
    and y2 = y - y1: two independent Poisson spectra with means p*mu and
    (1 - p)*mu.  y1 is unfolded (the `splits` splits of all spectra as one
    engine batch, continued block by block from the previous estimate, which
    gives the same bits as one run), and after every pass the Poisson
    log-likelihood of y2 under the refolded estimate scaled by (1 - p)/p,
    ``sum_i [y2_i ln(mu_i) - mu_i]``, is evaluated.  The pass that maximises
    it is taken per split and the median over the splits (rounded down) per
    spectrum; the whole spectrum y is then unfolded for that many passes,
    at most `iterations`.  The pass carries over as it is: the part holds a
    fraction p of the counts, and the best pass grows with the counts, so
    with p = 0.5 the pass chosen is a slight underestimate for the whole
    (see the table in the docs on passes and uncertainties).  This is
    Coakley's cross-validation stop for EM deconvolution (IEEE Trans. Nucl.
    Sci. 38, 1991) with the parts drawn by thinning.  It needs no noise
    model, so it holds where the response is slightly wrong and the
    deviance never reaches its noise level.

    Parameters
    ----------
    fraction : float, default 0.5
        p, strictly between 0 and 1.
    splits : int, default 5
        Independent splits, 1 to 1000.
    seed : None, int or numpy SeedSequence/Generator
        The seed of the binomial splits.

    Returns
    -------
    Holdout
    """
    p = _threshold("holdout fraction", fraction)
    if not p < 1.0:
        raise ValueError(f"stop.holdout: fraction must lie strictly between 0 and 1, got {p}")
    if isinstance(splits, bool) or not isinstance(splits, (int, np.integer)) or not 1 <= splits <= 1000:
        raise ValueError(f"stop.holdout: splits must be an integer from 1 to 1000, got {splits!r}")
    return Holdout(fraction=p, splits=int(splits), seed=seed)


def combine(rules) -> Rule:
    """One Rule from what ``tessik.unfold(stop=...)`` takes.

    Parameters
    ----------
    rules : None, Rule, or list or tuple of Rule
        None for no rule; each kind of rule at most once.

    Returns
    -------
    Rule

    Raises
    ------
    TypeError
        For anything that is not None, a Rule or a list or tuple of them.
    ValueError
        For two rules of one kind.
    """
    if rules is None:
        return Rule()
    if isinstance(rules, (Rule, Holdout)):
        return rules
    if not isinstance(rules, (list, tuple)):
        raise TypeError(f"stop: expected None, a tessik.stop rule or a list of them, got {type(rules).__name__}")
    given = dict.fromkeys(KINDS, 0.0)
    for rule in rules:
        if isinstance(rule, Holdout):
            raise TypeError("stop: the holdout rule stands alone; give it without other rules")
        if not isinstance(rule, Rule):
            raise TypeError(f"stop: expected tessik.stop rules, got {type(rule).__name__}")
        for name in KINDS:
            value = getattr(rule, name)
            if value and given[name]:
                raise ValueError(f"stop: two {name} rules given; give each kind of rule once")
            given[name] = given[name] or value
    return Rule(**given)
