"""Memory that Python code changes while a call holds it.

Three ways in which a check made once could be outlived:
- a signal handler, run between ML-EM passes, writes into the response's
  offsets or indices in place (no resize, so no exporter notices);
- an array is reallocated (ndarray.resize(..., refcheck=False)) under a view
  that does not know it: a memoryview of it, another ndarray viewing its
  memory, or what a Python __buffer__ returned;
- it is reallocated under an ndarray whose base does not export the memory
  (__array_interface__, a DLPack capsule), which no check can ask: ML_EM_cy
  reads such an argument from a copy taken before any Python code it runs.

Either must end in a refusal or in the result of the arrays as they were
checked, never in a read outside them: the sanitizer run is where a miss
shows.  Exporters through which nothing moved must still be taken.
"""

import functools
import linecache
import os
import re
import signal
import warnings

import numpy as np
import pytest

from tessik.utils.numerics.native import deconvolution as dc

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

def resize(a):
    a.resize(1 << 16, refcheck=False)


# ------------------------------------------------ structure written by a handler

# A bidiagonal response, row j reaching channels j (weight a[j]) and j + 1
# (weight b[j]), m = n + 1, for which every sum of a pass has at most two
# terms; so a pass can be written with NumPy's element-wise IEEE operations
# in the kernel's order and run for thousands of passes, enough to last past
# the first poll.  Stored in ascending channel order each row is a band;
# stored descending it is read through its indices.
N = 20000


def bidiagonal(n=N, descending=False):
    a = np.linspace(0.6, 0.9, n)
    b = 1.0 - a
    offsets = np.arange(0, 2 * n + 1, 2, dtype=np.int64)
    channels = np.stack([np.arange(n), np.arange(1, n + 1)], axis=1)
    weights = np.stack([a, b], axis=1)
    if descending:
        channels, weights = channels[:, ::-1], weights[:, ::-1]
    return offsets, channels.ravel().astype(np.int32), weights.ravel().copy()


def bidiagonal_passes(y, a, b, sensitivity, passes, descending=False):
    n = a.size
    divisor = np.fmax(sensitivity[:n], 1e-12)
    x = np.ones(n)
    e = np.empty(n + 1)
    for _ in range(passes):
        # Channel i takes row i - 1's entry, then row i's, each sum from 0.0;
        # a row sums its entries in the order stored.
        e[0] = 0.0 + a[0] * x[0]
        e[1:n] = (0.0 + b[:-1] * x[:-1]) + a[1:] * x[1:]
        e[n] = 0.0 + b[-1] * x[-1]
        r = y / (e + 1e-12)
        if descending:
            c = (0.0 + r[1:] * b) + r[:-1] * a
        else:
            c = (0.0 + r[:-1] * a) + r[1:] * b
        x = (c / divisor) * x
    return x


def weights(n=N):
    a = np.linspace(0.6, 0.9, n)
    return a, 1.0 - a


@pytest.mark.parametrize("descending", [False, True])
def test_the_numpy_passes_are_the_reference(descending):
    from support.references import assert_same_bits, ml_em
    offsets, indices, values = bidiagonal(12, descending)
    y = np.linspace(3.0, 40.0, 13)
    s = np.linspace(0.9, 1.1, 12)
    assert_same_bits(bidiagonal_passes(y, *weights(12), s, 7, descending),
                     ml_em(y, offsets, indices, values, s, 7))


CORRUPTIONS = {
    "channel just past the end": lambda offsets, indices: indices.fill(N + 1),
    "channel far past the end": lambda offsets, indices: indices.fill(2**31 - 1),
    "negative channel": lambda offsets, indices: indices.fill(-1),
    "offsets past the end": lambda offsets, indices: offsets[1:].fill(2**40),
    "offsets and channels": lambda offsets, indices: (offsets[::-1].sort(), indices.fill(7 * N)),
}


HANDLER_CASE = (np.linspace(5.0, 900.0, N + 1), np.linspace(0.8, 1.2, N), 3000)


@functools.cache
def handler_case_result(descending):
    y, s, passes = HANDLER_CASE
    return bidiagonal_passes(y, *weights(), s, passes, descending)


LAYOUTS = {
    "bands": (False, lambda a: a, lambda a: a),
    "indexed rows": (True, lambda a: a, lambda a: a),
    "strided values": (False, lambda a: a, lambda a: np.repeat(a, 2)[::2]),
    "strided indices": (True, lambda a: np.repeat(a, 2)[::2], lambda a: a),
}


def call_with_a_rewriting_handler(layout, corruption):
    """The handler case over the response laid out as `layout`, with a
    SIGALRM handler that applies `corruption` during the passes: the
    estimate, and whether the handler ran during the call."""
    descending, lay_indices, lay_values = LAYOUTS[layout]
    offsets, indices, values = bidiagonal(N, descending)
    indices, values = lay_indices(indices), lay_values(values)
    y, s, passes = HANDLER_CASE
    ran = []

    def handler(_, frame):
        # A slow machine may deliver the signal before the call begins (when
        # setitimer returns): then it is armed again, for the call's own polls.
        if "ML_EM_cy" not in linecache.getline(frame.f_code.co_filename, frame.f_lineno):
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            return
        CORRUPTIONS[corruption](offsets, indices)
        ran.append(True)

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    try:
        got = dc.ML_EM_cy(y, offsets, indices, values, s, passes)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return got, bool(ran)


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("corruption", sorted(CORRUPTIONS))
def test_a_handler_that_rewrites_the_structure_changes_nothing(layout, corruption):
    # The passes after a handler ran must read the structure that was
    # checked, whatever the handler left in the caller's arrays.
    got, ran = call_with_a_rewriting_handler(layout, corruption)
    assert got.tobytes() == handler_case_result(LAYOUTS[layout][0]).tobytes()
    if not ran:
        pytest.skip("the call ended before the handler could run")


# np rebound so that the estimate or the work arrays e and r are strided:
# then the passes go step by step even over a response whose rows the plan
# describes (bands, indexed rows), and read every offset and position.  A
# miss there reads far outside the arrays, so the case runs in a child.
STRIDED_BY_NP = {
    "estimate": "dict(ones=lambda n: np.ones(2 * n)[::2])",
    "work arrays": "dict(empty_like=lambda y: np.empty(2 * len(y))[::2])",
}

STRIDED_CHILD = """
    import sys
    sys.path[:0] = [{here!r}, {tests!r}]
    import numpy as np
    from support.hostile import NumpyStandIn
    from tessik.utils.numerics.native import deconvolution as dc
    import test_module_safety as t
    dc.np = NumpyStandIn(**{replaced})
    got, ran = t.call_with_a_rewriting_handler({layout!r}, {corruption!r})
    np.save({out!r}, got)
    print("ran" if ran else "ended first")
"""


@pytest.mark.parametrize("strided", sorted(STRIDED_BY_NP))
@pytest.mark.parametrize("layout", ["bands", "indexed rows"])
@pytest.mark.parametrize("corruption", sorted(CORRUPTIONS))
def test_a_handler_that_rewrites_the_structure_of_strided_passes_changes_nothing(strided, layout, corruption,
                                                                                  tmp_path):
    import subprocess
    import sys
    import textwrap
    here = os.path.dirname(os.path.abspath(__file__))
    out = str(tmp_path / "x.npy")
    code = STRIDED_CHILD.format(here=here, tests=os.path.dirname(here), replaced=STRIDED_BY_NP[strided],
                                layout=layout, corruption=corruption, out=out)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert np.load(out).tobytes() == handler_case_result(LAYOUTS[layout][0]).tobytes()
    if done.stdout.strip() != "ran":
        pytest.skip("the call ended before the handler could run")


class Stopped(Exception):
    """What the handler raises: not KeyboardInterrupt, which would end the test run
    itself should the signal come before the call on a slow machine."""


def test_a_handler_that_raises_still_ends_the_call():
    offsets, indices, values = bidiagonal()
    y, sensitivity = np.ones(N + 1), np.ones(N)

    def handler(*_):
        indices.fill(2**31 - 1)
        raise Stopped

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(Stopped):
            # Passes without end: the handler always comes during the call.
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            dc.ML_EM_cy(y, offsets, indices, values, sensitivity, 2**31 - 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ------------------------------------------------ views that outlive their memory

class Exporter:
    """An exporter written in Python (PEP 688): its buffer is that of an array."""

    def __init__(self, array):
        self.array = array

    def __buffer__(self, flags):
        return memoryview(self.array)

    def __release_buffer__(self, view):
        view.release()


# Each wraps an array so that the wrapper keeps reporting the old address
# once the array is reallocated.
STALE_WRAPPERS = {
    "memoryview": memoryview,
    "memoryview of a slice": lambda a: memoryview(a[:]),
    "ndarray view": lambda a: a[:],
    "view of a view": lambda a: a[:][::1],
    "frombuffer of a memoryview": lambda a: np.frombuffer(memoryview(a)),
    "Python __buffer__": Exporter,
    "memoryview of a Python __buffer__": lambda a: memoryview(Exporter(a)),
}


@pytest.mark.parametrize("wrapper", sorted(STALE_WRAPPERS))
def test_axis_reallocated_under_a_wrapper_is_refused(wrapper):
    axis = np.linspace(0.0, 3.0, 4).copy()  # an array that owns its memory
    sigma = np.ones(4)

    class Nsigma:
        def __float__(self):
            resize(axis)
            return 5.0

    with pytest.raises(BufferError, match=re.escape(
            "build_gaussian_response() argument 'axis' was resized or moved while the call was using it")):
        dc.build_gaussian_response(STALE_WRAPPERS[wrapper](axis), sigma, Nsigma())


# An array that owns its memory and still has a base: the write-back copy
# that np.nditer makes of an int32 operand read as float64 (its base is the
# operand, until the iterator is closed).  __setstate__ gives it new memory
# and frees the old, with views of it held; NumPy warns that the copy was
# not written back.
@pytest.mark.parametrize("argument", ["axis", "sigma"])
def test_write_back_copy_given_new_memory_is_refused(argument):
    args = {"axis": np.linspace(0.0, 3.0, 4), "sigma": np.ones(4)}
    operand = args[argument].astype(np.int32)
    it = np.nditer(operand, op_flags=[["readwrite", "updateifcopy"]], op_dtypes=[np.float64], casting="unsafe")
    copy = it.operands[0]
    assert copy.flags.owndata and copy.base is operand
    copy[...] = args[argument]
    args[argument] = copy
    state = np.full(1 << 12, 2.0).__reduce__()[2]

    class Nsigma:
        def __float__(self):
            copy.__setstate__(state)
            return 5.0

    with it, warnings.catch_warnings():
        warnings.filterwarnings("ignore", "WRITEBACKIFCOPY", RuntimeWarning)
        with pytest.raises(BufferError, match=re.escape(
                f"build_gaussian_response() argument '{argument}' was resized or moved while the call was using it")):
            dc.build_gaussian_response(args["axis"], args["sigma"], Nsigma())


# np.frombuffer of a memoryview of a view of R, the memoryview then
# released and the view freed: R, alive, still holds the array's memory, but
# the chain from the array to it is cut (a released memoryview holds no
# reference to what it viewed).  Freed memory must not be followed; the
# array is read as NumPy reads it.  A miss reads freed objects (the sanitizer
# run shows it), so the call runs in a child; in the child the freed view's
# memory is taken at once by another array, which the call must not watch
# in its place: resizing that one changes nothing.
RELEASED_CHILD = """
    import numpy as np
    from tessik.utils.numerics.native import deconvolution as dc
    R, sigma = np.linspace(0.0, 3.0, 8), np.full(8, 0.7)
    v = R[:]
    axis = np.frombuffer(memoryview(v))
    axis.base.release()
    del v
    other = np.zeros(8)

    class Nsigma:
        def __float__(self):
            other.resize(1 << 16, refcheck=False)
            return 2.0

    want = dc.build_gaussian_response(R.copy(), sigma, 2.0)
    got = dc.build_gaussian_response(axis, sigma, Nsigma())
    print(all(a.tobytes() == b.tobytes() for a, b in zip(got, want)))
"""


def test_array_behind_a_released_memoryview_is_taken():
    import subprocess
    import sys
    import textwrap
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(RELEASED_CHILD)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "True"


@pytest.fixture(scope="module")
def heap_exporter(tmp_path_factory):
    """heap_exporter.Block (heap_exporter.cpp), built for this interpreter."""
    import importlib.util
    import shutil
    import subprocess
    import sysconfig
    if shutil.which("g++") is None:
        pytest.skip("needs g++")
    built = tmp_path_factory.mktemp("heap_exporter") / ("heap_exporter" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "heap_exporter.cpp")
    done = subprocess.run(["g++", "-std=c++20", "-O1", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
                           source, "-o", str(built)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    spec = importlib.util.spec_from_file_location("heap_exporter", built)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Chains that end at a C exporter of a heap type (PyType_FromSpec), whose
# memory moves under them: its __buffer__ is a slot wrapper, C code, so the
# exporter is asked again and the move is seen.
HEAP_EXPORTER_CHAINS = {
    "frombuffer": np.frombuffer,
    "memoryview of frombuffer": lambda block: memoryview(np.frombuffer(block)),
    "view of frombuffer": lambda block: np.frombuffer(block)[::-1][::-1],
}


@pytest.mark.parametrize("chain", sorted(HEAP_EXPORTER_CHAINS))
def test_memory_moved_by_a_c_heap_type_exporter_is_refused(heap_exporter, chain):
    block = heap_exporter.Block([0.0, 1.0, 2.0, 3.0])
    assert type(block).__flags__ & (1 << 9)  # a heap type

    class Nsigma:
        def __float__(self):
            block.move()
            return 5.0

    axis = HEAP_EXPORTER_CHAINS[chain](block)
    with pytest.raises(BufferError, match=re.escape(
            "build_gaussian_response() argument 'axis' was resized or moved while the call was using it")):
        dc.build_gaussian_response(axis, np.ones(4), Nsigma())
    want = dc.build_gaussian_response(np.linspace(0.0, 3.0, 4), np.ones(4), 2.0)
    got = dc.build_gaussian_response(HEAP_EXPORTER_CHAINS[chain](heap_exporter.Block([0.0, 1.0, 2.0, 3.0])),
                                     np.ones(4), 2.0)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(got, want))


class Bytes(bytearray):
    """A class of Python over a C exporter: asked as the C exporter it is,
    until it is given a __buffer__ of its own (see below)."""


def test_exporter_given_a_python_buffer_during_the_call_is_not_asked():
    # Asking the owner again would now run Python code in the middle of a
    # check, which could move what was checked before it: the call refuses
    # without asking.
    asked = []
    axis = np.frombuffer(Bytes(np.linspace(0.0, 3.0, 4).tobytes()))

    class Nsigma:
        def __float__(self):
            Bytes.__buffer__ = lambda self, flags: asked.append(flags) or memoryview(np.zeros(4))
            return 5.0

    try:
        with pytest.raises(BufferError, match=re.escape(
                "build_gaussian_response() argument 'axis' was resized or moved while the call was using it")):
            dc.build_gaussian_response(axis, np.ones(4), Nsigma())
    finally:
        del Bytes.__buffer__
    assert asked == []


def mlem_inputs():
    return dict(y=np.ones(3), offsets=np.arange(4, dtype=np.int64), indices=np.arange(3, dtype=np.int32),
                values=np.full(3, 0.5), sensitivity=np.ones(3))


class Finalizing(np.ndarray):
    """y, whose __array_finalize__ (run by np.empty_like(y)) reallocates `victim`."""

    victim = None

    def __array_finalize__(self, obj):
        if obj is not None and Finalizing.victim is not None:
            resize(Finalizing.victim)
            Finalizing.victim = None


VIEWS = {
    "the base itself": lambda a: a,
    "slice": lambda a: a[:],
    "reversed twice": lambda a: a[::-1][::-1],
    "view as ndarray": lambda a: a.view(np.ndarray),
}


@pytest.mark.parametrize("argument", ["offsets", "indices", "values", "sensitivity"])
@pytest.mark.parametrize("view", sorted(VIEWS))
def test_an_argument_viewing_reallocated_memory_is_refused(argument, view):
    args = mlem_inputs()
    base = args[argument].copy()
    args[argument] = VIEWS[view](base)
    args["y"] = np.ones(3).view(Finalizing)
    Finalizing.victim = base
    with pytest.raises(BufferError, match=re.escape(
            f"ML_EM_cy() argument '{argument}' was resized or moved while the call was using it")):
        dc.ML_EM_cy(**args, iterations=3)


# ------------------------------------- memory that no check can find again

class Interface:
    """Describes an array's memory by __array_interface__ alone: np.asarray
    of it is an ndarray whose base exports nothing, so no check can tell
    whether that memory was freed."""

    def __init__(self, a):
        self.a = a
        self.__array_interface__ = a.__array_interface__


# ndarrays over memory their base object does not export: a reallocation of
# the array behind them leaves each describing freed memory.
UNASKABLE = {
    "__array_interface__": lambda a: np.asarray(Interface(a)),
    "from_dlpack (a capsule)": np.from_dlpack,
}


def two_bins():
    """The reported case: two bins, two channels; 30 passes give [42.5, 17.5] (to 1e-2)."""
    return dict(y=np.array([40.0, 20.0]), offsets=np.array([0, 2, 4]), indices=np.array([0, 1, 0, 1], np.int32),
                values=np.array([0.9, 0.1, 0.1, 0.9]), sensitivity=np.ones(2))


@pytest.mark.parametrize("argument", ["y", "offsets", "indices", "values", "sensitivity"])
@pytest.mark.parametrize("wrapper", sorted(UNASKABLE))
def test_memory_freed_behind_an_argument_at_the_first_empty_like_is_not_read(argument, wrapper):
    # np.empty_like(y) for e runs y's __array_finalize__, which reallocates
    # the array behind `argument`: the call computes with the arrays as they
    # were when it took them (read through the freed memory, the estimate was
    # [0, 60], or [47.33, 12.67] in the report, and ASan a use-after-free).
    args = two_bins()
    want = dc.ML_EM_cy(**two_bins(), iterations=30)
    np.testing.assert_allclose(want, [42.5, 17.5], atol=1e-2)
    base = behind(args, argument, wrapper)
    args["y"] = args["y"].view(Finalizing)
    Finalizing.victim = base
    try:
        got = dc.ML_EM_cy(**args, iterations=30)
    finally:
        Finalizing.victim = None
    assert base.size == 1 << 16, "the finalizer did not run"
    assert got.tobytes() == want.tobytes()


def behind(args, argument, wrapper):
    """Puts args[argument] at the start of a larger array, seen through `wrapper`; returns that array.

    Larger (32 kB), so that the small arrays the call makes after it is
    freed are not given its memory: a made array over an argument's memory
    is refused, and the case would not show what the passes read."""
    given = args[argument]
    base = np.zeros(4096, given.dtype)
    base[:given.size] = given
    args[argument] = UNASKABLE[wrapper](base)[:given.size]
    return base


@pytest.mark.parametrize("argument", ["x", "y", "sensitivity"])
@pytest.mark.parametrize("wrapper", sorted(UNASKABLE))
def test_memory_freed_behind_an_argument_of_richardson_lucy_is_not_read(argument, wrapper):
    # np.empty_like(y) for the widths runs y's __array_finalize__; x is read
    # for the widths and the response after it, y and sensitivity by ML-EM.
    def inputs():
        return dict(x=np.linspace(1.0, 8.0, 8), y=np.arange(8.0) + 1.0, k=0.05, sensitivity=np.ones(8))

    want = dc.richardson_lucy_cy(**inputs(), iterations=5)
    args = inputs()
    base = behind(args, argument, wrapper)
    if not args[argument].flags.writeable and argument == "x":
        pytest.skip("NumPy 1.x imports DLPack memory read-only, and the passes write x")
    args["y"] = args["y"].view(Finalizing)
    Finalizing.victim = base
    try:
        got = dc.richardson_lucy_cy(**args, iterations=5)
    finally:
        Finalizing.victim = None
    assert base.size == 1 << 16, "the finalizer did not run"
    assert got.tobytes() == want.tobytes()


class Freeing:
    """A number whose __float__ reallocates the array behind an earlier argument."""

    victim = None

    def __init__(self, value):
        self.value = value

    def __float__(self):
        resize(Freeing.victim)
        return self.value


def gaussian_freeing_at(argument, moment, monkeypatch):
    """build_gaussian_response with `argument` over unaskable memory, reallocated by the
    nsigma conversion or by np.empty in the body."""
    from support.hostile import rebind_np

    args = {"axis": np.linspace(0.0, 3.0, 6), "sigma": np.full(6, 0.7)}
    base = behind(args, argument, "__array_interface__")
    nsigma = 2.0
    if moment == "nsigma's __float__":
        Freeing.victim, nsigma = base, Freeing(2.0)
    else:
        def empty(*a, **k):
            resize(base)
            return np.empty(*a, **k)
        rebind_np(monkeypatch, empty=empty)
    return lambda: dc.build_gaussian_response(args["axis"], args["sigma"], nsigma), base


def process_response_freeing(argument, monkeypatch):
    """process_response_cy with `argument` over unaskable memory, reallocated by np.interp."""
    from support.hostile import rebind_np
    from support.surface_support import process_response_args

    names = ("matrix", "ref_indicies", "ref_energy_axis", "requested_indices", "measured_energy_axis")
    args = dict(zip(names, process_response_args()))
    base = behind(args, argument, "__array_interface__")

    def interp(*a, **k):
        resize(base)
        return np.interp(*a, **k)
    rebind_np(monkeypatch, interp=interp)
    return lambda: dc.process_response_cy(**args), base


@pytest.mark.parametrize("case", [("build_gaussian_response", "axis", "nsigma's __float__"),
                                  ("build_gaussian_response", "sigma", "nsigma's __float__"),
                                  ("build_gaussian_response", "axis", "np.empty"),
                                  ("build_gaussian_response", "sigma", "np.empty"),
                                  ("process_response_cy", "ref_indicies", "np.interp"),
                                  ("process_response_cy", "requested_indices", "np.interp")],
                         ids=lambda c: "-".join(c))
def test_memory_freed_behind_an_argument_of_the_response_builders_is_not_read(case, monkeypatch):
    # Python code the call runs after it took an argument (a later
    # argument's conversion, np in the body) reallocates the array behind
    # it: the call computes with the argument as it was when it took it.
    from support.surface_support import process_response_args

    function, argument, moment = case
    if function == "build_gaussian_response":
        want = dc.build_gaussian_response(np.linspace(0.0, 3.0, 6), np.full(6, 0.7), 2.0)
        run, base = gaussian_freeing_at(argument, moment, monkeypatch)
    else:
        want = dc.process_response_cy(*process_response_args())
        run, base = process_response_freeing(argument, monkeypatch)
    try:
        got = run()
    finally:
        Freeing.victim = None
    assert base.size == 1 << 16, "the Python code did not run"
    assert all(a.dtype == b.dtype and a.tobytes() == b.tobytes() for a, b in zip(got, want))


def test_memory_freed_behind_values_by_a_signal_handler_is_not_read():
    # The same between passes: a SIGALRM handler reallocates the array behind
    # `values` (320 kB: given back to the system, so a read of it faults).
    offsets, indices, base = bidiagonal(N)
    y, s, passes = HANDLER_CASE
    values = UNASKABLE["__array_interface__"](base)
    ran = []

    def handler(_, frame):
        if "ML_EM_cy" not in linecache.getline(frame.f_code.co_filename, frame.f_lineno):
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            return
        resize(base)
        ran.append(True)

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    try:
        got = dc.ML_EM_cy(y, offsets, indices, values, s, passes)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert got.tobytes() == handler_case_result(False).tobytes()
    if not ran:
        pytest.skip("the call ended before the handler could run")


@pytest.mark.parametrize("function", ["ones", "empty_like"])
def test_an_array_from_np_over_memory_no_check_can_find_is_refused(monkeypatch, function):
    # The call writes through it after more Python code has run.
    from support.hostile import NumpyStandIn

    made = getattr(np, function)
    monkeypatch.setattr(dc, "np", NumpyStandIn(**{function: lambda a: UNASKABLE["__array_interface__"](made(a))}))
    with pytest.raises(ValueError, match=re.escape(
            f"ML_EM_cy(): the array np.{function}() returned views memory that its base object does not export")):
        dc.ML_EM_cy(**two_bins(), iterations=3)


# ---------------------------------------------- exporters through which nothing moved

# np.frombuffer of an object with a Python __buffer__ has that object as its
# base: where the memory is, only Python code could say, so no check asks
# (a reallocation there is not seen); the array is taken as it is.
TAKEN_WRAPPERS = {**STALE_WRAPPERS, "frombuffer of a Python __buffer__": lambda a: np.frombuffer(Exporter(a))}


@pytest.mark.parametrize("wrapper", sorted(TAKEN_WRAPPERS))
def test_wrappers_are_taken_when_nothing_moved(wrapper):
    axis, sigma = np.linspace(0.0, 3.0, 6), np.full(6, 0.7)

    class Nsigma:  # Python code during the call, which moves nothing
        def __float__(self):
            return 2.0

    want = dc.build_gaussian_response(axis.copy(), sigma.copy(), 2.0)
    got = dc.build_gaussian_response(TAKEN_WRAPPERS[wrapper](axis), TAKEN_WRAPPERS[wrapper](sigma), Nsigma())
    assert all(a.dtype == b.dtype and a.tobytes() == b.tobytes() for a, b in zip(got, want))


class ExportingArray(np.ndarray):
    """An ndarray subclass whose buffer comes from a Python __buffer__."""

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray))

    def __release_buffer__(self, view):
        view.release()


def test_ndarrays_with_a_python_buffer_are_taken():
    plain = mlem_inputs()
    wrapped = {k: v.view(ExportingArray) for k, v in plain.items()}
    want = dc.ML_EM_cy(**plain, iterations=4)
    assert dc.ML_EM_cy(**wrapped, iterations=4).tobytes() == want.tobytes()
    x = np.linspace(1.0, 9.0, 9)
    y, s = np.linspace(2.0, 5.0, 9), np.ones(9)
    want = dc.richardson_lucy_cy(x, y, 0.1, s, 3)
    got = dc.richardson_lucy_cy(x.view(ExportingArray), y.view(ExportingArray), 0.1, s.view(ExportingArray), 3)
    assert got.tobytes() == want.tobytes()


# ------------------------------------- no memory for the copy of the structure

# Under an address-space limit that leaves no room for the copy of indices,
# the passes after the first poll read the caller's arrays and check them
# again after every poll: a handler's out-of-range channel is then refused,
# and a harmless handler changes no bit.
NO_ROOM = """
    import os, resource, signal, sys
    import numpy as np
    from tessik.utils.numerics.native import deconvolution as dc
    n, width = 1 << 12, 1 << 12  # rows stored in descending channel order: indexed
    offsets = np.arange(n + 1, dtype=np.int64) * width
    indices = (np.arange(n)[:, None] + np.arange(width)[::-1]).astype(np.int32).ravel()
    values = np.full(n * width, 1.0 / width)
    y, s = np.ones(n + width), np.ones(n)
    want = dc.ML_EM_cy(y, offsets, indices, values, s, 40) if {harmless} else None
    fired = []

    def handler(*_):
        fired.append(1)
        if len(fired) == 1:
            if not {harmless}:
                indices[5] = 1 << 30
        elif not {harmless}:
            raise RuntimeError("the structure was copied after all")

    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    signal.signal(signal.SIGALRM, handler)
    resource.setrlimit(resource.RLIMIT_AS, (size + indices.nbytes // 2, resource.RLIM_INFINITY))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 2.0)
    try:
        got = dc.ML_EM_cy(y, offsets, indices, values, s, 40 if {harmless} else 2**31 - 1)
    except ValueError as e:
        print("refused", e)
    else:
        print("same" if got.tobytes() == want.tobytes() else "differs")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory does not fit an address-space limit")
@pytest.mark.parametrize("harmless, expected", [
    (True, "same"),
    (False, "refused ML_EM_cy() row 0, position 5: channel 1073741824 is outside the 8192 channels of 'y'"),
])
def test_without_room_for_the_copy_the_structure_is_checked_again(harmless, expected):
    import subprocess
    import sys
    import textwrap
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(NO_ROOM.format(harmless=harmless))],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected
