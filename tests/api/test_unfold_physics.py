"""Physics checks of unfold on simulated spectra with a known truth.

Two lines on a flat continuum, folded with a Gaussian resolution of
FWHM = sqrt(25 + 0.5 E) over 96 bins, measured many times with Poisson
noise: the uncertainties `unfold` reports must be the spread the estimate
really has from one measurement to the next, and the deviance rule must
stop before the iteration starts to fit the noise.
"""

import numpy as np
import pytest

import tessik

ENERGIES = np.linspace(20.0, 400.0, 96)
TRUTH = (40.0 + 3000.0 * np.exp(-0.5 * ((ENERGIES - 150.0) / 6.0) ** 2)
         + 1500.0 * np.exp(-0.5 * ((ENERGIES - 300.0) / 10.0) ** 2))
REALISATIONS = 200


@pytest.fixture(scope="module")
def response():
    return tessik.Response.gaussian(ENERGIES, fwhm=(25.0, 0.5, 0.0))


@pytest.fixture(scope="module")
def expected(response):
    return response.fold(TRUTH)


@pytest.fixture(scope="module")
def realisations(response, expected):
    """200 independent measurements, each unfolded to deviance 1 with a 64-replica bootstrap."""
    rng = np.random.default_rng(7)
    runs = [tessik.unfold(rng.poisson(expected), response, iterations=500, stop=tessik.stop.deviance(1.0),
                          uncertainty="bootstrap", replicas=64, seed=i)
            for i in range(REALISATIONS)]
    return np.array([u.estimate for u in runs]), np.array([u.std for u in runs])


def test_bootstrap_std_is_the_spread_of_the_estimates(realisations):
    # Every bin holds at least the continuum's 40 counts.  The spread of 200
    # estimates is itself known to about 5 %, so 15 % leaves room for it.
    estimates, std = realisations
    spread = estimates.std(axis=0, ddof=1)
    ratio = std.mean(axis=0) / spread
    assert np.all(np.abs(ratio - 1.0) < 0.15), np.round(ratio, 3)
    assert abs(np.median(ratio) - 1.0) < 0.05


def test_one_sigma_band_covers_the_mean_estimate_in_two_thirds_of_the_bins(realisations):
    # The estimate is biased by the regularisation (the number of passes), so
    # the band is compared with the mean estimate, not with the truth.
    estimates, std = realisations
    covered = np.abs(estimates - estimates.mean(axis=0)) <= std
    assert 0.65 < covered.mean() < 0.71, covered.mean()


def poisson_deviance(y, e):
    terms = np.where(y == 0, 0.0, y * np.log(np.where(y == 0, 1.0, y) / e)) - (y - e)
    return 2.0 * terms.sum() / y.size


def test_deviance_rule_stops_before_the_estimate_fits_the_noise(response, expected):
    """How it shows it: follow the refolded estimate pass by pass against the
    noise-free expected counts, which the test knows and the unfolding does
    not.  While the estimate learns the signal, the refolded spectrum comes
    closer to them; from some pass p* on it moves away again, towards the
    noise of this one measurement (that is what fitting the noise means).
    deviance(1.0) must stop at or before p*, and p* must exist (the distance
    after 150 passes is larger than at p*)."""
    rng = np.random.default_rng(11)
    for _ in range(8):
        counts = rng.poisson(expected)
        stopped = tessik.unfold(counts, response, iterations=500, stop=tessik.stop.deviance(1.0))
        estimate, distance = None, []
        for _ in range(150):
            estimate = tessik.unfold(counts, response, iterations=1, start=estimate).estimate
            distance.append(poisson_deviance(expected, response.fold(estimate)))
        best = 1 + int(np.argmin(distance))
        assert stopped.stopped_by == "deviance"
        assert stopped.passes <= best, (stopped.passes, best)
        assert distance[-1] > 1.2 * distance[best - 1]
        # The estimate at the stop is also closer to the truth than the fully iterated one.
        assert np.sum((stopped.estimate - TRUTH) ** 2) < np.sum((estimate - TRUTH) ** 2)
