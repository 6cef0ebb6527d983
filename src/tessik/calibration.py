"""An energy calibration from the peaks of a spectrum of known lines.

Every check-source or room-background spectrum holds photopeaks at known
energies; this module finds them in the counts, fits each, and fits the
calibration E(x) = a0 + a1*x (+ a2*x^2) to their positions, with its
covariance.  The coordinate x is tessik's channel coordinate: channel c
runs from x = c to x = c + 1, so E(c) is the lower edge of channel c, as
``--calibration`` and the readers take it.

1. Peak search.  The counts are filtered with the negative second
   derivative of a Gaussian, made zero-sum over its window so that a
   linear background gives 0 (M. A. Mariscotti, Nucl. Instrum. Methods 50
   (1967) 309).  The filter runs at a ladder of widths; a local maximum of
   the filtered counts is a candidate where its significance (the filtered
   value over its Poisson std, sqrt(sum w_k^2 y_k)) exceeds `SIGNIFICANCE`.
2. Matching.  Every pair of candidates assigned to every pair of lines
   gives a gain and an offset; the assignment that puts a candidate under
   the most lines, then the one whose matched candidates are the most
   significant, wins.  A negative gain, or an offset beyond `max_offset`,
   is not considered.
3. Peak fits.  Each matched peak (with its neighbours where their windows
   overlap) is fitted by a Gaussian integrated over each channel with a
   step under it, on a linear background, by maximum Poisson likelihood
   (Newton steps with a line search, to convergence), over +-3 of its
   FWHM; the centroid's std comes from the curvature of the likelihood,
   scaled by the deviance per degree of freedom where that exceeds 1, and
   with how far a quadratic background moves the centroid added in
   quadrature.
4. The calibration.  A weighted least-squares fit of the line energies
   against the centroids, each weighted by its effective variance
   (gain * std of the centroid)^2 + std of the line energy^2; with more
   lines than coefficients, the covariance is scaled by chi^2/dof where
   that exceeds 1.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from tessik import checks as v

__all__ = ["EnergyCalibration", "FittedPeak", "calibrate", "find_peaks", "fit_peaks"]

# A candidate peak's filtered counts over their Poisson std.
SIGNIFICANCE = 5.0
# The filter's Gaussian sigmas, in channels, as a ladder of ratio sqrt(2).
_WIDTHS = tuple(float(w) for w in 2.0 ** (np.arange(0, 13) / 2.0) * 0.85)
# The peak fit's window, in FWHM on each side of the centroid.
FIT_HALF_WIDTH_FWHM = 3.0
# A calibration whose worst line is further than this, in FWHM of its peak,
# from the fitted curve is refused.
RESIDUAL_FWHM_MAX = 0.25
_SQRT2 = math.sqrt(2.0)
_FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))
_MC2 = 510.99895    # keV, the electron's rest energy (CODATA 2018)


@dataclass(frozen=True)
class FittedPeak:
    """One photopeak fitted in the counts: a Gaussian on a linear background with a step.

    Attributes
    ----------
    energy, energy_std : float
        The line's known energy (keV) and its std.
    centroid, centroid_std : float
        The peak's centre in the channel coordinate (channel c spans c ... c + 1), and its std.
    fwhm : float
        The peak's FWHM in channels.
    area, area_std : float
        The counts in the peak above the background, and their std.
    residual : float
        The line's energy minus the calibration at the centroid, keV.
    """

    energy: float
    energy_std: float
    centroid: float
    centroid_std: float
    fwhm: float
    area: float
    area_std: float
    residual: float = float("nan")


@dataclass(frozen=True)
class EnergyCalibration:
    """An energy calibration fitted to the peaks of known lines.

    Attributes
    ----------
    coefficients : tuple of float
        (a0, a1[, a2]): E(x) = a0 + a1*x + a2*x^2 in keV, x the channel coordinate (channel c spans
        c ... c + 1), the form ``--calibration`` takes.
    covariance : ndarray of float64, shape (degree + 1, degree + 1)
        The coefficients' covariance.
    peaks : tuple of FittedPeak
        The matched peaks, in the order of the lines given, with their residuals.
    chi2, dof : float, int
        The weighted sum of squared residuals and its degrees of freedom (0 with as many lines as
        coefficients: the curve then passes through every point).
    """

    coefficients: tuple
    covariance: np.ndarray
    peaks: tuple
    chi2: float
    dof: int

    def energy(self, x) -> np.ndarray:
        """E(x) at channel coordinates `x`."""
        x = np.asarray(x, dtype=np.float64)
        return sum(c * x ** k for k, c in enumerate(self.coefficients))

    def energy_std(self, x) -> np.ndarray:
        """The std of E(x) from the coefficients' covariance."""
        x = np.asarray(x, dtype=np.float64)
        basis = np.stack([x ** k for k in range(len(self.coefficients))], axis=-1)
        return np.sqrt(np.einsum("...i,ij,...j->...", basis, self.covariance, basis))

    def numbered_from(self, first: float) -> tuple:
        """The coefficients as a polynomial of the channel numbers of a file whose first channel is
        `first` (E(x) with x = c - first, written in c)."""
        out = np.zeros(len(self.coefficients))
        for k, a in enumerate(self.coefficients):
            out[:k + 1] += a * np.polynomial.polynomial.polypow([-float(first), 1.0], k)[:k + 1]
        return tuple(float(c) for c in out)

    @property
    def worst(self) -> FittedPeak:
        """The peak whose residual is the largest fraction of its FWHM."""
        return max(self.peaks, key=lambda p: abs(p.residual) / self._fwhm_kev(p))

    def _fwhm_kev(self, peak: FittedPeak) -> float:
        gain = sum(k * c * peak.centroid ** (k - 1) for k, c in enumerate(self.coefficients) if k)
        return abs(gain) * peak.fwhm


def _filter(width: float):
    half = max(2, int(math.ceil(4.0 * width)))
    x = np.arange(-half, half + 1, dtype=np.float64) / width
    w = (1.0 - x * x) * np.exp(-0.5 * x * x)
    # Zero-sum, and orthogonal to a slope by symmetry: a linear background filters to 0.
    return w - w.mean()


def find_peaks(counts, *, significance=SIGNIFICANCE):
    """Candidate peaks in `counts`: (positions, significances, sigmas), strongest first.

    `positions` are channel coordinates (the centre of channel c is c + 0.5), `sigmas` the filter
    width, in channels, at which each was most significant.
    """
    y = v.real_array("counts", counts)
    v.finite("counts", y)
    v.nonnegative("counts", y)
    m = y.size
    found = []
    for width in _WIDTHS:
        w = _filter(width)
        if w.size >= m // 2:
            break
        signal = np.convolve(y, w, mode="same")
        noise = np.sqrt(np.convolve(y, w * w, mode="same"))
        with np.errstate(divide="ignore", invalid="ignore"):
            z = np.where(noise > 0, signal / noise, 0.0)
        half = w.size // 2
        z[:half] = 0.0
        z[m - half:] = 0.0
        peak = (z[1:-1] > z[:-2]) & (z[1:-1] >= z[2:]) & (z[1:-1] > significance)
        found += [(int(c), float(z[c]), width) for c in np.flatnonzero(peak) + 1]
    # One candidate per peak across the widths, narrowest first: the candidates within a wider
    # maximum's width are the same peak, and the most significant stays; but where they lie
    # further apart than that width, the narrower filters resolved a multiplet that the wider
    # one blurs, and the wider maximum is dropped.
    best = {}
    for c, z, width in found:
        near = [k for k in best if abs(k - c) <= max(1.0, width)]
        if near and max(near) - min(near) > width:
            continue
        if not near or z > max(best[k][0] for k in near):
            for k in near:
                del best[k]
            best[c] = (z, width)
    if not best:
        return np.empty(0), np.empty(0), np.empty(0)
    order = sorted(best, key=lambda c: -best[c][0])
    positions = np.array(order, dtype=np.float64) + 0.5
    return positions, np.array([best[c][0] for c in order]), np.array([best[c][1] for c in order])


def _channel_gaussian(lo, hi, centre, sigma):
    """The fraction of a unit Gaussian in each [lo, hi), and its derivatives by centre and sigma."""
    a = (lo - centre) / (sigma * _SQRT2)
    b = (hi - centre) / (sigma * _SQRT2)
    fraction = 0.5 * (_erf(b) - _erf(a))
    ga = np.exp(-a * a) / math.sqrt(math.pi)
    gb = np.exp(-b * b) / math.sqrt(math.pi)
    d_centre = -(gb - ga) / (sigma * _SQRT2)
    d_sigma = -(gb * b - ga * a) / sigma
    return fraction, d_centre, d_sigma


_erf = np.vectorize(math.erf, otypes=[np.float64])
_erfc = np.vectorize(math.erfc, otypes=[np.float64])


def fit_peaks(counts, centres, sigmas, *, half_width_fwhm=FIT_HALF_WIDTH_FWHM, curved=False, edges_at=(),
              flat=False):
    """Gaussians integrated over each channel, each with a step under it, on one linear background.

    Peaks whose windows overlap are one fit: neighbours closer than a few FWHM pull on each
    other's centroids, and one background under both is what the counts show.

    Parameters
    ----------
    counts : array_like, shape (m,)
    centres, sigmas : array_like, shape (K,)
        Starting values, in the channel coordinate (channel c spans c ... c + 1).
    half_width_fwhm : float
        The window beyond the outer peaks, in FWHM.
    curved : bool, default False
        A quadratic background instead of a line.
    edges_at : sequence of (position, sigma)
        Compton edges in the window, in channels: each a smoothed step down of free height.
    flat : bool, default False
        A constant background (for sparse counts, where a free slope runs to a mean of 0).

    Returns
    -------
    list of (centroid, centroid_std, fwhm, area, area_std), one per peak
        In channels and counts.

    Raises
    ------
    ValueError
        Where the fit does not converge to peaks of positive area inside the window.
    """
    y_all = np.asarray(counts, dtype=np.float64)
    m = y_all.size
    mu = np.atleast_1d(np.asarray(centres, dtype=np.float64)).copy()
    sg = np.atleast_1d(np.asarray(sigmas, dtype=np.float64)).copy()
    for _ in range(3):      # the window follows the fitted widths
        reach = half_width_fwhm * _FWHM_PER_SIGMA * sg
        lo = max(0, int(math.floor(np.min(mu - reach))))
        hi = min(m, int(math.ceil(np.max(mu + reach))))
        if hi - lo < 3 * mu.size + 3:
            raise ValueError(f"the peak near channel {mu[0]:.1f} has a window of {hi - lo} channels, too few to fit")
        y = y_all[lo:hi]
        edges = np.arange(lo, hi + 1, dtype=np.float64)
        x = 0.5 * (edges[:-1] + edges[1:]) - 0.5 * (lo + hi)
        centre_x = 0.5 * (edges[:-1] + edges[1:])
        extra = np.array([0.5 * _erfc((centre_x - at) / (width * _SQRT2)) for at, width in edges_at
                          if lo < at < hi]).reshape(-1, y.size)
        free = np.ones(4 * mu.size + extra.shape[0] + 3, bool)
        free[-1] = curved
        free[-2] = not flat
        theta = _maximise(y, edges, x, _start(y, x, edges, mu, sg, extra.shape[0]), free, extra)
        area, new_mu, new_sg = theta[0:4 * mu.size:4], theta[1:4 * mu.size:4], theta[2:4 * mu.size:4]
        if not (np.all(area > 0) and np.all((lo <= new_mu) & (new_mu <= hi)) and np.all(new_sg > 0)
                and np.all(new_sg < hi - lo)):
            bad = int(np.flatnonzero(~((area > 0) & (lo <= new_mu) & (new_mu <= hi) & (new_sg > 0)))[:1].sum())
            raise ValueError(f"the peak near channel {mu[bad]:.1f} does not fit as a Gaussian on a linear "
                             f"background")
        settled = np.all(np.abs(new_mu - mu) < 0.5 * new_sg) and np.all(np.abs(new_sg - sg) < 0.1 * new_sg)
        mu, sg = new_mu, new_sg
        if settled:
            break
    mean, grads = _model(theta, edges, x, extra)
    grads = grads[free]
    cov = _inverse((grads / mean) @ grads.T)
    if not np.all(np.diag(cov) > 0):
        raise ValueError(f"the peak near channel {mu[0]:.1f} fits with a likelihood that is not curved "
                         f"at its maximum")
    # Where the shape does not hold (a background under the peak that is neither a line nor a
    # step: the Compton valley of a scintillator at high counts), the deviance per degree of
    # freedom exceeds 1, and the curvature understates the spread: the covariance is scaled by
    # it, as the Particle Data Group scales an error by sqrt(chi^2 / dof).
    positive = y > 0
    deviance = 2.0 * float(np.sum(y[positive] * np.log(y[positive] / mean[positive])) - np.sum(y - mean))
    dof = y.size - int(free.sum())
    if dof > 0 and deviance > dof:
        cov = cov * (deviance / dof)
    return [(float(mu[k]), math.sqrt(cov[4 * k + 1, 4 * k + 1]), _FWHM_PER_SIGMA * float(sg[k]), float(area[k]),
             math.sqrt(cov[4 * k, 4 * k])) for k in range(mu.size)]


def _start(y, x, edges, mu, sg, n_extra):
    k = max(1, y.size // 10)
    left, right = y[:k].mean(), y[-k:].mean()
    slope = (right - left) / max(x[-k:].mean() - x[:k].mean(), 1.0)
    base = 0.5 * (left + right)
    theta = []
    for centre, sigma in zip(mu, sg):
        near = np.abs(0.5 * (edges[:-1] + edges[1:]) - centre) <= 1.2 * sigma
        excess = float((y[near] - (base + slope * x[near])).sum()) / 0.77
        theta += [max(excess, 1.0), centre, sigma, 0.0]
    return np.array(theta + [0.0] * n_extra + [max(base, 1e-3), slope, 0.0])


def _model(theta, edges, x, extra):
    """The means and their gradients: per peak (area, centroid, sigma, step), the heights of the
    `extra` columns, then the background's (base, slope, curvature)."""
    n_extra = extra.shape[0]
    peaks = theta[:theta.size - 3 - n_extra].reshape(-1, 4)
    heights = theta[theta.size - 3 - n_extra:-3]
    base, slope, curve = theta[-3], theta[-2], theta[-1]
    centre = 0.5 * (edges[:-1] + edges[1:])
    mean = base + slope * x + curve * x * x
    grads = np.empty((theta.size, x.size))
    for k, (area, mu, s, step) in enumerate(peaks):
        fraction, d_mu, d_s = _channel_gaussian(edges[:-1], edges[1:], mu, s)
        # The step under the peak: photons scattered at small angles before they were absorbed
        # (in the source, the housing, the crystal) put a plateau on the peak's low side.
        u = (centre - mu) / (s * _SQRT2)
        below = 0.5 * _erfc(u)
        g = np.exp(-u * u) / (s * math.sqrt(2.0 * math.pi))
        mean = mean + area * fraction + step * below
        grads[4 * k:4 * k + 4] = (fraction, area * d_mu + step * g, area * d_s + step * g * u * _SQRT2, below)
    if n_extra:
        mean = mean + heights @ extra
        grads[theta.size - 3 - n_extra:-3] = extra
    grads[-3] = 1.0
    grads[-2] = x
    grads[-1] = x * x
    return mean, grads


def _inverse(fisher):
    """The inverse of a Fisher matrix, equilibrated first: its parameters (areas of thousands of
    counts, slopes of hundredths) differ by orders of magnitude."""
    d = np.sqrt(np.abs(np.diag(fisher)))
    d[d == 0] = 1.0
    return np.linalg.inv(fisher / np.outer(d, d)) / np.outer(d, d)


def _loglik(y, mean):
    if np.any(mean <= 0):
        return -math.inf
    return float(np.sum(y * np.log(mean) - mean))


def _maximise(y, edges, x, theta, free, extra, steps=200):
    k = theta.size - 3 - extra.shape[0]
    mean, grads = _model(theta, edges, x, extra)
    value = _loglik(y, mean)
    if not math.isfinite(value):
        theta[-3] = max(theta[-3], float(y.mean()) + 1.0)
        theta[-2] = theta[-1] = 0.0
        theta[3:k:4] = 0.0
        theta[k:-3] = 0.0
        mean, grads = _model(theta, edges, x, extra)
        value = _loglik(y, mean)
    for _ in range(steps):
        g = grads[free]
        gradient = g @ (y / mean - 1.0)
        fisher = (g / mean) @ g.T
        step = np.zeros_like(theta)
        try:
            step[free] = _inverse(fisher + 1e-12 * np.diag(np.diag(fisher))) @ gradient
        except np.linalg.LinAlgError:
            break
        t = 1.0
        while t > 1e-6:
            trial = theta + t * step
            if np.all(trial[2:k:4] > 0):
                m2, g2 = _model(trial, edges, x, extra)
                v2 = _loglik(y, m2)
                if v2 >= value:
                    break
            t *= 0.5
        else:
            break
        gain = v2 - value
        theta, mean, grads, value = trial, m2, g2, v2
        # Converged when the Newton step's predicted gain is far below a unit of
        # log-likelihood: the centroids then move by far less than their std.
        if gain < 1e-10 and float(gradient @ step[free]) < 1e-9:
            break
    return theta


def _assign(positions, scores, sigmas, energies, max_offset):
    """The candidate under each line (index or -1) for the best gain and offset."""
    top = np.argsort(-scores)[:40]
    p, s = positions[top], scores[top]
    lines = np.argsort(energies)
    best = (-1, -math.inf, math.inf)
    chosen = None
    for u_i, u in enumerate(lines):
        for w in lines[u_i + 1:]:
            de = energies[w] - energies[u]
            for i in range(p.size):
                for j in range(p.size):
                    if p[j] <= p[i]:
                        continue
                    gain = de / (p[j] - p[i])
                    offset = energies[u] - gain * p[i]
                    if abs(offset) > max_offset:
                        continue
                    predicted = (energies - offset) / gain
                    # A line is under a candidate within 1.5 of that candidate's sigma (its
                    # FWHM's half and a little): calibrations are near-linear over a spectrum.
                    d = np.abs(predicted[:, None] - p[None, :])
                    near = d <= 1.5 * sigmas[top][None, :] + 1.0
                    hit = np.where(near.any(axis=1), np.argmin(np.where(near, d, np.inf), axis=1), -1)
                    matched = hit >= 0
                    if np.unique(hit[matched]).size != matched.sum():
                        continue
                    key = (int(matched.sum()), float(np.log(s[hit[matched]]).sum()), abs(offset))
                    if key[0] > best[0] or key[0] == best[0] and (key[1] > best[1] + 1e-9 or
                                                                  abs(key[1] - best[1]) <= 1e-9 and key[2] < best[2]):
                        best, chosen = key, np.where(matched, top[np.maximum(hit, 0)], -1)
    return chosen


def calibrate(counts, energies, *, energy_std=None, degree=1, max_offset=None, significance=SIGNIFICANCE,
              residual_fwhm_max=RESIDUAL_FWHM_MAX) -> EnergyCalibration:
    """Fit an energy calibration to the photopeaks of known lines in `counts`.

    Parameters
    ----------
    counts : array_like, shape (m,)
        One spectrum's counts per channel.
    energies : array_like, shape (L,)
        The lines' energies in keV; at least ``degree + 1`` of them, each of which must be found.
    energy_std : array_like, shape (L,), optional
        The lines' energy std (keV); default 0.
    degree : {1, 2}, default 1
        A line (offset and gain) or a quadratic.
    max_offset : float, optional
        The largest offset E(0), in absolute value, considered, keV; default a tenth of the highest line's energy (for
        two lines, then three tenths where that matches no peak to one of them).
    significance : float, default `SIGNIFICANCE`
        The peak search's threshold.
    residual_fwhm_max : float or None, default `RESIDUAL_FWHM_MAX`
        Refuse a calibration with a line further from the curve than this fraction of its peak's
        FWHM and 3 times the std of its residual; None accepts any.

    Returns
    -------
    EnergyCalibration

    Raises
    ------
    ValueError
        Too few lines, a line with no peak under it (named), a peak that does not fit, or a
        residual beyond `residual_fwhm_max` (naming the worst line).

    Examples
    --------
    >>> import numpy as np
    >>> from tessik.calibration import calibrate
    >>> x = np.arange(1024) + 0.5
    >>> mean = 50 + sum(a * np.exp(-0.5 * ((x - (e - 5.0) / 2.0) / 6.0) ** 2) for a, e in ((900, 661.7), (300, 1460.8)))
    >>> cal = calibrate(np.random.default_rng(0).poisson(mean), [661.7, 1460.8])
    >>> [round(c, 1) for c in cal.coefficients]
    [5.0, 2.0]
    """
    y = v.real_array("counts", counts)
    v.finite("counts", y)
    v.nonnegative("counts", y)
    e = np.atleast_1d(v.real_array("energies", energies))
    v.finite("energies", e)
    if degree not in (1, 2):
        raise ValueError(f"degree: expected 1 (offset and gain) or 2 (and a quadratic term), got {degree!r}")
    if e.size < degree + 1:
        raise ValueError(f"energies: a calibration of degree {degree} needs at least {degree + 1} lines, "
                         f"got {e.size}")
    if np.any(e <= 0) or np.unique(e).size != e.size:
        raise ValueError("energies: expected distinct line energies above 0 keV")
    e_std = np.zeros_like(e) if energy_std is None else np.broadcast_to(
        v.real_array("energy_std", energy_std), e.shape).copy()
    offset_max = 0.1 * float(e.max()) if max_offset is None else float(max_offset)
    # Where the lines are not all under peaks found at `significance`, once more at 3/5 of it (at
    # low counts a doublet's two peaks may each stay below the threshold that their sum passes),
    # then, for two lines, with offsets up to 3/10 of the highest (two lines close together give
    # the gain of two noisy centroids, and so an offset far from 0; a third line would confirm or
    # refuse such a match, two cannot).
    limits = (offset_max,) if max_offset is not None or e.size > 2 else (offset_max, 3.0 * offset_max)
    for offset_max, threshold in ((o, t) for o in limits for t in (significance, 0.6 * significance)):
        positions, scores, sigmas = find_peaks(y, significance=threshold)
        chosen = _assign(positions, scores, sigmas, e, offset_max) if positions.size >= 2 else None
        if chosen is not None and np.all(chosen >= 0):
            break
    if positions.size < 2:
        raise ValueError(f"counts: found {positions.size} peak(s) above {threshold:g} sigma, need at least 2 "
                         f"to match the lines")
    if chosen is None:
        raise ValueError("no gain and offset put two found peaks under two of the lines "
                         f"(offsets within +-{offset_max:.3g} keV considered: max_offset=)")
    missing = [f"{x:g} keV" for x, c in zip(e, chosen) if c < 0]
    if missing:
        raise ValueError(f"no peak found at the line(s) {', '.join(missing)}: leave them out, or lower "
                         f"significance (found {positions.size} peaks above {threshold:g} sigma)")
    fits = _fit_matched(y, positions, scores, sigmas, chosen, e)
    mu = np.array([f[0] for f in fits])
    mu_std = np.array([f[1] for f in fits])
    coefficients, covariance, chi2 = fit_polynomial(mu, mu_std, e, e_std, degree)
    curve = sum(c * mu ** k for k, c in enumerate(coefficients))
    peaks = tuple(FittedPeak(float(energy), float(es), float(f[0]), float(f[1]), float(f[2]), float(f[3]),
                             float(f[4]), float(energy - at))
                  for energy, es, f, at in zip(e, e_std, fits, curve))
    result = EnergyCalibration(tuple(float(c) for c in coefficients), covariance, peaks, float(chi2),
                               int(e.size - degree - 1))
    if residual_fwhm_max is not None:
        gain = [abs(sum(k * c * p.centroid ** (k - 1) for k, c in enumerate(result.coefficients) if k))
                for p in peaks]
        # A weak line's centroid may miss by more than the fraction within its own std: only a
        # residual beyond both is a wrong line or a curve of too low a degree.
        off = [abs(p.residual) / (g * p.fwhm) if abs(p.residual) > 3.0 * math.hypot(g * p.centroid_std, p.energy_std)
               else 0.0 for p, g in zip(peaks, gain)]
        i = int(np.argmax(off))
        if off[i] > residual_fwhm_max:
            worst = peaks[i]
            raise ValueError(f"the calibration misses the line at {worst.energy:g} keV by {worst.residual:+.3g} keV, "
                             f"{off[i]:.2f} of its peak's FWHM (at most {residual_fwhm_max:g}) and over 3 times "
                             f"its std: a wrong line, a peak beside it, or a calibration that needs degree=2")
    return result


def fit_polynomial(mu, mu_std, e, e_std, degree):
    """Weighted least squares of e against mu with effective variances; two rounds for the gain."""
    basis = np.stack([mu ** k for k in range(degree + 1)], axis=1)
    gain = (e[-1] - e[0]) / (mu[-1] - mu[0]) if mu.size > 1 else 1.0
    for _ in range(2):
        var = (gain * mu_std) ** 2 + e_std ** 2
        w = 1.0 / var
        normal = basis.T @ (basis * w[:, None])
        covariance = np.linalg.inv(normal)
        coefficients = covariance @ (basis.T @ (w * e))
        gain = sum(k * c * mu ** (k - 1) for k, c in enumerate(coefficients) if k)
    residual = e - basis @ coefficients
    chi2 = float(np.sum(w * residual ** 2))
    dof = e.size - degree - 1
    # Lines that scatter about the curve by more than their centroids' std say that the std is
    # short (or the curve's degree): the covariance is scaled by chi^2 / dof where that exceeds 1.
    if dof > 0 and chi2 > dof:
        covariance = covariance * (chi2 / dof)
    return coefficients, covariance, chi2


def _refined(y, position, width):
    """A candidate's channel coordinate and sigma from the counts around it: the maximum of the
    counts smoothed over 3 channels within the filter's width, and the width at half height above
    the lower of its two sides.  The filter's best width is a poor start: on sparse counts, and on
    a continuum, the filter keeps gaining as it widens."""
    reach = max(3, int(math.ceil(width)))
    lo, hi = max(0, int(position) - 3 * reach), min(y.size, int(position) + 3 * reach + 1)
    smooth = np.convolve(y[lo:hi], np.ones(3) / 3.0, mode="same")
    near = slice(max(0, int(position) - reach - lo), min(smooth.size, int(position) + reach + 1 - lo))
    c = near.start + int(np.argmax(smooth[near]))
    top = smooth[c]
    floor = min(smooth[0], smooth[-1])
    level = floor + 0.5 * (top - floor)
    left = c
    while left > 0 and smooth[left] > level:
        left -= 1
    right = c
    while right < smooth.size - 1 and smooth[right] > level:
        right += 1
    return lo + c + 0.5, max(0.6, (right - left) / _FWHM_PER_SIGMA)


def _fit_matched(y, positions, scores, sigmas, chosen, energies):
    """Fit the matched peaks, each group of overlapping windows as one fit with the other found
    peaks inside it (as nuisances; without them where they do not fit as peaks)."""
    refined = [_refined(y, p, w) for p, w in zip(positions, sigmas)]
    positions = np.array([p for p, _ in refined])
    sigmas = np.array([w for _, w in refined])
    reach = FIT_HALF_WIDTH_FWHM * _FWHM_PER_SIGMA * sigmas
    # The Compton edge of each line, E 2E/(mc^2 + 2E), placed by a straight line through the
    # matched peaks: a scintillator's edge a FWHM below a neighbour's peak moves its centroid.
    gain, offset = np.polyfit(energies, positions[chosen], 1)
    edge_energy = energies * 2.0 * energies / (_MC2 + 2.0 * energies)
    compton = [(gain * ec + offset, sigmas[c] * math.sqrt(ec / e)) for ec, e, c in zip(edge_energy, energies, chosen)]
    order = sorted(range(energies.size), key=lambda i: positions[chosen[i]])
    groups, current = [], [order[0]]
    for i in order[1:]:
        a, b = chosen[current[-1]], chosen[i]
        if positions[b] - reach[b] < positions[a] + reach[a]:
            current.append(i)
        else:
            groups.append(current)
            current = [i]
    groups.append(current)
    fits = [None] * energies.size
    matched = set(int(c) for c in chosen)
    for group in groups:
        cs = [int(chosen[i]) for i in group]
        lo = min(positions[c] - reach[c] for c in cs)
        hi = max(positions[c] + reach[c] for c in cs)
        others = [k for k in range(positions.size) if k not in matched and lo < positions[k] < hi
                  and all(abs(positions[k] - positions[c]) > 2.0 * sigmas[c] for c in cs)
                  and sigmas[k] < 2.0 * max(sigmas[c] for c in cs)]
        edges_at = [(at, w) for at, w in compton
                    if all(abs(at - positions[k]) > sigmas[k] for k in cs + others)]
        out = _fit_group(y, positions, sigmas, cs, others, energies[group[0]], edges_at)
        for i, f in zip(group, out):
            fits[i] = f
    return fits


def _fit_group(y, positions, sigmas, cs, others, energy, edges_at):
    """One group's fit with a line and with a quadratic under it.  The centroids from the line
    are kept; how far the quadratic moves them is the background's part of their std (at high
    counts, the shape of what lies under a scintillator's peak, not the counting, decides where
    a Gaussian puts its centre)."""
    shapes = []
    for curved in (False, True):
        out = None
        # Fewer nuisances where the counts cannot tell them apart: the other peaks first, then
        # the Compton edges.
        tries = [(cs + others, edges_at), (cs, edges_at), (cs, ())]
        for ks, edges in tries[0 if others else 1:None if edges_at else 2]:
            try:
                out = fit_peaks(y, positions[ks], sigmas[ks], curved=curved, edges_at=edges)[:len(cs)]
                break
            except ValueError as exc:
                failure = exc
        if out is None and not curved:
            # Sparse counts (a germanium spectrum of 1e4 counts): a background of one level.
            try:
                out = fit_peaks(y, positions[cs], sigmas[cs], flat=True)
            except ValueError as exc:
                failure = exc
        if out is None and not curved:
            raise ValueError(f"the line at {energy:g} keV: {failure}") from None
        shapes.append(out)
    line, quadratic = shapes
    if quadratic is None:
        return line
    return [(c, math.hypot(s_, c - q[0]), w, a, math.hypot(sa, a - q[3])) for (c, s_, w, a, sa), q
            in zip(line, quadratic)]
