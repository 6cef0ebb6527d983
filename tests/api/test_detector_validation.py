"""The analytic detector model against an independent truth: a photon-by-photon Monte Carlo of
the same bare cylinder (tests/support/photon_transport.py, none of the model's approximations;
photons only, so the model's electron term is off against it), and the measured full-energy
efficiency of the 3x3 in. NaI(Tl) reference detector."""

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
# How far the full-energy peak may lie from the Monte Carlo's.  The model lets every photon
# after the first interaction start from a point spread uniformly through the crystal, where
# the real ones interact deeper inside, more often than not, and stay: in germanium, whose
# photons scatter several times before they are absorbed, the model's peak is 4 to 5 % low
# from 662 to 2614 keV; in NaI and LaBr3 within 2.5 %.
PEAK_RTOL = {"Ge": 0.06, "NaI": 0.03, "LaBr3": 0.03}


@pytest.fixture(scope="module")
def runs():
    cache = {}

    def run(crystal, energy):
        if (crystal, energy) not in cache:
            material, d, length, distance = crystal
            deposits = simulate(material, d, length, energy, N, distance=distance, seed=int(energy))
            model = DetectorModel(material, d, length, distance=distance, electrons=False)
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
    # Full-energy efficiency and peak-to-total within PEAK_RTOL (the Monte Carlo's own noise
    # is below 0.5 %).
    rtol = PEAK_RTOL[crystal[0]]
    assert b.peak() == pytest.approx(full * face, rel=rtol)
    assert b.peak() / b.interaction == pytest.approx(full / interacted, rel=rtol)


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
    # crystal of the model, with its electrons' escape and bremsstrahlung, records 9 % more
    # (14.5 % without them).
    b = DetectorModel("NaI", 7.62, 7.62, distance=25.0).breakdown(1332.0)
    assert 1.2e-3 < b.peak() < 1.2e-3 * 1.2


def _absorbed_by_histories(material_name, diameter, length, energy, n, seed):
    """F(E) of the model's definition by Monte Carlo of photon histories: a photon of `energy`
    interacts; photoabsorption ends it absorbed; a Compton-scattered photon (Klein-Nishina by
    rejection) starts again from a point drawn uniformly in the cylinder in an isotropic
    direction and escapes if its free path is longer than the way out; pair production sends
    two 511 keV photons on the same way.  A history is absorbed whole when none of its photons
    escapes.  Ray tracing and free paths: nothing of the model's quadratures or grid."""
    from support.photon_transport import _distance_out, _isotropic, compton_scatter
    from tessik.detector import materials
    from tessik.detector.model import MC2

    rng = np.random.default_rng(seed)
    material = materials.MATERIALS[material_name]
    radius = 0.5 * diameter
    escaped = np.zeros(n, bool)
    owner, e = np.arange(n), np.full(n, float(energy))
    while owner.size:
        a = materials.linear_attenuation(material, np.maximum(e, 1.0))
        photo, compton, pair = a["photoelectric"], a["incoherent"], a["pair"]
        u = rng.uniform(size=e.size) * (photo + compton + pair)
        is_compton = (u >= photo) & (u < photo + compton)
        is_pair = u >= photo + compton
        cos, after = compton_scatter(rng, e, is_compton)
        pairs = np.flatnonzero(is_pair)
        owner = np.concatenate([owner[is_compton], owner[pairs], owner[pairs]])
        e = np.concatenate([after[is_compton], np.full(2 * pairs.size, MC2)])
        # Below the model's lowest grid energy, 5 keV, photons count as absorbed.
        keep = e >= 5.0
        owner, e = owner[keep], e[keep]
        # From a uniform point of the volume, in an isotropic direction.
        r = radius * np.sqrt(rng.uniform(size=e.size))
        phi = rng.uniform(0.0, 2.0 * np.pi, e.size)
        pos = np.stack([r * np.cos(phi), r * np.sin(phi), rng.uniform(0.0, length, e.size)], axis=1)
        way_out = _distance_out(pos, _isotropic(rng, e.size), radius, length)
        a = materials.linear_attenuation(material, np.maximum(e, 1.0))
        mu = a["photoelectric"] + a["incoherent"] + a["pair"]
        leaves = -np.log(rng.uniform(size=e.size)) / mu > way_out
        escaped[owner[leaves]] = True
        owner, e = owner[~leaves], e[~leaves]
    return 1.0 - np.mean(escaped)


@pytest.mark.heavy
@pytest.mark.parametrize("crystal", [CASES["NaI 3x3 beam"], CASES["HPGe 60x60 mm beam"]], ids=["NaI", "HPGe"])
@pytest.mark.parametrize("energy", [200.0, 662.0, 1332.0, 3000.0])
def test_internal_absorption_against_photon_histories(crystal, energy):
    # F(E) is built on a grid of 4.7 % steps; a scattering that loses less than a step must
    # not see the point being built as a placeholder (that put F 1.6 to 2.7 % too high).
    material, d, length, _ = crystal
    n = 400_000
    truth = _absorbed_by_histories(material, d, length, energy, n, seed=int(energy) + 7)
    noise = np.sqrt(truth * (1.0 - truth) / n)
    model = float(DetectorModel(material, d, length).absorbed(energy))
    assert abs(model - truth) < 4.0 * noise + 0.003 * truth, (model, truth, noise)
