"""The gain and offset a tune measures from the peaks' centroids, on spectra of the reference simulation.

The spectra: Cs-137, Co-60 and K-40 lines from `Response.simulate` (3x3 in. NaI, typical housing,
25 cm) recorded on channels whose true energies are offset + gain x the model's, drawn as Poisson
counts over a flat background; the analytic model on the nominal channels is tuned on them.
"""

import functools
import warnings

import numpy as np
import pytest

import tessik
from tessik.warnings import LineMisfitWarning

SIZE = ("NaI", 7.62, 7.62)
DISTANCE = 25.0
EDGES = np.arange(20.0, 1722.0, 4.0)
CHANNELS = 0.5 * (EDGES[:-1] + EDGES[1:])
BINS = np.arange(40.0, 1720.0, 4.0)
LIVE_TIME = 1000.0
ACTIVITY = {"Cs-137": 1000.0, "Co-60": 600.0, "K-40": 6000.0}
LINES = [(name, line.energy, line.probability) for name in ACTIVITY
         for line in tessik.nuclides.get(name).lines if line.energy > 100.0]
EMITTED = np.array([ACTIVITY[name] * LIVE_TIME * p for name, _, p in LINES])


@functools.lru_cache(maxsize=4)
def expected(offset, gain, photons):
    """Mean counts on channels whose true edges are offset + gain x EDGES."""
    rows = [tessik.Response.simulate(*SIZE, bins=[e - 0.01, e + 0.01], channels=offset + gain * EDGES,
                                     photons_per_bin=photons, distance=DISTANCE, resolution="nai-3x3",
                                     seed=77 + k).fold([1.0]) for k, (_, e, _) in enumerate(LINES)]
    return EMITTED @ np.array(rows) + 2.0


@functools.lru_cache(maxsize=1)
def model():
    return tessik.Response.detector(*SIZE, bins=BINS, channels=CHANNELS, resolution="nai-3x3", distance=DISTANCE)


def tune(counts, **options):
    # Every source in the spectrum is fitted; the tune uses Cs-137 and K-40, Co-60 is held out.
    return model().tune(counts, list(ACTIVITY), live_time=LIVE_TIME, activity=list(ACTIVITY.values()),
                        energies=[e for name, e, _ in LINES if name != "Co-60"], degree=1, **options)


def pulls(offset, gain, photons, seeds):
    """(offset pull, gain pull) per seed."""
    mean = expected(offset, gain, photons)
    out = []
    for seed in seeds:
        counts = np.random.default_rng(seed).poisson(mean)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", LineMisfitWarning)
            tuned = tune(counts)
        cal = tuned.metadata["tune"]["calibration"]
        std = np.sqrt(np.diag(cal["covariance"]))
        out.append(((cal["offset"] - offset) / std[0], (cal["gain"] - gain) / std[1]))
    return np.array(out)


# None, and a shift under the warning's threshold (4 keV at 1461 keV, 0.06 FWHM).
SHIFTS = [(0.0, 1.0), (1.5, 1.0018)]


@pytest.mark.parametrize("offset, gain", SHIFTS)
def test_a_known_gain_and_offset_are_recovered_within_their_stated_std(offset, gain):
    z = pulls(offset, gain, 2_000_000, range(12))
    assert np.all(np.abs(z) < 3.5), z
    assert np.all(np.abs(z.mean(axis=0)) < 1.0), z.mean(axis=0)
    assert np.all(np.mean(np.abs(z) < 1.0, axis=0) > 0.4), z


@pytest.mark.heavy
@pytest.mark.parametrize("offset, gain", SHIFTS)
def test_the_gain_and_offset_cover_the_truth_over_many_seeds(offset, gain):
    z = pulls(offset, gain, 50_000_000, range(200))
    assert np.all(np.abs(z.mean(axis=0)) < 0.7), z.mean(axis=0)
    # The stated std errs on the safe side: the peak fit scales its centroids' std by the deviance per
    # degree of freedom, which a Compton valley that a line and a step follow only roughly raises.
    coverage = np.mean(np.abs(z) < 1.0, axis=0)
    assert np.all((coverage > 0.6) & (coverage < 0.9)), coverage


@pytest.mark.parametrize("offset, gain, warned", [(1.5, 1.0018, False), (6.0, 1.01, True), (-15.0, 1.0, True)])
def test_a_shift_the_tune_cannot_take_is_warned_about_once_naming_the_mend(offset, gain, warned):
    counts = np.random.default_rng(5).poisson(expected(offset, gain, 500_000))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuned = tune(counts)
    mine = [str(w.message) for w in caught if str(w.message).startswith("tune:")]
    assert len(mine) == int(warned), mine
    if warned:
        assert "offset = " in mine[0] and "gain = " in mine[0] and "tessik-calibrate" in mine[0]
    cal = tuned.metadata["tune"]["calibration"]
    assert abs(cal["offset"] - offset) < 4 * np.sqrt(cal["covariance"][0][0])


def test_a_single_line_gives_an_offset_alone_and_max_shift_none_keeps_quiet():
    counts = np.random.default_rng(3).poisson(expected(-15.0, 1.0, 500_000))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuned = model().tune(counts, list(ACTIVITY), live_time=LIVE_TIME, energies=[LINES[0][1]],
                             activity=list(ACTIVITY.values()), degree=0, max_shift=None)
    assert not [w for w in caught if str(w.message).startswith("tune:")]
    cal = tuned.metadata["tune"]["calibration"]
    assert cal["gain"] == 1.0 and cal["covariance"][1][1] == 0.0
    assert abs(cal["offset"] + 15.0) < 4 * np.sqrt(cal["covariance"][0][0])
