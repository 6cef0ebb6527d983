"""Statistics of a result: warnings instead of silent fallbacks, the final deviance, areas with the
bins' correlations, the variance of the counts from the model, and coverage against Monte Carlo."""

import math
import re
import warnings

import numpy as np
import pytest

import tessik
from tessik.extras import install_hint
from tessik.statistics import deviance_per_channel
from tessik.warnings import EarlyStopWarning, ResponseWarning, RuleNotMetWarning, TessikWarning


def line_problem(n=128):
    """A 662 keV line over a falling continuum and a Compton-like shelf, a scintillator resolution."""
    energies = np.linspace(100.0, 1000.0, n)
    response = tessik.Response.gaussian(energies, k=0.07 / math.sqrt(662.0))
    truth = (2000.0 * np.exp(-energies / 150.0) + 8000.0 * np.exp(-0.5 * ((energies - 662.0) / 6.0) ** 2)
             + 300.0 * (energies < 478.0))
    return response, truth


@pytest.fixture(scope="module")
def problem():
    return line_problem()


def counts_of(response, truth, total, size=None, seed=7):
    mean = response.fold(truth)
    shape = None if size is None else (size, mean.size)
    return np.random.default_rng(seed).poisson(mean * (total / mean.sum()), size=shape).astype(np.float64)


def test_the_final_deviance_is_that_of_the_refolded_estimate(problem):
    response, truth = problem
    counts = counts_of(response, truth, 1e5, size=3)
    u = tessik.unfold(counts, response, iterations=25)
    np.testing.assert_allclose(u.deviance, deviance_per_channel(counts, u.refolded), rtol=1e-14)
    # ... and agrees with the engine's history of the last pass, summed in another order.
    np.testing.assert_allclose(u.deviance, u.history.deviance[:, -1], rtol=1e-10)
    assert tessik.unfold(counts[0], response, iterations=25).deviance == pytest.approx(u.deviance[0], rel=1e-14)


@pytest.mark.parametrize("y, e, expected", [
    ([0.0, 0.0], [0.5, 1.5], 2.0),                  # empty channels: 2 e each, over 2 channels
    ([2.0, 3.0], [2.0, 3.0], 0.0),                  # a perfect fit
    ([1.0], [0.0], math.inf),                       # counts where the model has none
])
def test_the_deviance_per_channel(y, e, expected):
    assert deviance_per_channel(y, e) == expected


def test_a_rule_never_met_is_warned_naming_the_spectra_and_their_deviance(problem):
    response, truth = problem
    counts = counts_of(response, truth, 1e6, size=7)
    with pytest.warns(RuleNotMetWarning, match=r"never met within 5 passes by 7 of 7 spectra: spectrum 0 "
                                                r"\(5 passes, deviance per channel [0-9.]+, expected [0-9.]+\), "
                                                r".* and 2 more"):
        tessik.unfold(counts, response, iterations=5, stop=tessik.stop.deviance(1e-6))


def test_a_rule_met_within_three_passes_is_warned(problem):
    response, truth = problem
    sparse = counts_of(response, truth, 300)         # most channels hold 0-2 counts
    with pytest.warns(EarlyStopWarning, match=r"met within 3 passes by 1 of 1 spectra: spectrum 0 \([123] pass"):
        u = tessik.unfold(sparse, response, iterations=1000, stop=tessik.stop.deviance(1.0))
    assert u.passes <= 3


def test_no_warning_without_a_rule_or_where_the_rule_is_met_later(problem):
    response, truth = problem
    counts = counts_of(response, truth, 1e5)
    with warnings.catch_warnings():
        warnings.simplefilter("error", TessikWarning)
        tessik.unfold(counts, response, iterations=5)
        u = tessik.unfold(counts, response, iterations=5000, stop=tessik.stop.deviance(1.2))
    assert 3 < u.passes < 5000


def test_the_command_line_says_it_in_one_line_and_writes_the_deviance(tmp_path, monkeypatch, capsys):
    from tessik.cli import unfold as cli

    energies = np.linspace(100.0, 1000.0, 64)
    counts = np.random.default_rng(1).poisson(2.0, 64)
    (tmp_path / "s.csv").write_text("energy,counts\n" + "".join(f"{e},{c}\n" for e, c in zip(energies, counts)))
    monkeypatch.chdir(tmp_path)
    assert cli.main(["s.csv", "--stop", "deviance:1", "-k", "0.003", "-o", "out.csv"]) == 0
    notes = [line for line in capsys.readouterr().err.splitlines() if "warning" in line]
    assert len(notes) == 1 and notes[0].startswith("tessik-unfold: warning: stop deviance(1.0): met within 3 passes")
    header = (tmp_path / "out.csv").read_text().splitlines()[1]
    assert ", stop deviance:1.0, deviance " in header and " per channel" in header


@pytest.mark.parametrize("total", [300, 1e4])
def test_the_discrepancy_rule_stops_where_the_deviance_meets_its_expectation(problem, total):
    """At 1e4 counts the rule runs well past the first passes; on a sparse spectrum of 300 counts
    the flat start already fits within the noise and the rule stops at once: never silently."""
    response, truth = problem
    counts = counts_of(response, truth, total)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        u = tessik.unfold(counts, response, iterations=5000, stop=tessik.stop.discrepancy(1.0))
    assert u.stopped_by == "discrepancy"
    assert u.deviance <= u.expected_deviance * (1 + 1e-9)
    early = [w for w in caught if issubclass(w.category, EarlyStopWarning)]
    assert (u.passes <= 3) == bool(early), (u.passes, [str(w.message) for w in caught])
    if total >= 1e4:
        assert u.passes > 3


@pytest.mark.parametrize("rules, shown", [
    (tessik.stop.discrepancy(), "discrepancy(1.0)"),
    ([tessik.stop.tolerance(1e-3), tessik.stop.discrepancy(1.5)], "tolerance(0.001) | discrepancy(1.5)"),
])
def test_the_discrepancy_rule_combines(rules, shown):
    assert repr(tessik.stop.combine(rules)) == shown
    with pytest.raises(ValueError, match="two discrepancy rules"):
        tessik.stop.combine([tessik.stop.discrepancy(), tessik.stop.discrepancy(2.0)])


@pytest.mark.parametrize("uncertainty", ["propagation", "bootstrap"])
def test_an_area_has_the_std_of_the_full_covariance_without_forming_it(problem, uncertainty):
    response, truth = problem
    counts = counts_of(response, truth, 1e5, size=2)
    options = dict(iterations=30, uncertainty=uncertainty, replicas=50, seed=2)
    full = tessik.unfold(counts, response, **options)
    lean = tessik.unfold(counts, response, covariance=False, **options)
    inside = (full.energies >= 620.0) & (full.energies <= 700.0)
    for s in range(2):
        area, std = full.area(620.0, 700.0, spectrum=s)
        assert area == pytest.approx(full.estimate[s, inside].sum(), rel=1e-15)
        assert std == pytest.approx(math.sqrt(full.covariance[s][np.ix_(inside, inside)].sum()), rel=1e-12)
        assert lean.area(620.0, 700.0, spectrum=s) == pytest.approx((area, std), rel=1e-9)
        # The bins of a line correlate: the quadrature of their stds is off by far more than rounding.
        assert abs(std / math.sqrt((full.std[s, inside] ** 2).sum()) - 1.0) > 0.1
    j = np.flatnonzero(inside)
    np.testing.assert_allclose(full.area(j[0], j[-1] + 1, bins=True), full.area(620.0, 700.0), rtol=1e-15)


@pytest.mark.parametrize("lo, hi, bins, error", [
    (2000.0, 3000.0, False, "no bin has its energy in 2000 ... 3000"),
    (5, 5, True, "expected bins 0 <= lo < hi <= 128, got 5, 5"),
    (0, 129, True, "got 0, 129"),
])
def test_an_empty_area_is_refused(problem, lo, hi, bins, error):
    response, truth = problem
    u = tessik.unfold(counts_of(response, truth, 1e4), response, iterations=3)
    with pytest.raises(ValueError, match=error):
        u.area(lo, hi, bins=bins)
    assert math.isnan(u.area(600.0, 700.0)[1])           # no uncertainty asked for: no std


def test_rates_divide_by_the_live_time(problem):
    response, truth = problem
    u = tessik.unfold(counts_of(response, truth, 1e4), response, iterations=3, uncertainty="propagation")
    rate, std = u.rates(20.0)
    np.testing.assert_array_equal(rate, u.estimate / 20.0)
    np.testing.assert_array_equal(std, u.std / 20.0)
    with pytest.raises(ValueError, match="live_time: expected a finite number of seconds > 0"):
        u.rates(0.0)


def test_the_model_variance_gives_empty_channels_their_share():
    """Var(y_i) = e_i: a channel without counts still carries the variance its mean gives it, so a bin
    seen only by empty channels has a std; with the observed counts it has none."""
    dense = 0.6 * np.eye(5) + 0.1 * (np.eye(5, k=1) + np.eye(5, k=-1))
    response = tessik.Response.from_dense(dense, np.arange(1.0, 6.0), np.arange(1.0, 6.0))
    counts = np.array([30.0, 0.0, 0.0, 0.0, 12.0])       # bin 2 sees channels 1-3 only, all empty
    model = tessik.unfold(counts, response, iterations=1, uncertainty="propagation")
    observed = tessik.unfold(counts, response, iterations=1, uncertainty="propagation", variance="observed")
    assert observed.std[2] == 0.0 and model.std[2] > 0.0 and model.refolded[2] > 0.0
    with pytest.raises(ValueError, match="variance: expected 'model' or 'observed', got 'counts'"):
        tessik.UnfoldOptions(variance="counts")


@pytest.mark.parametrize("total", [1e4, 1e7])
def test_the_propagated_std_covers_the_monte_carlo_spread(problem, total):
    """600 Poisson realisations of the line problem (128 channels, 30 passes): the share of estimates
    within one propagated std of the Monte Carlo mean, over the bins whose estimate the measurement
    fixes (Monte Carlo spread below half the mean: 79 of 128 bins at 1e4 counts, all at 1e7).

    Measured 0.685 at 1e4 and 0.687 at 1e7 counts; the Monte Carlo error of these figures, from
    resampling the realisations (the bins of one realisation correlate), is 0.003. The bins near
    zero (spread above half the mean, 49 bins at 1e4) are covered 0.62 of the time: their estimates
    are skewed (skewness 1.3) and their std, proportional to an estimate that is itself uncertain by
    its own size, scatters from realisation to realisation, so that +-1 std of one realisation holds
    less than 68 % (with each bin's mean std they would hold 0.76). All bins together: 0.661; with the observed
    counts' variance 0.682 and 0.686 over the fixed bins, 0.653 over all at 1e4."""
    response, truth = problem
    y = counts_of(response, truth, total, size=600)
    coverage, fixed = {}, None
    for variance in ("model", "observed"):
        u = tessik.unfold(y, response, iterations=30, uncertainty="propagation", covariance=False,
                          variance=variance)
        mean, spread = u.estimate.mean(axis=0), u.estimate.std(axis=0, ddof=1)
        fixed = spread < 0.5 * mean
        inside = np.abs(u.estimate - mean) <= u.std
        coverage[variance] = float(inside[:, fixed].mean())
        coverage[variance + " all"] = float(inside.mean())
    assert 0.66 <= coverage["model"] <= 0.70, coverage
    assert coverage["model"] >= coverage["observed"] - 0.003, coverage
    if total >= 1e7:
        assert fixed.all()
    else:
        assert 40 <= fixed.sum() <= 100 and coverage["model all"] >= 0.64, (fixed.sum(), coverage)


@pytest.mark.heavy
@pytest.mark.parametrize("total", [1e4, 1e7])
def test_the_propagated_std_covers_the_monte_carlo_spread_on_the_nai_problem(total):
    """300 realisations of the NaI problem (256 channels of a 3x3 in. NaI(Tl) response, 30 passes),
    all bins: measured 0.684 at 1e4 and 0.689 at 1e7 counts (Monte Carlo error 0.004;
    on 1000 realisations 0.676 and 0.687)."""
    from support import nai_problem

    y = nai_problem.counts(total, 300, seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResponseWarning)        # efficiencies a few % above 1
        u = tessik.unfold(y, nai_problem.response(), iterations=30, uncertainty="propagation", covariance=False)
    coverage = float((np.abs(u.estimate - u.estimate.mean(axis=0)) <= u.std).mean())
    assert 0.66 <= coverage <= 0.70, coverage


@pytest.mark.parametrize("scale, words", [
    (5.0, r"response: 4 of 4 bins have an efficiency above 1 \(at most 6\): bin 0 \(1, 5.5\), bin 1 \(2, 6\)"),
    (1e-3, None),                                    # small efficiencies are physical: no warning
])
def test_an_efficiency_above_one_is_warned(scale, words):
    dense = scale * (0.6 * np.eye(4) + 0.1 * (np.eye(4, k=1) + np.eye(4, k=-1)) + 0.1)
    response = tessik.Response.from_dense(dense, np.arange(1.0, 5.0), np.arange(1.0, 5.0))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tessik.unfold(np.full(4, 10.0), response, iterations=2)
    said = [str(w.message) for w in caught if issubclass(w.category, ResponseWarning)]
    if words is None:
        assert said == []
    else:
        assert len(said) == 1 and re.search(words, said[0]), said


def test_a_bin_no_channel_sees_is_named_and_left_at_zero():
    dense = np.array([[0.5, 0.1, 0.0], [0.0, 0.0, 0.0], [0.0, 0.2, 0.6]])
    response = tessik.Response.from_dense(dense, [100.0, 200.0, 300.0], [100.0, 200.0, 300.0])
    with pytest.warns(ResponseWarning, match=r"1 of 3 bins have zero efficiency .*: bin 1 \(200\); their "
                                             r"estimate is undefined and left at 0"):
        u = tessik.unfold(np.array([10.0, 4.0, 9.0]), response, iterations=5)
    assert u.estimate[1] == 0.0


def test_pyunfold_orientation_is_effects_by_causes():
    rng = np.random.default_rng(4)
    causes, effects = 5, 8
    matrix = rng.random((effects, causes))
    matrix /= matrix.sum(axis=0)                     # PyUnfold: each cause's column sums to 1
    efficiencies = np.linspace(0.5, 0.9, causes)
    response = tessik.Response.from_effects_by_causes(matrix, efficiencies)
    assert (response.n_bins, response.n_channels) == (causes, effects)
    np.testing.assert_allclose(response.efficiency, efficiencies, rtol=1e-14)
    np.testing.assert_allclose(response.fold(np.eye(causes)[2]), matrix[:, 2] * efficiencies[2], rtol=1e-14)
    with pytest.raises(ValueError, match=r"efficiencies: expected 5 elements \(one per cause"):
        tessik.Response.from_effects_by_causes(matrix, np.ones(8))


@pytest.mark.parametrize("centres, edges", [
    ([1.0, 2.0, 4.0], [0.5, 1.5, 3.0, 5.0]),
    ([10.0], [9.5, 10.5]),
])
def test_bin_edges_lie_midway(centres, edges):
    response = tessik.Response.from_dense(np.eye(len(centres)), centres, centres)
    np.testing.assert_array_equal(response.bin_edges, edges)
    np.testing.assert_array_equal(response.channel_edges, edges)


def test_holdout_chooses_a_pass_per_spectrum_and_unfolds_the_whole_spectrum_for_it(problem):
    response, truth = problem
    counts = counts_of(response, truth, 1e4, size=3)
    rule = tessik.stop.holdout(0.5, splits=3, seed=4)
    u = tessik.unfold(counts, response, iterations=400, stop=rule)
    assert (u.stopped_by == "holdout").all() and (u.passes > 3).all() and (u.passes < 400).all()
    for s in range(3):
        alone = tessik.unfold(counts[s], response, iterations=int(u.passes[s]))
        np.testing.assert_array_equal(u.estimate[s], alone.estimate)
        assert u.history.deviance[s, u.passes[s] - 1] == alone.history.deviance[-1]
    again = tessik.unfold(counts, response, iterations=400, stop=rule)
    np.testing.assert_array_equal(again.passes, u.passes)


@pytest.mark.parametrize("fraction, splits, total", [(0.25, 1, 2e3), (0.8, 3, 1e3)])
def test_holdout_by_hand(problem, fraction, splits, total):
    """The chosen pass maximises the Poisson likelihood of the held-out parts, on channels grouped until
    the part holds 20 counts, summed over the splits, under the refold scaled by (1 - p)/p."""
    response, truth = problem
    y = counts_of(response, truth, total)
    u = tessik.unfold(y, response, iterations=200, stop=tessik.stop.holdout(fraction, splits=splits, seed=10))
    # Spectrum 0's own stream: the seed, keyed by the spectrum's place.
    stream = np.random.default_rng(np.random.SeedSequence(10, spawn_key=(0,)))
    parts = stream.binomial(np.repeat(y[None, :], splits, axis=0).astype(np.int64), fraction).astype(np.float64)
    groups = []
    for part in parts:
        starts, held = [0], 0.0
        for i, c in enumerate(part):
            held += c
            if held >= 20:
                starts.append(i + 1)
                held = 0.0
        if starts[-1] == part.size or held < 20 and len(starts) > 1:
            starts.pop()
        groups.append(starts)
    loglik = np.zeros(200)
    for part, starts in zip(parts, groups):
        rest = np.add.reduceat(y - part, starts)
        x = np.ones(response.n_bins)
        for p in range(200):
            x = tessik.unfold(part, response, iterations=1, start=x).estimate
            mu = np.add.reduceat((1.0 - fraction) / fraction * response.fold(x), starts)
            loglik[p] += np.sum(np.where(rest > 0, rest * np.log(mu), 0.0) - mu)
    assert u.passes == int(np.argmax(loglik)) + 1 < 200


@pytest.mark.parametrize("arguments, error", [
    (dict(fraction=1.0), "fraction must lie strictly between 0 and 1"),
    (dict(fraction=0.0), "expected a finite number > 0"),
    (dict(splits=0), "splits must be an integer from 1 to 1000"),
    (dict(splits=2.0), "splits must be an integer from 1 to 1000"),
    (dict(seed=-1), "seed must be None, a whole number >= 0, or a numpy SeedSequence or Generator, got -1"),
    (dict(seed="7"), "seed must be None"),
])
def test_holdout_refuses(arguments, error):
    with pytest.raises(ValueError, match=error):
        tessik.stop.holdout(**arguments)
    with pytest.raises(TypeError, match="the holdout rule stands alone"):
        tessik.stop.combine([tessik.stop.holdout(), tessik.stop.deviance(1.0)])


def test_the_jeffreys_start_is_one_over_the_energy(problem):
    response, truth = problem
    counts = counts_of(response, truth, 1e4, size=2)
    u = tessik.unfold(counts, response, iterations=0, start="jeffreys")
    for s in range(2):
        np.testing.assert_allclose(u.estimate[s] * response.bin_energies, u.estimate[s, 0] * 100.0, rtol=1e-12)
        assert response.fold(u.estimate[s]).sum() == pytest.approx(counts[s].sum(), rel=1e-12)
    flat = tessik.Response.from_dense(np.eye(3), [0.0, 1.0, 2.0], [0.0, 1.0, 2.0])
    with pytest.raises(ValueError, match=r"start 'jeffreys': expected bin energies > 0 .* got 0 at bin 0"):
        tessik.unfold(np.ones(3), flat, start="jeffreys")
    with pytest.raises(ValueError, match="start: expected an array or one of 'jeffreys', got 'flat'"):
        tessik.unfold(np.ones(3), flat, start="flat")


def test_estimates_kept_at_chosen_passes_are_those_of_shorter_runs(problem):
    response, truth = problem
    counts = counts_of(response, truth, 1e4, size=2)
    u = tessik.unfold(counts, response, iterations=60, keep=[1, 7, 60])
    assert sorted(u.kept) == [1, 7, 60]
    np.testing.assert_array_equal(u.kept[60], u.estimate)
    for p in (1, 7):
        np.testing.assert_array_equal(u.kept[p], tessik.unfold(counts, response, iterations=p).estimate)
    np.testing.assert_array_equal(u.estimate, tessik.unfold(counts, response, iterations=60).estimate)
    with pytest.raises(ValueError, match=r"keep: expected passes from 1 to iterations \(60\), got 61"):
        tessik.unfold(counts, response, iterations=60, keep=[61])
    with pytest.raises(TypeError, match="keep: expected an integer, got True"):    # not pass 1
        tessik.unfold(counts, response, iterations=60, keep=[True])


@pytest.mark.parametrize("uncertainty, limit", [("propagation", 8 * 128 * 128 + 1), ("bootstrap", 8 * 20 * 128)])
def test_an_area_without_what_it_needs_is_refused(problem, monkeypatch, uncertainty, limit):
    """With covariance=False, J or the replicas are kept only within JACOBIAN_BYTES: beyond, the std alone
    is still right, and an area's std is refused rather than guessed."""
    import tessik.uncertainty

    response, truth = problem
    counts = counts_of(response, truth, 1e4, size=2)
    options = dict(iterations=5, uncertainty=uncertainty, replicas=20, seed=1)
    full = tessik.unfold(counts, response, **options)
    monkeypatch.setattr(tessik.uncertainty, "JACOBIAN_BYTES", limit)      # one spectrum's J or replicas, not two
    lean = tessik.unfold(counts, response, covariance=False, **options)
    np.testing.assert_allclose(lean.std, full.std, rtol=1e-12)
    assert lean._jacobian is None and lean._replicas is None and lean.variance == "model"
    with pytest.raises(ValueError, match="area: the std of an area needs the covariance"):
        lean.area(600.0, 700.0)


def test_to_xarray_names_its_extra_or_gives_energy_coordinates(problem):
    response, truth = problem
    u = tessik.unfold(counts_of(response, truth, 1e4), response, iterations=3, uncertainty="propagation")
    try:
        import xarray  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match=re.escape(f"Unfolding.to_xarray needs xarray: {install_hint('xarray')}")):
            u.to_xarray()
        return
    data = u.to_xarray()
    np.testing.assert_array_equal(data["energy"].values, response.bin_energies)
    np.testing.assert_array_equal(data["estimate"].values, u.estimate)
    np.testing.assert_array_equal(data["std"].values, u.std)


@pytest.mark.parametrize("total", [15, 100])
def test_holdout_on_a_spectrum_too_sparse_to_tell_passes_apart_is_warned(problem, total):
    """15 counts: every split's part is one group, whose total every pass keeps, so no pass beats the
    first; 100 counts: a few groups, and the choices scatter. Either way the spectra chosen within 3
    passes, and those at the cap, are named."""
    response, truth = problem
    sparse = counts_of(response, truth, total, size=6, seed=3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        u = tessik.unfold(sparse, response, iterations=500, stop=tessik.stop.holdout(seed=2))
    early = [str(w.message) for w in caught if issubclass(w.category, EarlyStopWarning)]
    capped = [str(w.message) for w in caught if issubclass(w.category, RuleNotMetWarning)]
    if total < 20:
        assert (u.passes == 1).all()
    for message, chosen in ((early, u.passes <= 3), (capped, u.passes >= 500)):
        assert len(message) == chosen.any(), (u.passes, message)
        if chosen.any():
            which = np.flatnonzero(chosen)
            named = [int(s) for s in re.findall(r"spectrum (\d+)", message[0])]
            assert f" {which.size} of 6 spectra: " in message[0] and named == list(which[:len(named)]), message
