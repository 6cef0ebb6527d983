"""tessik.dask.survey: a collection unfolded into a result store chunk by chunk, resumed, refused.

Each chunk's results are those of tessik.unfold, bit for bit, on local
threads or a cluster; a run resumed from what an earlier one wrote gives the
same output; a damaged chunk ends the run with nothing wrong on disk.
"""

import os

import numpy as np
import pytest

import tessik

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr")

from support.dask_problem import DEVIANCE, K, M, _backgrounds, _codes, _stored, _write_collection, same  # noqa: E402

# isort: split
from support.dask_problem import counts, response  # noqa: E402,F401 (fixtures)
from tessik.dask import survey as runner  # noqa: E402
from tessik.io import collections  # noqa: E402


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
