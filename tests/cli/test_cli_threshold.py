"""tessik-unfold leaves out the channels below the discriminator and an overflow channel, in one note, so
that the deviance rule and the output see only the channels that hold the spectrum; --range and
--keep-threshold choose otherwise, and a response file keeps its channels."""

import numpy as np
import pytest

from support.cli_support import tessik_unfold_k  # noqa: F401 (a fixture)
from support.measured_like import hpge_spectrum, nai_spectrum


@pytest.fixture(scope="module")
def nai():
    return nai_spectrum(1e6, seed=1, overflow=3e5)


@pytest.fixture(scope="module")
def hpge():
    return hpge_spectrum(1e6, seed=1, channels=4096, overflow=2e5)


def rows(path):
    return np.genfromtxt(path, delimiter=",", names=True, comments="#")


@pytest.mark.parametrize("which, resolution", [("nai", ["--crystal", "nai-3x3"]),
                                               ("hpge", ["--fwhm", "0.81,0.0019,0", "--bins", "channels"])])
def test_the_threshold_is_left_out_and_the_deviance_rule_is_met(request, tmp_path, tessik_unfold_k, which,
                                                                resolution):
    measured = request.getfixturevalue(which)
    (tmp_path / "s.spe").write_bytes(measured.spe())
    done = tessik_unfold_k("s.spe", *resolution, "--stop", "deviance:1", "-o", "u.csv")
    assert done.returncode == 0, done.stderr
    notes = [line for line in done.stderr.splitlines() if "note:" in line]
    # The one warning a run of the typical crystal gives is that it is used untuned.
    warned = [line for line in done.stderr.splitlines() if "warning" in line and "used untuned" not in line]
    assert len(notes) == 1 and not warned, done.stderr
    assert "below the discriminator" in notes[0] and "overflow channel" in notes[0]
    assert "--range EMIN:EMAX" in notes[0] and "--keep-threshold" in notes[0]
    table = rows(tmp_path / "u.csv")
    m = measured.counts.size
    assert measured.first - 1 <= m - 1 - table.size <= measured.first
    assert table["energy"][-1] == measured.energy[-2]

    kept = tessik_unfold_k("s.spe", *resolution, "--stop", "deviance:1", "-o", "k.csv", "--keep-threshold")
    assert kept.returncode == 0 and "discriminator" not in kept.stderr
    assert "never met" in kept.stderr


def test_range_chooses_the_channels_instead(tmp_path, tessik_unfold_k, nai):
    (tmp_path / "s.spe").write_bytes(nai.spe())
    done = tessik_unfold_k("s.spe", "--fwhm", "20,2.8,0.0008", "--range", "5:", "-n", "3", "-o", "u.csv")
    assert done.returncode == 0 and "discriminator" not in done.stderr
    assert rows(tmp_path / "u.csv")["energy"][0] == nai.energy[3]


def test_a_response_file_keeps_all_of_its_channels(tmp_path, tessik_unfold_k, hpge):
    import tessik

    (tmp_path / "s.spe").write_bytes(hpge.spe())
    tessik.Response.gaussian(hpge.energy, fwhm=(0.81, 0.0019, 0.0)).save(tmp_path / "r.npz")
    done = tessik_unfold_k("s.spe", "--response", "r.npz", "-n", "3", "-o", "u.csv")
    assert done.returncode == 0 and "discriminator" not in done.stderr
    assert rows(tmp_path / "u.csv").size == hpge.counts.size
