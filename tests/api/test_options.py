"""The options object: what tessik.unfold makes of its keywords, its bound history, and the package surface."""

import importlib.metadata
import math
import re
import warnings

import numpy as np
import pytest

import tessik
from tessik import result, unfolding
from tessik.options import HistoryLimitWarning, UnfoldOptions


@pytest.fixture(scope="module")
def response():
    energies = np.linspace(100.0, 1000.0, 48)
    return tessik.Response.gaussian(energies, k=tessik.options.K_SCINTILLATOR)


@pytest.fixture(scope="module")
def counts(response):
    truth = 20.0 + 900.0 * np.exp(-0.5 * ((response.bin_energies - 662.0) / 12.0) ** 2)
    return np.random.default_rng(5).poisson(response.fold(truth), size=(3, response.n_channels)).astype(float)


def same(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def test_the_defaults_are_those_of_unfold():
    options = UnfoldOptions()
    assert (options.iterations, options.replicas, options.threads, options.smoothing) == (100, 200, 0, 0.0)
    assert options.stop == tessik.stop.Rule() and options.history and not options.progress
    # The scintillator resolution the command lines assume: 7 % FWHM at 662 keV.
    k = tessik.options.K_SCINTILLATOR
    assert math.isclose(k * 662.0 * math.sqrt(662.0) / 662.0, 0.07, rel_tol=1e-15)


@pytest.mark.parametrize("keywords", [
    dict(iterations=12, stop=[tessik.stop.tolerance(1e-3), tessik.stop.deviance(1.0)], smoothing=0.05),
    dict(iterations=8, uncertainty="bootstrap", replicas=4, seed=3),
    dict(iterations=6, uncertainty="propagation", threads=2),
])
def test_options_given_as_one_object_give_the_same_bits(response, counts, keywords):
    by_keywords = tessik.unfold(counts, response, **keywords)
    by_object = tessik.unfold(counts, response, options=UnfoldOptions(**keywords))
    for name in ("estimate", "refolded", "std"):
        a, b = getattr(by_keywords, name), getattr(by_object, name)
        assert (a is None and b is None) or same(a, b)
    assert np.array_equal(by_keywords.passes, by_object.passes)


def test_options_and_keywords_together_are_refused(response, counts):
    with pytest.raises(TypeError, match=r"either as options= or as keywords, not both \(got options= and "
                                        r"iterations=5\)"):
        tessik.unfold(counts, response, options=UnfoldOptions(), iterations=5)
    with pytest.raises(TypeError, match="options: expected a tessik.UnfoldOptions, got dict"):
        tessik.unfold(counts, response, options={"iterations": 5})


def test_options_are_frozen_and_checked_again_when_replaced():
    options = UnfoldOptions(iterations=5)
    with pytest.raises(AttributeError):
        options.iterations = 6
    with pytest.raises(ValueError, match="smoothing must lie in 0 <= lambda <= 0.5, got 2.0"):
        options.replace(smoothing=2.0)


# The history is bounded per spectrum (HISTORY_PASSES) and for the whole call
# (HISTORY_BYTES: here 7 passes of the 3 spectra).
@pytest.mark.parametrize("limit, value, said", [
    ("HISTORY_PASSES", 7, "keeps the statistics of its first 7 passes only; "),
    ("HISTORY_BYTES", 16 * 3 * 7, re.escape("first 7 passes only (the history of a call holds at most 336 bytes, "
                                            "16 a pass for each of its 3 spectra)")),
])
def test_history_is_bounded_and_the_estimate_unchanged(response, counts, monkeypatch, limit, value, said):
    """A run beyond the history's limit stops recording (with a warning), not growing; the bits stay."""
    unbounded = tessik.unfold(counts, response, iterations=25)
    monkeypatch.setattr(tessik.options, limit, value)
    with pytest.warns(HistoryLimitWarning, match=said):
        bounded = tessik.unfold(counts, response, iterations=25)
    assert same(bounded.estimate, unbounded.estimate)
    assert bounded.history.deviance.shape == (3, 7)
    assert same(bounded.history.deviance, unbounded.history.deviance[:, :7])
    assert same(bounded.history.change, unbounded.history.change[:, :7])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kept_none = tessik.unfold(counts, response, iterations=25, history=False)
    assert same(kept_none.estimate, unbounded.estimate) and kept_none.history.deviance.shape == (3, 0)
    assert UnfoldOptions(iterations=10**9).history_passes(3) == 7


def test_a_history_of_which_no_pass_fits_is_refused_before_any_pass(response, counts, monkeypatch):
    monkeypatch.setattr(tessik.options, "HISTORY_BYTES", 16 * 3 - 1)
    with pytest.raises(ValueError, match=re.escape("history: one pass of 3 spectra takes 48 bytes of history, more "
                                                   "than the 47 bytes the history of a call holds; give history=False")):
        tessik.unfold(counts, response, iterations=25)
    assert tessik.unfold(counts, response, iterations=25, history=False).history.deviance.shape == (3, 0)


@pytest.mark.parametrize("argument", ["counts", "sensitivity", "start"])
def test_masked_arrays_are_refused_not_unmasked(response, counts, argument):
    given = {"counts": counts[0], "sensitivity": np.ones(response.n_bins), "start": np.ones(response.n_bins)}
    given[argument] = np.ma.masked_array(given[argument], mask=np.arange(given[argument].size) % 5 == 0)
    with pytest.raises(TypeError, match=f"{argument}: expected a plain array, got a masked array, whose mask "
                                        "would be dropped"):
        tessik.unfold(given.pop("counts"), response, iterations=2, **given)


def test_the_package_surface():
    assert tessik.__version__ == importlib.metadata.version("tessik")
    assert [name for name in dir(tessik) if not name.startswith("__")] == sorted(
        name for name in tessik.__all__ if not name.startswith("__"))
    assert "__all__" in dir(tessik) and not any(name.startswith("_") and not name.startswith("__")
                                                for name in dir(tessik))
    assert "importlib" not in dir(tessik)
    assert tessik.UnfoldOptions is UnfoldOptions and tessik.options.REASONS == ("iterations", "tolerance", "deviance", "discrepancy", "holdout")


def test_the_docstring_examples_run():
    import doctest

    import tessik.options

    for module in (tessik.options, unfolding, result):
        failures, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
        assert tried > 0 and failures == 0


def test_the_dask_docstring_example_runs():
    pytest.importorskip("dask")
    import doctest

    import tessik.dask

    failures, tried = doctest.testmod(tessik.dask, optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failures == 0
