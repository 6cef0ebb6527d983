"""The four routines called from eight threads at once give, bit for bit,
what they give called one after another: a call keeps nothing that another
call could see, and no thread's arguments or results leak into another's."""

import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from support.surface_support import ARGS
from tessik.utils.numerics.native import deconvolution as dc

THREADS = 8


def jobs():
    rng = np.random.default_rng(5)
    axis = np.sort(rng.uniform(20.0, 400.0, 60))
    response = dc.build_gaussian_response(axis, 0.03 * axis)
    y = rng.uniform(0.0, 50.0, 60)
    matrix = rng.uniform(0.0, 1.0, (6, 40))
    energies = np.linspace(0.0, 10.0, 40)
    return [
        (dc.build_gaussian_response, (axis, 0.03 * axis), {"nsigma": 4.0}),
        (dc.build_gaussian_response, (axis[::-2].copy()[::-1], np.full(30, 2.0)), {}),
        (dc.ML_EM_cy, (y, *response, np.ones(60)), {"iterations": 25, "reg_tikhonov": True}),
        (dc.ML_EM_cy, (y[::2], *dc.build_gaussian_response(axis[::2].copy(), np.full(30, 9.0)), np.ones(30)), {}),
        (dc.richardson_lucy_cy, (axis, y, 0.004, np.ones(60)), {"iterations": 15}),
        (dc.richardson_lucy_cy, (axis[:20], y[:20], 0.01, np.full(20, 0.5)), {"reg_tikhonov_lambda": 0.2,
                                                                           "reg_tikhonov": True}),
        (dc.process_response_cy, (matrix, np.arange(6.0), energies, np.linspace(-0.5, 5.5, 25), energies + 0.1), {}),
        (dc.process_response_cy, (matrix.T.copy().T, np.arange(6.0) * 2, energies, np.linspace(0.0, 11.0, 9),
                                  energies[::-1].copy()), {}),
        # Failures, whose messages must not mix either.
        (dc.ML_EM_cy, (y, response[0], response[1] + 100, response[2], np.ones(60)), {}),
        (dc.build_gaussian_response, (axis, np.ones(3)), {}),
        (dc.process_response_cy, (matrix, np.arange(2.0), energies, energies, energies), {}),
    ]


def outcome(job):
    function, args, kwargs = job
    try:
        result = function(*args, **kwargs)
    except ValueError as e:
        return ("ValueError", str(e))
    parts = result if isinstance(result, tuple) else (result,)
    return tuple((p.dtype.str, p.shape, p.tobytes()) for p in parts)


@pytest.fixture
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_concurrent_calls_match_sequential_ones(frequent_switches):
    work = jobs()
    expected = [outcome(job) for job in work]
    rounds = 6
    barrier = threading.Barrier(THREADS)
    results = [None] * THREADS
    errors = []

    def worker(t):
        try:
            order = [(t + i) % len(work) for i in range(len(work))] * rounds
            barrier.wait()
            results[t] = [(i, outcome(work[i])) for i in order]
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    for t in range(THREADS):
        assert len(results[t]) == rounds * len(work)
        for i, got in results[t]:
            assert got == expected[i], f"thread {t}, job {i}"


# ------------------------------------------------------ interleaved binding

def response_bits(result):
    return tuple(a.tobytes() for a in result)


def test_calls_on_several_threads():
    """The module keeps no state between calls: calls interleaved on threads
    (switching often, also inside __int__ and NumPy calls) see only their own
    arguments."""
    class SlowInt:
        def __int__(self):
            sum(range(200))
            return 2**31

    def work(k):
        axis = np.linspace(0.0, 1.0 + k, 12)
        sigma = np.full(12, 0.1 * (k + 1))
        expected = response_bits(dc.build_gaussian_response(axis, sigma, 2.0 + k))
        for _ in range(60):
            assert response_bits(dc.build_gaussian_response(axis, sigma, 2.0 + k)) == expected
            with pytest.raises(OverflowError, match="value too large to convert to int"):
                dc.ML_EM_cy(*ARGS["ML_EM_cy"](), iterations=SlowInt())
            with pytest.raises(TypeError, match=f"got an unexpected keyword argument 'k{k}'"):
                dc.richardson_lucy_cy(*ARGS["richardson_lucy_cy"](), **{f"k{k}": 1})
        return k

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with ThreadPoolExecutor(8) as pool:
            assert list(pool.map(work, range(8))) == list(range(8))
    finally:
        sys.setswitchinterval(interval)
