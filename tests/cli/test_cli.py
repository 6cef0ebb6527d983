"""tessik-unfold on small files, good and bad: in-process through main(argv), and as a real process
where only a process shows the behaviour (the installed script, the environment, file permissions)."""

import io
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from support.cli_support import assert_one_line_error, read_fifo_in_background, run_process, tessik_unfold_k  # noqa: F401
from support.spectrum_files import n42_2011, npy_bytes, rows, spe_bytes, table_of
from tessik.options import K_SCINTILLATOR as DEFAULT_K
from tessik.utils.numerics.native import deconvolution as dc

ENERGY = np.arange(200.0, 1000.0, 20.0)
COUNTS = np.round(50.0 + 400.0 * np.exp(-0.5 * ((ENERGY - 662.0) / 25.0) ** 2))
HEADER = ["energy", "counts"]


def run(tmp_path, *args, env=None):
    return run_process(tmp_path, "tessik.cli.unfold", *args, env=env)


def make_files(tmp_path, files):
    """files: name -> bytes, or ('dir',), ('symlink', target), ('hardlink', target), or
    ('response', energies): the Gaussian response file of those energies."""
    for name, content in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif content[0] == "response":
            from tessik import Response

            Response.gaussian(content[1], k=DEFAULT_K).save(path)
    for name, content in files.items():
        path = tmp_path / name
        if content == ("dir",):
            path.mkdir()
        elif isinstance(content, tuple) and content[0] == "symlink":
            path.symlink_to(content[1])
        elif isinstance(content, tuple) and content[0] == "hardlink":
            os.link(tmp_path / content[1], path)


def snapshot(tmp_path):
    return {str(p.relative_to(tmp_path)): (p.read_bytes() if p.is_file() else p.is_symlink())
            for p in sorted(tmp_path.rglob("*"))}


def read_result(text):
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    assert lines[0] == "energy,measured,unfolded"
    table = np.array([[float(v) for v in line.split(",")] for line in lines[1:]])
    return table[:, 0], table[:, 1], table[:, 2]


def expected(energy=ENERGY, counts=COUNTS, k=DEFAULT_K, iterations=30, smoothing=0.0, sensitivity=None):
    if sensitivity is None:
        sensitivity = np.ones_like(energy)
    return dc.richardson_lucy_cy(energy.copy(), counts, k, sensitivity, iterations, smoothing > 0, smoothing)


GOOD = table_of(ENERGY, COUNTS, header=HEADER)
COUNTS_ONLY = table_of(None, COUNTS, header=["counts"])
ENERGIES = table_of(ENERGY)


def npz_bytes(**arrays):
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()

# ------------------------------------------------------------------ good input

SAME_SPECTRUM = {
    "csv with header": ("s.csv", GOOD),
    "csv without header, comments and blank lines": (
        "s.csv", b"# detector 3\n\n" + table_of(ENERGY, COUNTS).replace(b"\n", b"  # ch\n", 1)),
    "tsv": ("s.tsv", table_of(ENERGY, COUNTS, header=["E", "N"], delimiter="\t")),
    "whitespace, CRLF, BOM": (
        "s.txt", b"\xef\xbb\xbf" + table_of(ENERGY, COUNTS, delimiter="   ").replace(b"\n", b"\r\n")),
    "npy float64": ("s.npy", npy_bytes(np.c_[ENERGY, COUNTS])),
    "npy int64": ("s.npy", npy_bytes(np.c_[ENERGY, COUNTS].astype(np.int64))),
    "npy without suffix": ("spectrum.dat", npy_bytes(np.c_[ENERGY, COUNTS])),
}


@pytest.mark.parametrize("name, content", SAME_SPECTRUM.values(), ids=SAME_SPECTRUM.keys())
def test_every_format_gives_the_module_result(tmp_path, tessik_unfold_k, name, content):
    (tmp_path / name).write_bytes(content)
    done = tessik_unfold_k(name, "-n", "30")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    energy, measured, unfolded = read_result(done.stdout)
    assert energy.tobytes() == ENERGY.tobytes()
    assert measured.tobytes() == COUNTS.tobytes()
    assert unfolded.tobytes() == expected().tobytes()


def test_options_reach_the_unfolding(tmp_path, tessik_unfold_k):
    sensitivity = np.linspace(0.5, 1.5, ENERGY.size)
    (tmp_path / "s.csv").write_bytes(GOOD)
    (tmp_path / "sens.csv").write_bytes(table_of(ENERGY, sensitivity, header=["energy", "sensitivity"]))
    done = tessik_unfold_k("s.csv", "-k", "0.004", "-n", "7", "--smoothing", "0.25",
               "--sensitivity", "sens.csv", "-o", "result.csv")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert "wrote result.csv" in done.stderr
    _, _, unfolded = read_result((tmp_path / "result.csv").read_text())
    want = expected(k=0.004, iterations=7, smoothing=0.25, sensitivity=sensitivity)
    assert unfolded.tobytes() == want.tobytes()
    assert unfolded.tobytes() != expected().tobytes()


def test_output_file_replaces_an_old_one_and_follows_a_symlink(tmp_path, tessik_unfold_k):
    (tmp_path / "s.csv").write_bytes(GOOD)
    (tmp_path / "old.csv").write_text("stale\n")
    (tmp_path / "link.csv").symlink_to("old.csv")
    done = tessik_unfold_k("s.csv", "-o", "link.csv")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "link.csv").is_symlink()
    stdout = tessik_unfold_k("s.csv").stdout
    assert (tmp_path / "old.csv").read_text() == stdout
    # Written through a private temporary file, but left with the usual mode.
    assert (tmp_path / "old.csv").stat().st_mode & 0o777 == 0o666 & ~current_umask()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.csv", "old.csv", "s.csv"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_plot(tmp_path):
    pytest.importorskip("matplotlib")
    (tmp_path / "s.csv").write_bytes(GOOD)
    done = run(tmp_path, "s.csv", "-o", "r.csv", "--plot", "r.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "r.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_is_refused_before_any_work(tmp_path, env_without_matplotlib):
    (tmp_path / "s.csv").write_bytes(GOOD)
    done = run(tmp_path, "s.csv", "-o", "r.csv", "--plot", "r.png", env=env_without_matplotlib)
    assert done.returncode == 2
    assert "--plot needs matplotlib" in done.stderr and "'.[plot]'" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.csv"]
    # Without --plot the same environment unfolds as usual.
    assert run(tmp_path, "s.csv", env=env_without_matplotlib).returncode == 0


def test_help_and_the_installed_script(tmp_path):
    done = run(tmp_path, "--help")
    assert done.returncode == 0
    assert done.stdout.startswith("usage: tessik-unfold")
    for option in ("--output", "--k", "--iterations", "--smoothing", "--sensitivity", "--plot", "--response",
                   "--fwhm", "--stop", "--errors", "--threads", "--seed", "--energies", "--calibration",
                   "--version"):
        assert option in done.stdout
    # An example, what the passes do, the safe smoothing range and the output columns.
    text = " ".join(done.stdout.split())
    for words in ("tessik-unfold spectrum.csv --response r.npz --stop deviance:1 --errors bootstrap:200",
                  "Every pass sharpens the estimate and makes it noisier", "Safe range 0 <= LAMBDA <= 0.5",
                  "energy,measured,unfolded, and std", "NAME,NAME_unfolded(,NAME_std)"):
        assert words in text
    for name in ("tessik-unfold", "tessik-response"):
        script = Path(sys.executable).parent / name
        assert script.exists(), f"the [project.scripts] entry {name} is not installed"
        done = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stdout == f"{name} 0.1.0\n", done


# ------------------------------------------------------------------ bad input

NPY_GOOD = npy_bytes(np.c_[ENERGY, COUNTS])
SENS = table_of(ENERGY, np.ones_like(ENERGY), header=HEADER)

BAD = [
    # id, files, arguments, message fragment, exit status
    ("missing file", {}, ["s.csv"], "s.csv: no such file", 1),
    ("directory", {"s.csv": ("dir",)}, ["s.csv"], "is a directory", 1),
    ("binary file", {"s.csv": b"\xff\xfe\x00\x81garbage\n"}, ["s.csv"], "not a text file", 1),
    ("three columns", {"s.csv": rows("energy,counts", "1,2", "3,4,5")}, ["s.csv"],
     "line 3: expected 2 columns (energy, counts)", 1),
    ("one column", {"s.csv": rows("1,2", "3")}, ["s.csv"], "line 2: expected 2 columns", 1),
    ("empty field", {"s.csv": rows("1,2", "3,")}, ["s.csv"], "line 2: expected 2 columns", 1),
    ("word for a number", {"s.csv": rows("energy,counts", "1,2", "3,abc")}, ["s.csv"],
     "line 3: 'abc' is not a number", 1),
    ("second header", {"s.csv": rows("energy,counts", "1,2", "energy,counts", "3,4")}, ["s.csv"],
     "line 3: 'energy' is not a number", 1),
    ("half a header", {"s.csv": rows("energy,1", "1,2", "3,4")}, ["s.csv"],
     "line 1: 'energy' is not a number", 1),
    ("empty file", {"s.csv": b""}, ["s.csv"], "s.csv: empty (0 bytes): no spectra", 1),
    ("header and comments only", {"s.csv": rows("# run 7", "energy,counts", "# end")}, ["s.csv"],
     "found 0", 1),
    ("one point", {"s.csv": rows("662,10")}, ["s.csv"], "found 1", 1),
    ("descending energies", {"s.csv": rows("100,1", "300,1", "200,1")}, ["s.csv"],
     "line 3: energies must be ascending, but 200.0 follows 300.0", 1),
    ("repeated energy", {"s.csv": rows("100,1", "100,1")}, ["s.csv"], "line 2: energies must be ascending", 1),
    ("nan energy", {"s.csv": rows("nan,1", "100,1")}, ["s.csv"], "energy nan is not finite", 1),
    ("negative counts", {"s.csv": rows("100,1", "200,-3")}, ["s.csv"], "line 2: counts -3.0 are negative", 1),
    ("nan counts", {"s.csv": rows("100,nan", "200,1")}, ["s.csv"], "line 1: counts nan are not finite", 1),
    ("infinite counts", {"s.csv": rows("100,1", "200,inf")}, ["s.csv"], "counts inf are not finite", 1),
    ("npy of rank 1", {"s.npy": npy_bytes(ENERGY)}, ["s.npy"], "expected an N x 2 array", 1),
    ("npy with one column", {"s.npy": npy_bytes(np.zeros((4, 1)))}, ["s.npy"], "found shape (4, 1)", 1),
    ("npy of complex", {"s.npy": npy_bytes(np.zeros((4, 2), complex))}, ["s.npy"], "expected real numbers", 1),
    ("npy of objects", {"s.npy": npy_bytes(np.array([[1, "a"], [2, "b"]], dtype=object))}, ["s.npy"],
     "not a readable .npy file", 1),
    ("truncated npy", {"s.npy": NPY_GOOD[:-40]}, ["s.npy"], "not a readable .npy file", 1),
    ("text named .npy", {"s.npy": GOOD}, ["s.npy"], "not a readable .npy file", 1),
    ("npy row checked", {"s.npy": npy_bytes(np.array([[1.0, 2.0], [2.0, -1.0]]))}, ["s.npy"],
     "row 2: counts -1.0 are negative", 1),
    # The input is never overwritten, however the output is named.
    ("output is the input", {"s.csv": GOOD}, ["s.csv", "-o", "s.csv"], "is the spectrum s.csv", 2),
    ("output through '..'", {"d/s.csv": GOOD}, ["d/s.csv", "-o", "d/../d/s.csv"], "never overwritten", 2),
    ("output is a symlink to the input", {"s.csv": GOOD, "l.csv": ("symlink", "s.csv")},
     ["s.csv", "-o", "l.csv"], "is the spectrum s.csv", 2),
    ("input is a symlink to the output", {"s.csv": GOOD, "l.csv": ("symlink", "s.csv")},
     ["l.csv", "-o", "s.csv"], "is the spectrum l.csv", 2),
    ("output is a hard link to the input", {"s.csv": GOOD, "h.csv": ("hardlink", "s.csv")},
     ["s.csv", "-o", "h.csv"], "is the spectrum s.csv", 2),
    ("plot is the input", {"s.csv": GOOD}, ["s.csv", "--plot", "s.csv"], "--plot s.csv is the spectrum", 2),
    ("output is the sensitivity file", {"s.csv": GOOD, "w.csv": SENS},
     ["s.csv", "--sensitivity", "w.csv", "-o", "w.csv"], "is the sensitivity file w.csv", 2),
    ("output and plot the same", {"s.csv": GOOD}, ["s.csv", "-o", "r", "--plot", "r"],
     "--output and --plot name the same file", 2),
    ("output directory missing", {"s.csv": GOOD}, ["s.csv", "-o", "nowhere/r.csv"], "cannot write nowhere/r.csv", 1),
    # Checked before any work, so that neither output is left behind.
    ("plot directory missing", {"s.csv": GOOD}, ["s.csv", "-o", "r.csv", "--plot", "nowhere/p.png"],
     "cannot write nowhere/p.png: no such directory", 1),
    ("output is a directory", {"s.csv": GOOD, "d": ("dir",)}, ["s.csv", "-o", "d"], "cannot write d", 1),
    # The sensitivity file.
    ("sensitivity missing", {"s.csv": GOOD}, ["s.csv", "--sensitivity", "w.csv"], "w.csv: no such file", 1),
    ("sensitivity too short", {"s.csv": GOOD, "w.csv": rows("200,1", "220,1")},
     ["s.csv", "--sensitivity", "w.csv"], f"w.csv: has 2 points, the spectrum s.csv has {ENERGY.size}", 1),
    ("sensitivity on other energies", {"s.csv": rows("1,1", "2,1"), "w.csv": rows("1,1", "3,1")},
     ["s.csv", "--sensitivity", "w.csv"], "line 2: energy 3.0 differs from 2.0", 1),
    ("zero sensitivity", {"s.csv": rows("1,1", "2,1"), "w.csv": rows("1,1", "2,0")},
     ["s.csv", "--sensitivity", "w.csv"], "sensitivity 0.0 is not a positive number", 1),
    ("malformed sensitivity", {"s.csv": rows("1,1", "2,1"), "w.csv": rows("1,1", "2")},
     ["s.csv", "--sensitivity", "w.csv"], "expected 2 columns (energy, sensitivity)", 1),
    # The command line.
    ("no spectrum", {}, [], "the following arguments are required: spectrum", 2),
    ("unknown option", {"s.csv": GOOD}, ["s.csv", "--fast"], "unrecognized arguments: --fast", 2),
    ("k zero", {"s.csv": GOOD}, ["s.csv", "-k", "0"], "argument -k/--k: expected a positive number", 2),
    ("k not a number", {"s.csv": GOOD}, ["s.csv", "-k", "wide"], "expected a positive number, got 'wide'", 2),
    ("k infinite", {"s.csv": GOOD}, ["s.csv", "-k", "inf"], "expected a positive number", 2),
    # The ranges of the options are the options object's, in its words (tests/api/test_options.py
    # shows the same words from every entry).
    ("negative passes", {"s.csv": GOOD}, ["s.csv", "-n", "-1"],
     "argument -n/--iterations: iterations must be >= 0, got -1", 2),
    ("fractional passes", {"s.csv": GOOD}, ["s.csv", "-n", "2.5"], "expected a whole number, got '2.5'", 2),
    ("threads beyond the engine's", {"s.csv": GOOD}, ["s.csv", "--threads", str(2**63)],
     f"argument --threads: threads must be <= 256, got {2**63}", 2),
    ("negative smoothing", {"s.csv": GOOD}, ["s.csv", "--smoothing", "-1"],
     "argument --smoothing: smoothing must lie in 0 <= lambda <= 0.5, got -1.0", 2),
    ("smoothing nan", {"s.csv": GOOD}, ["s.csv", "--smoothing", "nan"], "smoothing must lie in 0 <= lambda <= 0.5, got nan", 2),
    # Beyond 0.5 the sweep can make bins negative: refused, with the reason.
    ("smoothing 1", {"s.csv": GOOD}, ["s.csv", "--smoothing", "1"],
     "argument --smoothing: smoothing must lie in 0 <= lambda <= 0.5, got 1.0: the in-place sweep is "
     "x'[j] = (1 - 2*lambda)*x[j] + lambda*x'[j-1] + lambda*x[j+1], whose coefficients are all >= 0", 2),
    ("smoothing 1.5", {"s.csv": GOOD}, ["s.csv", "--smoothing", "1.5"], "got 1.5", 2),
    ("smoothing a word", {"s.csv": GOOD}, ["s.csv", "--smoothing", "some"], "expected a number, got 'some'", 2),
    ("unknown stopping rule", {"s.csv": GOOD}, ["s.csv", "--stop", "chi2:1"],
     "argument --stop: expected tolerance:T, deviance:D, discrepancy:TAU or holdout[:P[,SPLITS[,SEED]]], "
     "got 'chi2:1'", 2),
    ("rule without a value", {"s.csv": GOOD}, ["s.csv", "--stop", "deviance"],
     "expected tolerance:T, deviance:D, discrepancy:TAU or holdout", 2),
    ("deviance zero", {"s.csv": GOOD}, ["s.csv", "--stop", "deviance:0"],
     "argument --stop: stop.deviance: expected a finite number > 0, got 0.0", 2),
    ("tolerance negative", {"s.csv": GOOD}, ["s.csv", "--stop", "tolerance:-1e-3"],
     "stop.tolerance: expected a finite number > 0, got -0.001", 2),
    ("tolerance nan", {"s.csv": GOOD}, ["s.csv", "--stop", "tolerance:nan"], "expected a finite number > 0, got nan", 2),
    ("two deviance rules", {"s.csv": GOOD}, ["s.csv", "--stop", "deviance:1", "--stop", "deviance:2"],
     "argument --stop: stop: two deviance rules given; give each kind of rule once", 2),
    ("holdout fraction 1", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout:1"],
     "argument --stop: stop.holdout: fraction must lie strictly between 0 and 1, got 1.0", 2),
    ("holdout no splits", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout:0.5,0"],
     "argument --stop: stop.holdout: splits must be an integer from 1 to 1000, got 0", 2),
    ("holdout splits a fraction", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout:0.5,2.5"],
     "argument --stop: holdout: expected a whole number for splits, got '2.5'", 2),
    ("holdout a word", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout:half"],
     "argument --stop: holdout: expected a number for fraction, got 'half'", 2),
    ("holdout a negative seed", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout:0.5,2,-1"],
     "argument --stop: holdout: expected a whole number >= 0 for seed, got '-1'", 2),
    ("holdout four fields", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout:0.5,5,1,2"],
     "argument --stop: holdout: expected holdout[:P[,SPLITS[,SEED]]], got 'holdout:0.5,5,1,2'", 2),
    ("holdout an empty field", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout:0.5,,1"],
     "expected holdout[:P[,SPLITS[,SEED]]], got 'holdout:0.5,,1'", 2),
    ("holdout with another rule", {"s.csv": GOOD}, ["s.csv", "--stop", "holdout", "--stop", "deviance:1"],
     "argument --stop: stop: the holdout rule stands alone; give it without other rules", 2),
    ("one replica", {"s.csv": GOOD}, ["s.csv", "--errors", "bootstrap:1"],
     "argument --errors: replicas must be >= 2, got 1", 2),
    ("replicas not a number", {"s.csv": GOOD}, ["s.csv", "--errors", "bootstrap:many"],
     "bootstrap: expected the number of replicas, a whole number, got 'many'", 2),
    ("unknown errors", {"s.csv": GOOD}, ["s.csv", "--errors", "jackknife"],
     "argument --errors: expected bootstrap:N or propagation, got 'jackknife'", 2),
    ("negative threads", {"s.csv": GOOD}, ["s.csv", "--threads", "-1"], "argument --threads: threads must be >= 0, got -1", 2),
    ("negative seed", {"s.csv": GOOD}, ["s.csv", "--seed", "-1"],
     "argument --seed: seed: expected None, an integer >= 0, a sequence of them, or a numpy SeedSequence or "
     "Generator, got -1", 2),
    ("range without a colon", {"s.csv": GOOD}, ["s.csv", "--range", "40"],
     "argument --range: expected EMIN:EMAX with EMIN < EMAX (either may be left out), got '40'", 2),
    ("range backwards", {"s.csv": GOOD}, ["s.csv", "--range", "500:100"], "expected EMIN:EMAX with EMIN < EMAX", 2),
    ("range of words", {"s.csv": GOOD}, ["s.csv", "--range", "low:high"], "got 'low:high'", 2),
    ("fwhm of two numbers", {"s.csv": GOOD}, ["s.csv", "--fwhm", "1,2"],
     "argument --fwhm: expected 3 finite numbers separated by commas (a,b,c), got '1,2'", 2),
    ("calibration of one number", {"s.csv": GOOD}, ["s.csv", "--calibration", "1"],
     "expected 2 or 3 finite numbers separated by commas (offset,gain[,quadratic])", 2),
    ("k and fwhm", {"s.csv": GOOD}, ["s.csv", "-k", "0.1", "--fwhm", "1,0,0"],
     "argument --fwhm: not allowed with argument -k/--k", 2),
    ("k and a response", {"s.csv": GOOD, "r.npz": ("response", ENERGY)}, ["s.csv", "--response", "r.npz", "-k", "1"],
     "not allowed with argument", 2),
    ("energies and calibration", {"s.csv": GOOD}, ["s.csv", "--energies", "s.csv", "--calibration", "1,2"],
     "argument --calibration: not allowed with argument --energies", 2),
    ("output is the response file", {"s.csv": GOOD, "r.npz": ("response", ENERGY)},
     ["s.csv", "--response", "r.npz", "-o", "r.npz"], "--output r.npz is the response file r.npz", 2),
    ("plot is the energies file", {"c.csv": COUNTS_ONLY, "e.csv": ENERGIES},
     ["c.csv", "--energies", "e.csv", "--plot", "e.csv"], "--plot e.csv is the energies file e.csv", 2),
    # Response files.
    ("response missing", {"s.csv": GOOD}, ["s.csv", "--response", "r.npz"], "r.npz: no such file", 1),
    ("response of garbage", {"s.csv": GOOD, "r.npz": b"\x00garbage" * 20}, ["s.csv", "--response", "r.npz"],
     "r.npz: not a", 1),
    ("response of text", {"s.csv": GOOD, "r.npz": GOOD}, ["s.csv", "--response", "r.npz"], "r.npz: not a", 1),
    ("foreign npz", {"s.csv": GOOD, "r.npz": npz_bytes(a=np.zeros(3), b=np.ones(2))},
     ["s.csv", "--response", "r.npz"], "r.npz: not a", 1),
    ("response with other channels", {"s.csv": GOOD, "r.npz": ("response", ENERGY[:10])},
     ["s.csv", "--response", "r.npz"], f"r.npz: the response has 10 channels, the spectrum s.csv has {ENERGY.size}", 1),
    ("response on other energies", {"s.csv": GOOD, "r.npz": ("response", ENERGY + 1.0)},
     ["s.csv", "--response", "r.npz"], "s.csv: line 2: energy 200.0 differs from the channel energy 201.0", 1),
    ("sensitivity not on the bins", {"s.csv": GOOD, "r.npz": ("response", ENERGY), "w.csv": rows("1,1", "2,1")},
     ["s.csv", "--response", "r.npz", "--sensitivity", "w.csv"],
     f"w.csv: has 2 points, the response's bins (r.npz) has {ENERGY.size}", 1),
    ("sensitivity from an uncalibrated SPE file", {"s.csv": GOOD, "w.spe": spe_bytes(COUNTS)},
     ["s.csv", "--sensitivity", "w.spe"], "w.spe: has no energies for its sensitivities", 1),
    # Counts with their energies from elsewhere.
    ("energies too few", {"c.csv": COUNTS_ONLY, "e.csv": rows("1", "2")}, ["c.csv", "--energies", "e.csv"],
     f"e.csv: has 2 energies, the spectrum c.csv has {ENERGY.size} channels", 1),
    ("calibration descending", {"c.csv": COUNTS_ONLY}, ["c.csv", "--calibration", "9000,-1"],
     "c.csv: line 3: energies must be ascending, but 8999.0 follows 9000.0", 1),
    ("range beside the spectrum", {"s.csv": GOOD}, ["s.csv", "--range", "2000:3000"],
     "s.csv: no channel has an energy in --range 2000.0:3000.0 (the energies span 200.0 to 980.0)", 1),
    ("range keeps a nan energy to report", {"s.csv": rows("100,1", "nan,1", "300,1")}, ["s.csv", "--range", "150:"],
     "s.csv: line 2: energy nan is not finite", 1),
    # A calibration that holds inf or overflows: refused naming the channel, without NumPy's warnings.
    ("spe calibration of inf", {"s.spe": spe_bytes(COUNTS, mca_cal=(0.0, float("inf"), "keV"))}, ["s.spe"],
     "s.spe: line 13 (channel 0): energy nan is not finite", 1),
    ("spe calibration that overflows", {"s.spe": spe_bytes(COUNTS, mca_cal=(100.0, 1e308, "keV"))}, ["s.spe"],
     "(channel 2): energy inf is not finite", 1),
    ("spe without a calibration", {"s.spe": spe_bytes(COUNTS)}, ["s.spe"],
     "s.spe: has no energy calibration ($MCA_CAL or $ENER_FIT); give --calibration offset,gain", 1),
    ("n42 without a calibration", {"s.n42": n42_2011({"s": COUNTS}, coefficients=(0.0, 0.0))}, ["s.n42"],
     "s.n42: has no energy calibration (EnergyCalibration); give --calibration offset,gain", 1),
    ("fwhm squared negative", {"s.csv": GOOD}, ["s.csv", "--fwhm", "-1000,1,0"],
     "s.csv: line 2: FWHM^2 = a + b*E + c*E^2 = -800.0 at energy 200.0 is not positive", 1),
    ("negative counts in the second spectrum", {"m.csv": rows("E,alpha,beta", "1,2,3", "2,3,-2")}, ["m.csv"],
     "m.csv: line 3, column beta: counts -2.0 are negative", 1),
    # Counts so large that the passes overflow: a non-zero exit, no file with NaN in it.
    ("counts that overflow", {"s.csv": table_of(ENERGY, np.full(ENERGY.size, 1.7e308), header=HEADER)},
     ["s.csv", "-o", "r.csv"], "s.csv: cannot be unfolded: ", 1),
]


@pytest.mark.parametrize("files, arguments, fragment, status", [case[1:] for case in BAD],
                         ids=[case[0] for case in BAD])
def test_bad_input_gets_one_line_and_an_exit_status(tmp_path, tessik_unfold_k, files, arguments, fragment, status):
    make_files(tmp_path, files)
    before = snapshot(tmp_path)
    done = tessik_unfold_k(*arguments)
    assert_one_line_error(done, status, fragment)
    assert done.stderr.startswith("tessik-unfold: error: ")
    # Nothing written, nothing left behind, every input byte for byte as it was.
    assert snapshot(tmp_path) == before


def test_bad_input_in_a_real_process(tmp_path):
    """The exit status and the one line as a shell sees them, for a usage error and a data error."""
    (tmp_path / "s.csv").write_bytes(rows("100,1", "200,-3"))
    for arguments, status, fragment in [(["s.csv", "--smoothing", "1.5"], 2, "smoothing must lie in 0 <= lambda <= 0.5"),
                                        (["s.csv"], 1, "line 2: counts -3.0 are negative")]:
        done = run(tmp_path, *arguments)
        assert done.returncode == status and done.stdout == ""
        assert done.stderr.startswith("tessik-unfold: error: ") and done.stderr.count("\n") == 1
        assert fragment in done.stderr


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_file(tmp_path):
    path = tmp_path / "s.csv"
    path.write_bytes(GOOD)
    path.chmod(0)
    done = run(tmp_path, "s.csv")
    assert done.returncode == 1
    assert "s.csv: cannot read: Permission denied" in done.stderr


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")     # utime + stime


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="reads the CPU time from /proc")
def test_ctrl_c_ends_a_long_run_with_status_130_and_no_file(tmp_path):
    import signal
    import time

    energy = 20.0 + 0.75 * np.arange(4096.0)
    (tmp_path / "s.csv").write_bytes(table_of(energy, np.full(energy.size, 50.0), header=HEADER))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    process = subprocess.Popen([sys.executable, "-m", "tessik.cli.unfold", "s.csv", "-n", "1000000", "-o", "r.csv",
                                "-k", repr(DEFAULT_K)],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    # Into the passes: the imports and the reading take a fraction of a second of CPU time.
    deadline = time.monotonic() + 60
    while cpu_seconds(process.pid) < 1.5 and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert err == "tessik-unfold: interrupted\n" and out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.csv"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes")
def test_output_to_a_named_pipe_writes_into_it(tmp_path, tessik_unfold_k):
    """A pipe (or /dev/null) is written into, never replaced by a plain file of the same name."""
    (tmp_path / "s.csv").write_bytes(GOOD)
    os.mkfifo(tmp_path / "pipe")
    reader, received = read_fifo_in_background(tmp_path / "pipe")
    done = tessik_unfold_k("s.csv", "-o", "pipe")
    reader.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "pipe").is_fifo()
    assert received == [tessik_unfold_k("s.csv").stdout.encode()]


@pytest.mark.skipif(not Path("/dev/stdin").exists(), reason="needs /dev/stdin")
def test_spectrum_from_a_pipe(tmp_path):
    """A spectrum piped in through /dev/stdin reads whole, though a pipe can be read only once."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-m", "tessik.cli.unfold", "/dev/stdin", "-k", repr(DEFAULT_K), "-n", "30"],
                          input=GOOD, cwd=tmp_path,
                          capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    _, _, unfolded = read_result(done.stdout.decode())
    assert unfolded.tobytes() == expected().tobytes()


def test_warnings_of_other_kinds_pass_through_once_and_the_run_ends(capsys):
    """A warning that is not the package's was given back while its warnings were still recorded:
    recorded again into the list being read, it grew that list without end (the run never ended)."""
    import warnings

    from tessik.cli.common import with_notes
    from tessik.warnings import EarlyStopWarning

    def body(argv):
        warnings.warn("a library's own", RuntimeWarning, stacklevel=2)
        warnings.warn("stop deviance(1.0): met within 3 passes", EarlyStopWarning, stacklevel=2)
        return 0

    with warnings.catch_warnings(record=True) as outside:
        warnings.simplefilter("always")
        assert with_notes(body, "tessik-unfold")([]) == 0
    assert [(w.category, str(w.message)) for w in outside] == [(RuntimeWarning, "a library's own")]
    assert capsys.readouterr().err == "tessik-unfold: warning: stop deviance(1.0): met within 3 passes\n"
