"""Allocation failures in the engine reach Python as MemoryError naming what they were for.

NumPy's MemoryError for an array the engine makes (its message, the size
asked for, is kept), a C++ allocation failure, and a worker thread that
cannot start (std::system_error EAGAIN: its stack is memory too) each end
the call with one MemoryError, and the next call works."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tessik import _engine as engine
from tessik.utils.numerics.native import deconvolution as dc

SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))
pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocators end the process on such a request, "
                                                  "and reserve more address space than any limit here")


def gaussian(n):
    axis = np.arange(n) + 0.5
    return dc.build_gaussian_response(axis, np.full(n, 2.0))


# 2**45 passes of history are 512 TiB, beyond the address space of any process.
@pytest.mark.parametrize("counts, extra, said", [
    (np.ones(40), {}, "the history, 1 x 35184372088832 passes of float64 (536870912 MiB); history=False keeps none"),
    (np.ones((3, 40)), {"discrepancy_target": 1.0},
     "the history, 3 x 35184372088832 passes of float64 (2415919104 MiB); history=False keeps none"),
])
def test_a_history_beyond_any_machine_names_the_history(counts, extra, said):
    response = gaussian(40)
    with pytest.raises(MemoryError, match=re.escape(f"mlem() could not allocate {said} (Unable to allocate")) as caught:
        engine.mlem(counts, *response, sensitivity=np.ones(40), iterations=2**45, history=True, **extra)
    assert isinstance(caught.value.__cause__, MemoryError)
    assert engine.mlem(counts, *response, sensitivity=np.ones(40), iterations=3, history=True).deviance.shape[-1] == 3


def test_worker_threads_that_cannot_start_are_a_memory_error():
    # The address space is limited to what the process holds, plus a little:
    # the call's own small allocations fit, the stacks of its threads do not.
    script = textwrap.dedent("""
        import resource
        import numpy as np
        from tessik import _engine as engine
        from tessik.utils.numerics.native import deconvolution as dc

        n = 400
        response = dc.build_gaussian_response(np.arange(n) + 0.5, np.full(n, 2.0))
        y = np.ones((64, n))
        engine.mlem(y, *response, sensitivity=np.ones(n), iterations=2, threads=1)
        with open("/proc/self/statm") as f:
            held = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (held + (4 << 20), hard))
        try:
            engine.mlem(y, *response, sensitivity=np.ones(n), iterations=2, threads=8)
        except MemoryError as exc:
            print("MemoryError:", exc)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(engine.mlem(y, *response, sensitivity=np.ones(n), iterations=2, threads=8).estimate.shape)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("MemoryError: mlem() could not start its worker threads (Resource temporarily "
                           "unavailable): the process is out of memory or of threads; threads=1 runs on the "
                           "calling thread alone\n(64, 400)\n"), done.stdout
