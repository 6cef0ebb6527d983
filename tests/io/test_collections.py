"""tessik.io.collections: HDF5 datasets and Zarr arrays opened lazily, with their energies and live times."""

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr")

from support.dask_problem import K, M, _write_collection, same  # noqa: E402

# isort: split
from support.dask_problem import counts, response  # noqa: E402,F401 (fixtures)
from tessik.io import collections  # noqa: E402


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
