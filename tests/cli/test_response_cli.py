"""tessik-response: from a resolution or a simulation's table to a file for tessik-unfold --response."""

import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tessik
from support.cli_support import assert_one_line_error, read_fifo_in_background, tessik_response  # noqa: F401
from support.spectrum_files import npy_bytes, rows, table_of

ENERGY = np.arange(200.0, 1000.0, 20.0)


def same_response(a, b):
    for name in ("offsets", "indices", "values", "bin_energies", "channel_energies"):
        assert np.asarray(getattr(a, name)).tobytes() == np.asarray(getattr(b, name)).tobytes(), name


def write(tmp_path, files):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)


GAUSSIAN = {
    "k on a spectrum's energies": (["--energies", "s.csv", "-k", "0.003"], dict(k=0.003)),
    "fwhm on one column": (["--energies", "e.txt", "--fwhm", "-20,0.5,0.0004"], dict(fwhm=(-20.0, 0.5, 0.0004))),
    "sigma on a .npy axis, narrow window": (["--energies", "e.npy", "--sigma", "15", "--nsigma", "3"],
                                            dict(sigma=15.0, nsigma=3.0)),
    "calibration": (["--calibration", "200,20", "--channels", str(ENERGY.size), "-k", "0.003"], dict(k=0.003)),
}


@pytest.mark.parametrize("arguments, options", GAUSSIAN.values(), ids=GAUSSIAN.keys())
def test_gaussian(tmp_path, tessik_response, arguments, options):
    write(tmp_path, {"s.csv": table_of(ENERGY, np.ones_like(ENERGY), header=["E", "n"]), "e.txt": table_of(ENERGY),
                     "e.npy": npy_bytes(ENERGY)})
    done = tessik_response("gaussian", *arguments, "-o", "r.npz")
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(f"tessik-response: wrote r.npz: {ENERGY.size} bins (200.0 to 980.0) x "
                                  f"{ENERGY.size} channels")
    same_response(tessik.Response.load(tmp_path / "r.npz"), tessik.Response.gaussian(ENERGY, **options))


def tabulated_files(matrix_name="sim.npy"):
    """A simulated response: lines every 50 keV, a photopeak and a flat Compton shelf, on a finer axis."""
    lines = np.arange(150.0, 1101.0, 50.0)
    axis = np.arange(100.0, 1200.0, 5.0)
    sigma = 0.03 * lines[:, None]
    matrix = np.exp(-0.5 * ((axis[None, :] - lines[:, None]) / sigma) ** 2) + 0.02 * (axis[None, :] < lines[:, None])
    bins = np.arange(210.0, 990.0, 30.0)
    text = rows(*(",".join(map(repr, r)) for r in matrix.tolist()))
    files = {"lines.txt": table_of(lines), "axis.npy": npy_bytes(axis), "bins.txt": table_of(bins),
             "channels.csv": table_of(np.linspace(200.0, 980.0, axis.size), header=["energy"]),
             matrix_name: npy_bytes(matrix) if matrix_name.endswith(".npy") else text}
    return files, (matrix, lines, axis, bins, np.linspace(200.0, 980.0, axis.size))


@pytest.mark.parametrize("matrix_name", ["sim.npy", "sim.csv"])
def test_tabulated(tmp_path, tessik_response, matrix_name):
    files, arrays = tabulated_files(matrix_name)
    write(tmp_path, files)
    done = tessik_response("tabulated", matrix_name, "--ref-positions", "lines.txt", "--ref-axis", "axis.npy",
                           "--bins", "bins.txt", "--measured-axis", "channels.csv", "-o", "r.npz")
    assert done.returncode == 0, done.stderr
    same_response(tessik.Response.load(tmp_path / "r.npz"), tessik.Response.tabulated(*arrays))
    shown = tessik_response("show", "r.npz")
    assert shown.returncode == 0
    assert shown.stdout.startswith(f"r.npz: {arrays[3].size} bins (210.0 to 960.0) x {arrays[4].size} channels")


def test_output_through_a_symlink_stays_a_link(tmp_path, tessik_response):
    write(tmp_path, {"e.txt": table_of(ENERGY), "old.npz": b"stale"})
    (tmp_path / "r.npz").symlink_to("old.npz")
    done = tessik_response("gaussian", "--energies", "e.txt", "-k", "0.003", "-o", "r.npz")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "r.npz").is_symlink()
    same_response(tessik.Response.load(tmp_path / "old.npz"), tessik.Response.gaussian(ENERGY, k=0.003))


def tab_files(**replaced):
    files, _ = tabulated_files()
    return {**files, **replaced}


TAB = ["--ref-positions", "lines.txt", "--ref-axis", "axis.npy", "--bins", "bins.txt", "--measured-axis",
       "channels.csv", "-o", "r.npz"]
BAD = [
    ("no command", {}, [], "the following arguments are required: COMMAND", 2),
    ("no width", {"e.txt": table_of(ENERGY)}, ["gaussian", "--energies", "e.txt", "-o", "r.npz"],
     "one of the arguments -k/--k --fwhm --sigma is required", 2),
    ("no output", {"e.txt": table_of(ENERGY)}, ["gaussian", "--energies", "e.txt", "-k", "1"],
     "the following arguments are required: -o/--output", 2),
    ("calibration without a count", {}, ["gaussian", "--calibration", "1,2", "-k", "1", "-o", "r.npz"],
     "--calibration needs --channels M", 2),
    ("a count with energies", {"e.txt": table_of(ENERGY)},
     ["gaussian", "--energies", "e.txt", "--channels", "9", "-k", "1", "-o", "r.npz"],
     "--channels goes with --calibration", 2),
    ("output is the energies", {"e.txt": table_of(ENERGY)}, ["gaussian", "--energies", "e.txt", "-k", "1", "-o", "e.txt"],
     "--output e.txt is the energies file e.txt; it is never overwritten", 2),
    ("output is the matrix", tab_files(), ["tabulated", "sim.npy", *TAB[:-1], "sim.npy"],
     "--output sim.npy is the matrix sim.npy", 2),
    ("energies missing", {}, ["gaussian", "--energies", "e.txt", "-k", "1", "-o", "r.npz"], "e.txt: no such file", 1),
    ("energies descending", {"e.txt": rows("300", "200")}, ["gaussian", "--energies", "e.txt", "-k", "1", "-o", "r.npz"],
     "e.txt: energies must be ascending, but 200.0 (value 2) follows 300.0", 1),
    ("energies not finite", {"e.txt": rows("300", "inf")}, ["gaussian", "--energies", "e.txt", "-k", "1", "-o", "r.npz"],
     "e.txt: value 2 of the energies, inf, is not finite", 1),
    ("energies empty", {"e.txt": rows("# nothing")}, ["gaussian", "--energies", "e.txt", "-k", "1", "-o", "r.npz"],
     "e.txt: holds no energies", 1),
    ("energies all at or below zero", {"e.txt": rows("-5", "0")},
     ["gaussian", "--energies", "e.txt", "-k", "1", "-o", "r.npz"], "e.txt: every energy is at or below 0", 1),
    ("ragged matrix", {"m.csv": rows("1,2,3", "4,5")}, ["tabulated", "m.csv", *TAB], "m.csv: line 2: expected 3 columns", 1),
    ("matrix of rank 1", {"m.npy": npy_bytes(np.ones(3))}, ["tabulated", "m.npy", *TAB],
     "m.npy: expected a response matrix of rank 2, found shape (3,)", 1),
    ("axis of the wrong length", tab_files(**{"axis.npy": npy_bytes(np.arange(10.0))}), ["tabulated", "sim.npy", *TAB], "cannot build the response: ", 1),
    ("output directory missing", {"e.txt": table_of(ENERGY)},
     ["gaussian", "--energies", "e.txt", "-k", "1", "-o", "nowhere/r.npz"], "cannot write nowhere/r.npz", 1),
    ("show a text file", {"e.txt": table_of(ENERGY)}, ["show", "e.txt"], "e.txt: not a", 1),
    ("show a missing file", {}, ["show", "r.npz"], "r.npz: cannot read: No such file", 1),
]


@pytest.mark.parametrize("files, arguments, fragment, status", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_refusals(tmp_path, tessik_response, files, arguments, fragment, status):
    write(tmp_path, files)
    before = sorted(p.name for p in tmp_path.iterdir())
    done = tessik_response(*arguments)
    assert_one_line_error(done, status, fragment, prog="tessik-response")
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_from_a_response_file_to_the_unfolded_spectrum_in_real_processes(tmp_path):
    """The documented route at 4096 channels: tessik-response, then tessik-unfold with a stopping rule and
    200 bootstrap replicas, both as installed scripts; the output has the documented columns."""
    bin_dir = Path(sys.executable).parent
    energy = 20.0 + 0.75 * np.arange(4096.0)
    rng = np.random.default_rng(5)
    truth = 30.0 * np.exp(-energy / 1500.0)
    for line, area in ((662.0, 6e4), (1173.0, 3e4), (1332.0, 2.5e4)):
        truth += area * np.exp(-0.5 * ((energy - line) / 1.2) ** 2) / (1.2 * math.sqrt(2 * math.pi))
    response = tessik.Response.gaussian(energy, fwhm=(1.0, 0.002, 0.0))
    counts = rng.poisson(response.fold(truth)).astype(np.float64)
    (tmp_path / "spectrum.csv").write_bytes(table_of(energy, counts, header=["energy", "counts"]))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    made = subprocess.run([str(bin_dir / "tessik-response"), "gaussian", "--energies", "spectrum.csv",
                           "--fwhm", "1,0.002,0", "-o", "r.npz"], cwd=tmp_path, capture_output=True, text=True,
                          env=env, timeout=120)
    assert made.returncode == 0, made.stderr
    done = subprocess.run([str(bin_dir / "tessik-unfold"), "spectrum.csv", "--response", "r.npz", "--stop",
                           "deviance:1", "--errors", "bootstrap:200", "--seed", "1", "-o", "u.csv"],
                          cwd=tmp_path, capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = (tmp_path / "u.csv").read_text().splitlines()
    assert lines[1].startswith("# tessik-unfold spectrum.csv: ML-EM, response r.npz (4096 bins)")
    assert "(stopped by deviance)" in lines[1]
    assert lines[0] == "energy,measured,unfolded,std"
    table = np.array([[float(v) for v in line.split(",")] for line in lines[2:]])
    assert table.shape == (4096, 4)
    assert table[:, 0].tobytes() == energy.tobytes() and table[:, 1].tobytes() == counts.tobytes()
    assert np.all(np.isfinite(table[:, 2:])) and np.all(table[:, 3] >= 0)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes")
def test_output_to_a_named_pipe_writes_into_it(tmp_path, tessik_response):
    write(tmp_path, {"e.txt": table_of(ENERGY)})
    os.mkfifo(tmp_path / "pipe")
    reader, received = read_fifo_in_background(tmp_path / "pipe")
    done = tessik_response("gaussian", "--energies", "e.txt", "-k", "0.003", "-o", "pipe")
    reader.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "pipe").is_fifo()
    (tmp_path / "copy.npz").write_bytes(received[0])
    same_response(tessik.Response.load(tmp_path / "copy.npz"), tessik.Response.gaussian(ENERGY, k=0.003))


def test_show_escapes_control_characters_of_the_metadata(tmp_path, tessik_response):
    response = tessik.Response.from_dense(np.eye(2), [1.0, 2.0], [1.0, 2.0])
    response._described({"detector": "NaI\x1b[2J\x1b]0;owned\x07", "note\x1b[31m": "red\rhidden"}).save(
        tmp_path / "r.npz")
    shown = tessik_response("show", "r.npz")
    assert shown.returncode == 0, shown.stderr
    assert "\x1b" not in shown.stdout and "\r" not in shown.stdout and "\x07" not in shown.stdout
    assert "  detector: NaI\\x1b[2J\\x1b]0;owned\\x07\n" in shown.stdout
    assert "  note\\x1b[31m: red\\x0dhidden\n" in shown.stdout
