"""Photon interaction data of the crystals the detector model offers.

Cross sections: NIST XCOM (M. J. Berger, J. H. Hubbell, S. M. Seltzer,
J. Chang, J. S. Coursey, R. Sukumar, D. S. Zucker and K. Olsen, XCOM: Photon
Cross Sections Database, NIST Standard Reference Database 8; public-domain US
government data), per element in barn/atom, extracted unchanged into
data/xcom.npz by tests/tools/extract_xcom.py.  XCOM rather than xraylib:
xraylib's tables stop below 1 MeV, and a gamma response needs 10 keV to
several MeV with pair production.

Between XCOM's grid energies the cross sections are interpolated linearly in
log(energy)-log(cross section), as XCOM itself does; an absorption edge is a
pair of energies 0.1 eV apart in the table, across which the cross section
jumps.  Pair production is interpolated in log-log where both
neighbours are positive and linearly from its threshold.

K-shell data (the X-ray escape peaks): K-alpha and K-beta energies rounded
from the X-ray Data Booklet (A. C. Thompson et al., LBNL, 2009), K
fluorescence yields from M. O. Krause, J. Phys. Chem. Ref. Data 8 (1979) 307,
K-beta fractions approximate (about 0.12 to 0.19 of K emission for
Z = 30 to 57).  The fraction of photoabsorption in the K shell comes from the
XCOM table itself: 1 - 1/J, with J the jump of the photoelectric cross section
at the K edge.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from importlib import resources

import numpy as np

AVOGADRO = 6.02214076e23
BARN = 1e-24
ELECTRON_MASS = 510.99895     # keV (CODATA 2018)

# Z: (K-alpha keV, K-beta keV, fluorescence yield, K-beta fraction of K emission)
K_SHELL = {
    30: (8.63, 9.57, 0.474, 0.12),
    32: (9.876, 10.98, 0.535, 0.12),
    35: (11.91, 13.29, 0.618, 0.14),
    48: (23.11, 26.10, 0.842, 0.17),
    52: (27.38, 31.00, 0.875, 0.18),
    53: (28.52, 32.29, 0.882, 0.19),
    55: (30.86, 34.99, 0.895, 0.19),
    57: (33.30, 37.80, 0.906, 0.19),
}


@dataclass(frozen=True)
class Material:
    name: str
    formula: str
    density: float                          # g/cm^3
    atoms: tuple[tuple[int, float], ...]    # (Z, atoms per formula unit)


MATERIALS = {m.name: m for m in (
    Material("NaI", "NaI(Tl)", 3.67, ((11, 1.0), (53, 1.0))),
    Material("CsI", "CsI(Tl)", 4.51, ((55, 1.0), (53, 1.0))),
    Material("LaBr3", "LaBr3(Ce)", 5.08, ((57, 1.0), (35, 3.0))),
    Material("CZT", "Cd0.9Zn0.1Te", 5.78, ((48, 0.9), (30, 0.1), (52, 1.0))),
    Material("Ge", "Ge (HPGe)", 5.323, ((32, 1.0),)),
    Material("Pb", "Pb", 11.35, ((82, 1.0),)),
)}

PROCESSES = ("coherent", "incoherent", "photoelectric", "pair")


@functools.cache
def _tables():
    with resources.files("tessik.detector").joinpath("data/xcom.npz").open("rb") as f:
        with np.load(f, allow_pickle=False) as archive:
            elements = [int(z) for z in archive["elements"]]
            tables = {z: np.array(archive[f"Z{z:03d}"]) for z in elements}
            weights = dict(zip(elements, (float(w) for w in archive["atomic_weight"])))
            source = str(archive["source"])
    return tables, weights, source


def data_source() -> str:
    return _tables()[2]


def _loglog(x: np.ndarray, grid: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Interpolate values(grid) at x (inside the grid), log-log where both ends are positive."""
    i = np.searchsorted(grid, x, side="right") - 1
    i = np.minimum(np.maximum(i, 0), grid.size - 2)     # np.clip's bounds, without its per-call overhead
    x0, x1, y0, y1 = grid[i], grid[i + 1], values[i], values[i + 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.log(x / x0) / np.log(x1 / x0)
        logged = np.exp(np.log(y0) + t * (np.log(y1) - np.log(y0)))
    linear = y0 + (x - x0) / (x1 - x0) * (y1 - y0)
    return np.where((y0 > 0) & (y1 > 0), logged, np.maximum(linear, 0.0))


def element_cross_sections(z: int, energy_kev) -> dict[str, np.ndarray]:
    """Cross sections (barn/atom) of element z by process at `energy_kev` (1 keV ... 20 MeV)."""
    tables, _, _ = _tables()
    table = tables[z]
    e = np.asarray(energy_kev, dtype=np.float64) * 1e3
    grid = table[:, 0]
    if np.any(e < grid[0]) or np.any(e > grid[-1]):
        raise ValueError(f"energies must lie within {grid[0] / 1e3:g} ... {grid[-1] / 1e3:g} keV, the XCOM "
                         "tables shipped")
    out = {name: _loglog(e, grid, table[:, k + 1]) for k, name in enumerate(PROCESSES[:3])}
    out["pair"] = _loglog(e, grid, table[:, 4]) + _loglog(e, grid, table[:, 5])
    return out


def linear_attenuation(material: Material, energy_kev) -> dict[str, np.ndarray]:
    """Linear attenuation coefficients (1/cm) by process, and per element of the photoelectric one."""
    _, weights, _ = _tables()
    mass = sum(n * weights[z] for z, n in material.atoms)
    scale = material.density * AVOGADRO / mass * BARN
    e = np.asarray(energy_kev, dtype=np.float64)
    total = {name: np.zeros(e.shape) for name in PROCESSES}
    photo_by_element = {}
    for z, n in material.atoms:
        cs = element_cross_sections(z, e)
        for name in PROCESSES:
            total[name] = total[name] + (n * scale) * cs[name]
        photo_by_element[z] = (n * scale) * cs["photoelectric"]
    total["photo_by_element"] = photo_by_element
    return total


@functools.cache
def k_edge(z: int) -> tuple[float, float]:
    """(K-edge energy keV, jump ratio J) of element z from its XCOM photoelectric column."""
    tables, _, _ = _tables()
    table = tables[z]
    grid, photo = table[:, 0], table[:, 3]
    # XCOM writes an edge as two energies 0.1 eV apart, the photoelectric
    # cross section jumping up between them.
    repeated = np.flatnonzero((grid[1:] - grid[:-1] < 1.0) & (photo[1:] > photo[:-1]))
    if repeated.size == 0:
        return 0.0, 1.0
    i = int(repeated[-1])          # the highest edge is the K edge
    return float(grid[i] / 1e3), float(photo[i + 1] / photo[i])
