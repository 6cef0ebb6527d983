"""The energy calibration from peaks, on spectra of the package's detector model with a known
calibration: its gain and offset against their stated std, over many realisations."""

import numpy as np
import pytest

from support.calibration_problems import EU152, PROBLEMS, draw
from tessik.calibration import calibrate

# Eu-152's lines above 10 % per decay: at 1e4 counts on 8192 channels the weak lines hold a
# few tens of counts, too few to fit one by one.
EU152_STRONG = tuple(e for e, p in EU152 if p > 0.1)


def _coverage(name, total, realisations, seed, lines=None):
    p = PROBLEMS[name]
    lines = p.lines if lines is None else lines
    rng = np.random.default_rng(seed)
    inside, worst = [], 0.0
    for _ in range(realisations):
        cal = calibrate(draw(name, total, rng), lines)
        std = np.sqrt(np.diag(cal.covariance))
        inside.append([abs(cal.coefficients[0] - p.offset) <= std[0], abs(cal.coefficients[1] - p.gain) <= std[1]])
        at = (np.asarray(lines) - p.offset) / p.gain
        # The curve's error at a line, in channels, beyond 4 times its own std: a doublet's
        # centroids at 1e4 counts are known to a channel or more, and may be 3 channels off.
        off = np.abs(cal.energy(at) - np.asarray(lines)) / p.gain
        worst = max(worst, float(np.max(np.maximum(off - 4.0 * cal.energy_std(at) / p.gain, 0.0))))
    return np.mean(inside, axis=0), worst


CASES = [("nai-cs137-k40", 1e4, None), ("nai-cs137-k40", 1e6, None), ("nai-co60", 1e4, None),
         ("nai-co60", 1e6, None), ("hpge-eu152", 1e4, EU152_STRONG), ("hpge-eu152", 1e6, None)]


@pytest.mark.parametrize("name,total,lines", CASES)
def test_gain_and_offset_within_their_std(name, total, lines):
    # A coverage of 0.68 puts at least 4 of 12 inside with probability 0.999, 2 of 6 with 0.99;
    # the HPGe spectra of 8192 channels take six.
    runs = 6 if name.startswith("hpge") else 12
    inside, worst = _coverage(name, total, runs, seed=11, lines=lines)
    assert np.all(inside >= 2 / 6), inside
    assert worst <= 3.0


@pytest.mark.heavy
@pytest.mark.parametrize("name,total,lines", CASES)
def test_gain_and_offset_coverage_over_200_realisations(name, total, lines):
    inside, worst = _coverage(name, total, 200, seed=12, lines=lines)
    assert np.all(inside >= 0.60), inside
    assert worst <= 3.0


def _two_peaks(rng=None, gain=2.0, offset=5.0):
    x = np.arange(1024) + 0.5
    mean = 40.0 + sum(a * np.exp(-0.5 * ((x - (e - offset) / gain) / 6.0) ** 2)
                      for a, e in ((900.0, 661.7), (300.0, 1460.8), (500.0, 1173.2)))
    return (rng or np.random.default_rng(3)).poisson(mean).astype(float)


def test_quadratic_and_more_lines_than_coefficients():
    cal = calibrate(_two_peaks(), [661.7, 1173.2, 1460.8], degree=2)
    assert len(cal.coefficients) == 3 and cal.dof == 0
    line = calibrate(_two_peaks(), [661.7, 1173.2, 1460.8])
    assert line.dof == 1 and abs(line.coefficients[1] - 2.0) < 5 * np.sqrt(line.covariance[1, 1])
    # The residuals are what is left of each line off the curve.
    assert all(abs(p.residual) < 1.0 for p in line.peaks)


@pytest.mark.parametrize("counts,energies,kwargs,message", [
    (None, [661.7], {}, "needs at least 2 lines"),
    (None, [661.7, 1460.8], {"degree": 3}, "degree: expected 1"),
    (None, [661.7, 661.7], {}, "distinct line energies"),
    # Three lines on two of the three peaks at most: the line left over is named.
    (None, [661.7, 1460.8, 2614.5], {}, "no peak found at the line(s)"),
    (np.zeros((2, 8)), [661.7, 1460.8], {}, "counts: expected a 1-D array"),
    (np.full(1024, 30.0), [661.7, 1460.8], {}, "found 0 peak(s)"),
    # A line 15 keV off among three: each is under a peak, but no straight line passes near all.
    (None, [661.7, 1188.0, 1460.8], {}, "misses the line at 1188 keV"),
])
def test_refusals_name_the_line_or_argument(counts, energies, kwargs, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        calibrate(_two_peaks() if counts is None else counts, energies, **kwargs)
