"""The detector model's batched and vectorised row evaluation against the plain one.

The responses built through Response.detector, on one thread and on several, equal
tests/support/detector_reference.py's ReferenceModel (each row's cross sections looked up
alone, escape sums by np.sum over the full node array) to 1e-12 relative, entry by entry,
with the same entries present.
"""

import os

import numpy as np
import pytest

import tessik
from support.detector_reference import ReferenceModel
from tessik.detector.events import _dense
from tessik.detector.simulate import Housing, Slab

THREADS = max(2, min(4, len(os.sched_getaffinity(0))))

# Bins across the K edges of every crystal, the Compton region and past the pair threshold.
BINS = np.concatenate((np.linspace(12.0, 120.0, 7), np.linspace(300.0, 3000.0, 9)))
CHANNELS = np.linspace(2.0, 3100.0, 257)
RESOLUTION = {"NaI": "nai-3x3", "LaBr3": "labr3", "CZT": "czt", "Ge": "hpge-coax"}
TERMS = {
    "no electrons": {"electrons": False},
    "electrons": {},
    "typical housing": {"housing": "typical"},
    "slab": {"housing": Housing(slab=Slab()), "electrons": False},
}


@pytest.mark.parametrize("terms", TERMS.values(), ids=TERMS.keys())
@pytest.mark.parametrize("material", RESOLUTION)
def test_response_equals_the_plain_evaluation(material, terms):
    reference = ReferenceModel(material, 5.0, 4.0, distance=10.0, **terms).response(
        BINS, CHANNELS, RESOLUTION[material], threads=1)
    nonzero = reference != 0.0
    assert np.count_nonzero(nonzero) > BINS.size * 10
    for threads in (1, THREADS):
        fast = _dense(tessik.Response.detector(material, 5.0, 4.0, bins=BINS, channels=CHANNELS,
                                               resolution=RESOLUTION[material], distance=10.0,
                                               threads=threads, **terms))
        assert np.array_equal(fast != 0.0, nonzero), threads
        assert np.max(np.abs(fast[nonzero] - reference[nonzero]) / np.abs(reference[nonzero])) <= 1e-12, threads


def test_a_lone_breakdown_equals_one_within_a_block():
    # A row asked for by itself looks its cross sections up alone; inside response_rows they
    # come from the block's single lookup: the same numbers either way.
    from tessik.detector.model import DetectorModel

    model = DetectorModel("NaI", 7.62, 7.62, distance=25.0)
    alone = [model.breakdown(e) for e in BINS]
    model._prefetch(BINS)
    for e, one in zip(BINS, alone):
        other = model.breakdown(e)
        assert other.lines == one.lines
        assert np.array_equal(other.continuum, one.continuum)
    assert not model._prefetched
