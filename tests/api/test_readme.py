"""The README's quick start runs, and its API headings are the module's signatures."""

import contextlib
import inspect
import io
import re
from pathlib import Path

from tessik.utils.numerics.native import deconvolution as dc

README = (Path(__file__).resolve().parents[2] / "README.md").read_text()


def test_quick_start_runs_and_its_two_routes_agree():
    section = README.split("## Quick start", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert len(code.strip().splitlines()) <= 14
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()) as out:
        exec(compile(code, "README.md quick start", "exec"), namespace)
    assert out.getvalue().rstrip().endswith("True")
    assert namespace["unfolded"].tobytes() == namespace["same"].tobytes()


def test_api_headings_are_the_signatures():
    headings = re.findall(r"^### `(\w+)(\(.*\))`$", README, re.M)
    assert sorted(name for name, _ in headings) == sorted(
        ["ML_EM_cy", "richardson_lucy_cy", "build_gaussian_response", "process_response_cy"])
    for name, signature in headings:
        assert signature == str(inspect.signature(getattr(dc, name))), name


def test_unfolding_examples_run_and_print_what_they_say(tmp_path, monkeypatch):
    """The examples of "Unfolding with tessik" continue one another: run them in one namespace,
    and every `print(...)  # text` must print that text."""
    section = README.split("## Unfolding with tessik", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) >= 4
    monkeypatch.chdir(tmp_path)
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()) as out:
        for number, code in enumerate(blocks, start=1):
            exec(compile(code, f"README.md unfolding example {number}", "exec"), namespace)
    printed = out.getvalue().splitlines()
    promised = [m.group(1).strip() for m in re.finditer(r"^print\(.*\)\s+# (.*)$", "\n".join(blocks), re.M)]
    assert promised
    for text in promised:
        assert text in printed, (text, printed)
    assert (tmp_path / "detector.npz").is_file()
