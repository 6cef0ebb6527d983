"""The resolution options of tessik-unfold: no silent default, the presets, the SPE file's own
$SHAPE_CAL, and the channels at or below 0 keV, which are left out with a note."""

import numpy as np
import pytest

import tessik
from support.cli_support import assert_one_line_error, tessik_unfold_bare  # noqa: F401 (a fixture)
from support.spectrum_files import spe_bytes, table_of
from tessik.detector.resolution import PRESETS, ResolutionLaw, preset
from tessik.gaussian import SIGMA_TO_FWHM

ENERGY = np.arange(200.0, 1000.0, 20.0)
COUNTS = np.round(50.0 + 400.0 * np.exp(-0.5 * ((ENERGY - 662.0) / 25.0) ** 2))


def read_output(text):
    lines = text.splitlines()
    names = lines[0].split(",")
    table = np.array([[float(v) for v in line.split(",")] for line in lines[2:]]).reshape(-1, len(names))
    return lines[1], {name: table[:, i] for i, name in enumerate(names)}


def expected(response, counts, iterations=30):
    return np.asarray(tessik.unfold(counts, response, iterations=iterations,
                                    sensitivity=np.ones(response.n_bins)).estimate)


def write(tmp_path, files):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)


REFUSED = {
    "nothing named": ([], "no resolution given: name one with --response NPZ, --crystal PRESET, --fwhm A,B,C, "
                          "--shape-cal, "
                          "--resolution PRESET or -k K"),
    "unknown preset": (["--resolution", "nai-4x4"], "argument --resolution: unknown preset 'nai-4x4': expected one of"),
    "preset and k": (["--resolution", "labr3", "-k", "0.003"],
                     "argument -k/--k: not allowed with argument --resolution"),
    "preset and a response": (["--resolution", "labr3", "--response", "r.npz"],
                              "argument --response: not allowed with argument --resolution"),
    "shape-cal and fwhm": (["--fwhm", "1,0,0", "--shape-cal"],
                           "argument --shape-cal: not allowed with argument --fwhm"),
}


@pytest.mark.parametrize("extra, message", REFUSED.values(), ids=REFUSED.keys())
def test_the_command_line_must_name_a_resolution(tmp_path, tessik_unfold_bare, extra, message):
    write(tmp_path, {"s.csv": table_of(ENERGY, COUNTS)})
    assert_one_line_error(tessik_unfold_bare("s.csv", *extra), 2, message)


@pytest.mark.parametrize("name", PRESETS)
def test_a_preset_is_its_law_on_the_channels(tmp_path, tessik_unfold_bare, name):
    write(tmp_path, {"s.csv": table_of(ENERGY, COUNTS)})
    # A bin per channel (HPGe's default bins are coarser: tests/cli/test_cli_bins.py).
    done = tessik_unfold_bare("s.csv", "--resolution", name, "-n", "30", "--bins", "channels")
    assert done.returncode == 0, done.stderr
    header, table = read_output(done.stdout)
    want = expected(tessik.Response.gaussian(ENERGY, fwhm=preset(name).coefficients), COUNTS)
    assert table["unfolded"].tobytes() == want.tobytes()
    assert f"preset {name} (typical, not your detector)" in header


def test_k_is_still_richardson_lucys_law(tmp_path, tessik_unfold_bare):
    from tessik.utils.numerics.native import deconvolution as dc

    write(tmp_path, {"s.csv": table_of(ENERGY, COUNTS)})
    done = tessik_unfold_bare("s.csv", "-k", "0.003", "-n", "7")
    assert done.returncode == 0, done.stderr
    _, table = read_output(done.stdout)
    want = dc.richardson_lucy_cy(ENERGY.copy(), COUNTS, 0.003, np.ones_like(ENERGY), 7, False, 0.0)
    assert table["unfolded"].tobytes() == want.tobytes()


def on_channel_extents(energy, edges, sigma, nsigma=5.0):
    """A plain reference of the response on calibrated channels: row i a line at energy[i], each channel
    c the Gaussian's integral from edges[c] to edges[c + 1] where the channel meets energy ± nsigma*sigma,
    the row normalised to one."""
    import math

    rows = []
    for e, s in zip(energy.tolist(), sigma.tolist()):
        row = [0.0] * (len(edges) - 1)
        for c in range(len(edges) - 1):
            low, high = edges[c], edges[c + 1]
            if high > e - nsigma * s and low < e + nsigma * s:
                row[c] = 0.5 * (math.erf((high - e) / (s * math.sqrt(2.0))) - math.erf((low - e) / (s * math.sqrt(2.0))))
        total = sum(row)
        rows.append([v / total for v in row])
    return tessik.Response.from_dense(np.array(rows), bin_energies=energy, channel_energies=energy)


@pytest.mark.parametrize("fwhm", [(30.0, 0.5, 1e-4), (0.0, 0.0, 0.0009)], ids=["quadratic", "relative"])
def test_fwhm_on_calibrated_channels_is_response_gaussian_on_their_edges(tmp_path, tessik_unfold_bare, fwhm):
    # The calibration gives channel c the extent E(c) ... E(c + 1): Python builds the same rows from the edges.
    write(tmp_path, {"run.spe": spe_bytes(COUNTS, mca_cal=(200.0, 20.0, "keV"))})
    done = tessik_unfold_bare("run.spe", "--fwhm", ",".join(map(repr, fwhm)), "-n", "9", "--bins", "channels")
    assert done.returncode == 0, done.stderr
    _, table = read_output(done.stdout)
    response = tessik.Response.gaussian(ENERGY, fwhm=fwhm, edges=np.append(ENERGY, ENERGY[-1] + 20.0))
    assert table["unfolded"].tobytes() == expected(response, COUNTS, 9).tobytes()
    reference = on_channel_extents(ENERGY, np.append(ENERGY, ENERGY[-1] + 20.0),
                                   ResolutionLaw.quadratic(*fwhm).sigma(ENERGY))
    np.testing.assert_allclose(dense(response), dense(reference), rtol=1e-12, atol=1e-15)


def dense(response):
    out = np.zeros((response.n_bins, response.n_channels))
    out[np.repeat(np.arange(response.n_bins), np.diff(response.offsets)), response.indices] = response.values
    return out


def spe_with_shape(counts, shape_lines, offset=200.0):
    text = spe_bytes(counts, mca_cal=(offset, 20.0, "keV")).decode()
    before, _, after = text.partition("$SHAPE_CAL:\r\n")
    rest = after.split("\r\n", 2)[2]          # the default's two lines
    return (before + "".join(line + "\r\n" for line in shape_lines) + rest).encode()


def test_shape_cal_is_fwhm_in_channels_at_the_channel(tmp_path, tessik_unfold_bare):
    # FWHM = 1.5 + 0.002*ch channels; 20 keV per channel.
    write(tmp_path, {"run.spe": spe_with_shape(COUNTS, ["$SHAPE_CAL:", "2", "1.5 0.002"])})
    done = tessik_unfold_bare("run.spe", "--shape-cal", "-n", "9")
    assert done.returncode == 0, done.stderr
    header, table = read_output(done.stdout)
    ch = np.arange(ENERGY.size, dtype=np.float64)
    sigma = ((1.5 + 0.002 * ch) * 20.0) / SIGMA_TO_FWHM
    want = expected(on_channel_extents(ENERGY, np.append(ENERGY, ENERGY[-1] + 20.0), sigma), COUNTS, 9)
    np.testing.assert_allclose(table["unfolded"], want, rtol=1e-12)
    assert "$SHAPE_CAL" in header


def test_shape_cal_on_the_channels_kept(tmp_path, tessik_unfold_bare):
    # With --range the channel numbers stay the file's own.
    write(tmp_path, {"run.spe": spe_with_shape(COUNTS, ["$SHAPE_CAL:", "3", "1.0 0.05 0.0"])})
    done = tessik_unfold_bare("run.spe", "--shape-cal", "--range", "400:", "-n", "5")
    assert done.returncode == 0, done.stderr
    _, table = read_output(done.stdout)
    keep = ENERGY >= 400.0
    ch = np.flatnonzero(keep).astype(np.float64)
    sigma = ((1.0 + 0.05 * ch) * 20.0) / SIGMA_TO_FWHM
    want = expected(on_channel_extents(ENERGY[keep], np.append(ENERGY[keep], ENERGY[-1] + 20.0), sigma),
                    COUNTS[keep], 5)
    np.testing.assert_allclose(table["unfolded"], want, rtol=1e-12)


SHAPE_REFUSED = {
    "no section": (["$SPEC_REM:", "none"], "run.spe: has no $SHAPE_CAL section for --shape-cal"),
    "no numbers": (["$SHAPE_CAL:", "3"],
                   "$SHAPE_CAL: expected the number of coefficients (1 to 3), then that many finite numbers, got 3"),
    "four coefficients": (["$SHAPE_CAL:", "4", "1 2 3 4"], "got 4 1 2 3 4"),
    "negative width": (["$SHAPE_CAL:", "2", "-50 0.1"], "$SHAPE_CAL gives FWHM -50.0 channels at channel 0.0"),
}


@pytest.mark.parametrize("lines, message", SHAPE_REFUSED.values(), ids=SHAPE_REFUSED.keys())
def test_shape_cal_refusals(tmp_path, tessik_unfold_bare, lines, message):
    write(tmp_path, {"run.spe": spe_with_shape(COUNTS, lines)})
    assert_one_line_error(tessik_unfold_bare("run.spe", "--shape-cal"), 1, message)


@pytest.mark.parametrize("option", [["--resolution", "nai-3x3"], ["--fwhm", "4,0.5,0"], ["-k", "0.003"]])
def test_channels_at_or_below_zero_are_left_out_with_a_note(tmp_path, tessik_unfold_bare, option):
    energy = np.concatenate([[-40.0, -20.0, 0.0], ENERGY])
    counts = np.concatenate([[900.0, 40.0, 12.0], COUNTS])
    write(tmp_path, {"s.csv": table_of(energy, counts)})
    done = tessik_unfold_bare("s.csv", *option, "-n", "6")
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("\n") == 1
    assert "note: left out 3 channels at or below 0" in done.stderr
    assert "energies -40.0 to 0.0" in done.stderr and "--range" in done.stderr
    _, table = read_output(done.stdout)
    assert table["energy"].tolist() == ENERGY.tolist()
    again = tessik_unfold_bare("s.csv", *option, "-n", "6", "--range", "1:")
    assert again.stderr == ""
    assert again.stdout.splitlines()[2:] == done.stdout.splitlines()[2:]


def test_one_channel_at_zero_is_named(tmp_path, tessik_unfold_bare):
    write(tmp_path, {"s.csv": table_of(np.concatenate([[0.0], ENERGY]), np.concatenate([[3.0], COUNTS]))})
    done = tessik_unfold_bare("s.csv", "--fwhm", "4,0.5,0", "-n", "2")
    assert "note: left out 1 channel at or below 0 (line 1, energy 0.0)" in done.stderr


@pytest.mark.heavy
def test_crystal_unfolds_a_line_on_its_compton_continuum(tmp_path, tessik_unfold_bare):
    # 10^6 photons of 662 keV on a 3x3 in. NaI, recorded as the model says: the full model
    # gives them back in the line, where a Gaussian would spread the continuum below it.
    energy = -1.5 + 3.0 * np.arange(300)
    axis = energy[energy > 0]
    model = tessik.Response.detector("NaI", 7.62, 7.62, bins=axis, channels=axis, resolution="nai-3x3")
    truth = np.zeros(axis.size)
    truth[np.argmin(np.abs(axis - 662.0))] = 1e6
    counts = np.concatenate([[0.0], np.random.default_rng(5).poisson(model.fold(truth))])
    write(tmp_path, {"s.csv": table_of(energy, counts)})
    done = tessik_unfold_bare("s.csv", "--crystal", "nai-3x3", "--stop", "deviance:1")
    assert done.returncode == 0, done.stderr
    header, table = read_output(done.stdout)
    assert "crystal nai-3x3: NaI(Tl) cylinder 7.62 cm diameter x 7.62 cm, parallel beam" in header
    line = np.abs(table["energy"] - 662.0) < 30.0
    assert table["unfolded"][line].sum() == pytest.approx(1e6, rel=0.01)
    assert table["unfolded"][~line].sum() < 0.01 * 1e6


def test_a_response_file_keeps_its_own_channels(tmp_path, tessik_unfold_bare):
    energy = np.concatenate([[-20.0, 0.0], ENERGY])
    counts = np.concatenate([[40.0, 12.0], COUNTS])
    write(tmp_path, {"s.csv": table_of(energy, counts)})
    tessik.Response.gaussian(energy, fwhm=(400.0, 0.0, 0.0)).save(tmp_path / "r.npz")
    done = tessik_unfold_bare("s.csv", "--response", "r.npz", "-n", "4")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    _, table = read_output(done.stdout)
    assert table["energy"].tolist() == energy.tolist()


# ------------------------------------------------------------------ channels at their real extent

def line_on_channels(edges, energy, fwhm, total):
    """The expected counts of a line of `total` counts at `energy`, the Gaussian's integral over each channel."""
    import math

    s = fwhm / SIGMA_TO_FWHM
    cdf = np.array([0.5 * (1.0 + math.erf((e - energy) / (s * math.sqrt(2.0)))) for e in edges.tolist()])
    return np.round(total * np.diff(cdf))


def centroid(table, around, half_width=40.0):
    near = np.abs(table["energy"] - around) < half_width
    return float(np.sum(table["energy"][near] * table["unfolded"][near]) / np.sum(table["unfolded"][near]))


@pytest.mark.parametrize("option", [
    ["--fwhm", "100,0,0"],
    ["--resolution", "nai-3x3"],
    ["--shape-cal"],
    pytest.param(["--crystal", "labr3"], marks=pytest.mark.heavy),
], ids=["--fwhm", "--resolution", "--shape-cal", "--crystal"])
@pytest.mark.parametrize("at", ["edge", "centre"])
def test_a_line_unfolds_at_its_energy_whichever_energy_of_a_channel_is_written(tmp_path, tessik_unfold_bare,
                                                                              option, at):
    """The responses put each channel's centre at the energy written: a line at 600 keV unfolded at
    598.40 keV with the lower edges written (the default), 599.93 with the centres."""
    gain, offset = 3.2, 301.0
    channels = np.arange(190)
    edges = offset + gain * np.arange(channels.size + 1.0)
    # The line as the detector draws it: the preset's width at 600 keV, else 10 keV.
    named = option[1] if option[0] in ("--resolution", "--crystal") else None
    counts = 20.0 + line_on_channels(edges, 600.0, float(preset(named).fwhm(600.0)) if named else 10.0, 1e6)
    # $SHAPE_CAL of the same 10 keV: 3.125 channels of 3.2 keV.
    (tmp_path / "line.spe").write_bytes(spe_with_shape(counts, ["$SHAPE_CAL:", "1", "3.125"], offset=offset)
                                        .replace(b"20.0 keV", f"{gain!r} keV".encode()))
    done = tessik_unfold_bare("line.spe", *option, "--energy-at", at, "-n", "200")
    assert done.returncode == 0, done.stderr
    _, table = read_output(done.stdout)
    written = edges[:-1] if at == "edge" else (edges[:-1] + edges[1:]) / 2.0
    assert table["energy"].tolist() == written.tolist()
    # The crystal's model puts a continuum and escape peaks under the line, which the drawn line has not:
    # its centroid comes out within 0.2 keV (1/16 of a channel) of the line, the Gaussians' within 0.1.
    assert centroid(table, 600.0) == pytest.approx(600.0, abs=0.2 if named and option[0] == "--crystal" else 0.1)


@pytest.mark.parametrize("at", ["edge", "centre"])
def test_shape_cal_widths_are_each_channels_own(tmp_path, at):
    """Centre energies interpolated onto the edge axis doubled the width of the last channel."""
    from tessik.cli import unfold
    from tessik.cli.resolution import _shape_cal_sigma

    write(tmp_path, {"run.spe": spe_with_shape(COUNTS, ["$SHAPE_CAL:", "1", "3.0"])})
    args = unfold.build_parser().parse_args([str(tmp_path / "run.spe"), "--shape-cal", "--energy-at", at])
    data = unfold.read_input(args)
    sigma, _ = _shape_cal_sigma(args.spectrum, data.shape_cal, data.energy, data.channels, data.extents, str)
    assert (sigma * SIGMA_TO_FWHM).tolist() == [60.0] * COUNTS.size


@pytest.mark.parametrize("kind", ["header and count on one line", "UTF-16", "a pipe"])
def test_shape_cal_is_the_readers_own(tmp_path, tessik_unfold_bare, kind):
    """$SHAPE_CAL was parsed again apart from the reader: not on its header's line, not in UTF-16, and
    from a pipe the second read found nothing."""
    import os
    import threading

    if kind == "header and count on one line":
        content = spe_with_shape(COUNTS, ["$SHAPE_CAL: 1", "3.0"])
    else:
        content = spe_bytes(COUNTS, mca_cal=(200.0, 20.0, "keV"), encoding="utf-16" if kind == "UTF-16" else "ascii")
    path = tmp_path / "run.spe"
    writer = None
    if kind == "a pipe":
        os.mkfifo(path)
        writer = threading.Thread(target=path.write_bytes, args=(content,))
        writer.start()
    else:
        path.write_bytes(content)
    done = tessik_unfold_bare("run.spe", "--shape-cal", "-n", "3")
    if writer is not None:
        writer.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert "FWHM = A + B*ch + C*ch^2 channels ($SHAPE_CAL), A,B,C=3.0,0.0,0.0" in done.stdout.splitlines()[1]
