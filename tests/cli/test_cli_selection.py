"""tessik-unfold on files of several detectors and samples: --detector, --sample, --sum, --list, --rate,
--energy-at, the live and real times in the output, and the refusals."""

import math

import numpy as np
import pytest

from support.cli_support import assert_one_line_error, tessik_unfold_bare, tessik_unfold_k  # noqa: F401 (fixtures)
from support.spectrum_files import n42_2006, n42_2006_portal, n42_2011, n42_measurements, spe_bytes, table_of, tka_bytes
from tessik.utils.numerics.native import deconvolution as dc

DEFAULT_K = 0.07 / math.sqrt(662.0)
M = 40
ENERGY = 200.0 + 20.0 * np.arange(M)
PEAK = np.round(30.0 + 300.0 * np.exp(-0.5 * ((ENERGY - 662.0) / 25.0) ** 2))

# A portal: detectors A1..A4 share one calibration, B1..B4 another.
CALIBRATIONS = {**{f"A{i}": (200.0, 20.0) for i in range(1, 5)}, **{f"B{i}": (195.0, 20.5) for i in range(1, 5)}}
SAMPLES = 133
COUNTS = np.random.default_rng(18).poisson(PEAK / 40.0, (SAMPLES, 8, M)).astype(np.float64)


def read_output(text):
    lines = text.splitlines()
    names = lines[0].split(",")
    table = np.array([[float(v) for v in line.split(",")] for line in lines[2:]]).reshape(-1, len(names))
    return lines[1], names, {name: table[:, i] for i, name in enumerate(names)}


def richardson_lucy(counts, iterations=30, energy=ENERGY):
    return dc.richardson_lucy_cy(energy.copy(), counts, DEFAULT_K, np.ones_like(energy), iterations, False, 0.0)


@pytest.fixture
def portal(tmp_path):
    (tmp_path / "rpm.n42").write_bytes(n42_2006_portal(COUNTS, CALIBRATIONS))
    return "rpm.n42"


def test_list_shows_detectors_samples_and_calibrations_in_a_few_lines(portal, tessik_unfold_k):
    done = tessik_unfold_k(portal, "--list")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "rpm.n42: N42-2006, 1064 spectra of 8 detectors (A1, A2, A3, A4, ...) x 133 samples (1 to 133)"
    assert len(lines) == 12 and max(map(len, lines)) < 130
    assert lines[2].split()[:4] == ["A1", "133", "1-133", "40"]
    assert "0.24 (sum 31.92)" in lines[2] and "E = 200.0 + 20.0*c keV" in lines[2]
    assert "E = 195.0 + 20.5*c keV" in lines[9]
    assert lines[-1].startswith("choose with --detector NAME")


def test_a_file_of_several_calibrations_is_refused_with_how_to_choose(portal, tessik_unfold_k):
    done = tessik_unfold_k(portal)
    assert_one_line_error(done, 1, "rpm.n42: holds 1064 spectra of 8 detectors (A1, A2, A3, A4, ...) x 133 samples "
                                   "(1 to 133) with different energy calibrations; choose with --detector NAME")
    assert len(done.stderr) < 320


CHOICES = {
    # arguments, the spectra (sample index, detector index) added into each output column, the column names
    "one detector, one sample": (["--detector", "A2", "--sample", "7"], [[(6, 1)]], ["measured"]),
    "one detector, samples summed": (["--detector", "A3", "--sum", "samples"], [[(s, 2) for s in range(SAMPLES)]],
                                     ["measured"]),
    "a range of samples of one detector": (["--detector", "A1", "--sample", "5:7"], [[(4, 0)], [(5, 0)], [(6, 0)]],
                                           ["A1-5", "A1-6", "A1-7"]),
    "detectors of one calibration summed, per sample": (
        ["--detector", "A1", "--detector", "A4", "--sample", "2:3", "--sum", "detectors"],
        [[(1, 0), (1, 3)], [(2, 0), (2, 3)]], ["A1+A4 sample2", "A1+A4 sample3"]),
    "both sums": (["--detector", "A1", "--detector", "A2", "--sum", "detectors", "--sum", "samples"],
                  [[(s, d) for s in range(SAMPLES) for d in (0, 1)]], ["measured"]),
}


@pytest.mark.parametrize("arguments, parts, names", CHOICES.values(), ids=CHOICES.keys())
def test_detector_sample_and_sum_selection(portal, tessik_unfold_k, arguments, parts, names):
    done = tessik_unfold_k(portal, *arguments, "-n", "10")
    assert done.returncode == 0, done.stderr
    header, columns, table = read_output(done.stdout)
    assert table["energy"].tobytes() == ENERGY.tobytes()
    for name, part in zip(names, parts):
        expected = COUNTS[part[0]].copy()
        for s, d in part[1:]:
            expected = expected + COUNTS[s, d]
        label = name if len(names) > 1 else "measured"
        assert table[label].tobytes() == expected.tobytes(), name
        unfolded = f"{name}_unfolded" if len(names) > 1 else "unfolded"
        assert table[unfolded].tobytes() == richardson_lucy(expected, 10).tobytes()
    # The times of what was unfolded: samples add, detectors counting together keep theirs.
    samples = len({s for s, _ in parts[0]}) if "samples" in arguments else 1
    assert f"live time {math.fsum([0.24] * samples)!r} s" in header, header


REFUSED = {
    "detectors of different calibrations summed": (
        ["--detector", "A1", "--detector", "B2", "--sample", "1", "--sum", "detectors"],
        "rpm.n42: --sum detectors: detectors A1 and B2 have different energy calibrations (E = 200.0 + 20.0*c keV; "
        "E = 195.0 + 20.5*c keV); add only detectors of one calibration"),
    "an unknown detector": (["--detector", "C9"], "rpm.n42: no detector 'C9'; it has A1, A2, A3, A4, B1, B2, B3, B4"),
    "samples beyond the file": (["--detector", "A1", "--sample", "200:300"],
                                "rpm.n42: no sample in 200:300; its samples are 1 to 133"),
    "two detectors of two calibrations": (["--detector", "A1", "--detector", "B1", "--sample", "4"],
                                          "holds 2 spectra of 2 detectors (A1, B1) x 1 sample (4) with different "
                                          "energy calibrations"),
}


@pytest.mark.parametrize("arguments, fragment", REFUSED.values(), ids=REFUSED.keys())
def test_choices_the_file_cannot_give_are_refused(portal, tessik_unfold_k, arguments, fragment):
    assert_one_line_error(tessik_unfold_k(portal, *arguments), 1, fragment)


def test_a_sample_that_is_not_a_number_is_a_usage_error(portal, tessik_unfold_k):
    done = tessik_unfold_k(portal, "--sample", "3:x")
    assert done.returncode == 2 and "expected a sample number N or a range A:B" in done.stderr


LIVE_TIMES = {
    # files, arguments, live time per spectrum, the header's words
    "SPE": ({"s.spe": spe_bytes(PEAK, mca_cal=(200.0, 20.0, "keV"))}, ["s.spe"], [600.0],
            "live time 600.0 s, real time 612.0 s, started 2026-12-18T09:14:02"),
    "TKA with --calibration": ({"s.tka": tka_bytes(598.5, 612.0, PEAK)}, ["s.tka", "--calibration", "200,20"],
                               [598.5], "live time 598.5 s, real time 612.0 s"),
    "N42-2011, two spectra": ({"s.n42": n42_2011({"fg": PEAK, "bg": PEAK[::-1]}, coefficients=(200.0, 20.0))},
                              ["s.n42"], [600.0, 600.0], "live time 600.0 s each, real time 612.0 s each"),
    "N42-2006": ({"s.n42": n42_2006(PEAK, (200.0, 20.0), compressed=True, times=(3599.5, 3600))}, ["s.n42"],
                 [3599.5], "live time 3599.5 s, real time 3600.0 s"),
    "portal, one detector's samples summed": (
        {"rpm.n42": n42_2006_portal(COUNTS[:4], CALIBRATIONS)}, ["rpm.n42", "--detector", "B4", "--sum", "samples"],
        [math.fsum([0.24] * 4)],
        f"live time {math.fsum([0.24] * 4)!r} s, real time 1.0 s, started 2026-12-18T09:00:00, detector B4, "
        "samples summed"),
}


@pytest.mark.parametrize("files, arguments, live, words", LIVE_TIMES.values(), ids=LIVE_TIMES.keys())
def test_live_time_goes_to_the_output_and_rate_divides_by_it(tmp_path, tessik_unfold_k, files, arguments, live, words):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    done = tessik_unfold_k(*arguments, "-n", "5")
    assert done.returncode == 0, done.stderr
    header, names, counts = read_output(done.stdout)
    assert words in header, header
    done = tessik_unfold_k(*arguments, "-n", "5", "--rate")
    assert done.returncode == 0, done.stderr
    header, rate_names, rates = read_output(done.stdout)
    assert "counts per second of live time" in header and rate_names == names
    per = (len(names) - 1) // len(live)
    for i, name in enumerate(names[1:]):
        assert rates[name].tobytes() == (counts[name] / live[i // per]).tobytes(), name
    assert rates["energy"].tobytes() == counts["energy"].tobytes()


def test_tka_with_a_calibration_takes_its_first_two_numbers_as_times(tmp_path, tessik_unfold_k):
    (tmp_path / "s.tka").write_bytes(tka_bytes(598.5, 612.0, PEAK))
    done = tessik_unfold_k("s.tka", "--calibration", "200,20", "-n", "7")
    assert done.returncode == 0, done.stderr
    header, _, table = read_output(done.stdout)
    assert table["energy"].tobytes() == ENERGY.tobytes() and table["measured"].tobytes() == PEAK.tobytes()
    assert table["unfolded"].tobytes() == richardson_lucy(PEAK, 7).tobytes()
    assert_one_line_error(tessik_unfold_k("s.tka"), 1, "s.tka: has no energy calibration; give --calibration")


def test_rate_needs_a_live_time(tmp_path, tessik_unfold_k):
    (tmp_path / "s.csv").write_bytes(table_of(ENERGY, PEAK))
    assert_one_line_error(tessik_unfold_k("s.csv", "--rate"), 1, "s.csv: --rate needs live times, which a table does not give")
    (tmp_path / "s.spe").write_bytes(spe_bytes(PEAK, mca_cal=(200.0, 20.0, "keV")).replace(b"600 612", b"0 0"))
    assert_one_line_error(tessik_unfold_k("s.spe", "--rate"), 1, "s.spe: --rate needs the live time, which")
    assert_one_line_error(tessik_unfold_k("s.csv", "--detector", "A1"), 1, "a table names no detectors or samples")


def test_energy_at_centre_moves_every_channel_by_half_its_width(tmp_path, tessik_unfold_k):
    (tmp_path / "s.spe").write_bytes(spe_bytes(PEAK, mca_cal=(200.0, 20.0, "keV")))
    edge = read_output(tessik_unfold_k("s.spe", "-n", "3").stdout)[2]["energy"]
    header, _, table = read_output(tessik_unfold_k("s.spe", "-n", "3", "--energy-at", "centre").stdout)
    assert edge.tobytes() == ENERGY.tobytes()
    assert table["energy"].tobytes() == (ENERGY + 10.0).tobytes() and "energies at channel centres" in header
    header, _, table = read_output(tessik_unfold_k("s.spe", "-n", "3", "--energy-at", "centre",
                                                 "--calibration", "200,20").stdout)
    assert table["energy"].tobytes() == (ENERGY + 10.0).tobytes()


def test_the_summary_of_many_spectra_names_none_of_them(portal, tessik_unfold_k, tmp_path):
    done = tessik_unfold_k(portal, "--detector", "A1", "-n", "2", "-o", "out.csv")
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("tessik-unfold: 40 points x 133 spectra, passes 2 over 133 spectra (iterations 133)")
    header = (tmp_path / "out.csv").read_text().splitlines()[1]
    assert "passes 2 over 133 spectra (iterations 133)" in header and len(header) < 400


def test_a_chn_file_through_specutils_warns_in_one_line(tmp_path, tessik_unfold_k):
    specutils = pytest.importorskip("SpecUtils")
    f = specutils.SpecFile()
    m = specutils.Measurement.new()
    m.setGammaCounts([float(c) for c in PEAK], 100.0, 101.0)
    m.setEnergyCalibration(specutils.EnergyCalibration.fromPolynomial(M, [200.0, 20.0]))
    f.addMeasurement(m, True)
    f.writeAllToFile(str(tmp_path / "s.chn"), specutils.SaveSpectrumAsType.Chn)
    done = tessik_unfold_k("s.chn", "-n", "3")
    assert done.returncode == 0
    assert done.stderr == f"tessik-unfold: warning: s.chn: SpecUtils reads channels 0, 1, {M - 2} and {M - 1} of a " \
                          "CHN file as 0, whatever the file holds there: they are left out, as not measured " \
                          f"(channels 2 to {M - 3} are read)\n"
    header, _, table = read_output(done.stdout)
    # The four channels are not unfolded as measured zeros: the rows are channels 2 to M-3.
    assert table["measured"].tobytes() == PEAK[2:-2].tobytes() and "live time 100.0 s" in header
    assert table["energy"].tolist() == ENERGY[2:-2].tolist()


# ------------------------------------------------------------------ measurement classes

@pytest.fixture
def background_and_sum(tmp_path):
    """A handheld's N42: a 3000 s background, a 300 s foreground, and the instrument's sum of both."""
    counts = np.random.default_rng(6).poisson(PEAK / 4.0).astype(np.float64)
    background = np.random.default_rng(7).poisson(np.full(M, 30.0)).astype(np.float64)
    (tmp_path / "bgfg.n42").write_bytes(n42_measurements(
        [("Background", 3000, background), ("Foreground", 300, counts)],
        derived=[("Foreground", 3300, counts + background)], coefficients=(200.0, 20.0, 0.0)))
    return "bgfg.n42", counts, background


@pytest.mark.parametrize("arguments, columns, live", [
    ([], ["measured"], "live time 300.0 s"),
    # --sum samples added the background to the foreground: a live time of 3300 s.
    (["--sum", "samples"], ["measured"], "live time 300.0 s"),
    (["--class", "background"], ["measured"], "live time 3000.0 s"),
    (["--class", "foreground", "--class", "derived"], ["foreground2-g", "foreground1-sum-g"], "live times 300.0, 3300.0 s"),
], ids=["default", "--sum samples", "--class background", "--class foreground and derived"])
def test_a_background_or_a_sum_in_the_file_is_taken_only_when_chosen(background_and_sum, tessik_unfold_k,
                                                                    arguments, columns, live):
    name, counts, background = background_and_sum
    done = tessik_unfold_k(name, *arguments)
    assert done.returncode == 0, done.stderr
    header, names, table = read_output(done.stdout)
    assert names[1::2] == columns and live in header
    if arguments in ([], ["--sum", "samples"]):
        assert table["measured"].tolist() == counts.tolist()
        assert "note: bgfg.n42: left out 1 Background, 1 derived Foreground spectra (--class chooses" in done.stderr
    else:
        assert "(--class chooses" not in done.stderr


def test_the_background_measurement_of_the_file_serves_as_its_background(background_and_sum, tessik_unfold_k,
                                                                         tmp_path):
    """A handheld's file holds its own background: --background takes that measurement, not the foreground."""
    name, counts, background = background_and_sum
    done = tessik_unfold_k(name, "--background", name)
    assert done.returncode == 0, done.stderr
    assert f"background {name}: scaled by 0.1 (the ratio of live times" in done.stderr
    np.save(tmp_path / "expected.npy", background * (300.0 / 3000.0))
    by_hand = tessik_unfold_k(name, "--background", "expected.npy")
    assert by_hand.returncode == 0, by_hand.stderr
    ours, theirs = read_output(done.stdout)[2], read_output(by_hand.stdout)[2]
    assert ours.keys() == theirs.keys() and all(ours[c].tobytes() == theirs[c].tobytes() for c in ours)


def test_list_shows_each_class_and_needs_no_resolution(background_and_sum, tessik_unfold_bare):
    """--list was refused without a resolution, while the refusals of a file tell users to run it."""
    done = tessik_unfold_bare("bgfg.n42", "--list")
    assert done.returncode == 0, done.stderr
    assert ["det sample 1: Background", "det sample 2: Foreground", "det sample 3: derived Foreground"] == [
        line for line in done.stdout.splitlines() if line.startswith("det sample")]
    assert "taken by default: the counted Foreground" in done.stdout


def test_a_file_without_a_foreground_names_what_it_holds(tmp_path, tessik_unfold_k):
    (tmp_path / "bg.n42").write_bytes(n42_measurements([("Background", 3000, PEAK)],
                                                       coefficients=(200.0, 20.0, 0.0)))
    done = tessik_unfold_k("bg.n42")
    assert_one_line_error(done, 1, "bg.n42: holds no counted foreground spectrum (1 Background); choose with --class")
    assert tessik_unfold_k("bg.n42", "--class", "background").returncode == 0


def test_a_background_file_of_several_calibrations_gets_no_advice_it_cannot_follow(portal, tmp_path, tessik_unfold_k):
    """The refusal told users to choose a background's detectors with --detector, which chooses the spectrum's."""
    (tmp_path / "one.n42").write_bytes(n42_2011({"s": COUNTS[0, 0]}, coefficients=(200.0, 20.0)))
    done = tessik_unfold_k("one.n42", "--background", portal)
    assert_one_line_error(done, 1, "rpm.n42: holds 1064 spectra of 8 detectors")
    assert "--detector" not in done.stderr and "a file read whole here must hold spectra of one length" in done.stderr


def test_sums_of_other_first_channels_say_so(tmp_path):
    """Spectra of one length but other first channels were refused as '1024 channels, B 1024'."""
    import dataclasses

    from tessik.cli.selection import Refusal, _sum
    from tessik.io.readers import read_file

    (tmp_path / "two.n42").write_bytes(n42_2006_portal(COUNTS[:2, :1], {"A1": (200.0, 20.0)}))
    first, second = read_file(tmp_path / "two.n42").spectra
    with pytest.raises(Refusal, match="A1 sample 1 starts at channel 0, A1 sample 2 at channel 5"):
        _sum([first, dataclasses.replace(second, first_channel=5)], "samples", "sum", "two.n42")


def test_a_live_time_longer_than_the_real_time_is_noted(tmp_path, tessik_unfold_k):
    (tmp_path / "lt.spe").write_bytes(spe_bytes(PEAK, mca_cal=(200.0, 20.0, "keV"), meas_tim="700 612"))
    done = tessik_unfold_k("lt.spe", "-n", "2")
    assert done.returncode == 0
    assert "warning: lt.spe: $DATA (line 12): live time 700.0 s longer than the real time 612.0 s" in done.stderr


def test_several_spectra_are_not_titled_by_the_first(tmp_path):
    """The plot of several spectra was titled with the first one's id."""
    from tessik.cli import unfold

    (tmp_path / "two.n42").write_bytes(n42_2011({"first": PEAK, "second": PEAK}, coefficients=(200.0, 20.0)))
    (tmp_path / "one.n42").write_bytes(n42_2011({"first": PEAK}, coefficients=(200.0, 20.0)))
    titles = [unfold.read_input(unfold.build_parser().parse_args([str(tmp_path / name), "-k", "0.003"])).title
              for name in ("two.n42", "one.n42")]
    assert titles == [None, "first"]


def test_counts_that_are_not_whole_numbers_are_one_warning_line(tmp_path, tessik_unfold_k):
    (tmp_path / "rate.spe").write_bytes(spe_bytes(PEAK / 600.0, mca_cal=(200.0, 20.0, "keV")))
    done = tessik_unfold_k("rate.spe", "-n", "2")
    assert done.returncode == 0
    (line,) = [line for line in done.stderr.splitlines() if "warning:" in line]
    assert line.startswith("tessik-unfold: warning: rate.spe: counts that are not whole numbers (line 13 (channel 0)")
    assert "Poisson" in line
