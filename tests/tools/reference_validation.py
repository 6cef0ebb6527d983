"""Print the tables of docs/reference-simulation.md: the reference simulation against published
measured values, and the analytic model (Response.detector) against the reference term by term.

    cd tests && ../.venv/bin/python tools/reference_validation.py [--photons N] [--seed S]

Every figure is per photon emitted by an on-axis point source.  Peak-to-total and the region
shares are taken on the deposited energies (1 keV channels) above 100 keV, as a comparison with
an independent Geant4 simulation normalised its shapes; plateau / peak on the spectrum folded with the preset
resolution (mean of the plateau, 0.4 ... 0.7 of the Compton edge, over the peak's highest
channel), as tests/tools/detector_validation.py takes it.
"""

import argparse
import math
import time

import numpy as np

import tessik
from tessik.detector import simulate as sim
from tessik.detector.model import backscatter_energy, compton_edge

CHANNELS = np.arange(0.0, 3001.0, 1.0)       # edges, keV
CENTRES = 0.5 * (CHANNELS[:-1] + CHANNELS[1:])

NAI = ("NaI", 7.62, 7.62)
CONFIGS = {
    "bare crystal, electrons off": dict(housing=None, electrons=False),
    "bare crystal, electrons without bremsstrahlung": dict(housing=None, electrons=True, bremsstrahlung=False),
    "bare crystal, electrons on": dict(housing=None, electrons=True),
    "typical housing, electrons on": dict(housing="typical", electrons=True),
    "housing + concrete floor 20 cm behind": dict(
        housing=sim.Housing(**{**sim.TYPICAL["scintillator"].__dict__,
                               "slab": sim.Slab("concrete", 20.0, 7.62 + 0.8 + 20.0, 100.0)}), electrons=True),
}


def histogram(deposits):
    return np.histogram(deposits[deposits > 0], bins=CHANNELS)[0].astype(np.float64)


def fold(row, resolution):
    from tessik.detector.events import _resolution_fold
    from tessik.detector.resolution import law

    f = _resolution_fold(law(resolution), CENTRES, CHANNELS)
    return np.asarray(f.fold(row[None, :]))[0]


def measures(row, energy, resolution, emitted):
    """The figures of one spectrum of counts (1 keV channels) from `emitted` photons."""
    above = CENTRES > 100.0
    total = row[above].sum()
    peak_mask = (CENTRES > energy - 1.5) & (CENTRES < energy + 0.5)
    peak = row[peak_mask].sum()
    edge, back = float(compton_edge(energy)), float(backscatter_energy(energy))
    region = lambda lo, hi: row[(CENTRES >= lo) & (CENTRES < hi)].sum() / total
    folded = fold(row, resolution)
    from tessik.detector.resolution import law

    fwhm = float(law(resolution).fwhm(energy))
    plateau = folded[(CENTRES >= 0.4 * edge) & (CENTRES <= 0.7 * edge)].mean()
    top = folded[np.abs(CENTRES - energy) < 0.5 * fwhm].max()
    return {
        "full-energy efficiency": peak / emitted,
        "peak-to-total >100 keV": peak / total,
        "plateau / peak": plateau / top,
        "plateau share": region(0.4 * edge, 0.7 * edge),
        "valley share": region(edge + 0.2 * (energy - edge), energy - 0.2 * (energy - edge)),
        "backscatter share": region(back - 30.0, back + 30.0),
        "peak events": peak,
    }


# The model's own term for each reference row: the same physics switched on.
MODEL_TERMS = {
    "bare crystal, electrons off": dict(electrons=False),
    "bare crystal, electrons without bremsstrahlung": None,
    "bare crystal, electrons on": dict(),
    "typical housing, electrons on": dict(housing="typical"),
    "housing + concrete floor 20 cm behind": dict(housing=CONFIGS["housing + concrete floor 20 cm behind"]["housing"]),
}


def model_row(energy, distance, resolution=None, **terms):
    r = tessik.Response.detector("NaI", 7.62, 7.62, bins=[energy], channels=CENTRES, resolution=resolution,
                                 distance=distance, **terms)
    row = np.zeros(CENTRES.size)
    row[r.indices] = r.values
    return row


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--photons", type=float, default=1e8)
    p.add_argument("--seed", type=int, default=2026)
    args = p.parse_args()
    n = int(args.photons)
    started = time.time()
    print(f"photons emitted per line: {n:.3g}, seed {args.seed}")

    print("\n## The reference against published values: 3x3 in. NaI(Tl), 1332.5 keV, point source at 25 cm")
    for label, terms in (("analytic model, photons only", dict(electrons=False)), ("analytic model", {}),
                         ("analytic model, typical housing", dict(housing="typical"))):
        model = model_row(1332.492, 25.0, **terms)
        peak = model[(CENTRES > 1331.0) & (CENTRES < 1333.0)].sum()
        print(f"| {label} | {peak:.4g} | 1.2e-3 |")
    for label, config in (("reference, bare crystal", dict(housing=None)),
                          ("reference, typical housing", dict(housing="typical")),
                          ("reference, typical housing, source 25 cm from the can's face",
                           dict(housing="typical", distance=25.0 + 0.15))):
        config.setdefault("distance", 25.0)
        d = sim.deposits(*NAI, 1332.492, n, seed=args.seed, **config)
        peak = np.count_nonzero(d > 1332.492 - 1.0)
        print(f"| {label} | {peak / n:.4g} ± {math.sqrt(peak) / n:.2g} | 1.2e-3 |")

    print("\n## HPGe, p-type coaxial 6 x 6 cm (no published measured figure used), point source at 25 cm")
    print("| spectrum | E (keV) | full-energy efficiency | relative efficiency (/ 1.2e-3 at 1332 keV) | "
          "peak-to-total >100 keV |")
    print("|---|---|---|---|---|")
    for energy in (661.657, 1332.492):
        peak_mask = (CENTRES > energy - 1.5) & (CENTRES < energy + 0.5)
        above = CENTRES > 100.0
        for label, housing in (("analytic model", None), ("analytic model, typical cryostat", "typical")):
            r = tessik.Response.detector("Ge", 6.0, 6.0, bins=[energy], channels=CENTRES, resolution=None,
                                         distance=25.0, housing=housing)
            row = np.zeros(CENTRES.size)
            row[r.indices] = r.values
            print(f"| {label} | {energy:g} | {row[peak_mask].sum():.4g} | {row[peak_mask].sum() / 1.2e-3:.3f} | "
                  f"{row[peak_mask].sum() / row[above].sum():.3f} |")
        for label, housing in (("reference, bare crystal", None), ("reference, typical cryostat", "typical")):
            d = sim.deposits("Ge", 6.0, 6.0, energy, n, distance=25.0, housing=housing, seed=args.seed)
            h = histogram(d)
            peak = h[peak_mask].sum()
            print(f"| {label} | {energy:g} | {peak / n:.4g} | {peak / n / 1.2e-3:.3f} | {peak / h[above].sum():.3f} |")

    print("\n## The model against the reference, 3x3 in. NaI(Tl), point source at 10 cm")
    names = ["full-energy efficiency", "peak-to-total >100 keV", "plateau / peak", "plateau share", "valley share",
             "backscatter share"]
    print("| E (keV) | spectrum | " + " | ".join(names) + " |")
    print("|---|---|" + "---|" * len(names))
    for energy in (661.657, 834.848, 1332.492, 1460.82):
        m = measures(model_row(energy, 10.0, electrons=False) * n, energy, "nai-3x3", n)
        print(f"| {energy:g} | model, bare crystal, electrons off | " + " | ".join(f"{m[k]:.4g}" for k in names) + " |")
        for label, config in CONFIGS.items():
            d = sim.deposits(*NAI, energy, n, distance=10.0, seed=args.seed, **config)
            r = measures(histogram(d), energy, "nai-3x3", n)
            if MODEL_TERMS[label] is not None:
                m = measures(model_row(energy, 10.0, **MODEL_TERMS[label]) * n, energy, "nai-3x3", n)
            ratio = " | ".join(f"{r[k]:.4g} ({m[k] / r[k]:.3f})" for k in names)
            print(f"| {energy:g} | {label} | {ratio} |")
    print(f"\n(cells: the reference's figure and, in brackets, the model with the same terms / reference; rows "
          f"without a term of the model's own take the row above it); {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
