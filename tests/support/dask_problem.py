"""The spectra and response of the scale-out tests, the collections they are written to, and the
comparison of a scale-out result with tessik.unfold's, bit for bit."""

import numpy as np
import pytest

import tessik
from tessik.options import REASONS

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


def _backgrounds(k=K, m=M):
    """One flat background for all spectra, and one per spectrum (live times that differ)."""
    one = np.linspace(2.0, 9.0, m)
    return one, one * np.random.default_rng(4).uniform(0.5, 2.0, size=(k, 1))


def _write_collection(tmp_path, kind, counts, energies, *, energies_as="attribute", dtype=None):
    import h5py
    import zarr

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


def _stored(output, kind, fields=("estimate", "passes", "stopped_by")):
    import h5py
    import zarr

    from tessik.io import collections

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
