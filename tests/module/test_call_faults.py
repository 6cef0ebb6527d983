"""A call that meets trouble in its body: memory running out, an input
resized under a held view by Python code run during the call, Ctrl-C.

Each must end the call with an exception that carries the routine's own
traceback entries, never touch freed memory and never leave a partial result.
"""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from support.hostile import rebind_np
from support.surface_support import FILE
from tessik.utils.numerics.native import deconvolution as dc

QUALIFIED = "tessik.utils.numerics.native.deconvolution"
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_python(code, timeout=60, **popen):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, **popen)


# ------------------------------------------------------------ out of memory

# Each call allocates two blocks of `block` bytes in its body, the second
# of them native scratch (or, for process_response_cy, one block NumPy
# cannot give); the address-space limit leaves room for one and a half.
# The entries are (function, line) outermost first: the binding's first line,
# then the body's line, then those of a chained routine.
OUT_OF_MEMORY = {
    "ML_EM_cy": ("""
        n = 1 << 25
        offsets = as_strided(np.zeros(1, np.int64), (n + 1,), (0,))
        call = lambda: dc.ML_EM_cy(np.ones(2), offsets, np.zeros(1, np.int32), np.ones(1), np.ones(1), 1)
        """, 1.5, [("ML_EM_cy", 160), ("ML_EM_cy", 196)]),
    "build_gaussian_response": ("""
        n = 1 << 25
        axis = as_strided(np.zeros(1), (n,), (0,))
        call = lambda: dc.build_gaussian_response(axis, axis)
        """, 1.5, [("build_gaussian_response", 337), ("build_gaussian_response", 352)]),
    "process_response_cy": ("""
        n = 1 << 13
        matrix = as_strided(np.zeros(1), (n, n), (0, 0))
        ref = as_strided(np.zeros(1), (n,), (0,))
        call = lambda: dc.process_response_cy(matrix, ref, ref, np.empty(0), ref)
        """, 1.5, [("process_response_cy", 232), ("process_response_cy", 262)]),
    # The width array, the offsets, then the row extents of the chained
    # response builder.
    "richardson_lucy_cy": ("""
        n = 1 << 25
        x = as_strided(np.zeros(1), (n,), (0,))
        call = lambda: dc.richardson_lucy_cy(x, x, 0.1, x)
        """, 2.5, [("richardson_lucy_cy", 384), ("richardson_lucy_cy", 398),
                   ("build_gaussian_response", 352)]),
}


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory does not fit an address-space limit")
@pytest.mark.parametrize("routine", sorted(OUT_OF_MEMORY))
def test_out_of_memory_leaves_the_body_entries(routine):
    setup, blocks, entries = OUT_OF_MEMORY[routine]
    code = f"""
        import resource, traceback
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        from tessik.utils.numerics.native import deconvolution as dc
        {textwrap.indent(textwrap.dedent(setup), ' ' * 8).strip()}
        block = 8 << 25
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + int({blocks} * block), resource.RLIM_INFINITY))
        try:
            call()
        except MemoryError as e:
            tb = e.__traceback__
            while tb:
                code = tb.tb_frame.f_code
                if code.co_filename == {FILE!r}:
                    print(code.co_name, tb.tb_lineno)
                tb = tb.tb_next
        else:
            print("no MemoryError")
        """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    found = [tuple(line.split()) for line in done.stdout.splitlines()]
    assert found == [(f"{QUALIFIED}.{name}", str(line)) for name, line in entries], done.stdout


# ----------------------------------------- inputs resized during the call

# ndarray.resize(..., refcheck=False) reallocates an array even while a view
# of it is held.  Every way Python code can run during a call gets a case:
# the module must notice and refuse before a kernel reads or writes the
# freed memory (the sanitizer run is where a miss would show as a
# heap-use-after-free), leaving the other arrays as they were.

def resize(a):
    a.resize(4096, refcheck=False)


class ResizingFloat:
    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        resize(self.victim)
        return 5.0


class ResizingRows(np.ndarray):
    """A matrix whose rows are taken through item access, which resizes."""

    victim = None

    def __getitem__(self, index):
        resize(ResizingRows.victim)
        return np.asarray(self)[index]


def mlem_args():
    return dict(y=np.ones(3), offsets=np.arange(4, dtype=np.int64), indices=np.arange(3, dtype=np.int32),
                values=np.ones(3), sensitivity=np.ones(3), iterations=2)


def resize_during_conversion(monkeypatch):
    axis, sigma = np.linspace(0.0, 3.0, 4).copy(), np.ones(4)
    return axis, (lambda: dc.build_gaussian_response(axis, sigma, ResizingFloat(axis))), [sigma], \
        "build_gaussian_response() argument 'axis'"


def resize_in_item_access(monkeypatch):
    requests = np.array([0.5, 1.5])
    ResizingRows.victim = requests
    matrix = np.ones((3, 4)).view(ResizingRows)
    ref, axis = np.array([0.0, 1.0, 2.0]), np.arange(4.0)
    return requests, (lambda: dc.process_response_cy(matrix, ref, axis, requests, axis)), [ref, axis], \
        "process_response_cy() argument 'requested_indices'"


def resize_in_np_ones(monkeypatch):
    args = mlem_args()
    rebind_np(monkeypatch, ones=lambda n: (resize(args["values"]), np.ones(n))[1])
    return args["values"], (lambda: dc.ML_EM_cy(**args)), [args["y"], args["sensitivity"]], \
        "ML_EM_cy() argument 'values'"


def resize_in_np_empty(monkeypatch):
    axis, sigma = np.linspace(0.0, 3.0, 4).copy(), np.ones(4)
    calls = []

    def empty(shape, dtype):
        calls.append(shape)
        if len(calls) == 2:  # after the row extents, before the entries
            resize(sigma)
        return np.empty(shape, dtype=dtype)

    rebind_np(monkeypatch, empty=empty)
    return sigma, (lambda: dc.build_gaussian_response(axis, sigma)), [axis], \
        "build_gaussian_response() argument 'sigma'"


def resize_in_np_empty_like(monkeypatch):
    x, y = np.linspace(1.0, 4.0, 4).copy(), np.ones(4)
    rebind_np(monkeypatch, empty_like=lambda a: (resize(x), np.empty(len(a)))[1])
    return x, (lambda: dc.richardson_lucy_cy(x, y, 0.1, np.ones(4), 2)), [y], \
        "richardson_lucy_cy() argument 'x'"


def resize_made_array(monkeypatch):
    # An array np made for the call is held like an argument.
    args = mlem_args()
    made = []

    def empty_like(a):
        if made:
            resize(made[0])
        made.append(np.empty(len(a)))
        return made[-1]

    rebind_np(monkeypatch, empty_like=empty_like)
    return made, (lambda: dc.ML_EM_cy(**args)), [args["y"], args["values"]], \
        "ML_EM_cy(): the array np.empty_like() returned"


@pytest.mark.parametrize("path", [resize_during_conversion, resize_in_item_access, resize_in_np_ones,
                                  resize_in_np_empty, resize_in_np_empty_like, resize_made_array])
def test_input_resized_during_the_call_is_refused(monkeypatch, path):
    victim, call, others, named = path(monkeypatch)
    before = [a.copy() for a in others]
    with pytest.raises(BufferError, match=re.escape(f"{named} was resized or moved while the call was using it")):
        call()
    for a, b in zip(others, before):
        assert a.tobytes() == b.tobytes()


def test_input_resized_by_a_signal_handler_is_refused():
    # A handler runs between blocks of passes; here it frees y.
    n = 2048
    y = np.ones(n)
    offsets = np.arange(n + 1, dtype=np.int64)
    indices, values = np.arange(n, dtype=np.int32), np.ones(n)
    previous = signal.signal(signal.SIGALRM, lambda *_: resize(y))
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(BufferError, match=re.escape("ML_EM_cy() argument 'y' was resized")):
            dc.ML_EM_cy(y, offsets, indices, values, np.ones(n), 2**31 - 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ------------------------------------------------------------------ Ctrl-C

# A call of 2^31 - 1 passes would run for hours; SIGINT 0.3 s into it must
# end it soon with KeyboardInterrupt and the routine's body entries.
LONG_CALLS = {
    "ML_EM_cy contiguous": "dc.ML_EM_cy(y, offsets, indices, values, s, 2**31 - 1)",
    "ML_EM_cy strided": "dc.ML_EM_cy(y, offsets, indices, np.repeat(values, 2)[::2], s, 2**31 - 1, True)",
    "richardson_lucy_cy": "dc.richardson_lucy_cy(np.linspace(1.0, 50.0, n), y, 1e-4, s, 2**31 - 1)",
}


@pytest.mark.serial
@pytest.mark.parametrize("call", sorted(LONG_CALLS))
def test_ctrl_c_ends_a_long_call(call):
    code = f"""
        import sys, time
        import numpy as np
        from tessik.utils.numerics.native import deconvolution as dc
        n = 20000
        y, s = np.ones(n), np.ones(n)
        offsets = np.arange(n + 1, dtype=np.int64) * 3
        indices = np.minimum(np.arange(3 * n) // 3 + np.tile([0, 1, 2], n), n - 1).astype(np.int32)
        values = np.full(3 * n, 1.0 / 3.0)
        print("ready", flush=True)
        try:
            {LONG_CALLS[call]}
        except KeyboardInterrupt as e:
            tb, entries = e.__traceback__, []
            while tb:
                if tb.tb_frame.f_code.co_filename == {FILE!r}:
                    entries.append(tb.tb_frame.f_code.co_name.rsplit(".", 1)[1] + ":" + str(tb.tb_lineno))
                tb = tb.tb_next
            print("interrupted", " ".join(entries), flush=True)
        """
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        child.kill()
    assert child.returncode == 0, err
    name = call.split()[0]
    body = {"ML_EM_cy": 196, "richardson_lucy_cy": 398}[name]
    expected = f"interrupted {name}:{ {'ML_EM_cy': 160, 'richardson_lucy_cy': 384}[name] } {name}:{body}"
    if name == "richardson_lucy_cy":
        expected += " ML_EM_cy:196"
    assert out.strip() == expected
    # Generous for a loaded machine: blocks last about 40 ms.
    assert took < 2.0, took
