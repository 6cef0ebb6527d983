"""tessik-unfold for real work: several spectra, SPE files and calibrations, response files,
stopping rules, uncertainties, results that are not numbers, the plot and the progress bar.

Run in-process (main(argv)); the references are the module's routines where one exists."""

import math
import re
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import tessik
from support.cli_support import assert_one_line_error, tessik_unfold_k  # noqa: F401 (a fixture)
from support.spectrum_files import n42_2011, npy_bytes, spe_bytes, table_of
from tessik.options import K_SCINTILLATOR as DEFAULT_K
from tessik.utils.numerics.native import deconvolution as dc

ENERGY = np.arange(200.0, 1000.0, 20.0)          # = 200 + 20 * channel
ALPHA = np.round(50.0 + 400.0 * np.exp(-0.5 * ((ENERGY - 662.0) / 25.0) ** 2))
BETA = np.round(20.0 + 150.0 * np.exp(-0.5 * ((ENERGY - 400.0) / 20.0) ** 2))
COUNTS = np.vstack([ALPHA, BETA])


def read_output(text):
    """(the '#' line, column names, {name: float64 column})."""
    lines = text.splitlines()
    assert lines[1].startswith("# tessik-unfold ")
    names = lines[0].split(",")
    table = np.array([[float(v) for v in line.split(",")] for line in lines[2:]]).reshape(-1, len(names))
    return lines[1], names, {name: table[:, i] for i, name in enumerate(names)}


def richardson_lucy(counts, iterations=30, energy=ENERGY, k=DEFAULT_K):
    return dc.richardson_lucy_cy(energy.copy(), counts, k, np.ones_like(energy), iterations, False, 0.0)


def write(tmp_path, files):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)


# ------------------------------------------------------------------ several spectra, and where energies come from

SEVERAL = {
    "table with names": ({"m.csv": table_of(ENERGY, ALPHA, BETA, header=["E", "alpha", "beta"])}, ["m.csv"],
                         ["alpha", "beta"]),
    "npy N x 3": ({"m.npy": npy_bytes(np.c_[ENERGY, ALPHA, BETA])}, ["m.npy"], ["spectrum1", "spectrum2"]),
    "npy (k, m) with --energies": ({"m.npy": npy_bytes(COUNTS), "e.txt": table_of(ENERGY)},
                                   ["m.npy", "--energies", "e.txt"], ["spectrum1", "spectrum2"]),
    "counts columns with --calibration": ({"m.tsv": table_of(None, ALPHA, BETA, header=["alpha", "beta"],
                                                             delimiter="\t")},
                                          ["m.tsv", "--calibration", "200,20"], ["alpha", "beta"]),
    "N42 with two Spectrum elements": ({"m.n42": n42_2011({"alpha": ALPHA, "beta": BETA}, coefficients=(200.0, 20.0))},
                                       ["m.n42"], ["alpha", "beta"]),
    "energies from another spectrum file": ({"m.csv": table_of(None, ALPHA, BETA, header=["alpha", "beta"]),
                                            "s.csv": table_of(ENERGY, ALPHA, header=["E", "n"])},
                                           ["m.csv", "--energies", "s.csv"], ["alpha", "beta"]),
}


@pytest.mark.parametrize("files, arguments, names", SEVERAL.values(), ids=SEVERAL.keys())
def test_several_spectra_keep_their_order_and_names(tmp_path, tessik_unfold_k, files, arguments, names):
    write(tmp_path, files)
    done = tessik_unfold_k(*arguments, "-n", "12")
    assert done.returncode == 0, done.stderr
    header, columns, table = read_output(done.stdout)
    a, b = names
    assert columns == ["energy", a, f"{a}_unfolded", b, f"{b}_unfolded"]
    assert table["energy"].tobytes() == ENERGY.tobytes()
    for name, counts in zip(names, COUNTS):
        assert table[name].tobytes() == counts.tobytes()
        # Unfolded together, each exactly as on its own.
        assert table[f"{name}_unfolded"].tobytes() == richardson_lucy(counts, 12).tobytes(), name
    assert f"passes {a} 12 (iterations), {b} 12 (iterations)" in header


SPE_CASES = {
    "its own linear calibration": (dict(mca_cal=(200.0, 20.0, "keV")), []),
    "its $ENER_FIT": (dict(ener_fit=(200.0, 20.0)), []),
    "no calibration, --calibration given": ({}, ["--calibration", "200,20"]),
    "--calibration over its own": (dict(mca_cal=(0.0, 1.0, "keV")), ["--calibration", "200,20"]),
    "channels from 10, numbered so": (dict(first=10), ["--calibration", "0,20"]),
}


@pytest.mark.parametrize("options, arguments", SPE_CASES.values(), ids=SPE_CASES.keys())
def test_spe_files(tmp_path, tessik_unfold_k, options, arguments):
    write(tmp_path, {"run.spe": spe_bytes(ALPHA, **options)})
    done = tessik_unfold_k("run.spe", "-n", "30", *arguments)
    assert done.returncode == 0, done.stderr
    _, columns, table = read_output(done.stdout)
    assert columns == ["energy", "measured", "unfolded"]
    assert table["energy"].tobytes() == ENERGY.tobytes()
    assert table["unfolded"].tobytes() == richardson_lucy(ALPHA).tobytes()


def test_range_leaves_out_the_first_channels(tmp_path, tessik_unfold_k):
    counts = np.concatenate([[7.0, 3.0], ALPHA])
    write(tmp_path, {"run.spe": spe_bytes(counts, mca_cal=(160.0, 20.0, "keV"))})
    # A calibration that puts the first channels at or below 0 keV, where no law has a width, leaves
    # them out with a note (tests/cli/test_resolution_cli.py); --range chooses them instead...
    done = tessik_unfold_k("run.spe", "--calibration", "-20,20", "--range", "1:", "-n", "30")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ("tessik-unfold: note: --calibration replaces the energy calibration of run.spe "
                           "(E = 160.0 + 20.0*ch keV)\n")
    # ... and the channels cut away by energy.
    done = tessik_unfold_k("run.spe", "--range", "200:", "-n", "30")
    assert done.returncode == 0, done.stderr
    header, _, table = read_output(done.stdout)
    assert table["energy"].tobytes() == ENERGY.tobytes()
    assert table["unfolded"].tobytes() == richardson_lucy(ALPHA).tobytes()
    assert "range 200.0:inf" in header
    done = tessik_unfold_k("run.spe", "--range", ":500")
    _, _, table = read_output(done.stdout)
    assert table["energy"].tolist() == [160.0, 180.0] + ENERGY[ENERGY <= 500].tolist()


def test_fwhm_resolution(tmp_path, tessik_unfold_k):
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "--fwhm", "-20,0.5,0.0004", "-n", "9")
    assert done.returncode == 0, done.stderr
    header, _, table = read_output(done.stdout)
    response = tessik.Response.gaussian(ENERGY, fwhm=(-20.0, 0.5, 0.0004))
    want = dc.ML_EM_cy(ALPHA, response.offsets, response.indices, response.values, np.ones(ENERGY.size), 9)
    assert table["unfolded"].tobytes() == want.tobytes()
    assert "FWHM = sqrt(a + b*E + c*E^2), a,b,c=-20.0,0.5,0.0004" in header


# ------------------------------------------------------------------ response files

def test_response_file_with_its_efficiency(tmp_path, tessik_unfold_k):
    # A response that loses a third of the photons above 600 keV: the efficiency divides.
    dense = np.exp(-0.5 * ((ENERGY[None, :] - ENERGY[:, None]) / 30.0) ** 2)
    dense[ENERGY > 600.0] *= 2.0 / 3.0
    response = tessik.Response.from_dense(dense, ENERGY, ENERGY)
    response.save(tmp_path / "r.npz")
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "--response", "r.npz", "-n", "15")
    assert done.returncode == 0, done.stderr
    _, columns, table = read_output(done.stdout)
    assert columns == ["energy", "measured", "unfolded"]
    loaded = tessik.Response.load(tmp_path / "r.npz")
    want = dc.ML_EM_cy(ALPHA, loaded.offsets, loaded.indices, loaded.values, np.asarray(loaded.efficiency), 15)
    assert table["unfolded"].tobytes() == want.tobytes()


def test_response_with_bins_of_its_own(tmp_path, tessik_unfold_k):
    """Fewer bins than channels: the rows of the output are the bins, and the measured column goes."""
    bins = ENERGY[::2] + 5.0
    dense = np.exp(-0.5 * ((ENERGY[None, :] - bins[:, None]) / 30.0) ** 2)
    tessik.Response.from_dense(dense, bins, ENERGY).save(tmp_path / "r.npz")
    write(tmp_path, {"m.csv": table_of(ENERGY, ALPHA, BETA, header=["E", "alpha", "beta"])})
    done = tessik_unfold_k("m.csv", "--response", "r.npz", "-n", "7")
    assert done.returncode == 0, done.stderr
    _, columns, table = read_output(done.stdout)
    assert columns == ["energy", "alpha_unfolded", "beta_unfolded"]
    assert table["energy"].tobytes() == bins.tobytes()
    loaded = tessik.Response.load(tmp_path / "r.npz")
    for name, counts in zip(("alpha", "beta"), COUNTS):
        want = dc.ML_EM_cy(counts, loaded.offsets, loaded.indices, loaded.values, np.asarray(loaded.efficiency), 7)
        assert table[f"{name}_unfolded"].tobytes() == want.tobytes()


# ------------------------------------------------------------------ stopping rules

def statistics(counts, passes):
    """Deviance per channel and relative change after `passes`, computed here from the module's estimates."""
    axis = ENERGY.copy()
    sigma = ((np.sqrt(axis) * DEFAULT_K) * axis) / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    offsets, indices, values = dc.build_gaussian_response(axis, sigma)
    rows = np.repeat(np.arange(axis.size), np.diff(offsets))
    dense = np.zeros((axis.size, axis.size))
    dense[rows, indices] = values
    x, before = richardson_lucy(counts, passes), richardson_lucy(counts, passes - 1)
    e = x @ dense
    terms = np.where(counts == 0, 0.0, counts * np.log(np.where(counts == 0, 1.0, counts) / e)) - (counts - e)
    return 2.0 * terms.sum() / counts.size, np.max(np.abs(x - before)) / np.max(np.abs(before))


@pytest.mark.parametrize("rule, value", [("deviance", 1.0), ("deviance", 3.0), ("tolerance", 0.01)])
def test_stopping_rules_stop_at_the_first_pass_that_satisfies_them(tmp_path, tessik_unfold_k, rule, value):
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "--stop", f"{rule}:{value}")
    assert done.returncode == 0, done.stderr
    header, _, table = read_output(done.stdout)
    found = re.search(r" (\d+) pass(es)? \(stopped by (\w+)\)", header)
    passes = int(found.group(1))
    assert found.group(3) == rule
    assert table["unfolded"].tobytes() == richardson_lucy(ALPHA, passes).tobytes()
    # The rule holds at that pass and not at the one before (small slack for the order of sums).
    index = 0 if rule == "deviance" else 1
    assert statistics(ALPHA, passes)[index] <= value * (1 + 1e-9)
    if passes > 1 + index:
        assert statistics(ALPHA, passes - 1)[index] > value * (1 - 1e-9)


@pytest.mark.parametrize("given, rule", [
    ("holdout", tessik.stop.holdout(seed=0)),                   # the same splits every run: seed 0
    ("holdout:0.5", tessik.stop.holdout(0.5, seed=0)),
    ("holdout:0.6,3,11", tessik.stop.holdout(0.6, 3, seed=11)),
])
def test_holdout_from_the_command_line_is_the_library_s(tmp_path, tessik_unfold_k, given, rule):
    write(tmp_path, {"m.csv": table_of(ENERGY, ALPHA, BETA, header=["E", "alpha", "beta"])})
    done = tessik_unfold_k("m.csv", "--stop", given, "-n", "300")
    assert done.returncode == 0, done.stderr
    header, _, table = read_output(done.stdout)
    response = tessik.Response.gaussian(ENERGY, k=DEFAULT_K)
    u = tessik.unfold(COUNTS, response, iterations=300, stop=rule)
    assert f"passes alpha {u.passes[0]} (holdout), beta {u.passes[1]} (holdout)" in header
    assert f", stop holdout:{rule.fraction!r},{rule.splits},{rule.seed!r}" in header
    # The chosen passes, then the whole spectrum for them, as the module unfolds it.
    for name, counts, passes in zip(("alpha", "beta"), COUNTS, u.passes):
        assert table[f"{name}_unfolded"].tobytes() == richardson_lucy(counts, int(passes)).tobytes()


@pytest.mark.parametrize("arguments, passes", [
    ([], None),                 # no -n, no --stop: the hold-out chooses, at most 1000 passes
    (["-n", "12"], 12),         # -n alone: that many passes, no rule
])
def test_the_default_rule_is_the_holdout_and_n_alone_runs_n_passes(tmp_path, tessik_unfold_k, arguments, passes):
    write(tmp_path, {"m.csv": table_of(ENERGY, ALPHA, BETA, header=["E", "alpha", "beta"])})
    done = tessik_unfold_k("m.csv", *arguments)
    assert done.returncode == 0, done.stderr
    header, _, table = read_output(done.stdout)
    if passes is None:
        response = tessik.Response.gaussian(ENERGY, k=DEFAULT_K)
        chosen = tessik.unfold(COUNTS, response, iterations=1000, stop=tessik.stop.holdout(seed=0)).passes
        assert ", stop holdout:0.8,5,0" in header
    else:
        chosen = [passes, passes]
        assert ", stop " not in header
    for name, counts, p in zip(("alpha", "beta"), COUNTS, chosen):
        assert table[f"{name}_unfolded"].tobytes() == richardson_lucy(counts, int(p)).tobytes()


def test_counts_the_default_rule_cannot_thin_are_refused_naming_the_way_out(tmp_path, tessik_unfold_k):
    write(tmp_path, {"r.csv": table_of(ENERGY, ALPHA / 7.0, header=["E", "rate"])})
    done = tessik_unfold_k("r.csv")
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert "which is not a whole number (for rates or scaled spectra give a fixed number of passes" in done.stderr
    assert tessik_unfold_k("r.csv", "-n", "30").returncode == 0


@pytest.mark.parametrize("given", ["deviance:1.5", "discrepancy:1.0", "tolerance:0.001", "holdout:0.6,3,11",
                                   "holdout"])
def test_the_header_writes_the_rule_as_stop_takes_it(given):
    from tessik.cli.common import stop_rule, stop_text

    rule = stop_rule(given)
    assert stop_rule(stop_text(rule)) == rule


def test_the_cap_on_passes_with_a_rule(tmp_path, tessik_unfold_k):
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "--stop", "tolerance:1e-15", "-n", "4")
    header, _, table = read_output(done.stdout)
    assert "4 passes (stopped by iterations)" in header
    assert table["unfolded"].tobytes() == richardson_lucy(ALPHA, 4).tobytes()


# ------------------------------------------------------------------ uncertainties

@pytest.mark.parametrize("errors, extra", [("bootstrap:30", dict(uncertainty="bootstrap", replicas=30, seed=7)),
                                           ("propagation", dict(uncertainty="propagation"))])
def test_errors_add_a_std_column(tmp_path, tessik_unfold_k, errors, extra):
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA), "m.csv": table_of(ENERGY, ALPHA, BETA,
                                                                        header=["E", "alpha", "beta"])})
    done = tessik_unfold_k("s.csv", "--errors", errors, "--seed", "7", "-n", "10")
    assert done.returncode == 0, done.stderr
    _, columns, table = read_output(done.stdout)
    assert columns == ["energy", "measured", "unfolded", "std"]
    want = tessik.unfold(ALPHA, tessik.Response.gaussian(ENERGY, k=DEFAULT_K), iterations=10,
                         sensitivity=np.ones(ENERGY.size), covariance=False, **extra)
    assert table["unfolded"].tobytes() == richardson_lucy(ALPHA, 10).tobytes()
    assert table["std"].tobytes() == np.asarray(want.std).tobytes()
    assert np.all(table["std"] > 0)

    done = tessik_unfold_k("m.csv", "--errors", errors, "--seed", "7", "-n", "10")
    assert done.returncode == 0, done.stderr
    _, columns, table = read_output(done.stdout)
    assert columns == ["energy", "alpha", "alpha_unfolded", "alpha_std", "beta", "beta_unfolded", "beta_std"]
    assert np.all(table["alpha_std"] > 0) and np.all(table["beta_std"] > 0)


def test_bootstrap_is_reproducible_with_a_seed(tmp_path, tessik_unfold_k):
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    first, again, other = (tessik_unfold_k("s.csv", "--errors", "bootstrap:20", "--seed", seed, "-n", "5").stdout
                           for seed in ("11", "11", "12"))
    assert first == again
    assert read_output(first)[2]["std"].tobytes() != read_output(other)[2]["std"].tobytes()
    assert "std by bootstrap of 20 replicas seed 11" in first.splitlines()[1]


# ------------------------------------------------------------------ results that are not numbers

@pytest.mark.parametrize("field, bad, fragment", [
    ("estimate", math.nan, "the unfolded spectrum holds nan in bin 3 (energy 260.0); nothing written"),
    ("estimate", -math.inf, "the unfolded spectrum holds -inf in bin 3"),
    ("std", math.inf, "its standard deviation holds inf in bin 3 (energy 260.0)"),
])
def test_a_result_that_is_not_finite_is_never_written(tmp_path, tessik_unfold_k, monkeypatch, field, bad, fragment):
    real = tessik.unfold

    def unfold(*args, **kwargs):
        result = real(*args, **kwargs)
        fields = {name: getattr(result, name) for name in
                  ("estimate", "passes", "stopped_by", "history", "std", "covariance", "refolded")}
        fields.update(estimate=np.array(result.estimate), std=np.array(result.std))
        fields[field][3] = bad
        return SimpleNamespace(**fields)

    monkeypatch.setattr(tessik, "unfold", unfold)
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "--errors", "propagation", "-n", "3", "-o", "r.csv")
    assert_one_line_error(done, 1, "s.csv: " + fragment)
    assert not (tmp_path / "r.csv").exists()


# ------------------------------------------------------------------ plots

MAGIC = {"png": b"\x89PNG\r\n\x1a\n", "pdf": b"%PDF-", "svg": b"<?xml", "jpg": b"\xff\xd8\xff", "jpeg": b"\xff\xd8\xff",
         "tif": b"II*\x00"}


@pytest.mark.parametrize("extension", MAGIC)
def test_plot_format_comes_from_the_extension(tmp_path, tessik_unfold_k, extension):
    pytest.importorskip("matplotlib")
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "-n", "3", "-o", "r.csv", "--plot", f"r.{extension.upper()}")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / f"r.{extension.upper()}").read_bytes().startswith(MAGIC[extension])


@pytest.mark.parametrize("name, fragment", [("r.xyz", "from '.xyz'"), ("plot", "from no extension")])
def test_plot_format_unknown_is_refused_before_any_work(tmp_path, tessik_unfold_k, name, fragment):
    pytest.importorskip("matplotlib")
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "-o", "r.csv", "--plot", name)
    assert_one_line_error(done, 2, f"--plot {name}: cannot tell the image format {fragment} (use .png, .pdf, .svg")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.csv"]


@pytest.mark.parametrize("source, arguments, unit", [
    # The SPE's calibration in eV is read in keV.
    ("s.csv", [], "keV"), ("s.csv", ["--unit", "MeV"], "MeV"), ("run.spe", [], "keV")])
def test_plot_has_units_a_band_and_the_residuals(tmp_path, tessik_unfold_k, monkeypatch, source, arguments, unit):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    drawn = []
    monkeypatch.setattr(Figure, "savefig", lambda fig, *a, **k: drawn.append(fig))
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA), "run.spe": spe_bytes(ALPHA, mca_cal=(200e3, 20e3, "eV"))})
    done = tessik_unfold_k(source, "-n", "6", "--errors", "propagation", "--plot", "r.png", *arguments)
    assert done.returncode == 0, done.stderr
    spectrum, residuals = drawn[-1].axes
    assert residuals.get_xlabel() == f"energy ({unit})"
    assert "counts per channel" in spectrum.get_ylabel()
    assert "refolded" in residuals.get_ylabel() and "σ" in residuals.get_ylabel()
    assert any("±1σ" in text.get_text() for text in spectrum.get_legend().get_texts())
    # The residual panel shows (measured - refolded) / sqrt(refolded) of the written estimate.
    response = tessik.Response.gaussian(ENERGY, k=DEFAULT_K)
    refolded = response.fold(richardson_lucy(ALPHA, 6))
    line = residuals.get_lines()[0]
    assert np.allclose(line.get_ydata(), (ALPHA - refolded) / np.sqrt(np.maximum(refolded, 1.0)), rtol=1e-12)


# ------------------------------------------------------------------ progress bar

@pytest.mark.parametrize("terminal", [True, False], ids=["a terminal", "a log file or a pipe"])
def test_progress_bar_only_on_a_terminal(tmp_path, tessik_unfold_k, monkeypatch, terminal):
    # unfold itself waits until a run has lasted a while before it draws the bar.
    seen = []
    real = tessik.unfold
    monkeypatch.setattr(tessik, "unfold", lambda *a, options, **k: seen.append(options.progress)
                        or real(*a, options=options.replace(progress=False), **k))
    monkeypatch.setattr(sys.stderr, "isatty", lambda: terminal, raising=False)
    write(tmp_path, {"s.csv": table_of(ENERGY, ALPHA)})
    done = tessik_unfold_k("s.csv", "-n", "3")
    assert done.returncode == 0, done.stderr
    assert seen == [terminal]
