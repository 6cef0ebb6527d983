"""The README's command lines run as written, on small files of the kinds they name."""

import math
import re
import shlex
from pathlib import Path

import numpy as np
import pytest

import tessik
from support.cli_support import tessik_response, tessik_unfold  # noqa: F401 (fixtures)
from support.spectrum_files import npy_bytes, spe_bytes, table_of

README = (Path(__file__).resolve().parents[2] / "README.md").read_text()


def commands():
    section = README.split("## Command line: `tessik-unfold` and `tessik-response`", 1)[1]
    block = re.match(r"\s*\n((?:    .*\n)+)", section).group(1)
    return [shlex.split(line) for line in block.splitlines()]


@pytest.fixture
def files(tmp_path):
    energy = 20.0 + 1.5 * np.arange(512.0)
    truth = 40.0 * np.exp(-energy / 400.0)
    for line, area in ((122.0, 4e3), (344.0, 6e3), (662.0, 8e3)):
        width = math.sqrt(1.2 + 0.003 * line) / 2.3548
        truth += area * np.exp(-0.5 * ((energy - line) / width) ** 2) / (width * math.sqrt(2 * math.pi))
    rng = np.random.default_rng(3)
    expected = tessik.Response.gaussian(energy, fwhm=(1.2, 0.003, 0.0)).fold(truth)
    counts = rng.poisson(expected).astype(np.float64)
    (tmp_path / "spectrum.csv").write_bytes(table_of(energy, counts, header=["energy", "counts"]))
    (tmp_path / "run7.spe").write_bytes(spe_bytes(counts, mca_cal=(20.0, 1.5, "keV")))
    (tmp_path / "spectra.npy").write_bytes(npy_bytes(rng.poisson(np.vstack([expected] * 3)).astype(np.int32)))
    (tmp_path / "energies.txt").write_bytes(table_of(energy))
    return tmp_path


def test_readme_command_lines_run(files, tessik_unfold, tessik_response):
    lines = commands()
    assert [line[0] for line in lines] == ["tessik-response"] + ["tessik-unfold"] * 4
    if any("--plot" in line for line in lines):
        pytest.importorskip("matplotlib")
    for program, *arguments in lines:
        done = (tessik_response if program == "tessik-response" else tessik_unfold)(*arguments)
        assert done.returncode == 0, (program, arguments, done.stderr)
        for option in ("-o", "--plot"):
            if option in arguments:
                assert (files / arguments[arguments.index(option) + 1]).stat().st_size > 0
    header = (files / "unfolded.csv").read_text().splitlines()[1]
    assert header == "energy,measured,unfolded"
