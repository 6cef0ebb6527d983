"""An analytic response of a cylindrical crystal to gamma rays.

For each incident energy E0 (a bin of the response) the model gives the
probability that a photon leaves each deposited energy, then folds it with a
resolution law into the measured channels.  Its terms:

- interaction: the probability that a photon from the source interacts in the
  crystal at all, exactly for a cylinder (an on-axis point source at a
  distance from the front face, or a parallel beam on the face), from the
  XCOM attenuation without coherent scattering (which changes no energy);
- photoabsorption: the full energy, less the K X-ray escape peaks (the K
  fraction from the XCOM edge jump, the fluorescence yield, and the
  escape probability of the X-ray from the depth where the photons interact);
- Compton scattering: single scattering by Klein-Nishina; the scattered
  photon escapes with the probability of its own path out of the cylinder
  from where and in which direction it was scattered (a quadrature over
  depth, radius and azimuth), which gives the continuum up to the Compton
  edge; a photon that does not escape is fully absorbed with the crystal's
  internal absorption probability F(E') (below), and otherwise leaves after
  a second Klein-Nishina scattering, which fills the valley between the edge
  and the peak;
- pair production above 1022 keV: the kinetic energy stays, each
  annihilation photon escapes, is absorbed, or leaves part of its energy
  (its own Compton continuum), which gives the single and double escape
  peaks and what lies between them;
- electrons (`electrons=True`): the photoelectron, Compton and pair electrons
  of an event escape through the surface or radiate bremsstrahlung that is not
  absorbed, with probabilities from their CSDA range and radiative yield
  (tessik.detector.electrons); those events move from the full-energy peak into
  the continuum just below it, a share that grows with energy (1.5 % of the peak
  at 662 keV, 5.5 % at 1461 keV in a 3x3 in. NaI);
- housing (optional, `housing="typical"` or a tessik.detector.simulate.Housing,
  the reference simulation's): the layers in front of the crystal attenuate it,
  photons scattered forward in them and back from the slab behind it (light
  guide and photomultiplier, or an HPGe's holder) come into the crystal, and an
  HPGe's dead layer takes its thickness off the crystal
  (tessik.detector.housing);
- surroundings (optional, `surroundings` > 0): a fraction of the photons
  interacts in lead around the crystal and sends back a Compton-scattered
  photon (the backscatter peak, scattering angles from 120 to 180 degrees,
  Klein-Nishina weighted) or an annihilation photon (the 511 keV line above
  1022 keV); only their peaks are modelled.

F(E), the probability that a photon of energy E which interacts inside the
crystal is absorbed whole, is built from the bottom up on an energy grid:
photoabsorption, or a Compton scattering whose photon stays (its escape from
a uniformly distributed point, averaged over directions) and is itself
absorbed, or pair production whose annihilation photons both stay.  G(E) is
built the same way with every interaction's electron kept whole as well.

Left out: the housing's side wall and reflector, the side entry of a point
source's photons, the core hole of a coaxial HPGe, the off-axis slant of a point
source's photons in the escape probabilities (they use the axis), electrons made
outside the crystal, X-ray escape after a Compton scattering, Doppler
broadening of Compton scattering, coherent scattering, coincidence summing, and
scintillator non-proportionality.  Against the reference simulation
(docs/reference-simulation.md: photons with condensed-history electrons through
the same cylinder and housing) the 3x3 in. NaI(Tl) in its typical housing is
within 1 % in peak-to-total and 0.5 to 1.6 % in full-energy efficiency from 662
to 1461 keV; against measured values see docs/detectors.md.

Energies in keV, lengths in cm.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass, field

import numpy as np

from tessik import gaussian
from tessik.detector import materials as mat
from tessik.detector.electrons import ElectronLoss
from tessik.detector.housing import housing_term
from tessik.detector.resolution import SIGMA_TO_FWHM
from tessik.detector.resolution import law as as_law

MC2 = mat.ELECTRON_MASS
PAIR_THRESHOLD = 2.0 * MC2


def compton_edge(energy):
    """The largest energy Compton scattering leaves: E - E/(1 + 2E/mc^2)."""
    e = np.asarray(energy, dtype=np.float64)
    return e - e / (1.0 + 2.0 * e / MC2)


def backscatter_energy(energy):
    """The energy of a photon scattered through 180 degrees: E/(1 + 2E/mc^2)."""
    e = np.asarray(energy, dtype=np.float64)
    return e / (1.0 + 2.0 * e / MC2)


def scattered_energy(energy, cos_theta):
    return energy / (1.0 + (energy / MC2) * (1.0 - cos_theta))


def klein_nishina(energy, cos_theta):
    """dsigma/dcos(theta) of Klein-Nishina up to a constant factor."""
    r = 1.0 / (1.0 + (energy / MC2) * (1.0 - cos_theta))
    return r * r * (r + 1.0 / r - (1.0 - cos_theta * cos_theta))


@dataclass(frozen=True)
class Crystal:
    material: mat.Material
    diameter: float
    length: float
    distance: float | None          # source to front face; None: a parallel beam

    @property
    def radius(self) -> float:
        return 0.5 * self.diameter

    def describe(self) -> str:
        source = "parallel beam" if self.distance is None else f"point source at {self.distance:g} cm on the axis"
        return (f"{self.material.formula} cylinder {self.diameter:g} cm diameter x {self.length:g} cm, {source}")


# ---------------------------------------------------------------- quadratures

_NZ, _NR, _NPHI, _NTHETA = 10, 8, 12, 48


@functools.cache
def _legendre(n: int):
    return np.polynomial.legendre.leggauss(n)


def _nodes(n: int, low: float, high: float):
    x, w = _legendre(n)
    return 0.5 * (high - low) * x + 0.5 * (high + low), 0.5 * (high - low) * w


class _Geometry:
    """Path lengths out of the cylinder, on fixed quadrature nodes."""

    def __init__(self, crystal: Crystal):
        self.crystal = crystal
        R = crystal.radius
        self.cos, self.wcos = _nodes(_NTHETA, -1.0, 1.0)
        v, self.wr = _nodes(_NR, 0.0, 1.0)
        self.r = R * np.sqrt(v)                       # uniform over the face's area
        # Azimuths over (0, pi), the other half by symmetry; midpoint rule.
        self.phi = (np.arange(_NPHI) + 0.5) * (math.pi / _NPHI)
        self.wphi = np.full(_NPHI, 1.0 / _NPHI)
        self.u, self.wu = _nodes(_NZ, 0.0, 1.0)
        # Points spread uniformly through the volume, for F(E).
        self.uniform = self._lengths(np.full(1, 0.0), uniform=True)

    def depths(self, mu: float) -> np.ndarray:
        """Depths of the quadrature nodes for a beam attenuated by mu along the axis."""
        H = self.crystal.length
        if mu * H < 1e-8:
            return self.u * H
        return -np.log1p(-self.u * (-math.expm1(-mu * H))) / mu

    def _lengths(self, mu_or_dummy, uniform: bool = False) -> np.ndarray:
        R, H = self.crystal.radius, self.crystal.length
        z = self.u * H if uniform else self.depths(float(mu_or_dummy[0]))
        c = self.cos[:, None, None, None]
        s2 = np.maximum(1.0 - c * c, 0.0)
        s = np.sqrt(s2)
        zz = z[None, :, None, None]
        rr = self.r[None, None, :, None]
        cp = np.cos(self.phi)[None, None, None, :]
        b = rr * s * cp
        with np.errstate(divide="ignore", invalid="ignore"):
            side = np.where(s2 > 0, (-b + np.sqrt(b * b + s2 * (R * R - rr * rr))) / s2, np.inf)
            top = np.where(c > 0, (H - zz) / c, np.where(c < 0, -zz / c, np.inf))
        return np.minimum(side, top)

    def lengths(self, mu: float) -> np.ndarray:
        return self._lengths(np.array([mu]))

    def weights(self) -> np.ndarray:
        return (self.wu[:, None, None] * self.wr[None, :, None] * self.wphi[None, None, :])

    def escape(self, lengths: np.ndarray, mu) -> np.ndarray:
        """Escape probability per direction node for attenuation mu (a number or one per node).

        The exponentials are taken in place and summed over the (depth, radius, azimuth)
        nodes by one matrix-vector product against their weights."""
        flat = lengths.reshape(lengths.shape[0], -1)
        mu = np.asarray(mu, dtype=np.float64).reshape(-1, 1) if np.ndim(mu) else float(mu)
        x = flat * -mu
        np.exp(x, out=x)
        return x @ self._flat_weights

    @functools.cached_property
    def _flat_weights(self) -> np.ndarray:
        return np.ascontiguousarray(self.weights().ravel())

    def isotropic(self, per_direction: np.ndarray) -> float:
        return float(np.sum(per_direction * self.wcos) * 0.5)

    def solid_angle(self) -> float:
        """The fraction of 4 pi the front face covers (1 for a parallel beam)."""
        d = self.crystal.distance
        if d is None:
            return 1.0
        return 0.5 * (1.0 - d / math.hypot(d, self.crystal.radius))

    def interaction(self, mu: float) -> float:
        """Probability that a photon from the source interacts in the crystal."""
        R, H, d = self.crystal.radius, self.crystal.length, self.crystal.distance
        if d is None:
            return float(-math.expm1(-mu * H))
        if d <= 0:
            raise ValueError(f"distance must be > 0, got {d}")
        # Rays within the front face's cone, cos(alpha) from cos_max to 1, split where the
        # ray leaves through the side instead of the back face.
        cos_max = d / math.hypot(d, R)
        cos_split = (d + H) / math.hypot(d + H, R)
        total = 0.0
        for low, high in ((cos_max, cos_split), (cos_split, 1.0)):
            x, w = _nodes(64, low, high)
            sin = np.sqrt(1.0 - x * x)
            with np.errstate(divide="ignore"):
                through = np.minimum(H / x, np.where(sin > 0, R / sin - d / x, np.inf))
            total += float(np.sum(w * -np.expm1(-mu * np.maximum(through, 0.0))))
        return 0.5 * total


# ---------------------------------------------------------------- the model


@dataclass
class Breakdown:
    """The deposited-energy distribution of one incident energy before folding."""

    energy: float
    interaction: float                       # probability of any interaction
    lines: list[tuple[float, float, str]] = field(default_factory=list)   # (energy, probability, what)
    continuum: np.ndarray | None = None      # probability per fine cell
    surroundings: float = 0.0                # everything that comes from outside the crystal
    outside: np.ndarray | None = None        # the backscatter hump, per fine cell

    def total(self) -> float:
        """Everything deposited in the crystal by its own interactions (not the surroundings)."""
        inside = sum(p for _, p, what in self.lines if not what.startswith("surroundings"))
        return inside + (0.0 if self.continuum is None else float(np.sum(self.continuum)))

    def peak(self) -> float:
        return sum(p for _, p, what in self.lines if what == "full energy")


class DetectorModel:
    """The analytic model of one crystal; `breakdown(E0)` per incident energy, `response(...)` folded."""

    def __init__(self, material: str, diameter: float, length: float, *, distance: float | None = None,
                 surroundings: float = 0.0, cell: float = 1.0, electrons: bool = True, housing=None):
        try:
            material_data = mat.MATERIALS[material]
        except KeyError:
            raise ValueError(f"unknown material {material!r}: expected one of "
                             f"{', '.join(k for k in mat.MATERIALS if k != 'Pb')}") from None
        for name, value in (("diameter", diameter), ("length", length), ("cell", cell)):
            if not (value > 0 and math.isfinite(value)):
                raise ValueError(f"{name} must be a finite number > 0, got {value}")
        if distance is not None and not (distance > 0 and math.isfinite(distance)):
            raise ValueError(f"distance must be a finite number > 0 (or None for a parallel beam), got {distance}")
        if not (0.0 <= surroundings < 1.0):
            raise ValueError(f"surroundings must be within 0 <= s < 1, got {surroundings}")
        if not isinstance(electrons, (bool, np.bool_)):
            raise TypeError(f"electrons: expected True or False, got {electrons!r}")
        # `given` is the crystal as named; `crystal` its active part, which the physics uses:
        # a housing's dead layer (HPGe's contact) takes its thickness off the front and side.
        self.given = Crystal(material_data, float(diameter), float(length),
                             None if distance is None else float(distance))
        self.housing = housing_term(material, self.given, housing)
        dead = 0.0 if self.housing is None else self.housing.dead_layer
        self.crystal = self.given if dead == 0.0 else Crystal(
            material_data, self.given.diameter - 2.0 * dead, self.given.length - dead,
            None if distance is None else self.given.distance + dead)
        if self.housing is not None:
            self.housing.crystal = self.crystal
        self.surroundings = float(surroundings)
        self.cell = float(cell)
        self.geometry = _Geometry(self.crystal)
        self.electrons = bool(electrons)
        self._absorbed_grid = None
        self._escape_grid = None
        self._electron_loss = None
        self._kept_grid = None
        self._fixed_mu = {}
        self._prefetched = {}

    # -------------------------------------------------------- coefficients

    def attenuation(self, energy):
        # Below 1 keV, the tables' lowest energy, the photons are absorbed within microns
        # all the same: the cross sections of 1 keV stand in.
        e = np.maximum(np.atleast_1d(np.asarray(energy, np.float64)), 1.0)
        a = mat.linear_attenuation(self.crystal.material, e)
        total = a["incoherent"] + a["photoelectric"] + a["pair"]
        return total, a

    def _mu(self, energy) -> np.ndarray:
        return self.attenuation(energy)[0]

    def _row_energies(self, e0: np.ndarray) -> np.ndarray:
        """Per incident energy (rows), the energy itself and those it scatters to towards the
        quadrature's directions (columns 1 ...)."""
        e0 = np.asarray(e0, np.float64).reshape(-1, 1)
        return np.concatenate((e0, scattered_energy(e0, self.geometry.cos[None, :])), axis=1)

    def _prefetch(self, bins) -> None:
        """The attenuation a row of each of `bins` asks for, looked up in one call for them all
        (each lookup is element by element, so a row's coefficients are the same as alone)."""
        bins = np.asarray(bins, np.float64)
        energies = self._row_energies(bins)
        mu, a = self.attenuation(energies.ravel())
        shape = energies.shape
        mu = mu.reshape(shape)
        by_process = {k: val.reshape(shape) for k, val in a.items() if k != "photo_by_element"}
        by_element = {z: val.reshape(shape) for z, val in a["photo_by_element"].items()}
        self._prefetched = {}
        for j, e in enumerate(bins.tolist()):
            row = {k: val[j] for k, val in by_process.items()}
            row["photo_by_element"] = {z: val[j] for z, val in by_element.items()}
            self._prefetched[e] = (mu[j], row)

    def _row_coefficients(self, e0: float):
        """(mu, attenuation by process) at e0 and at the energies it scatters to (element 0 e0)."""
        found = self._prefetched.pop(e0, None)
        if found is not None:
            return found
        return self.attenuation(self._row_energies(e0)[0])

    def _mu_at(self, energy: float) -> float:
        """mu at an energy every row asks for (a K X-ray, 511 keV), looked up once per model."""
        mu = self._fixed_mu.get(energy)
        if mu is None:
            mu = self._fixed_mu[energy] = float(self._mu(energy)[0])
        return mu

    def _uniform_escape(self, mu) -> np.ndarray:
        g = self.geometry
        mu = np.atleast_1d(np.asarray(mu, np.float64))
        out = np.empty(mu.size)
        for i, m in enumerate(mu):
            out[i] = g.isotropic(g.escape(g.uniform, float(m)))
        return out

    def _grid_tables(self):
        """(grid, mu, the attenuation by process, escape from a uniformly spread point) on the energy
        grid of F, G and the tabulated escape, computed once per model."""
        if self._escape_grid is None:
            grid = np.geomspace(5.0, 20000.0, 181)
            mu, a = self.attenuation(grid)
            self._escape_grid = (grid, mu, a, self._uniform_escape(mu))
        return self._escape_grid

    def _uniform_escape_at(self, energy) -> np.ndarray:
        """Escape of a photon of `energy` from a uniformly spread point, isotropic (tabulated)."""
        grid, _, _, values = self._grid_tables()
        return np.interp(np.log(np.asarray(energy, np.float64)), np.log(grid), values)

    def absorbed(self, energy) -> np.ndarray:
        """F(E): probability that a photon of energy E interacting inside the crystal is absorbed whole."""
        if self._absorbed_grid is None:
            self._absorbed_grid = self._build_absorbed()
        grid, values = self._absorbed_grid
        return np.interp(np.log(np.asarray(energy, np.float64)), np.log(grid), values)

    def _absorbed_log(self):
        """F's grid as (ln E, F) for np.interp."""
        if self._absorbed_grid is None:
            self._absorbed_grid = self._build_absorbed()
        grid, values = self._absorbed_grid
        return np.log(grid), values

    def _kept_log(self):
        self.kept(MC2)
        grid, values = self._kept_grid
        return np.log(grid), values

    @property
    def electron_loss(self) -> ElectronLoss:
        """Electron escape and bremsstrahlung of this crystal (tessik.detector.electrons)."""
        if self._electron_loss is None:
            self._electron_loss = ElectronLoss(self.crystal.material.name, self.crystal.radius, self.crystal.length,
                                               self._uniform_escape_at, self.absorbed)
        return self._electron_loss

    def _loss(self, kinetic, faces: float | None = None) -> np.ndarray:
        """Probability that electrons of `kinetic` keV (at points spread as `faces` says, evenly by
        default) leave less than their energy: escape or bremsstrahlung not absorbed."""
        loss = self.electron_loss
        escape, brems = loss.loss(kinetic, loss.uniform_faces() if faces is None else faces)
        return 1.0 - (1.0 - escape) * (1.0 - brems)

    def kept(self, energy) -> np.ndarray:
        """G(E): as F(E), and every electron of the photon's interactions deposits its whole energy."""
        if not self.electrons:
            return self.absorbed(energy)
        if self._kept_grid is None:
            self._kept_grid = self._build_absorbed(self._loss)
        grid, values = self._kept_grid
        return np.interp(np.log(np.asarray(energy, np.float64)), np.log(grid), values)

    def _build_absorbed(self, loss=None):
        grid, mu, a, escape = self._grid_tables()
        stays = 1.0 - escape
        x, w = _nodes(32, -1.0, 1.0)
        values = np.ones(grid.size)
        f511 = None
        log_grid = np.log(grid)
        for i, e in enumerate(grid):
            photo = a["photoelectric"][i] / mu[i]
            compton = a["incoherent"][i] / mu[i]
            pair = a["pair"][i] / mu[i]
            kn = klein_nishina(e, x) * w
            kn = kn / np.sum(kn)
            scattered = scattered_energy(e, x)
            after = np.log(scattered)
            if loss is not None:
                # Each interaction's electron deposits whole or the photon's event is not kept.
                photo = photo * (1.0 - float(loss(e)))
                kn = kn * (1.0 - loss(e - scattered))
            if i:
                # F below e from the grid built so far; a scattering that loses less than one
                # grid step lands between grid[i - 1] and grid[i], whose F is the unknown
                # itself.  F is linear in that unknown, F(E') = known + share * F_i, so
                # F_i = (photo + compton <kn s known> + pair ...) / (1 - compton <kn s share>).
                known = np.interp(after, log_grid[:i + 1], np.append(values[:i], 0.0))
                share = np.interp(after, log_grid[:i + 1], np.append(np.zeros(i), 1.0))
                s_after = np.interp(after, log_grid[:i + 1], stays[:i + 1])
            else:
                # The lowest energies count as absorbed.
                known, share, s_after = np.ones(x.size), np.zeros(x.size), np.ones(x.size)
            value = photo + compton * float(np.sum(kn * s_after * known))
            if pair > 0.0:
                if f511 is None:
                    f511 = float(np.interp(math.log(MC2), log_grid[:i], (values * stays)[:i]))
                kept = 1.0 if loss is None else (1.0 - float(loss(0.5 * (e - PAIR_THRESHOLD)))) ** 2
                value += pair * f511 * f511 * kept
            values[i] = min(value / (1.0 - compton * float(np.sum(kn * s_after * share))), 1.0)
        return grid, values

    # -------------------------------------------------------- one incident energy

    def breakdown(self, energy: float, cell: float | None = None) -> Breakdown:
        """The deposits of photons of `energy` keV, per photon from the source, on cells of `cell` keV."""
        e0 = float(energy)
        if not (e0 > 0.0 and e0 <= 10000.0):
            raise ValueError(f"incident energy {e0:g} keV outside 0 ... 10000 keV, the model's range")
        h = self.cell if cell is None else float(cell)
        g = self.geometry
        # The incident energy and the energies scattered towards the quadrature's directions in
        # one lookup (element 0 the incident).
        mu_all, a = self._row_coefficients(e0)
        mu = float(mu_all[0])
        p_int = g.interaction(mu)
        lengths = g.lengths(mu)
        photo = float(a["photoelectric"][0]) / mu
        compton = float(a["incoherent"][0]) / mu
        pair = float(a["pair"][0]) / mu
        n_cells = int(math.ceil(e0 / h)) + 1
        continuum = np.zeros(n_cells)
        out = Breakdown(e0, p_int)

        def deposit(t, w, into=continuum):
            idx = np.clip((np.asarray(t) / h).astype(np.int64), 0, n_cells - 1)
            into += np.bincount(idx, weights=np.broadcast_to(w, idx.shape), minlength=n_cells)

        full = 0.0
        # Events whose electrons leave less than their energy (escape, bremsstrahlung), by the
        # first interaction's electron and by later ones': moved from the peak to `lost`.
        lost = 0.0
        if self.electrons:
            loss = self.electron_loss
            faces = loss.beam_faces(mu)
            first_escape, first_brems = (float(v[0]) for v in loss.loss(np.array([e0]), faces))
            first = 1.0 - (1.0 - first_escape) * (1.0 - first_brems)
        # Photoabsorption with K X-ray escape.
        photo_total = p_int * photo
        escaped = 0.0
        if photo_total > 0.0:
            for z, tau in a["photo_by_element"].items():
                if z not in mat.K_SHELL:
                    continue
                edge, jump = mat.k_edge(z)
                if e0 <= edge:
                    continue
                k_alpha, k_beta, yield_k, beta = mat.K_SHELL[z]
                share = float(tau[0]) / float(a["photoelectric"][0]) * (1.0 - 1.0 / jump) * yield_k
                for ex, fraction, name in ((k_alpha, 1.0 - beta, "K-alpha"), (k_beta, beta, "K-beta")):
                    p_esc = g.isotropic(g.escape(lengths, self._mu_at(ex)))
                    w = photo_total * share * fraction * p_esc
                    if w > 0.0:
                        out.lines.append((e0 - ex, w, f"X-ray escape {name} Z={z}"))
                        escaped += w
        full += photo_total - escaped
        if self.electrons:
            lost += (photo_total - escaped) * first
            full -= (photo_total - escaped) * first

        # Compton scattering: first scattering on sub-intervals uniform in the deposit.
        if compton > 0.0:
            edge = float(compton_edge(e0))
            n_sub = max(512, int(4 * edge / h))
            t_edges = np.linspace(0.0, edge, n_sub + 1)
            after_edges = e0 - t_edges
            cos_edges = 1.0 - MC2 * (1.0 / after_edges - 1.0 / e0)
            cos_edges[0], cos_edges[-1] = 1.0, -1.0
            cos_mid = 0.5 * (cos_edges[:-1] + cos_edges[1:])
            weight = klein_nishina(e0, cos_mid) * (cos_edges[:-1] - cos_edges[1:])
            weight = weight / np.sum(weight) * (p_int * compton)
            after = scattered_energy(e0, cos_mid)
            # Escape per scattering direction, on the quadrature's directions, then interpolated.
            esc_nodes = g.escape(lengths, mu_all[1:])
            esc = np.interp(cos_mid, g.cos, esc_nodes)
            deposit(e0 - after, weight * esc)
            stays = weight * (1.0 - esc)
            log_after = np.log(after)
            f = np.interp(log_after, *self._absorbed_log())
            if self.electrons:
                whole = np.interp(log_after, *self._kept_log()) * (1.0 - self._loss(e0 - after, faces))
                full += float(np.sum(stays * whole))
                lost += float(np.sum(stays * (f - whole)))
            else:
                full += float(np.sum(stays * f))
            partial = stays * (1.0 - f)
            # Those not absorbed leave after a second Klein-Nishina scattering: the photon
            # that leaves has E'' = E'/(1 + (E'/mc^2)(1 - cos)).  Groups of first scatterings
            # keep the cost bounded.
            multiple = np.zeros(n_cells)
            # Groups of neighbouring first scatterings, each at its mean scattered energy.
            n_groups = min(n_sub, 64)
            group = (np.arange(n_sub) * n_groups) // n_sub
            p = np.bincount(group, weights=partial, minlength=n_groups)
            used = p > 0.0
            e1 = np.bincount(group, weights=after * partial, minlength=n_groups)[used] / p[used]
            p = p[used]
            x2, w2 = _nodes(32, -1.0, 1.0)
            # The photon that stays and is not absorbed leaves after its second
            # scattering, or after a third when the second photon stays too.
            kn2 = klein_nishina(e1[:, None], x2[None, :]) * w2[None, :]
            kn2 = kn2 / np.sum(kn2, axis=1, keepdims=True)
            e2 = scattered_energy(e1[:, None], x2[None, :])
            leave2 = self._uniform_escape_at(e2)
            third = (1.0 - leave2) * (1.0 - self.absorbed(e2))
            e3 = scattered_energy(e2[:, :, None], x2[None, None, :])
            kn3 = klein_nishina(e2[:, :, None], x2[None, None, :]) * w2[None, None, :]
            kn3 = kn3 / np.sum(kn3, axis=2, keepdims=True)
            w_second = kn2 * leave2
            w_third = (kn2 * third)[:, :, None] * kn3
            scale = p / (np.sum(w_second, axis=1) + np.sum(w_third, axis=(1, 2)))
            deposit((e0 - e2).ravel(), (w_second * scale[:, None]).ravel(), multiple)
            deposit((e0 - e3).ravel(), (w_third * scale[:, None, None]).ravel(), multiple)
            # Many scatterings, their directions and Doppler broadening smear this term:
            # drawn smoothed over 1 % of the incident energy (at least 2 keV).
            continuum += _smooth(multiple, max(2.0, 0.01 * e0) / h)

        # Pair production: the two annihilation photons, each escaping, absorbed or partly.
        if pair > 0.0:
            p_pair = p_int * pair
            esc511 = g.isotropic(g.escape(lengths, self._mu_at(MC2)))
            f511 = float(self.absorbed(MC2))
            absorbed, part = (1.0 - esc511) * f511, (1.0 - esc511) * (1.0 - f511)
            cells511 = int(math.ceil(MC2 / h)) + 1
            one = np.zeros(cells511)
            x3 = np.linspace(-1.0, 1.0, 257)
            c3 = 0.5 * (x3[:-1] + x3[1:])
            kn3 = klein_nishina(MC2, c3)
            kn3 = kn3 / np.sum(kn3)
            t3 = MC2 - scattered_energy(MC2, c3)
            one += np.bincount(np.clip((t3 / h).astype(np.int64), 0, cells511 - 1), weights=part * kn3,
                               minlength=cells511)
            one = _smooth(one, max(2.0, 0.01 * MC2) / h)
            both = np.convolve(one, one)          # both photons partly absorbed
            kinetic = e0 - PAIR_THRESHOLD
            base = int(kinetic / h)
            lines = ((kinetic, esc511 * esc511, "double escape"),
                     (e0 - MC2, 2.0 * esc511 * absorbed, "single escape"))
            for energy_line, w, name in lines:
                out.lines.append((energy_line, p_pair * w, name))
            if self.electrons:
                kept = (1.0 - esc511) * float(self.kept(MC2))
                kept = kept * kept * (1.0 - float(self._loss(np.array([0.5 * kinetic]), faces)[0])) ** 2
                full += p_pair * kept
                lost += p_pair * (absorbed * absorbed - kept)
            else:
                full += p_pair * absorbed * absorbed
            # One photon partly absorbed, the other escaped or absorbed; both partly.
            span = np.arange(cells511)
            for shift, w in ((0.0, 2.0 * esc511), (MC2, 2.0 * absorbed)):
                idx = np.clip(base + span + int(shift / h), 0, n_cells - 1)
                continuum += np.bincount(idx, weights=p_pair * w * one, minlength=n_cells)
            idx = np.clip(base + np.arange(both.size), 0, n_cells - 1)
            continuum += np.bincount(idx, weights=p_pair * both, minlength=n_cells)

        if lost > 0.0:
            split = first_escape + first_brems
            w_escape = first_escape / split if split > 0.0 else 1.0
            continuum += self.electron_loss.shape(e0, lost * w_escape, lost * (1.0 - w_escape), h, n_cells)
        out.lines.insert(0, (e0, full, "full energy"))
        out.continuum = continuum
        if self.housing is not None:
            self.housing.apply(self, out, e0, h)

        if self.surroundings > 0.0:
            self._surroundings(out, e0, h)
        return out

    def _surroundings(self, out: Breakdown, e0: float, h: float) -> None:
        # Below 1 keV the cross sections of 1 keV stand in, as in the crystal.
        lead = mat.linear_attenuation(mat.MATERIALS["Pb"], np.array([max(e0, 1.0)]))
        mu_pb = float(lead["incoherent"][0] + lead["photoelectric"][0] + lead["pair"][0])
        # Per photon that reaches the crystal directly: the solid angle of the face.
        s = self.surroundings * self.geometry.solid_angle()
        x = np.linspace(-1.0, -0.5, 257)             # 120 to 180 degrees
        mid = 0.5 * (x[:-1] + x[1:])
        kn = klein_nishina(e0, mid)
        kn = kn / np.sum(kn)
        back = scattered_energy(e0, mid)
        share = s * float(lead["incoherent"][0]) / mu_pb
        cells = np.zeros(out.continuum.size)
        idx = np.clip((back / h).astype(np.int64), 0, cells.size - 1)
        cells += np.bincount(idx, weights=share * kn * self._intrinsic_peak(back), minlength=cells.size)
        out.outside = _smooth(cells, max(2.0, 0.01 * e0) / h)
        if e0 > PAIR_THRESHOLD:
            p = s * 2.0 * float(lead["pair"][0]) / mu_pb * float(self._intrinsic_peak(np.array([MC2]))[0])
            out.lines.append((MC2, p, "surroundings annihilation"))
        out.surroundings = float(np.sum(out.outside)) + sum(p for _, p, what in out.lines
                                                             if what.startswith("surroundings"))

    def _intrinsic_peak(self, energy: np.ndarray) -> np.ndarray:
        """Full absorption of photons coming back from the surroundings: through the crystal's length."""
        mu = self._mu(energy)
        return -np.expm1(-mu * self.crystal.length) * self.absorbed(energy)

    # -------------------------------------------------------- folding

    def folding(self, bins, channels, resolution) -> "Folding":
        """Where the response's rows can hold entries, known before any row is computed."""
        return Folding(self, bins, channels, resolution)

    def response_rows(self, bins, channels, resolution, *, threads: int = 0, block: int = 128,
                      folding: "Folding | None" = None):
        """The folded response, per photon from the source, in blocks of rows: yields dense
        (k, m) arrays for bins[0:k], bins[k:2k], ..., so that memory stays at one block
        (and the fold of the fine cells into the channels, `Folding.cell_entries` entries)."""
        f = self.folding(bins, channels, resolution) if folding is None else folding
        bins, channels, res, edges, floor = f.bins, f.channels, f.law, f.edges, f.floor
        n_cells = f.n_cells
        fold_cells = f.cell_matrix()
        for start in range(0, bins.size, block):
            part = bins[start:start + block]
            dense = np.zeros((part.size, channels.size))
            cont = np.zeros((part.size, n_cells))
            self._prefetch(part)
            for j, e0 in enumerate(part):
                b = self.breakdown(float(e0))
                c = b.continuum
                if b.outside is not None:
                    c = c + b.outside
                cont[j, :min(c.size, n_cells)] = c[:n_cells]
                if c.size > n_cells:
                    cont[j, -1] += float(np.sum(c[n_cells:]))
                energies = np.array([t for t, _, _ in b.lines])
                weights = np.array([p for _, p, _ in b.lines])
                if energies.size and res is None:
                    dense[j] += gaussian.bin_lines(energies, weights, edges)
                elif energies.size:
                    dense[j] += gaussian.fold_lines(energies, weights, edges, res.sigma(np.maximum(energies, floor)))
            dense += np.asarray(fold_cells.fold(cont, threads=threads))
            yield dense

    def response(self, bins, channels, resolution, *, threads: int = 0) -> np.ndarray:
        """The folded response (n bins x m channels), dense, per photon from the source."""
        blocks = list(self.response_rows(bins, channels, resolution, threads=threads))
        return np.vstack(blocks) if blocks else np.zeros((0, np.asarray(channels).size))


class Folding:
    """How the fine cells and the lines of a response land in its channels.

    Every row's entries lie within channels `row_lo[j]` ... `row_hi[j] - 1`: its lines lie
    at or below the incident energy (and at or above 0), its continuum in the cells up to
    the incident energy's, and each is folded no further than 8 sigma.  So the size of a
    response is bounded before any row is computed (`row_entries`), as is the fold of the
    fine cells (`cell_entries`).
    """

    def __init__(self, model: DetectorModel, bins, channels, resolution):
        self.bins = np.asarray(bins, dtype=np.float64)
        self.channels = np.asarray(channels, dtype=np.float64)
        self.law = None if resolution is None else as_law(resolution)
        self.edges = edges = gaussian.edges_from_centres(self.channels)
        m = self.channels.size
        h = model.cell
        top = float(self.bins[-1]) if self.bins.size else 0.0
        self.n_cells = int(math.ceil(top / h)) + 1
        self.centres = (np.arange(self.n_cells) + 0.5) * h
        # The width of the lowest deposits: the law at a few keV, where a zero-noise law
        # would give no width at all.
        self.floor = floor = max(h, 1.0)
        if self.law is None:
            self.sigma = None
            lo, hi = gaussian.bin_extent(edges, self.centres)
            line_lo = np.full(self.bins.size, max(int(np.searchsorted(edges, 0.0, side="right")) - 1, 0))
            line_hi = np.minimum(np.searchsorted(edges, self.bins, side="right"), m)
        else:
            self.sigma = self.law.sigma(np.maximum(self.centres, floor))
            lo, hi = gaussian.fold_extent(edges, self.centres, self.sigma)
            # Lines lie between 0 and the incident energy, each as wide as the law there.
            reach = gaussian.FOLD_NSIGMA * _sigma_max(self.law, floor, np.maximum(self.bins, floor)) * (1.0 + 1e-9)
            line_lo = np.maximum(np.searchsorted(edges, -reach) - 1, 0)
            line_hi = np.minimum(np.searchsorted(edges, self.bins + reach) + 1, m)
        self.cell_lo, self.cell_hi = lo, hi
        # The continuum of incident energy E fills the cells up to ceil(E / cell).
        last = np.minimum(np.ceil(self.bins / h).astype(np.int64), self.n_cells - 1)
        self.row_lo = np.minimum(np.minimum.accumulate(lo)[last], line_lo) if last.size else line_lo
        self.row_hi = np.maximum(np.maximum.accumulate(hi)[last], line_hi) if last.size else line_hi

    @property
    def row_entries(self) -> int:
        """At most this many entries in the response (the channels each row can reach)."""
        return int(np.sum(np.maximum(self.row_hi - self.row_lo, 0)))

    @property
    def cell_entries(self) -> int:
        """At most this many entries in the fold of the fine cells into the channels."""
        return int(np.sum(np.maximum(self.cell_hi - self.cell_lo, 0)))

    def cell_matrix(self):
        """The fine cells into the channels, as a Response (cells x channels)."""
        from tessik.response import Response

        rows = (gaussian.bin_rows(self.centres, self.edges) if self.law is None else
                gaussian.fold_rows(self.centres, self.edges, self.sigma))
        return Response(*rows, self.centres, 0.5 * (self.edges[:-1] + self.edges[1:]))


def _sigma_max(law, low: float, high: np.ndarray) -> np.ndarray:
    """The largest sigma of `law` on low ... high (one per element of `high`)."""
    high = np.asarray(high, dtype=np.float64)
    if law.kind == "k":
        return law.sigma(high)                    # grows with energy
    a, b, c = law.coefficients
    most = np.maximum(law.sigma(np.full(high.shape, low)), law.sigma(high))
    if c < 0.0:
        # FWHM^2 = a + b E + c E^2 has its top at -b / 2c, where that lies inside.
        top = -b / (2.0 * c)
        inside = (top > low) & (top < high)
        most = np.where(inside, np.maximum(most, law.sigma(np.full(high.shape, top))), most)
    return most


def _smooth(cells: np.ndarray, width: float) -> np.ndarray:
    """`cells` convolved with a normalised Gaussian of `width` cells (FWHM); nothing is lost:
    what the kernel carries past either end is put back into the end cells."""
    sigma = width / SIGMA_TO_FWHM
    if sigma < 0.5:
        return cells
    half = int(math.ceil(4.0 * sigma))
    k = np.exp(-0.5 * (np.arange(-half, half + 1) / sigma) ** 2)
    k = k / np.sum(k)
    full = np.convolve(cells, k)
    out = full[half:half + cells.size].copy()
    out[0] += float(np.sum(full[:half]))
    out[-1] += float(np.sum(full[half + cells.size:]))
    return out
