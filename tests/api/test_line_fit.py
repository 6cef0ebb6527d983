"""tessik.lines and Unfolding.lines: the likelihood fit of line intensities.

The fit is judged against truths it did not make: rows rebuilt at bin energies against the
response's own rows, Poisson Monte Carlos of known line photons (tests/support/line_problems.py,
whose continuum is no sum of the fit's hats), and Currie's rates of false positives and negatives.
"""

from __future__ import annotations

import doctest
import warnings

import numpy as np
import pytest

import tessik
from tessik import line_fit
from tessik.warnings import (
    InterpolatedLineResponseWarning,
    LineFitNotConvergedWarning,
    LineMisfitWarning,
    MissingResponseUncertaintyWarning,
)

AXIS = np.arange(20.0, 400.0, 1.0)


@pytest.fixture(autouse=True)
def _no_uncertainty_warning():
    # Responses of these tests carry no uncertainty model; the warning has a test of its own.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=MissingResponseUncertaintyWarning)
        yield


def _gaussian():
    return tessik.Response.gaussian(AXIS, fwhm=(4.0, 0.0, 0.0))


def _counts(response, lines, continuum=50.0, seed=1):
    truth = np.full(response.n_bins, continuum)
    mean = response.fold(truth)
    if lines:
        rows, _ = line_fit._line_rows(response, np.array([e for e, _ in lines]))
        mean = mean + np.array([a for _, a in lines]) @ rows
    return np.random.default_rng(seed).poisson(mean).astype(np.float64)


def test_docstring_examples_run():
    failed, tried = doctest.testmod(line_fit, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried and not failed
    from tessik import unfolding

    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in finder.find(unfolding.Unfolding.lines, "Unfolding.lines", globs={}):
        runner.run(test)
    assert runner.failures == 0 and runner.tries


@pytest.fixture(scope="module")
def small_detector():
    return tessik.Response.detector("NaI", 5.08, 5.08, bins=np.linspace(50.0, 900.0, 64), resolution="nai-2x2",
                                    distance=10.0)


@pytest.mark.parametrize("kind", ["gaussian", "detector", "gaussian-sigma", "gaussian-k"])
def test_rows_rebuilt_at_bin_energies_are_the_responses_own(kind, small_detector):
    """A rebuilt row at a bin's energy is that bin's row, and one between bins peaks at its energy."""
    response = {"gaussian": _gaussian, "detector": lambda: small_detector,
                "gaussian-sigma": lambda: tessik.Response.gaussian(AXIS, sigma=np.linspace(1.0, 3.0, AXIS.size)),
                "gaussian-k": lambda: tessik.Response.gaussian(AXIS, k=0.05)}[kind]()
    bins = response.bin_energies
    j = bins.size // 2
    between = 0.5 * (bins[j] + bins[j + 1])
    with warnings.catch_warnings():
        warnings.simplefilter("error", InterpolatedLineResponseWarning)
        rows, how = line_fit._line_rows(response, np.array([bins[j], between]))
    assert how.startswith("rebuilt")
    np.testing.assert_allclose(rows[0], line_fit._row(response, j), rtol=0, atol=1e-12 * rows[0].max())
    ch = response.channel_energies
    near = np.abs(ch - between) < 3 * float(line_fit.resolution_fwhm(response)(np.array([between]))[0])
    centroid = np.sum(rows[1][near] * ch[near]) / np.sum(rows[1][near])
    assert abs(centroid - between) < 0.1 * (bins[j + 1] - bins[j])


def test_other_responses_are_interpolated_with_a_warning():
    dense = np.array([line_fit._row(_gaussian(), j) for j in range(AXIS.size)])
    response = tessik.Response.from_dense(dense, AXIS, AXIS)
    counts = _counts(_gaussian(), [(200.5, 3000.0)])
    with pytest.warns(InterpolatedLineResponseWarning, match="200.5"):
        fit = tessik.lines(counts, response, [200.5])
    assert fit.line_response == "interpolated between bins"
    assert abs(fit.photons[0] - 3000.0) < 4 * fit.stat_std[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", InterpolatedLineResponseWarning)
        assert tessik.lines(counts, response, [200.0]).line_response == "response bins"


def test_statuses_limits_and_negative_amplitudes():
    response = _gaussian()
    counts = _counts(response, [(200.0, 3000.0)])
    fit = tessik.lines(counts, response, [200.0, 300.0, 1000.0, 10.0], live_time=50.0)
    assert fit.status == ("fitted", "below detection limit", "outside the response", "outside the response")
    assert np.isnan(fit.photons[2:]).all() and np.isnan(fit.stat_std[2:]).all()
    assert np.isfinite(fit.detection_limit[:2]).all() and fit.photons[1] < fit.detection_limit[1]
    assert 0 < fit.critical_level[1] < fit.detection_limit[1]
    # 50 counts a channel under a line 4 keV wide: about 300 counts in its window, so L_D is about
    # (2.71 + 3.29 sqrt(300)) / 0.98 photons, more with the continuum fitted under it.
    assert 55 < fit.detection_limit[1] < 3 * 60
    photons, stat, syst = fit.rates()
    np.testing.assert_array_equal(photons, fit.photons / 50.0)
    assert np.isnan(syst).all()
    # The absent line's amplitude is free in sign: over realisations it scatters about 0.
    values = [tessik.lines(_counts(response, [], seed=s), response, [300.0]).photons[0] for s in range(40)]
    assert min(values) < 0 < max(values)


def test_rates_need_a_live_time():
    fit = tessik.lines(_counts(_gaussian(), [(200.0, 3000.0)]), _gaussian(), [200.0])
    with pytest.raises(ValueError, match="live_time"):
        fit.rates()


class _Uncertainty:
    """A stand-in of the response's uncertainty model: 3 % and 4 % relative, correlated 0.5."""

    def covariance(self, energies):
        rel = np.where(np.asarray(energies) < 250.0, 0.03, 0.04)
        corr = np.where(np.eye(rel.size) > 0, 1.0, 0.5)
        return rel[:, None] * corr * rel[None, :]


def test_systematic_covariance_from_the_response_uncertainty(monkeypatch):
    response = _gaussian()
    counts = _counts(response, [(200.0, 3000.0), (300.0, 2000.0)])
    with pytest.warns(MissingResponseUncertaintyWarning):
        warnings.simplefilter("always")
        assert np.isnan(tessik.lines(counts, response, [200.0, 300.0]).syst_std).all()
    monkeypatch.setattr(tessik.Response, "uncertainty", property(lambda self: _Uncertainty()), raising=False)
    fit = tessik.lines(counts, response, [200.0, 300.0, 1000.0])
    p = fit.photons[:2]
    np.testing.assert_allclose(fit.syst_std[:2], [0.03 * p[0], 0.04 * p[1]])
    np.testing.assert_allclose(fit.syst_covariance[0, 1], 0.5 * 0.03 * 0.04 * p[0] * p[1])
    assert np.isnan(fit.syst_std[2])


@pytest.mark.parametrize("distance, normalisation, emitted", [
    (10.0, "per photon emitted by the source", True),
    (None, "per photon on the detector's face", False),
])
def test_normalisation_of_the_detector_model(distance, normalisation, emitted):
    response = tessik.Response.detector("NaI", 5.08, 5.08, bins=np.linspace(50.0, 900.0, 48),
                                        resolution="nai-2x2", distance=distance)
    fit = tessik.lines(response.fold(np.full(48, 100.0)), response, [662.0])
    assert (fit.normalisation, fit.per_emitted_photon) == (normalisation, emitted)
    assert tessik.lines(_counts(_gaussian(), []), _gaussian(), [200.0]).normalisation == \
        "per unit of the response's bins"


def test_unfolding_lines_refits_its_counts_and_background():
    response = _gaussian()
    background = np.full(AXIS.size, 20.0)
    counts = _counts(response, [(200.0, 3000.0)]) + np.random.default_rng(3).poisson(background)
    result = tessik.unfold(counts, response, iterations=5, background=background)
    np.testing.assert_array_equal(result.background, background)
    direct = tessik.lines(counts, response, [200.0], background=background)
    np.testing.assert_array_equal(result.lines([200.0]).photons, direct.photons)
    several = tessik.unfold(np.vstack([counts, counts]), response, iterations=5)
    with pytest.raises(ValueError, match="spectrum="):
        several.lines([200.0])
    np.testing.assert_array_equal(several.lines([200.0], spectrum=1).photons,
                                  tessik.lines(counts, response, [200.0]).photons)


def test_fit_range_leaves_out_channels():
    """Threshold noise below 50 keV, within the window of a line at 60 keV, is left out by fit_range;
    the channels fitted are the line's row (5 sigma, 56 ... 64 keV) and 5 FWHM (10 keV) beyond."""
    response = _gaussian()
    counts = _counts(response, [(60.0, 3000.0)])
    counts[AXIS < 50.0] = 1e5
    fit = tessik.lines(counts, response, [60.0], fit_range=(52.0, 400.0))
    assert fit.channels_fitted == int(np.sum((AXIS >= 52.0) & (AXIS <= 74.0)))
    assert abs(fit.photons[0] - 3000.0) < 4 * fit.stat_std[0]
    assert tessik.lines(counts, response, [60.0]).channels_fitted == int(np.sum((AXIS >= 46.0) & (AXIS <= 74.0)))
    assert tessik.lines(counts, response, [40.0], fit_range=(52.0, 400.0)).status == ("outside the response",)


def test_a_fit_stopped_early_warns():
    with pytest.warns(LineFitNotConvergedWarning, match="did not converge in 1"):
        fit = tessik.lines(_counts(_gaussian(), [(200.0, 3000.0)]), _gaussian(), [200.0], max_iterations=1)
    assert not fit.converged


@pytest.mark.parametrize("call, error, match", [
    (lambda r: tessik.lines(np.ones(3), r, [200.0]), ValueError, "counts: expected 380 elements"),
    (lambda r: tessik.lines(np.ones(380), r, [200.0, 200.0]), ValueError, "distinct"),
    (lambda r: tessik.lines(np.ones(380), r, [200.0], fit_range=(500.0, 600.0)), ValueError, "fit_range"),
    (lambda r: tessik.lines(np.ones(380), r, [200.0], fit_range=3.0), TypeError, "fit_range"),
    (lambda r: tessik.lines(np.ones(380), r, [200.0], live_time=0.0), ValueError, "live_time"),
    (lambda r: tessik.lines(-np.ones(380), r, [200.0]), ValueError, "counts"),
    (lambda r: tessik.lines(np.ones(380), r, [200.0], background=np.ones(2)), ValueError, "background"),
    (lambda r: tessik.lines(np.ones(380), r, [200.0], knot_spacing=0.0), ValueError, "knot_spacing"),
    (lambda r: tessik.lines(np.ones(380), np.eye(3), [200.0]), TypeError, "response"),
])
def test_errors_name_the_argument(call, error, match):
    with pytest.raises(error, match=match):
        call(_gaussian())


# ---------------------------------------------------------------- Monte Carlo of known line photons

@pytest.mark.heavy
def test_monte_carlo_table_meets_its_goals():
    """The table of docs/line-intensities.md: every line of every problem, case and count level,
    200 realisations: |median bias| <= 0.3 sigma and +-1 sigma coverage in 62 ... 74 %."""
    from support import line_problems

    rows = line_problems.table(200)
    # With 60 lines a coverage 2 standard errors (3.3 % at 200 draws) out of the window happens by
    # chance; such a row is run again on 1000 draws of another seed, where it must meet the goals.
    again = [line_problems.run(row.problem, row.case, row.total, 1000, seed=1)
             for row in rows if not row.meets_goals()]
    missed = [r.line() for rerun in again for r in rerun if not r.meets_goals()]
    assert not missed, "\n".join([line_problems.HEADER] + missed)


@pytest.mark.parametrize("problem, case, total", [
    ("nai", "isolated", 1e5),
    ("nai", "doublet", 1e4),
    ("hpge", "doublet", 1e5),
    ("hpge", "weak", 1e7),
])
def test_monte_carlo_light(problem, case, total):
    """A few rows of the table on 100 realisations: bounds wider by the smaller sample's noise
    (coverage +-2 of its standard errors, 4.7 %)."""
    from support import line_problems

    for row in line_problems.run(problem, case, total, 100, seed=7):
        assert abs(row.median_bias) <= 0.4, row.line()
        assert 0.58 <= row.coverage <= 0.78, row.line()
        assert 0.8 <= row.spread <= 1.2, row.line()


def test_currie_rates_of_false_positives_and_negatives():
    """Blank spectra exceed the critical level about 5 % of the time, and a line of L_D photons
    falls below it about 5 % of the time: the limits mean what Currie's definitions say."""
    from support import line_problems

    p = line_problems.PROBLEMS["hpge"]
    energies, _, mean = p.mean("weak", 1e5)
    rows = p.rows(energies)
    response = p.response()
    blank = response.fold(p.continuum()) * (mean.sum() / response.fold(p.continuum()).sum())
    rng = np.random.default_rng(11)
    fits = [tessik.lines(rng.poisson(blank).astype(np.float64), response, energies) for _ in range(300)]
    critical = np.array([f.critical_level[0] for f in fits])
    limit = float(np.median([f.detection_limit[0] for f in fits]))
    false_positive = np.mean([f.photons[0] > f.critical_level[0] for f in fits])
    seeded = blank + limit * rows[0]
    fits = [tessik.lines(rng.poisson(seeded).astype(np.float64), response, energies) for _ in range(300)]
    false_negative = np.mean([f.photons[0] <= f.critical_level[0] for f in fits])
    # 300 draws: a rate of 5 % has a standard error of 1.3 % (on 2000 draws: 6.6 % and 4.7 %).
    assert 0.015 <= false_positive <= 0.09, (false_positive, float(np.median(critical)))
    assert 0.015 <= false_negative <= 0.09, (false_negative, limit)


def test_a_doublet_the_data_cannot_separate_is_reported_as_correlated():
    """Two lines 0.25 FWHM apart: each alone is poorly determined, their correlation is strongly negative,
    and the std of their sum from the covariance is the Monte Carlo spread of the sum."""
    response = _gaussian()            # FWHM 2 keV, 1 keV channels
    truth = [(200.0, 3000.0), (200.5, 3000.0)]
    sums, stds = [], []
    for seed in range(100):
        fit = tessik.lines(_counts(response, truth, seed=seed), response, [200.0, 200.5])
        cov = fit.stat_covariance
        sums.append(fit.photons.sum())
        stds.append(np.sqrt(cov.sum()))
    corr = cov[0, 1] / np.sqrt(cov[0, 0] * cov[1, 1])
    assert corr < -0.8          # the continuum under both adds a positive part
    assert fit.stat_std.min() > 1.5 * np.sqrt(cov.sum())
    assert 0.8 < np.std(sums) / np.median(stds) < 1.2
    assert abs(np.median(sums) - 6000.0) < 0.3 * np.median(stds)


@pytest.mark.parametrize("shift_fwhm, warned", [(0.0, False), (0.5, True)])
def test_a_peak_beside_its_line_is_warned_about(shift_fwhm, warned):
    # A calibration off by half a FWHM puts the counts' peak beside the row fitted at the line's
    # energy: the photons come out low, and only the scatter under the peak tells.
    response = _gaussian()
    counts = _counts(response, [(200.0 + 4.0 * shift_fwhm, 2e5)], seed=3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tessik.lines(counts, response, [200.0])
    misfit = [w for w in caught if issubclass(w.category, LineMisfitWarning)]
    assert bool(misfit) == warned
    if warned:
        assert "200 keV lie beside" in str(misfit[0].message) and "calibrate" in str(misfit[0].message)
