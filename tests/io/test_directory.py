"""A directory of spectrum files (one spectrum each) as a collection: tessik-survey over it, resumed."""

import numpy as np
import pytest

import tessik
from support.spectrum_files import n42_2011, spe_bytes
from tessik.options import K_SCINTILLATOR

pytest.importorskip("dask")
h5py = pytest.importorskip("h5py")

from tessik.cli import survey  # noqa: E402
from tessik.io import collections  # noqa: E402

M, K = 40, 12
ENERGY = 200.0 + 20.0 * np.arange(M)
TRUTH = 20.0 + 400.0 * np.exp(-0.5 * ((ENERGY - 662.0) / 25.0) ** 2)
COUNTS = np.random.default_rng(20).poisson(TRUTH, (K, M)).astype(np.float64)


def spe_directory(path, counts=COUNTS):
    path.mkdir()
    for i, row in enumerate(counts):
        (path / f"run{i:04d}.spe").write_bytes(spe_bytes(row, mca_cal=(200.0, 20.0, "keV"),
                                                         meas_tim=f"{100 + i} {101 + i}"))
    (path / "README.txt").write_text("notes of the survey, not a spectrum\n")
    return path


def test_a_directory_opens_as_a_collection_in_the_order_of_its_names(tmp_path):
    directory = spe_directory(tmp_path / "walk")
    collection = collections.open_collection(str(directory))
    assert collection.shape == (K, M) and collection.location.kind == "directory"
    assert collection.energies.tobytes() == ENERGY.tobytes()
    assert collection.live_times.tolist() == [100.0 + i for i in range(K)]
    assert collection.read().tobytes() == COUNTS.tobytes()
    assert collection.to_dask(5).compute().tobytes() == COUNTS.tobytes()
    assert collections.default_output(collection.location).container == str(tmp_path / "walk.unfolded.h5")


def test_survey_over_a_directory_equals_unfold_and_resumes(tmp_path, capsys):
    directory = spe_directory(tmp_path / "walk")
    out = tmp_path / "walk.unfolded.h5"
    arguments = [str(directory), "-k", repr(K_SCINTILLATOR), "-n", "20", "--chunk", "4", "--no-progress"]
    assert survey.main(arguments) == 0, capsys.readouterr().err
    expected = tessik.unfold(COUNTS, tessik.Response.gaussian(ENERGY, k=K_SCINTILLATOR), iterations=20)
    with h5py.File(out, "r") as f:
        assert f["estimate"][()].tobytes() == np.asarray(expected.estimate).tobytes()
        assert f["done"][()].tolist() == [1, 1, 1]
    # A chunk lost (as by a run interrupted before writing it) is the only one computed again.
    with h5py.File(out, "r+") as f:
        f["estimate"][4:8] = np.nan
        f["done"][1] = 0
    capsys.readouterr()
    assert survey.main(arguments) == 0
    assert "(2 written before); 4 spectra unfolded" in capsys.readouterr().err
    with h5py.File(out, "r") as f:
        assert f["estimate"][()].tobytes() == np.asarray(expected.estimate).tobytes()


def test_survey_over_a_directory_builds_the_law_on_the_channels_extents_as_tessik_unfold_does(tmp_path, capsys):
    """The survey built a --fwhm law on the channels' lower edges as points, tessik-unfold on each channel's
    extent E(c)..E(c+1): the same file gave two estimates, half a channel apart."""
    from tessik.cli import unfold as cli_unfold

    directory = spe_directory(tmp_path / "walk", COUNTS[:2])
    out = tmp_path / "walk.unfolded.h5"
    assert survey.main([str(directory), "--fwhm", "10,0.5,0", "-n", "20", "--no-progress"]) == 0, \
        capsys.readouterr().err
    capsys.readouterr()
    assert cli_unfold.main([str(directory / "run0001.spe"), "--fwhm", "10,0.5,0", "-n", "20"]) == 0
    lines = [line for line in capsys.readouterr().out.splitlines() if not line.startswith("#")]
    table = np.array([[float(v) for v in line.split(",")] for line in lines[1:]])
    with h5py.File(out, "r") as f:
        surveyed = f["estimate"][1]
    # The survey divides by the law's own efficiency, tessik-unfold by 1: they differ in the last bits
    # (3e-15 here); half a channel apart the two estimates differed by up to 115 %.
    np.testing.assert_allclose(surveyed, table[:, 2], rtol=1e-9)


def test_n42_files_make_a_collection_too(tmp_path):
    (tmp_path / "car").mkdir()
    for i, row in enumerate(COUNTS[:3]):
        (tmp_path / "car" / f"{i}.n42").write_bytes(n42_2011({f"s{i}": row}, coefficients=(200.0, 20.0)))
    collection = collections.open_collection(str(tmp_path / "car"))
    assert collection.read().tobytes() == COUNTS[:3].tobytes()


REFUSED = {
    "a file of another length": (lambda d: (d / "zz.spe").write_bytes(spe_bytes(COUNTS[0, :30],
                                                                                 mca_cal=(200.0, 20.0, "keV"))),
                                 "zz.spe: 30 channels, run0000.spe (the first file) has 40"),
    "a file of another calibration": (lambda d: (d / "zz.spe").write_bytes(spe_bytes(COUNTS[0],
                                                                                     mca_cal=(199.0, 20.0, "keV"))),
                                      "zz.spe: energy calibration E = 199.0 + 20.0*c keV differs from run0000.spe's"),
    "a file of two spectra": (lambda d: (d / "zz.n42").write_bytes(n42_2011({"a": COUNTS[0], "b": COUNTS[1]},
                                                                            coefficients=(200.0, 20.0))),
                              "zz.n42: holds 2 spectra; a directory collection takes files of one spectrum each"),
}


@pytest.mark.parametrize("spoil, fragment", REFUSED.values(), ids=REFUSED.keys())
def test_a_directory_of_unlike_files_is_refused_naming_the_file(tmp_path, capsys, spoil, fragment):
    directory = spe_directory(tmp_path / "walk", COUNTS[:2])
    spoil(directory)
    assert survey.main([str(directory), "--no-progress"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and fragment in err, err


def test_files_of_other_first_channels_are_compared_by_their_energies(tmp_path, capsys):
    """b.spe's $DATA started at channel 5 with a.spe's coefficients: it was stacked on a.spe's energies."""
    directory = tmp_path / "shifted"
    directory.mkdir()
    (directory / "a.spe").write_bytes(spe_bytes(COUNTS[0], mca_cal=(200.0, 20.0, "keV")))
    (directory / "b.spe").write_bytes(spe_bytes(COUNTS[1], first=5, mca_cal=(200.0, 20.0, "keV")))
    assert survey.main([str(directory), "--no-progress"]) == 1
    assert "b.spe: energy calibration E = 200.0 + 20.0*c keV from channel 5 differs from a.spe's" in \
        capsys.readouterr().err
    # The same energies written from another first channel and offset make one axis.
    (directory / "b.spe").write_bytes(spe_bytes(COUNTS[1], first=5, mca_cal=(100.0, 20.0, "keV")))
    assert collections.open_collection(str(directory)).read().tobytes() == COUNTS[:2].tobytes()
