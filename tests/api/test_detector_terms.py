"""The analytic model's electron and housing terms, each against the reference simulation
(tessik.detector.simulate: photons with condensed-history electrons through the same cylinder
and housing) with only that term switched, and the whole against it."""

import numpy as np
import pytest

import tessik
from tessik.detector import simulate as sim
from tessik.detector.model import DetectorModel, compton_edge

NAI = ("NaI", 7.62, 7.62)
GE = ("Ge", 6.0, 6.0)


def _peak_and_total(deposits, energy):
    """Full-energy events and events above 100 keV, as docs/reference-simulation.md counts them."""
    return np.count_nonzero(deposits > energy - 1.5), np.count_nonzero(deposits > 100.0)


def _model_figures(model, energy):
    """Full-energy probability, peak-to-total above 100 keV and the valley's share, per 1 keV cell."""
    b = model.breakdown(energy)
    cells = b.continuum + (0.0 if b.outside is None else b.outside)
    centres = np.arange(cells.size) + 0.5
    total = cells[centres > 100.0].sum() + sum(p for e, p, _ in b.lines if e > 100.0)
    edge = float(compton_edge(energy))
    valley = (centres >= edge + 0.2 * (energy - edge)) & (centres < energy - 0.2 * (energy - edge))
    return b.peak(), b.peak() / total, cells[valley].sum() / total


def _reference_figures(crystal, energy, photons, **config):
    d = sim.deposits(*crystal, energy, photons, seed=26, **config)
    peak, total = _peak_and_total(d, energy)
    edge = float(compton_edge(energy))
    valley = np.count_nonzero((d >= edge + 0.2 * (energy - edge)) & (d < energy - 0.2 * (energy - edge)))
    return peak / photons, peak / total, valley / total


# What the electrons take from the peak: the model's share over the reference's.  The model's
# straight-line escape with a detour factor and its bremsstrahlung counted as expected photons
# take 1.2 to 1.7 times what the reference's condensed history takes (1 % of the peak at 662 keV,
# 3.5 % at 1332 keV, 12 % at 2614 keV in NaI); the bound says the term has the right sign and size.
ELECTRON_CASES = {
    "NaI 662 keV": (NAI, 661.657),
    "NaI 1461 keV": (NAI, 1460.82),
    "HPGe 1332 keV": (GE, 1332.492),
}


@pytest.mark.parametrize("crystal, energy", ELECTRON_CASES.values(), ids=ELECTRON_CASES.keys())
def test_electron_escape_and_bremsstrahlung_take_what_the_reference_takes(crystal, energy):
    photons = 3_000_000
    on = _reference_figures(crystal, energy, photons, housing=None, electrons=True)[0]
    off = _reference_figures(crystal, energy, photons, housing=None, electrons=False)[0]
    reference = 1.0 - on / off
    model = 1.0 - (DetectorModel(*crystal, electrons=True).breakdown(energy).peak()
                   / DetectorModel(*crystal, electrons=False).breakdown(energy).peak())
    assert reference > 0.005
    assert 0.8 * reference < model < 2.0 * reference, (model, reference)


def test_the_electron_term_grows_with_energy_and_keeps_every_photon():
    on, off = DetectorModel(*NAI, distance=10.0), DetectorModel(*NAI, distance=10.0, electrons=False)
    lost = []
    for energy in (300.0, 662.0, 1332.0, 2614.0, 6000.0):
        b, plain = on.breakdown(energy), off.breakdown(energy)
        # Moved out of the peak into the continuum below it: the interacting photons unchanged.
        assert b.interaction == plain.interaction
        assert b.total() == pytest.approx(b.interaction, rel=1e-12)
        assert not np.any(b.continuum[int(energy) + 1:])
        lost.append(1.0 - b.peak() / plain.peak())
    assert lost[0] > 0.0 and np.all(np.diff(lost) > 0.0), lost


# The housing's share: full-energy efficiency and peak-to-total in the typical housing over the
# bare crystal's (electrons on in both), the model's ratio against the reference's, with a beam
# on the face so that a few 10^5 photons suffice.  Germanium's end cap, gap and dead layer lower
# the reference's peak-to-total by 9 %, the model's by 6 % (its side dead layer only shrinks the
# crystal, and the end cap's side is left out).
HOUSING_CASES = {
    "NaI 662 keV": (NAI, 661.657, 0.005, 0.015),
    "NaI 1332 keV": (NAI, 1332.492, 0.005, 0.015),
    "HPGe 662 keV": (GE, 661.657, 0.01, 0.04),
}


@pytest.mark.parametrize("crystal, energy, eff_tol, pt_tol", HOUSING_CASES.values(), ids=HOUSING_CASES.keys())
def test_the_housing_attenuates_and_scatters_in_as_the_reference_does(crystal, energy, eff_tol, pt_tol):
    photons = 1_000_000
    ref_bare = _reference_figures(crystal, energy, photons, housing=None)
    ref_housed = _reference_figures(crystal, energy, photons, housing="typical")
    model_bare = _model_figures(DetectorModel(*crystal), energy)
    model_housed = _model_figures(DetectorModel(*crystal, housing="typical"), energy)
    ref = [h / b for h, b in zip(ref_housed, ref_bare)]
    model = [h / b for h, b in zip(model_housed, model_bare)]
    assert model[0] == pytest.approx(ref[0], rel=eff_tol)
    assert model[1] == pytest.approx(ref[1], rel=pt_tol)
    # Forward scattering in the front layers fills the valley below the peak, in both (the
    # model's bare valley is twice the reference's, so its share grows by less).
    assert model[2] > 1.03 and ref[2] > 1.3, (model[2], ref[2])


def test_a_slab_behind_adds_backscatter_as_the_reference_does():
    # A concrete floor 20 cm behind the can, 1 m across: what it adds to the backscatter region
    # (+-30 keV about the 180-degree energy), as a share of the counts above 100 keV.  The model
    # scatters once in the slab; the reference's photons also scatter several times there, and
    # the model adds 0.6 to 0.7 of the reference's share.
    from tessik.detector.model import backscatter_energy

    energy, photons = 661.657, 5_000_000
    floor = sim.Housing(**{**sim.TYPICAL["scintillator"].__dict__, "slab": sim.Slab("concrete", 20.0, 28.42, 100.0)})
    back = float(backscatter_energy(energy))

    def share(deposits):
        return np.count_nonzero(np.abs(deposits - back) < 30.0) / np.count_nonzero(deposits > 100.0)

    def model_share(housing):
        b = DetectorModel(*NAI, distance=10.0, housing=housing).breakdown(energy)
        cells = b.continuum + b.outside
        centres = np.arange(cells.size) + 0.5
        total = cells[centres > 100.0].sum() + sum(p for e, p, _ in b.lines if e > 100.0)
        return cells[np.abs(centres - back) < 30.0].sum() / total

    ref = [share(sim.deposits(*NAI, energy, photons, distance=10.0, housing=h, seed=26)) for h in ("typical", floor)]
    model = [model_share(h) for h in ("typical", floor)]
    added_ref, added_model = ref[1] - ref[0], model[1] - model[0]
    assert added_ref > 0.005
    assert 0.4 * added_ref < added_model < 1.1 * added_ref, (added_model, added_ref)


@pytest.mark.parametrize("distance", [10.0, None])
def test_a_housed_crystal_keeps_every_photon_it_records(distance):
    bare = DetectorModel(*NAI, distance=distance)
    floor = sim.Housing(**{**sim.TYPICAL["scintillator"].__dict__, "slab": sim.Slab("Pb", 5.0, 30.0, 50.0)})
    housed = DetectorModel(*NAI, distance=distance, housing=floor)
    for energy in (60.0, 662.0, 2614.0):
        b = housed.breakdown(energy)
        # What the crystal's own interactions leave sums to its (attenuated) interactions;
        # the housing's scattered photons come in as surroundings.
        assert b.total() == pytest.approx(b.interaction, rel=1e-12)
        assert b.interaction < bare.breakdown(energy).interaction
        assert b.surroundings > 0.0 and np.all(b.outside >= 0.0)


@pytest.mark.parametrize("kwargs, error", [
    (dict(electrons="yes"), TypeError),
    (dict(housing="thick"), ValueError),
    (dict(housing=3.0), TypeError),
    (dict(housing=sim.Housing(can=-0.1)), ValueError),
    (dict(housing=sim.Housing(dead_layer=4.0)), ValueError),
    (dict(housing=sim.Housing(back=0.5, back_material="wood")), ValueError),
    (dict(housing=sim.Housing(slab=sim.Slab(position=-5.0)), distance=10.0), ValueError),
    (dict(housing=sim.Housing(slab=sim.Slab(position=3.0))), ValueError),
    (dict(housing=sim.Housing(slab=sim.Slab(thickness=0.0))), ValueError),
])
def test_electrons_and_housing_arguments_are_checked(kwargs, error):
    with pytest.raises(error):
        DetectorModel(*NAI, **kwargs)


def test_the_housing_travels_in_the_metadata_and_rebuilds_the_same_rows(tmp_path):
    # The line fit rebuilds a detector response's rows at its lines' energies from the metadata:
    # the terms it was made with must come back, and a response written before the electron
    # term (no "electrons" in its metadata) had none.
    from tessik.detector.build import model_from_metadata

    channels = np.arange(1.0, 800.0, 4.0)
    r = tessik.Response.detector(*GE, bins=[662.0], channels=channels, resolution="hpge-coax", distance=25.0,
                                 housing="typical")
    assert r.metadata["housing"]["dead_layer"] == sim.TYPICAL["Ge"].dead_layer
    assert r.metadata["diameter_cm"] == 6.0 and r.metadata["electrons"] is True
    r.save(tmp_path / "r.npz")
    back = tessik.Response.load(tmp_path / "r.npz")
    assert dict(back.metadata) == dict(r.metadata)
    model = model_from_metadata(back.metadata)
    row = np.vstack(list(model.response_rows(np.array([662.0]), channels, "hpge-coax")))[0]
    np.testing.assert_allclose(row[r.indices], r.values, rtol=1e-12)
    old = {k: v for k, v in r.metadata.items() if k not in ("electrons", "housing")}
    assert not model_from_metadata(old).electrons and model_from_metadata(old).housing is None


# The whole against the reference: a 3x3 in. NaI(Tl) in its typical housing, point source at
# 10 cm.  Peak-to-total above 100 keV within 5 % (it is within 1 %: docs/reference-simulation.md),
# full-energy efficiency within 3 % (the model is 0.5 to 1.6 % high).
@pytest.mark.heavy
@pytest.mark.parametrize("energy", [661.657, 834.848, 1332.492, 1460.82])
def test_the_housed_nai_model_against_the_reference(energy):
    photons = 20_000_000
    ref = _reference_figures(NAI, energy, photons, distance=10.0, housing="typical")
    model = _model_figures(DetectorModel(*NAI, distance=10.0, housing="typical"), energy)
    assert model[0] == pytest.approx(ref[0], rel=0.03)
    assert model[1] == pytest.approx(ref[1], rel=0.05)
