"""tessik.dask and tessik.io.collections: every spectrum as tessik.unfold gives it, on any scheduler.

The reference is always tessik.unfold on the same counts in one call; the
Dask results must equal it bit for bit whatever the chunking, the scheduler,
the number of worker processes, a worker killed in the middle, or a run
resumed from what an earlier one wrote.  Damaged chunks must end the run
with the spectra named and nothing wrong on disk.
"""

import os
import signal
import time
import warnings

import numpy as np
import pytest

import tessik
from tessik._extras import install_hint
from tessik.options import REASONS

if not hasattr(tessik, "unfold"):
    pytest.skip("needs tessik.unfold", allow_module_level=True)

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr")

from tessik.io import collections  # noqa: E402
from tessik.cli import survey as dask_cli  # noqa: E402
from tessik.cli.collection import names_collection  # noqa: E402
from tessik import dask as tdask  # noqa: E402
from tessik.dask import survey as runner  # noqa: E402

K, M = 41, 96


@pytest.fixture(scope="module")
def response():
    energies = np.linspace(30.0, 2000.0, M)
    return tessik.Response.gaussian(energies, k=0.07 / np.sqrt(662.0))


@pytest.fixture(scope="module")
def counts(response):
    """Spectra of two lines of varying strength: their passes to the deviance target differ."""
    e = response.bin_energies
    rng = np.random.default_rng(13)
    strength = rng.uniform(200.0, 5000.0, size=(K, 1))
    truth = strength * (np.exp(-0.5 * ((e - 662.0) / 20.0) ** 2) + 0.6 * np.exp(-0.5 * ((e - 1332.0) / 30.0) ** 2)) + 5.0
    return rng.poisson(truth @ _dense(response)).astype(np.int32)


def _dense(response):
    a = np.zeros((response.n_bins, response.n_channels))
    for j in range(response.n_bins):
        lo, hi = response.offsets[j], response.offsets[j + 1]
        a[j, response.indices[lo:hi]] = response.values[lo:hi]
    return a


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def assert_same_as(result, reference, history=True):
    """Every field of a computed tessik.dask result equal to tessik.unfold's, bit for bit."""
    assert same(result.estimate, reference.estimate)
    assert same(result.passes, np.asarray(reference.passes, dtype=np.int64))
    assert list(result.stopped_by) == list(reference.stopped_by)
    assert same(result.refolded, reference.refolded)
    assert same(result.deviance, reference.deviance)
    expected = reference.expected_deviance
    assert same(result.expected_deviance, np.full(len(result.passes), np.nan) if expected is None else expected)
    assert result.variance == reference.variance
    for name in ("std", "covariance"):
        ours, theirs = getattr(result, name), getattr(reference, name)
        assert (ours is None) == (theirs is None), name
        if theirs is not None:
            assert same(ours, theirs), name
    if history:
        for name in ("deviance", "change"):
            ours, theirs = getattr(result.history, name), getattr(reference.history, name)
            width = theirs.shape[1]
            assert same(ours[:, :width], theirs), name
            assert np.isnan(ours[:, width:]).all(), name


DEVIANCE = {"stop": tessik.stop.deviance(1.0)}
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


def _backgrounds(k=K, m=M):
    """One flat background for all spectra, and one per spectrum (live times that differ)."""
    one = np.linspace(2.0, 9.0, m)
    return one, one * np.random.default_rng(4).uniform(0.5, 2.0, size=(k, 1))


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


# ------------------------------------------------------------- collections

def _write_collection(tmp_path, kind, counts, energies, *, energies_as="attribute", dtype=None):
    data = counts if dtype is None else counts.astype(dtype)
    if kind == "hdf5":
        path = tmp_path / "survey.h5"
        with h5py.File(path, "w") as f:
            ds = f.create_dataset("flight/counts", data=data, chunks=(5, M))
            if energies_as == "attribute":
                ds.attrs["channel_energies"] = energies
            elif energies_as == "sibling":
                f["flight/energies"] = energies
        return f"{path}:/flight/counts"
    path = tmp_path / "survey.zarr"
    group = zarr.open_group(str(path), mode="w")
    arr = group.create_array("counts", shape=data.shape, dtype=data.dtype, chunks=(5, M))
    arr[:] = data
    if energies_as == "attribute":
        arr.attrs["channel_energies"] = energies.tolist()
    elif energies_as == "sibling":
        group.create_array("channel_energies", shape=energies.shape, dtype=energies.dtype)[:] = energies
    return f"{path}:/counts"


@pytest.mark.parametrize("kind", ["hdf5", "zarr"])
@pytest.mark.parametrize("energies_as", ["attribute", "sibling", "none"])
def test_collections_open_lazily_with_their_energies(tmp_path, counts, response, kind, energies_as):
    source = collections.open_collection(_write_collection(tmp_path, kind, counts, response.channel_energies,
                                                           energies_as=energies_as))
    assert source.shape == (K, M) and source.dtype == np.int32 and source.storage_rows == 5
    if energies_as == "none":
        assert source.energies is None
    else:
        assert same(source.energies, np.asarray(response.channel_energies, dtype=np.float64))
    lazy = source.to_dask(12)
    assert lazy.chunks[0] == (12, 12, 12, 5)
    assert same(lazy.compute(), counts)


@pytest.mark.parametrize("text, words", [
    ("missing.h5:/x", "no such file or directory"),
    ("survey.h5", "name the dataset"),
    ("survey.h5:/flight", "a group, not a dataset"),
    ("survey.h5:/nothing", "no such dataset"),
    ("survey.h5:/flight/energy_axis", "expected counts of shape"),
    ("notes.txt", "neither an HDF5 file nor a Zarr directory"),
    ("store.zarr", "a Zarr group, not an array"),
])
def test_collections_that_cannot_be_opened(tmp_path, monkeypatch, text, words):
    monkeypatch.chdir(tmp_path)
    with h5py.File("survey.h5", "w") as f:
        f["flight/counts"] = np.zeros((3, 4))
        f["flight/energy_axis"] = np.arange(4.0)
    (tmp_path / "notes.txt").write_text("1 2 3\n")
    zarr.open_group("store.zarr", mode="w").create_array("a", shape=(2, 2), dtype="f8")
    with pytest.raises(ValueError, match=words):
        collections.open_collection(text)


LIVE = 60.0 + np.arange(K)


@pytest.mark.parametrize("kind", ["hdf5", "zarr"])
@pytest.mark.parametrize("given, expected", [
    ({"attribute live_time": 300.0}, np.full(K, 300.0)),
    ({"attribute live_times": LIVE}, LIVE),
    ({"sibling livetime": LIVE}, LIVE),
    ({"sibling live_time": np.r_[LIVE[:3], np.nan, LIVE[4:]]}, np.r_[LIVE[:3], np.nan, LIVE[4:]]),
    ({"attribute live_time": 300.0, "sibling live_times": LIVE}, np.full(K, 300.0)),     # the attribute first
    ({}, None),
], ids=["one for all", "per spectrum", "sibling", "NaN unknown", "attribute before sibling", "none"])
def test_collections_give_their_live_times(tmp_path, counts, response, kind, given, expected):
    text = _write_collection(tmp_path, kind, counts, response.channel_energies)
    location = collections.parse_location(text)
    for where, values in given.items():
        how, name = where.split()
        if kind == "hdf5":
            with h5py.File(location.container, "a") as f:
                if how == "attribute":
                    f[location.path].attrs[name] = values
                else:
                    f[location.sibling(name).path] = values
        else:
            group = zarr.open_group(location.container, mode="a")
            if how == "attribute":
                group[location.path.strip("/")].attrs[name] = np.asarray(values).tolist()
            else:
                group.create_array(name, shape=np.shape(values), dtype="f8")[...] = values
    live = collections.open_collection(text).live_times
    assert (live is None) if expected is None else same(live, expected)


@pytest.mark.parametrize("values, words", [
    (LIVE[:-1], r"40 live times for 41 spectra \(give one, or one per spectrum\)"),
    (np.r_[LIVE[:5], -1.0, LIVE[6:]], r"live time -1\.0 \(spectrum 5\): expected seconds > 0, or NaN where unknown"),
    (np.r_[LIVE[:5], np.inf, LIVE[6:]], r"live time inf \(spectrum 5\)"),
    ("ten minutes", "the live times are not numbers"),
])
def test_live_times_that_cannot_be_taken(tmp_path, counts, response, values, words):
    text = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    with h5py.File(tmp_path / "survey.h5", "a") as f:
        f["flight/counts"].attrs["live_time"] = values
    with pytest.raises(ValueError, match=r"survey\.h5:/flight/counts \(attribute live_time\): " + words):
        collections.open_collection(text)


def _stored(output, kind, fields=("estimate", "passes", "stopped_by")):
    location = collections.parse_location(output) if kind == "zarr" else None
    if kind == "hdf5":
        path, name = output.rsplit(":", 1)
        with h5py.File(path, "r") as f:
            return {field: f[f"{name}_{field}"][()] for field in fields + ("done",)}
    group = zarr.open_group(location.container, mode="r")
    prefix = location.path.strip("/")
    return {field: group[f"{prefix}_{field}"][()] for field in fields + ("done",)}


def _codes(stopped_by):
    return np.array([REASONS.index(s) for s in stopped_by], dtype=np.int8)


@pytest.mark.parametrize("kind", ["hdf5", "zarr"])
def test_collection_written_chunk_by_chunk_and_resumed(tmp_path, counts, response, kind):
    source = _write_collection(tmp_path, kind, counts, response.channel_energies, dtype=np.uint16)
    reference = tessik.unfold(counts.astype(np.float64), response, **DEVIANCE)
    summary = runner.unfold_collection(source, response, chunk_rows=10, **DEVIANCE)
    assert (summary.chunks, summary.written, summary.resumed, summary.spectra) == (5, 5, 0, K)
    output = summary.output
    assert os.path.basename(output.split(":")[0]).startswith("survey.unfolded.")
    stored = _stored(output, kind)
    assert same(stored["estimate"], reference.estimate)
    assert same(stored["passes"], np.asarray(reference.passes, dtype=np.int64))
    assert same(stored["stopped_by"], _codes(reference.stopped_by))
    assert stored["done"].tolist() == [1] * 5

    # The same run again computes nothing; with chunk 3 unmarked (as a run
    # killed after its data but before its marker leaves it) only that chunk.
    again = runner.unfold_collection(source, response, chunk_rows=10, **DEVIANCE)
    assert (again.written, again.resumed) == (0, 5)
    _unmark_and_spoil(output, kind, chunk=3)
    resumed = runner.unfold_collection(source, response, chunk_rows=10, **DEVIANCE)
    assert (resumed.written, resumed.resumed, resumed.spectra) == (1, 4, 10)
    assert same(_stored(output, kind)["estimate"], reference.estimate)

    with pytest.raises(ValueError, match="other settings .*differ in stop"):
        runner.unfold_collection(source, response, chunk_rows=10, stop=tessik.stop.deviance(2.0))
    with pytest.raises(ValueError, match="is the input"):
        runner.unfold_collection(source, response, source, **DEVIANCE)


def _unmark_and_spoil(output, kind, chunk):
    if kind == "hdf5":
        path, name = output.rsplit(":", 1)
        with h5py.File(path, "r+") as f:
            f[f"{name}_done"][chunk] = 0
            f[f"{name}_estimate"][chunk * 10:(chunk + 1) * 10] = -7.0
        return
    location = collections.parse_location(output)
    group = zarr.open_group(location.container, mode="r+")
    prefix = location.path.strip("/")
    group[f"{prefix}_done"][chunk] = 0
    group[f"{prefix}_estimate"][chunk * 10:(chunk + 1) * 10] = -7.0


@pytest.mark.parametrize("kind", ["hdf5", "zarr"])
def test_a_damaged_chunk_ends_the_run_and_nothing_wrong_is_written(tmp_path, counts, response, kind):
    y = counts.astype(np.float64)
    y[23, 11] = np.nan
    source = _write_collection(tmp_path, kind, y, response.channel_energies)
    with pytest.raises(ValueError, match=r"spectra 23 hold NaN or infinite counts \(spectrum 23 at channel 11\)"):
        runner.unfold_collection(source, response, chunk_rows=10, scheduler="sync", **DEVIANCE)
    output = str(collections.default_output(collections.parse_location(source)))
    stored = _stored(output, kind)
    reference = tessik.unfold(np.delete(y, 23, axis=0), response, **DEVIANCE)
    assert stored["done"][2] == 0
    for chunk in np.flatnonzero(stored["done"]):
        rows = slice(chunk * 10, min(K, chunk * 10 + 10))
        kept = np.arange(K)[rows]
        assert same(stored["estimate"][rows], reference.estimate[kept - (kept > 23)])


def test_an_output_of_other_settings_is_replaced_when_asked(tmp_path, counts, response):
    source = _write_collection(tmp_path, "zarr", counts, response.channel_energies)
    runner.unfold_collection(source, response, chunk_rows=10, iterations=3)
    summary = runner.unfold_collection(source, response, chunk_rows=10, iterations=4, overwrite=True)
    assert summary.written == 5
    reference = tessik.unfold(counts.astype(np.float64), response, iterations=4)
    assert same(_stored(summary.output, "zarr")["estimate"], reference.estimate)


def test_channel_energies_must_match_the_response(tmp_path, counts, response):
    source = _write_collection(tmp_path, "hdf5", counts, response.channel_energies[::-1].copy())
    with pytest.raises(ValueError, match="channel energies differ"):
        runner.unfold_collection(source, response, **DEVIANCE)


# --------------------------------------------------------- a real cluster

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    import logging

    # The damaged chunk and the killed worker are logged by the workers as
    # errors; they are what the tests expect, not news for the reader.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", silence_logs=logging.CRITICAL) as cluster:
        with distributed.Client(cluster, timeout="30s") as c:
            c.wait_for_workers(2, timeout=60)
            yield c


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


def test_local_cluster_writes_a_collection(client, tmp_path, counts, response):
    source = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    summary = runner.unfold_collection(source, response, chunk_rows=6, client=client,
                                      uncertainty="propagation", iterations=9)
    reference = tessik.unfold(counts.astype(np.float64), response, uncertainty="propagation", iterations=9,
                              covariance=False)
    stored = _stored(summary.output, "hdf5", fields=("estimate", "std"))
    assert summary.written == 7 and stored["done"].all()
    assert same(stored["estimate"], reference.estimate) and same(stored["std"], reference.std)


@pytest.mark.parametrize("given", ["(m,) scaled per spectrum", "(k, m)"])
def test_local_cluster_writes_a_collection_with_its_background(client, tmp_path, counts, response, given):
    """The background's key and each task's rows reach the worker processes; the bits are unfold's."""
    one, rows = _backgrounds()
    scale = np.random.default_rng(6).uniform(0.5, 2.0, K)
    background = {"background": one, "background_scale": scale} if given.startswith("(m,)") else {"background": rows}
    expected = one[None, :] * scale[:, None] if given.startswith("(m,)") else rows
    measured = counts + np.random.default_rng(5).poisson(expected).astype(counts.dtype)
    source = _write_collection(tmp_path, "hdf5", measured, response.channel_energies)
    summary = runner.unfold_collection(source, response, chunk_rows=6, client=client, iterations=9, **background)
    reference = tessik.unfold(measured.astype(np.float64), response, iterations=9, background=expected)
    stored = _stored(summary.output, "hdf5")
    assert summary.written == 7 and stored["done"].all()
    assert same(stored["estimate"], reference.estimate)


@pytest.mark.parametrize("given, words", [
    ({"background": np.ones(M - 1)}, r"background: expected 96 elements \(one per channel of the response\), got 95"),
    ({"background": np.ones((K - 1, M))}, r"background: expected shape \(96,\) or \(41, 96\)"),
    ({"background": np.ones(M), "background_scale": np.ones(K - 1)},
     r"background_scale: expected 41 elements \(one per spectrum of the collection\), got 40"),
    ({"background": np.ones(M), "background_scale": np.r_[np.ones(3), -1.0, np.ones(K - 4)]},
     r"background_scale\[3\] is -1\.0: expected numbers >= 0"),
    ({"background_scale": np.ones(K)}, "background_scale: scales a background; give background= too"),
])
def test_a_collection_background_is_refused_before_the_output_is_made(tmp_path, counts, response, given, words):
    source = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    with pytest.raises(ValueError, match=words):
        runner.unfold_collection(source, response, str(tmp_path / "out.h5"), iterations=3, **given)
    assert not (tmp_path / "out.h5").exists()


# ----------------------------------------------------------- command line

def test_command_line_writes_resumes_and_refuses(tmp_path, monkeypatch, capsys, counts, response):
    monkeypatch.chdir(tmp_path)
    source = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    response.save(tmp_path / "r.npz")
    argv = [source, "--response", "r.npz", "--stop", "deviance:1", "--chunk", "10", "--no-progress"]
    assert dask_cli.main(argv) == 0
    assert "5 chunks of 41 spectra" in capsys.readouterr().err
    reference = tessik.unfold(counts.astype(np.float64), response, **DEVIANCE)
    with h5py.File(tmp_path / "survey.unfolded.h5", "r") as f:
        assert same(f["flight/counts_estimate"][()], reference.estimate)
    assert dask_cli.main(argv) == 0
    assert "(5 written before); 0 spectra unfolded" in capsys.readouterr().err
    assert dask_cli.main(argv[:4] + ["deviance:2"] + argv[5:]) == 1
    assert "other settings" in capsys.readouterr().err


def test_tessik_unfold_hands_a_collection_to_dask(tmp_path, monkeypatch, capsys, counts, response):
    from tessik.cli import unfold as cli

    monkeypatch.chdir(tmp_path)
    source = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    response.save(tmp_path / "r.npz")
    assert cli.main([source, "--response", "r.npz", "--stop", "deviance:1", "--chunk", "10", "--no-progress"]) == 0
    reference = tessik.unfold(counts.astype(np.float64), response, **DEVIANCE)
    with h5py.File(tmp_path / "survey.unfolded.h5", "r") as f:
        assert same(f["flight/counts_estimate"][()], reference.estimate)


def test_command_line_on_its_own_cluster_with_a_gaussian_on_the_stored_energies(tmp_path, capsys, counts, response):
    source = _write_collection(tmp_path, "zarr", counts, response.channel_energies)
    out = tmp_path / "out.zarr"
    argv = [source, "-o", str(out), "-k", repr(tessik.options.K_SCINTILLATOR), "-n", "20", "--errors", "propagation",
            "--workers", "2", "--no-progress"]
    assert dask_cli.main(argv) == 0
    gaussian = tessik.Response.gaussian(np.asarray(response.channel_energies), k=tessik.options.K_SCINTILLATOR)
    reference = tessik.unfold(counts.astype(np.float64), gaussian, iterations=20, uncertainty="propagation",
                              covariance=False)
    group = zarr.open_group(str(out), mode="r")
    assert same(group["counts_estimate"][()], reference.estimate)
    assert same(group["counts_std"][()], reference.std)


def test_command_line_interrupted_then_resumed(tmp_path, counts, response):
    """Ctrl-C in the middle keeps the chunks written; the same command then does only the rest."""
    import subprocess
    import sys

    source = _write_collection(tmp_path, "zarr", counts, response.channel_energies)
    response.save(tmp_path / "r.npz")
    begun = time.perf_counter()
    tessik.unfold(counts[:2].astype(np.float64), response, iterations=40, threads=1)
    passes = int(min(20000, max(40, 40 * 0.3 / max(time.perf_counter() - begun, 1e-4))))
    argv = [sys.executable, "-m", "tessik.cli.survey", source, "--response", str(tmp_path / "r.npz"),
            "-n", str(passes), "--chunk", "2", "--no-progress"]
    env = dict(os.environ, DASK_NUM_WORKERS="2")
    child = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True, env=env)
    done = tmp_path / "survey.unfolded.zarr" / "counts_done"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and child.poll() is None:
        if done.exists() and zarr.open_array(str(done), mode="r")[()].any():
            break
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=60)
    assert child.returncode == 130, err
    assert "interrupted; the chunks written are kept" in err
    written = int(zarr.open_array(str(done), mode="r")[()].sum())
    assert 0 < written < 21

    again = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120)
    assert again.returncode == 0, again.stderr
    assert f"({written} written before)" in again.stderr
    reference = tessik.unfold(counts.astype(np.float64), response, iterations=passes)
    group = zarr.open_group(str(tmp_path / "survey.unfolded.zarr"), mode="r")
    assert same(group["counts_estimate"][()], reference.estimate)


@pytest.mark.parametrize("argv, status, words", [
    (["{src}", "--stop", "chi2:1"], 2, "expected tolerance:T, deviance:D, discrepancy:TAU or holdout"),
    (["{src}", "--errors", "jackknife"], 2, "expected bootstrap:N or propagation"),
    (["{src}", "--workers", "0"], 2, "--workers: expected at least 1"),
    (["{src}", "--scheduler", "x", "--workers", "2"], 2, "not allowed with argument"),
    # Refused before the output is made, in the options object's words.
    (["{src}", "--smoothing", "1.5"], 2, "argument --smoothing: smoothing must lie in 0 <= lambda <= 0.5, got 1.5"),
    (["{src}", "-k", "-1"], 2, "argument -k/--k: expected a positive number"),
    (["{src}", "--fwhm", "1,2"], 2, "argument --fwhm: expected 3 finite numbers"),
    (["{src}", "--plot", "p.png"], 2, "--plot: not for a collection"),
    (["{tmp}/missing.h5:/a"], 1, "no such file or directory"),
    (["{bare}"], 1, "holds no channel energies"),
])
def test_command_line_refusals(tmp_path, capsys, counts, response, argv, status, words):
    src = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    bare = _write_collection(tmp_path, "zarr", counts, response.channel_energies, energies_as="none")
    argv = [a.format(src=src, bare=bare, tmp=tmp_path) for a in argv] + ["--no-progress"]
    assert dask_cli.main(argv) == status
    err = capsys.readouterr().err
    assert err.startswith("tessik-survey: error: ") and words in err and err.count("\n") == 1
    assert not (tmp_path / "survey.unfolded.h5").exists() or status != 2


@pytest.mark.parametrize("shift, status", [(1e-12, 0), (1e-6, 1)], ids=["within 1e-9", "beyond"])
def test_command_line_takes_energies_within_the_tolerance_of_tessik_unfold(tmp_path, monkeypatch, capsys, counts,
                                                                          response, shift, status):
    monkeypatch.chdir(tmp_path)
    stored = np.asarray(response.channel_energies) * (1.0 + shift)
    source = _write_collection(tmp_path, "hdf5", counts, stored)
    response.save(tmp_path / "r.npz")
    assert dask_cli.main([source, "--response", "r.npz", "-n", "5", "--no-progress"]) == status
    if status:
        assert "channel 0: energy" in capsys.readouterr().err
        assert not (tmp_path / "survey.unfolded.h5").exists()
        return
    reference = tessik.unfold(counts.astype(np.float64), response, iterations=5)
    with h5py.File(tmp_path / "survey.unfolded.h5", "r") as f:
        assert same(f["flight/counts_estimate"][()], reference.estimate)


def test_tessik_unfold_hands_on_its_calibration_and_refuses_file_only_options(tmp_path, monkeypatch, capsys,
                                                                               counts, response):
    from tessik.cli import unfold as cli

    monkeypatch.chdir(tmp_path)
    source = _write_collection(tmp_path, "zarr", counts, response.channel_energies, energies_as="none")
    assert cli.main([source, "--calibration", "20,5", "-k", repr(tessik.options.K_SCINTILLATOR), "-n", "4",
                     "--no-progress"]) == 0
    gaussian = tessik.Response.gaussian(20.0 + 5.0 * np.arange(M), k=tessik.options.K_SCINTILLATOR)
    group = zarr.open_group(str(tmp_path / "survey.unfolded.zarr"), mode="r")
    assert same(group["counts_estimate"][()], tessik.unfold(counts.astype(np.float64), gaussian, iterations=4).estimate)
    capsys.readouterr()
    for option in (["--range", "40:"], ["--sensitivity", "w.csv"], ["--unit", "MeV"]):
        assert cli.main([source, "--calibration", "20,5", *option, "--no-progress"]) == 2
        err = capsys.readouterr().err
        assert err.startswith(f"tessik-unfold: error: {option[0]}: not for a collection"), err


def test_an_options_object_is_taken_as_its_keywords(counts, response):
    options = tessik.UnfoldOptions(iterations=9, stop=tessik.stop.deviance(1.0), uncertainty="propagation")
    lazy = tdask.unfold(da.from_array(counts, chunks=(7, -1)), response, options=options)
    done = tdask.compute(lazy)
    reference = tessik.unfold(counts.astype(np.float64), response, options=options)
    assert same(done.estimate, reference.estimate) and same(done.std, reference.std)
    with pytest.raises(TypeError, match="not both"):
        tdask.unfold(da.from_array(counts, chunks=(7, -1)), response, options=options, iterations=3)


def test_which_command_lines_name_a_collection(tmp_path, counts, response):
    h5 = _write_collection(tmp_path, "hdf5", counts, response.channel_energies)
    zr = _write_collection(tmp_path, "zarr", counts, response.channel_energies)
    csv = tmp_path / "spectrum.csv"
    csv.write_text("1,2\n2,3\n")
    store = zr.rsplit(":", 1)[0]
    cases = {
        (h5, "-o", "x.h5"): True,
        ("-k", "0.002", h5): True,
        (store,): True,
        (zr,): True,
        (str(csv), "-o", "x.csv"): False,
        (f"{csv}:/a",): False,
        (str(tmp_path),): False,            # a directory, but no Zarr store
        (str(csv), "-o", store): False,     # writing there is tessik-unfold's to refuse
        ("--help",): False,
    }
    assert {argv: names_collection(list(argv)) for argv in cases} == cases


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
