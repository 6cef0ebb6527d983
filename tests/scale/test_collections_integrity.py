"""No survey output holds a chunk marked done with wrong contents: kills, full disks, second writers.

Every case runs on both backends.  The reference is an uninterrupted run of
the same command (and tessik.unfold on the same counts): what a damaged run
leaves and its resume must equal it bit for bit, and a run that fails says
so in one line, exit status 1.
"""

import errno
import os
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import tessik

dask = pytest.importorskip("dask")
h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr")

from tessik.cli import survey as survey_cli  # noqa: E402
from tessik.dask import survey as runner  # noqa: E402
from tessik.io import collections  # noqa: E402
from tessik.io.backends import HDF5Backend  # noqa: E402
from tessik.io.durable import Lock  # noqa: E402

K, M, ROWS = 40, 64, 5          # 8 chunks
ITERATIONS = 30
KINDS = ["hdf5", "zarr"]
# A hang guard only: each child run takes well under a second here.
PATIENCE = 120


@pytest.fixture(scope="module")
def response():
    return tessik.Response.gaussian(np.linspace(40.0, 2000.0, M), k=0.07 / np.sqrt(662.0))


def spectra(response, k, seed=3):
    rng = np.random.default_rng(seed)
    e = response.bin_energies
    strength = rng.uniform(100.0, 3000.0, size=(k, 1))
    truth = strength * np.exp(-0.5 * ((e - 662.0) / 25.0) ** 2) + 4.0
    dense = np.zeros((response.n_bins, response.n_channels))
    for j in range(response.n_bins):
        lo, hi = response.offsets[j], response.offsets[j + 1]
        dense[j, response.indices[lo:hi]] = response.values[lo:hi]
    return rng.poisson(truth @ dense).astype(np.int32)


def write_input(directory: Path, kind: str, counts, energies) -> str:
    directory.mkdir(parents=True, exist_ok=True)
    if kind == "hdf5":
        path = directory / "survey.h5"
        with h5py.File(path, "w") as f:
            f.create_dataset("flight/counts", data=counts, chunks=(ROWS, counts.shape[1]))
            f["flight/counts"].attrs["channel_energies"] = energies
        return f"{path}:/flight/counts"
    path = directory / "survey.zarr"
    arr = zarr.open_group(str(path), mode="w").create_array("counts", shape=counts.shape, dtype=counts.dtype,
                                                            chunks=(ROWS, counts.shape[1]))
    arr[:] = counts
    arr.attrs["channel_energies"] = list(map(float, energies))
    return f"{path}:/counts"


def output_name(directory: Path, kind: str) -> Path:
    return directory / ("out.h5" if kind == "hdf5" else "out.zarr")


def stored(output: Path, fields=("estimate", "passes", "stopped_by", "done")) -> dict:
    if output.suffix == ".h5":
        with h5py.File(output, "r") as f:
            return {field: f[f"flight/counts_{field}"][()] for field in fields}
    group = zarr.open_group(str(output), mode="r")
    return {field: group[f"counts_{field}"][()] for field in fields}


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def assert_same_output(output: Path, reference: Path):
    got, want = stored(output), stored(reference)
    assert want["done"].all()
    for field in want:
        assert same(got[field], want[field]), field


@pytest.fixture(scope="module")
def case(tmp_path_factory, response):
    """Per backend: the input, the response file, and the output of an uninterrupted run."""
    made = {}
    for kind in KINDS:
        where = tmp_path_factory.mktemp(f"input-{kind}")
        counts = spectra(response, K)
        source = write_input(where, kind, counts, response.channel_energies)
        response.save(where / "r.npz")
        reference = output_name(where / "reference", kind)
        summary = runner.unfold_collection(source, response, str(reference), chunk_rows=ROWS,
                                           iterations=ITERATIONS)
        assert summary.written == K // ROWS
        whole = tessik.unfold(counts.astype(np.float64), response, iterations=ITERATIONS)
        assert same(stored(reference)["estimate"], whole.estimate)
        made[kind] = dict(source=source, response=where / "r.npz", reference=reference, counts=counts)
    return made


def argv(case, output, *more, iterations=ITERATIONS):
    return [case["source"], "--response", str(case["response"]), "-o", str(output), "-n", str(iterations),
            "--chunk", str(ROWS), "--no-progress", *more]


def run_cli(capsys, args):
    capsys.readouterr()
    status = survey_cli.main(args)
    return status, capsys.readouterr().err


def assert_one_line_failure(status, err, *words):
    assert status == 1, err
    assert err.startswith("tessik-survey: error: ") and err.count("\n") == 1, err
    for w in words:
        assert w in err, err


# ------------------------------------------------------- a child held at a gate

# The child runs tessik-survey on one worker thread and stops at chunk GATE
# (before unfolding it, or after its data but before its marker), says
# "begun" and waits there until the file GO exists.
CHILD = textwrap.dedent("""
    import os, sys, time
    from tessik.cli import survey
    from tessik.dask import survey as runner
    from tessik.io.backends import HDF5Backend, ZarrBackend

    gate, where, go = int(os.environ["GATE"]), os.environ["GATE_AT"], os.environ.get("GO", "")

    def wait(chunk):
        if chunk == gate:
            print("begun", flush=True)
            while not (go and os.path.exists(go)):
                time.sleep(0.01)

    if where == "unfolding":
        real = runner.unfold_and_store

        def held(counts, setup, *, chunk, **kw):
            wait(chunk)
            return real(counts, setup, chunk=chunk, **kw)

        runner.unfold_and_store = held
    else:
        for backend in (HDF5Backend, ZarrBackend):
            def held(self, done, chunk, real=backend.mark):
                wait(chunk)
                return real(self, done, chunk)
            backend.mark = held
    sys.exit(survey.main(sys.argv[1:]))
""")


class Child:
    def __init__(self, args, gate, where, go=None):
        env = dict(os.environ, GATE=str(gate), GATE_AT=where, GO=str(go or ""), DASK_NUM_WORKERS="1",
                   OPENBLAS_NUM_THREADS="1")
        self.process = subprocess.Popen([sys.executable, "-c", CHILD, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)

    def wait_until_begun(self):
        line = self.process.stdout.readline()      # blocks until the child is at its gate (or dies)
        if line.strip() != "begun":
            _, err = self.process.communicate(timeout=PATIENCE)
            pytest.fail(f"the child never reached its gate: {line!r} {err}")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=PATIENCE)

    def finish(self):
        _, err = self.process.communicate(timeout=PATIENCE)
        return self.process.returncode, err


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("where", ["unfolding", "between its data and its marker"])
def test_killed_mid_run_then_resumed_equals_an_uninterrupted_run(tmp_path, capsys, case, kind, where):
    c = case[kind]
    output = output_name(tmp_path, kind)
    child = Child(argv(c, output), gate=3, where=where)
    child.wait_until_begun()
    child.kill()
    done = stored(output)["done"]
    before = int(done.sum())
    assert done[3] == 0 and before < 8
    for chunk in np.flatnonzero(done):      # what is marked is right already
        rows = slice(chunk * ROWS, (chunk + 1) * ROWS)
        assert same(stored(output)["estimate"][rows], stored(c["reference"])["estimate"][rows])
    # The kill released the run's lock: the same command resumes at once.
    status, err = run_cli(capsys, argv(c, output))
    assert status == 0 and f"({before} written before); {K - before * ROWS} spectra unfolded" in err, err
    assert_same_output(output, c["reference"])


def test_no_task_of_a_failed_run_opens_the_output_once_the_run_has_returned(tmp_path, monkeypatch, case, response):
    """A task on its way to write when another chunk's write failed goes on in a thread of the run's process.

    Once `unfold_collection` has raised, that task must not open the output:
    an HDF5 file open in this process without HDF5's lock (as the store opens
    it) makes the caller's own open of it, with the lock, fail ("file locking
    flag values don't match").  Chunk 1's task is held at its write until chunk
    0's write has failed and the run has returned.
    """
    c = case["hdf5"]
    output = tmp_path / "out.h5"
    holding, run_over, task_over = threading.Event(), threading.Event(), threading.Event()
    task = threading.local()
    opened_after_the_run = []

    real_task = runner.unfold_and_store

    def unfold_and_store(counts, setup, *, chunk, **kw):
        task.chunk = chunk
        try:
            return real_task(counts, setup, chunk=chunk, **kw)
        finally:
            task.chunk = None
            if chunk == 1:
                task_over.set()

    real_lock = collections.ResultStore._write_lock

    def write_lock(self, shared=False):
        if getattr(task, "chunk", None) == 1 and not holding.is_set():
            holding.set()                   # past the check before the lock: at the lock
            assert run_over.wait(PATIENCE)
        return real_lock(self, shared)

    real_put, real_open = HDF5Backend.put, HDF5Backend._open

    def put(self, values, region, chunk):
        if chunk == 0:
            assert holding.wait(PATIENCE)
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_put(self, values, region, chunk)

    def open_output(self, mode):
        if run_over.is_set():
            opened_after_the_run.append(mode)
        return real_open(self, mode)

    monkeypatch.setattr(runner, "unfold_and_store", unfold_and_store)
    monkeypatch.setattr(collections.ResultStore, "_write_lock", write_lock)
    monkeypatch.setattr(HDF5Backend, "put", put)
    monkeypatch.setattr(HDF5Backend, "_open", open_output)
    with dask.config.set(num_workers=2), pytest.raises(collections.WriteError, match="No space left on device"):
        runner.unfold_collection(c["source"], response, str(output), chunk_rows=K // 2, iterations=ITERATIONS,
                                 scheduler="threads")
    run_over.set()
    assert task_over.wait(PATIENCE)
    assert opened_after_the_run == []
    with h5py.File(output, "r") as f:       # with HDF5's lock, as a user opens it
        assert not f["flight/counts_done"][()].any()


# ---------------------------------------------------------------- a full disk

@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB tmpfs at tmp_path/disk, and a function that gives it more room."""
    disk = tmp_path / "disk"
    disk.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)],
                                 capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as exc:
        pytest.skip(f"a small filesystem is made by mounting a tmpfs, and mount cannot run here ({exc})")
    if mounted.returncode != 0:
        pytest.skip(f"a small filesystem is made by mounting a tmpfs, which this user may not do here "
                    f"({' '.join(mounted.stderr.split())})")

    def grow():
        subprocess.run(["mount", "-o", "remount,size=64m", str(disk)], check=True, timeout=60)

    try:
        yield disk, grow
    finally:
        subprocess.run(["umount", "-l", str(disk)], timeout=60)


@pytest.fixture(scope="module")
def big_case(tmp_path_factory, response):
    """Per backend, 2400 spectra whose results (2.5 MB, about 2 MB compressed by Zarr) exceed 1 MiB."""
    made = {}
    counts = spectra(response, 2400, seed=5)
    where = tmp_path_factory.mktemp("big")
    response.save(where / "r.npz")
    whole = tessik.unfold(counts.astype(np.float64), response, iterations=3, uncertainty="propagation",
                          covariance=False)
    for kind in KINDS:
        made[kind] = dict(source=write_input(where / kind, kind, counts, response.channel_energies),
                          response=where / "r.npz", whole=whole)
    return made


def run_process(args):
    # One task at a time, so that the disk fills after some chunks were marked (with many, their data
    # may fill it before any marker): what those chunks hold is checked.
    return subprocess.run([sys.executable, "-m", "tessik.cli.survey", *args], capture_output=True, text=True,
                          timeout=PATIENCE, env=dict(os.environ, OPENBLAS_NUM_THREADS="1", DASK_NUM_WORKERS="1"))


@pytest.mark.parametrize("kind", KINDS)
def test_a_full_disk_ends_the_run_with_one_line_and_a_rerun_with_room_completes(small_disk, big_case, kind):
    disk, grow = small_disk
    c = big_case[kind]
    output = output_name(disk, kind)
    args = [c["source"], "--response", str(c["response"]), "-o", str(output), "-n", "3", "--errors",
            "propagation", "--chunk", "100", "--no-progress"]
    first = run_process(args)
    assert first.returncode == 1, first.stderr
    err = first.stderr
    assert err.startswith("tessik-survey: error: ") and err.count("\n") == 1, err
    assert f"{output}" in err and "No space left on device" in err
    if kind == "hdf5":
        # Its datasets are allocated when made: the disk is found too small before any unfolding.
        assert "cannot create the results" in err and not output.exists()
        before = 0
    else:
        done = stored(output, ("estimate", "std", "done"))
        before = int(done["done"].sum())
        assert 0 < before < 24, err
        for chunk in np.flatnonzero(done["done"]):
            rows = slice(chunk * 100, (chunk + 1) * 100)
            assert same(done["estimate"][rows], c["whole"].estimate[rows])
            assert same(done["std"][rows], c["whole"].std[rows])
    grow()
    again = run_process(args)
    assert again.returncode == 0, again.stderr
    assert (f"({before} written before)" in again.stderr) == (before > 0), again.stderr
    final = stored(output, ("estimate", "std", "passes", "done"))
    assert final["done"].all()
    assert same(final["estimate"], c["whole"].estimate) and same(final["std"], c["whole"].std)


def _failing_setitem(monkeypatch, kind, fault):
    """The library's write of chunk 3's estimates fails with ENOSPC, or is lost without a word."""
    cls = h5py.Dataset if kind == "hdf5" else zarr.Array
    real = cls.__setitem__

    def setitem(self, key, value):
        name = self.name if kind == "hdf5" else self.path
        if str(name).endswith("counts_estimate") and isinstance(key, slice) and key.start == 3 * ROWS:
            if fault == "ENOSPC":
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return None
        return real(self, key, value)

    monkeypatch.setattr(cls, "__setitem__", setitem)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fault, words", [
    ("ENOSPC", "cannot write chunk 3 (spectra 15..19): No space left on device"),
    ("lost write", "chunk 3 (spectra 15..19): flight/counts_estimate read back differs"),
])
def test_a_failed_or_lost_write_is_never_marked_and_the_rerun_redoes_it(tmp_path, capsys, monkeypatch, case,
                                                                        kind, fault, words):
    c = case[kind]
    output = output_name(tmp_path, kind)
    monkeypatch.setenv("DASK_NUM_WORKERS", "1")
    with monkeypatch.context() as patched:
        _failing_setitem(patched, kind, fault)
        status, err = run_cli(capsys, argv(c, output))
    words = words if kind == "hdf5" else words.replace("flight/counts_estimate", "counts_estimate")
    assert_one_line_failure(status, err, str(output), words)
    done = stored(output)["done"]
    assert done[3] == 0
    status, err = run_cli(capsys, argv(c, output))
    before = int(done.sum())
    assert status == 0 and f"{K - before * ROWS} spectra unfolded" in err, err
    assert_same_output(output, c["reference"])


# ------------------------------------------------------------- two writers

@pytest.mark.parametrize("kind", KINDS)
def test_a_second_run_is_refused_while_the_first_holds_the_output(tmp_path, capsys, case, kind):
    c = case[kind]
    output = output_name(tmp_path, kind)
    go = tmp_path / "go"
    first = Child(argv(c, output), gate=3, where="unfolding", go=go)
    try:
        first.wait_until_begun()
        alias = tmp_path / "alias"
        alias.symlink_to(output)                # another name of the same output: the same lock
        for second in (argv(c, output, "--overwrite", iterations=7), argv(c, output), argv(c, alias)):
            status, err = run_cli(capsys, second)
            assert_one_line_failure(status, err, f": another run is writing it (pid {first.process.pid} ",
                                    "wait for it, or choose another output")
        assert stored(output)["done"][3] == 0
    finally:
        go.touch()
    status, err = first.finish()
    assert status == 0, err
    assert_same_output(output, c["reference"])      # all of the first run's, none of the second's
    # Once the first has ended, the overwrite goes ahead and the output is all the second's.
    status, err = run_cli(capsys, argv(c, output, "--overwrite", iterations=7))
    assert status == 0, err
    redone = tessik.unfold(c["counts"].astype(np.float64), tessik.Response.load(c["response"]), iterations=7)
    assert same(stored(output)["estimate"], redone.estimate)


@pytest.mark.parametrize("kind", KINDS)
def test_a_task_of_a_run_that_was_taken_over_cannot_write(tmp_path, case, response, kind):
    """A task still running for a run whose process died (a cancelled future on a cluster) meets the new run's id."""
    c = case[kind]
    source = collections.open_collection(c["source"])
    fields = {"estimate": (np.float64, (response.n_bins,)), "passes": (np.int64, ()), "stopped_by": (np.int8, ())}
    output = str(output_name(tmp_path, kind))
    old, _ = collections.ResultStore.prepare(output, source.location, K, ROWS, fields, '{"a": 1}')
    task = pickle.loads(pickle.dumps(old))      # the store as a task on a worker holds it
    old.release()                               # the run ended (failed, interrupted, killed)
    parts = {"estimate": np.ones((ROWS, response.n_bins)), "passes": np.ones(ROWS, np.int64),
             "stopped_by": np.array(["iterations"] * ROWS)}
    for store in (old, task):
        with pytest.raises(collections.WriteError, match=r"chunk 2 \(spectra 10\.\.14\) not written: "
                                                         r"(its|this) run has ended"):
            store.write(2, 2 * ROWS, parts)
    new, done = collections.ResultStore.prepare(output, source.location, K, ROWS, fields, '{"a": 2}',
                                                overwrite=True)
    with new:
        with pytest.raises(collections.WriteError, match=r"chunk 2 \(spectra 10\.\.14\) not written: another run "
                                                         r"\(run [0-9a-f]{12}\) took the output over"):
            task.write(2, 2 * ROWS, parts)
        assert not new.done().any()
        assert np.isnan(new.read("estimate")).all()
        new.write(2, 2 * ROWS, parts)
        assert new.done().tolist() == [0, 0, 1] + [0] * 5


@pytest.mark.parametrize("kind", KINDS)
def test_two_runs_started_together_on_a_new_output(tmp_path, case, kind):
    """One creates and writes; the other is refused in one line or resumes after it: never HDF5's errno 11."""
    c = case[kind]
    output = output_name(tmp_path, kind)
    args = [sys.executable, "-m", "tessik.cli.survey", *argv(c, output)]
    runs = [subprocess.Popen(args, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [(run.wait(timeout=PATIENCE), run.stderr.read()) for run in runs]
    for status, err in results:
        assert status == 0 or "another run is writing it" in err, err
        assert "Errno" not in err and err.count("\n") == 1, err
    assert any(status == 0 for status, _ in results)
    assert_same_output(output, c["reference"])


def _half_made(output: Path, kind: str) -> None:
    """An output as its run's create leaves it for a moment: an HDF5 file without its superblock yet, a
    Zarr store whose zarr.json is still being written under a temporary name (as zarr's local store writes)."""
    if kind == "hdf5":
        output.write_bytes(b"")
    else:
        output.mkdir()
        (output / "zarr.0123456789abcdef.partial").write_bytes(b'{"zarr_format": 3, "node_')


@pytest.mark.parametrize("kind", KINDS)
def test_a_run_started_with_another_meets_its_lock_not_its_half_made_output(tmp_path, capsys, case, kind):
    """The other run holds the run lock and is making the output.

    What is at the output is looked at only under the run lock: judged before
    it, the half-made output would be refused as not an HDF5 file or not a
    Zarr store, instead of as another run's.
    """
    output = output_name(tmp_path, kind)
    other = Lock(str(output), Lock.RUN)
    assert other.acquire(wait=False)
    try:
        _half_made(output, kind)
        status, err = run_cli(capsys, argv(case[kind], output))
        assert_one_line_failure(status, err, f"{output}: another run is writing it")
    finally:
        other.release()
    if output.is_dir():
        shutil.rmtree(output)
    else:
        output.unlink()
    status, err = run_cli(capsys, argv(case[kind], output))
    assert status == 0, err
    assert_same_output(output, case[kind]["reference"])


# ---------------------------------------------------- outputs that are not one

def _dangling_into_a_directory(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere" / "store.zarr", tmp_path / "link.zarr")
    return tmp_path / "link.zarr"


def _made(path: Path, *, directory=False, text=None, link_to=None) -> Path:
    if directory:
        path.mkdir()
    if text is not None:
        path.write_text(text)
    if link_to is not None:
        os.symlink(link_to, path)
    return path


@pytest.mark.parametrize("make, words", [
    (lambda t: _made(t / "adir.h5", directory=True),
     "adir.h5: a directory, but the name says an HDF5 file (.h5): expected an HDF5 file or a new name"),
    (lambda t: _made(t / "link.zarr", link_to=t / "nowhere" / "x.zarr"),
     "cannot write {t}/link.zarr: no such directory {t}/nowhere"),
    (lambda t: _made(t / "notes", directory=True) and _made(t / "notes" / "a.txt", text="x").parent,
     "notes: a directory that is not a Zarr store (it holds no zarr.json)"),
    (lambda t: _made(t / "text.h5", text="not hdf5"),
     "text.h5: exists and is not an HDF5 file (no HDF5 signature)"),
])
def test_an_output_that_is_not_what_its_name_says_is_refused_in_one_line(tmp_path, capsys, case, make, words):
    output = make(tmp_path)
    for extra in ((), ("--overwrite",)):
        status, err = run_cli(capsys, argv(case["zarr"], output, *extra))
        assert_one_line_failure(status, err, words.format(t=tmp_path))


def test_a_dangling_link_into_a_directory_is_followed_and_stays_a_link(tmp_path, capsys, case):
    link = _dangling_into_a_directory(tmp_path)
    status, err = run_cli(capsys, argv(case["zarr"], link))
    assert status == 0, err
    assert link.is_symlink() and (tmp_path / "elsewhere" / "store.zarr" / "zarr.json").exists()
    assert_same_output(tmp_path / "elsewhere" / "store.zarr", case["zarr"]["reference"])


def test_a_damaged_hdf5_output_is_named_and_written_anew_only_when_asked(tmp_path, capsys, case):
    output = tmp_path / "out.h5"
    status, err = run_cli(capsys, argv(case["hdf5"], output))
    assert status == 0, err
    output.write_bytes(output.read_bytes()[:4096])      # an HDF5 signature, the rest cut off
    status, err = run_cli(capsys, argv(case["hdf5"], output))
    assert_one_line_failure(status, err, f"{output}: an HDF5 file that cannot be opened (",
                            "give --overwrite to write it anew")
    status, err = run_cli(capsys, argv(case["hdf5"], output, "--overwrite"))
    assert status == 0, err
    assert_same_output(output, case["hdf5"]["reference"])


# ------------------------------------------------ a lock file that is no lock

def _planted_link(lock, victim):
    victim.write_text("the user's data\n")
    os.symlink(victim, lock)


def _planted_dangling_link(lock, victim):
    os.symlink(victim, lock)


def _planted_file(lock, victim):
    lock.write_text("the user's data\n")


def _planted_hard_link(lock, victim):
    victim.write_text("pid 1 on host, run 0\n")       # even a lock's text under two names is not written
    os.link(victim, lock)


def _planted_fifo(lock, victim):
    os.mkfifo(lock)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("plant, what", [
    (_planted_link, "a symbolic link (to {victim})"),
    (_planted_dangling_link, "a symbolic link (to {victim})"),
    (_planted_file, "a file of 16 bytes that holds other data"),
    (_planted_hard_link, "a file of 2 names (a hard link)"),
    (_planted_fifo, "a FIFO"),
])
def test_a_lock_path_that_is_no_lock_file_is_refused_and_left_as_it_was(tmp_path, capsys, case, kind, plant, what):
    # Outside a sticky directory (such as /tmp itself), where the kernel's protected_symlinks does not
    # stop a link from being followed: the refusal is tessik's own.
    assert not tmp_path.stat().st_mode & 0o1000
    output = output_name(tmp_path, kind)
    lock = tmp_path / f".{output.name}.tessik-lock"
    victim = tmp_path / "victim.txt"
    plant(lock, victim)
    before = {p.name: (p.is_symlink(), p.read_bytes() if p.is_file() else None) for p in (lock, victim)
              if p.is_symlink() or p.exists()}
    for extra in ((), ("--overwrite",)):
        status, err = run_cli(capsys, argv(case[kind], output, *extra))
        assert_one_line_failure(status, err, f"{lock}: the lock file of this output is {what.format(victim=victim)}",
                                "remove it (after checking what it is), or choose another output")
    after = {p.name: (p.is_symlink(), p.read_bytes() if p.is_file() else None) for p in (lock, victim)
             if p.is_symlink() or p.exists()}
    assert after == before
    assert not output.exists()
    # Once the planted file is gone, the run goes ahead and makes its own lock file.
    lock.unlink()
    status, err = run_cli(capsys, argv(case[kind], output))
    assert status == 0, err
    assert lock.read_text().startswith(f"pid {os.getpid()} on ")
    assert_same_output(output, case[kind]["reference"])
