"""The warnings of tessik: a result that may be doubtful is said, never passed on silently.

Every class is a `UserWarning`, so ``warnings.simplefilter("error",
tessik.warnings.TessikWarning)`` turns them all into errors, and the command
lines print each as one line on stderr.
"""

from __future__ import annotations

__all__ = ["TessikWarning", "RuleNotMetWarning", "EarlyStopWarning", "NegativeEstimateWarning",
           "ResponseWarning",
           "NonIntegerCountsWarning",
           "names_of"]

# At most this many spectra are named in one warning; the rest are counted.
NAMED = 5


class TessikWarning(UserWarning):
    """The base of tessik's warnings."""


class RuleNotMetWarning(TessikWarning):
    """A stopping rule was never met: the spectra ran every pass `iterations` allowed."""


class EarlyStopWarning(TessikWarning):
    """A stopping rule was met within the first 3 passes: the estimate is barely unfolded."""


class NegativeEstimateWarning(TessikWarning):
    """The smoothing sweep made a bin of the estimate negative."""


class ResponseWarning(TessikWarning):
    """A response whose efficiencies look wrong: above 1 (per keV where per channel was meant) or 0."""


class NonIntegerCountsWarning(TessikWarning):
    """An instrument's file whose counts are not all whole numbers (rates, or corrected spectra).

    The deviance, the stopping rules and the bootstrap take the counts as
    Poisson counts; on other numbers they do not mean what they say.
    """


def names_of(which, describe=None, label="spectrum") -> str:
    """'spectrum 0 (..), spectrum 4 (..) and 3 more': the first NAMED of `which`, described by describe(w)."""
    which = [int(w) for w in which]
    parts = [f"{label} {w}" + ("" if describe is None else f" ({describe(w)})") for w in which[:NAMED]]
    more = len(which) - NAMED
    return ", ".join(parts) + (f" and {more} more" if more > 0 else "")
