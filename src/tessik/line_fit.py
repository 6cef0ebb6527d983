"""Line intensities by a Poisson likelihood fit of the measured counts: `lines` and its result `LineFit`.

The counts of a spectrum are modelled as

    y_i ~ Poisson(mu_i),   mu_i = sum_l a_l r_i(E_l) + sum_k w_k G_ik + b_i

where r(E_l) is the response to one photon of exactly the line's energy
(the response's row rebuilt at E_l, not the nearest bin's), G_k = R^T B_k is
the response folded with the k-th function of a non-negative hat basis of
the continuum in incident energy, and b is a known background.  Within 3 FWHM
of a line the hats' knots lie `knot_spacing` FWHM (2 by default) and one bin
apart: a continuum that smooth cannot put a peak of the resolution's width
at a line, so it is not degenerate with the line amplitudes; farther away
they are twice as close, to follow steps and Compton edges.  Every hat with
w_k >= 0 keeps the continuum >= 0 everywhere.  The channels fitted are those
the lines' rows reach and 5 FWHM beyond.  The amplitudes a_l are free in sign (only every
mean must stay > 0), so that a weak line's estimate is unbiased and its
detection limit honest.

The maximum of the likelihood is found by a projected Newton method
(D. P. Bertsekas, SIAM J. Control Optim. 20 (1982) 221) on the few
parameters: the log-likelihood is concave in them, its exact Hessian
X^T diag(y/mu^2) X (with 1e-3 of the Fisher information, for channels
without counts) is cheap for a few dozen columns, and a backtracking step
keeps every mean > 0 and every w_k >= 0.  It stops when the Newton decrement
(the log-likelihood the next full step would gain) is below `tolerance`, and
warns (`LineFitNotConvergedWarning`) when that is not reached.  The
covariance is the inverse of the Fisher information X^T diag(1/mu) X at the
maximum (the means taken without the lines fitted below 0) over the free
parameters (the lines and the hats not held at 0), so
the correlations of the lines with the continuum and with each other (a
doublet closer than the resolution) are in it.
"""

from __future__ import annotations

import math
import threading
import warnings
from dataclasses import dataclass, field

import numpy as np

from tessik import checks as v
from tessik.options import check_counts
from tessik.text import first_few
from tessik.warnings import (
    InterpolatedLineResponseWarning,
    LineFitNotConvergedWarning,
    LineMisfitWarning,
    MissingResponseUncertaintyWarning,
)

__all__ = ["LineFit", "lines", "STATUSES", "KNOT_SPACING", "TOLERANCE", "MAX_ITERATIONS", "CURRIE_K"]

STATUSES = ("fitted", "below detection limit", "outside the response")
# Knots of the continuum's hats, in FWHM of the resolution at their energy.
KNOT_SPACING = 2.0
# Away from the lines (beyond LINE_ZONE FWHM) the knots are FAR_SPACING times closer.
LINE_ZONE = 3.0
FAR_SPACING = 0.5
# The channels fitted reach this many FWHM beyond the lines' rows.
WINDOW_MARGIN = 5.0
# A hat below this share of the largest is held at 0 when its gradient points below (see _maximise).
ACTIVE_SHARE = 1e-9
# A mean below this share of the mean without the negative lines is on the edge of the allowed range.
BOUNDARY_SHARE = 1e-3
# The share of the Fisher information in the Newton steps' curvature (see _maximise).
FISHER_SHARE = 1e-3
# The fit has converged when a full Newton step would gain less log-likelihood than this.
TOLERANCE = 1e-8
MAX_ITERATIONS = 200
# Currie's k for false-positive and false-negative rates of 5 % each (one-sided normal quantile).
CURRIE_K = 1.6448536269514722
# A rebuilt row is trusted when it matches the response's own row at a bin energy within this
# fraction of that row's largest value.
REBUILD_MATCH = 1e-6
# Multiplicative (EM) passes that give the Newton iterations a start with every mean > 0.
EM_START_PASSES = 30

_NORMALISATIONS = {"emitted": "per photon emitted by the source", "face": "per photon on the detector's face",
                   "bins": "per unit of the response's bins"}


@dataclass(frozen=True, eq=False)
class LineFit:
    """The result of `lines`: photons per line with their statistical and systematic uncertainty.

    Attributes
    ----------
    energies : ndarray (L,)
        The line energies (keV), as asked.
    photons : ndarray (L,)
        The fitted photons of each line over the whole measurement, in the
        response's normalisation; NaN for a line outside the response.
        A line below its detection limit keeps its fitted value (which may
        be negative).
    stat_std : ndarray (L,)
        From the Fisher information at the maximum of the likelihood, the
        continuum's correlation included.
    syst_std : ndarray (L,)
        From the response's uncertainty model (``response.uncertainty``);
        NaN when the response has none.
    stat_covariance, syst_covariance : ndarray (L, L)
        The lines' covariances; a doublet that the data cannot separate
        shows as a strong negative correlation here.
    status : tuple of str
        Per line: "fitted", "below detection limit" (photons below
        `detection_limit`) or "outside the response".
    detection_limit : ndarray (L,)
        Currie's detection limit L_D in photons (5 % false positives and
        false negatives), from the fit's variance of the line under the
        background, continuum and other lines it found.
    critical_level : ndarray (L,)
        Currie's critical level L_C in photons: a line whose photons exceed
        it is detected at 5 % false positives.
    live_time : float or None
        The live time (s) given, for `rates`.
    normalisation : str
        What a photon of `photons` is: "per photon emitted by the source",
        "per photon on the detector's face" or "per unit of the response's
        bins".
    per_emitted_photon : bool
        True when `photons` count photons emitted by the source.
    line_response : str
        How the lines' rows were made: "rebuilt (detector model)",
        "rebuilt (Gaussian)", "interpolated between bins" or "response
        bins" (every line on a bin energy).
    iterations : int
        Newton iterations run.
    converged : bool
        Whether the Newton decrement fell below the tolerance.
    deviance : float
        The Poisson deviance of the fit over the channels fitted.
    channels_fitted : int
        The channels that entered the likelihood.
    parameters : int
        The free parameters at the maximum (lines and continuum hats).
    mean : ndarray (m,)
        The fitted mean counts per channel (0 outside the channels fitted).
    continuum : ndarray (n,)
        The fitted continuum per bin of the response.
    """

    energies: np.ndarray
    photons: np.ndarray
    stat_std: np.ndarray
    syst_std: np.ndarray
    stat_covariance: np.ndarray
    syst_covariance: np.ndarray
    status: tuple
    detection_limit: np.ndarray
    live_time: float | None
    normalisation: str
    per_emitted_photon: bool
    critical_level: np.ndarray = field(default_factory=lambda: np.empty(0), repr=False)
    line_response: str = ""
    iterations: int = 0
    converged: bool = True
    deviance: float = float("nan")
    channels_fitted: int = 0
    parameters: int = 0
    mean: np.ndarray = field(default_factory=lambda: np.empty(0), repr=False)
    continuum: np.ndarray = field(default_factory=lambda: np.empty(0), repr=False)

    def rates(self):
        """``(photons, stat_std, syst_std)`` per second of the live time.

        Raises
        ------
        ValueError
            When the fit was made without a live time.
        """
        if self.live_time is None:
            raise ValueError("rates: this LineFit has no live time; give live_time= to lines()")
        t = self.live_time
        return self.photons / t, self.stat_std / t, self.syst_std / t

    def __repr__(self):
        parts = []
        for e, p, s, st in zip(self.energies, self.photons, self.stat_std, self.status):
            parts.append(f"{e:g} keV: {p:.6g} +- {s:.3g}" + ("" if st == "fitted" else f" ({st})"))
        return f"LineFit({'; '.join(parts)}; {self.normalisation})"


def lines(counts, response, energies, *, background=None, live_time=None, fit_range=None,
          knot_spacing=KNOT_SPACING, tolerance=TOLERANCE, max_iterations=MAX_ITERATIONS) -> LineFit:
    """Photons of each line by a Poisson likelihood fit of lines and a smooth continuum.

    Parameters
    ----------
    counts : array_like, shape (m,)
        The measured counts of one spectrum, one per channel of `response`.
    response : Response
        The detector response; its rows are the response per unit of the
        bins (per photon for `Response.detector`, `Response.gaussian` and
        `Response.from_events`).
    energies : array_like of float, shape (L,)
        The line energies (keV), distinct.
    background : array_like, shape (m,), optional
        Known expected background counts per channel, added to the model.
    live_time : float, optional
        The live time (s), kept for `LineFit.rates`.
    fit_range : (float, float), optional
        The channel energies ``lo <= E <= hi`` that enter the likelihood;
        leave out threshold channels with it. Default: every channel.
    knot_spacing : float, default 2.0
        The spacing of the continuum's knots near the lines, in FWHM of the
        resolution (plus one bin); half of it farther away.
    tolerance : float, default 1e-8
        Convergence: the log-likelihood a further full Newton step would gain.
    max_iterations : int, default 200
        At most this many Newton iterations.

    Returns
    -------
    LineFit

    Raises
    ------
    TypeError, ValueError
        Arrays of the wrong kind or size, energies not distinct, a
        `fit_range` that holds no channel, or options out of range; the
        message names the argument.

    Warns
    -----
    LineFitNotConvergedWarning
        The maximum was not reached within `max_iterations`.
    InterpolatedLineResponseWarning
        A line's row could not be rebuilt at its energy (a response that is
        neither the detector model nor a Gaussian): it is interpolated
        between the neighbouring bins' rows, each moved to the line's energy.
    MissingResponseUncertaintyWarning
        The response carries no uncertainty model: `syst_std` is NaN.

    Notes
    -----
    Detection limit: Currie's L_D = L_C + k sigma(L_D) with L_C = k sigma_0
    and k = 1.645 (5 % false positives, 5 % false negatives; L. A. Currie,
    Anal. Chem. 40 (1968) 586).  sigma_0 is the fit's std of the line at
    zero photons over the continuum, background and other lines fitted, and
    sigma(a)^2 = sigma_0^2 + a s grows with the line's own counts (s from the
    derivative of the inverse Fisher information), so that
    L_D = k^2 s + 2 k sigma_0: for a line counted in a window over a known
    background B with efficiency eps this is (2.71 + 3.29 sqrt(B)) / eps.
    The status "below detection limit" marks a line whose fitted photons
    are below L_D; a line above `critical_level` is detected at 5 % false
    positives.  See docs/line-intensities.md for the Monte Carlo validation.

    Examples
    --------
    >>> import numpy as np
    >>> import tessik
    >>> axis = np.arange(20.0, 400.0, 1.0)
    >>> response = tessik.Response.gaussian(axis, fwhm=(4.0, 0.0, 0.0))
    >>> truth = np.full(axis.size, 50.0)
    >>> truth[np.searchsorted(axis, 200.0)] += 4000.0
    >>> counts = np.random.default_rng(1).poisson(response.fold(truth))
    >>> fit = tessik.lines(counts, response, [200.0])
    >>> fit.status
    ('fitted',)
    >>> bool(abs(fit.photons[0] - 4000.0) < 4 * fit.stat_std[0])
    True
    """
    from tessik.response import Response

    if not isinstance(response, Response):
        raise TypeError(f"response: expected a tessik.Response, got {type(response).__name__}")
    check_counts("counts", counts)
    y = v.real_array("counts", counts)
    v.length("counts", y, response.n_channels, "one per channel of the response")
    v.finite("counts", y)
    v.nonnegative("counts", y)
    e = v.real_array("energies", energies)
    v.finite("energies", e)
    if np.unique(e).size != e.size:
        raise ValueError(f"energies: expected distinct line energies, got {e.tolist()}")
    b = None
    if background is not None:
        check_counts("background", background)
        b = v.real_array("background", background)
        v.length("background", b, response.n_channels, "one per channel of the response")
        v.finite("background", b)
        v.nonnegative("background", b)
    if live_time is not None:
        live_time = v.real("live_time", live_time)
        if not (live_time > 0 and math.isfinite(live_time)):
            raise ValueError(f"live_time: expected a finite number of seconds > 0, got {live_time!r}")
    knot_spacing = v.real("knot_spacing", knot_spacing)
    if not (knot_spacing > 0 and math.isfinite(knot_spacing)):
        raise ValueError(f"knot_spacing: expected a finite number of FWHM > 0, got {knot_spacing}")
    tolerance = v.real("tolerance", tolerance)
    if not (tolerance > 0 and math.isfinite(tolerance)):
        raise ValueError(f"tolerance: expected a finite number > 0, got {tolerance}")
    max_iterations = v.integer("max_iterations", max_iterations, 1)

    channels = response.channel_energies
    bins = response.bin_energies
    lo, hi = _fit_range(fit_range, channels)
    fitted = (channels >= lo) & (channels <= hi)
    if response.n_bins == 0 or response.nnz == 0:
        raise ValueError("response: expected a response with at least one non-empty row")

    top_row = float(bins[-1])
    reach = (e >= bins[0]) & (e <= top_row) & (e >= channels[fitted][0]) & (e <= channels[fitted][-1])
    inside = np.flatnonzero(reach)
    if inside.size == 0:
        return _nothing_fitted(response, e, live_time)
    rows, how, basis, folded, window = _prepared(response, e[inside], lo, hi, knot_spacing)

    # Channels that no column and no background reach hold no information (and would give mu = 0).
    reached = np.vstack([rows, folded]).sum(axis=0) > 0
    if b is not None:
        reached |= b > 0
    seen = fitted & reached & window
    # Hats that reach no channel fitted have no say: left at 0.
    keep_hat = folded[:, seen].sum(axis=1) > 0
    X = np.ascontiguousarray(np.vstack([rows[:, seen], folded[keep_hat][:, seen]]).T)
    yy = y[seen]
    bb = np.zeros(yy.size) if b is None else b[seen]
    n_lines = inside.size
    # The parameters in the order of the channels they reach, so that the Hessian of a local
    # response is banded (see _Cholesky); the lines first again at the end.
    weight = np.abs(X)
    centre = (np.arange(X.shape[0]) @ weight) / np.maximum(weight.sum(axis=0), 1e-300)
    order = np.argsort(centre, kind="stable")
    bounded = order >= n_lines
    theta_o, iterations, converged, free_o = _maximise(X[:, order], yy, bb, bounded, tolerance, max_iterations)
    theta = np.empty_like(theta_o)
    theta[order] = theta_o
    if not converged:
        warnings.warn(f"lines: the likelihood fit did not converge in {max_iterations} Newton iterations "
                      f"(energies {e[inside].tolist()}); the photons may be off their maximum-likelihood "
                      "values: give a larger max_iterations, or a fit_range that leaves out channels the model "
                      "cannot describe", LineFitNotConvergedWarning, stacklevel=2)
    mu = X @ theta + bb
    # The information is taken at the means without the negative lines: a line fitted below 0
    # (noise about an absent line) can drive the mean of a channel without counts towards 0, where
    # the likelihood has its supremum on the edge and the curvature there is no std; at the means
    # of "no such line" its std is the one under the null.
    negative = np.minimum(theta[:n_lines], 0.0)
    mu_info = mu - X[:, :n_lines] @ negative
    if np.any(mu < BOUNDARY_SHARE * mu_info):
        low = e[inside][negative < 0].tolist()
        warnings.warn(f"lines: the negative amplitudes of the lines at {low} keV drive the mean of a channel "
                      "without counts to 0: the maximum of the likelihood lies on that edge; their photons are "
                      "the edge's, their stds those of no line", LineFitNotConvergedWarning, stacklevel=2)
    free_cols = order[free_o]                          # free parameters, in the banded order
    Xf = X[:, free_cols]
    line_at = np.empty(n_lines, int)
    line_at[free_cols[free_cols < n_lines]] = np.flatnonzero(free_cols < n_lines)
    cov = _covariance(Xf, mu_info, line_at)            # (free parameters, lines)
    lines_cov = cov[line_at]
    lines_cov = 0.5 * (lines_cov + lines_cov.T)
    a = theta[:n_lines]
    if not (np.all(np.isfinite(lines_cov)) and np.all(np.diag(lines_cov) > 0)):
        warnings.warn(f"lines: the Fisher information of the fit at {e[inside].tolist()} keV is singular or "
                      "not finite: the stds are not usable", LineFitNotConvergedWarning, stacklevel=2)

    _warn_misfit(X[:, :n_lines], yy, mu, e[inside])

    # Currie: var(a) = sigma_0^2 + a s to first order in the line's own counts.
    z = Xf @ cov                                       # (channels, lines)
    s = np.einsum("il,il,i->l", X[:, :n_lines], z * z, 1.0 / (mu_info * mu_info)) if n_lines else np.empty(0)
    var = np.diag(lines_cov).copy()
    sigma0 = np.sqrt(np.maximum(var - a * s, 0.0))
    critical = CURRIE_K * sigma0
    limit = CURRIE_K * CURRIE_K * s + 2.0 * CURRIE_K * sigma0

    L = e.size
    photons = np.full(L, np.nan)
    stat_cov = np.full((L, L), np.nan)
    detection_limit = np.full(L, np.nan)
    critical_level = np.full(L, np.nan)
    photons[inside] = a
    stat_cov[np.ix_(inside, inside)] = lines_cov
    detection_limit[inside] = limit
    critical_level[inside] = critical
    status = tuple("outside the response" if not reach[i] else
                   "below detection limit" if photons[i] < detection_limit[i] else "fitted" for i in range(L))
    syst_cov = _systematic(response, e, photons, inside)
    kind, normalisation = _normalisation(response)

    mean = np.zeros(response.n_channels)
    mean[seen] = mu
    continuum = np.zeros(response.n_bins)
    if keep_hat.any():
        continuum = basis[:, keep_hat] @ theta[n_lines:]
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(yy > 0, yy * np.log(yy / mu), 0.0) - (yy - mu)
    return LineFit(
        energies=e, photons=photons, stat_std=np.sqrt(np.diag(stat_cov)), syst_std=np.sqrt(np.diag(syst_cov)),
        stat_covariance=stat_cov, syst_covariance=syst_cov, status=status, detection_limit=detection_limit,
        live_time=live_time, normalisation=normalisation, per_emitted_photon=kind == "emitted",
        critical_level=critical_level, line_response=how, iterations=iterations, converged=converged,
        deviance=float(2.0 * terms.sum()), channels_fitted=int(seen.sum()), parameters=int(free_o.sum()),
        mean=mean, continuum=continuum)


# A line's peak is judged on the channels where its row holds at least this share of its largest
# value (about +-1.2 FWHM of a Gaussian), two ways.  A peak beside its line (a calibration off by
# a fraction of the FWHM) leaves residuals of the shape of the row's derivative: their projection
# on it, in units of its Poisson std, is N(0, 1) for a right model and is warned about beyond
# SHIFT_SIGMAS.  A peak of another shape (a resolution, a tail) scatters the counts about it:
# Pearson's chi^2 per channel beyond MISFIT_PER_CHANNEL (a continuum that a smooth basis follows
# only to a few parts in 1e4 reaches 5 under the peaks of 1e7-count spectra, with the photons
# still unbiased).
PEAK_SHARE = 0.1
SHIFT_SIGMAS = 5.0
MISFIT_PER_CHANNEL = 10.0


def _warn_misfit(line_columns, y, mu, energies):
    """Warn where the counts under a fitted peak say that it is not where, or not what, the row is."""
    beside, shaped, worst = [], [], 0.0
    for column, energy in zip(line_columns.T, energies):
        top = column.max() if column.size else 0.0
        if not top > 0:
            continue
        under = column >= PEAK_SHARE * top
        if int(under.sum()) < 3:
            continue
        residual = y - mu
        slope = np.gradient(column)
        spread = math.sqrt(float(np.sum(mu[under] * slope[under] ** 2)))
        shift = float(np.sum(residual[under] * slope[under])) / spread if spread > 0 else 0.0
        chi2 = float(np.sum(residual[under] ** 2 / mu[under])) / int(under.sum())
        if abs(shift) > SHIFT_SIGMAS:
            beside.append(f"{energy:g}")
        elif chi2 > MISFIT_PER_CHANNEL:
            shaped.append(f"{energy:g}")
            worst = max(worst, chi2)

    def listed(names):
        return first_few(names, 6)

    if beside:
        warnings.warn(f"lines: the peaks of {listed(beside)} keV lie beside their lines' energies or lean to one "
                      f"side (residuals of the shape of a shifted peak, beyond {SHIFT_SIGMAS:g} sigma): their "
                      "photons are doubtful; an energy calibration off by a fraction of the FWHM does this "
                      "(tessik-calibrate, --calibrate-from), as does a peak's tail", LineMisfitWarning,
                      stacklevel=3)
    if shaped:
        warnings.warn(f"lines: the counts under the peaks of {listed(shaped)} keV do not follow the fitted "
                      f"peaks (chi^2 up to {worst:.3g} per channel): their photons are doubtful; a resolution or "
                      "a peak shape (a tail) that is not the detector's does this", LineMisfitWarning,
                      stacklevel=3)


# The lines' rows and the folded continuum basis of the last few problems: a detector model's rows take
# a tenth of a second to rebuild, and spectra are often fitted many times with one response (a
# survey, a bootstrap, a Monte Carlo).  Each entry holds its response, so that its id is not reused
# (and keeps it alive until 4 other problems have been fitted).  The lock keeps threads that fit at
# once from evicting the same entry twice.
_CACHE: dict = {}
_CACHE_ENTRIES = 4
_CACHE_LOCK = threading.Lock()


def _prepared(response, energies, lo, hi, spacing):
    key = (id(response), energies.tobytes(), lo, hi, spacing)
    hit = _CACHE.get(key)
    if hit is not None and hit[0] is response:
        _, prepared, warned = hit
        for message, category in warned:
            warnings.warn(message, category, stacklevel=3)
        return prepared
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rows, how = _line_rows(response, energies)
        fwhm = resolution_fwhm(response)
        window = _window(response, rows, fwhm, lo, hi)
        # The bins whose rows reach the window: the continuum's hats lie over them.
        hits = np.concatenate([[0], np.cumsum(window[response.indices])])
        reaching = np.flatnonzero(hits[response.offsets[1:]] > hits[response.offsets[:-1]])
        basis = _continuum_basis(response, fwhm, reaching, spacing, energies)
        folded = np.atleast_2d(response.fold(basis.T))
    warned = [(str(w.message), w.category) for w in caught]
    for message, category in warned:
        warnings.warn(message, category, stacklevel=3)
    prepared = (rows, how, basis, folded, window)
    for a in (rows, basis, folded, window):
        a.flags.writeable = False
    with _CACHE_LOCK:
        while len(_CACHE) >= _CACHE_ENTRIES:
            _CACHE.pop(next(iter(_CACHE)))
        _CACHE[key] = (response, prepared, warned)
    return prepared


def _window(response, rows, fwhm, lo, hi):
    """The channels fitted: those the lines' rows reach, and WINDOW_MARGIN FWHM beyond, within lo ... hi.

    Channels farther from every line tell nothing about the lines once the continuum between is
    free: for a local response (a Gaussian) this keeps the fit to a few dozen parameters however
    many channels the spectrum has; a detector model's rows reach every channel below their energy.
    """
    ch = response.channel_energies
    inside = (ch >= lo) & (ch <= hi)
    reached = np.flatnonzero(rows.max(axis=0) > 0.0) if rows.size else np.zeros(0, int)
    if reached.size == 0:
        return inside
    at = ch[reached]
    pos = np.searchsorted(at, ch)
    left = at[np.clip(pos - 1, 0, at.size - 1)]
    right = at[np.clip(pos, 0, at.size - 1)]
    distance = np.minimum(np.abs(ch - left), np.abs(ch - right))
    return inside & (distance <= WINDOW_MARGIN * fwhm(ch))


def _nothing_fitted(response, e, live_time):
    L = e.size
    kind, normalisation = _normalisation(response)
    nan = np.full(L, np.nan)
    return LineFit(energies=e, photons=nan, stat_std=nan.copy(), syst_std=nan.copy(),
                   stat_covariance=np.full((L, L), np.nan), syst_covariance=np.full((L, L), np.nan),
                   status=("outside the response",) * L, detection_limit=nan.copy(), live_time=live_time,
                   normalisation=normalisation, per_emitted_photon=kind == "emitted", critical_level=nan.copy(),
                   mean=np.zeros(response.n_channels), continuum=np.zeros(response.n_bins))


# ---------------------------------------------------------------- the fit

def _maximise(X, y, b, bounded, tolerance, max_iterations):
    """The maximum of sum y log mu - mu, mu = X theta + b, theta[bounded] >= 0, by projected Newton.

    Returns theta, the iterations run, whether the decrement fell below `tolerance`, and the mask of
    free parameters at the end (the lines and the hats not held at 0).
    """
    p = X.shape[1]
    gram = _Gram(X)
    theta = _start(X, y, b)
    mu = X @ theta + b
    free = np.ones(p, bool)
    for iteration in range(1, max_iterations + 1):
        ratio = y / mu
        g = X.T @ (ratio - 1.0)
        # Hats at (or within rounding of) 0 whose gradient pushes them below stay there, at 0
        # (Bertsekas' epsilon-active set): a hat left at 1e-10 of the others would keep a channel
        # without counts at a mean of 1e-15, whose curvature swamps every other.
        held = bounded & (theta <= ACTIVE_SHARE * float(theta[bounded].max(initial=0.0))) & (g <= 0.0)
        if np.any(theta[held] > 0.0):
            zeroed = np.where(held, 0.0, theta)
            mu_z = X @ zeroed + b
            if np.all(mu_z > 0.0):
                theta, mu = zeroed, mu_z
                ratio = y / mu
                g = X.T @ (ratio - 1.0)
        free = ~held
        # The exact Hessian, with FISHER_SHARE of the Fisher information added: channels without
        # counts give the exact one no curvature, and a parameter seen only by them would take an
        # unbounded step.
        H = gram((ratio + FISHER_SHARE) / mu, free)
        d = np.zeros(p)
        d[free] = _solve(H, g[free])
        decrement = float(g[free] @ d[free])
        if decrement < 2.0 * tolerance:
            return theta, iteration, True, free
        step = 1.0
        while True:
            trial = theta + step * d
            trial[bounded] = np.maximum(trial[bounded], 0.0)
            mu_t = X @ trial + b
            if np.all(mu_t > 0.0):
                # The gain as a sum of small terms, not a difference of two large log-likelihoods.
                gain = float(np.sum(y * np.log1p((mu_t - mu) / mu) - (mu_t - mu)))
                if gain >= 1e-4 * max(float(g @ (trial - theta)), 0.0):
                    break
            step *= 0.5
            if step < 1e-12:
                # No step gains any more: the maximum as far as floating point sees it.
                return theta, iteration, decrement < 2e4 * tolerance, free
        theta, mu = trial, mu_t
    return theta, max_iterations, False, free


def _start(X, y, b):
    """A start with every mean > 0: multiplicative ML-EM passes with every parameter >= 0."""
    p = X.shape[1]
    sens = X.sum(axis=0)
    total = max(float(y.sum() - b.sum()), 0.1 * float(y.sum()) + 1.0)
    theta = np.full(p, total / max(float(sens.sum()), 1e-300))
    for _ in range(EM_START_PASSES):
        mu = X @ theta + b
        theta = theta * (X.T @ (y / mu)) / np.where(sens > 0, sens, 1.0)
        theta = np.maximum(theta, 1e-12 * theta.max())
    return theta


def _solve(H, g):
    """H^-1 g for the symmetric positive (semi-)definite H, by `_Cholesky`."""
    return _Cholesky(H).solve(g)


class _Cholesky:
    """The Cholesky factor of a symmetric positive semi-definite matrix, block by block of its band.

    LAPACK on the whole matrix through a multi-threaded BLAS is slower by orders of magnitude on a
    busy machine for the few hundred parameters of a line fit; the parameters, ordered by the
    channels they reach, give a banded matrix for a local response (a Gaussian's hats couple only
    their neighbours), so the factor is made of small diagonal blocks and the panels of the band
    below them.  The matrix is scaled to a unit diagonal first; a pivot
    that rounding or a parameter no channel constrains leaves at or below 1e-13 is set to 1e-13,
    which gives that direction a huge variance rather than a failure.
    """

    PIVOT = 1e-13
    BLOCK = 32

    def __init__(self, A):
        n = A.shape[0]
        diag = np.diag(A).copy()
        self.scale = scale = np.sqrt(np.where(diag > 0, diag, 1.0))
        a = A / scale[:, None] / scale[None, :]
        first = np.argmax(a != 0.0, axis=1) if n else np.zeros(0, int)
        self.w = w = int(np.max(np.arange(n) - first)) if n else 0
        self.starts = list(range(0, n, self.BLOCK))
        self.blocks = []
        L = np.zeros((n, n))
        for k0 in self.starts:
            k1 = min(k0 + self.BLOCK, n)
            r1 = min(n, k1 + w)
            lkk = _small_cholesky(a[k0:k1, k0:k1], self.PIVOT)
            L[k0:k1, k0:k1] = lkk
            inverse = np.linalg.solve(lkk, np.eye(k1 - k0))
            self.blocks.append(inverse)
            if r1 > k1:
                panel = a[k1:r1, k0:k1] @ inverse.T
                L[k1:r1, k0:k1] = panel
                a[k1:r1, k1:r1] -= np.einsum("ik,jk->ij", panel, panel)
        self.L = L

    def solve(self, b):
        """A^-1 b for b of shape (n,) or (n, r)."""
        L, w = self.L, self.w
        n = L.shape[0]
        x = (np.asarray(b, dtype=np.float64).T / self.scale).T.copy()
        for k0, lkk in zip(self.starts, self.blocks):                 # L z = b
            k1 = min(k0 + self.BLOCK, n)
            lo = max(0, k0 - w)
            x[k0:k1] = lkk @ (x[k0:k1] - L[k0:k1, lo:k0] @ x[lo:k0])
        for k0, lkk in zip(reversed(self.starts), reversed(self.blocks)):   # L^T x = z
            k1 = min(k0 + self.BLOCK, n)
            hi = min(n, k1 + w)
            x[k0:k1] = lkk.T @ (x[k0:k1] - L[k1:hi, k0:k1].T @ x[k1:hi])
        return (x.T / self.scale).T


def _small_cholesky(a, pivot):
    """The lower Cholesky factor of a small block, row by row, its pivots floored."""
    n = a.shape[0]
    lkk = np.zeros((n, n))
    for j in range(n):
        row = lkk[j, :j]
        d = math.sqrt(max(a[j, j] - float(row @ row), pivot))
        lkk[j, j] = d
        lkk[j + 1:, j] = (a[j + 1:, j] - lkk[j + 1:, :j] @ row) / d
    return lkk


class _Gram:
    """X^T diag(w) X over a subset of the columns, block by block of channels.

    A column reaches only the channels of its support (a Gaussian row a few FWHM, a hat folded
    with it a few more), so each block of channels adds the products of the few columns that
    reach it: for a local response the cost grows with the columns, not with their square
    times the channels.  A detector model's rows reach every channel below their energy, and
    there it is the dense product.
    """

    BLOCK = 128

    def __init__(self, X):
        self.X = X
        m, p = X.shape
        nonzero = X != 0.0
        any_ = nonzero.any(axis=0)
        lo = np.where(any_, np.argmax(nonzero, axis=0), m)
        hi = np.where(any_, m - np.argmax(nonzero[::-1], axis=0), 0)
        self.blocks = []
        for start in range(0, m, self.BLOCK):
            stop = min(start + self.BLOCK, m)
            self.blocks.append((start, stop, np.flatnonzero((lo < stop) & (hi > start))))

    def __call__(self, w, free=None):
        p = self.X.shape[1]
        H = np.zeros((p, p))
        for start, stop, cols in self.blocks:
            if free is not None:
                cols = cols[free[cols]]
            if cols.size == 0:
                continue
            part = self.X[start:stop, cols]
            # einsum, not BLAS: small products that a multi-threaded BLAS makes slow on a busy machine.
            H[np.ix_(cols, cols)] += np.einsum("ij,ik->jk", part, part * w[start:stop, None])
        return H if free is None else H[np.ix_(free, free)]


def _covariance(Xf, mu, columns):
    """The columns `columns` of the inverse of the Fisher information X^T diag(1/mu) X over the free
    parameters: the lines' covariance with every parameter, (p, len(columns))."""
    info = _Gram(Xf)(1.0 / mu)
    unit = np.zeros((info.shape[0], columns.size))
    unit[columns, np.arange(columns.size)] = 1.0
    return _Cholesky(info).solve(unit)


def _fit_range(fit_range, channels):
    if fit_range is None:
        return float(channels[0]), float(channels[-1])
    try:
        lo, hi = (v.real("fit_range", t) for t in fit_range)
    except (TypeError, ValueError):
        raise TypeError(f"fit_range: expected two channel energies (lo, hi), got {fit_range!r}") from None
    if not (lo < hi) or not np.any((channels >= lo) & (channels <= hi)):
        raise ValueError(f"fit_range: expected lo < hi holding channels of the response "
                         f"({channels[0]:g} ... {channels[-1]:g}), got ({lo:g}, {hi:g})")
    return lo, hi


# ---------------------------------------------------------------- the continuum

def _continuum_basis(response, fwhm, reaching, spacing, lines=()):
    """Hats on knots over the bins that reach the fitted channels: (n, K).

    Within LINE_ZONE FWHM of a line the knots lie `spacing` FWHM and one bin apart, elsewhere
    FAR_SPACING times `spacing` FWHM: the continuum stays smooth where it could trade with a line, and follows the
    sharper features (steps, Compton edges of lines not fitted) away from them.
    """
    bins = response.bin_energies
    n = bins.size
    if n < 2 or reaching.size == 0:
        return np.ones((n, 1))
    start, stop = float(bins[reaching[0]]), float(bins[reaching[-1]])
    # u(E) = integral of dE / (FWHM(E) s(E)): knots at unit steps of u are s FWHM apart.
    width = np.maximum(fwhm(bins), 1e-12)
    near = np.zeros(n, bool)
    for energy in np.asarray(lines, dtype=np.float64):
        near |= np.abs(bins - energy) <= LINE_ZONE * float(fwhm(np.array([energy]))[0])
    # Plus one bin near the lines: a hat sampled by bins as wide as the resolution (an HPGe's) is
    # narrower than its knots say, and trades with the lines (with a doublet most).
    step = np.gradient(bins)
    local = np.where(near, spacing * width + step, FAR_SPACING * spacing * width)
    u = np.concatenate([[0.0], np.cumsum(np.diff(bins) * 0.5 * (1.0 / local[1:] + 1.0 / local[:-1]))])
    u0, u1 = float(np.interp(start, bins, u)), float(np.interp(stop, bins, u))
    count = max(2, int(math.ceil(u1 - u0)) + 1)
    knots = np.interp(np.linspace(u0, u1, count), u, bins)
    # Never closer than two bins: hats narrower than that are not smooth on the bins.
    step = np.interp(knots, bins[1:], np.diff(bins))
    kept = [knots[0]]
    for k, s in zip(knots[1:-1], step[1:-1]):
        if k - kept[-1] >= 2.0 * s:
            kept.append(k)
    if knots[-1] - kept[-1] < 2.0 * step[-1] and len(kept) > 1:
        kept.pop()
    kept.append(knots[-1])
    knots = np.asarray(kept)
    basis = np.empty((n, knots.size))
    for k in range(knots.size):
        unit = np.zeros(knots.size)
        unit[k] = 1.0
        basis[:, k] = np.interp(bins, knots, unit, left=0.0, right=0.0)
    # The continuum is a density in incident energy: each bin holds it times its width.
    edges = response.bin_edges
    widths = np.diff(edges)
    return basis * (widths / widths.mean())[:, None]


def resolution_fwhm(response):
    """FWHM(E) of the response: from its metadata, or measured from its rows."""
    meta = dict(response.metadata)
    gauss = meta.get("gaussian")
    if isinstance(gauss, dict):
        return lambda energy: _gaussian_sigma(gauss, response.bin_energies, energy) * _sigma_to_fwhm()
    law = _law(meta.get("resolution_law"))
    if law is not None:
        return lambda energy: law.fwhm(np.maximum(np.asarray(energy, dtype=np.float64), 1.0))
    return _measured_fwhm(response)


def _sigma_to_fwhm():
    from tessik.gaussian import SIGMA_TO_FWHM

    return SIGMA_TO_FWHM


def _law(stored):
    if not isinstance(stored, dict):
        return None
    from tessik.detector.resolution import ResolutionLaw

    try:
        return ResolutionLaw(stored["kind"], tuple(float(c) for c in stored["coefficients"]),
                             stored.get("name", ""), stored.get("source", ""))
    except (KeyError, TypeError, ValueError):
        return None


def _measured_fwhm(response):
    """FWHM(E) from the half-maximum crossings of the rows' largest peak, FWHM^2 fitted by a + bE + cE^2."""
    energies, widths = [], []
    ch = response.channel_energies
    for j in range(response.n_bins):
        s = slice(response.offsets[j], response.offsets[j + 1])
        idx, val = response.indices[s], response.values[s]
        if val.size < 3:
            continue
        row = np.zeros(ch.size)
        row[idx] = val
        top = int(np.argmax(row))
        half = 0.5 * row[top]
        left = top
        while left > 0 and row[left - 1] > half:
            left -= 1
        right = top
        while right < ch.size - 1 and row[right + 1] > half:
            right += 1
        if left == 0 or right == ch.size - 1:
            continue
        lo = np.interp(half, [row[left - 1], row[left]], [ch[left - 1], ch[left]])
        hi = np.interp(-half, [-row[right], -row[right + 1]], [ch[right], ch[right + 1]])
        energies.append(response.bin_energies[j])
        widths.append(hi - lo)
    if len(widths) < 3:
        step = float(np.median(np.diff(ch))) if ch.size > 1 else 1.0
        return lambda energy: np.full(np.shape(energy), 3.0 * step)
    energies, widths = np.asarray(energies), np.asarray(widths)
    coef = np.polyfit(energies, widths ** 2, 2)
    floor = float(np.min(widths))

    def fwhm(energy):
        e = np.clip(np.asarray(energy, dtype=np.float64), energies[0], energies[-1])
        return np.sqrt(np.maximum(np.polyval(coef, e), floor * floor))

    return fwhm


# ---------------------------------------------------------------- the lines' rows

def _row(response, j):
    row = np.zeros(response.n_channels)
    s = slice(response.offsets[j], response.offsets[j + 1])
    row[response.indices[s]] = response.values[s]
    return row


def _line_rows(response, energies):
    """(L, m) rows of one photon at each energy, and how they were made."""
    bins = response.bin_energies
    nearest = int(np.argmin(np.abs(bins - energies[0])))
    meta = dict(response.metadata)
    built, how = None, ""
    if meta.get("kind") == "detector model":
        built, how = _detector_rows(response, meta, np.append(energies, bins[nearest])), "rebuilt (detector model)"
        if built is not None and "tune" in meta:
            from tessik.detector.tune import efficiency_factor

            built = built * efficiency_factor(meta, np.append(energies, bins[nearest]))[:, None]
    elif isinstance(meta.get("gaussian"), dict):
        built, how = _gaussian_rows(response, meta["gaussian"], np.append(energies, bins[nearest])), \
            "rebuilt (Gaussian)"
    if built is not None:
        own = _row(response, nearest)
        if np.max(np.abs(built[-1] - own)) <= REBUILD_MATCH * max(float(own.max()), 1e-300):
            return built[:-1], how
        reason = (f"the row rebuilt at bin {nearest} ({bins[nearest]:g} keV) differs from the response's own "
                  f"by {np.max(np.abs(built[-1] - own)) / max(float(own.max()), 1e-300):.2g} of its peak")
    else:
        reason = (f"a response of kind {meta.get('kind', 'not given')!r} cannot be rebuilt at a given energy")
    rows = np.empty((energies.size, response.n_channels))
    exact = True
    for i, energy in enumerate(energies):
        rows[i], on_bin = _interpolated_row(response, float(energy))
        exact &= on_bin
    if not exact:
        off = [float(x) for x in energies if not np.any(bins == x)]
        warnings.warn(f"lines: {reason}; the rows of the lines at {off} keV are interpolated between the "
                      "neighbouring bins' rows, each moved to the line's energy: approximate (the peak's "
                      "width and the continuum's shape come from the bins)", InterpolatedLineResponseWarning,
                      stacklevel=5)
        return rows, "interpolated between bins"
    return rows, "response bins"


def _interpolated_row(response, energy):
    """The row at `energy`: the two neighbouring rows moved in channel energy to `energy`, blended linearly."""
    bins = response.bin_energies
    ch = response.channel_energies
    j = int(np.searchsorted(bins, energy))
    if j < bins.size and bins[j] == energy:
        return _row(response, j), True
    j = min(max(j, 1), bins.size - 1)
    e0, e1 = bins[j - 1], bins[j]
    t = (energy - e0) / (e1 - e0)
    moved0 = np.interp(ch - (energy - e0), ch, _row(response, j - 1), left=0.0, right=0.0)
    moved1 = np.interp(ch - (energy - e1), ch, _row(response, j), left=0.0, right=0.0)
    return (1.0 - t) * moved0 + t * moved1, False


def _detector_rows(response, meta, energies):
    from tessik.detector.build import model_from_metadata

    law = _law(meta.get("resolution_law"))
    try:
        model = model_from_metadata(meta)
    except (KeyError, TypeError, ValueError):
        return None
    order = np.argsort(energies)
    rows = np.vstack(list(model.response_rows(energies[order], response.channel_energies, law)))
    out = np.empty_like(rows)
    out[order] = rows
    return out


def _gaussian_sigma(gauss, bins, energy):
    e = np.asarray(energy, dtype=np.float64)
    from tessik.gaussian import SIGMA_TO_FWHM

    if "k" in gauss:
        k = float(gauss["k"])
        return ((np.sqrt(e) * k) * e) / SIGMA_TO_FWHM
    if "fwhm" in gauss:
        a, b, c = (float(t) for t in gauss["fwhm"])
        return np.sqrt((a + b * e) + (c * e) * e) / SIGMA_TO_FWHM
    sigma = np.asarray(gauss["sigma"], dtype=np.float64)
    return np.interp(e, bins, np.broadcast_to(sigma, bins.shape))


def _gaussian_rows(response, gauss, energies):
    """Rows of Response.gaussian at `energies`: the Gaussian sampled at the channels within nsigma, summed to 1."""
    ch = response.channel_energies
    nsigma = float(gauss.get("nsigma", 5.0))
    sigma = _gaussian_sigma(gauss, response.bin_energies, energies)
    rows = np.zeros((energies.size, ch.size))
    for i, (e, s) in enumerate(zip(energies, sigma)):
        lo = int(np.searchsorted(ch, e - nsigma * s, side="left"))
        hi = int(np.searchsorted(ch, e + nsigma * s, side="right"))
        z = (ch[lo:hi] - e) / s
        w = np.exp(-0.5 * z * z)
        if w.size:
            rows[i, lo:hi] = w / w.sum()
    return rows


# ---------------------------------------------------------------- normalisation and systematics

def _normalisation(response):
    meta = dict(response.metadata)
    units = str(meta.get("units", ""))
    if meta.get("kind") == "detector model":
        kind = "face" if meta.get("distance_cm") is None else "emitted"
    elif "per emitted photon" in units or meta.get("kind") == "simulated events":
        kind = "emitted"
    else:
        kind = "bins"
    return kind, _NORMALISATIONS[kind]


def _systematic(response, energies, photons, inside):
    L = energies.size
    uncertainty = getattr(response, "uncertainty", None)
    out = np.full((L, L), np.nan)
    if uncertainty is None:
        warnings.warn("lines: the response carries no uncertainty model (response.uncertainty is None): "
                      "syst_std is NaN; give the response one with Response.with_uncertainty",
                      MissingResponseUncertaintyWarning, stacklevel=3)
        return out
    if inside.size:
        relative = np.asarray(uncertainty.covariance(energies[inside]), dtype=np.float64)
        p = photons[inside]
        out[np.ix_(inside, inside)] = p[:, None] * relative * p[None, :]
    return out
