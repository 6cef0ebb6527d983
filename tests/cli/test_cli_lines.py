"""tessik-unfold --lines / --nuclides / --lines-output: the line table and the activities, on the shipped
NaI example and on the measured Eu-152 HPGe spectrum; the refusals of the options, before anything runs."""

import importlib.util
import json
import math
import shutil

import numpy as np
import pytest

from support.cli_support import assert_one_line_error, tessik_unfold_k  # noqa: F401 (a fixture)
from tessik.data import eu152_spectrum, example_spectrum

NAI = ["--crystal", "nai-3x3", "--distance", "25", "-n", "30", "--range", "20:"]


@pytest.fixture
def example(tmp_path):
    shutil.copy(example_spectrum(), tmp_path / "nai.spe")
    return "nai.spe"


# The flags, and what the one line on stderr says.
REFUSALS = [
    ("lines-output without lines", ["--fwhm", "20,2.8,0.0008", "--lines-output", "t.csv"],
     "tessik-unfold: error: --lines-output needs --lines or --nuclides"),
    ("lines-output of no known format", ["--fwhm", "20,2.8,0.0008", "--lines", "662", "--lines-output", "t.txt"],
     "tessik-unfold: error: --lines-output t.txt: cannot tell the format from '.txt' (use .csv or .json)"),
    ("a line energy that is not a number", ["--fwhm", "20,2.8,0.0008", "--lines", "662,abc"],
     "tessik-unfold: error: argument --lines: expected line energies in keV > 0, separated by commas, got 'abc' "
     "in '662,abc' (see --help)"),
    ("a line energy at 0", ["--fwhm", "20,2.8,0.0008", "--lines", "0"],
     "tessik-unfold: error: argument --lines: expected line energies in keV > 0"),
    ("an unknown nuclide", ["--crystal", "nai-3x3", "--distance", "25", "--nuclides", "Cs-137,Co-61"],
     "tessik-unfold: error: argument --nuclides: no data for 'Co-61'; the table holds Am-241, Ba-133"),
    ("nuclides with a Gaussian resolution", ["--fwhm", "20,2.8,0.0008", "--nuclides", "Cs-137"],
     "tessik-unfold: error: --nuclides needs a response per photon emitted by the source: --crystal PRESET with "
     "--distance CM, or --response NPZ"),
    ("nuclides with a crystal at no distance", ["--crystal", "nai-3x3", "--nuclides", "Cs-137"],
     "tessik-unfold: error: --nuclides with --crystal needs --distance CM"),
    ("a distance without a crystal", ["--fwhm", "20,2.8,0.0008", "--distance", "25", "--lines", "662"],
     "tessik-unfold: error: --distance goes with --crystal"),
    ("a distance at 0", ["--crystal", "nai-3x3", "--distance", "0"],
     "tessik-unfold: error: argument --distance: expected a distance in cm > 0, got '0'"),
    ("a reference date without nuclides", ["--fwhm", "20,2.8,0.0008", "--lines", "662", "--reference-date",
                                           "2018-01-01"],
     "tessik-unfold: error: --reference-date needs --nuclides"),
    ("a measurement date alone", NAI + ["--nuclides", "Cs-137", "--measurement-date", "2018-09-13"],
     "tessik-unfold: error: --measurement-date goes with --reference-date"),
    ("a reference date that is no date", NAI + ["--nuclides", "Cs-137", "--reference-date", "13/09/2018"],
     "tessik-unfold: error: argument --reference-date: expected an ISO 8601 date such as 2018-09-13"),
    ("lines-output onto the spectrum", ["--fwhm", "20,2.8,0.0008", "--lines", "662", "--lines-output", "nai.spe"],
     "tessik-unfold: error: --lines-output nai.spe is the spectrum nai.spe; it is never overwritten"),
]


@pytest.mark.parametrize("argv, said", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_the_line_options_are_refused_before_anything_runs(tmp_path, tessik_unfold_k, example, argv, said):
    before = sorted(p.name for p in tmp_path.iterdir())
    done = tessik_unfold_k(example, "-o", "u.csv", *argv)
    assert_one_line_error(done, 2, said)
    assert done.stderr.startswith(said)
    assert sorted(p.name for p in tmp_path.iterdir()) == before


# ---------------------------------------------------------------- with the line fit

needs_fit = pytest.mark.skipif(importlib.util.find_spec("tessik.line_fit") is None,
                               reason="the line fit (tessik.lines) is not in this tree")


@pytest.fixture(scope="module")
def nai_response(tmp_path_factory):
    """A coarse 3x3 in. NaI model at 25 cm on the example's channels from 20 keV: 400 bins."""
    import tessik
    from tessik.io.readers import read_spe

    spectrum = read_spe(example_spectrum())
    channels = spectrum.energy[spectrum.energy >= 20.0]
    response = tessik.Response.detector("NaI", 7.62, 7.62, bins=np.linspace(20.0, 2990.0, 400), channels=channels,
                                        resolution="nai-3x3", distance=25.0)
    path = tmp_path_factory.mktemp("nai") / "nai25.npz"
    response.save(path)
    return ["--response", str(path), "-n", "30", "--range", "20:"]


@needs_fit
def test_the_example_gives_its_lines_and_activities_in_the_table_and_the_files(tmp_path, tessik_unfold_k, example):
    pytest.importorskip("matplotlib")
    done = tessik_unfold_k(example, *NAI, "--nuclides", "Cs-137,Co-60,K-40", "--lines", "662,2200,3500",
                         "--lines-output", "lines.json", "-o", "u.csv", "--plot", "u.png")
    assert done.returncode == 0, done.stderr
    table = json.loads((tmp_path / "lines.json").read_text())
    assert table["normalisation"] == "per photon emitted by the source" and table["live_time_s"] == 600.0
    assert "true-coincidence summing is not modelled" in table["not_modelled"]
    by_energy = {round(r["energy_keV"]): r for r in table["lines"]}
    for energy in (662, 1173, 1332, 1461):
        row = by_energy[energy]
        assert row["status"] == "fitted" and row["photons"] > 0 and 0 < row["stat_std"] < row["photons"]
        assert row["photons_per_s"] == pytest.approx(row["photons"] / 600.0)
    # Beyond the response's range (the channels end near 3000 keV): reported so, with no photons.
    assert by_energy[3500]["status"] == "outside the response" and by_energy[3500]["photons"] is None
    # No line at 2200 keV: below its detection limit, with L_D, not 0.
    assert by_energy[2200]["status"] == "below detection limit" and by_energy[2200]["detection_limit_photons"] > 0
    nuclides = {r["nuclide"]: r for r in table["nuclides"]}
    assert set(nuclides) == {"Cs-137", "Co-60", "K-40"}
    for row in nuclides.values():
        assert row["activity_Bq"] > 0 and 0 < row["stat_std_Bq"] < row["activity_Bq"]
    assert nuclides["Co-60"]["dof"] == 1 and nuclides["Co-60"]["lines_used"] == "1173.23 1332.49"
    # The printed table holds the same rows; the spectrum's CSV went to -o only.
    assert "Cs-137" in done.stdout and "outside the response" in done.stdout and "activity Bq" in done.stdout
    assert (tmp_path / "u.csv").read_text().split("\n")[1].startswith("# tessik-unfold") and (tmp_path / "u.png").stat().st_size


@needs_fit
def test_the_csv_table_reads_back_to_the_json_one(tmp_path, tessik_unfold_k, example, nai_response):
    argv = [example, *nai_response, "--lines", "662,1173.2,1332.5", "-o", "u.csv"]
    assert tessik_unfold_k(*argv, "--lines-output", "t.csv").returncode == 0
    assert tessik_unfold_k(*argv, "--lines-output", "t.json").returncode == 0
    rows = [line.split(",") for line in (tmp_path / "t.csv").read_text().splitlines()
            if line and not line.startswith("#")]
    header, body = rows[0], rows[1:]
    table = json.loads((tmp_path / "t.json").read_text())["lines"]
    assert len(body) == len(table) == 3
    for cells, row in zip(body, table):
        for name, cell in zip(header, cells):
            value = row[name]
            if isinstance(value, float):
                assert float(cell) == value
            elif value is None:
                assert cell == ""


@pytest.fixture(scope="module")
def eu152_response(tmp_path_factory):
    """A coarse HPGe model at 7 cm on the Eu-152 file's channels from 100 to 1450 keV: 900 bins."""
    import tessik
    from tessik.io.readers import read_spe

    spectrum = read_spe(eu152_spectrum())
    channels = spectrum.energy[(spectrum.energy >= 100.0) & (spectrum.energy <= 1450.0)]
    response = tessik.Response.detector("Ge", 6.0, 6.0, bins=np.linspace(100.0, 1450.0, 900), channels=channels,
                                        resolution="hpge-coax", distance=7.0)
    path = tmp_path_factory.mktemp("eu152") / "hpge7.npz"
    response.save(path)
    return path


@needs_fit
def test_the_eu152_spectrum_gives_one_activity_from_its_lines(tmp_path, tessik_unfold_k, eu152_response):
    shutil.copy(eu152_spectrum(), tmp_path / "eu.spe")
    done = tessik_unfold_k("eu.spe", "--response", eu152_response, "--range", "100:1450", "-n", "20",
                         "--nuclides", "Eu-152", "--reference-date", "2009-01-01", "--lines-output", "eu.json",
                         "-o", "u.csv")
    assert done.returncode == 0, done.stderr
    table = json.loads((tmp_path / "eu.json").read_text())
    assert table["measurement_date"].startswith("2018-09-13T08:39:08")
    eu = table["nuclides"][0]
    fitted = [r for r in table["lines"] if r["status"] == "fitted"]
    assert len(fitted) >= 11 and eu["dof"] == len(eu["lines_used"].split()) - 1 >= 10
    assert eu["activity_Bq"] > 0 and eu["stat_std_Bq"] > 0 and math.isfinite(eu["chi2_stat"])
    used = [line for line in eu["line_activities"] if line["status"] == "fitted"]
    assert len(used) == eu["dof"] + 1 and all(line["activity_Bq"] > 0 for line in used)
    # 9.7 years of decay from the reference date: D = 2^(-9.70 / 13.517).
    assert eu["decay_factor"] == pytest.approx(2 ** (-9.7030 / 13.517), rel=1e-3)
    assert "true-coincidence summing is not modelled" in table["not_modelled"]
    # Eu-152 at 7 cm: the summing warning, one line on stderr.
    assert "warning: activities: Eu-152 at 7 cm: true-coincidence summing is not modelled" in done.stderr


@needs_fit
def test_a_file_without_a_live_time_gives_lines_but_no_activities(tmp_path, tessik_unfold_k, nai_response):
    from tessik.io.readers import read_spe

    spectrum = read_spe(example_spectrum())
    (tmp_path / "s.csv").write_text("".join(f"{float(e)!r},{float(c)!r}\n" for e, c in zip(spectrum.energy, spectrum.counts[0])))
    done = tessik_unfold_k("s.csv", *nai_response, "--lines", "662")
    assert done.returncode == 0, done.stderr
    assert "fitted" in done.stdout
    done = tessik_unfold_k("s.csv", *nai_response, "--nuclides", "Cs-137")
    assert_one_line_error(done, 1, "s.csv: --nuclides needs the live time, which the file does not give")
