"""A response's own uncertainty (presets, simulations, tunes) and the tune of its full-energy efficiency."""

import pickle
import warnings

import numpy as np
import pytest

import tessik
from tessik.detector.tune import fit_correction, tuned
from tessik.systematics import ResponseUncertainty
from tessik.warnings import UntunedResponseWarning

BINS = np.arange(60.0, 1500.0, 20.0)
CHANNELS = np.arange(0.0, 1600.0, 4.0)


@pytest.fixture(scope="module")
def nai():
    return tessik.Response.detector("NaI", 7.62, 7.62, bins=BINS, channels=CHANNELS, resolution="nai-3x3",
                                    distance=10.0)


@pytest.fixture(scope="module")
def ge():
    return tessik.Response.detector("Ge", 6.0, 6.0, bins=BINS, channels=CHANNELS, resolution="hpge-coax",
                                    distance=7.0)


def roundtrip(response, how, tmp_path):
    if how == "pickle":
        return pickle.loads(pickle.dumps(response))
    response.save(tmp_path / "r.npz")
    return tessik.Response.load(tmp_path / "r.npz")


@pytest.mark.parametrize("how", ["pickle", "file"])
def test_the_uncertainty_travels_with_the_response(nai, how, tmp_path):
    u = nai.uncertainty
    again = roundtrip(nai, how, tmp_path).uncertainty
    assert again == u
    mine = ResponseUncertainty.preset("mine", energies=[100.0, 1000.0], efficiency_std=[0.01, 0.02],
                                      peak_to_total_std=[0.0, 0.01], correlation_length=0.5)
    other = nai.with_uncertainty(mine)
    assert roundtrip(other, how, tmp_path).uncertainty == mine
    assert nai.uncertainty == u                       # the original keeps its own
    assert other.values is nai.values                 # arrays shared, read-only
    assert nai.with_uncertainty(None).uncertainty is None


@pytest.mark.parametrize("material, efficiency, peak_to_total", [
    ("NaI", {662.0: 0.11, 1332.0: 0.11}, {662.0: 0.079, 1461.0: 0.146, 3000.0: 0.146}),
    ("Ge", {122.0: 0.15, 1408.0: 0.15}, {122.0: 0.05, 1408.0: 0.05}),
])
def test_presets_carry_what_their_validation_supports(material, efficiency, peak_to_total):
    size = (7.62, 7.62) if material == "NaI" else (6.0, 6.0)
    r = tessik.Response.detector(material, *size, bins=BINS[:4], channels=CHANNELS[:80], resolution=None,
                                 distance=10.0)
    u = r.uncertainty
    assert u.kind == "preset" and "Response.tune" in u.description
    for e, s in efficiency.items():
        assert u.efficiency(e)[0] == pytest.approx(s, abs=2e-3)
    for e, s in peak_to_total.items():
        assert u.peak_to_total(e)[0] == pytest.approx(s, abs=2e-3)
    e = np.array([122.0, 344.0, 662.0, 1408.0])
    c = u.covariance(e)
    assert np.all(np.linalg.eigvalsh(c) > 0)
    rho = c / np.sqrt(np.outer(np.diag(c), np.diag(c)))
    assert np.all(np.diff(rho[0]) < 0)             # correlation falls with |ln(E_i / E_j)|


def test_a_simulation_states_its_binomial_uncertainty():
    """The stated relative std of the efficiency is the spread over fresh simulations; the peak-to-total's is
    binomial in the full-energy fraction (the photopeak and the Compton deposits within the bin)."""
    bins = np.linspace(100.0, 1100.0, 21)
    channels = np.linspace(0.0, 1200.0, 241)
    centres = 0.5 * (bins[:-1] + bins[1:])
    per_bin = 2000

    def simulate(seed):
        rng = np.random.default_rng(seed)
        incident = np.repeat(centres, per_bin)
        kind = rng.random(incident.size)
        deposited = np.where(kind < 0.2, incident, np.where(kind < 0.5, rng.random(incident.size) * incident, 0.0))
        return tessik.Response.from_events(incident, deposited, emitted=float(per_bin), bins=bins, channels=channels)

    stated = simulate(0).uncertainty
    assert stated.kind == "simulation"
    effs = np.array([simulate(seed).efficiency for seed in range(1, 201)])
    np.testing.assert_allclose(stated.efficiency(centres), effs.std(axis=0) / effs.mean(axis=0), rtol=0.25)
    share = (0.2 + 0.3 * (centres - bins[:-1]) / centres) / 0.5
    np.testing.assert_allclose(stated.peak_to_total(centres), np.sqrt((1 - share) / (share * 0.5 * per_bin)),
                               rtol=0.1)
    c = stated.covariance(centres)
    np.testing.assert_array_equal(c, np.diag(np.diag(c)))


def true_factor(e):
    x = np.log(e / 500.0)
    return np.exp(0.1 - 0.25 * x + 0.08 * x * x)


LINES = np.array([122.0, 245.0, 344.0, 411.0, 444.0, 779.0, 867.0, 964.0, 1086.0, 1112.0, 1408.0])
PROB = np.array([0.285, 0.0755, 0.266, 0.0224, 0.0283, 0.129, 0.0423, 0.145, 0.101, 0.137, 0.209])


@pytest.mark.parametrize("known", [False, True])
def test_the_tune_recovers_a_known_correction_within_its_stated_std(known):
    """Line photons drawn with their counting noise about A T p f(E): the fitted activity (unknown) or p0
    (known activity) and the predicted ln f at the lines not tuned on have median bias <= 0.3 sigma and
    cover the truth 62-74 % of the time within +-1 sigma."""
    rng = np.random.default_rng(2026)
    activity, t = 2.0e4, 2000.0
    train, test = LINES[::2], LINES[1::2]
    truth = activity * t * PROB * true_factor(LINES)
    pulls, predicted = [], []
    for _ in range(400):
        a = rng.normal(truth, np.sqrt(truth))
        sel = np.isin(LINES, train)
        c = fit_correction(LINES[sel], a[sel], np.sqrt(a[sel]), PROB[sel], 1e-9 * PROB[sel], live_time=t,
                           activity=activity if known else None, degree=2, e0=500.0)
        if known:
            pulls.append((c.parameters[0] - 0.1) / np.sqrt(c.covariance[0, 0]))
        else:
            # Unknown activity: the fit's A is A f(E0) in the preset's normalisation.
            pulls.append((c.activities[0] - activity * true_factor(500.0)) / c.activity_std[0])
        u = tuned(tessik.Response.from_dense(np.eye(2), bin_energies=[100.0, 1500.0]), c).uncertainty
        s = np.sqrt(np.diag(u.covariance(test)))
        shape = np.log(c.factor(test) / true_factor(test)) - (0.0 if known else np.log(1.0 / true_factor(500.0)))
        predicted.append(shape / s)
    for z in (np.array(pulls), np.array(predicted).ravel()):
        assert abs(np.median(z)) <= 0.3
        assert 0.62 <= np.mean(np.abs(z) <= 1.0) <= 0.74


def test_a_tuned_response_is_scaled_by_its_correction_and_says_so(ge):
    e = LINES
    a = 2.0e4 * 2000.0 * PROB * true_factor(e)
    c = fit_correction(e, a, np.sqrt(a), PROB, 0.005 * PROB, live_time=2000.0, degree=2)
    r = tuned(ge, c)
    np.testing.assert_allclose(r.efficiency, ge.efficiency * c.factor(ge.bin_energies), rtol=1e-12)
    assert r.uncertainty.kind == "tune" and r.metadata["tune"]["lines"] == e.tolist()
    assert r.deposits is None
    # p0 fixed: the preset's std at E0 stays as a normalisation common to all energies.
    assert r.uncertainty.normalisation_std == pytest.approx(np.sqrt(ge.uncertainty.covariance([c.e0])[0, 0]))
    inside, beyond = np.sqrt(np.diag(r.uncertainty.covariance([300.0, 3000.0])) - r.uncertainty.normalisation_std ** 2)
    assert beyond > 3 * inside                      # extrapolated: its std grows


def test_unfold_notes_an_untuned_preset_once_and_a_tuned_one_not(ge):
    counts = ge.fold(np.full(ge.n_bins, 100.0))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        tessik.unfold(counts, ge, iterations=3)
    notes = [w for w in seen if issubclass(w.category, UntunedResponseWarning)]
    assert len(notes) == 1 and "Response.tune" in str(notes[0].message)
    a = 2.0e4 * 2000.0 * PROB * true_factor(LINES)
    r = tuned(ge, fit_correction(LINES, a, np.sqrt(a), PROB, 0.005 * PROB, live_time=2000.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error", UntunedResponseWarning)
        tessik.unfold(r.fold(np.full(r.n_bins, 100.0)), r, iterations=3)


@pytest.mark.parametrize("value, message", [
    ([1, 2], "expected a JSON object"),
    ({"kind": "preset"}, "at least 'description' and 'kind'"),
    ({"description": "x", "kind": "guess"}, "kind: expected one of"),
    ({"description": "x", "kind": "preset", "energies": [1.0], "efficiency_std": [-0.1],
      "peak_to_total_std": [0.0]}, "finite and >= 0"),
    ({"description": "x", "kind": "tune"}, "needs its parameter_covariance"),
])
def test_a_malformed_uncertainty_is_refused_saying_what_is_wrong(value, message):
    with pytest.raises(ValueError, match=message):
        ResponseUncertainty.from_metadata(value)


@pytest.mark.parametrize("args, message", [
    (dict(photons=[1.0, -1.0, 1.0, 1.0]), "expected photons > 0"),
    (dict(degree=4), "4 lines cannot fix 5 parameters"),
    (dict(live_time=0.0), "live_time"),
])
def test_fit_correction_refuses_what_it_cannot_fit(args, message):
    base = dict(energies=[100.0, 300.0, 600.0, 1200.0], photons=[1.0, 1.0, 1.0, 1.0],
                photon_std=[0.1] * 4, probabilities=[0.5] * 4, probability_std=[0.0] * 4, live_time=1.0)
    base.update(args)
    live = base.pop("live_time")
    with pytest.raises(ValueError, match=message):
        fit_correction(**base, live_time=live)


def test_the_held_out_chi2_of_a_correct_tune_is_one_on_average():
    """Lines drawn about the truth: the held-out chi^2/dof with the tune's own uncertainty averages 1 (the
    stat-only one more, by the tune's own error), over 300 realisations."""
    from tessik.detector.tune import held_out

    rng = np.random.default_rng(7)
    t, activity = 2000.0, 2.0e4
    train, test = np.isin(LINES, LINES[::2]), np.isin(LINES, LINES[1::2])
    truth = activity * t * PROB * true_factor(LINES)
    base = tessik.Response.from_dense(np.eye(2), bin_energies=[100.0, 1500.0])
    with_tune, stat_only = [], []
    for _ in range(300):
        a = rng.normal(truth, np.sqrt(truth))
        c = fit_correction(LINES[train], a[train], np.sqrt(a[train]), PROB[train], 1e-9 * PROB[train],
                           live_time=t, degree=2)
        r = tuned(base, c)
        # The held-out photons as the tuned response gives them: divided by its factor.
        f = c.factor(LINES[test])
        h = held_out(r, LINES[test], a[test] / f, np.sqrt(a[test]) / f, PROB[test], live_time=t)
        with_tune.append(h.chi2_tune)
        stat_only.append(h.chi2_stat)
    assert 0.85 <= np.mean(with_tune) <= 1.15
    assert np.mean(stat_only) > np.mean(with_tune)
