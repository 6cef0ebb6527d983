"""What tessik-unfold writes, other tools read: the CSV with pandas and numpy.genfromtxt, the .nc/.h5
dataset with xarray, holding the same numbers as the CSV and every setting and the file's metadata."""

import numpy as np
import pytest

from support.cli_support import tessik_unfold_k  # noqa: F401 (a fixture)
from support.spectrum_files import spe_bytes, table_of

ENERGY = np.arange(200.0, 1000.0, 20.0)
ALPHA = np.round(50.0 + 400.0 * np.exp(-0.5 * ((ENERGY - 662.0) / 25.0) ** 2))
BETA = np.round(20.0 + 150.0 * np.exp(-0.5 * ((ENERGY - 400.0) / 20.0) ** 2))
FILES = {"run.spe": spe_bytes(ALPHA, mca_cal=(200.0, 20.0, "keV")),
         "two.csv": table_of(ENERGY, ALPHA, BETA, header=["energy", "alpha", "beta"])}
RUN = ["--fwhm", "400,0,0", "-n", "20", "--errors", "bootstrap:5", "--seed", "3"]


@pytest.fixture
def files(tmp_path):
    for name, data in FILES.items():
        (tmp_path / name).write_bytes(data)
    return tmp_path


@pytest.mark.parametrize("source, columns", [("run.spe", ["energy", "measured", "unfolded", "std"]),
                                             ("two.csv", ["energy", "alpha", "alpha_unfolded", "alpha_std",
                                                          "beta", "beta_unfolded", "beta_std"])])
def test_the_csv_reads_with_pandas_and_numpy(files, tessik_unfold_k, source, columns):
    pandas = pytest.importorskip("pandas")
    assert tessik_unfold_k(source, *RUN, "-o", "u.csv").returncode == 0
    by_numpy = np.genfromtxt(files / "u.csv", delimiter=",", names=True, comments="#")
    # pandas' default parser of floats is not exact to the last bit; its round-trip one is.
    by_pandas = pandas.read_csv(files / "u.csv", comment="#", float_precision="round_trip")
    assert list(by_numpy.dtype.names) == columns == list(by_pandas.columns)
    for name in columns:
        assert by_numpy[name].tobytes() == by_pandas[name].to_numpy().tobytes()
    assert by_numpy["energy"].tobytes() == ENERGY.tobytes()


@pytest.mark.parametrize("suffix", [".nc", ".h5"])
def test_the_dataset_holds_the_csvs_numbers_and_the_settings(files, tessik_unfold_k, suffix):
    xarray = pytest.importorskip("xarray")
    assert tessik_unfold_k("run.spe", *RUN, "-o", "u.csv").returncode == 0
    done = tessik_unfold_k("run.spe", *RUN, "-o", f"u{suffix}")
    assert done.returncode == 0, done.stderr
    csv = np.genfromtxt(files / "u.csv", delimiter=",", names=True)
    with xarray.open_dataset(files / f"u{suffix}") as dataset:
        assert dataset["estimate"].values.tobytes() == csv["unfolded"].tobytes()
        assert dataset["std"].values.tobytes() == csv["std"].tobytes()
        assert dataset["counts"].values.tobytes() == csv["measured"].tobytes()
        assert dataset["energy"].values.tobytes() == ENERGY.tobytes()
        assert dataset["energy"].attrs["units"] == dataset["channel_energy"].attrs["units"] == "keV"
        assert dataset["refolded"].shape == (ENERGY.size,) and int(dataset["passes"]) == 20
        attrs = dataset.attrs
        assert attrs["live_time"] == 600.0 and attrs["real_time"] == 612.0
        assert attrs["calibration"] == "E = 200.0 + 20.0*ch keV" and attrs["replicas"] == 5 and attrs["seed"] == 3
        assert attrs["settings"] == (files / "u.csv").read_text().splitlines()[1][len("# tessik-unfold "):]
        assert attrs["deviance"] > 0 and "FWHM" in attrs["resolution"]


def test_the_dataset_of_several_spectra_in_another_unit(files, tessik_unfold_k):
    xarray = pytest.importorskip("xarray")
    done = tessik_unfold_k("two.csv", *RUN, "--unit", "MeV", "-o", "u.nc")
    assert done.returncode == 0, done.stderr
    with xarray.open_dataset(files / "u.nc") as dataset:
        assert list(dataset["spectrum"].values) == ["alpha", "beta"]
        assert dataset["estimate"].dims == ("spectrum", "energy") and dataset["counts"].shape == (2, ENERGY.size)
        assert dataset["energy"].attrs["units"] == "MeV"
        assert np.array_equal(dataset["channel_energy"].values, ENERGY / 1000.0)


def test_a_dataset_without_its_engine_is_refused_before_any_work(files, tessik_unfold_k, monkeypatch):
    from tessik.cli import dataset

    monkeypatch.setattr(dataset, "ENGINES", ("no_such_engine",))
    done = tessik_unfold_k("run.spe", *RUN, "-o", "u.nc")
    assert done.returncode == 2
    assert "--output u.nc: a NetCDF/HDF5 output needs h5netcdf or netCDF4" in done.stderr
    assert not (files / "u.nc").exists()
