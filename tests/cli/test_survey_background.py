"""tessik-survey --background FILE: each spectrum's background is the file's counts scaled to its live time.

The reference is tessik.unfold with the background that tessik-unfold forms
for the same files (counts x live time of the spectrum / live time of the
background), bit for bit.  Where a spectrum has no live time to scale to, the
run is refused in one line before its output is made; a resumed run with
another background is a run of other settings.
"""

import types

import numpy as np
import pytest

import tessik
from support.spectrum_files import npy_bytes, spe_bytes

pytest.importorskip("dask")
h5py = pytest.importorskip("h5py")

from tessik.cli import survey  # noqa: E402
from tessik.cli import unfold as unfold_cli  # noqa: E402
from tessik.options import K_SCINTILLATOR  # noqa: E402

M, K = 40, 9
ENERGY = 200.0 + 20.0 * np.arange(M)
CALIBRATION = (200.0, 20.0, "keV")
BACKGROUND = np.round(30.0 + 10.0 * np.cos(np.arange(M) / 6.0))        # counts over BACKGROUND_TIME
BACKGROUND_TIME = 1200.0
LIVE = 100.0 + 37.0 * np.arange(K)                                      # seconds, one per spectrum
RESPONSE = tessik.Response.gaussian(ENERGY, k=K_SCINTILLATOR)


def measured(live=LIVE, seed=21):
    """Spectra of a line over the background, each for its own live time."""
    line = 600.0 * np.exp(-0.5 * ((ENERGY - 662.0) / 25.0) ** 2)
    rng = np.random.default_rng(seed)
    return np.array([rng.poisson(line * t / 100.0 + BACKGROUND * t / BACKGROUND_TIME) for t in live], np.float64)


def spe_directory(path, counts, live):
    path.mkdir()
    for i, (row, t) in enumerate(zip(counts, live)):
        times = "" if t is None else f"{t:g} {t + 1:g}"
        (path / f"run{i:04d}.spe").write_bytes(spe_bytes(row, mca_cal=CALIBRATION, meas_tim=times))
    return path


def hdf5_collection(path, counts, live=None):
    with h5py.File(path, "w") as f:
        f.create_dataset("flight/counts", data=counts, chunks=(4, M))
        f["flight/counts"].attrs["channel_energies"] = ENERGY
        if live is not None:
            f["flight/live_time"] = live
    return f"{path}:/flight/counts"


def write_background(path, *, live_time=BACKGROUND_TIME, counts=BACKGROUND):
    if path.suffix == ".npy":
        path.write_bytes(npy_bytes(counts))
    else:
        path.write_bytes(spe_bytes(counts, mca_cal=CALIBRATION, meas_tim=f"{live_time:g} {live_time + 5:g}"))
    return path


def run(capsys, *args, main=survey.main):
    capsys.readouterr()
    status = main([str(a) for a in args])
    return status, capsys.readouterr().err


def estimates(output, name="estimate"):
    with h5py.File(output, "r") as f:
        return f[name][()] if name in f else f[f"flight/counts_{name}"][()]


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


ARGS = ("-k", repr(K_SCINTILLATOR), "-n", "25", "--chunk", "4", "--no-progress")


SOURCES = {
    "a directory of SPE files": lambda t, counts: (str(spe_directory(t / "walk", counts, LIVE)),
                                                   t / "walk.unfolded.h5"),
    "HDF5 with a live_time dataset": lambda t, counts: (hdf5_collection(t / "survey.h5", counts, LIVE),
                                                        t / "survey.unfolded.h5"),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_the_background_is_scaled_to_each_spectrums_live_time(tmp_path, capsys, source):
    counts = measured()
    given, output = SOURCES[source](tmp_path, counts)
    background = write_background(tmp_path / "b.spe")
    status, err = run(capsys, given, "--background", background, *ARGS)
    assert status == 0, err
    note, summary = err.splitlines()
    # Nine different ratios: the note gives their range.
    assert note == f"tessik-survey: background {background}: scaled by 0.0833333 to 0.33 (the ratio of " \
                   "live times, spectrum / background)", err
    assert summary.startswith("tessik-survey: 3 chunks of 9 spectra")
    expected = tessik.unfold(counts, RESPONSE, iterations=25,
                             background=BACKGROUND[None, :] * (LIVE / BACKGROUND_TIME)[:, None])
    assert same(estimates(output), expected.estimate)
    # Spectrum 4 alone with its own scaled background (what tessik-unfold unfolds for its file): the same bits.
    one = tessik.unfold(counts[4], RESPONSE, iterations=25, background=BACKGROUND * (LIVE[4] / BACKGROUND_TIME))
    assert same(estimates(output)[4], one.estimate)
    plain = tessik.unfold(counts, RESPONSE, iterations=25)
    assert (plain.estimate.sum(axis=1) > expected.estimate.sum(axis=1)).all()


def test_a_background_without_a_live_time_is_taken_as_the_expected_counts(tmp_path, capsys):
    counts = measured()
    source = hdf5_collection(tmp_path / "survey.h5", counts)
    background = write_background(tmp_path / "b.npy", counts=BACKGROUND / 8.0)
    status, err = run(capsys, source, "--background", background, *ARGS)
    assert status == 0, err
    assert err.splitlines()[0] == f"tessik-survey: background {background}: not scaled: the background file " \
                                  "gives no live time"
    expected = tessik.unfold(counts, RESPONSE, iterations=25, background=BACKGROUND / 8.0)
    assert same(estimates(tmp_path / "survey.unfolded.h5"), expected.estimate)
    # One background per spectrum, as given.
    per_spectrum = write_background(tmp_path / "each.npy", counts=np.outer(LIVE, BACKGROUND) / BACKGROUND_TIME)
    status, err = run(capsys, source, "--background", per_spectrum, "-o", tmp_path / "each.h5", *ARGS)
    assert status == 0, err
    expected = tessik.unfold(counts, RESPONSE, iterations=25, background=np.outer(LIVE, BACKGROUND) / BACKGROUND_TIME)
    assert same(estimates(tmp_path / "each.h5"), expected.estimate)


def test_tessik_unfold_hands_its_background_to_the_collection_run(tmp_path, capsys):
    counts = measured()
    source = hdf5_collection(tmp_path / "survey.h5", counts)
    background = write_background(tmp_path / "b.npy", counts=BACKGROUND / 8.0)
    status, err = run(capsys, source, "--background", background, *ARGS, main=unfold_cli.main)
    assert status == 0, err
    expected = tessik.unfold(counts, RESPONSE, iterations=25, background=BACKGROUND / 8.0)
    assert same(estimates(tmp_path / "survey.unfolded.h5"), expected.estimate)


def _lacking(tmp_path):
    live = list(LIVE)
    live[2] = live[7] = None
    return str(spe_directory(tmp_path / "walk", measured(), live))


@pytest.mark.parametrize("source, background, words", [
    (lambda t: hdf5_collection(t / "survey.h5", measured()), lambda t: write_background(t / "b.spe"),
     "b.spe: gives a live time, but the collection {t}/survey.h5:/flight/counts gives none for spectra 0, 1, 2, 3, "
     "4, 5, 6, 7 and 1 more: the background cannot be scaled to them; give it as the expected counts of each "
     "spectrum, in a file without a live time (a .npy or a table)"),
    (_lacking, lambda t: write_background(t / "b.spe"),
     "b.spe: gives a live time, but the collection {t}/walk gives none for spectra 2, 7: the background cannot be "
     "scaled to them"),
    (lambda t: hdf5_collection(t / "survey.h5", measured()), lambda t: write_background(t / "b.npy",
                                                                                         counts=BACKGROUND[:-1]),
     "b.npy: has 39 channels, the collection {t}/survey.h5:/flight/counts has 40"),
    (lambda t: hdf5_collection(t / "survey.h5", measured()),
     lambda t: write_background(t / "b.npy", counts=np.ones((2, M))),
     "b.npy: holds 2 background spectra; give one, or one per spectrum (9)"),
    (lambda t: hdf5_collection(t / "survey.h5", measured()),
     lambda t: write_background(t / "b.npy", counts=np.r_[np.ones(M - 1), np.nan]),
     "b.npy"),
])
def test_a_background_that_cannot_serve_the_collection_is_refused_before_the_output(tmp_path, capsys, source,
                                                                                    background, words):
    given, path = source(tmp_path), background(tmp_path)
    status, err = run(capsys, given, "--background", path, *ARGS)
    assert status == 1, err
    assert err.startswith("tessik-survey: error: ") and err.count("\n") == 1, err
    assert words.format(t=tmp_path) in err, err
    assert not list(tmp_path.glob("*.unfolded.*"))


def test_a_resumed_run_with_another_background_is_a_run_of_other_settings(tmp_path, capsys):
    counts = measured()
    directory = spe_directory(tmp_path / "walk", counts, LIVE)
    background = write_background(tmp_path / "b.spe")
    output = tmp_path / "walk.unfolded.h5"
    status, err = run(capsys, directory, "--background", background, *ARGS)
    assert status == 0, err
    status, err = run(capsys, directory, "--background", background, *ARGS)
    assert status == 0 and "(3 written before); 0 spectra unfolded" in err, err
    refused = {
        "no background": (),
        "another background": ("--background", write_background(tmp_path / "b2.spe", counts=BACKGROUND + 1.0)),
        "another live time": ("--background", write_background(tmp_path / "b3.spe", live_time=600.0)),
    }
    for name, more in refused.items():
        status, err = run(capsys, directory, *more, *ARGS)
        assert status == 1 and "holds results of other settings (differ in background" in err, (name, err)
    status, err = run(capsys, directory, *refused["another background"], "--overwrite", *ARGS)
    assert status == 0, err
    expected = tessik.unfold(counts, RESPONSE, iterations=25,
                             background=(BACKGROUND + 1.0)[None, :] * (LIVE / BACKGROUND_TIME)[:, None])
    assert same(estimates(output), expected.estimate)


class _Read:
    """What read_spectra gives for a background file of these rows and live times."""

    def __init__(self, times):
        self.counts, self.live_time, self.energy = np.ones((len(times), M)), list(times), None

    n_channels = M


@pytest.mark.parametrize("spectra, backgrounds, words", [
    ([100.0, None, 300.0], [600.0], "gives a live time, but the collection c.h5 gives none for spectra 1: the "
                                    "background cannot be scaled to them"),
    ([100.0, 200.0, 300.0], [600.0, None, 600.0], "gives a live time, but not for the backgrounds of spectra 1: "),
    ([100.0, 200.0, 300.0], [600.0, 0.0, 600.0], "gives a live time, but not for the backgrounds of spectra 1: "),
])
def test_whose_live_time_is_missing_is_said(monkeypatch, spectra, backgrounds, words):
    from tessik.cli import background
    from tessik.cli.common import Failure

    monkeypatch.setattr(background, "BoundedFile", lambda path: types.SimpleNamespace(kind="n42"))
    monkeypatch.setattr(background, "read_spectra", lambda path, **kw: _Read(backgrounds))
    with pytest.raises(Failure, match=words):
        background.read_background("b.n42", (3, M), spectra, "the collection c.h5", partial=False)
    # tessik-unfold scales where it can, and says so.
    read = background.read_background("b.n42", (3, M), spectra, "the spectrum s.n42")
    assert "elsewhere not scaled" in read.note and read.factors[1] == 1.0
