"""tessik-unfold on 16384-channel HPGe-sized spectra within 1 GiB of address space: --errors propagation
with a bin per channel, and a file with the default bins, whose lines stay lines."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.spectrum_files import table_of

CHILD = textwrap.dedent("""
    import resource, sys
    limit = 1 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    from tessik.cli import unfold
    sys.exit(unfold.main(sys.argv[1:]))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or "libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers reserve terabytes of address space")
def test_propagation_at_16384_channels_stays_within_one_gibibyte(tmp_path):
    # J alone would be 16384 x 16384 doubles (2 GiB), and the covariance as much again:
    # the command line writes the std only, and builds neither.
    m = 16384
    energy = (np.arange(m) + 0.5) * (3000.0 / m)
    counts = np.random.default_rng(1).poisson(20.0, m)
    (tmp_path / "hpge.csv").write_bytes(table_of(energy, counts, header=["energy", "counts"]))
    done = subprocess.run([sys.executable, "-c", CHILD, "hpge.csv", "--fwhm", "1.0,0.002,0", "--bins", "channels", "-n", "2",
                           "--errors", "propagation", "--threads", "2", "-o", "r.csv"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, done.stderr
    table = np.loadtxt(tmp_path / "r.csv", delimiter=",", skiprows=2)
    assert table.shape == (m, 4)
    assert np.isfinite(table[:, 3]).all() and (table[:, 3] > 0).all()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or "libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers reserve terabytes of address space")
def test_an_hpge_file_of_16384_channels_unfolds_with_default_bins_within_one_gibibyte(tmp_path):
    from support.measured_like import EU152_LINES, HPGE_FWHM, hpge_spectrum
    from tessik.detector.resolution import ResolutionLaw

    measured = hpge_spectrum(1e6, seed=11, channels=16384)
    (tmp_path / "hpge.spe").write_bytes(measured.spe())
    done = subprocess.run([sys.executable, "-c", CHILD, "hpge.spe", "--fwhm", ",".join(map(repr, HPGE_FWHM)),
                           "-n", "100", "--threads", "2", "-o", "r.csv"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, done.stderr
    rows = np.genfromtxt(tmp_path / "r.csv", delimiter=",", names=True)
    assert rows.dtype.names == ("energy", "unfolded") and rows.size < 16384 / 2
    law = ResolutionLaw.quadratic(*HPGE_FWHM)
    for energy, _ in EU152_LINES:
        near = np.abs(rows["energy"] - energy) < 2.0 * law.fwhm(energy)
        # A line, not a field of spikes: a few bins hold it, the largest at its energy.
        assert np.sum(rows["unfolded"][near] > 0.1 * np.max(rows["unfolded"][near])) <= 5, energy
        assert abs(rows["energy"][near][np.argmax(rows["unfolded"][near])] - energy) < law.fwhm(energy) / 2
