"""Print the validation table of docs/detectors.md: the analytic detector model against the
photon-by-photon Monte Carlo of tests/support/photon_transport.py and the published reference.

    cd tests && ../.venv/bin/python tools/detector_validation.py
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import tessik  # noqa: E402
from support.photon_transport import simulate  # noqa: E402
from tessik.detector.model import DetectorModel, backscatter_energy, compton_edge  # noqa: E402

N = 400_000


def plateau_to_peak(material, d, length, distance, energy, resolution):
    channels = np.arange(1.0, energy * 1.3, 1.0)
    r = tessik.Response.detector(material, d, length, bins=[energy], channels=channels, resolution=resolution,
                                 distance=distance)
    row = np.zeros(channels.size)
    row[r.indices] = r.values
    edge = float(compton_edge(energy))
    plateau = row[(channels >= 0.4 * edge) & (channels <= 0.7 * edge)].mean()
    return plateau / row[np.abs(channels - energy) < 0.5 * resolution_fwhm(resolution, energy)].max()


def resolution_fwhm(resolution, energy):
    from tessik.detector.resolution import law

    return float(law(resolution).fwhm(energy))


def main():
    rows = []
    for label, (material, d, length, distance, resolution) in {
        "NaI(Tl) 3x3 in., point source 25 cm": ("NaI", 7.62, 7.62, 25.0, "nai-3x3"),
        "NaI(Tl) 3x3 in., point source 10 cm": ("NaI", 7.62, 7.62, 10.0, "nai-3x3"),
        "HPGe 60x60 mm, point source 25 cm": ("Ge", 6.0, 6.0, 25.0, "hpge-coax"),
    }.items():
        model = DetectorModel(material, d, length, distance=distance, electrons=False)
        face = model.geometry.solid_angle()
        for energy in (661.657, 1332.492):
            deposits = simulate(material, d, length, energy, N, distance=distance, seed=7)
            b = model.breakdown(energy)
            mc_fep = np.mean(np.abs(deposits - energy) < 1e-6) * face
            mc_pt = np.mean(np.abs(deposits - energy) < 1e-6) / np.mean(deposits > 0)
            rows.append(f"| {label} | {energy:g} | {b.peak():.4g} | {mc_fep:.4g} | {b.peak() / b.interaction:.3f} "
                        f"| {mc_pt:.3f} | {plateau_to_peak(material, d, length, distance, energy, resolution):.3g} "
                        f"| {float(compton_edge(energy)):.1f} | {float(backscatter_energy(energy)):.1f} |")
    print("| detector | E (keV) | full-energy efficiency, model | Monte Carlo | peak-to-total, model | "
          "Monte Carlo | plateau-to-peak (preset resolution) | Compton edge (keV) | backscatter (keV) |")
    print("|---|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
