"""tessik.nuclides: the shipped decay data, and activities from a line fit (GLS over a nuclide's lines,
stat and syst apart, decay corrected) on fits whose truth is known."""

import math
import warnings
from dataclasses import dataclass, replace
from datetime import datetime, timezone

import numpy as np
import pytest

from tessik import nuclides as nu
from tessik.warnings import CoincidenceSummingWarning

ISSUE_NUCLIDES = ("Am-241", "Ba-133", "Cd-109", "Co-57", "Co-60", "Cs-137", "Eu-152", "Mn-54", "Na-22", "Y-88",
                  "Zn-65", "Cr-51", "K-40", "Ac-228", "Pb-212", "Bi-212", "Tl-208", "Ra-226", "Pb-214", "Bi-214",
                  "I-131", "Tc-99m", "Ir-192", "Se-75", "F-18")
PER_SOURCE = "per photon emitted by the source"


@dataclass(frozen=True)
class Fit:
    """The fields of tessik.LineFit that activities reads, made by hand."""

    energies: np.ndarray
    photons: np.ndarray
    stat_std: np.ndarray
    syst_std: np.ndarray
    stat_covariance: np.ndarray
    syst_covariance: np.ndarray
    status: tuple
    detection_limit: np.ndarray
    live_time: float | None
    normalisation: str = PER_SOURCE
    per_emitted_photon: bool = True
    converged: bool = True


def expected_photons(names, activity, live_time, energies, elapsed=0.0):
    photons = np.zeros(energies.size)
    for name, a in zip(names, activity):
        nuclide = nu.get(name)
        decay, _ = nu.decay_factor(nuclide.decay_half_life, 0.0, elapsed, live_time)
        for line in nuclide.photons():
            j = int(np.argmin(abs(energies - line.energy)))
            photons[j] += a * line.probability * live_time * decay
    return photons


def fit_of(names, activity, *, live_time=1000.0, rel_syst=0.03, rng=None, elapsed=0.0):
    """A fit of the lines of `names`: Poisson-like stat noise when `rng` is given, a correlated relative
    syst covariance (half common, half per line)."""
    energies = nu.line_energies(names)
    photons = expected_photons(names, activity, live_time, energies, elapsed)
    stat = np.diag(photons)
    if rng is not None:
        photons = rng.normal(photons, np.sqrt(photons))
    relative = rel_syst ** 2 * (0.5 + 0.5 * np.eye(energies.size))
    syst = np.outer(photons, photons) * relative
    return Fit(energies, photons, np.sqrt(np.diag(stat)), np.sqrt(np.diag(syst)), stat, syst,
               ("fitted",) * energies.size, np.full(energies.size, 30.0), live_time)


# ---------------------------------------------------------------- the table


def test_the_table_holds_every_nuclide_of_the_issue_with_a_dated_citation():
    assert set(ISSUE_NUCLIDES) <= set(nu.names())
    for name in nu.names():
        nuclide = nu.get(name)
        assert nuclide.half_life > 0 and 0 < nuclide.half_life_std < 0.05 * nuclide.half_life, name
        assert "ENSDF" in nuclide.source and any(str(y) in nuclide.source for y in range(1990, 2026)), name
        assert nuclide.lines, name
        for line in nuclide.lines:
            assert line.kind in ("gamma", "x-ray", "annihilation")
            assert 10.0 < line.energy < 3000.0 and line.energy_std >= 0.0
            assert 0.0 < line.probability <= 2.0 and 0.0 < line.probability_std < 0.1 * line.probability, \
                (name, line)


@pytest.mark.parametrize("name, energy, probability, tolerance", [
    # Eu-152's lines from 122 to 1408 keV, the ones a measured spectrum checks (ENSDF 2013, per 100 decays).
    ("Eu-152", 121.78, 28.53, 0.02), ("Eu-152", 244.70, 7.55, 0.02), ("Eu-152", 344.28, 26.59, 0.02),
    ("Eu-152", 411.12, 2.237, 0.02), ("Eu-152", 443.96, 3.125, 0.02), ("Eu-152", 778.90, 12.93, 0.02),
    ("Eu-152", 867.38, 4.23, 0.02), ("Eu-152", 964.06, 14.51, 0.02), ("Eu-152", 1085.84, 10.11, 0.02),
    ("Eu-152", 1112.08, 13.67, 0.02), ("Eu-152", 1408.01, 20.87, 0.02),
    ("Cs-137", 661.657, 85.10, 0.002), ("Co-60", 1173.228, 99.85, 0.002), ("Co-60", 1332.492, 99.98, 0.002),
    ("Am-241", 59.5409, 35.9, 0.02), ("Cd-109", 88.0336, 3.644, 0.02), ("K-40", 1460.82, 10.66, 0.03),
    ("F-18", 511.0, 193.5, 0.01), ("Tl-208", 2614.5, 99.75, 0.002), ("Bi-214", 609.31, 45.49, 0.02),
])
def test_principal_lines(name, energy, probability, tolerance):
    lines = [line for line in nu.get(name).lines if abs(line.energy - energy) < 0.1]
    assert len(lines) == 1, (name, energy)
    assert lines[0].probability == pytest.approx(probability / 100.0, rel=tolerance)


def test_chain_members_state_their_branching_and_decay_with_the_chain_parent():
    tl = nu.get("Tl-208")
    assert tl.chain == "Th-232" and tl.branching == pytest.approx(0.3594) and tl.branching_std > 0
    assert tl.decay_half_life > 1e17 > tl.half_life        # Th-232's 1.4e10 y, not Tl-208's 3 min
    assert nu.get("Bi-214").chain == "U-238" and nu.get("Bi-214").branching == 1.0
    assert nu.get("Cs-137").chain == "" and nu.get("Cs-137").decay_half_life == nu.get("Cs-137").half_life


@pytest.mark.parametrize("given, name", [("Cs-137", "Cs-137"), ("cs137", "Cs-137"), ("137Cs", "Cs-137"),
                                         ("Cs137", "Cs-137"), ("54Mn", "Mn-54"), ("mn-54", "Mn-54"),
                                         ("99mTc", "Tc-99m"), ("tc99m", "Tc-99m"), ("Tc-99M", "Tc-99m"),
                                         ("F 18", "F-18")])
def test_names_in_every_usual_spelling(given, name):
    assert nu.get(given).name == name


@pytest.mark.parametrize("given, kind, said", [
    ("Cs-134", ValueError, "nuclide: no data for 'Cs-134'; the table holds Am-241, Ba-133"),
    ("", ValueError, "nuclide: no data for ''"),
    (137, TypeError, "nuclide: expected a name such as 'Cs-137', got int"),
])
def test_unknown_nuclides_are_refused_naming_the_known_ones(given, kind, said):
    with pytest.raises(kind, match="^" + said.replace("(", r"\(").replace(")", r"\)")):
        nu.get(given)


def test_line_energies_merge_near_lines_and_keep_the_range():
    energies = nu.line_energies(["Eu-152", "Bi-214"], energy_range=(100.0, 1500.0))
    assert energies.min() >= 100.0 and energies.max() <= 1500.0
    assert np.all(np.diff(energies) > nu.MATCH_KEV)
    # 1407.98 (Bi-214) and 1408.01 (Eu-152) are one energy of the fit.
    assert np.sum(abs(energies - 1408.0) < 0.1) == 1
    assert 39.522 in nu.line_energies("Eu-152", x_rays=True) and 39.522 not in nu.line_energies("Eu-152")


# ---------------------------------------------------------------- the decay factor


def test_the_decay_factor_is_the_mean_rate_over_the_counting_and_its_std_the_half_lifes():
    half, half_std, elapsed, counting = 3600.0, 36.0, 7200.0, 1800.0
    d, d_std = nu.decay_factor(half, half_std, elapsed, counting)
    lam = math.log(2) / half
    t = np.linspace(elapsed, elapsed + counting, 200001)
    trapezoid = getattr(np, "trapezoid", None) or np.trapz  # noqa: NPY201 (NumPy 1.26 names it trapz)
    assert d == pytest.approx(trapezoid(np.exp(-lam * t), t) / counting, rel=1e-9)
    step = 1e-3 * half
    slope = (nu.decay_factor(half + step, 0, elapsed, counting)[0]
             - nu.decay_factor(half - step, 0, elapsed, counting)[0]) / (2 * step)
    assert d_std == pytest.approx(abs(slope) * half_std, rel=1e-6)
    # A counting much shorter than the half-life: no loss of digits.
    assert nu.decay_factor(1e17, 1e15, 0.0, 1e-3) == pytest.approx((1.0, 0.0), abs=1e-15)


# ---------------------------------------------------------------- activities


def test_activities_of_an_exact_fit_are_the_truth_with_zero_chi2():
    reference, measured = datetime(2018, 1, 1), datetime(2019, 1, 1, 12, 0)
    elapsed = (measured - reference).total_seconds()
    d, _ = nu.decay_factor(nu.get("Eu-152").half_life, 0.0, elapsed, 1000.0)
    fit = fit_of(["Eu-152"], [1e4], elapsed=elapsed)
    result = nu.activities(fit, ["eu152"], reference_date=reference, measurement_date=measured.isoformat())
    eu = result["Eu-152"]
    assert eu.activity == pytest.approx(1e4, rel=1e-10)
    assert eu.dof == 13 and eu.chi2_stat == pytest.approx(0.0, abs=1e-12) and eu.chi2 == pytest.approx(0, abs=1e-12)
    assert eu.decay_factor == pytest.approx(d) and eu.half_life_std > 0
    assert eu.syst_std ** 2 > eu.emission_std ** 2 + eu.half_life_std ** 2
    assert eu.emission_std < eu.syst_std and eu.stat_std < eu.syst_std
    assert all(line.used and line.activity == pytest.approx(1e4, rel=1e-10) for line in eu.lines)
    assert result.normalisation == PER_SOURCE and "coincidence summing is not modelled" in result.not_modelled
    assert result.fit_converged and not nu.activities(replace(fit, converged=False), "Eu-152").fit_converged
    assert result.reference_date == reference.replace(tzinfo=timezone.utc)
    assert "t = 31579200 s" in result.decay


def test_the_stat_std_covers_the_truth_and_chi2_follows_its_dof():
    """300 fits with Gaussian counting noise: pulls of the combined activity and chi^2/dof of the lines."""
    rng = np.random.default_rng(20261219)
    pulls, chi2, total_pulls = [], [], []
    for _ in range(300):
        fit = fit_of(["Eu-152", "Co-60"], [1e3, 3e2], rng=rng, rel_syst=0.0)
        eu = nu.activities(fit, ["Eu-152", "Co-60"])["Eu-152"]
        pulls.append((eu.activity - 1e3) / eu.stat_std)
        total_pulls.append((eu.activity - 1e3) / eu.std)
        chi2.append(eu.chi2_stat / eu.dof)
    pulls = np.array(pulls)
    assert abs(np.median(pulls)) < 0.3
    assert 0.62 <= np.mean(abs(pulls) < 1) <= 0.74
    assert np.mean(chi2) == pytest.approx(1.0, abs=0.1)


def test_a_correlated_systematic_does_not_pull_the_mean_below_its_lines():
    """Peelle's puzzle: with the covariance relative to each line's own value, the GLS mean of two lines
    1.0 and 1.5 with a 20 % common systematic falls below both; relative to the mean it lies between."""
    energies = np.array([121.7817, 1408.013])
    live_time = 100.0
    p = np.array([line.probability for line in nu.get("Eu-152").lines if line.energy in energies])
    photons = np.array([1.0, 1.5]) * 1e4 * p * live_time
    relative = np.array([[0.1 ** 2 + 0.2 ** 2, 0.2 ** 2], [0.2 ** 2, 0.1 ** 2 + 0.2 ** 2]])
    stat = np.diag(photons * 1e-6)
    fit = Fit(energies, photons, np.sqrt(np.diag(stat)), photons * 0.22, stat, np.outer(photons, photons) * relative,
              ("fitted", "fitted"), np.zeros(2), live_time)
    eu = nu.activities(fit, "Eu-152")["Eu-152"]
    assert 1e4 < eu.activity < 1.5e4
    assert eu.chi2 == pytest.approx(0.5 ** 2 / (2 * 0.1 ** 2 * eu.activity ** 2 / 1e8), rel=0.05)


def test_lines_not_fitted_are_reported_and_left_out():
    fit = fit_of(["Co-60", "Cs-137"], [100.0, 50.0])
    at_662 = int(np.argmin(abs(fit.energies - 661.657)))
    status = list(fit.status)
    status[at_662] = "below detection limit"
    photons = fit.photons.copy()
    photons[at_662] = np.nan
    fit = replace(fit, status=tuple(status), photons=photons)
    result = nu.activities(fit, ["Co-60", "Cs-137", "K-40"], energy_range=(20.0, 1400.0))
    cs, k = result["Cs-137"], result["K-40"]
    assert math.isnan(cs.activity) and math.isnan(cs.chi2_stat) and cs.dof == 0
    assert cs.detection_limit == pytest.approx(30.0 / (1000.0 * 0.8510), rel=1e-5)
    assert [line.status for line in cs.lines] == ["below detection limit"]
    assert [line.status for line in k.lines] == ["outside the response"] and math.isnan(k.activity)
    assert result["Co-60"].activity == pytest.approx(100.0) and result["Co-60"].dof == 1


def test_a_line_two_nuclides_emit_is_given_to_neither():
    fit = fit_of(["Eu-152", "Bi-214"], [1e3, 1e2])
    result = nu.activities(fit, ["Eu-152", "Bi-214"])
    shared = [line for line in result["Eu-152"].lines if abs(line.energy - 1408.0) < 0.1]
    assert [line.status for line in shared] == ["shared with Bi-214"] and not shared[0].used
    assert result["Eu-152"].dof == 12 and result["Eu-152"].activity == pytest.approx(1e3)
    assert result["Bi-214"].activity == pytest.approx(1e2)


def test_without_a_response_uncertainty_the_syst_std_is_unknown_not_small():
    fit = fit_of(["Co-60"], [100.0])
    fit = replace(fit, syst_std=np.full(2, np.nan), syst_covariance=np.full((2, 2), np.nan))
    co = nu.activities(fit, "Co-60")["Co-60"]
    assert co.activity == pytest.approx(100.0)
    assert math.isnan(co.syst_std) and math.isnan(co.chi2) and math.isfinite(co.chi2_stat)
    assert co.emission_std > 0 and co.half_life_std >= 0


@pytest.mark.parametrize("names, distance, warned", [
    (["Co-60"], 5.0, True), (["Cs-137", "Eu-152"], 9.9, True), (["Y-88"], 2.0, True), (["Ba-133"], 1.0, True),
    (["Co-60"], 10.0, False), (["Cs-137"], 1.0, False), (["Co-60"], None, False),
])
def test_coincidence_summing_is_warned_for_cascades_close_to_the_detector(names, distance, warned):
    fit = fit_of(names, [10.0] * len(names))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nu.activities(fit, names, distance=distance)
    said = [w for w in caught if issubclass(w.category, CoincidenceSummingWarning)]
    assert bool(said) == warned
    if warned:
        assert "true-coincidence summing is not modelled" in str(said[0].message)


@pytest.mark.parametrize("change, arguments, said", [
    (dict(per_emitted_photon=False, normalisation="per photon on the detector's face"), {},
     "activities: the fit's photons are per photon on the detector's face, not photons emitted by the source"),
    (dict(live_time=None), {}, "activities: the fit needs a live time > 0 s, got None"),
    ({}, dict(real_time=10.0), "activities: real_time must be a number of seconds >= the live time 1000.0"),
    ({}, dict(reference_date="13/09/2018"), "activities: reference_date must be a date, a datetime or an ISO"),
    ({}, dict(nuclides=[]), "activities: expected at least one nuclide, got none"),
    ({}, dict(nuclides=["Co-60", "Co-61"]), "nuclide: no data for 'Co-61'"),
])
def test_refusals(change, arguments, said):
    fit = replace(fit_of(["Co-60"], [100.0]), **change)
    arguments = dict(arguments)
    names = arguments.pop("nuclides", "Co-60")
    with pytest.raises(ValueError) as refused:
        nu.activities(fit, names, **arguments)
    assert str(refused.value).startswith(said)


def test_the_docstring_examples_run():
    import doctest

    failed, tried = doctest.testmod(nu, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried and not failed


# ---------------------------------------------------------------- Unfolding.activities with the line fit

needs_fit = pytest.mark.skipif(__import__("importlib").util.find_spec("tessik.line_fit") is None,
                               reason="the line fit (tessik.lines) is not in this tree")


@needs_fit
def test_unfolding_activities_recovers_the_sources_of_a_simulated_measurement():
    """Cs-137 and Co-60 at 25 cm on a 3x3 in. NaI model, 600 s: counts drawn from the model with the lines'
    photons A t P D at their exact energies over a falling continuum, on channels of 3 keV; the activities
    within 4 sigma."""
    import tessik

    live_time, truth = 600.0, {"Cs-137": 2.0e4, "Co-60": 1.5e4}
    lines = {line.energy: (name, line.probability) for name in truth for line in nu.get(name).photons()}
    bins = np.sort(np.r_[np.arange(30.0, 1400.0, 6.0), list(lines)])
    response = tessik.Response.detector("NaI", 7.62, 7.62, bins=bins, channels=np.arange(30.0, 1450.0, 3.0),
                                        resolution="nai-3x3", distance=25.0)
    photons = 2e3 * np.exp(-bins / 300.0)
    for energy, (name, p) in lines.items():
        d, _ = nu.decay_factor(nu.get(name).half_life, 0.0, 0.0, live_time)
        photons[np.searchsorted(bins, energy)] += truth[name] * p * live_time * d
    counts = np.random.default_rng(1).poisson(response.fold(photons))
    result = tessik.unfold(counts, response, iterations=20)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")     # the response has no uncertainty model: syst NaN, warned
        found = result.activities(["Cs-137", "Co-60", "K-40"], live_time=live_time)
    assert found.normalisation == "per photon emitted by the source" and found.fit_converged
    for name, activity in truth.items():
        a = found[name]
        assert abs(a.activity - activity) < 4 * a.stat_std, (name, a.activity, a.stat_std)
    assert found["Co-60"].dof == 1 and found["Co-60"].chi2_stat < 9.0
    k40 = found["K-40"]
    assert [line.status for line in k40.lines] == ["outside the response"] and math.isnan(k40.activity)


# The shipped decay data against two evaluations made apart from ENSDF, as published values: the
# half-lives of ICRP Publication 107 (Ann. ICRP 38(3), 2008) and the strongest gamma line of each
# nuclide in the UKAEA decay_2012 library (JEFF-3.1.1 based, as distributed with FISPACT-II).
# Newer ENSDF evaluations moved some values by up to 1 % (half-lives: Pb-214 27.06 against 26.8 min)
# and a few intensities by more (Ac-228 was renormalised in 2014, 911 keV 25.8 % against 29.0 %):
# those rows carry the wider bound the newer evaluation explains. A typed digit moves a value far
# beyond either.
INDEPENDENT = [
    # nuclide, ICRP-107 half-life, unit, line keV, decay_2012 photons per 100 decays, intensity bound
    ("Am-241", 432.2, "y", 59.5409, 36.0, 0.02),
    ("Ba-133", 10.52, "y", 356.0129, 62.05, 0.02),
    ("Cd-109", 461.4, "d", 88.0336, 3.66, 0.02),
    ("Co-57", 271.74, "d", 122.06065, 85.51, 0.02),
    ("Co-60", 1925.3, "d", 1332.492, 99.9826, 0.02),
    ("Cs-137", 30.1671, "y", 661.657, 85.0891, 0.02),
    ("Eu-152", 13.537, "y", 121.7817, 28.4108, 0.02),
    ("Mn-54", 312.12, "d", 834.848, 99.9746, 0.02),
    ("Na-22", 2.6019, "y", 1274.537, 99.94, 0.02),
    ("Y-88", 106.65, "d", 1836.063, 99.32, 0.02),
    ("Zn-65", 244.06, "d", 1115.539, 50.6, 0.02),
    ("Cr-51", 27.7025, "d", 320.0824, 9.87, 0.02),
    ("K-40", 1.251e9, "y", 1460.82, 10.6599, 0.02),
    ("Ac-228", 6.15, "h", 911.204, 29.0, 0.12),
    ("Pb-212", 10.64, "h", 238.632, 43.5, 0.02),
    ("Bi-212", 60.55, "min", 727.33, 6.74, 0.02),
    ("Tl-208", 3.053, "min", 2614.511, 99.83, 0.02),
    ("Ra-226", 1600.0, "y", 186.211, 3.533, 0.04),
    ("Pb-214", 26.8, "min", 351.932, 35.35, 0.02),
    ("Bi-214", 19.9, "min", 609.312, 46.8902, 0.04),
    ("I-131", 8.0207, "d", 364.49, 81.2, 0.02),
    ("Tc-99m", 6.015, "h", 140.511, 89.0567, 0.02),
    ("Ir-192", 73.827, "d", 316.50618, 82.75, 0.02),
    ("Se-75", 119.779, "d", 264.6576, 59.0, 0.02),
]
SECONDS = {"min": 60.0, "h": 3600.0, "d": 86400.0, "y": 365.2422 * 86400.0}


@pytest.mark.parametrize("name, half_life, unit, energy, per_100, bound", INDEPENDENT,
                         ids=[row[0] for row in INDEPENDENT])
def test_decay_data_agree_with_independent_evaluations(name, half_life, unit, energy, per_100, bound):
    nuclide = nu.get(name)
    assert nuclide.half_life == pytest.approx(half_life * SECONDS[unit], rel=0.01)
    line = min(nuclide.photons(), key=lambda x: abs(x.energy - energy))
    assert line.energy == pytest.approx(energy, abs=0.01)
    assert line.probability * 100.0 == pytest.approx(per_100, rel=bound)
