"""The warnings of tessik: a result that may be doubtful is said, never passed on silently.

Every class is a `UserWarning`, so ``warnings.simplefilter("error",
tessik.warnings.TessikWarning)`` turns them all into errors, and the command
lines print each as one line on stderr.
"""

from __future__ import annotations

from tessik.text import first_few

__all__ = ["TessikWarning", "RuleNotMetWarning", "EarlyStopWarning", "NegativeEstimateWarning",
           "ResponseWarning",
           "NonIntegerCountsWarning", "CoincidenceSummingWarning", "UntunedResponseWarning",
           "LineFitNotConvergedWarning", "InterpolatedLineResponseWarning", "MissingResponseUncertaintyWarning",
           "LineMisfitWarning", "names_of"]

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


class CoincidenceSummingWarning(TessikWarning):
    """A cascade nuclide (Co-60, Eu-152, Ba-133, Y-88) measured under 10 cm from the detector.

    True-coincidence summing is not modelled: at short distances a cascade's
    photons are absorbed together, its full-energy peaks lose counts to sum
    peaks, and the activities come out low.
    """


class UntunedResponseWarning(TessikWarning):
    """An analytic preset response used untuned: its efficiency may be off by its stated uncertainty.

    The note says how far its validation supports it and names
    `tessik.Response.tune`, which fits its efficiency to a spectrum of known
    lines.
    """


class LineFitNotConvergedWarning(TessikWarning):
    """The likelihood fit of `tessik.lines` stopped before its Newton decrement met the tolerance."""


class InterpolatedLineResponseWarning(TessikWarning):
    """A line's response could not be rebuilt at its energy and was interpolated between bins: approximate."""


class MissingResponseUncertaintyWarning(TessikWarning):
    """The response carries no model of its own uncertainty: the systematic std of the lines is NaN."""


class LineMisfitWarning(TessikWarning):
    """The counts under a line do not follow its fitted peak, far beyond their Poisson noise.

    The line's photons are then doubtful: an energy calibration off by a
    fraction of the FWHM puts the peak beside the row fitted at the line's
    energy, and a resolution or peak shape that is not the detector's does
    the same to its width.
    """


def names_of(which, describe=None, label="spectrum") -> str:
    """'spectrum 0 (..), spectrum 4 (..) and 3 more': the first NAMED of `which`, described by describe(w)."""
    which = [int(w) for w in which]
    shown = [f"{label} {w}" + ("" if describe is None else f" ({describe(w)})") for w in which[:NAMED]]
    return first_few(shown, NAMED, total=len(which))
