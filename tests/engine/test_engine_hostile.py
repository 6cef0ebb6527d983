"""Arrays that other code changes while the engine holds them.

The engine checks every argument, then copies each into memory of its own
with no Python code in between, and the passes (which run without the
interpreter lock) read only those copies.  So a subclass whose attributes
resize another argument, a second thread that resizes the counts, or one
that writes channels out of range into the indices, can change what a call
computes with, never what memory it reads: under AddressSanitizer (make
test-asan) each of these is clean, or refused with a clear error."""

import threading

import numpy as np
import pytest

from tessik import _engine as engine
from tessik.utils.numerics.native import deconvolution as dc


def gaussian(n, width):
    axis = (np.arange(n) + 0.5) * (3000.0 / n)
    return dc.build_gaussian_response(axis, np.full(n, width * 3000.0 / n))


class Resizing(np.ndarray):
    """An array whose attributes resize a victim array when read."""

    victim = None

    def _resize(self):
        if Resizing.victim is not None:
            Resizing.victim.resize(Resizing.victim.size * 64 + 4096, refcheck=False)

    @property
    def dtype(self):
        self._resize()
        return super().dtype

    @property
    def ndim(self):
        self._resize()
        return super().ndim

    @property
    def shape(self):
        self._resize()
        return super().shape

    def __buffer__(self, flags):
        self._resize()
        return super().__buffer__(flags)


CALLS = {
    "mlem": lambda y, r, s, x0: engine.mlem(y, *r, sensitivity=s, start=x0, iterations=5),
    "fold": lambda y, r, s, x0: engine.fold(x0, *r, y.size),
    "mlem_jacobian": lambda y, r, s, x0: engine.mlem_jacobian(y, *r, sensitivity=s, start=x0, passes=3),
    "mlem_std": lambda y, r, s, x0: engine.mlem_std(y, *r, sensitivity=s, start=x0, passes=3),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("victim", ["counts", "indices", "values", "offsets"])
@pytest.mark.parametrize("hostile", ["sensitivity", "start"])
def test_a_subclass_that_resizes_another_argument(call, victim, hostile):
    n = 64
    offsets, indices, values = (a.copy() for a in gaussian(n, 3.0))
    arrays = dict(counts=np.random.default_rng(1).poisson(30.0, n).astype(np.float64), offsets=offsets,
                  indices=indices, values=values, sensitivity=np.ones(n), start=np.ones(n))
    expected = CALLS[call](arrays["counts"], (offsets, indices, values), arrays["sensitivity"], arrays["start"])
    arrays[hostile] = arrays[hostile].view(Resizing)
    size = arrays[victim].size
    Resizing.victim = arrays[victim]
    try:
        got = CALLS[call](arrays["counts"], (arrays["offsets"], arrays["indices"], arrays["values"]),
                          arrays["sensitivity"], arrays["start"])
    finally:
        Resizing.victim = None
    # No attribute of the subclass ran, so nothing was resized: the result
    # is that of the plain arrays.
    assert arrays[victim].size == size
    same = got.estimate if call == "mlem" else got
    want = expected.estimate if call == "mlem" else expected
    assert same.tobytes() == want.tobytes()


THREAD_SANITIZED = "libtsan" in __import__("os").environ.get("LD_PRELOAD", "")
# The writer races the engine's copy on purpose (NumPy writes without the
# interpreter lock); ThreadSanitizer reports exactly that race, which the
# copy-then-check design makes harmless.
racing = pytest.mark.skipif(THREAD_SANITIZED, reason="a deliberate race with the caller's writer")


def hammer(action, stop):
    while not stop.is_set():
        action()


@racing
@pytest.mark.parametrize("call", ["mlem", "mlem_std"])
def test_a_second_thread_resizes_the_counts(call):
    n = 256
    response = gaussian(n, 3.0)
    counts = np.random.default_rng(2).poisson(30.0, n).astype(np.float64)
    sizes = [n * 8, n]
    stop = threading.Event()

    def resize():
        counts.resize(sizes[0], refcheck=False)
        counts[:n] = 30.0
        counts.resize(sizes[1], refcheck=False)
        counts[:] = 30.0

    other = threading.Thread(target=hammer, args=(resize, stop))
    other.start()
    try:
        # Counts seen at either length are valid (the response reaches the
        # first n channels); what matters is that none is read once freed.
        for _ in range(200):
            if call == "mlem":
                result = engine.mlem(counts, *response, sensitivity=np.ones(n), iterations=20)
                assert np.isfinite(result.estimate).all()
            else:
                assert np.isfinite(engine.mlem_std(counts, *response, sensitivity=np.ones(n), passes=3)).all()
    finally:
        stop.set()
        other.join()


@racing
def test_a_second_thread_writes_channels_out_of_range():
    n = 512
    offsets, indices, values = (a.copy() for a in gaussian(n, 3.0))
    counts = np.random.default_rng(3).poisson(30.0, n).astype(np.float64)
    good = indices.copy()
    stop = threading.Event()
    far = np.int32(2_000_000_000)

    def scribble():
        indices[::7] = far  # a plain, legal assignment
        indices[::7] = n  # one just past the end
        indices[:] = good

    other = threading.Thread(target=hammer, args=(scribble, stop))
    other.start()
    refused = computed = 0
    try:
        for _ in range(300):
            try:
                result = engine.mlem(counts, offsets, indices, values, sensitivity=np.ones(n), iterations=5)
                computed += 1
                assert np.isfinite(result.estimate).all()
            except ValueError as e:
                assert "is outside the 512 channels of 'counts'" in str(e)
                refused += 1
    finally:
        stop.set()
        other.join()
    assert refused + computed == 300


SANITIZED = THREAD_SANITIZED or "libasan" in __import__("os").environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocators end the process on such a request")
@pytest.mark.parametrize("function", [engine.mlem_jacobian, engine.mlem_std])
def test_work_memory_beyond_any_machine_is_a_memory_error(function):
    """A C++ allocation failure inside a call reaches Python as MemoryError
    (the trajectory of 2**50 passes), and the next call works."""
    response = gaussian(40, 2.0)
    with pytest.raises(MemoryError, match=rf"{function.__name__}\(\) could not allocate its work memory"):
        function(np.ones(40), *response, sensitivity=np.ones(40), passes=2**50)
    assert function(np.ones(40), *response, sensitivity=np.ones(40), passes=2).shape[0] == 40


# ------------------------------------------------ the response kept across calls

def test_a_response_written_in_place_between_calls_is_prepared_again():
    """The engine keeps the prepared response of the last call; a value, a
    channel or an offset written in place since, or another sensitivity,
    is seen by the next call (the kept copy is compared, not trusted)."""
    n = 80
    offsets, indices, values = (a.copy() for a in gaussian(n, 3.0))
    counts = np.random.default_rng(4).poisson(30.0, n).astype(np.float64)
    s = np.ones(n)

    def run(sensitivity=s):
        return engine.mlem(counts, offsets, indices, values, sensitivity=sensitivity, iterations=6).estimate

    def fresh(sensitivity=s):
        return engine.mlem(counts, offsets.copy(), indices.copy(), values.copy(), sensitivity=sensitivity.copy(),
                           iterations=6).estimate

    assert run().tobytes() == fresh().tobytes()
    assert run().tobytes() == fresh().tobytes()  # kept
    values[5] *= 3.0
    assert run().tobytes() == fresh().tobytes()
    indices[7] = (indices[7] + 1) % n
    assert run().tobytes() == fresh().tobytes()
    offsets[3] += 1
    assert run().tobytes() == fresh().tobytes()
    other = np.full(n, 0.5)
    assert run(other).tobytes() == fresh(other).tobytes()
    assert engine.fold(np.ones(n), offsets, indices, values, n).tobytes() == \
        engine.fold(np.ones(n), offsets.copy(), indices.copy(), values.copy(), n).tobytes()
    indices[9] = n  # out of range now: refused, not hidden by the kept copy
    with pytest.raises(ValueError, match="channel 80 is outside the 80 channels of 'counts'"):
        run()


def test_a_responses_arrays_are_kept_by_their_views_and_a_fold_takes_the_passes_preparation():
    """A tessik.Response holds its entries over immutable bytes: the kept preparation is recognised by
    the arrays' views alone (no element compared), the fold of the hold-out's pass/fold pair takes the
    preparation of the pass before it, and plain arrays are still compared element by element."""
    import tessik

    n = 60
    response = tessik.Response(*gaussian(n, 3.0), np.arange(n, dtype=float), np.arange(n, dtype=float))
    with pytest.raises(ValueError, match="WRITEABLE"):
        response.values.flags.writeable = True
    arrays = (response.offsets, response.indices, response.values)
    counts = np.random.default_rng(5).poisson(30.0, n).astype(np.float64)
    s = np.ones(n)
    prepared, compared = engine._cache_counts()
    for _ in range(3):
        x = engine.mlem(counts, *arrays, sensitivity=s, iterations=1).estimate
        engine.fold(x, *arrays, n)
    assert engine._cache_counts() == (prepared + 1, compared)
    # Views of the same bytes are the same response; another sensitivity needs other divisors.
    engine.fold(x, response.offsets[:], response.indices[:], response.values[:], n)
    assert engine._cache_counts() == (prepared + 1, compared)
    engine.mlem(counts, *arrays, sensitivity=np.full(n, 0.5), iterations=1)
    assert engine._cache_counts()[0] == prepared + 2
    # The same contents in plain (writable) arrays: compared, prepared anew only when written.
    plain = tuple(a.copy() for a in arrays)
    engine.fold(x, *plain, n)
    prepared, compared = engine._cache_counts()
    engine.fold(x, *plain, n)
    assert engine._cache_counts() == (prepared, compared + 1)
    plain[2][4] *= 2.0
    assert engine.fold(x, *plain, n).tobytes() == engine.fold(x, *(a.copy() for a in plain), n).tobytes()
