"""tessik.dask: every spectrum as tessik.unfold gives it, whatever the chunking and the scheduler.

The reference is always tessik.unfold on the same counts in one call; the
Dask results must equal it bit for bit whatever the chunking, the scheduler,
the number of worker processes or a worker killed in the middle.  Damaged
chunks must end the run with the spectra named.
"""

import os
import signal
import time
import warnings

import numpy as np
import pytest

import tessik
from tessik.extras import install_hint

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr")

from support.dask_problem import DEVIANCE, K, M, _backgrounds, _write_collection, assert_same_as, same  # noqa: E402

# isort: split
from support.dask_problem import counts, response  # noqa: E402,F401 (fixtures)
from tessik import dask as tdask  # noqa: E402

OPTIONS = {
    "deviance": DEVIANCE,
    "passes-smoothing": {"iterations": 30, "smoothing": 0.1},
    "both-rules": {"stop": tessik.stop.tolerance(1e-3) | tessik.stop.deviance(0.5), "iterations": 200},
    "propagation": {"iterations": 12, "uncertainty": "propagation"},
    "propagation-observed": {"iterations": 12, "uncertainty": "propagation", "variance": "observed"},
    # Each spectrum's splits are keyed by its place in the collection, not by its row in a chunk.
    "holdout": {"stop": tessik.stop.holdout(seed=3), "iterations": 60},
}


@pytest.mark.parametrize("chunks", [(1, -1), (7, -1), (K, -1), (9, 40)], ids=["1", "7", "all", "channels-split"])
@pytest.mark.parametrize("name", list(OPTIONS))
def test_threads_equal_unfold_whatever_the_chunking(counts, response, chunks, name):
    options = OPTIONS[name]
    reference = tessik.unfold(counts.astype(np.float64), response, **options)
    lazy = tdask.unfold(da.from_array(counts, chunks=chunks), response, **options)
    assert lazy.estimate.chunks[0] == da.from_array(counts, chunks=chunks).chunks[0]
    assert_same_as(tdask.compute(lazy, scheduler="threads"), reference)


def test_start_per_spectrum_follows_the_chunks(counts, response):
    """A start (k, n) is split with the counts, whatever its own chunks."""
    y = counts.astype(np.float64)
    start = tessik.unfold(y, response, iterations=5).estimate
    reference = tessik.unfold(y, response, iterations=7, start=start)
    lazy = tdask.unfold(da.from_array(counts, chunks=(6, -1)), response, iterations=7,
                        start=da.from_array(start, chunks=(17, 50)))
    assert_same_as(tdask.compute(lazy), reference)

BACKGROUNDS = {
    "numpy (m,)": lambda: _backgrounds()[0],
    "numpy (k, m)": lambda: _backgrounds()[1],
    "dask (m,) in two chunks": lambda: da.from_array(_backgrounds()[0], chunks=50),
    "dask (k, m), chunks not the counts'": lambda: da.from_array(_backgrounds()[1], chunks=(17, 40)),
    "integer counts (k, m)": lambda: np.rint(_backgrounds()[1]).astype(np.int32),
}


@pytest.mark.parametrize("options", [DEVIANCE, {"iterations": 12, "uncertainty": "propagation"},
                                     {"iterations": 15, "uncertainty": "bootstrap", "replicas": 4, "seed": 3}],
                         ids=["deviance", "propagation", "bootstrap"])
@pytest.mark.parametrize("kind", list(BACKGROUNDS))
def test_a_background_follows_the_chunks_and_gives_unfolds_bits(counts, response, kind, options):
    """Each spectrum with its own background row (or the one for all) equals tessik.unfold's."""
    background = BACKGROUNDS[kind]()
    given = background.compute() if isinstance(background, da.Array) else background
    # Counts that hold the background they are unfolded with, as measured ones do.
    counts = counts + np.random.default_rng(5).poisson(np.broadcast_to(given, counts.shape)).astype(counts.dtype)
    lazy = tdask.unfold(da.from_array(counts, chunks=(6, -1)), response, background=background, **options)
    result = tdask.compute(lazy)
    if options.get("uncertainty") == "bootstrap":
        # Per spectrum, as the replicas are drawn: spectrum i's seed and background row.
        for i in (0, 7, K - 1):
            row = given if given.ndim == 1 else given[i]
            one = tessik.unfold(counts[i].astype(np.float64), response, background=row,
                                **{**options, "seed": tdask.spectrum_seed(3, i)})
            assert same(result.estimate[i], one.estimate) and same(result.std[i], one.std)
            assert same(result.refolded[i], one.refolded)
        return
    reference = tessik.unfold(counts.astype(np.float64), response, background=given, **options)
    assert_same_as(result, reference)
    plain = tdask.compute(tdask.unfold(da.from_array(counts, chunks=(6, -1)), response, **options))
    assert not same(plain.estimate, result.estimate)       # the background reached the tasks


def test_bootstrap_replicas_follow_the_spectrum_not_the_chunk(counts, response):
    options = {"iterations": 20, "uncertainty": "bootstrap", "replicas": 8, "seed": 7}
    results = [tdask.compute(tdask.unfold(da.from_array(counts, chunks=(c, -1)), response, **options))
               for c in (4, K)]
    assert same(results[0].std, results[1].std) and same(results[0].covariance, results[1].covariance)
    for i in (0, 5, K - 1):
        one = tessik.unfold(counts[i].astype(np.float64), response, iterations=20, uncertainty="bootstrap",
                            replicas=8, seed=tdask.spectrum_seed(7, i))
        assert same(results[0].std[i], one.std) and same(results[0].estimate[i], one.estimate)


def test_long_option_arrays_that_differ_in_the_middle_are_two_setups():
    """Two sensitivities of 1200 bins whose reprs are the same ("[1., 1., 1., ..., 1., 1., 1.]"), in one compute."""
    wide = tessik.Response.gaussian(np.linspace(30.0, 2000.0, 1200), k=0.07 / np.sqrt(662.0))
    counts = np.random.default_rng(8).poisson(20.0, size=(3, 1200))
    first = np.ones(wide.n_bins)
    second = first.copy()
    second[600] = 2.0
    assert repr(first) == repr(second)
    lazy = [tdask.unfold(da.from_array(counts, chunks=(2, -1)), wide, iterations=3, sensitivity=s)
            for s in (first, second)]
    results = dask.compute(lazy[0].estimate, lazy[1].estimate)
    for got, sensitivity in zip(results, (first, second)):
        assert same(got, tessik.unfold(counts.astype(np.float64), wide, iterations=3,
                                       sensitivity=sensitivity).estimate)


def test_the_response_is_one_task_and_each_chunk_runs_once(counts, response):
    from dask.callbacks import Callback

    lazy = tdask.unfold(da.from_array(counts, chunks=(4, -1)), response, **DEVIANCE)
    graph = dict(lazy.estimate.__dask_graph__())
    holders = [key for key in graph if "tessik-response" in str(key)]
    assert len(holders) == 1
    ran = []
    with Callback(posttask=lambda key, *rest: ran.append(key)):
        dask.compute(lazy.estimate, lazy.passes, lazy.std if lazy.std is not None else lazy.refolded)
    unfolded = [key for key in ran if str(key).startswith("('tessik-unfold-") or
                (isinstance(key, tuple) and str(key[0]).startswith("tessik-unfold-"))]
    assert len(unfolded) == lazy.estimate.numblocks[0] == 11


def _with_bad_spectrum(counts, kind):
    y = counts.astype(np.float64)
    if kind == "nan":
        y[13, 40] = np.nan
        y[14, 2] = np.nan
    elif kind == "inf":
        y[13, 0] = np.inf
    else:
        y[13, 7] = -1.0
    return y


@pytest.mark.parametrize("kind, words", [("nan", "spectra 13, 14 hold NaN or infinite counts"),
                                         ("inf", "spectra 13 hold NaN or infinite counts"),
                                         ("negative", "spectra 13 hold negative counts")])
def test_damaged_counts_name_the_spectra(counts, response, kind, words):
    lazy = tdask.unfold(da.from_array(_with_bad_spectrum(counts, kind), chunks=(5, -1)), response, **DEVIANCE)
    with pytest.raises(ValueError, match=words):
        lazy.estimate.compute()


def _lying_collection(counts, bad_rows=None, bad_channels=None):
    """A Dask array whose third chunk is not the shape the graph says, as a damaged file gives."""
    blocks = []
    for i, first in enumerate(range(0, K, 10)):
        block = counts[first:first + 10]
        declared = block.shape
        if i == 2:
            block = block[: bad_rows or None, : bad_channels or None]
        blocks.append(da.from_delayed(dask.delayed(block), shape=declared, dtype=counts.dtype))
    return da.concatenate(blocks)


def test_a_dask_background_with_bad_values_fails_naming_the_spectra(counts, response):
    background = np.ones((K, M))
    background[23, 5] = -1.0
    lazy = tdask.unfold(da.from_array(counts, chunks=(10, -1)), response, iterations=3,
                        background=da.from_array(background, chunks=(10, -1)))
    with pytest.raises(ValueError, match=r"spectra 20\.\.29: background\[3\]\[5\] is -1\.0: expected numbers >= 0"):
        lazy.estimate.compute()


@pytest.mark.parametrize("rows, channels, words", [(None, M - 1, r"spectra 20\.\.29 has shape \(10, 95\)"),
                                                   (7, None, r"spectra 20\.\.29 has shape \(7, 96\)")])
def test_a_chunk_of_the_wrong_length_is_refused(counts, response, rows, channels, words):
    lazy = tdask.unfold(_lying_collection(counts, rows, channels), response, **DEVIANCE)
    with pytest.raises(ValueError, match=words):
        lazy.estimate.compute()


@pytest.mark.parametrize("call, error, words", [
    (lambda c, r: tdask.unfold(c, r, passes=3), TypeError, "unexpected keyword argument 'passes'"),
    (lambda c, r: tdask.unfold(c, r, progress=True), ValueError, "distributed.progress"),
    (lambda c, r: tdask.unfold(c[:, :50], r), ValueError, "50 channels per spectrum, the response has 96"),
    (lambda c, r: tdask.unfold(c[0], r), ValueError, "2-D"),
    (lambda c, r: tdask.unfold(c.astype(complex), r), TypeError, "complex"),
    (lambda c, r: tdask.unfold(c, "r.npz"), TypeError, "tessik.Response"),
    # The options as tessik.unfold refuses them, in its words.
    (lambda c, r: tdask.unfold(c, r, options=tessik.UnfoldOptions(), iterations=5), TypeError,
     r"either as options= or as keywords, not both \(got options= and iterations=5\)"),
    (lambda c, r: tdask.unfold(c, r, options={"iterations": 5}), TypeError,
     "options: expected a tessik.UnfoldOptions, got dict"),
    (lambda c, r: tdask.unfold(c, r, start=np.ones((3, 96))), ValueError, r"start: expected shape \(41, 96\)"),
    # A background is checked by tessik.unfold's own check, NumPy or Dask alike.
    (lambda c, r: tdask.unfold(c, r, background=np.ones(95)), ValueError,
     r"background: expected 96 elements \(one per channel of the response\), got 95"),
    (lambda c, r: tdask.unfold(c, r, background=da.ones((40, 96))), ValueError,
     r"background: expected shape \(96,\) or \(41, 96\) for counts of shape \(41, 96\), got \(40, 96\)"),
    (lambda c, r: tdask.unfold(c, r, background=da.ones(97)), ValueError, "background: expected 96 elements"),
    (lambda c, r: tdask.unfold(c, r, background=da.ones((2, 41, 96))), ValueError,
     r"background: expected a 1-D or 2-D array, got shape \(2, 41, 96\)"),
    (lambda c, r: tdask.unfold(c, r, background=da.ones(96, dtype=bool)), TypeError, "background: .*dtype bool"),
    (lambda c, r: tdask.unfold(c, r, background=np.full(96, np.nan)), ValueError,
     r"background\[0\] is nan: expected finite numbers"),
    (lambda c, r: tdask.unfold(c, r, background=np.ma.masked_array(np.ones(96))), TypeError, "masked array"),
])
def test_refusals_before_anything_runs(counts, response, call, error, words):
    with pytest.raises(error, match=words):
        call(da.from_array(counts, chunks=(10, -1)), response)


def test_local_cluster_equals_unfold(client, counts, response):
    options = {"iterations": 25, "uncertainty": "propagation"}
    reference = tessik.unfold(counts.astype(np.float64), response, **options)
    lazy = tdask.unfold(da.from_array(counts, chunks=(3, -1)), response, **options)
    computed = client.compute([lazy.estimate, lazy.std, lazy.passes, lazy.stopped_by])
    estimate, std, passes, stopped = client.gather(computed, errors="raise")
    assert same(estimate, reference.estimate) and same(std, reference.std)
    assert same(passes, np.asarray(reference.passes, dtype=np.int64))
    assert list(stopped) == list(reference.stopped_by)
    # Both workers took part: the graph is spread, not run on one process.
    assert len({w for w in client.run(os.getpid).values()}) == 2


def test_local_cluster_reports_a_damaged_chunk(client, counts, response):
    lazy = tdask.unfold(da.from_array(_with_bad_spectrum(counts, "nan"), chunks=(5, -1)), response, **DEVIANCE)
    with pytest.raises(ValueError, match="spectra 13, 14 hold NaN"):
        client.compute(lazy.estimate).result(timeout=60)


def test_a_worker_killed_mid_run_still_gives_the_full_result(client, counts, response):
    """SIGKILL to a worker process while it unfolds: the nanny restarts it, its tasks run again."""
    from distributed import wait

    many = np.concatenate([counts] * 3)       # 123 spectra, 25 chunks
    # Passes enough that a chunk takes about 0.2 s here, whatever the
    # machine: long enough to be caught running, short enough for the suite.
    begun = time.perf_counter()
    tessik.unfold(many[:5].astype(np.float64), response, iterations=40, threads=1)
    took = max(time.perf_counter() - begun, 1e-4)
    options = {"iterations": int(min(20000, max(40, 40 * 0.2 / took)))}
    lazy = tdask.unfold(da.from_array(many, chunks=(5, -1)), response, **options)
    future = client.compute(lazy.estimate)
    pids = client.run(os.getpid)
    deadline = time.monotonic() + 60
    victim = None
    while victim is None and time.monotonic() < deadline:
        busy = client.processing()
        done = [k for k, s in client.who_has().items() if s]
        for address, tasks in busy.items():
            if tasks and done and any("tessik-unfold" in str(t) for t in tasks):
                victim = address
                break
        time.sleep(0.02)
    assert victim is not None, "no worker was unfolding"
    assert not future.done()
    os.kill(pids[victim], signal.SIGKILL)
    wait(future, timeout=120)
    reference = tessik.unfold(many.astype(np.float64), response, **options)
    assert same(future.result(), reference.estimate)
    assert pids[victim] not in client.run(os.getpid).values()


def test_an_options_object_is_taken_as_its_keywords(counts, response):
    options = tessik.UnfoldOptions(iterations=9, stop=tessik.stop.deviance(1.0), uncertainty="propagation")
    lazy = tdask.unfold(da.from_array(counts, chunks=(7, -1)), response, options=options)
    done = tdask.compute(lazy)
    reference = tessik.unfold(counts.astype(np.float64), response, options=options)
    assert same(done.estimate, reference.estimate) and same(done.std, reference.std)
    with pytest.raises(TypeError, match="not both"):
        tdask.unfold(da.from_array(counts, chunks=(7, -1)), response, options=options, iterations=3)


def test_the_documented_scale_out_example_runs_and_equals_unfold():
    import contextlib
    import io
    import re
    from pathlib import Path

    page = (Path(__file__).resolve().parents[2] / "docs" / "scale-out.md").read_text()
    code = re.search(r"```python\n(.*?)```", page, re.S).group(1)
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()) as out:
        exec(compile(code, "docs/scale-out.md", "exec"), namespace)
    assert out.getvalue().strip() == "(4000, 256) True"
    done, counts = namespace["done"], namespace["counts"]
    reference = tessik.unfold(counts[:500].compute().astype(np.float64), namespace["response"], **DEVIANCE)
    assert same(done.estimate[:500], reference.estimate) and same(namespace["first"], reference.estimate[:10])


@pytest.mark.parametrize("hidden, code, words", [
    ("dask", "import tessik.dask", f"tessik.dask needs Dask: {install_hint('dask')}"),
    ("h5py", "import tessik.io.collections as c; c.open_collection({src!r})",
     f"reading and writing collections needs h5py: {install_hint('dask')}"),
    ("dask", "import sys, tessik.cli.survey as c; sys.exit(c.main([{src!r}]))",
     f"tessik-survey: error: tessik.dask needs Dask: {install_hint('dask')}"),
])
def test_without_the_extra_the_message_names_it(tmp_path, counts, response, hidden, code, words):
    import subprocess
    import sys

    src = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    shadow = tmp_path / "shadow" / hidden
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text(f"raise ImportError('{hidden} is hidden')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "shadow"))
    run = subprocess.run([sys.executable, "-c", code.format(src=src)], capture_output=True, text=True,
                         env=env, timeout=60)
    assert run.returncode == 1 and words in run.stderr


def test_the_chunks_warnings_say_which_spectra_of_the_collection_they_are(counts, response):
    """Each chunk warned of "spectrum 0, spectrum 1": read as the collection's first spectra, and on a
    command line the chunks' identical lines merged into one."""
    lazy = tdask.unfold(da.from_array(counts[:6], chunks=(2, -1)), response, iterations=2,
                        stop=tessik.stop.deviance(1e9))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tdask.compute(lazy, scheduler="sync")
    # Warnings are process-wide: a computation another test left running on a worker thread can
    # warn inside this block; this test's chunks hold 2 spectra each.
    texts = sorted(str(w.message) for w in caught if issubclass(w.category, tessik.warnings.EarlyStopWarning)
                   and "of 2 spectra" in str(w.message))
    assert [t.split(" (numbered")[0] for t in texts] == [f"spectra {a}..{a + 1} of the collection"
                                                          for a in (0, 2, 4)]
    assert all("met within 3 passes by 2 of 2 spectra: spectrum 0" in t for t in texts)
