"""The response's own statistical uncertainty: a bootstrap that draws the response anew from the simulated
events it was made of, kept with the response, checked against responses made from fresh events."""

import pickle

import numpy as np
import pytest

import tessik
from tessik.detector.events import Resampler

BINS = np.linspace(100.0, 1100.0, 21)               # 20 bins of 50 keV
CHANNELS = np.linspace(0.0, 1200.0, 49)             # 48 channels of 25 keV
RESOLUTION = (0.0, 3.2, 0.0)                        # FWHM^2 = 3.2 E: 46 keV at 662 keV
MC2 = 511.0


def simulate(events_per_bin, rng):
    """A toy detector: per photon, a full-energy deposit (p 0.35), a Compton deposit uniform up to the
    Compton edge (p 0.4) or nothing. Returns (incident, deposited, emitted per bin)."""
    incident = rng.uniform(BINS[0], BINS[-1], events_per_bin * (BINS.size - 1))
    kind = rng.random(incident.size)
    edge = incident * (2 * incident / MC2) / (1 + 2 * incident / MC2)
    deposited = np.where(kind < 0.35, incident, np.where(kind < 0.75, rng.random(incident.size) * edge, 0.0))
    emitted = np.bincount(np.searchsorted(BINS, incident, side="right") - 1, minlength=BINS.size - 1)
    return incident, deposited, emitted.astype(np.float64)


def response_of(events_per_bin, seed, resolution=RESOLUTION):
    incident, deposited, emitted = simulate(events_per_bin, np.random.default_rng(seed))
    return tessik.Response.from_events(incident, deposited, emitted=emitted, bins=BINS, channels=CHANNELS,
                                       resolution=resolution)


def table_of(response, emitted):
    """The deposit counts (n, m) of a response without resolution."""
    dense = np.zeros((response.n_bins, response.n_channels))
    rows = np.repeat(np.arange(response.n_bins), np.diff(response.offsets))
    dense[rows, response.indices] = response.values
    return np.rint(dense * emitted[:, None])


def test_a_drawn_response_is_made_by_the_steps_of_from_events():
    """Draw the same tables with and without resolution; events rebuilt from a table give, through
    from_events with the resolution, the very bits of the response drawn with it."""
    raw, folded = response_of(400, 3, None), response_of(400, 3)
    emitted = np.asarray(raw.metadata["emitted"])
    for plain, smeared in zip(Resampler(raw).draw(np.random.default_rng(5), 3),
                              Resampler(folded).draw(np.random.default_rng(5), 3)):
        table = table_of(plain, emitted)
        i, k = np.nonzero(table)
        reps = table[i, k].astype(np.int64)
        incident = np.repeat(0.5 * (BINS[:-1] + BINS[1:])[i], reps)
        deposited = np.repeat(0.5 * (CHANNELS[:-1] + CHANNELS[1:])[k], reps)
        again = tessik.Response.from_events(incident, deposited, emitted=emitted, bins=BINS, channels=CHANNELS,
                                            resolution=RESOLUTION)
        for name in ("offsets", "indices", "values"):
            np.testing.assert_array_equal(getattr(again, name), getattr(smeared, name))


def test_the_draws_are_multinomial_with_the_photons_that_deposit_nothing():
    """Cells scatter as N p (1 - p), and a bin's recorded total as N eps (1 - eps): the photons that
    deposit nothing are a category of their own, not a fixed remainder of the recorded ones."""
    raw = response_of(300, 8, None)
    emitted = np.asarray(raw.metadata["emitted"])
    table = table_of(raw, emitted)
    draws = np.array([table_of(r, emitted) for r in Resampler(raw).draw(np.random.default_rng(1), 4000)])
    p = table / emitted[:, None]
    seen = table > 0
    # The mean of 4000 draws: within 5 standard errors of the table.
    error = np.sqrt(table[seen] / draws.shape[0])
    assert (np.abs(draws.mean(axis=0)[seen] - table[seen]) < 5 * error).all()
    assert (draws[:, ~seen] == 0).all()                      # no event there, none drawn
    ratio = draws.var(axis=0, ddof=1)[seen] / (emitted[:, None] * p * (1 - p))[seen]
    assert 0.95 < np.median(ratio) < 1.05
    eps = table.sum(axis=1) / emitted
    totals = draws.sum(axis=2)
    np.testing.assert_allclose(totals.var(axis=0, ddof=1) / (emitted * eps * (1 - eps)), 1.0, atol=0.15)
    assert (totals <= emitted).all()


@pytest.mark.parametrize("keep", ["save", "pickle"])
def test_the_events_travel_with_the_response(tmp_path, keep):
    r = response_of(200, 2)
    if keep == "save":
        r.save(tmp_path / "r.npz")
        again = tessik.Response.load(tmp_path / "r.npz")
    else:
        again = pickle.loads(pickle.dumps(r))
    for a, b in zip(r.deposits, again.deposits):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(again.channel_edges, CHANNELS)
    for x, y in zip(Resampler(r).draw(np.random.default_rng(4), 2), Resampler(again).draw(np.random.default_rng(4), 2)):
        np.testing.assert_array_equal(x.values, y.values)


def test_a_response_file_with_part_of_the_deposit_table_is_refused(tmp_path):
    r = response_of(50, 2)
    r.save(tmp_path / "r.npz")
    with np.load(tmp_path / "r.npz") as f:
        arrays = {k: f[k] for k in f.files if k != "deposit_counts"}
    np.savez(tmp_path / "part.npz", **arrays)
    with pytest.raises(ValueError, match="the deposit table is incomplete: it has deposit_offsets, deposit_channels"):
        tessik.Response.load(tmp_path / "part.npz")


@pytest.mark.filterwarnings("ignore::tessik.warnings.ResponseWarning")      # bins without events
@pytest.mark.parametrize("make, options, error", [
    (lambda: tessik.Response.gaussian(np.linspace(100.0, 1000.0, 16), k=0.003), dict(resample="response"),
     r"must come from Response.from_events, which keeps its simulated events; this one \(no kind given\) lacks "
     r"its table of deposit counts \(Response.deposits\), the metadata 'emitted', the metadata 'events_per_bin'"),
    (lambda: tessik.Response.from_events([150.0, 160.0], [150.0, 0.0], emitted=2.5, bins=BINS, channels=CHANNELS),
     dict(resample="both"), r"expected whole numbers of emitted photons per bin, .* got 2.5 emitted"),
    # A fixed sensitivity beside responses whose efficiencies are drawn anew: the std came out 1.3-4.4x
    # the default's, even for the sensitivity that is the response's own efficiency.
    (lambda: tessik.Response.from_events([150.0, 160.0], [150.0, 0.0], emitted=2, bins=BINS, channels=CHANNELS),
     dict(resample="response", sensitivity=np.ones(BINS.size - 1)),
     r"resample='response': each replica's response, drawn anew, has its own efficiency, which a given "
     r"sensitivity would not follow"),
])
def test_a_response_without_its_events_is_refused_before_anything_runs(make, options, error):
    response = make()
    with pytest.raises(ValueError, match=error):
        tessik.unfold(np.ones(response.n_channels), response, iterations=2, uncertainty="bootstrap", **options)


@pytest.mark.parametrize("options, error", [
    (dict(resample="events"), "resample: expected 'counts', 'response' or 'both', got 'events'"),
    (dict(resample="response"), r"resample 'response': the response is drawn anew by the bootstrap only"),
    (dict(resample="both", uncertainty="propagation"), "give uncertainty='bootstrap'"),
])
def test_the_option_is_checked(options, error):
    with pytest.raises(ValueError, match=error):
        tessik.UnfoldOptions(**options)


def spread_of_fresh_responses(counts_of, responses, passes):
    return np.array([tessik.unfold(counts_of(r), r, iterations=passes).estimate
                     for r in responses]).std(axis=0, ddof=1)


@pytest.mark.parametrize("resample, fresh, starts, replicas, low, high", [
    ("response", 150, 1, 150, 0.85, 1.15),
    ("both", 150, 1, 150, 0.85, 1.15),
    pytest.param("response", 1000, 10, 400, 0.95, 1.04, marks=pytest.mark.heavy),
    pytest.param("both", 1000, 10, 400, 0.95, 1.04, marks=pytest.mark.heavy),
])
def test_the_bootstrap_spread_is_that_of_responses_from_fresh_events(resample, fresh, starts, replicas, low, high):
    """Responses made from 300 fresh events per bin, `fresh` times, each unfolding the same counts (for
    "both" fresh Poisson counts as well): their spread against the bootstrap of `starts` responses, each
    with `replicas` replicas, the ratio of the stds averaged over those responses.

    Measured with one response and 150 of each: median ratio over the bins 1.05 ("response") and 1.03
    ("both"), single bins 0.69-1.49; over three responses to start from 0.97-1.05 and 0.95-1.03 (the
    sampling error of one std from 150 replicas is 6 %, and the bootstrap's std also varies with the
    one response it starts from). With 1000 fresh responses and 10 responses of 400 replicas: 1.006
    ("response", single responses 0.91-1.07) and 0.973 ("both", 0.92-1.00), whose error is about
    0.01 (another draw of all of them gave 0.985 and 0.974): the parametric bootstrap draws its
    counts about the refolded estimate, a little smoother than the truth. The response's own spread is the larger part here: the counts alone give 0.74-0.79
    of it."""
    truth = 400.0 + 3000.0 * np.exp(-0.5 * ((0.5 * (BINS[:-1] + BINS[1:]) - 662.0) / 40.0) ** 2)
    exact = response_of(20000, 99)              # the detector, to the precision these tests need
    mean = exact.fold(truth)
    rng = np.random.default_rng(12)
    measured = rng.poisson(mean).astype(np.float64)
    passes, events = 40, 300
    if resample == "response":
        def counts_of(_):
            return measured
    else:
        def counts_of(_):
            return rng.poisson(mean).astype(np.float64)
    spread = spread_of_fresh_responses(counts_of, (response_of(events, 1000 + i) for i in range(fresh)), passes)
    ratio = np.zeros(BINS.size - 1)
    for start in range(starts):
        one = response_of(events, 7 + start)
        boot = tessik.unfold(measured, one, iterations=passes, uncertainty="bootstrap", resample=resample,
                             replicas=replicas, seed=3 + start)
        ratio += boot.std / spread / starts
    assert low < np.median(ratio) < high, np.round(ratio, 2)
    assert (0.6 < ratio).all() and (ratio < 1.6).all(), np.round(ratio, 2)
    if resample == "response" and starts == 1:
        counts_only = tessik.unfold(measured, one, iterations=passes, uncertainty="bootstrap", replicas=replicas,
                                    seed=3)
        both = tessik.unfold(measured, one, iterations=passes, uncertainty="bootstrap", resample="both",
                             replicas=replicas, seed=3)
        # Independent sources add in variance, within the replicas' sampling error.
        added = np.sqrt(counts_only.std ** 2 + boot.std ** 2)
        assert 0.9 < np.median(both.std / added) < 1.1


@pytest.mark.parametrize("resample", ["response", "both"])
def test_the_replicas_give_the_same_bits_on_any_number_of_workers(resample):
    """The draws are made on the calling thread in replica order; the workers only make and unfold."""
    one = response_of(200, 5)
    counts = np.random.default_rng(2).poisson(one.fold(np.full(one.n_bins, 300.0))).astype(np.float64)
    results = [tessik.unfold(counts, one, iterations=15, uncertainty="bootstrap", resample=resample, replicas=24,
                             seed=8, threads=threads) for threads in (1, 3, 16)]
    for u in results[1:]:
        np.testing.assert_array_equal(u.std, results[0].std)
        np.testing.assert_array_equal(u.covariance, results[0].covariance)
