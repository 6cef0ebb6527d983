"""Builds and runs the C++ test of the kernels' ML-EM entry (ml_em_run_test.cpp)."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_ml_em_run(tmp_path):
    binary = tmp_path / "ml_em_run_test"
    # The logic of the entry, not the code the optimiser makes of it (the
    # module's own tests check those bits): unoptimised and one build, which
    # compiles in a few seconds instead of half a minute.
    built = subprocess.run(
        ["g++", "-std=c++20", "-O0", "-DTESSIK_NO_VECTOR_CLONES", "-Wall", "-Wextra", "-Werror",
         "-ffp-contract=off", f"-I{ROOT}",
         str(ROOT / "tests" / "tools" / "ml_em_run_test.cpp"), "-o", str(binary)],
        capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    ran = subprocess.run([str(binary)], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert ran.stdout.strip().endswith(" 0 failed"), ran.stdout
