"""The analytic detector model: kinematics against their formulas, conservation of every
interacting photon, the resolution presets, metadata, and the interpolation between lines."""

import math
import pickle

import numpy as np
import pytest

import tessik
from tessik.detector import materials
from tessik.detector.events import _dense
from tessik.detector.model import MC2, DetectorModel, backscatter_energy, compton_edge
from tessik.detector.resolution import PRESETS, ResolutionLaw, preset


@pytest.fixture(scope="module")
def nai():
    return DetectorModel("NaI", 7.62, 7.62, distance=25.0)


# ------------------------------------------------------------------ kinematics

@pytest.mark.parametrize("energy", [122.0, 661.657, 1173.228, 1332.492, 2614.511])
def test_compton_edge_and_backscatter_are_their_formulas(energy):
    # E' at 180 degrees, E/(1 + 2E/mc^2), and the edge E - E'; mc^2 = 510.99895 keV.
    back = energy / (1.0 + 2.0 * energy / 510.99895)
    assert backscatter_energy(energy) == back
    assert compton_edge(energy) == energy - back
    assert backscatter_energy(energy) + compton_edge(energy) == pytest.approx(energy, rel=1e-15)


@pytest.mark.parametrize("energy", [200.0, 662.0, 1332.0])
def test_the_continuum_steps_down_at_the_compton_edge(nai, energy):
    # Single scattering ends at the edge; beyond it only multiple scattering is left.
    cell = 0.5
    b = nai.breakdown(energy, cell=cell)
    at = int(float(compton_edge(energy)) / cell)
    assert b.continuum[at + 2] < 0.5 * b.continuum[at - 2]
    # Nothing of the continuum lies above the full energy.
    assert not np.any(b.continuum[int(energy / cell) + 1:])


def test_backscatter_peak_sits_at_the_180_degree_energy():
    model = DetectorModel("Ge", 6.0, 6.0, distance=25.0, surroundings=0.2)
    b = model.breakdown(1332.0, cell=0.25)
    hump = np.asarray(b.outside)
    top = (np.argmax(hump) + 0.5) * 0.25
    # Klein-Nishina piles the hump up at its 180-degree end (smoothed over 1 % of E).
    assert abs(top - float(backscatter_energy(1332.0))) < 0.01 * 1332.0


# ------------------------------------------------------------------ conservation

MODELS = {
    "NaI 3x3 at 25 cm": ("NaI", 7.62, 7.62, 25.0),
    "LaBr3 1.5x1.5 beam": ("LaBr3", 3.81, 3.81, None),
    "Ge coaxial at 10 cm": ("Ge", 6.0, 6.0, 10.0),
    "CZT cube beam": ("CZT", 1.0, 1.0, None),
    "CsI small": ("CsI", 2.0, 2.0, 5.0),
}


@pytest.mark.parametrize("crystal", MODELS.values(), ids=MODELS.keys())
@pytest.mark.parametrize("energy", [0.4, 3.0, 40.0, 122.0, 662.0, 1332.0, 2614.0, 6000.0])
def test_every_interacting_photon_deposits_once(crystal, energy):
    material, d, length, distance = crystal
    model = DetectorModel(material, d, length, distance=distance)
    b = model.breakdown(energy)
    # Full energy + escapes + continua: exactly the photons that interact.
    assert b.total() == pytest.approx(b.interaction, rel=1e-9, abs=0)
    assert all(p >= 0 for _, p, _ in b.lines) and np.all(b.continuum >= 0)
    assert 0 < b.peak() <= b.interaction


def test_folded_rows_sum_to_the_interaction_probability(nai):
    bins = np.array([100.0, 662.0, 1332.0, 2614.0])
    channels = np.arange(-300.0, 3200.0, 2.0)
    r = tessik.Response.detector("NaI", 7.62, 7.62, bins=bins, channels=channels, resolution="nai-3x3",
                                 distance=25.0)
    for j, e in enumerate(bins):
        assert r.efficiency[j] == pytest.approx(nai.breakdown(e).interaction, rel=1e-9, abs=0)


BUILDS = {
    "NaI preset, channels below 0": ("NaI", "nai-3x3", np.arange(-300.0, 3200.0, 2.0), [100.0, 662.0, 1332.0, 2614.0],
                                     0.0),
    "HPGe bins at the channels": ("Ge", "hpge-coax", 0.5 + 0.75 * np.arange(600), None, 0.1),
    "no resolution, coarse bins": ("NaI", None, np.arange(-3.0, 800.0, 1.5), np.linspace(10.0, 700.0, 30), 0.2),
    # FWHM^2 = a + b E + c E^2 with c < 0: the widest line is not at the top.
    "a law widest inside": ("NaI", (400.0, 0.5, -0.0004), np.arange(1.0, 1200.0, 3.0), np.linspace(10.0, 1100.0, 25),
                            0.0),
    "k law": ("CsI", ResolutionLaw.k_law(0.003), np.arange(1.0, 900.0, 2.5), np.linspace(5.0, 850.0, 20), 0.0),
}


@pytest.mark.parametrize("case", BUILDS.values(), ids=BUILDS.keys())
def test_built_response_is_the_dense_one_within_each_rows_bound(case):
    # Compressed rows filled block by block into arrays of the bound's size hold what the
    # dense rows hold, and every row's entries lie inside the channels the bound gives it.
    material, law, channels, bins, surroundings = case
    bins = channels if bins is None else np.asarray(bins)
    r = tessik.Response.detector(material, 5.0, 5.0, bins=bins, channels=channels, resolution=law,
                                 surroundings=surroundings)
    model = DetectorModel(material, 5.0, 5.0, surroundings=surroundings)
    assert np.array_equal(_dense(r), model.response(bins, channels, law))
    folding = model.folding(bins, channels, law)
    assert r.nnz <= folding.row_entries
    for j in range(r.n_bins):
        row = r.indices[r.offsets[j]:r.offsets[j + 1]]
        assert row.size == 0 or (folding.row_lo[j] <= row.min() and row.max() < folding.row_hi[j]), j


@pytest.mark.heavy
def test_a_response_too_large_is_refused_before_it_is_built(monkeypatch):
    from tessik.detector import build

    def never(self, energy, cell=None):
        raise AssertionError("a row was computed")

    monkeypatch.setattr(DetectorModel, "breakdown", never)
    # 16384 HPGe channels to 3 MeV, bins at the channels: 1.6 GB of entries.
    channels = 0.1 + 3000.0 / 16384 * np.arange(16384)
    with pytest.raises(ValueError, match=r"16384 bins x 16384 channels needs 1[67]\d\d MB, more than the 1000 MB "
                                         r"bound: give fewer bins \(bins="):
        tessik.Response.detector("Ge", 6.0, 6.0, bins=channels, channels=channels, resolution="hpge-coax")
    # The physicist's way: incident energies coarser than the channels.
    folding = DetectorModel("Ge", 6.0, 6.0).folding(channels[::16], channels, "hpge-coax")
    build.check_size(folding)
    monkeypatch.setattr(build, "RESPONSE_BYTES_MAX", folding.row_entries * build.ENTRY_BYTES)
    with pytest.raises(ValueError, match="1024 bins x 16384 channels"):
        build.check_size(folding)


def test_surroundings_add_to_what_the_crystal_records(nai):
    plain = DetectorModel("NaI", 7.62, 7.62, distance=25.0).breakdown(2614.0)
    around = DetectorModel("NaI", 7.62, 7.62, distance=25.0, surroundings=0.1).breakdown(2614.0)
    assert around.total() == pytest.approx(plain.total(), rel=1e-12)
    assert around.surroundings > 0
    assert any(what == "surroundings annihilation" and t == MC2 for t, _, what in around.lines)


def test_escape_lines_are_where_physics_puts_them(nai):
    b = nai.breakdown(2614.0)
    found = {what: t for t, _, what in b.lines}
    assert found["single escape"] == 2614.0 - MC2
    assert found["double escape"] == 2614.0 - 2.0 * MC2
    assert found["X-ray escape K-alpha Z=53"] == pytest.approx(2614.0 - 28.52)
    ge = DetectorModel("Ge", 6.0, 6.0, distance=10.0).breakdown(60.0)
    assert {what for _, _, what in ge.lines} >= {"full energy", "X-ray escape K-alpha Z=32"}
    # No pair production, and no iodine escape below the iodine K edge.
    low = {what for _, _, what in nai.breakdown(30.0).lines}
    assert low == {"full energy"}


def test_a_parallel_beam_interacts_as_the_attenuation_law_says():
    model = DetectorModel("Ge", 5.0, 4.0)
    mu = float(model.attenuation(662.0)[0][0])
    assert model.breakdown(662.0).interaction == pytest.approx(-math.expm1(-mu * 4.0), rel=1e-14)


def test_xcom_values_at_reference_energies():
    # XCOM's own tabulated points (barn/atom) come back unchanged.
    cs = materials.element_cross_sections(53, np.array([1000.0, 3000.0]))
    assert cs["incoherent"][1] == 6.107
    assert cs["photoelectric"][1] == 0.1288
    edge, jump = materials.k_edge(53)
    assert edge == pytest.approx(33.1693) and 5.5 < jump < 6.5
    assert materials.k_edge(32)[0] == pytest.approx(11.103)


# ------------------------------------------------------------------ resolution presets

@pytest.mark.parametrize("name", PRESETS)
def test_presets_give_their_published_anchors(name):
    law = preset(name)
    for energy, fwhm in PRESETS[name].anchors:
        assert float(law.fwhm(energy)) == pytest.approx(fwhm, rel=1e-12)
    # Relative resolution improves with energy, as in every real detector.
    relative = law.fwhm(np.array([100.0, 662.0, 2614.0])) / np.array([100.0, 662.0, 2614.0])
    assert np.all(np.diff(relative) < 0)
    assert "typical, not your detector" in law.describe()


def test_k_law_is_the_fixed_modules_width():
    law = ResolutionLaw.k_law(0.003)
    e = np.array([100.0, 1332.0])
    assert law.fwhm(e).tobytes() == ((np.sqrt(e) * 0.003) * e).tobytes()
    with pytest.raises(ValueError, match="no positive width at energy 0"):
        law.check(np.array([0.0, 1.0]))


def test_unknown_preset_and_material_are_refused():
    with pytest.raises(ValueError, match="unknown resolution preset 'nai'"):
        preset("nai")
    with pytest.raises(ValueError, match="unknown material 'BGO'"):
        DetectorModel("BGO", 5.0, 5.0)
    with pytest.raises(ValueError, match="outside 0 ... 10000 keV"):
        DetectorModel("NaI", 5.0, 5.0).breakdown(0.0)


# ------------------------------------------------------------------ metadata

def test_metadata_travel_with_the_response(tmp_path):
    r = tessik.Response.detector("LaBr3", 3.81, 3.81, bins=[300.0, 662.0], channels=np.arange(1.0, 800.0, 4.0),
                                 resolution="labr3")
    assert r.metadata["kind"] == "detector model"
    assert r.metadata["material"] == "LaBr3" and r.metadata["diameter_cm"] == 3.81
    assert "NIST XCOM" in r.metadata["data_source"] and r.metadata["version"]
    assert "preset labr3" in repr(r) and "parallel beam" in repr(r)
    r.save(tmp_path / "r.npz")
    back = tessik.Response.load(tmp_path / "r.npz")
    assert dict(back.metadata) == dict(r.metadata)
    assert dict(pickle.loads(pickle.dumps(r)).metadata) == dict(r.metadata)
    with pytest.raises(TypeError):
        r.metadata["kind"] = "other"
    # A response with no metadata writes no metadata entry (a Gaussian keeps its law: not this one).
    tessik.Response.from_dense(np.eye(3)).save(tmp_path / "g.npz")
    with np.load(tmp_path / "g.npz") as archive:
        assert "metadata" not in archive.files


def test_damaged_metadata_is_refused(tmp_path):
    r = tessik.Response.gaussian(np.arange(1.0, 10.0), sigma=1.0)
    arrays = dict(format=np.array("tessik.response"), version=np.array(1, np.int64), offsets=r.offsets,
                  indices=r.indices, values=r.values, bin_energies=r.bin_energies,
                  channel_energies=r.channel_energies, metadata=np.array("{not json"))
    np.savez(tmp_path / "bad.npz", **arrays)
    with pytest.raises(ValueError, match="metadata is not JSON"):
        tessik.Response.load(tmp_path / "bad.npz")


# ------------------------------------------------------------------ interpolation

CHANNELS = np.arange(1.0, 2400.0, 2.0)
LINES = np.array([300.0, 500.0, 700.0, 900.0, 1100.0, 1300.0, 1500.0, 1700.0])


@pytest.fixture(scope="module")
def model_lines():
    return tessik.Response.detector("NaI", 7.62, 7.62, bins=LINES, channels=CHANNELS, resolution=None,
                                    distance=25.0)


@pytest.mark.parametrize("left_out", [600.0, 1000.0, 1400.0])
def test_interpolated_response_matches_the_models_own(model_lines, left_out):
    interpolated = _dense(tessik.Response.interpolate(model_lines, [left_out], resolution="nai-3x3",
                                                      escapes=(28.52, 32.29)))[0]
    direct = _dense(tessik.Response.detector("NaI", 7.62, 7.62, bins=[left_out], channels=CHANNELS,
                                             resolution="nai-3x3", distance=25.0))[0]
    edge = float(compton_edge(left_out))
    regions = {"plateau": (0.2 * edge, 0.8 * edge), "edge": (edge - 40.0, edge + 10.0),
               "peak": (left_out - 30.0, left_out + 30.0)}
    for name, (low, high) in regions.items():
        inside = (CHANNELS >= low) & (CHANNELS <= high)
        relative = np.abs(interpolated[inside] - direct[inside]) / direct[inside]
        assert relative.max() < 0.04, (name, relative.max())


def test_interpolation_at_a_line_gives_the_line(model_lines):
    again = _dense(tessik.Response.interpolate(model_lines, [900.0]))[0]
    np.testing.assert_allclose(again, _dense(model_lines)[3], rtol=1e-9, atol=1e-15)


def test_interpolate_refuses_what_it_cannot_use(model_lines):
    with pytest.raises(TypeError, match="expected a Response"):
        tessik.Response.interpolate(np.zeros((2, 3)), [500.0])
    one = tessik.Response.detector("NaI", 5.0, 5.0, bins=[500.0], channels=CHANNELS, resolution=None)
    with pytest.raises(ValueError, match="2 or more line energies"):
        tessik.Response.interpolate(one, [500.0])
