"""The reference simulation (tessik.detector.simulate, Response.simulate): the same bits for any
number of threads, agreement with the plain photon Monte Carlo of the tests where the physics is
the same, energy conservation, and each added term (electrons, housing, light guide, surroundings)
on its own."""

import math
import os

import numpy as np
import pytest

import tessik
from support import photon_transport as reference
from tessik.detector import materials as mat
from tessik.detector import simulate as sim
from tessik.detector.model import MC2

THREADS = max(2, min(4, len(os.sched_getaffinity(0))))
NAI_3X3 = ("NaI", 7.62, 7.62)


def fractions(deposits, energy, *, window=1e-6):
    """Fractions of photons (over all emitted) that interact, deposit all of `energy`, escape with one K X-ray
    of iodine, or with one or two annihilation photons."""
    d = np.asarray(deposits)
    near = lambda e: np.abs(d - e) < window
    return {"interacting": d > 0, "full energy": near(energy), "iodine K-alpha escape": near(energy - 28.52),
            "single escape": near(energy - MC2), "double escape": near(energy - 2 * MC2),
            "continuum": (d > 0) & (d < energy - 2 * MC2 - 1.0) if energy > 2 * MC2 else (d > 0) & (d < energy - 40)}


def z_scores(a, b):
    """(p_a - p_b) in units of the std of the difference of two binomial fractions, per category."""
    out = {}
    for name in a:
        pa, pb = a[name].mean(), b[name].mean()
        var = pa * (1 - pa) / a[name].size + pb * (1 - pb) / b[name].size
        out[name] = 0.0 if var == 0 else (pa - pb) / math.sqrt(var)
    return out


# ---------------------------------------------------------------- determinism

@pytest.mark.parametrize("kwargs", [
    dict(energy=662.0, distance=10.0),
    dict(energy=2614.0, distance=None),
    dict(energy=50.0, energy_hi=3000.0, distance=3.0, rayleigh=True,
         housing=sim.Housing(reflector=0.1, can=0.05, can_side=0.05, back=0.8,
                             slab=sim.Slab("Pb", 2.0, -5.0, 20.0))),
    dict(energy=1332.0, distance=5.0, material="Ge", housing="typical"),
])
def test_same_bits_for_any_threads_and_chunking(kwargs):
    kwargs = dict(kwargs)
    material = kwargs.pop("material", "NaI")
    energy = kwargs.pop("energy")
    run = lambda n, **k: sim.deposits(material, 5.08, 5.08, energy, n, seed=7, **kwargs, **k)
    one = run(6000, threads=1)
    many = run(6000, threads=THREADS)
    assert one.tobytes() == many.tobytes()
    # A photon's stream is its index: the second half alone gives the same deposits.
    assert run(3000, first=3000, threads=THREADS).tobytes() == one[3000:].tobytes()
    assert not np.array_equal(one, sim.deposits(material, 5.08, 5.08, energy, 6000, seed=8, **kwargs))


def test_response_simulate_same_for_any_threads():
    args = dict(bins=np.linspace(100.0, 1500.0, 8), channels=np.linspace(0.0, 1600.0, 81), photons_per_bin=3000,
                distance=10.0, seed=3)
    a = tessik.Response.simulate(*NAI_3X3, threads=1, **args)
    b = tessik.Response.simulate(*NAI_3X3, threads=THREADS, **args)
    assert a.values.tobytes() == b.values.tobytes() and a.indices.tobytes() == b.indices.tobytes()


# ---------------------------------------------------------------- conservation and the response

@pytest.mark.parametrize("energy, energy_hi, distance, housing", [
    (30.0, None, 10.0, "typical"),
    (662.0, None, None, None),
    (1000.0, 9000.0, 2.0, sim.Housing(can=0.2, back=1.0, slab=sim.Slab("Fe", 3.0, 12.0, 30.0))),
])
def test_deposits_never_exceed_the_incident_energy(energy, energy_hi, distance, housing):
    d = sim.deposits("LaBr3", 3.81, 3.81, energy, 4000, energy_hi=energy_hi, distance=distance, housing=housing,
                     seed=1)
    top = energy if energy_hi is None else energy_hi
    assert np.all(d >= 0.0) and np.all(d <= top * (1 + 1e-12))
    assert np.count_nonzero(d) > 0


def test_response_keeps_its_events_and_geometry():
    bins = np.array([600.0, 700.0, 1300.0, 1400.0])
    r = tessik.Response.simulate(*NAI_3X3, bins=bins, channels=np.linspace(0.0, 1500.0, 151),
                                 photons_per_bin=[2000, 1, 2000], distance=10.0, seed=5)
    meta = r.metadata
    assert meta["kind"] == "simulated events" and meta["seed"] == 5 and meta["emitted"] == [2000.0, 1.0, 2000.0]
    assert meta["housing"]["can_material"] == "Al" and meta["distance_cm"] == 10.0
    offsets, _, counts = r.deposits
    assert counts.sum() <= sum(meta["events_per_bin"]) <= 4001
    sums = np.add.reduceat(r.values, offsets[:-1][np.diff(offsets) > 0])
    assert np.all(sums <= 1.0)
    # Drawn anew from its own events, as a bootstrap of the response needs.
    from tessik.detector.events import Resampler
    drawn = next(Resampler(r).draw(np.random.default_rng(0), 1))
    assert drawn.n_bins == 3


@pytest.mark.parametrize("call, match", [
    (lambda: sim.deposits("Xe", 5.0, 5.0, 662.0, 10), "material: expected one of"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10, housing="thick"), "housing: expected 'typical'"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10, distance=0.1), "distance: expected a source in front"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10, housing=sim.Housing(can=-1.0)), r"housing\.can: expected"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10, housing=sim.Housing(slab=sim.Slab(position=2.0))),
     "housing.slab: it overlaps"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10, housing=sim.Housing(can_material="Au", can=0.1)),
     "housing.can_material: expected one of"),
    (lambda: sim.deposits("NaI", 5.0, 0.0, 662.0, 10), "diameter and length"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 0.0, 10), "energy: expected"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10, electrons="bent"), "electrons: expected"),
    (lambda: tessik.Response.simulate("NaI", 5.0, 5.0, bins=[100.0, 200.0], channels=[0.0, 300.0],
                                      photons_per_bin=0), "photons_per_bin must be >= 1"),
    (lambda: tessik.Response.simulate("NaI", 5.0, 5.0, bins=[100.0, 200.0, 300.0], channels=[0.0, 300.0],
                                      photons_per_bin=[5]), "photons_per_bin: expected 2 elements"),
])
def test_errors_name_the_argument(call, match):
    with pytest.raises(ValueError, match=match):
        call()


@pytest.mark.parametrize("call, match", [
    (lambda: tessik.Response.simulate("NaI", 5.0, 5.0, bins=[100.0, 200.0], channels=[0.0, 300.0],
                                      photons_per_bin=0.5), "photons_per_bin: expected an integer"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10.0), "photons: expected an integer"),
    (lambda: sim.deposits("NaI", "5", 5.0, 662.0, 10), "diameter: expected a real number"),
    (lambda: sim.deposits("NaI", 5.0, 5.0, 662.0, 10, housing=3), "housing: expected 'typical', None or a Housing"),
])
def test_wrong_types_name_the_argument(call, match):
    with pytest.raises(TypeError, match=match):
        call()


# ---------------------------------------------------------------- the plain photon Monte Carlo

def _against_reference(energy, n, diameter=5.08, length=5.08):
    ours = sim.deposits("NaI", diameter, length, energy, n, housing=None, electrons=False, seed=11)
    ref = reference.simulate("NaI", diameter, length, energy, n, seed=12)
    return z_scores(fractions(ours, energy), fractions(ref, energy))


@pytest.mark.parametrize("energy", [100.0, 662.0, 2614.0])
def test_bare_photons_agree_with_the_plain_monte_carlo(energy):
    z = _against_reference(energy, 20000)
    assert max(abs(x) for x in z.values()) < 4.5, z


@pytest.mark.heavy
@pytest.mark.parametrize("energy", [60.0, 200.0, 662.0, 1332.0, 2614.0, 6000.0])
def test_bare_photons_agree_with_the_plain_monte_carlo_at_many_photons(energy):
    z = _against_reference(energy, 300000, diameter=3.81, length=7.62)
    assert max(abs(x) for x in z.values()) < 4.5, z


# ---------------------------------------------------------------- each term on its own

def test_radiation_length_against_the_particle_data_group():
    # PDG's tables: NaI 2.588 cm, Ge 2.301 cm; Dahl's fit is good to a few per cent.
    assert sim.radiation_length(mat.MATERIALS["NaI"]) == pytest.approx(2.588, rel=0.03)
    assert sim.radiation_length(mat.MATERIALS["Ge"]) == pytest.approx(2.301, rel=0.03)


@pytest.mark.parametrize("kinetic_kev, estar, what", [
    # NIST ESTAR, liquid water (I = 75 eV): collision stopping power (MeV cm^2/g) and CSDA range (g/cm^2).
    (100.0, 4.115, "collision"), (1000.0, 1.849, "collision"), (1000.0, 0.4367, "range"),
    (1000.0, 0.01293, "radiative"),
])
def test_bethe_stopping_power_against_estar(kinetic_kev, estar, what):
    water = sim._mass_fractions("water", "H2O", 1.0, {1: 0.111894, 8: 0.888106})
    if what == "collision":
        got = float(sim.collision_stopping_power(water, kinetic_kev))
        # no density effect: about 1.5 % high at 1 MeV in water
        assert got == pytest.approx(estar, rel=0.02)
    elif what == "radiative":
        assert float(sim.radiative_stopping_power(water, kinetic_kev)) == pytest.approx(estar, rel=0.03)
    else:
        e = sim.grid()
        ranges, _ = sim.electron_tables(water, e)
        assert float(np.interp(np.log(kinetic_kev), np.log(e), ranges)) == pytest.approx(estar, rel=0.03)


def _loss(diameter, energy, n, electrons=True, bremsstrahlung=True):
    """The share of the full-energy peak lost to escaping electrons and bremsstrahlung, and its std."""
    def fep(electrons, seed, **kw):
        d = sim.deposits("NaI", diameter, diameter, energy, n, housing=None, electrons=electrons, seed=seed, **kw)
        return float(np.mean(d > energy - 0.5))

    off, on = fep(False, 1), fep(electrons, 2, bremsstrahlung=bremsstrahlung)
    return 1.0 - on / off, (on / off) * math.sqrt((1 - off) / (off * n) + (1 - on) / (on * n))


def test_electron_escape_grows_with_energy_and_falls_with_size():
    small_low, s1 = _loss(2.54, 662.0, 50000)
    small_high, s2 = _loss(2.54, 2614.0, 200000)
    large_high, s3 = _loss(7.62, 2614.0, 50000)
    assert small_high - small_low > 4 * math.hypot(s1, s2)
    assert small_high - large_high > 4 * math.hypot(s2, s3)
    assert large_high > 4 * s3
    # Bremsstrahlung that escapes takes its share of the peak too.
    quiet, s5 = _loss(2.54, 2614.0, 200000, electrons=True, bremsstrahlung=False)
    assert small_high - quiet > 4 * math.hypot(s2, s5)
    # Multiple scattering keeps electrons nearer where they start than straight tracks do.
    straight, s4 = _loss(2.54, 2614.0, 200000, electrons="straight")
    assert straight - small_high > 4 * math.hypot(s2, s4)


def test_housing_in_front_attenuates_as_exp_minus_mu_t():
    energy, t, n = 40.0, 0.3, 60000
    bare = sim.deposits("NaI", 5.08, 5.08, energy, n, housing=None, seed=1)
    canned = sim.deposits("NaI", 5.08, 5.08, energy, n, housing=sim.Housing(can=t), seed=2)
    p0, p1 = np.mean(np.abs(bare - energy) < 1e-6), np.mean(np.abs(canned - energy) < 1e-6)
    a = mat.linear_attenuation(sim.housing_materials()["Al"], np.array([energy]))
    mu = float(a["photoelectric"][0] + a["incoherent"][0] + a["pair"][0])
    want = p0 * math.exp(-mu * t)
    std = math.sqrt(p1 * (1 - p1) / n + (math.exp(-mu * t)) ** 2 * p0 * (1 - p0) / n)
    assert abs(p1 - want) < 4 * std, (p1, want, std)


@pytest.mark.parametrize("distance, housing, window", [
    # The light guide behind the crystal scatters photons back into it (the backscatter region of 662 keV).
    (None, sim.Housing(back=2.0), (150.0, 250.0)),
    # A concrete floor behind the detector, a lead slab behind the source: backscatter near 184 keV, and lead's
    # K X-rays (72-85 keV).
    (None, sim.Housing(slab=sim.Slab("concrete", 10.0, 10.0, 40.0)), (150.0, 250.0)),
    (3.0, sim.Housing(slab=sim.Slab("Pb", 5.0, -5.0, 40.0)), (160.0, 210.0)),
    (3.0, sim.Housing(slab=sim.Slab("Pb", 5.0, -5.0, 40.0)), (72.0, 86.0)),
])
def test_backscatter_terms_raise_their_region(distance, housing, window):
    n = 400000
    bare = sim.deposits(*NAI_3X3, 662.0, n, distance=distance, housing=None, seed=1)
    more = sim.deposits(*NAI_3X3, 662.0, n, distance=distance, housing=housing, seed=2)
    lo, hi = window
    a, b = np.count_nonzero((bare >= lo) & (bare < hi)), np.count_nonzero((more >= lo) & (more < hi))
    assert b - a > 5 * math.sqrt(a + b), (a, b)


def test_the_docstring_examples_run():
    import doctest

    failures, tried = doctest.testmod(sim, optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failures == 0
