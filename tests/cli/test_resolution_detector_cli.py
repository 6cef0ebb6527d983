"""tessik-response detector (the analytic model from the command line) and show with its plot."""

import numpy as np
import pytest

import tessik
from support.cli_support import assert_one_line_error, tessik_response  # noqa: F401 (a fixture)

ARGS = ["detector", "--material", "NaI", "--size", "5.08,5.08", "--distance", "10",
        "--calibration", "-3,6", "--channels", "120", "--resolution", "nai-2x2", "-o", "d.npz"]


def test_detector_writes_the_models_response(tmp_path, tessik_response):
    done = tessik_response(*ARGS)
    assert done.returncode == 0, done.stderr
    got = tessik.Response.load(tmp_path / "d.npz")
    channels = -3.0 + 6.0 * np.arange(120.0)
    want = tessik.Response.detector("NaI", 5.08, 5.08, bins=channels[channels >= 10.0], channels=channels,
                                    resolution="nai-2x2", distance=10.0)
    assert got.values.tobytes() == want.values.tobytes()
    assert got.indices.tobytes() == want.indices.tobytes()
    assert got.metadata["material"] == "NaI" and "nai-2x2" in got.metadata["resolution"]


def test_show_prints_the_metadata_and_plots_rows(tmp_path, tessik_response):
    pytest.importorskip("matplotlib")
    assert tessik_response(*ARGS).returncode == 0
    done = tessik_response("show", "d.npz", "--plot", "d.png", "--at", "662,1332")
    assert done.returncode == 0, done.stderr
    assert "kind: detector model" in done.stdout
    assert "data_source: NIST XCOM" in done.stdout
    assert (tmp_path / "d.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


REFUSED = {
    "no resolution": ([a for a in ARGS if a not in ("--resolution", "nai-2x2")],
                      "detector needs a resolution: --fwhm A,B,C, --resolution PRESET or -k K", 2),
    "shape-cal": ([a for a in ARGS if a not in ("--resolution", "nai-2x2")] + ["--shape-cal"],
                  "unrecognized arguments: --shape-cal", 2),
    "unknown material": ([a if a != "NaI" else "BGO" for a in ARGS], "argument --material: invalid choice: 'BGO'", 2),
    "one size": ([a if a != "5.08,5.08" else "5.08" for a in ARGS], "argument --size: expected 2", 2),
    "calibration without a count": ([a for a in ARGS if a not in ("--channels", "120")],
                                    "--calibration needs --channels M", 2),
    "energies beyond the model": ([a if a != "-3,6" else "0,100" for a in ARGS],
                                  "cannot build the response: incident energy", 1),
}


@pytest.mark.parametrize("args, message, status", REFUSED.values(), ids=REFUSED.keys())
def test_detector_refusals(tmp_path, tessik_response, args, message, status):
    assert_one_line_error(tessik_response(*args), status, message, prog="tessik-response")
    assert not (tmp_path / "d.npz").exists()
