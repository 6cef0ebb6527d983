"""tessik-unfold --background FILE: the background's counts reach the
unfolding, scaled by the ratio of live times where both files give one (said
in one line on stderr), and a background that does not fit is refused in one
line."""

import numpy as np
import pytest

from support.cli_support import assert_one_line_error, tessik_unfold_k  # noqa: F401
from support.spectrum_files import npy_bytes, spe_bytes

CHANNELS = 64
PEAK = (40.0 + 900.0 * np.exp(-0.5 * ((np.arange(CHANNELS) - 30.0) / 2.5) ** 2)).round()
FLAT = np.full(CHANNELS, 60.0)
CALIBRATION = (200.0, 20.0, "keV")


def unfolded(text):
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    return np.array([[float(v) for v in line.split(",")] for line in lines[1:]])[:, 2]


def test_background_scaled_by_the_live_times(tmp_path, tessik_unfold_k):
    (tmp_path / "s.spe").write_bytes(spe_bytes(PEAK, mca_cal=CALIBRATION, meas_tim="600 612"))
    (tmp_path / "b.spe").write_bytes(spe_bytes(FLAT, mca_cal=CALIBRATION, meas_tim="1200 1210"))
    (tmp_path / "half.npy").write_bytes(npy_bytes(0.5 * FLAT))
    scaled = tessik_unfold_k("s.spe", "--background", "b.spe")
    assert scaled.returncode == 0, scaled.stderr
    assert scaled.stderr == "tessik-unfold: background b.spe: scaled by 0.5 (the ratio of live times, " \
                            "spectrum / background)\n"
    assert "background from b.spe" in scaled.stdout
    table = tessik_unfold_k("s.spe", "--background", "half.npy")
    assert table.returncode == 0, table.stderr
    assert "background half.npy: not scaled: the background file gives no live time" in table.stderr
    assert unfolded(scaled.stdout).tobytes() == unfolded(table.stdout).tobytes()
    plain = tessik_unfold_k("s.spe")
    assert unfolded(plain.stdout).sum() > unfolded(scaled.stdout).sum() + 0.5 * FLAT.sum()


@pytest.mark.parametrize("background, fragment", [
    (np.full(CHANNELS - 1, 1.0), "b.npy: has 63 channels, the spectrum s.spe has 64"),
    (np.full((2, CHANNELS), 1.0), "b.npy: holds 2 background spectra; give one, or one per spectrum (1)"),
    (np.r_[np.full(CHANNELS - 1, 1.0), -1.0], "background"),
])
def test_a_background_that_does_not_fit(tmp_path, tessik_unfold_k, background, fragment):
    (tmp_path / "s.spe").write_bytes(spe_bytes(PEAK, mca_cal=CALIBRATION))
    (tmp_path / "b.npy").write_bytes(npy_bytes(background))
    done = tessik_unfold_k("s.spe", "--background", "b.npy")
    assert done.returncode != 0
    assert "Traceback" not in done.stderr and fragment in done.stderr, done.stderr


@pytest.mark.parametrize("calibration, refused, outcome", [
    ((205.0, 20.0, "keV"), False, "differs from that of the spectrum s.spe by up to 0.25 channels"),
    ((100.0, 21.5, "keV"), True, "differs from that of the spectrum s.spe by up to 5 channels"),
])
def test_a_background_of_another_calibration(tmp_path, tessik_unfold_k, calibration, refused, outcome):
    # The background is used channel by channel: one measured with another gain would put its lines
    # in other channels than the spectrum's.
    (tmp_path / "s.spe").write_bytes(spe_bytes(PEAK, mca_cal=CALIBRATION, meas_tim="600 612"))
    (tmp_path / "b.spe").write_bytes(spe_bytes(FLAT, mca_cal=calibration, meas_tim="1200 1210"))
    done = tessik_unfold_k("s.spe", "--background", "b.spe")
    assert outcome in done.stderr, done.stderr
    assert (done.returncode != 0) == refused and "Traceback" not in done.stderr, done.stderr
