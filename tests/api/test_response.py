"""tessik.Response: the constructors agree with the module's builders, files round-trip, bad input is refused."""

import math
import zipfile

import numpy as np
import pytest

import tessik
from support.references import assert_same_bits
from tessik.utils.numerics.native import deconvolution as dc

SIGMA_TO_FWHM = 2.0 * math.sqrt(2.0 * math.log(2.0))


@pytest.fixture
def small():
    """3 bins x 4 channels with an empty row and a gap, as a dense array and as a Response."""
    dense = np.array([[0.5, 0.25, 0.0, 0.0],
                      [0.0, 0.0, 0.0, 0.0],
                      [0.0, 0.1, 0.0, 0.7]])
    return dense, tessik.Response.from_dense(dense, [10.0, 20.0, 30.0], [5.0, 15.0, 25.0, 35.0])


@pytest.mark.parametrize("block", [1, 3, 7, 1 << 20])
def test_the_efficiency_adds_each_rows_entries_in_order_block_by_block(monkeypatch, block):
    # Rows longer than a block, empty rows and rows that end on a block's edge: the same bits as
    # one bincount over every entry, which adds each row's entries left to right.
    from tessik import response as module

    rng = np.random.default_rng(4)
    steps = np.array([0, 9, 1, 0, 3, 7, 0, 12, 2])
    offsets = np.r_[0, np.cumsum(steps)].astype(np.int64)
    values = rng.exponential(size=offsets[-1]) * 10.0 ** rng.integers(-8, 8, size=offsets[-1])
    indices = np.concatenate([np.sort(rng.choice(16, size=k, replace=False)) for k in steps]).astype(np.int32)
    monkeypatch.setattr(module, "ROW_SUM_BLOCK", block)
    r = tessik.Response(offsets, indices, values, np.arange(1.0, steps.size + 1.0), np.arange(1.0, 17.0))
    assert_same_bits(r.efficiency, np.bincount(np.repeat(np.arange(steps.size), steps), weights=values,
                                               minlength=steps.size))


def test_from_dense_stores_the_nonzero_entries_row_by_row(small):
    dense, r = small
    assert_same_bits(r.offsets, np.array([0, 2, 2, 4], np.int64))
    assert_same_bits(r.indices, np.array([0, 1, 1, 3], np.int32))
    assert_same_bits(r.values, np.array([0.5, 0.25, 0.1, 0.7]))
    assert (r.n_bins, r.n_channels, r.nnz) == (3, 4, 4)
    assert_same_bits(r.efficiency, dense.sum(axis=1))
    x = np.array([2.0, 3.0, 5.0])
    np.testing.assert_allclose(r.fold(x), x @ dense, rtol=1e-15)
    np.testing.assert_allclose(r.fold(np.stack([x, 2 * x])), np.stack([x, 2 * x]) @ dense, rtol=1e-15)
    assert repr(r) == "Response(3 bins x 4 channels, 4 entries, bins 10 ... 30, channels 5 ... 35)"


def test_arrays_are_read_only_copies(small):
    dense, r = small
    offsets = r.offsets.copy()
    mine = tessik.Response(offsets, r.indices, r.values, r.bin_energies, r.channel_energies)
    offsets[1] = 0                                   # the caller's array is not the Response's
    assert mine.offsets[1] == 2
    for name in ("offsets", "indices", "values", "bin_energies", "channel_energies", "efficiency"):
        with pytest.raises(ValueError, match="read-only"):
            getattr(mine, name)[0] = 1
    with pytest.raises(AttributeError, match="immutable"):
        mine.values = np.zeros(4)


def test_constructor_converts_integer_arrays_of_other_widths(small):
    _, r = small
    same = tessik.Response(r.offsets.astype(np.int32), r.indices.astype(np.int64), r.values.astype(np.float32),
                           [10, 20, 30], [5, 15, 25, 35])
    assert same.offsets.dtype == np.int64 and same.indices.dtype == np.int32
    assert_same_bits(same.offsets, r.offsets)
    assert_same_bits(same.values, r.values.astype(np.float32).astype(np.float64))


@pytest.mark.parametrize("k", [0.07 / math.sqrt(662.0), 0.003])
@pytest.mark.parametrize("smoothing", [0.0, 0.2])
def test_gaussian_with_k_unfolds_exactly_as_richardson_lucy(k, smoothing):
    energies = np.linspace(30.0, 1500.0, 700)
    rng = np.random.default_rng(3)
    counts = rng.poisson(50.0 + 4000.0 * np.exp(-0.5 * ((energies - 662.0) / 15.0) ** 2)).astype(np.float64)
    r = tessik.Response.gaussian(energies, k=k)
    ones = np.ones_like(energies)
    u = tessik.unfold(counts, r, iterations=60, smoothing=smoothing, sensitivity=ones)
    expected = dc.richardson_lucy_cy(energies, counts, k, ones, 60, smoothing != 0.0, smoothing)
    assert_same_bits(u.estimate, expected)


def test_gaussian_width_forms():
    energies = np.linspace(50.0, 3000.0, 400)
    a, b, c = 2.0, 0.01, 4e-6
    by_fwhm = tessik.Response.gaussian(energies, fwhm=(a, b, c))
    sigma = np.sqrt((a + b * energies) + (c * energies) * energies) / SIGMA_TO_FWHM
    by_sigma = tessik.Response.gaussian(energies, sigma=sigma)
    built = dc.build_gaussian_response(energies.copy(), sigma.copy())
    for r in (by_fwhm, by_sigma):
        for mine, theirs in zip(r.csr, built):
            assert_same_bits(mine, theirs)
    narrow = tessik.Response.gaussian(energies, sigma=3.0, nsigma=2.0)
    assert_same_bits(narrow.values, dc.build_gaussian_response(energies.copy(), np.full(400, 3.0), 2.0)[2])


def test_gaussian_on_edges_integrates_each_channel_and_sums_rows_to_one():
    # Three channels, the middle one apart from its neighbours (a gap either side), and a line far
    # narrower than its channel, which its channel takes whole.
    lower, upper = np.array([0.0, 2.5, 4.0]), np.array([2.0, 3.5, 6.0])
    r = tessik.Response.gaussian([1.0, 3.0, 5.0], sigma=[1.0, 0.5, 1e-9], edges=(lower, upper))
    dense = np.zeros((3, 3))
    dense[np.repeat(np.arange(3), np.diff(r.offsets)), r.indices] = r.values
    def cdf(z):
        return 0.5 * (1.0 + math.erf(z / math.sqrt(2.0)))

    for i, (e, s) in enumerate([(1.0, 1.0), (3.0, 0.5)]):
        row = [cdf((hi - e) / s) - cdf((lo - e) / s) for lo, hi in zip(lower, upper)]
        np.testing.assert_allclose(dense[i], np.array(row) / sum(row), rtol=1e-14)
    assert dense[2].tolist() == [0.0, 0.0, 1.0]
    assert r.channel_energies.tolist() == [1.0, 3.0, 5.0] and r.metadata["gaussian_integrated"]["sigma"] == \
        [1.0, 0.5, 1e-9]
    # m + 1 edges are the pair of their lower and upper ends; the channels' energies their middles where
    # there are not as many channels as lines.
    edges = np.linspace(0.0, 8.0, 9)
    one = tessik.Response.gaussian([2.0, 5.0], fwhm=(1.0, 0.1, 0.0), edges=edges)
    other = tessik.Response.gaussian([2.0, 5.0], fwhm=(1.0, 0.1, 0.0), edges=(edges[:-1], edges[1:]))
    assert one.values.tobytes() == other.values.tobytes() and one.indices.tobytes() == other.indices.tobytes()
    assert one.channel_energies.tolist() == (edges[:-1] + 0.5).tolist()


def test_the_constructor_keeps_metadata_and_deposits_and_leaves_the_callers_arrays_alone():
    deposit_counts = np.array([3, 1])
    r = tessik.Response([0, 2], [0, 1], [0.3, 0.1], [662.0], [300.0, 662.0], metadata={"kind": "simulated events"},
                        deposits=([0, 2], [0, 1], deposit_counts))
    assert dict(r.metadata) == {"kind": "simulated events"}
    assert [a.tolist() for a in r.deposits] == [[0, 2], [0, 1], [3, 1]]
    deposit_counts[0] = 7
    assert r.deposits[2][0] == 3 and deposit_counts.flags.writeable
    other = r.with_metadata({"detector": "NaI"})
    assert dict(other.metadata) == {"detector": "NaI"} and other.deposits is r.deposits
    assert dict(r.metadata) == {"kind": "simulated events"}


def test_tabulated_is_process_response():
    rng = np.random.default_rng(5)
    ref_axis = np.linspace(0.0, 100.0, 50)
    matrix = rng.random((6, 50))
    refs = np.array([10.0, 20.0, 30.0, 45.0, 60.0, 80.0])
    bins = np.linspace(5.0, 90.0, 30)
    measured = ref_axis * 1.01 - 0.5
    r = tessik.Response.tabulated(matrix, refs, ref_axis, bins, measured)
    for mine, theirs in zip(r.csr, dc.process_response_cy(matrix, refs, ref_axis, bins, measured)):
        assert_same_bits(mine, theirs)
    assert_same_bits(r.bin_energies, bins)
    assert_same_bits(r.channel_energies, measured)


def test_scipy_round_trip(small):
    scipy_sparse = pytest.importorskip("scipy.sparse")
    dense, r = small
    m = r.to_scipy()
    np.testing.assert_array_equal(m.toarray(), dense)
    back = tessik.Response.from_scipy(m, r.bin_energies, r.channel_energies)
    for a, b in zip(back.csr, r.csr):
        assert_same_bits(a, b)
    coo = scipy_sparse.coo_matrix(([1.0, 2.0], ([0, 0], [1, 1])), shape=(1, 3))   # duplicates are summed
    assert_same_bits(tessik.Response.from_scipy(coo).values, np.array([3.0]))
    with pytest.raises(TypeError, match="SciPy sparse"):
        tessik.Response.from_scipy(dense)


def test_save_and_load_give_the_same_bits(small, tmp_path):
    _, r = small
    path = tmp_path / "detector.response"              # the name is kept as given
    r.save(path)
    assert [p.name for p in tmp_path.iterdir()] == ["detector.response"]
    back = tessik.Response.load(path)
    for name in ("offsets", "indices", "values", "bin_energies", "channel_energies", "efficiency"):
        assert_same_bits(getattr(back, name), getattr(r, name))


def test_pickle_round_trip_keeps_the_bits_and_the_checks(small):
    import pickle

    dense, r = small
    back = pickle.loads(pickle.dumps(r))
    for name in ("offsets", "indices", "values", "bin_energies", "channel_energies", "efficiency"):
        assert_same_bits(getattr(back, name), getattr(r, name))
        assert not getattr(back, name).flags.writeable
    result = tessik.unfold(dense.sum(axis=0) * 10.0, r, iterations=3)
    assert_same_bits(pickle.loads(pickle.dumps(result)).estimate, result.estimate)

    # A pickle names the constructor and its arrays, so a tampered one meets
    # the checks of a new Response.
    class Forged:
        def __reduce__(self):
            return (type(r)._owned, (r.offsets, r.indices + 10, r.values, r.bin_energies, r.channel_energies))

    with pytest.raises(ValueError, match="outside 0 ... 3"):
        pickle.loads(pickle.dumps(Forged()))


def archive(path, **arrays):
    np.savez(path, **arrays)
    return path


def good_arrays(r):
    return dict(format=np.array("tessik.response"), version=np.array(1), offsets=r.offsets, indices=r.indices,
                values=r.values, bin_energies=r.bin_energies, channel_energies=r.channel_energies)


def corrupt(kind, r, path):
    arrays = good_arrays(r)
    if kind == "text":
        path.write_text("energy,counts\n1,2\n")
    elif kind == "npy":
        with open(path, "wb") as f:
            np.save(f, np.zeros(3))
    elif kind == "truncated":
        archive(path, **arrays)
        path.write_bytes(path.read_bytes()[:200])
    elif kind == "other zip":
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("readme.txt", "hello")
    elif kind == "pickled":
        archive(path, **dict(arrays, values=np.array([object()], dtype=object)))
    elif kind == "foreign npz":
        archive(path, matrix=np.eye(3))
    elif kind == "missing values":
        del arrays["values"]
        archive(path, **arrays)
    elif kind == "other format":
        archive(path, **dict(arrays, format=np.array("something.else")))
    elif kind == "newer version":
        archive(path, **dict(arrays, version=np.array(2)))
    elif kind == "float indices":
        archive(path, **dict(arrays, indices=r.indices.astype(np.float64)))
    elif kind == "channel out of range":
        archive(path, **dict(arrays, indices=r.indices + 5))
    elif kind == "inconsistent axes":
        archive(path, **dict(arrays, bin_energies=r.bin_energies[:2]))
    elif kind == "negative value":
        archive(path, **dict(arrays, values=-r.values))
    return path


@pytest.mark.parametrize("kind, reason", [
    ("text", "not an .npz archive"),
    ("npy", "not an .npz archive"),
    ("truncated", "damaged archive"),
    ("other zip", "missing format"),
    ("pickled", "damaged archive"),
    ("foreign npz", "missing format, version, offsets"),
    ("missing values", "missing values"),
    ("other format", "format is"),
    ("newer version", "format version 2, this tessik reads version 1"),
    ("float indices", "indices is a 1-D array of float64, expected 1-D int32"),
    ("channel out of range", "outside 0 ... 3"),
    ("inconsistent axes", "bin_energies: expected 3 elements"),
    ("negative value", "expected numbers >= 0"),
])
def test_load_refuses_what_is_not_a_response_with_one_error(small, tmp_path, kind, reason):
    _, r = small
    path = corrupt(kind, r, tmp_path / "bad.npz")
    with pytest.raises(ValueError) as caught:
        tessik.Response.load(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: not a tessik response file: "), message
    assert reason in message
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


def test_load_of_a_missing_file_is_the_usual_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        tessik.Response.load(tmp_path / "none.npz")


def test_failed_save_leaves_nothing(small, tmp_path):
    _, r = small
    with pytest.raises(OSError):
        r.save(tmp_path / "no such directory" / "r.npz")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("build, error, message", [
    (lambda: tessik.Response([0, 1], [0], [1.0], [1.0, 2.0], [1.0]), ValueError,
     r"bin_energies: expected 1 elements \(one per row of the response\), got 2"),
    (lambda: tessik.Response([0, 1], [3], [1.0], [1.0], [1.0, 2.0]), ValueError,
     r"indices\[0\] \(row 0\) names channel 3, outside 0 ... 1"),
    (lambda: tessik.Response([0, 2, 1], [0, 0], [1.0, 1.0], [1.0, 2.0], [1.0]), ValueError,
     "offsets must not decrease: row 1 runs from 2 to 1"),
    (lambda: tessik.Response([1, 1], [0], [1.0], [1.0], [1.0]), ValueError, r"offsets\[0\] must be 0"),
    (lambda: tessik.Response([0, 2], [0], [1.0], [1.0], [1.0]), ValueError, "number of entries, 1, got 2"),
    (lambda: tessik.Response([0, 1], [0], [np.nan], [1.0], [1.0]), ValueError, r"values\[0\] is nan"),
    (lambda: tessik.Response([0, 1], [0], [1.0], [1.0], [1.0, 1.0]), ValueError,
     r"channel_energies must be strictly ascending: channel_energies\[0\] = 1.0 is followed by 1.0"),
    (lambda: tessik.Response([0.0, 1.0], [0], [1.0], [1.0], [1.0]), TypeError,
     "offsets: expected an array of integers, got dtype float64"),
    (lambda: tessik.Response([0, 1], [0], [1 + 1j], [1.0], [1.0]), TypeError,
     "values: expected an array of real numbers, got dtype complex128"),
    (lambda: tessik.Response([0, 1], [2**31], [1.0], [1.0], [1.0]), ValueError, "does not fit in int32"),
    (lambda: tessik.Response.gaussian([1.0, 2.0]), TypeError, "give exactly one of k, sigma, fwhm, got none"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], k=1.0, sigma=1.0), TypeError, "got k, sigma"),
    (lambda: tessik.Response.gaussian([0.0, 2.0], k=0.1), ValueError, "energies must be > 0"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], k=-0.1), ValueError, "k must be a finite number > 0"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], sigma=[1.0, 0.0]), ValueError,
     r"sigma = 0.0 at energies\[1\]"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], sigma=[1.0, 1.0, 1.0]), ValueError, "could not be broadcast"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], fwhm=(1.0, -2.0, 0.0)), ValueError, "FWHM\\^2 = -1 <= 0"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], fwhm=(1.0, 2.0)), TypeError, "three numbers"),
    (lambda: tessik.Response.gaussian([2.0, 1.0], sigma=1.0), ValueError, "strictly ascending"),
    (lambda: tessik.Response.tabulated(np.ones((1, 3)), [1.0], [1.0, 2.0, 3.0], [1.0], [1.0, 2.0, 3.0]),
     ValueError, "at least 2 tabulated rows"),
    (lambda: tessik.Response.tabulated(np.ones((2, 3)), [1.0, 2.0], [1.0, 2.0], [1.0], [1.0, 2.0, 3.0]),
     ValueError, r"ref_axis: expected 3 elements \(one per column of matrix\), got 2"),
    (lambda: tessik.Response.tabulated(np.ones((2, 3)), [1.0, 2.0], [1.0, 2.0, 3.0], [1.0], [1.0, 2.0]),
     ValueError, "measured_axis: expected 3 elements"),
    (lambda: tessik.Response.tabulated(np.ones((2, 3)), [2.0, 1.0], [1.0, 2.0, 3.0], [1.0], [1.0, 2.0, 3.0]),
     ValueError, "ref_positions must be strictly ascending"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], sigma=1.0, channels=[1.0, 2.0]), TypeError,
     "channels are given with edges"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], sigma=1.0, edges=[0.5]), ValueError, "at least 2 edges"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], sigma=1.0, edges=[0.5, 0.4, 2.5]), ValueError,
     "edges lower must be strictly ascending"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], sigma=1.0, edges=([0.5, 2.0], [1.5, 1.8])), ValueError,
     "edges: channel 1 runs from 2.0 to 1.8: expected lower < upper"),
    (lambda: tessik.Response.gaussian([1.0, 2.0], sigma=1.0, edges=[0.5, 1.5, 2.5, 3.5], channels=[1.0]),
     ValueError, r"channels: expected 3 elements \(one per channel of edges\), got 1"),
    (lambda: tessik.Response([0, 1], [0], [1.0], [1.0], [1.0], metadata=[("kind", "x")]), TypeError,
     "metadata: expected a dict with str keys, got list"),
    (lambda: tessik.Response([0, 1], [0], [1.0], [1.0], [1.0], deposits=([0, 1], [1], [2])), ValueError,
     r"deposit_channels: expected channels 0 ... 0, got 1 ... 1"),
    (lambda: tessik.Response([0, 1], [0], [1.0], [1.0], [1.0], deposits=[0, 1]), TypeError,
     r"deposits: expected \(offsets, channels, counts\)"),
    (lambda: tessik.Response.from_dense(np.ones(3)), ValueError, r"a: expected a 2-D array, got shape \(3,\)"),
    (lambda: tessik.Response.from_dense(np.ones((2, 2)), [1.0]), ValueError, "bin_energies: expected 2"),
])
def test_refusals(build, error, message):
    with pytest.raises(error, match=message):
        build()
