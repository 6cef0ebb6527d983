"""Response.tune: a response's full-energy efficiency fitted to a measured spectrum of known lines.

The lines of known emission probability p_l of a nuclide of activity A, seen
for a live time T, emit A T p_l photons each.  A response whose full-energy
efficiency is off by a factor f(E) gives, by a line fit, a_l = A T p_l f(E_l)
photons.  The correction is taken smooth in ln E,

    ln f(E) = p0 + p1 x + p2 x^2 + ...,    x = ln(E / E0),

the usual form of HPGe efficiency curves (e.g. K. Debertin and R. G. Helmer,
*Gamma- and X-Ray Spectrometry with Semiconductor Detectors*, North-Holland
1988, ch. 5), and fitted by weighted least squares to y_l = ln(a_l / (T p_l))
= ln A + ln f(E_l) with var(y_l) = (std a_l / a_l)^2 + (std p_l / p_l)^2.
With an unknown activity, ln A and p0 are the same parameter: p0 is fixed at
0, so that the tuned response keeps the preset's efficiency at E0 (and its
uncertainty there, as a normalisation common to every energy), and the fit
gives the activity in the preset's normalisation.  With a known activity, p0
is fitted.

The tuned response is the same response with row j scaled by f(E_j); beyond
the lines it was fitted on the polynomial extrapolates, and its uncertainty,
J C J^T of the parameters' covariance C (`tessik.systematics`), grows there
with it.  Where the
lines scatter about the smooth curve by more than their errors (chi^2/dof >
1), C is scaled by chi^2/dof (the Birge ratio), and the description says so.
Rows scaled together keep their peak-to-total, which keeps the preset's
uncertainty.

The line fit holds each peak at its line's energy on the response's channels.
The tune also measures where the peaks sit: each line's peak (with its
neighbours where their windows overlap) is fitted as a Gaussian on a linear
background with a step (`tessik.calibration.fit_peaks`) in the counts and, the
same way, in the line fit's own mean counts, and the centroids, as energies of
the response's channels m_l (counts) and r_l (fit), give

    r_l = offset + gain m_l

by weighted least squares (`tessik.calibration`'s effective-variance fit):
the counts' channel that the response calls E holds the photons of energy
offset + gain E.  Fitting the fit's own mean the same way takes out what the
peak shape (tails, escape and binning) and the continuum under it do to a
centroid; its continuum leans a little into a shifted peak, which takes a
fraction of the shift out of the fit's centroid (a bias of half a std of the
offset at 0.06 FWHM, on a 3x3 in. NaI with 10^4 counts in a peak).  A line fit at a
peak off by d sigma keeps exp(-d^2/4) of its photons (the overlap of two unit
Gaussians), 1.4 % at 0.1 FWHM: a fitted shift beyond `MAX_SHIFT` of the FWHM
at a line, and beyond `SHIFT_SIGNIFICANCE` of its std, is warned about, naming
the gain and offset to mend it with.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from tessik import checks as v

DEGREE = 2
# Lines emitted in fewer decays than this are left out of a tune by default: weak lines sit on the
# continua of strong ones and are often unresolved neighbours of other lines.
MIN_PROBABILITY = 0.01
# Lines of one nuclide closer than this (keV) are one peak to a tune.
MERGE = 0.5
# A calibration shift at a tune line beyond this fraction of the FWHM, and beyond SHIFT_SIGNIFICANCE
# of its std, is warned about.
MAX_SHIFT = 0.1
SHIFT_SIGNIFICANCE = 3.0


@dataclass(frozen=True)
class EfficiencyCorrection:
    """The fitted correction ln f(E) = sum_d parameters[d] x^d, x = ln(E / e0), and the line activities.

    Attributes
    ----------
    e0 : float
        keV.
    parameters : ndarray (degree + 1,)
        p0, p1, ...; p0 is 0 (fixed) when `p0_fixed`.
    covariance : ndarray (degree + 1, degree + 1)
        Of the parameters (row and column of a fixed p0 are 0), scaled by
        `birge` when that is above 1.
    p0_fixed : bool
    names : tuple of str
        The nuclides, in the order of `activities`.
    activities, activity_std : ndarray
        Bq during the measurement, fitted (or as given), in the response's
        normalisation; the std from the fit (parameters correlated).
    activity_parameter_covariance : ndarray
        The covariance of (ln A_k..., p...) of the fit, for predictions.
    energies, photons, photon_std, probabilities, probability_std : ndarray
        The lines the fit used.
    group : ndarray of int
        The nuclide of each line (index into `names`).
    chi2 : float
        Of the lines about the curve, by their stds before any scaling.
    dof : int
    e_range : tuple of float
        The energies of the lowest and highest line used: beyond them f is
        extrapolated.
    """

    e0: float
    parameters: np.ndarray
    covariance: np.ndarray
    p0_fixed: bool
    names: tuple[str, ...]
    activities: np.ndarray
    activity_std: np.ndarray
    activity_parameter_covariance: np.ndarray
    energies: np.ndarray
    photons: np.ndarray
    photon_std: np.ndarray
    probabilities: np.ndarray
    probability_std: np.ndarray
    group: np.ndarray
    chi2: float
    dof: int
    e_range: tuple[float, float]

    @property
    def birge(self) -> float:
        """float: chi2 / dof (1 with no degree of freedom)."""
        return self.chi2 / self.dof if self.dof > 0 else 1.0

    def factor(self, energies) -> np.ndarray:
        """ndarray: f(E) at `energies` (keV)."""
        e = np.asarray(energies, dtype=np.float64)
        x = np.log(e / self.e0)
        return np.exp(np.vander(x, self.parameters.size, increasing=True) @ self.parameters)


def fit_correction(energies, photons, photon_std, probabilities, probability_std, group=None, *, live_time,
                   names=("source",), activity=None, degree=DEGREE, e0=None) -> EfficiencyCorrection:
    """Fit the smooth correction of the full-energy efficiency to line photons of known emission probabilities.

    Parameters
    ----------
    energies, photons, photon_std : array_like (L,)
        The lines (keV) and their fitted photons per emitted photon (a line
        fit's ``photons`` and ``stat_std``).
    probabilities, probability_std : array_like (L,)
        Emission probability per decay and its std.
    group : array_like of int (L,), optional
        The nuclide of each line, an index into `names`; all 0 by default.
    live_time : float
        Seconds.
    names : sequence of str
        The nuclides.
    activity : None, float or sequence of float
        Bq during the measurement, one per nuclide (None: unknown, fitted,
        and p0 fixed at 0).  Known activities are taken as exact: their
        uncertainty, when they have one, is the user's to add.
    degree : int, default 2
        The highest power of x in ln f.
    e0 : float, optional
        keV; by default the geometric mean of the lines' energies.

    Returns
    -------
    EfficiencyCorrection

    Raises
    ------
    ValueError
        For fewer lines than parameters, stds that are not > 0, or arrays
        that do not fit each other.
    """
    e = v.real_array("energies", energies)
    a = v.real_array("photons", photons)
    s = v.real_array("photon_std", photon_std)
    p = v.real_array("probabilities", probabilities)
    sp = v.real_array("probability_std", probability_std)
    for name, arr in (("photons", a), ("photon_std", s), ("probabilities", p), ("probability_std", sp)):
        v.length(name, arr, e.size, "one per line")
    g = np.zeros(e.size, np.int64) if group is None else np.asarray(group, dtype=np.int64)
    v.length("group", g, e.size, "one per line")
    names = tuple(names)
    k = len(names)
    if g.size and (g.min() < 0 or g.max() >= k):
        raise ValueError(f"group: expected nuclide numbers 0 ... {k - 1}, got {g.min()} ... {g.max()}")
    t = v.real("live_time", live_time)
    if not (t > 0 and math.isfinite(t)):
        raise ValueError(f"live_time: expected a finite time > 0 in seconds, got {t}")
    degree = v.integer("degree", degree, 0)
    ok = np.isfinite(a) & (a > 0) & np.isfinite(s) & (s > 0) & (p > 0) & (e > 0)
    if not np.all(ok):
        bad = int(np.flatnonzero(~ok)[0])
        raise ValueError(f"line {e[bad]:g} keV: expected photons > 0 with a std > 0 and a probability > 0, got "
                         f"{a[bad]:g} +- {s[bad]:g} photons at probability {p[bad]:g}")
    if activity is None:
        known = None
    else:
        known = np.broadcast_to(np.asarray(activity, dtype=np.float64), (k,)).copy()
        if not np.all(np.isfinite(known) & (known > 0)):
            raise ValueError(f"activity: expected finite activities > 0 in Bq, one per nuclide, got {activity}")
    e0 = float(np.exp(np.mean(np.log(e)))) if e0 is None else v.real("e0", e0)
    x = np.log(e / e0)
    y = np.log(a / (t * p))
    var = (s / a) ** 2 + (sp / p) ** 2
    powers = np.vander(x, degree + 1, increasing=True)
    p0_fixed = known is None
    if p0_fixed:
        design = np.hstack([(g[:, None] == np.arange(k)[None, :]).astype(np.float64), powers[:, 1:]])
        target = y
    else:
        design = powers
        target = y - np.log(known[g])
    n_par = design.shape[1]
    if e.size < n_par:
        raise ValueError(f"{e.size} lines cannot fix {n_par} parameters (degree {degree}"
                         f"{f' and {k} unknown activities' if p0_fixed else ''}): give more lines or a lower "
                         "degree")
    w = 1.0 / var
    normal = design.T @ (design * w[:, None])
    cov = np.linalg.inv(normal)
    theta = cov @ (design.T @ (w * target))
    resid = target - design @ theta
    chi2 = float(np.sum(w * resid ** 2))
    dof = int(e.size - n_par)
    if dof > 0 and chi2 > dof:
        cov = cov * (chi2 / dof)
    params = np.zeros(degree + 1)
    pcov = np.zeros((degree + 1, degree + 1))
    if p0_fixed:
        params[1:] = theta[k:]
        pcov[1:, 1:] = cov[k:, k:]
        activities = np.exp(theta[:k])
        activity_std = activities * np.sqrt(np.diag(cov)[:k])
    else:
        params[:] = theta
        pcov[:] = cov
        activities, activity_std = known, np.zeros(k)
    return EfficiencyCorrection(e0, params, pcov, p0_fixed, names, activities, activity_std, cov, e, a, s, p, sp,
                                g, chi2, dof, (float(e.min()), float(e.max())))


@dataclass(frozen=True)
class CalibrationShift:
    """The counts' calibration against the response's channels, from the peaks' centroids.

    The counts' channel that the response calls E holds the photons of
    energy offset + gain E.

    Attributes
    ----------
    offset, gain : float
        keV and keV per keV (gain 1 and no std with a single line).
    covariance : ndarray (2, 2)
        Of (offset, gain), scaled by chi2/dof where that exceeds 1.
    energies : ndarray (L,)
        The lines whose peaks were fitted, keV.
    measured, measured_std : ndarray (L,)
        Their centroids in the counts, as energies of the response's channels.
    expected : ndarray (L,)
        Their centroids in the line fit's mean counts, the same way.
    fwhm : ndarray (L,)
        The counts' peaks' FWHM, keV of the response's channels.
    chi2 : float
    dof : int
    skipped : tuple of float
        Lines whose peaks did not fit as a Gaussian (too few counts, a
        neighbour too close): left out.
    """

    offset: float
    gain: float
    covariance: np.ndarray
    energies: np.ndarray
    measured: np.ndarray
    measured_std: np.ndarray
    expected: np.ndarray
    fwhm: np.ndarray
    chi2: float
    dof: int
    skipped: tuple[float, ...]

    def shift(self, energies) -> np.ndarray:
        """Where the counts hold the peak of a line the response puts at `energies`, minus those, keV."""
        e = np.asarray(energies, dtype=np.float64)
        return (e - self.offset) / self.gain - e

    def shift_std(self, energies) -> np.ndarray:
        """The std of `shift` from the covariance of (offset, gain)."""
        e = np.asarray(energies, dtype=np.float64)
        m = (e - self.offset) / self.gain
        jac = np.stack([-1.0 / self.gain * np.ones_like(e), -m / self.gain], axis=-1)
        return np.sqrt(np.einsum("...i,ij,...j->...", jac, self.covariance, jac))

    def to_metadata(self) -> dict:
        return {"offset": self.offset, "gain": self.gain, "covariance": self.covariance.tolist(),
                "lines": self.energies.tolist(), "measured": self.measured.tolist(),
                "measured_std": self.measured_std.tolist(), "expected": self.expected.tolist(),
                "fwhm": self.fwhm.tolist(), "chi2": self.chi2, "dof": self.dof, "skipped": list(self.skipped)}


def calibration_shift(counts, response, energies, mean, *, max_shift=MAX_SHIFT) -> CalibrationShift | None:
    """Fit the gain and offset between `counts` and `response` from the peaks of lines at `energies`.

    Parameters
    ----------
    counts : array_like (m,)
    response : Response
    energies : array_like (L,)
        keV, lines fitted in `counts` (`tessik.lines`).
    mean : array_like (m,)
        The line fit's mean counts: its peaks sit where the response puts
        them.
    max_shift : float or None
        Warn (`LineMisfitWarning`) where the fitted shift at a line exceeds
        this fraction of its peak's FWHM and 3 of its std; None: no check.

    Returns
    -------
    CalibrationShift, or None when no peak could be fitted.
    """
    import warnings

    from tessik.calibration import FIT_HALF_WIDTH_FWHM, fit_peaks, fit_polynomial
    from tessik.gaussian import SIGMA_TO_FWHM
    from tessik.line_fit import resolution_fwhm
    from tessik.warnings import LineMisfitWarning

    y = np.asarray(counts, dtype=np.float64)
    mu = np.asarray(mean, dtype=np.float64)
    lines = np.sort(v.real_array("energies", energies))
    edges = response.channel_edges
    index = np.arange(edges.size, dtype=np.float64)
    width = resolution_fwhm(response)(lines)
    centre = np.interp(lines, edges, index)
    sigma = width / np.interp(lines, 0.5 * (edges[:-1] + edges[1:]), np.diff(edges)) / SIGMA_TO_FWHM
    # Lines whose windows overlap are fitted together.
    reach = FIT_HALF_WIDTH_FWHM * SIGMA_TO_FWHM * sigma
    groups, start = [], 0
    for k in range(1, lines.size + 1):
        if k == lines.size or centre[k] - reach[k] > centre[k - 1] + reach[k - 1]:
            groups.append(slice(start, k))
            start = k
    got, skipped = [], []
    for g in groups:
        try:
            seen = fit_peaks(y, centre[g], sigma[g])
            model = fit_peaks(mu, centre[g], sigma[g])
        except ValueError:
            skipped.extend(float(x) for x in lines[g])
            continue
        for line, (x, x_std, fw, _, _), (x_model, *_) in zip(lines[g], seen, model):
            at = np.interp([x, x + 0.5 * fw, x - 0.5 * fw, x_model], index, edges)
            gain = (at[1] - at[2]) / fw
            got.append((float(line), float(at[0]), gain * x_std, float(at[1] - at[2]), float(at[3])))
    if not got:
        return None
    line_e, measured, measured_std, fwhm, expected = (np.array(c) for c in zip(*got))
    if line_e.size > 1:
        coefficients, covariance, chi2 = fit_polynomial(measured, measured_std, expected, np.zeros(line_e.size), 1)
        offset, gain = float(coefficients[0]), float(coefficients[1])
        dof = line_e.size - 2
    else:
        offset, gain = float(expected[0] - measured[0]), 1.0
        covariance = np.diag([float(measured_std[0]) ** 2, 0.0])
        chi2, dof = 0.0, 0
    out = CalibrationShift(offset, gain, np.asarray(covariance, dtype=np.float64), line_e, measured, measured_std,
                           expected, fwhm, float(chi2), int(dof), tuple(skipped))
    if max_shift is not None:
        d, std = out.shift(expected), out.shift_std(expected)
        beyond = (np.abs(d) > max_shift * fwhm) & (np.abs(d) > SHIFT_SIGNIFICANCE * std)
        if np.any(beyond):
            listed = ", ".join(f"{x:g} keV by {s:+.3g} +- {u:.2g} keV ({s / f:+.2f} FWHM)"
                               for x, s, u, f, b in zip(line_e, d, std, fwhm, beyond) if b)
            warnings.warn(f"tune: the peaks sit beside the response's lines: {listed}, beyond {max_shift:g} FWHM, "
                          f"where a line fit loses over {1 - math.exp(-(max_shift * SIGMA_TO_FWHM) ** 2 / 4):.1%} "
                          f"of its photons; the counts' channels hold offset + gain x E with offset = {offset:.4g} "
                          f"keV, gain = {gain:.6g}: mend the calibration (tessik-calibrate, --calibrate-from) "
                          "and tune again", LineMisfitWarning, stacklevel=3)
    return out


def _nuclide(item):
    """A tessik.nuclides.Nuclide from a name, or the object itself when it has a name and lines."""
    if hasattr(item, "lines") and hasattr(item, "name"):
        return item
    from tessik import nuclides

    return nuclides.get(item)


def tune(response, counts, nuclides, *, live_time, activity=None, energies=None, degree=DEGREE, e0=None,
         min_probability=MIN_PROBABILITY, max_shift=MAX_SHIFT, **fit_options):
    """The response with its full-energy efficiency tuned on `counts`, a measured spectrum of known lines.

    Parameters
    ----------
    response : Response
        Per photon emitted by the source (`Response.detector` with a
        distance, or `Response.from_events`).
    counts : array_like (m,)
        One measured spectrum on the response's channels.
    nuclides : sequence of str or tessik.nuclides.Nuclide
        The sources in the spectrum ("Eu-152").
    live_time : float
        Seconds.
    activity : None, float or sequence of float
        Bq during the measurement, one per nuclide; None: unknown (p0 is then
        fixed at 0: the tune corrects the shape of the efficiency, not its
        scale).
    energies : array_like, optional
        The line energies to tune on (keV, each within 0.5 keV of a line of
        the nuclides); by default every line emitted in at least
        `min_probability` of decays within the response's bins.  Every line
        of the nuclides in the range is fitted all the same, so that the
        continuum takes none of them.
    degree : int, default 2
    e0 : float, optional
        keV; by default the geometric mean of the lines used.
    min_probability : float, default 0.01
    max_shift : float, default 0.1
        A `LineMisfitWarning` where the calibration shift fitted from the
        peaks' centroids exceeds this fraction of the FWHM at a tune line
        (and 3 of its std); None: no check.
    **fit_options
        Passed to `tessik.lines` (background, fit_range, ...).

    Returns
    -------
    Response
        Rows scaled by f(E) (see `tessik.detector.tune`); its metadata hold
        ``"tune"`` (the parameters, the lines, their fit's chi^2, the fitted
        activities, and under ``"calibration"`` the gain and offset fitted
        from the peaks' centroids with their covariance, or None where no
        peak could be fitted) and ``"uncertainty"``, a ResponseUncertainty of kind
        ``"tune"``.  A table of simulated deposits is not kept: its events
        describe the response before the tune.

    Raises
    ------
    ValueError
        For lines not of the nuclides, fewer fitted lines than parameters,
        or a response not per emitted photon.
    """
    from tessik.line_fit import lines as fit_lines

    items = [_nuclide(n) for n in ([nuclides] if isinstance(nuclides, str) else nuclides)]
    if not items:
        raise ValueError("nuclides: expected at least one nuclide, got none")
    lo, hi = float(response.bin_energies[0]), float(response.bin_energies[-1])
    if fit_options.get("fit_range") is not None:
        lo, hi = max(lo, float(fit_options["fit_range"][0])), min(hi, float(fit_options["fit_range"][1]))
    # Every line of the nuclides in the range is fitted, so that the continuum takes none of them; lines
    # closer than MERGE keV are one peak, their probabilities added.
    table = []          # [energy, probability, probability std, nuclide]
    for g, nuc in enumerate(items):
        for line in sorted(nuc.lines, key=lambda x: x.energy):
            if not lo <= line.energy <= hi:
                continue
            if table and table[-1][3] == g and line.energy - table[-1][0] < MERGE:
                table[-1][1] += float(line.probability)
                table[-1][2] = math.hypot(table[-1][2], float(line.probability_std))
            else:
                table.append([float(line.energy), float(line.probability), float(line.probability_std), g])
    table.sort()
    if not table:
        raise ValueError(f"no line of {', '.join(n.name for n in items)} within {lo:g} ... {hi:g} keV")
    all_energies = np.array([r[0] for r in table])
    if energies is not None:
        asked = v.real_array("energies", energies)
        use = np.zeros(len(table), bool)
        for want in asked:
            near = np.flatnonzero(np.abs(all_energies - want) <= MERGE)
            if not near.size:
                raise ValueError(f"energies: {want:g} keV is no line of {', '.join(n.name for n in items)} within "
                                 f"{lo:g} ... {hi:g} keV")
            use[near[0]] = True
    else:
        use = np.array([r[1] >= min_probability for r in table])
    if not np.any(use):
        raise ValueError("no line to tune on: give energies= or a lower min_probability")
    fit = fit_lines(counts, response, all_energies, live_time=live_time, **fit_options)
    if not getattr(fit, "per_emitted_photon", True):
        raise ValueError(f"response: a tune needs photons per photon emitted by the source, but the line fit "
                         f"gives them {fit.normalisation}")
    fitted = use & np.array([status == "fitted" for status in fit.status]) & np.isfinite(fit.photons) \
        & (fit.photons > 0)
    if not np.any(fitted):
        raise ValueError("none of the lines to tune on was fitted: " + ", ".join(
            f"{x:g} keV {st}" for x, st, u in zip(all_energies, fit.status, use) if u))
    e = all_energies
    table = [r for r, f in zip(table, fitted) if f]
    shift = calibration_shift(counts, response, e[fitted], fit.mean, max_shift=max_shift)
    corr = fit_correction(e[fitted], np.asarray(fit.photons)[fitted], np.asarray(fit.stat_std)[fitted],
                          [r[1] for r in table], [r[2] for r in table], [r[3] for r in table], live_time=live_time,
                          names=[n.name for n in items], activity=activity, degree=degree, e0=e0)
    return tuned(response, corr, shift)


def tuned(response, corr: EfficiencyCorrection, shift: CalibrationShift | None = None):
    """`response` with its rows scaled by `corr`'s f(E), carrying the tune's uncertainty and metadata."""
    from tessik.systematics import ResponseUncertainty

    factor = corr.factor(response.bin_energies)
    values = response.values * np.repeat(factor, np.diff(response.offsets))
    before = response.uncertainty
    norm = 0.0
    if corr.p0_fixed and before is not None:
        norm = float(np.sqrt(before.covariance([corr.e0])[0, 0]))
    grid = before.energies if before is not None and before.energies else ()
    pt = before.peak_to_total(grid) if grid else ()
    lines = ", ".join(f"{x:g}" for x in corr.energies)
    scaled = (f"; the parameters' covariance scaled by chi2/dof = {corr.birge:.3g} (the lines scatter about the "
              "smooth curve by more than their stds)") if corr.birge > 1 else ""
    if corr.p0_fixed:
        scale = (f"the activity unknown, p0 fixed at 0: the efficiency at E0 = {corr.e0:.4g} keV stays the "
                 f"preset's, with its {norm:.1%} std common to all energies")
    else:
        scale = "the activities given, taken as exact: p0 fitted"
    description = (f"tuned on {corr.energies.size} lines ({lines} keV) of {', '.join(corr.names)}: ln f = "
                   f"polynomial of degree {corr.parameters.size - 1} in ln(E/E0), chi2/dof = {corr.chi2:.4g}/"
                   f"{corr.dof}; {scale}{scaled}; f extrapolated beyond {corr.e_range[0]:g} ... "
                   f"{corr.e_range[1]:g} keV, its std growing there")
    u = ResponseUncertainty.tune(description, e0=corr.e0, parameter_covariance=corr.covariance,
                                 normalisation_std=norm, energies=grid, peak_to_total_std=pt)
    metadata = dict(response.metadata)
    previous = metadata.get("tune")
    metadata["tune"] = {
        "e0": corr.e0, "parameters": corr.parameters.tolist(), "p0_fixed": corr.p0_fixed,
        "range": list(corr.e_range), "lines": corr.energies.tolist(), "chi2": corr.chi2, "dof": corr.dof,
        "nuclides": list(corr.names), "activities": corr.activities.tolist(),
        "activity_std": corr.activity_std.tolist(), "group": corr.group.tolist(),
        "fit_covariance": corr.activity_parameter_covariance.tolist(),
        "calibration": None if shift is None else shift.to_metadata(), "previous": previous}
    metadata["uncertainty"] = u.to_metadata()
    return type(response)(response.offsets, response.indices, values, response.bin_energies,
                          response.channel_energies, metadata=metadata)


def efficiency_factor(metadata, energies) -> np.ndarray:
    """The factor by which the tunes recorded in `metadata` scaled the rows at `energies` (keV); 1 untuned.

    A response rebuilt from its model (a line fit builds rows at a line's exact energy) is the tuned one
    after multiplying by this.
    """
    e = np.asarray(energies, dtype=np.float64)
    factor = np.ones(e.shape)
    tune = metadata.get("tune") if metadata else None
    while isinstance(tune, dict):
        x = np.log(e / float(tune["e0"]))
        factor = factor * np.exp(np.vander(np.atleast_1d(x), len(tune["parameters"]), increasing=True)
                                 @ np.asarray(tune["parameters"], dtype=np.float64)).reshape(e.shape)
        tune = tune.get("previous")
    return factor


@dataclass(frozen=True)
class HeldOut:
    """Lines a tune was not fitted on, judged against it: `residual` = ln(A_line / A), per line.

    `chi2_stat` by the lines' counting statistics alone; `chi2_tune` with the
    tune's own uncertainty too (its fitted activity and curve, correlated);
    both per line (dof = the number of lines).
    """

    energies: np.ndarray
    activities: np.ndarray
    residual: np.ndarray
    chi2_stat: float
    chi2_tune: float


def held_out(tuned_response, energies, photons, photon_std, probabilities, *, live_time, nuclide=0) -> HeldOut:
    """Judge a tuned response on lines it was not tuned on.

    Parameters
    ----------
    tuned_response : Response
        From `Response.tune` with an unknown activity.
    energies, photons, photon_std : array_like (L,)
        The held-out lines and their photons fitted with the tuned response
        (`tessik.lines`).
    probabilities : array_like (L,)
        Their emission probabilities.
    live_time : float
    nuclide : int
        Which of the tune's nuclides the lines belong to.

    Returns
    -------
    HeldOut
    """
    info = tuned_response.metadata.get("tune") if tuned_response.metadata else None
    if not isinstance(info, dict) or not info.get("p0_fixed"):
        raise ValueError("tuned_response: expected a response from Response.tune with an unknown activity")
    e = v.real_array("energies", energies)
    a = v.real_array("photons", photons)
    s = v.real_array("photon_std", photon_std)
    p = v.real_array("probabilities", probabilities)
    activity = float(info["activities"][nuclide])
    line_activity = a / (float(live_time) * p)
    d = np.log(line_activity / activity)
    k = len(info["nuclides"])
    cov_fit = np.asarray(info["fit_covariance"])
    # d = y - ln A - sum_{d>=1} p_d x^d: its derivative by (ln A_k..., p_1...) is -(e_k, x, x^2, ...).
    x = np.log(e / float(info["e0"]))
    jac = np.zeros((e.size, cov_fit.shape[0]))
    jac[:, nuclide] = 1.0
    jac[:, k:] = np.vander(x, len(info["parameters"]), increasing=True)[:, 1:]
    stat = s / a
    cov = np.diag(stat ** 2) + jac @ cov_fit @ jac.T
    return HeldOut(e, line_activity, d, float(np.sum((d / stat) ** 2) / d.size),
                   float(d @ np.linalg.solve(cov, d) / d.size))
