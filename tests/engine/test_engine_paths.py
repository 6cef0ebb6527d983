"""Which path the engine's dispatcher takes, and on how many threads.

Every path gives the same bits (test_engine.py); what a wrong choice costs is
time, 15-50x on calls that users' defaults reach.  The choice comes from a
cost model of the shapes alone (kernels/mlem_dispatch.hpp), so the table
below does not depend on the machine or its load: each row is a call that
must take its path, several of them calls that a simpler rule (split one
spectrum across threads whenever the blocks of 16 are fewer than the
threads) would send the wrong way."""

import numpy as np
import pytest

from tessik import _engine as engine
from tessik.utils.numerics.native import deconvolution as dc


def gaussian(n, width, e_max=3000.0):
    axis = (np.arange(n) + 0.5) * (e_max / n)
    return dc.build_gaussian_response(axis, np.full(n, width * e_max / n))


# The passes of every call: about one of unfold's blocks (the channel-major
# copy of the split path costs a few passes, and pays only over many).
PASSES = 60

# (why, channels, width in bins, spectra, threads, smoothing, path, most threads)
CASES = [
    # Splitting each of 96 spectra over 7 threads is the costly choice here;
    # six blocks of 16 need six threads.
    ("96 spectra on 7 threads", 1024, 3.0, 96, 7, 0.0, "lanes", 6),
    # A bootstrap of 100 replicas with the default threads: seven blocks.
    ("bootstrap:100 of one spectrum", 1024, 3.0, 100, 12, 0.0, "lanes", 7),
    ("bootstrap:100 with the sweep", 1024, 3.0, 100, 16, 0.02, "lanes", 7),
    # Three spectra: one each on three threads, no lanes left empty.
    ("3 spectra on 16 threads", 256, 3.0, 3, 16, 0.0, "few", 3),
    ("3 spectra of a small response", 40, 2.0, 3, 16, 0.02, "few", 3),
    ("one small spectrum", 40, 2.0, 1, 16, 0.0, "few", 1),
    # One large spectrum: over the threads, the response read once a pass
    # (rows narrow: each thread its own rows; wide: the wave of blocks on a
    # few threads), the channel-major copy with the sweep.
    ("one 16384-channel spectrum", 16384, 2.0, 1, 16, 0.0, "one_read", 16),
    ("one 16384-channel spectrum, sweep", 16384, 2.0, 1, 16, 0.02, "split", 16),
    ("one spectrum of wide rows", 4096, 20.0, 1, 16, 0.0, "wave", 4),
    # Two threads given: both used (the split would read the values twice).
    ("one spectrum of wide rows on 2 threads", 2048, 100.0, 1, 2, 0.0, "wave", 2),
    # One thread allowed: never a split.
    ("one thread", 16384, 2.0, 1, 1, 0.0, "few", 1),
    ("many spectra on one thread", 256, 3.0, 40, 1, 0.0, "lanes", 1),
]


@pytest.mark.parametrize("why, n, width, k, threads, smoothing, path, most", CASES, ids=[c[0] for c in CASES])
def test_path_and_threads(why, n, width, k, threads, smoothing, path, most):
    response = gaussian(n, width)
    rng = np.random.default_rng(n + k)
    y = rng.poisson(50.0, (k, n)).astype(np.float64)
    s = np.ones(n)
    result = engine.mlem(y, *response, sensitivity=s, iterations=PASSES, smoothing=smoothing, threads=threads)
    taken, used = engine._last_path()
    assert taken == path, why
    assert 1 <= used <= most, f"{why}: {used} threads"
    if path in ("lanes", "few"):
        assert used <= max(1, (k + 15) // 16 if path == "lanes" else k), "more threads than the work can use"
    alone = engine.mlem(y, *response, sensitivity=s, iterations=PASSES, smoothing=smoothing, threads=1)
    assert result.estimate.tobytes() == alone.estimate.tobytes()


def test_the_path_is_that_of_the_calling_thread():
    """_last_path belongs to the thread that called, and a call that runs no
    pass leaves it as it was."""
    import threading

    response = gaussian(40, 2.0)
    engine.mlem(np.ones((40, 40)), *response, sensitivity=np.ones(40), iterations=2, threads=1)
    assert engine._last_path() == ("lanes", 1)
    engine.mlem(np.ones((40, 40)), *response, sensitivity=np.ones(40), iterations=0, threads=4)
    assert engine._last_path() == ("lanes", 1)
    seen = []
    worker = threading.Thread(target=lambda: seen.append(engine._last_path()))
    worker.start()
    worker.join()
    assert seen == [None]
