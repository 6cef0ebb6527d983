"""Response.detector: the analytic model as a Response with its metadata."""

from __future__ import annotations

import numpy as np

from tessik import checks as v
from tessik.detector import materials as mat
from tessik.detector.model import DetectorModel
from tessik.detector.resolution import law as as_law
from tessik.response import Response


def metadata(kind: str, **items) -> dict:
    import tessik

    out = {"kind": kind, "version": tessik.__version__}
    out.update({k: val for k, val in items.items() if val is not None})
    return out


# The largest detector response built, in bytes of its compressed rows (12 bytes an entry:
# a float64 value and an int32 channel).  The model's rows fill every channel from the
# lowest up to their incident energy, so a response of n bins on m channels holds about
# n * m / 2 entries: 4096 x 4096 is 0.1 GB, 16384 x 16384 would be 1.6 GB.  Building one
# needs up to 1.7 times its size at the end, while the finished response is checked.
RESPONSE_BYTES_MAX = 1_000_000_000
ENTRY_BYTES = 12


def check_size(folding) -> None:
    """Refuse, before building, a response whose entries would take more than RESPONSE_BYTES_MAX."""
    n, m = folding.bins.size, folding.channels.size
    size = (folding.row_entries + folding.cell_entries) * ENTRY_BYTES + 8 * (n + folding.n_cells + 2)
    if size > RESPONSE_BYTES_MAX:
        raise ValueError(f"a detector response of {n} bins x {m} channels needs {size / 1e6:.0f} MB, more than "
                         f"the {RESPONSE_BYTES_MAX / 1e6:.0f} MB bound: give fewer bins (bins=: the incident "
                         f"energies need not be the channels) or fewer channels")


def model_from_metadata(meta) -> DetectorModel:
    """The DetectorModel a detector response's metadata describe (KeyError, TypeError or ValueError
    when they do not).  A response written without "electrons" in them had no electron term."""
    from tessik.detector.simulate import Housing, Slab

    housing = meta.get("housing")
    if housing is not None:
        fields = dict(housing)
        if "slab" in fields:
            fields["slab"] = Slab(**dict(fields["slab"]))
        housing = Housing(**fields)
    return DetectorModel(meta["material"], float(meta["diameter_cm"]), float(meta["length_cm"]),
                         distance=meta.get("distance_cm"), surroundings=float(meta.get("surroundings", 0.0)),
                         cell=float(meta.get("cell", 1.0)), electrons=bool(meta.get("electrons", False)),
                         housing=housing)


def detector(material, diameter, length, *, bins, resolution, channels=None, distance=None,
             surroundings=0.0, cell=1.0, threads=0, housing=None, electrons=True):
    bins = v.real_array("bins", bins)
    v.finite("bins", bins)
    v.ascending("bins", bins)
    channels = bins.copy() if channels is None else v.real_array("channels", channels)
    v.finite("channels", channels)
    v.ascending("channels", channels)
    if channels.size < 2:
        raise ValueError(f"channels: expected at least 2 channel energies, got {channels.size}")
    law = None if resolution is None else as_law(resolution)
    if law is not None:
        law.check(np.maximum(channels, 1.0))
    model = DetectorModel(material, float(diameter), float(length), distance=distance,
                          surroundings=float(surroundings), cell=float(cell), electrons=electrons, housing=housing)
    folding = model.folding(bins, channels, law)
    check_size(folding)
    # Row blocks into compressed rows as they come, into arrays of the bound's size: a
    # 4096 x 4096 response never sits whole in memory as a dense table, nor twice.
    bound = folding.row_entries
    offsets = np.zeros(bins.size + 1, np.int64)
    indices = np.empty(bound, np.int32)
    values = np.empty(bound)
    at = 0
    row = 0
    for dense in model.response_rows(bins, channels, law, threads=threads, folding=folding):
        rows, cols = np.nonzero(dense)
        k = rows.size
        if at + k > bound:
            raise RuntimeError(f"detector response: rows {row} ... {row + dense.shape[0] - 1} hold more "
                               f"entries than their bound of {bound}")
        indices[at:at + k] = cols
        values[at:at + k] = dense[rows, cols]
        offsets[row + 1:row + 1 + dense.shape[0]] = at + np.cumsum(np.bincount(rows, minlength=dense.shape[0]))
        at += k
        row += dense.shape[0]
        del rows, cols, dense
    # The bound counts every channel a row can reach; what the rows hold is a little less,
    # and the arrays shrink in place.
    indices.resize(at, refcheck=False)
    values.resize(at, refcheck=False)
    return Response(offsets, indices, values, bins, channels, metadata=metadata(
        "detector model", detector=model.given.describe(), material=model.given.material.name,
        diameter_cm=model.given.diameter, length_cm=model.given.length, distance_cm=model.given.distance,
        surroundings=model.surroundings, electrons=model.electrons,
        housing=None if model.housing is None else model.housing.description,
        resolution="none: the deposited energies" if law is None else law.describe(),
        resolution_law=None if law is None else law.as_metadata(),
        data_source=mat.data_source(), units="keV, per photon from the source",
        uncertainty=preset_uncertainty(model.crystal.material.name).to_metadata()))


# What the validation of the analytic model supports (docs/detectors.md, "How far to trust a preset"),
# as relative stds against energy (keV), correlated between energies over CORRELATION_LENGTH in ln E.
# Scintillators: the bare 3x3 in. NaI(Tl) model with its electron term, at 1332 keV and 25 cm, has a
# full-energy efficiency 9.1 % above the published reference (IEEE Std 325; Knoll ch. 12) and 10.6 %
# above an independent Geant4 simulation; its peak-to-total is 7.9, 8.5 and 14.6 % above that simulation
# at 662, 835 and 1461 keV (the photons-only model's 14.5 %, 16 % and 9.5 / 10.7 / 20 %, times the share
# of the peak the electron term keeps: 0.953 of the efficiency at 1332 keV; 0.986, 0.980 and 0.946 of
# the peak-to-total).  The reference simulation in its typical housing is 3.6 % and 11 % above the same
# Geant4 peak-to-total at 662 and 1461 keV, so a housing alone does not close the gap: the std stays.
SCINTILLATOR_EFFICIENCY_STD = 0.11
SCINTILLATOR_PEAK_TO_TOTAL = ((661.657, 0.079), (834.8, 0.085), (1460.8, 0.146))
# HPGe: the full-energy efficiency and peak-to-total are 4 to 5 % low against the photon Monte Carlo of
# the same bare crystal (662-2614 keV); a real detector adds dead layers, a core hole and an end cap the
# model leaves out: 11 Eu-152 lines at 7 cm on a measured HPGe spectrum gave activities from +6 % to
# -17 % about their mean with the generic 60x60 mm crystal (tests/api/test_eu152.py; +11 to -18 % by window sums).
GERMANIUM_EFFICIENCY_STD = 0.15
GERMANIUM_PEAK_TO_TOTAL_STD = 0.05
CORRELATION_LENGTH = 1.0


def preset_uncertainty(material: str):
    """The ResponseUncertainty of the analytic model of `material`: what its validation supports, never 0."""
    from tessik.systematics import ResponseUncertainty

    if material == "Ge":
        return ResponseUncertainty.preset(
            "analytic model, HPGe: full-energy efficiency and peak-to-total 4-5 % low against a photon Monte "
            "Carlo of the same bare crystal (662-2614 keV); dead layers, core hole and end cap left out: on a "
            "measured Eu-152 spectrum at 7 cm the line activities spread +6 % to -17 % about their mean "
            f"(docs/detectors.md); taken as {GERMANIUM_EFFICIENCY_STD:.0%} efficiency and "
            f"{GERMANIUM_PEAK_TO_TOTAL_STD:.0%} peak-to-total, correlated over |ln(E1/E2)| = "
            f"{CORRELATION_LENGTH:g}; tune it on a spectrum of known lines (Response.tune)",
            energies=(100.0,), efficiency_std=(GERMANIUM_EFFICIENCY_STD,),
            peak_to_total_std=(GERMANIUM_PEAK_TO_TOTAL_STD,), correlation_length=CORRELATION_LENGTH)
    energies, pt = zip(*SCINTILLATOR_PEAK_TO_TOTAL)
    carried = "" if material == "NaI" else f" (measured for NaI(Tl), carried over to {material})"
    return ResponseUncertainty.preset(
        "analytic model, scintillator" + carried + ": full-energy efficiency of the 3x3 in. NaI(Tl) at 1332 keV "
        "and 25 cm 9.1 % above the published reference (IEEE Std 325; Knoll, ch. 12; 10.6 % above an "
        "independent Geant4 simulation), peak-to-total 7.9 / 8.5 / 14.6 % above that simulation at 662 / 835 / "
        f"1461 keV (docs/detectors.md); taken as {SCINTILLATOR_EFFICIENCY_STD:.0%} efficiency and those "
        f"peak-to-total figures, correlated over |ln(E1/E2)| = {CORRELATION_LENGTH:g}; tune it on a spectrum of "
        "known lines (Response.tune)",
        energies=energies, efficiency_std=(SCINTILLATOR_EFFICIENCY_STD,) * len(energies), peak_to_total_std=pt,
        correlation_length=CORRELATION_LENGTH)
