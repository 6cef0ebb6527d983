"""The worked example of `make demo`: its table, its plot, and its run without matplotlib."""

import os
import re
import subprocess
import sys

import pytest

from tessik.extras import install_hint

ROW = re.compile(r"^\s+(662|1173|1332)\s+([\d.]+) keV\s+([\d.]+) keV\s+(\d+)\s+(\d+)\s+(\d+)\s+([\d.]+) %$")


def run_demo(tmp_path, *args, env=None):
    env = dict(os.environ if env is None else env, OPENBLAS_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-m", "tessik.demo", *args], cwd=tmp_path, capture_output=True,
                          text=True, env=env, timeout=900)  # a hang guard: seconds here, a minute under ASan


def check_table(stdout):
    rows = [ROW.match(line) for line in stdout.splitlines()]
    rows = [m.groups() for m in rows if m]
    # Three lines in each of the two cases.
    assert [r[0] for r in rows] == ["662", "1173", "1332"] * 2, stdout
    for line, before, after, _true, _measured, _unfolded, recovered in rows:
        assert float(after) < float(before), line
        assert 90.0 < float(recovered) < 110.0, line
    assert stdout.count("time: ") >= 2
    # Case 3: tessik.unfold stopped by the deviance rule, each line's counts within
    # three of its bootstrap standard deviations of the truth.
    assert re.search(r"stopped by deviance after \d+ passes .* (0\.99\d|1\.000) at the stop\); 100 Poisson replicas",
                     stdout)
    library = re.findall(r"^  line (\d+) keV: (\d+) \+- (\d+) unfolded, (\d+) true \(([-+][\d.]+) sigma\)$",
                         stdout, re.M)
    assert [r[0] for r in library] == ["662", "1173", "1332"], stdout
    for line, _counts, std, true, pull in library:
        assert abs(float(pull)) < 3.0 and 0 < float(std) < 0.02 * float(true), line
    # Case 4: the detector model gives back the photons emitted, line by line and in the
    # continuum; a Gaussian of the same resolution loses the high lines into the continuum.
    model = re.findall(r"^\s+(\d+ keV \+-30|continuum < 600 keV)\s+(\S+)\s+(\S+)\s+(\S+)$", stdout, re.M)
    assert [m[0] for m in model] == ["356 keV +-30", "662 keV +-30", "1173 keV +-30", "1332 keV +-30",
                                     "continuum < 600 keV"], stdout
    for what, true, full, _gaussian in model:
        assert abs(float(full) / float(true) - 1.0) < 0.1, what
    assert all(float(g) < 0.6 * float(t) for _, t, _, g in model[2:4])
    assert float(model[4][3]) > 1.3 * float(model[4][1])


def test_without_matplotlib_it_still_prints_the_table(tmp_path, env_without_matplotlib):
    done = run_demo(tmp_path, env=env_without_matplotlib)
    assert done.returncode == 0, done.stderr
    check_table(done.stdout)
    assert f"no plot: matplotlib is not installed ({install_hint('plot')})" in done.stdout
    assert list(tmp_path.iterdir()) == []


def test_writes_the_plot_where_it_says(tmp_path):
    pytest.importorskip("matplotlib")
    done = run_demo(tmp_path, "--plot", "sub.png")
    assert done.returncode == 0, done.stderr
    check_table(done.stdout)
    path = tmp_path / "sub.png"
    assert f"plot written to {path}" in done.stdout
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
