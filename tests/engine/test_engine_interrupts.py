"""Stopping the engine: Ctrl-C between passes (raw calls and unfold's
propagation), a Job cancelled from another thread, and the Job's progress.

Each interrupt test runs a child whose work is far longer than any test may
wait, waits until the child says the work has begun and its processor time
grows, then sends SIGINT: the test can neither fail on a fast machine (the
work cannot end first) nor on a slow one (limits are hang guards only)."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from tessik import _engine as engine
from tessik.utils.numerics.native import deconvolution as dc

HANG_GUARD = 120.0  # seconds; the stop itself is expected within about 0.1 s

CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    from tessik import _engine as engine
    import tessik
    from tessik.utils.numerics.native import deconvolution as dc

    kind = sys.argv[1]
    n = int(sys.argv[2])
    axis = (np.arange(n) + 0.5) * (3000.0 / n)
    response = dc.build_gaussian_response(axis, np.full(n, 6.0 * 3000.0 / n))
    y = np.random.default_rng(1).poisson(50.0, (64 if kind == "mlem-lanes" else 1, n)).astype(np.float64)
    s = np.ones(n)
    print("begun", flush=True)
    try:
        if kind == "mlem-uneven":
            # Two spectra on two threads: the empty one stops after a pass
            # (its deviance is 0), the other never; whichever thread took
            # the first, the call must still hear the signal.
            y = np.vstack([np.zeros(n), y[0]])
            engine.mlem(y, *response, sensitivity=s, iterations=10**12, deviance_target=1e-300, threads=2)
        elif kind.startswith("mlem"):
            engine.mlem(y, *response, sensitivity=s, iterations=10**12, threads=4)
        elif kind == "jacobian":
            engine.mlem_jacobian(y[0], *response, sensitivity=s, passes=3000, threads=4)
        elif kind == "std":
            engine.mlem_std(y[0], *response, sensitivity=s, passes=3000, threads=4)
        elif kind == "unfold":
            r = tessik.Response(*response, axis, axis)
            tessik.unfold(y[0], r, iterations=3000, uncertainty="propagation", threads=4)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        time.sleep(1.0)
        before = time.process_time()
        time.sleep(1.0)
        print(f"cpu {time.process_time() - before:.3f}", flush=True)
""")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("kind, n", [
    ("mlem-lanes", 256),   # 64 spectra in lanes
    ("mlem-split", 16384),  # one spectrum over the threads
    ("mlem-few", 256),     # one spectrum on one thread
    ("mlem-uneven", 256),  # the calling thread out of work first, or not
    ("jacobian", 1024),
    ("std", 1024),
    ("unfold", 1024),      # the Jacobian on unfold's worker thread
])
def test_ctrl_c_frees_the_processors(kind, n, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), kind, str(n)], stdout=subprocess.PIPE, text=True,
                             cwd=os.path.dirname(__file__))
    try:
        assert child.stdout.readline().strip() == "begun"
        start = cpu_seconds(child.pid)
        deadline = time.monotonic() + HANG_GUARD
        while cpu_seconds(child.pid) - start < 0.3:  # the engine is computing
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=HANG_GUARD)
    finally:
        child.kill()
        child.wait()
    lines = out.split()
    assert lines[:1] == ["interrupted"], out
    # From one second after KeyboardInterrupt on, the process computes nothing.
    assert float(lines[2]) < 0.05, out


def test_a_job_cancelled_from_another_thread():
    n = 512
    axis = (np.arange(n) + 0.5) * (3000.0 / n)
    response = dc.build_gaussian_response(axis, np.full(n, 18.0))
    y = np.random.default_rng(2).poisson(50.0, n).astype(np.float64)
    job = engine.Job()
    assert (job.done, job.total, job.cancelled) == (0, 0, False)
    outcome = []

    def work():
        try:
            engine.mlem_std(y, *response, sensitivity=np.ones(n), passes=100000, threads=2, job=job)
            outcome.append("finished")
        except RuntimeError as e:
            outcome.append(str(e))

    worker = threading.Thread(target=work)
    worker.start()
    deadline = time.monotonic() + HANG_GUARD
    while job.done < 10:  # the work has begun and moves
        assert worker.is_alive() and time.monotonic() < deadline
        time.sleep(0.005)
    assert job.total == 100000 + 100000 * (n // 16)
    job.cancel()
    worker.join(HANG_GUARD)
    assert not worker.is_alive()
    assert outcome == ["mlem_std() was cancelled through its job"]
    assert job.cancelled and job.done < job.total


def test_a_job_counts_every_unit_of_a_finished_call():
    n = 40
    axis = (np.arange(n) + 0.5) * 10.0
    response = dc.build_gaussian_response(axis, np.full(n, 12.0))
    y = np.random.default_rng(3).poisson(50.0, n).astype(np.float64)
    for function in (engine.mlem_jacobian, engine.mlem_std):
        job = engine.Job()
        function(y, *response, sensitivity=np.ones(n), passes=7, threads=3, job=job)
        assert job.done == job.total == 7 + 7 * 3  # passes, then passes x 3 blocks of 16 channels


def test_job_must_be_a_job():
    response = dc.build_gaussian_response(np.arange(4.0), np.ones(4))
    with pytest.raises(TypeError, match=r"mlem_std\(\) argument 'job' must be a tessik._engine.Job or None, got int"):
        engine.mlem_std(np.ones(4), *response, sensitivity=np.ones(4), passes=2, job=3)
