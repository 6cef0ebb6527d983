"""The analytic detector model against an independent truth: a photon-by-photon Monte Carlo of
the same bare cylinder (tests/support/photon_transport.py, none of the model's approximations),
and the measured full-energy efficiency of the 3x3 in. NaI(Tl) reference detector."""

import numpy as np
import pytest

from support.photon_transport import simulate
from tessik.detector.model import DetectorModel, compton_edge

N = 200_000

CASES = {
    "NaI 3x3 beam": ("NaI", 7.62, 7.62, None),
    "NaI 3x3 at 25 cm": ("NaI", 7.62, 7.62, 25.0),
    "HPGe 60x60 mm beam": ("Ge", 6.0, 6.0, None),
    "LaBr3 1.5x1.5 beam": ("LaBr3", 3.81, 3.81, None),
}


@pytest.fixture(scope="module")
def runs():
    cache = {}

    def run(crystal, energy):
        if (crystal, energy) not in cache:
            material, d, length, distance = crystal
            deposits = simulate(material, d, length, energy, N, distance=distance, seed=int(energy))
            model = DetectorModel(material, d, length, distance=distance)
            cache[crystal, energy] = deposits, model, model.breakdown(energy)
        return cache[crystal, energy]
    return run


@pytest.mark.parametrize("crystal", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("energy", [122.0, 662.0, 1332.0, 2614.0])
def test_efficiency_and_peak_to_total_against_monte_carlo(runs, crystal, energy):
    deposits, model, b = runs(crystal, energy)
    face = model.geometry.solid_angle()
    interacted = np.mean(deposits > 0)
    full = np.mean(np.abs(deposits - energy) < 1e-6)
    assert b.interaction == pytest.approx(interacted * face, rel=0.01)
    # Full-energy efficiency and peak-to-total within 3 % (the Monte Carlo's own noise is
    # below 0.5 %).
    assert b.peak() == pytest.approx(full * face, rel=0.03)
    assert b.peak() / b.interaction == pytest.approx(full / interacted, rel=0.03)


@pytest.mark.parametrize("crystal", [CASES["NaI 3x3 beam"], CASES["HPGe 60x60 mm beam"]], ids=["NaI", "HPGe"])
@pytest.mark.parametrize("energy", [662.0, 1332.0])
def test_compton_continuum_below_the_edge_against_monte_carlo(runs, crystal, energy):
    deposits, model, b = runs(crystal, energy)
    edge = float(compton_edge(energy))
    edges = np.arange(0.0, edge - 30.0, 60.0)
    partial = deposits[(deposits > 0) & (np.abs(deposits - energy) > 1e-6)]
    simulated = np.histogram(partial, bins=edges)[0] / N
    centres = np.arange(b.continuum.size) + 0.5
    modelled = np.histogram(centres, bins=edges, weights=b.continuum)[0]
    # Within 10 % in 60 keV bins (the multiple scattering is the approximate part).
    np.testing.assert_allclose(modelled, simulated, rtol=0.10)


def test_nai_3x3_full_energy_efficiency_against_the_reference_value():
    # The 3x3 in. NaI(Tl) detector with a point source at 25 cm records 1.2e-3 of the
    # 1332 keV photons in the full-energy peak: the reference of HPGe relative efficiency
    # (IEEE Std 325; Knoll, Radiation Detection and Measurement, 4th ed., ch. 12).  The bare
    # crystal of the model, without housing, reflector and electron escape, records 16 % more.
    b = DetectorModel("NaI", 7.62, 7.62, distance=25.0).breakdown(1332.0)
    assert 1.2e-3 < b.peak() < 1.2e-3 * 1.2
