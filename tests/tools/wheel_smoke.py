"""Smoke test of an installed wheel, run by `make wheel` in a fresh environment.

Not collected by pytest: it checks what the wheel put into site-packages
(the module, its stubs, the command line), not the source tree.
"""

import importlib.resources
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import numpy as np

import tessik.cli.unfold  # noqa: F401 (the wheel holds the command lines)
import tessik.demo  # noqa: F401 (and the demo)
from tessik.utils.numerics.native import deconvolution as dc


def check(condition, what):
    if not condition:
        sys.exit(f"wheel smoke test failed: {what}")


site = Path(sysconfig.get_paths()["purelib"]).resolve()
module = Path(dc.__file__).resolve()
check(module.is_relative_to(site), f"module imported from {module}, not from {site}")
check(dc.__doc__ is None, "the module grew a docstring")
check((module.parent / "deconvolution.pyi").is_file(), "deconvolution.pyi is not installed beside the module")
check(importlib.resources.files("tessik").joinpath("py.typed").is_file(), "py.typed is not installed")

axis = np.linspace(100.0, 1000.0, 16)
sigma = 0.02 * axis
offsets, indices, values = dc.build_gaussian_response(axis, sigma)
check(offsets.dtype == np.int64 and indices.dtype == np.int32 and values.dtype == np.float64,
      "build_gaussian_response dtypes")
check(np.allclose(np.add.reduceat(values, offsets[:-1]), 1.0), "rows of the Gaussian response sum to one")

y = np.arange(1.0, 17.0)
identity = (np.arange(17, dtype=np.int64), np.arange(16, dtype=np.int32), np.ones(16))
one_pass = dc.ML_EM_cy(y, *identity, np.ones(16), 1)
check(one_pass.tobytes() == (y / (1.0 + 1e-12)).tobytes(), "ML_EM_cy over the identity")

k = 0.07 / np.sqrt(662.0)
unfolded = dc.richardson_lucy_cy(axis, y, k, np.ones(16), 5)
width = ((np.sqrt(axis) * k) * axis) / (2.0 * np.sqrt(2.0 * np.log(2.0)))
chained = dc.ML_EM_cy(y, *dc.build_gaussian_response(axis, width), np.ones(16), 5)
check(unfolded.tobytes() == chained.tobytes(), "richardson_lucy_cy equals its two steps")

matrix = np.eye(3, 16) + 0.5
response = dc.process_response_cy(matrix, np.array([0.0, 1.0, 2.0]), axis, np.array([0.0, 0.5, 2.0]), axis)
check(response[0].tolist() == [0, 16, 32, 48], "process_response_cy row extents")

script = Path(sys.executable).parent / "tessik-unfold"
done = subprocess.run([str(script), "--help"], capture_output=True, text=True)
check(done.returncode == 0 and done.stdout.startswith("usage: tessik-unfold"), "tessik-unfold --help")
with tempfile.TemporaryDirectory() as directory:
    spectrum = Path(directory) / "s.csv"
    spectrum.write_text("energy,counts\n" + "".join(f"{e},{c}\n" for e, c in zip(axis, y)))
    done = subprocess.run([str(script), str(spectrum), "--resolution", "nai-3x3"], capture_output=True, text=True)
    check(done.returncode == 0 and "energy,measured,unfolded" in done.stdout, f"tessik-unfold: {done.stderr}")
    # The detector model's XCOM tables are package data: they must have come with the wheel.
    done = subprocess.run([str(script), str(spectrum), "--crystal", "nai-2x2", "-n", "3"], capture_output=True,
                          text=True)
    check(done.returncode == 0 and "crystal nai-2x2" in done.stdout, f"tessik-unfold --crystal: {done.stderr}")
    response = Path(directory) / "r.npz"
    done = subprocess.run([str(script.parent / "tessik-response"), "gaussian", "--energies", str(spectrum),
                           "-k", str(k), "-o", str(response)], capture_output=True, text=True)
    check(done.returncode == 0 and response.is_file(), f"tessik-response: {done.stderr}")
    done = subprocess.run([str(script), str(spectrum), "--response", str(response), "--stop", "deviance:1",
                           "--errors", "bootstrap:10", "--seed", "1"], capture_output=True, text=True)
    check(done.returncode == 0 and "energy,measured,unfolded,std" in done.stdout,
          f"tessik-unfold --response: {done.stderr}")

print(f"wheel smoke test passed: tessik from {module.parent.relative_to(site)} in {site}")
