"""tessik-calibrate on SPE files of a known calibration: what it prints, writes and refuses."""

import numpy as np
import pytest

from support.calibration_problems import PROBLEMS, draw
from support.spectrum_files import spe_bytes
from tessik.cli import calibrate as calibrate_cli
from tessik.io.readers import read_file


@pytest.fixture
def nai_spe(tmp_path):
    counts = draw("nai-cs137-k40", 1e6, np.random.default_rng(5))
    path = tmp_path / "nai.spe"
    path.write_bytes(spe_bytes(counts.astype(int)))
    return path


def test_writes_what_calibration_takes_and_a_calibrated_copy(tmp_path, nai_spe, capsys):
    p = PROBLEMS["nai-cs137-k40"]
    out, spe = tmp_path / "cal.txt", tmp_path / "calibrated.spe"
    assert calibrate_cli.main([str(nai_spe), "--lines", "661.66,1460.82", "-o", str(out), "--spe-out", str(spe)]) == 0
    printed = capsys.readouterr().out
    assert "661.66" in printed and "offset" in printed
    offset, gain = map(float, out.read_text().split(","))
    assert abs(gain - p.gain) < 0.01 and abs(offset - p.offset) < 3.0
    # The copy reads back with the fitted calibration and the same counts.
    copied, original = read_file(spe).spectra[0], read_file(nai_spe).spectra[0]
    np.testing.assert_array_equal(copied.counts, original.counts)
    np.testing.assert_allclose(copied.calibration.coefficients[:2], (offset, gain), rtol=1e-6)


def test_first_channel_shifts_the_coefficients(tmp_path):
    counts = draw("nai-cs137-k40", 1e6, np.random.default_rng(6))
    path = tmp_path / "shifted.spe"
    path.write_bytes(spe_bytes(counts.astype(int), first=100))
    out = tmp_path / "cal.txt"
    assert calibrate_cli.main([str(path), "--lines", "661.66,1460.82", "-o", str(out)]) == 0
    offset, gain = map(float, out.read_text().split(","))
    # The file numbers its channels from 100: E(100) is the first channel's lower edge.
    p = PROBLEMS["nai-cs137-k40"]
    assert abs(offset + 100 * gain - p.offset) < 3.0


@pytest.mark.parametrize("args,status,message", [
    (["--lines", "661.66"], 2, "--lines"),
    (["--lines", "661.66,1460.82,2614.5,3000"], 1, "no peak found"),
    (["--lines", "661.66,1460.82", "--degree", "3"], 2, "--degree"),
])
def test_refusals_in_one_line(nai_spe, capsys, args, status, message):
    assert calibrate_cli.main([str(nai_spe), *args]) == status
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1


def test_spe_out_needs_an_spe_file(tmp_path, capsys):
    table = tmp_path / "counts.csv"
    table.write_text("\n".join(map(str, range(10))))
    assert calibrate_cli.main([str(table), "--lines", "1,2", "--spe-out", str(tmp_path / "x.spe")]) in (1, 2)
    assert "error" in capsys.readouterr().err


@pytest.mark.parametrize("lines,status,said", [
    ("661.66,1460.82", 0, "note: --calibrate-from: E = "),
    # Two lines have no peak: the run ends, naming a line, before anything is unfolded.
    ("661.66,1460.82,2614.5,3000", 1, "--calibrate-from: "),
])
def test_unfold_calibrates_from_the_spectrum_itself(tmp_path, capsys, lines, status, said):
    from tessik.cli import unfold

    counts = draw("nai-cs137-k40", 1e6, np.random.default_rng(7))
    path = tmp_path / "uncalibrated.spe"
    path.write_bytes(spe_bytes(counts.astype(int)))
    out = tmp_path / "u.csv"
    assert unfold.main([str(path), "--calibrate-from", lines, "--fwhm", "20,2.8,0.0008", "-n", "5",
                        "-o", str(out)]) == status
    err = capsys.readouterr().err
    assert said in err
    if status == 0:
        energies = np.genfromtxt(out, delimiter=",", names=True)["energy"]
        # The last channel's energy (its lower edge, or its centre half a channel of 2.93 keV
        # above) as the true calibration puts it, within a channel.
        p = PROBLEMS["nai-cs137-k40"]
        assert abs(energies[-1] - (p.offset + p.gain * (counts.size - 1))) < 1.5 + p.gain
    else:
        assert not out.exists()
