"""find_threshold: the discriminator's channels and an overflow channel are found in real-like counts, and
nothing is found in counts that merely start low or end high."""

import doctest

import numpy as np
import pytest

import tessik.threshold
from support.measured_like import RISE, ZEROS, hpge_spectrum
from tessik.threshold import Threshold, find_threshold

RNG = np.random.default_rng(7)
FLAT = np.full(400, 2000.0)
LINE = 1000.0 * np.exp(-0.5 * ((np.arange(400) - 200.0) / 3.0) ** 2)     # a line alone on an empty axis


def cut(zeros, rise, level=2000.0, m=400, last=None):
    counts = np.r_[np.zeros(zeros), level * np.asarray(rise, float), np.full(m - zeros - len(rise), level)]
    if last is not None:
        counts[-1] = last
    return counts


CASES = [
    ("zeros, rise and overflow", cut(6, (0.15, 0.45, 0.9), last=9e4), (6, 3, True)),
    ("zeros alone", cut(6, ()), (6, 0, False)),
    ("a rise from channel 0", cut(0, (0.1, 0.3, 0.6)), (0, 3, False)),
    ("flat counts", FLAT, (0, 0, False)),
    ("a line far from the start", LINE, (0, 0, False)),
    # Four zeros at 0.5 counts a channel happen by chance once in 7 spectra.
    ("sparse counts starting with zeros", np.r_[np.zeros(4), RNG.poisson(0.5, 396)].astype(float), (0, 0, False)),
    ("a region beyond the first 5 % of the channels", cut(30, (0.1, 0.3, 0.6)), (0, 0, False)),
    ("a last channel a little high", cut(6, (), last=2600.0), (6, 0, False)),
    ("counts not finite", np.r_[np.zeros(6), np.nan, FLAT[7:]], (0, 0, False)),
    ("negative counts", np.r_[np.zeros(6), -1.0, FLAT[7:]], (0, 0, False)),
    ("two spectra, looked at as their sum", np.stack([cut(6, (0.2, 0.5)), cut(6, (0.2, 0.5))]), (6, 2, False)),
]


@pytest.mark.parametrize("counts, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_finds_the_region_and_nothing_else(counts, expected):
    found = find_threshold(counts)
    assert (found.zeros, found.rise, found.overflow) == expected
    m = np.shape(counts)[-1]
    assert found.kept == slice(found.zeros + found.rise, m - 1 if found.overflow else m)


@pytest.mark.parametrize("total", [1e4, 1e6])
def test_a_model_spectrum_loses_its_threshold_and_at_most_the_rise(total):
    measured = hpge_spectrum(total, seed=3, overflow=50 * total / 8192 + 1e3)
    found = find_threshold(measured.counts)
    # Poisson zeros in the rise's first channels may join the zeros; a rise within the noise of few
    # counts is left in, and the model's own counts never go.
    assert ZEROS <= found.zeros and found.overflow
    if total >= 1e6:
        assert ZEROS + len(RISE) - 1 <= found.first <= ZEROS + len(RISE)
    else:       # a few counts a channel: the rise's end is known within their noise
        assert found.first <= ZEROS + len(RISE) + 2


def test_the_docstring_example_runs():
    failures, tried = doctest.testmod(tessik.threshold)
    assert tried > 0 and failures == 0
    assert not Threshold(10).found
