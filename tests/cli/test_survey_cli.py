"""tessik-survey and tessik-unfold on a collection: written, resumed, interrupted, refused."""

import os
import signal
import time

import numpy as np
import pytest

import tessik

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr")

from support.dask_problem import DEVIANCE, M, _write_collection, same  # noqa: E402

# isort: split
from support.dask_problem import counts, response  # noqa: E402,F401 (fixtures)
from tessik.cli import survey as dask_cli  # noqa: E402
from tessik.cli.collection import names_collection  # noqa: E402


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
