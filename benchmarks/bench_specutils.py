"""A large GADRAS PCF read through SpecUtils: tessik's read_file against SpecUtils' own loadFile.

Run with `make bench` (after bench_rules.py) or on its own (it needs the formats extra,
`make .venv/.formats`):

    .venv/bin/python benchmarks/bench_specutils.py [--spectra 1064] [--channels 16384] [--repeat 3]

The PCF is written by SpecUtils' own writer (seeded Poisson counts; the
detectors of a portal, 8 of them, each with its own calibration, so that
spectra share channel edges by detector) and cached under
build/bench_specutils/.  Each reading runs in a fresh Python process, so
that its peak resident memory (the process's VmHWM, reset before the
read, less its resident memory then) is its own: SpecUtils' loadFile, then
tessik.io.readers.read_file, which loads with SpecUtils and takes the
records out of it.  The best time of --repeat runs is reported, with the
ratio tessik / SpecUtils.  The machine is shared: the load before and after
is printed with the table.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
CACHE = HERE.parent / "build" / "bench_specutils"
DETECTORS = 8

# The reading, in a child process: time and memory of one read, as JSON on stdout.
CHILD = r"""
import json, sys, time
import numpy as np
import SpecUtils
import tessik.io.readers as readers
import tessik.io.specutils
path, how = sys.argv[1], sys.argv[2]

def status(name):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(name + ":"))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")          # the peak resident size starts again from the current one
before = status("VmRSS")
start = time.perf_counter()
if how == "specutils":
    f = SpecUtils.SpecFile()
    f.loadFile(path, SpecUtils.ParserType.Pcf, path)
    n = len(f.measurements())
else:
    n = len(readers.read_file(path).spectra)
seconds = time.perf_counter() - start
peak = status("VmHWM")
print(json.dumps({"seconds": seconds, "megabytes": (peak - before) / 1024.0, "spectra": n}))
"""


def make_pcf(path: Path, spectra: int, channels: int, seed: int) -> None:
    import SpecUtils

    rng = np.random.default_rng(seed)
    written = SpecUtils.SpecFile()
    shape = 2000.0 * np.exp(-np.arange(channels) / (channels / 6.0)) + 5.0
    for i in range(spectra):
        detector = i % DETECTORS
        m = SpecUtils.Measurement.new()
        m.setGammaCounts([float(v) for v in rng.poisson(shape)], 0.95, 1.0)
        m.setEnergyCalibration(SpecUtils.EnergyCalibration.fromPolynomial(
            channels, [-1.0 + 0.25 * detector, 3000.0 / channels, 1e-7]))
        m.setDetectorName(f"Aa{detector + 1}")
        m.setSampleNumber(i // DETECTORS + 1)
        m.setStartTime(datetime.datetime(2026, 12, 18, 9, 0, 0) + datetime.timedelta(seconds=i // DETECTORS))
        written.addMeasurement(m, False)
    written.cleanupAfterLoad(True, False, False)
    written.writeAllToFile(str(path), SpecUtils.SaveSpectrumAsType.Pcf)


def read_once(path: Path, how: str) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), how], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spectra", type=int, default=1064)
    parser.add_argument("--channels", type=int, default=16384)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=29)
    args = parser.parse_args(argv)
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"portal_{args.spectra}x{args.channels}_seed{args.seed}.pcf"
    if not path.exists():
        make_pcf(path, args.spectra, args.channels, args.seed)
    print(f"load before: {os.getloadavg()[0]:.1f}; {path.name}: {path.stat().st_size / 1e6:.1f} MB, "
          f"{args.spectra} spectra of {args.channels} channels, seed {args.seed}")
    best = {}
    for how in ("specutils", "tessik"):
        runs = [read_once(path, how) for _ in range(args.repeat)]
        best[how] = (min(r["seconds"] for r in runs), min(r["megabytes"] for r in runs))
        assert all(r["spectra"] == args.spectra for r in runs), runs
    print(f"{'reader':<24}{'seconds':>10}{'peak MB':>10}")
    for how, (seconds, megabytes) in best.items():
        print(f"{how + ('.loadFile' if how == 'specutils' else '.read_file'):<24}{seconds:>10.3f}{megabytes:>10.0f}")
    (ts, tm), (us, um) = best["tessik"], best["specutils"]
    print(f"{'tessik / SpecUtils':<24}{ts / us:>10.2f}{tm / um:>10.2f}")
    print(f"load after: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
