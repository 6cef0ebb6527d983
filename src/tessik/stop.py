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
  the discrepancy principle with the right noise level at any count.  The
  estimate, with as many bins as channels, fits part of the noise too, so
  on sparse spectra it meets the truth's noise level within the first
  passes (warned).

- `tolerance` (t): stop after the first pass that changes the estimate by at
  most t relative to its size, ``max_j |x_p[j] - x_{p-1}[j]| / max_j
  |x_{p-1}[j]|``: a test statistic between successive iterations, as
  D'Agostini's iteration is usually stopped.  It says that further passes
  change little, not that the result is right; use it for well-determined
  problems, or together with `deviance` as a guard.

- `holdout` (fraction, splits, seed): the pass of each spectrum that best
  predicts binomially thinned held-out parts of its counts, needing no
  noise model (see `holdout`); it stands alone.  Of the rules it came
  closest to the best pass for the lines on every test problem measured.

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
from dataclasses import dataclass
from typing import Any, ClassVar, SupportsFloat, cast

import numpy as np

from tessik import checks as v

__all__ = ["Rule", "Holdout", "tolerance", "deviance", "discrepancy", "holdout"]


# The kinds of rule, in the order a Rule holds and shows them.
KINDS: tuple[str, ...] = ("tolerance", "deviance", "discrepancy")

# The hold-out's defaults (see `holdout` and the table of rules in the docs).
HOLDOUT_FRACTION: float = 0.8
HOLDOUT_SPLITS: int = 5
HOLDOUT_SPLITS_MAX: int = 1000
# The least counts of the part in a group of channels of the held-out likelihood.
HOLDOUT_GROUP_COUNTS: int = 20
# The hold-out ends a spectrum's passes once it has run HOLDOUT_BEYOND_FACTOR
# times its best pass so far plus HOLDOUT_BEYOND_PASSES and its summed held-out
# likelihood lies more than HOLDOUT_BEYOND_DROP below the best: on the table of
# rules no choice changes (benchmarks/bench_rules.py --beyond; without the
# drop 2 of 120 did, where a flat curve rose again by 0.2 a thousand passes on).
HOLDOUT_BEYOND_FACTOR: int = 2
HOLDOUT_BEYOND_PASSES: int = 20
HOLDOUT_BEYOND_DROP: float = 1.0


def _number(where, value, *, off):
    """`value` as a float: a real number, finite and > 0, or >= 0 where `off` lets 0 turn a rule off.

    The one check of every threshold, with its messages; `where` names the
    function or field (``stop.deviance``, ``Rule.deviance``).
    """
    value = v.real(where, value)
    if not (math.isfinite(value) and (value >= 0 if off else value > 0)):
        raise ValueError(f"{where}: expected a finite number {'>= 0 (0 is off)' if off else '> 0'}, got {value}")
    return value


# The sections every threshold rule's docstring shares, for its argument.
_THRESHOLD_SECTIONS = """Returns
    -------
    Rule

    Raises
    ------
    TypeError
        For a `{0}` that is not a number.
    ValueError
        For a `{0}` that is not finite and > 0."""


def _threshold_rule(argument):
    """Fills in the shared Returns and Raises sections of a threshold rule's docstring."""
    def document(function):
        function.__doc__ = function.__doc__.replace("{sections}", _THRESHOLD_SECTIONS.format(argument))
        return function
    return document


@dataclass(frozen=True)
class Rule:
    """One or more stopping thresholds, as `tolerance`, `deviance`, `discrepancy` and ``|`` make them.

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

    def __post_init__(self) -> None:
        for name in KINDS:
            object.__setattr__(self, name, _number(f"Rule.{name}", getattr(self, name), off=True))

    def __or__(self, other: Rule) -> Rule:
        if not isinstance(other, Rule):
            return NotImplemented
        return cast(Rule, combine([self, other]))     # thresholds combine into one Rule

    def __repr__(self):
        parts = [f"{name}({getattr(self, name)!r})" for name in KINDS if getattr(self, name) > 0]
        return " | ".join(parts) if parts else "Rule()"

    @property
    def active(self) -> bool:
        """Whether any threshold is on."""
        return any(getattr(self, name) > 0 for name in KINDS)


@_threshold_rule("t")
def tolerance(t: SupportsFloat) -> Rule:
    """Stop once a pass changes the estimate by at most `t` relative to its largest bin.

    Parameters
    ----------
    t : float
        The threshold, finite and > 0: a spectrum stops after the first pass p
        with ``max_j |x_p[j] - x_{p-1}[j]| / max_j |x_{p-1}[j]| <= t``.

    {sections}
    """
    return Rule(tolerance=_number("stop.tolerance", t, off=False))


@_threshold_rule("d")
def deviance(d: SupportsFloat) -> Rule:
    """Stop once the Poisson deviance per channel of the refolded estimate is at most `d`.

    Parameters
    ----------
    d : float
        The threshold, finite and > 0: a spectrum stops after the first pass
        with ``(2/m) * sum_i [y_i ln(y_i / e_i) - (y_i - e_i)] <= d``, e the
        refolded estimate. ``deviance(1.0)`` is the discrepancy principle for
        channels with many counts: Poisson counts that a right model explains
        leave about 1 per channel there.

    {sections}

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
    return Rule(deviance=_number("stop.deviance", d, off=False))


@_threshold_rule("tau")
def discrepancy(tau: SupportsFloat = 1.0) -> Rule:
    """Stop once the deviance is at most `tau` times its expectation under Poisson at the refolded means.

    Parameters
    ----------
    tau : float, default 1.0
        The threshold, finite and > 0: a spectrum stops after the first pass
        with ``D <= tau * sum_i E_{mu=e_i}[d(Y)]``, D the Poisson deviance
        ``2 * sum_i [y_i ln(y_i / e_i) - (y_i - e_i)]``, e the refolded
        estimate and d(Y) the deviance of one channel of Poisson(mu) counts.
        Unlike `deviance`, whose fixed per-channel target of 1 holds only
        for many counts per channel, the noise level is right at any count.

    {sections}

    Notes
    -----
    The engine evaluates the rule (reason "discrepancy"); an engine built
    without it refuses the rule in `tessik.unfold` with a message.  The
    yardstick is the deviance of the truth; the estimate, with as many bins
    as there are channels, fits part of the noise as well, so on sparse
    spectra, where the counts say little, the first passes already reach it
    (see the docs on passes and uncertainties; it is warned about).
    """
    return Rule(discrepancy=_number("stop.discrepancy", tau, off=False))


# The most counts of a channel the hold-out thins: whole numbers up to it are
# exact in float64 and in the int64 of the binomial draws.
WHOLE_COUNTS_MAX: float = 2.0 ** 53


@dataclass(frozen=True)
class Holdout:
    """The hold-out rule that `holdout` makes: fraction, splits and seed. It stands alone (no ``|``).

    `first` is the place in a collection of the first spectrum of a call
    (tessik.dask sets it per chunk): spectrum s of the call draws its splits
    from its own stream, keyed by the seed and ``first + s``, so that its
    passes are the same whatever the batch or the chunking.
    """

    fraction: float
    splits: int
    seed: Any
    first: int = 0

    active: ClassVar[bool] = True

    def __post_init__(self) -> None:
        p = _number("stop.holdout fraction", self.fraction, off=False)
        if not p < 1.0:
            raise ValueError(f"stop.holdout: fraction must lie strictly between 0 and 1, got {p}")
        splits = self.splits
        if (isinstance(splits, (bool, np.bool_)) or not isinstance(splits, (int, np.integer))
                or not 1 <= splits <= HOLDOUT_SPLITS_MAX):
            raise ValueError(f"stop.holdout: splits must be an integer from 1 to {HOLDOUT_SPLITS_MAX}, "
                             f"got {splits!r}")
        seed = self.seed
        if isinstance(seed, (bool, np.bool_)) or (isinstance(seed, (int, np.integer)) and seed < 0) or not (
                seed is None or isinstance(seed, (int, np.integer, np.random.SeedSequence, np.random.Generator))):
            raise ValueError(f"stop.holdout: seed must be None, a whole number >= 0, or a numpy SeedSequence or "
                             f"Generator, got {seed!r}")
        first = self.first
        if isinstance(first, (bool, np.bool_)) or not isinstance(first, (int, np.integer)) or first < 0:
            raise ValueError(f"stop.holdout: first must be a whole number >= 0, got {first!r}")
        object.__setattr__(self, "fraction", p)
        object.__setattr__(self, "splits", int(splits))
        object.__setattr__(self, "first", int(first))

    def __repr__(self):
        text = f"holdout(fraction={self.fraction!r}, splits={self.splits!r}, seed={self.seed!r}"
        return text + (f", first={self.first!r})" if self.first else ")")

    def streams(self, k: int) -> list[np.random.Generator]:
        """The random Generators of the splits of k spectra, spectrum s keyed by ``first + s``.

        A whole-number seed or a SeedSequence gives the same streams for the
        same places in every call; a Generator is drawn from once per call
        for the seed of the call's streams; None takes fresh entropy.
        """
        seed = self.seed
        if isinstance(seed, np.random.Generator):
            seed = int(seed.integers(2**63))
        base = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
        return [np.random.default_rng(np.random.SeedSequence(base.entropy,
                                                             spawn_key=tuple(base.spawn_key) + (self.first + s,)))
                for s in range(k)]

    def check_counts(self, y: object) -> None:
        """Refuse counts that binomial thinning cannot split: not whole numbers, or beyond 2**53.

        Rates, efficiency-corrected or scaled spectra are no Poisson counts, and
        a part drawn from their truncation would be another spectrum.
        """
        y = np.asarray(y, dtype=np.float64)
        bad = (y != np.floor(y)) | (y > WHOLE_COUNTS_MAX)
        if bad.any():
            s, i = np.argwhere(np.atleast_2d(bad))[0]
            value = float(np.atleast_2d(y)[s, i])
            what = "is not a whole number" if value != np.floor(value) else "is beyond 2**53"
            raise ValueError(f"stop.holdout: thins the counts binomially, which needs whole numbers of counts; "
                             f"spectrum {s}, channel {i} holds {value!r}, which {what} (for rates or scaled "
                             "spectra give a fixed number of passes or another rule)")


def holdout(fraction: float = HOLDOUT_FRACTION, splits: int = HOLDOUT_SPLITS,
            seed: object = None) -> Holdout:
    """Choose the passes of each spectrum by cross-validation on Poisson-thinned parts of its counts.

    The counts are split binomially, y1 ~ Binomial(y, p) with p = `fraction`
    and y2 = y - y1: two independent Poisson spectra with means p*mu and
    (1 - p)*mu.  y1 is unfolded (the `splits` splits of all spectra as one
    engine batch, continued pass by pass, which gives the same bits as one
    run), and after every pass the Poisson log-likelihood of y2 under the
    refolded estimate scaled by (1 - p)/p is evaluated on groups of channels,
    ``sum_g [Y2_g ln(M_g) - M_g]`` with Y2_g and M_g the sums of y2 and of
    the scaled refold over group g.  The groups join neighbouring channels,
    from the first, until the part y1 holds at least HOLDOUT_GROUP_COUNTS
    counts (a short remainder joins the last group), as X-ray spectra are
    grouped before a fit.  They are drawn from y1 alone, which is independent
    of y2, so Y2_g is Poisson at the group's mean.  Channel by channel the
    likelihood would punish every held-out count in a channel that y1 left
    empty: there the estimate of a narrow response falls towards 0 pass
    after pass, and the likelihood chose pass 1 or 2 on sparse HPGe-like
    spectra.  The log-likelihoods of the splits are summed pass by pass, and
    the pass that maximises the sum is the spectrum's (K-fold
    cross-validation: with p = 0.8 and 5 splits every count is held out once
    on average); the whole spectrum y is then unfolded for that many passes,
    at most `iterations`.  The pass carries over as it is.  A spectrum's
    passes end once it has run HOLDOUT_BEYOND_FACTOR times its best pass so
    far plus HOLDOUT_BEYOND_PASSES and the sum lies more than
    HOLDOUT_BEYOND_DROP below its best: later passes then changed no choice
    on the table of rules.  This is Coakley's
    cross-validation stop for EM deconvolution (IEEE Trans. Nucl. Sci. 38,
    1991) with the parts drawn by thinning.  It needs no noise model, so it
    holds where the response is slightly wrong and the deviance never reaches
    its noise level.  How its choices compare with the best passes in
    hindsight, and why p = 0.8 and the pass as it is: the table of rules in
    the docs on passes and uncertainties.

    Parameters
    ----------
    fraction : float, default 0.8
        p, strictly between 0 and 1.
    splits : int, default 5
        Independent splits, 1 to 1000.
    seed : None, int or numpy SeedSequence/Generator
        The seed of the binomial splits (None: fresh every call).

    Returns
    -------
    Holdout

    Raises
    ------
    TypeError
        For a `fraction` that is not a number.
    ValueError
        For a `fraction` not strictly between 0 and 1, `splits` not a whole
        number from 1 to 1000, or a `seed` that is not one.
    """
    return Holdout(fraction=fraction, splits=splits, seed=seed)


def combine(rules: Rule | Holdout | list[Rule | Holdout] | tuple[Rule | Holdout, ...] | None) -> Rule | Holdout:
    """One Rule from what ``tessik.unfold(stop=...)`` takes.

    Parameters
    ----------
    rules : None, Rule, Holdout, or list or tuple of them
        None for no rule; each kind of rule at most once, a Holdout alone.

    Returns
    -------
    Rule or Holdout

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
    if len(rules) == 1 and isinstance(rules[0], Holdout):
        return rules[0]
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
