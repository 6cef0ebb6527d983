"""The estimate's bins: a fine law (HPGe) gets bins of about a third of its FWHM by default, so that its
lines are lines and not one-channel spikes; --bins and --bin-width choose them; a scintillator's law keeps
a bin per channel."""

import numpy as np
import pytest

from support.cli_support import tessik_unfold_k  # noqa: F401 (a fixture)
from support.measured_like import EU152_LINES, HPGE_FWHM, hpge_spectrum, nai_spectrum
from tessik.detector.resolution import ResolutionLaw

FWHM = ",".join(map(repr, HPGE_FWHM))


@pytest.fixture(scope="module")
def hpge():
    return hpge_spectrum(1e6, seed=5, channels=4096)


def table(path):
    return np.genfromtxt(path, delimiter=",", names=True, comments="#")


def settings(path):
    return path.read_text().splitlines()[1]


def test_default_bins_of_a_fine_law_hold_each_line_at_its_energy(tmp_path, tessik_unfold_k, hpge):
    (tmp_path / "s.spe").write_bytes(hpge.spe())
    done = tessik_unfold_k("s.spe", "--fwhm", FWHM, "-o", "u.csv")
    assert done.returncode == 0 and "warning" not in done.stderr, done.stderr
    rows = table(tmp_path / "u.csv")
    assert "bins of about FWHM/3" in settings(tmp_path / "u.csv")
    width = np.diff(rows["energy"])
    law = ResolutionLaw.quadratic(*HPGE_FWHM).fwhm(rows["energy"][:-1])
    # A third of the FWHM, never narrower than a channel (3000/4096 keV).
    assert np.all(width > 0.99 * np.maximum(law / 3.0, 3000.0 / 4096)) and np.all(width < 1.2 * np.maximum(law / 3.0, 3000.0 / 4096))
    for energy, _ in EU152_LINES:
        fwhm = ResolutionLaw.quadratic(*HPGE_FWHM).fwhm(energy)
        near = np.abs(rows["energy"] - energy) < 1.5 * fwhm
        # One line, one peak: the largest bin is within a bin of the line's energy ...
        peak = rows["energy"][near][np.argmax(rows["unfolded"][near])]
        assert abs(peak - energy) <= 1.01 * np.max(width[near[:-1]]), energy
        # ... and it holds the line's photons and the continuum's under it (the weakest line holds
        # 5e4 counts of the 1e6: 0.5 % Poisson; the window's edges are bins', not the model's channels').
        truth = np.sum(hpge.photons[np.abs(hpge.energy - energy) < 1.5 * fwhm])
        assert abs(np.sum(rows["unfolded"][near]) / truth - 1.0) < 0.02, energy


@pytest.mark.parametrize("option, rows_expected, said", [
    (["--bins", "channels"], 4096 - 12, None),
    (["--bins", "400"], 400, "400 bins following the FWHM"),
    (["--bin-width", "2"], 1496, "1496 bins of 2.0"),
])
def test_bins_and_bin_width_choose_the_bins(tmp_path, tessik_unfold_k, hpge, option, rows_expected, said):
    (tmp_path / "s.spe").write_bytes(hpge.spe())
    done = tessik_unfold_k("s.spe", "--fwhm", FWHM, "-n", "20", "-o", "u.csv", *option)
    assert done.returncode == 0, done.stderr
    rows = table(tmp_path / "u.csv")
    assert rows.size == rows_expected
    if said is None:
        assert rows.dtype.names == ("energy", "measured", "unfolded")
    else:
        assert said in settings(tmp_path / "u.csv") and rows.dtype.names == ("energy", "unfolded")
    if option[0] == "--bin-width":
        assert np.allclose(np.diff(rows["energy"]), 2.0)


def test_a_scintillator_keeps_a_bin_per_channel_bit_for_bit(tmp_path, tessik_unfold_k):
    measured = nai_spectrum(1e5, seed=2)
    (tmp_path / "s.spe").write_bytes(measured.spe())
    for name, extra in (("a.csv", []), ("b.csv", ["--bins", "channels"])):
        assert tessik_unfold_k("s.spe", "--resolution", "nai-3x3", "-n", "30", "-o", name, *extra).returncode == 0
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()
