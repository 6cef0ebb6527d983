"""The reference simulation: photons with coupled electrons through a crystal in its housing.

`Response.simulate` runs the engine's photon transport (kernels/photon_transport.hpp: the
physics, what it leaves out and why the bits do not depend on the threads) over a detector
assembly built here, and histograms the deposits with `Response.from_events`, so that the
response keeps its simulated events (`Response.deposits`).

The assembly is coaxial cylinders, crystal first (see `Housing`); the source is an on-axis
point at `distance` cm in front of the crystal's front face (isotropic: photons that miss
the assembly count as emitted), or with distance=None a beam along the axis over the
crystal's face.  Cross sections are the XCOM tables of tessik.detector.materials, on a grid
of 4096 energies from 1 keV to 20 MeV spaced evenly in ln E (0.24 % apart; the kernel
interpolates linearly between them, so an absorption edge is smeared over one step).

Electrons.  The CSDA range comes from the collision stopping power of Bethe's formula as
ICRU Report 37 writes it (ICRU, Stopping Powers for Electrons and Positrons, Report 37,
1984, eq. 2.4 with F- of eq. 2.5), without the density effect (which lowers the stopping
power by a few per cent above 1 MeV in these crystals, so the ranges are a few per cent
short there), integrated from 1 keV (below which the range is taken as proportional to
the energy).  Mean excitation energies: ICRU 37's values for NaI (452 eV), CsI (553.1 eV),
Ge (350 eV) and water (75 eV, for the tests against NIST ESTAR); for LaBr3 and CdZnTe,
which ICRU 37 does not list, Bragg's additivity over its elemental values (La 501, Br 343,
Cd 469, Zn 330, Te 485 eV).  The radiative
yield Y(T) = (1/T) int_0^T r / (1 + r) dT' uses the ratio r of the radiative stopping
power (`radiative_stopping_power`: Bethe and Heitler's formula) to the collision one.

Housing dimensions are typical values, not a named data sheet's (none was at hand when
they were chosen); `Housing` says what each stands for.  Tune them to a detector's own
drawing where it is known.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass, field

import numpy as np

from tessik import checks as v
from tessik.detector import materials as mat

GRID_START = 1.0             # keV
GRID_TOP = 20000.0           # keV
GRID_POINTS = 4096
# Photons per call of the engine: 16 MiB of deposits.
CHUNK = 1 << 21

# Mean excitation energies (eV): ICRU 37 for the compounds it lists, else its elemental
# values combined by Bragg's additivity.
MEAN_EXCITATION_EV = {"NaI": 452.0, "CsI": 553.1, "Ge": 350.0, "water": 75.0}
ELEMENT_EXCITATION_EV = {30: 330.0, 35: 343.0, 48: 469.0, 52: 485.0, 57: 501.0}


def _mass_fractions(name, formula, density, fractions):
    """A Material from mass fractions {Z: w}: atoms per gram as its formula unit."""
    _, weights, _ = mat._tables()
    return mat.Material(name, formula, density, tuple((z, w / weights[z]) for z, w in fractions.items()))


@functools.cache
def housing_materials() -> dict[str, mat.Material]:
    """The passive materials of the assemblies (densities in g/cm^3)."""
    return {
        "Al": mat.Material("Al", "Al", 2.699, ((13, 1.0),)),
        "Cu": mat.Material("Cu", "Cu", 8.96, ((29, 1.0),)),
        "Fe": mat.Material("Fe", "Fe", 7.874, ((26, 1.0),)),
        "Pb": mat.MATERIALS["Pb"],
        "Be": mat.Material("Be", "Be", 1.848, ((4, 1.0),)),
        "PTFE": mat.Material("PTFE", "(C2F4)n", 2.2, ((6, 2.0), (9, 4.0))),
        "MgO": mat.Material("MgO", "MgO powder", 1.5, ((12, 1.0), (8, 1.0))),
        # Borosilicate glass of a light guide and a photomultiplier's window, roughly
        # 81 % SiO2, 13 % B2O3, 4 % Na2O, 2 % Al2O3 by mass.
        "glass": _mass_fractions("glass", "borosilicate glass", 2.23,
                                 {8: 0.540, 14: 0.377, 5: 0.040, 11: 0.030, 13: 0.013}),
        # Ordinary concrete (composition after NIST's "Concrete, Ordinary", potassium
        # counted as calcium).
        "concrete": _mass_fractions("concrete", "ordinary concrete", 2.3,
                                    {1: 0.0221, 6: 0.0025, 8: 0.5749, 11: 0.0152, 12: 0.0013, 13: 0.0200,
                                     14: 0.3046, 20: 0.0530, 26: 0.0064}),
    }


# Lead's K shell for a lead slab's X-rays (X-ray Data Booklet energies, K-alpha the mean of
# K-alpha1 and K-alpha2 by their intensities; fluorescence yield Krause 1979; K-beta share
# approximate); the crystals' K shells are those of tessik.detector.materials.
K_SHELL_EXTRA = {82: (74.2, 84.9, 0.963, 0.22)}


@dataclass(frozen=True)
class Slab:
    """A backscattering slab across the axis: `material`, `thickness` and `radius` in cm, its
    face nearest the crystal at z = `position` cm (the crystal's front face at 0, the
    crystal along +z: a negative position puts it on the source's side, beyond the source
    when -position > distance; a positive one behind the detector)."""

    material: str = "Pb"
    thickness: float = 5.0
    position: float = 20.0
    radius: float = 30.0


@dataclass(frozen=True)
class Housing:
    """What surrounds the crystal, in cm.

    reflector   a layer of `reflector_material` on the crystal's front and side
    gap         vacuum between the reflector and the can, front and side (a cryostat's)
    can         the can's (or end cap's) front, the entrance window, of `can_material`
    can_side    the can's side wall
    back        a slab of `back_material` behind the crystal, as wide as the can: the
                light guide and the photomultiplier's glass (or, for HPGe, the holder's
                base and the cold finger as copper)
    dead_layer  inactive crystal on the front and side (HPGe's lithium-diffused contact)
    slab        a backscattering `Slab` (the surroundings), or None
    """

    reflector: float = 0.0
    reflector_material: str = "PTFE"
    gap: float = 0.0
    can: float = 0.0
    can_side: float = 0.0
    can_material: str = "Al"
    back: float = 0.0
    back_material: str = "glass"
    dead_layer: float = 0.0
    slab: Slab | None = field(default=None)


# Typical assemblies (approximate, see the module's docstring): a scintillator's aluminium
# can with a reflector and the photomultiplier's glass behind; a p-type coaxial HPGe in an
# aluminium end cap with a lithium-diffused contact; a CZT crystal in a thin can on a board.
TYPICAL = {
    "scintillator": Housing(reflector=0.1, reflector_material="PTFE", can=0.05, can_side=0.05, back=0.8,
                            back_material="glass"),
    "Ge": Housing(gap=0.5, can=0.15, can_side=0.15, can_material="Al", back=0.3, back_material="Cu",
                  dead_layer=0.07),
    "CZT": Housing(can=0.03, can_side=0.03, back=0.16, back_material="glass"),
}
BARE = Housing()


def typical_housing(material: str) -> Housing:
    """The typical housing of a crystal of `material` (TYPICAL)."""
    if material in ("Ge", "CZT"):
        return TYPICAL[material]
    return TYPICAL["scintillator"]


def _housing(material, housing) -> Housing:
    if housing is None:
        return BARE
    if isinstance(housing, str):
        if housing != "typical":
            raise ValueError(f"housing: expected 'typical', None (the bare crystal) or a Housing, got {housing!r}")
        return typical_housing(material)
    if not isinstance(housing, Housing):
        raise TypeError(f"housing: expected 'typical', None or a Housing, got {type(housing).__name__}")
    return housing


def _material(name, what) -> mat.Material:
    found = housing_materials().get(name)
    if found is None:
        raise ValueError(f"{what}: expected one of {', '.join(housing_materials())}, got {name!r}")
    return found


def _crystal(name) -> mat.Material:
    if name not in mat.MATERIALS or name == "Pb":
        raise ValueError(f"material: expected one of {', '.join(k for k in mat.MATERIALS if k != 'Pb')}, got {name!r}")
    return mat.MATERIALS[name]


def grid() -> np.ndarray:
    return GRID_START * np.exp(np.arange(GRID_POINTS) * _grid_step())


def _grid_step() -> float:
    return math.log(GRID_TOP / GRID_START) / (GRID_POINTS - 1)


# ---------------------------------------------------------------- electrons

def _electrons_per_gram(material):
    """Sum of Z/A by mass (mol/g): the electrons per gram over Avogadro's number."""
    _, weights, _ = mat._tables()
    mass = sum(n * weights[z] for z, n in material.atoms)
    return sum(n * z for z, n in material.atoms) / mass


def mean_excitation(material: mat.Material) -> float:
    """I in eV: ICRU 37's value of the compound, or Bragg's additivity over its elements."""
    if material.name in MEAN_EXCITATION_EV:
        return MEAN_EXCITATION_EV[material.name]
    electrons = [(n * z, ELEMENT_EXCITATION_EV[z]) for z, n in material.atoms]
    total = sum(e for e, _ in electrons)
    return math.exp(sum(e * math.log(i) for e, i in electrons) / total)


def collision_stopping_power(material: mat.Material, kinetic_kev) -> np.ndarray:
    """Bethe's collision stopping power of electrons, MeV cm^2/g (ICRU 37 eq. 2.4, no density effect)."""
    tau = np.asarray(kinetic_kev, dtype=np.float64) / mat.ELECTRON_MASS
    beta2 = tau * (tau + 2.0) / (tau + 1.0) ** 2
    z_over_a = _electrons_per_gram(material)
    i_over_mc2 = mean_excitation(material) * 1e-3 / mat.ELECTRON_MASS
    f_minus = 1.0 - beta2 + (tau * tau / 8.0 - (2.0 * tau + 1.0) * math.log(2.0)) / (tau + 1.0) ** 2
    log_term = np.log(tau * tau * (tau + 2.0) / (2.0 * i_over_mc2 ** 2))
    return 0.153537 * z_over_a / beta2 * (log_term + f_minus)


# alpha r_e^2 in cm^2 (CODATA 2018)
ALPHA_RE2 = 2.8179403262e-13 ** 2 / 137.035999084


def radiative_stopping_power(material: mat.Material, kinetic_kev) -> np.ndarray:
    """Bremsstrahlung stopping power of electrons, MeV cm^2/g, by Bethe and Heitler's formula.

    S_rad / rho = (N_A / M) alpha r_e^2 (T + mc^2) sum_i n_i Z_i (Z_i + 1) Phi_i, the (Z + 1) for the
    bremsstrahlung on atomic electrons, with Phi = 16/3 far below mc^2, 4 ln(2 E / mc^2) - 4/3 without
    screening, at most 4 ln(183 Z^-1/3) + 2/9 with complete screening (W. Heitler, The Quantum Theory
    of Radiation, 3rd ed., Oxford 1954; R. D. Evans, The Atomic Nucleus, McGraw-Hill 1955, ch. 20):
    for water at 1 MeV it gives 0.0128 against NIST ESTAR's 0.01293.
    """
    _, weights, _ = mat._tables()
    t = np.asarray(kinetic_kev, dtype=np.float64) * 1e-3
    mc2 = mat.ELECTRON_MASS * 1e-3
    total = t + mc2
    mass = sum(n * weights[z] for z, n in material.atoms)
    unscreened = np.maximum(16.0 / 3.0, 4.0 * np.log(2.0 * total / mc2) - 4.0 / 3.0)
    out = np.zeros(t.shape)
    for z, n in material.atoms:
        phi = np.minimum(unscreened, 4.0 * math.log(183.0 * z ** (-1.0 / 3.0)) + 2.0 / 9.0)
        out = out + n * z * (z + 1) * phi
    return mat.AVOGADRO / mass * ALPHA_RE2 * total * out


def electron_tables(material: mat.Material, energies: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(CSDA range in cm, radiative yield) at the kinetic energies `energies` (keV, ascending from 1 keV)."""
    s_col = collision_stopping_power(material, energies) * 1e3 * material.density     # keV/cm
    ratio = radiative_stopping_power(material, energies) / collision_stopping_power(material, energies)
    s_tot = s_col * (1.0 + ratio)
    # Ranges by the trapezoid rule in ln T (dR = T / S dlnT), the first one proportional to T.
    integrand = energies / s_tot
    steps = 0.5 * (integrand[1:] + integrand[:-1]) * np.diff(np.log(energies))
    ranges = energies[0] / s_tot[0] + np.concatenate([[0.0], np.cumsum(steps)])
    # Y(T) T = int_0^T r / (1 + r) dT', the first interval's fraction taken at its end.
    fraction = ratio / (1.0 + ratio)
    dt = np.diff(energies)
    radiated = fraction[0] * energies[0] + np.concatenate([[0.0], np.cumsum(0.5 * (fraction[1:] + fraction[:-1]) * dt)])
    return ranges, radiated / energies


def radiation_length(material: mat.Material) -> float:
    """Radiation length in cm: per element Dahl's fit, X0 = 716.4 A / (Z (Z + 1) ln(287 / sqrt Z)) g/cm^2
    (the Particle Data Group's Review of Particle Physics, section "Passage of particles through matter"),
    combined by mass fractions, 1 / X0 = sum w_i / X0_i."""
    _, weights, _ = mat._tables()
    mass = sum(n * weights[z] for z, n in material.atoms)
    inverse = sum((n * weights[z] / mass) * z * (z + 1) * math.log(287.0 / math.sqrt(z)) / (716.4 * weights[z])
                  for z, n in material.atoms)
    return 1.0 / inverse / material.density


# ---------------------------------------------------------------- the assembly

@dataclass(frozen=True)
class Assembly:
    """The engine's arguments for one crystal in one housing."""

    attenuation: np.ndarray       # (4 M, G)
    k_probability: np.ndarray     # (4 M, G)
    k_lines: np.ndarray           # (4 M, 4)
    electron: np.ndarray          # (2, G)
    cylinders: np.ndarray         # (V, 4)
    front: float                  # z of the assembly's outer front face (cm)
    radiation_length: float       # of the crystal, cm

    def describe(self) -> list[dict]:
        return [{"radius_cm": float(r), "z0_cm": float(a), "z1_cm": float(b), "material": int(m)}
                for r, a, b, m in self.cylinders]


def _k_rows(material: mat.Material, energies: np.ndarray):
    a = mat.linear_attenuation(material, energies)
    photo = a["photoelectric"]
    prob = np.zeros((mat_shells := 4, energies.size))
    lines = np.zeros((mat_shells, 4))
    shells = [(z, mat.K_SHELL.get(z, K_SHELL_EXTRA.get(z))) for z, _ in material.atoms]
    shells = [(z, k) for z, k in shells if k is not None]
    for s, (z, (k_alpha, k_beta, yield_k, beta)) in enumerate(shells[:mat_shells]):
        edge, jump = mat.k_edge(z)
        with np.errstate(divide="ignore", invalid="ignore"):
            p = np.where(photo > 0, a["photo_by_element"][z] / photo, 0.0) * (1.0 - 1.0 / jump) * yield_k
        above = energies > edge
        if np.any(above):
            # Below the edge the kernel emits nothing; the first value above it stands in
            # below, so that the grid cell that holds the edge interpolates no drop.
            p = np.where(above, p, p[np.argmax(above)])
        prob[s] = p
        lines[s] = (edge, k_alpha, k_beta, beta)
    return prob, lines


def _attenuation_rows(material: mat.Material, energies: np.ndarray) -> np.ndarray:
    a = mat.linear_attenuation(material, energies)
    return np.stack([a["photoelectric"], a["incoherent"], a["pair"], a["coherent"]])


def check_layers(h: Housing, diameter: float, length: float) -> None:
    """Refuse a housing whose layers are not thicknesses >= 0 or whose dead layer leaves no crystal."""
    for name in ("reflector", "gap", "can", "can_side", "back", "dead_layer"):
        value = getattr(h, name)
        if not (math.isfinite(value) and value >= 0.0):
            raise ValueError(f"housing.{name}: expected a thickness >= 0 cm, got {value!r}")
    if not 2.0 * h.dead_layer < min(diameter, 2.0 * length):
        raise ValueError(f"housing.dead_layer: expected less than the crystal's radius and length, "
                         f"got {h.dead_layer!r}")


def check_slab(h: Housing, length: float) -> tuple[float, float]:
    """Refuse a slab that is not a slab or overlaps the detector; its z extent (cm) otherwise."""
    s = h.slab
    for name in ("thickness", "radius"):
        if not (math.isfinite(getattr(s, name)) and getattr(s, name) > 0.0):
            raise ValueError(f"housing.slab.{name}: expected a length > 0 cm, got {getattr(s, name)!r}")
    if not math.isfinite(s.position):
        raise ValueError(f"housing.slab.position: expected a finite z in cm, got {s.position!r}")
    z0, z1 = (s.position, s.position + s.thickness) if s.position >= 0 else (s.position - s.thickness, s.position)
    front = -(h.reflector + h.gap + h.can)
    if z1 > front and z0 < length + h.back and s.radius > 0:
        raise ValueError(f"housing.slab: it overlaps the detector (z {z0:g} ... {z1:g} cm against the "
                         f"assembly's {front:g} ... {length + h.back:g} cm)")
    return z0, z1


@functools.cache
def assembly(material: str, diameter: float, length: float, housing: Housing) -> Assembly:
    crystal = _crystal(material)
    radius = 0.5 * diameter
    h = housing
    check_layers(h, diameter, length)
    used = [crystal]

    def index(m):
        for i, known in enumerate(used):
            if known is m:
                return i
        used.append(m)
        return len(used) - 1

    rows = []
    if h.dead_layer > 0.0:
        rows.append((radius - h.dead_layer, h.dead_layer, length, 0))
        rows.append((radius, 0.0, length, 0))
    else:
        rows.append((radius, 0.0, length, 0))
    r, front = radius, 0.0
    if h.reflector > 0.0:
        r, front = r + h.reflector, front - h.reflector
        rows.append((r, front, length, index(_material(h.reflector_material, "housing.reflector_material"))))
    if h.gap > 0.0:
        r, front = r + h.gap, front - h.gap
        rows.append((r, front, length, -1))
    if h.can > 0.0 or h.can_side > 0.0:
        r, front = r + h.can_side, front - h.can
        rows.append((r, front, length, index(_material(h.can_material, "housing.can_material"))))
    if h.back > 0.0:
        rows.append((r, length, length + h.back, index(_material(h.back_material, "housing.back_material"))))
    if h.slab is not None:
        s = h.slab
        z0, z1 = check_slab(h, length)
        rows.append((s.radius, z0, z1, index(_material(s.material, "housing.slab.material"))))
    energies = grid()
    attenuation = np.concatenate([_attenuation_rows(m, energies) for m in used])
    k = [_k_rows(m, energies) for m in used]
    ranges, yields = electron_tables(crystal, energies)
    return Assembly(np.ascontiguousarray(attenuation), np.ascontiguousarray(np.concatenate([p for p, _ in k])),
                    np.ascontiguousarray(np.concatenate([q for _, q in k])), np.stack([ranges, yields]),
                    np.array(rows, dtype=np.float64), front, radiation_length(crystal))


# ---------------------------------------------------------------- running it

def _geometry_args(material, diameter, length, distance, housing):
    diameter, length = v.real("diameter", diameter), v.real("length", length)
    if not (math.isfinite(diameter) and diameter > 0 and math.isfinite(length) and length > 0):
        raise ValueError(f"diameter and length: expected lengths > 0 cm, got {diameter!r} and {length!r}")
    h = _housing(material, housing)
    a = assembly(material, float(diameter), float(length), h)
    if distance is None:
        return a, float(np.min(a.cylinders[:, 1])) - 1.0, 0.5 * float(diameter)
    distance = v.real("distance", distance)
    if not (math.isfinite(distance) and -distance < a.front):
        raise ValueError(f"distance: expected a source in front of the assembly, more than {-a.front:g} cm from "
                         f"the crystal's front face (its housing's front), got {distance!r}")
    return a, -distance, 0.0


def deposits(material: str, diameter: float, length: float, energy: float, photons: int, *,
             energy_hi: float | None = None, distance: float | None = None, housing="typical",
             electrons: bool | str = True, bremsstrahlung: bool = True, rayleigh: bool = False, seed: int = 0,
             stream: int = 0, first: int = 0, threads: int = 0) -> np.ndarray:
    """The energy (keV) each of `photons` photons deposits in the crystal: an event list.

    Parameters
    ----------
    material : str
        The crystal: "NaI", "CsI", "LaBr3", "CZT" or "Ge".
    diameter, length : float
        The crystal's size, cm.
    energy : float
        The incident energy, keV; with `energy_hi`, energies uniform on [energy, energy_hi].
    photons : int
        Photons emitted (those that miss the assembly deposit 0).
    distance : float or None
        Source to the crystal's front face on the axis, cm; None for a beam along the axis
        over the crystal's face.
    housing : "typical", None or Housing
        What surrounds the crystal (`typical_housing`); None for the bare crystal.
    electrons : bool or "straight"
        Follow the electrons (condensed history over the CSDA range with multiple scattering, escape,
        bremsstrahlung); "straight" for straight tracks over the whole range (the most escape); False:
        they deposit where they are made.
    bremsstrahlung : bool
        Let the electrons radiate (False: their whole energy goes into their tracks), to tell
        the bremsstrahlung's escape from the electrons' own.
    rayleigh : bool
        Include Rayleigh scattering (Thomson angles).
    seed, stream, first : int
        Photon i draws from the stream (seed, stream, first + i) alone.
    threads : int
        0 for every CPU this process may use.

    Returns
    -------
    numpy.ndarray
        float64 (photons,): the same bits for any number of threads.

    Examples
    --------
    >>> from tessik.detector.simulate import deposits
    >>> e = deposits("NaI", 7.62, 7.62, 662.0, 2000, distance=25.0, seed=1)
    >>> bool(e.max() <= 662.0 + 1e-9)
    True
    """
    from tessik import _engine

    a, source_z, beam = _geometry_args(material, diameter, length, distance, housing)
    lo = v.real("energy", energy)
    hi = lo if energy_hi is None else v.real("energy_hi", energy_hi)
    if not (math.isfinite(lo) and math.isfinite(hi) and 0.0 < lo <= hi <= 0.5 * GRID_TOP):
        raise ValueError(f"energy: expected 0 < energy <= energy_hi <= {0.5 * GRID_TOP:g} keV, got {lo!r} and {hi!r}")
    if isinstance(electrons, str) and electrons != "straight":
        raise ValueError(f"electrons: expected True, False or 'straight', got {electrons!r}")
    straight = isinstance(electrons, str)
    photons = v.integer("photons", photons, 0)
    seed, stream, first = v.integer("seed", seed, 0), v.integer("stream", stream, 0), v.integer("first", first, 0)
    threads = v.integer("threads", threads, 0)
    electron = a.electron if bremsstrahlung else np.stack([a.electron[0], np.zeros(a.electron.shape[1])])
    return _engine.transport(a.attenuation, a.k_probability, a.k_lines, electron, a.cylinders,
                             grid_start=GRID_START, grid_step=_grid_step(), source_z=source_z, beam_radius=beam,
                             energy_lo=lo, energy_hi=hi, electrons=straight or bool(electrons), rayleigh=bool(rayleigh),
                             radiation_length=0.0 if straight else a.radiation_length,
                             seed=seed, stream=stream, first=first, photons=photons, threads=threads)


def simulate(material, diameter, length, *, bins, channels, photons_per_bin, distance=None, housing="typical",
             resolution=None, seed=0, threads=0, electrons=True, rayleigh=False):
    from tessik.detector.build import metadata
    from tessik.detector.events import from_events

    edges = v.real_array("bins", bins)
    if edges.size < 2:
        raise ValueError(f"bins: expected at least 2 bin edges, got {edges.size}")
    v.finite("bins", edges)
    v.ascending("bins", edges)
    if edges[0] <= 0 or edges[-1] > 0.5 * GRID_TOP:
        raise ValueError(f"bins: expected edges within 0 ... {0.5 * GRID_TOP:g} keV, above 0, got "
                         f"{edges[0]:g} ... {edges[-1]:g}")
    n = edges.size - 1
    per_bin = np.asarray(photons_per_bin)
    if per_bin.ndim == 0:
        per_bin = np.full(n, v.integer("photons_per_bin", photons_per_bin, 1), np.int64)
    per_bin = v.integer_array("photons_per_bin", per_bin, np.int64)
    v.length("photons_per_bin", per_bin, n, "one per bin")
    if np.any(per_bin < 1):
        raise ValueError(f"photons_per_bin: expected whole numbers >= 1 of photons per bin, got {per_bin.min()}")
    seed = v.integer("seed", seed, 0)
    h = _housing(material, housing)
    _geometry_args(material, diameter, length, distance, h)

    def chunks():
        for i in range(n):
            total = int(per_bin[i])
            centre = 0.5 * (edges[i] + edges[i + 1])
            for start in range(0, total, CHUNK):
                count = min(CHUNK, total - start)
                dep = deposits(material, diameter, length, float(edges[i]), count, energy_hi=float(edges[i + 1]),
                               distance=distance, housing=h, electrons=electrons, rayleigh=rayleigh, seed=seed,
                               stream=i, first=start, threads=threads)
                dep = dep[dep > 0.0]
                yield np.full(dep.size, centre), dep

    incident, deposited = _in_step(chunks())
    response = from_events(incident, deposited, emitted=per_bin.astype(np.float64), bins=edges,
                               channels=channels, resolution=resolution)
    meta = dict(response.metadata)
    meta.update(metadata(
        "simulated events", simulation="tessik.detector.simulate (photon transport with coupled electrons)",
        material=material, diameter_cm=float(diameter), length_cm=float(length),
        distance_cm=None if distance is None else float(distance), housing=_describe(h), seed=seed,
        electrons=electrons if isinstance(electrons, str) else bool(electrons), rayleigh=bool(rayleigh),
        data_source=mat.data_source()))
    return response.with_metadata(meta)


def _in_step(pairs):
    """Two iterators over the chunks of (incident, deposited) pairs, for from_events, which
    takes an incident chunk and then its deposited chunk: nothing is run ahead."""
    pending = []

    def incident():
        for inc, dep in pairs:
            pending.append(dep)
            yield inc

    return incident(), _Follower(pending)


class _Follower:
    """The deposited chunks, each taken after from_events took its incident chunk."""

    def __init__(self, pending):
        self.pending = pending

    def __iter__(self):
        return self

    def __next__(self):
        if not self.pending:
            raise StopIteration
        return self.pending.pop(0)


def _describe(h: Housing) -> dict:
    out = {name: getattr(h, name) for name in ("reflector", "reflector_material", "gap", "can", "can_side",
                                              "can_material", "back", "back_material", "dead_layer")}
    if h.slab is not None:
        out["slab"] = {"material": h.slab.material, "thickness": h.slab.thickness, "position": h.slab.position,
                       "radius": h.slab.radius}
    return out
