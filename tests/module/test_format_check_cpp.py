"""Builds and runs the C++ test of the buffer format check (format_check_test.cpp)."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_format_check(tmp_path):
    binary = tmp_path / "format_check_test"
    built = subprocess.run(
        ["g++", "-std=c++20", "-O1", "-Wall", "-Wextra", "-ffp-contract=off",
         f"-I{ROOT / 'module'}", str(ROOT / "tests" / "tools" / "format_check_test.cpp"),
         str(ROOT / "module" / "format_check.cpp"), "-o", str(binary)],
        capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    # A hang in the checker shows up as the timeout.
    ran = subprocess.run([str(binary)], capture_output=True, text=True, timeout=30)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert ran.stdout.strip().endswith(" 0 failed"), ran.stdout
