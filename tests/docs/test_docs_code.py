"""Every code block of the README and the documentation pages runs, and says what it prints.

- ```python blocks run in one namespace per page, in a fresh working directory,
  and every `print(...)  # text` must print that text.
- ```console blocks run line by line in bash, in the page's directory, with
  this interpreter's environment first on PATH; the lines shown after a
  command must appear in what it writes (`...` stands for anything).
- ```sh blocks hold the commands that build and install (make, pip); they are
  checked to name make targets and install sources that exist, not run.
- ```text blocks are not code, and {directive} blocks are the site's.
"""

import contextlib
import io
import math
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tessik

ROOT = Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "README.md"] + sorted((ROOT / "docs").rglob("*.md"))
FENCE = re.compile(r"^```(\S*)[^\n]*\n(.*?)^```\s*$", re.S | re.M)
KINDS = {"python", "console", "sh", "text"}
# Pages whose blocks need optional packages: skipped without them.
# Pages whose blocks need an extra: run where it is installed (make test has them all).
NEEDS = {"scale-out.md": ("dask", "h5py"), "getting-started.md": ("matplotlib",), "README.md": ("matplotlib",),
         "detectors.md": ("matplotlib",)}


def blocks(path):
    return [(kind, body) for kind, body in FENCE.findall(path.read_text()) if not kind.startswith("{")]


def page_id(path):
    return str(path.relative_to(ROOT))


def test_every_block_is_of_a_kind_that_is_checked():
    unknown = {(page_id(p), kind) for p in SOURCES for kind, _ in blocks(p) if kind not in KINDS}
    assert not unknown
    # An indented block would be code that nothing runs.
    for path in SOURCES:
        text = FENCE.sub("", path.read_text())
        assert not re.search(r"\n\n(    \S.*\n)+", text), page_id(path)


def spectrum_files(where):
    """The files that the command-line examples name, of the kinds they name."""
    from support.spectrum_files import npy_bytes, spe_bytes, table_of

    energy = 20.0 + 1.5 * np.arange(512.0)
    truth = 40.0 * np.exp(-energy / 400.0)
    for line, area in ((122.0, 4e3), (344.0, 6e3), (662.0, 8e3)):
        width = math.sqrt(1.2 + 0.003 * line) / 2.3548
        truth += area * np.exp(-0.5 * ((energy - line) / width) ** 2) / (width * math.sqrt(2 * math.pi))
    rng = np.random.default_rng(3)
    expected = tessik.Response.gaussian(energy, fwhm=(1.2, 0.003, 0.0)).fold(truth)
    counts = rng.poisson(expected).astype(np.float64)
    (where / "spectrum.csv").write_bytes(table_of(energy, counts, header=["energy", "counts"]))
    (where / "run7.spe").write_bytes(spe_bytes(counts, mca_cal=(20.0, 1.5, "keV")))
    (where / "spectra.npy").write_bytes(npy_bytes(rng.poisson(np.vstack([expected] * 3)).astype(np.int32)))
    (where / "energies.txt").write_bytes(table_of(energy))


SETUP = {"getting-started.md": spectrum_files}


def commands(body):
    """(command, the lines shown after it) for each `$ ` line of a console block."""
    out, text = [], body.replace("\\\n", "")
    for line in text.splitlines():
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    return out


def shown(expected, written):
    pattern = re.compile(".*".join(map(re.escape, expected.strip().split("..."))))
    return any(pattern.fullmatch(line.strip()) for line in written.splitlines())


def run_page(path, where):
    for module in NEEDS.get(path.name, ()):
        pytest.importorskip(module)
    if path.name in SETUP:
        SETUP[path.name](where)
    env = dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ["PATH"]]),
               MPLBACKEND="Agg", OPENBLAS_NUM_THREADS="1")
    namespace, printed = {"__name__": "__docs__"}, []
    for number, (kind, body) in enumerate(blocks(path), start=1):
        if kind == "python":
            with contextlib.redirect_stdout(io.StringIO()) as out:
                exec(compile(body, f"{page_id(path)} block {number}", "exec"), namespace)
            printed += out.getvalue().splitlines()
            for promise in re.findall(r"^\s*print\(.*\)\s+# (.*)$", body, re.M):
                assert promise.strip() in printed, (page_id(path), number, promise, printed)
        elif kind == "console":
            for command, expected in commands(body):
                # A hang guard only; the slowest command takes seconds.
                done = subprocess.run(["bash", "-c", command], cwd=where, env=env, capture_output=True, text=True,
                                      timeout=900)
                assert done.returncode == 0, (page_id(path), command, done.stderr)
                for line in expected:
                    if line.strip() and line.strip() != "...":
                        assert shown(line, done.stdout + done.stderr), (command, line, done.stdout, done.stderr)
                # A warning of the shipped measured spectra that the page does not show is one its
                # reader meets unexplained on a real file.
                for line in done.stderr.splitlines() if "tessik.data" in command else ():
                    if ": warning: " in line:
                        assert any(shown(e, line) for e in expected if e.strip() not in ("", "...")), \
                            (page_id(path), command, "shows no line of its warning", line)
        elif kind == "sh":
            check_build_commands(body)
    return namespace


def check_build_commands(body):
    targets = set(re.findall(r"^([\w-]+):", (ROOT / "Makefile").read_text(), re.M))
    extras = set(re.findall(r"^(\w+) = \[", (ROOT / "pyproject.toml").read_text().split("[project.optional-dependencies]")[1]
                            .split("\n[", 1)[0], re.M))
    for line in body.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        if words[0] == "make":
            assert set(w for w in words[1:] if "=" not in w) <= targets, line
        elif words[:2] == ["pip", "install"]:
            for source in words[2:]:
                place, _, extra = source.partition("[")
                assert place == "." or place.startswith("dist/"), f"{line}: install from the tree or a wheel"
                assert set(filter(None, extra.rstrip("]").split(","))) <= extras, line
        else:
            pytest.fail(f"an sh block holds {line!r}: only make and pip install lines are checked")


RUN = [p for p in SOURCES if any(kind in ("python", "console", "sh") for kind, _ in blocks(p))]


@pytest.mark.parametrize("path", RUN, ids=page_id)
def test_page_code_runs(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_page(path, tmp_path)


def test_the_module_reference_headings_are_the_signatures():
    import inspect

    from tessik.utils.numerics.native import deconvolution as dc

    page = (ROOT / "docs" / "reference" / "deconvolution.md").read_text()
    headings = re.findall(r"^### `(\w+)(\(.*\))`$", page, re.M)
    assert sorted(name for name, _ in headings) == sorted(
        ["ML_EM_cy", "richardson_lucy_cy", "build_gaussian_response", "process_response_cy"])
    for name, signature in headings:
        assert signature == str(inspect.signature(getattr(dc, name))), name


def test_the_getting_started_figure_is_drawn_by_the_command_on_the_page():
    import ast

    tree = ast.parse((ROOT / "docs" / "conf.py").read_text())
    arguments = next(ast.literal_eval(node.value) for node in tree.body if isinstance(node, ast.Assign)
                     and getattr(node.targets[0], "id", None) == "GETTING_STARTED")
    page = (ROOT / "docs" / "getting-started.md").read_text().replace("\\\n      ", "")
    assert f'tessik-unfold "$(python -m tessik.data)" {" ".join(arguments)} -o unfolded.csv --plot unfolded.png' in page


def test_the_reference_lists_every_public_module():
    """A module with an __all__ is public: its names are generated into the reference from that list."""
    import ast

    listed = re.findall(r"^   (tessik[\w.]*)$", (ROOT / "docs" / "reference" / "index.md").read_text(), re.M)
    package = ROOT / "src" / "tessik"
    public = set()
    for source in package.rglob("*.py"):
        parts = source.relative_to(package.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        if any(part.startswith("_") for part in parts) or parts[:2] == ("tessik", "cli"):
            continue        # private modules; the command lines are documented by their --help and the pages
        tree = ast.parse(source.read_text())
        if any(isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets)
               for node in tree.body):
            public.add(".".join(parts))
    assert public and public <= set(listed), sorted(public - set(listed))


@pytest.mark.parametrize("module", ["tessik.response", "tessik.stop", "tessik.systematics", "tessik.text"])
def test_docstring_examples_run(module):
    import doctest
    import importlib

    failed, tried = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried and not failed


def test_the_example_spectrum_is_the_documented_model():
    """The shipped SPE file reads back as the Poisson draw of the model that docs/tools writes it from."""
    import importlib.util

    from tessik.data import example_spectrum
    from tessik.io.readers import read_spe

    spec = importlib.util.spec_from_file_location("make_example_spe", ROOT / "docs" / "tools" / "make_example_spe.py")
    model = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(model)
    spectrum = read_spe(example_spectrum())
    counts, expected = spectrum.counts[0], model.expected_counts()
    assert counts.size == model.CHANNELS == 1024
    np.testing.assert_allclose(spectrum.energy, model.OFFSET + model.GAIN * np.arange(1024.0))
    assert np.all(counts[expected == 0] == 0)
    seen = expected > 0
    deviance = 2 * np.sum(np.where(counts[seen] > 0, counts[seen] * np.log(np.maximum(counts[seen], 1) /
                                                                            expected[seen]), 0)
                          - (counts[seen] - expected[seen])) / seen.sum()
    assert 0.8 < deviance < 1.2
    text = example_spectrum().read_text()
    for section in ("$SPEC_ID:", "$MEAS_TIM:", "$DATA:", "$MCA_CAL:"):
        assert section in text
