"""tessik-response tune: a response tuned on a spectrum of known lines, written with its uncertainty, that
tessik-unfold --response takes as it is."""

import warnings

import numpy as np
import pytest

import tessik
from support.cli_support import assert_one_line_error, tessik_response, tessik_unfold_bare  # noqa: F401
from support.spectrum_files import spe_bytes
from tessik import nuclides

CHANNELS = np.arange(2000) * 0.75 + 0.375            # 0 ... 1500 keV in 0.75 keV channels
LIVE = 2000.0


def shape(e):
    x = np.log(e / 400.0)
    return np.exp(-0.2 * x + 0.1 * x * x)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A preset response file and an Eu-152 spectrum drawn from it with its efficiency off by shape(E)."""
    where = tmp_path_factory.mktemp("tune")
    response = tessik.Response.detector("Ge", 6.0, 6.0, bins=np.arange(60.0, 1490.0, 4.0), channels=CHANNELS,
                                        resolution="hpge-coax", distance=7.0)
    response.save(where / "preset.npz")
    lines = [x for x in nuclides.get("Eu-152").lines if 100.0 < x.energy < 1480.0]
    energies = np.array([x.energy for x in lines])
    emitted = 2.0e4 * LIVE * np.array([x.probability for x in lines]) * shape(energies)
    truth = tessik.Response.detector("Ge", 6.0, 6.0, bins=energies, channels=CHANNELS, resolution="hpge-coax",
                                     distance=7.0)
    mean = truth.fold(emitted) + 20.0
    counts = np.random.default_rng(31).poisson(mean)
    (where / "eu152.spe").write_bytes(spe_bytes(counts, mca_cal=(0.375, 0.75, "keV"), meas_tim=f"{LIVE:g} {LIVE:g}"))
    return where


def test_a_tuned_response_file_carries_its_uncertainty_and_unfolds_without_the_preset_note(
        files, tessik_response, tessik_unfold_bare):
    done = tessik_response("tune", files / "eu152.spe", "--nuclides", "Eu-152", "--response", files / "preset.npz",
                           "--lines", "121.78,344.28,778.90,964.06,1408.01", "-o", files / "tuned.npz")
    assert done.returncode == 0, done.stderr
    assert "tuned on 5 lines" in done.stdout and "Eu-152" in done.stdout
    tuned = tessik.Response.load(files / "tuned.npz")
    u = tuned.uncertainty
    assert u.kind == "tune" and "p0 fixed" in u.description
    preset = tessik.Response.load(files / "preset.npz")
    # The tune recovers the shape of the efficiency error relative to E0, within its stated std.
    e = np.array([244.7, 411.1, 867.4, 1112.1])
    got = tuned.efficiency[np.searchsorted(tuned.bin_energies, e)] / preset.efficiency[
        np.searchsorted(preset.bin_energies, e)]
    want = shape(e) / shape(u.e0)
    std = np.sqrt(np.diag(u.covariance(e)) - u.normalisation_std ** 2)
    assert np.all(np.abs(np.log(got / want)) < 3 * std + 0.01), (got / want, std)
    with warnings.catch_warnings():
        warnings.simplefilter("error", tessik.warnings.UntunedResponseWarning)
        done = tessik_unfold_bare(files / "eu152.spe", "--response", files / "tuned.npz", "--iterations", "3",
                                  "-o", files / "out.csv")
    assert done.returncode == 0, done.stderr
    assert "untuned" not in done.stderr


@pytest.mark.parametrize("args, fragment", [
    (["--nuclides", "Eu-152", "--lines", "500"], "500 keV is no line of Eu-152"),
    (["--nuclides", "Xx-999"], "Xx-999"),
])
def test_tune_refuses_in_one_line(files, tessik_response, args, fragment):
    done = tessik_response("tune", files / "eu152.spe", "--response", files / "preset.npz", *args,
                           "-o", files / "never.npz")
    assert_one_line_error(done, 1, fragment, prog="tessik-response")
    assert not (files / "never.npz").exists()
