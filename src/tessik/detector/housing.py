"""The housing's term of the analytic detector model: what lies in front of and behind the crystal.

The housing is the reference simulation's (`tessik.detector.simulate.Housing`, with its
`"typical"` assemblies, typical values and not a named data sheet's).  For photons from the
source on the axis:

- the layers in front (reflector, can or end cap, an HPGe's dead layer) attenuate every photon
  that reaches the crystal by exp(-sum mu t) (XCOM, without coherent scattering; on the axis,
  the slant of a point source's photons left out);
- a photon Compton-scattered in those layers (probability mu_C t per layer, thin, attenuated
  over half its thickness) goes forward into the crystal with the Klein-Nishina share of the
  forward hemisphere, at E' of its angle: it fills the valley between the Compton edge and
  the peak;
- a photon that crosses the crystal without interacting meets the slab behind it (the light
  guide and the photomultiplier's glass; an HPGe's holder and cold finger) and is scattered
  back into the crystal with the share of the backward hemisphere (probability
  (1 - exp(-mu t)) mu_C / mu within the slab);
- a `Slab` of the surroundings (behind the detector, or beyond the source) scatters once:
  over rings of its near face, the source's photons (those behind the crystal through it)
  scatter at depth in the slab towards the crystal's centre, mu_C p(theta) dOmega /
  (mu + mu' eta_in / eta_out) of them emerging (p the Klein-Nishina distribution per
  steradian, eta the cosines to the slab's normal, mu' at the scattered energy), over the
  solid angle of the crystal's silhouette seen from the ring and its mean chord V / A.
  Multiple scattering in the slab, its X-rays and annihilation photons are left out.

A scattered photon entering the crystal at angle theta crosses it over
L = min(H / |cos theta|, R / sin theta), interacts with probability 1 - exp(-mu L), and is then
absorbed whole with the crystal's G(E') (the model's `kept`); otherwise it leaves a deposit
spread evenly up to its Compton edge.  Left out: the side wall and side reflector (an
on-axis source's photons do not cross them; photons scattered out of the crystal and back
in are not counted), and scattering twice in the housing.
"""

from __future__ import annotations

import math

import numpy as np

from tessik.detector import materials as mat


class HousingTerm:
    def __init__(self, crystal, front: list, back: tuple | None, description: dict, dead_layer: float = 0.0,
                 slab: tuple | None = None):
        self.crystal = crystal              # the active crystal (DetectorModel sets it)
        self.dead_layer = dead_layer
        self.slab = slab                    # (Material, thickness, position, radius) or None
        self.front = front                  # [(Material, thickness cm)]
        self.back = back                    # (Material, thickness cm) or None
        self.description = description
        x, w = np.polynomial.legendre.leggauss(64)
        self.cos_sphere, self.w_sphere = x, w
        self.cos_forward = 0.5 * (x + 1.0)
        self.w_half = 0.5 * w
        self.cos_both = np.concatenate([self.cos_forward, -self.cos_forward])
        # The layers' attenuation on the reference simulation's grid (linear in ln E between its
        # points, as its kernel interpolates): one lookup per incident energy.
        from tessik.detector import simulate as sim

        self.log_grid = np.log(sim.grid())
        self.tables = {}
        layers = [(crystal.material, 0.0)] + front + ([] if back is None else [back])
        for material, *_ in layers + ([] if slab is None else [slab]):
            if material.name not in self.tables:
                a = mat.linear_attenuation(material, sim.grid())
                self.tables[material.name] = (a["incoherent"] + a["photoelectric"] + a["pair"], a["incoherent"])

    def _mu(self, material, energy):
        total, compton = self.tables[material.name]
        x = math.log(max(energy, 1.0))
        return float(np.interp(x, self.log_grid, total)), float(np.interp(x, self.log_grid, compton))

    def _into_crystal(self, model, e0: float, cos: np.ndarray, weight: np.ndarray, h: float, cells: np.ndarray):
        """Photons of e0 scattered through arccos(cos) into the crystal, `weight` each: their deposits."""
        from tessik.detector.model import klein_nishina, scattered_energy

        c = np.abs(cos)
        s = np.sqrt(np.maximum(1.0 - c * c, 0.0))
        with np.errstate(divide="ignore"):
            length = np.minimum(self.crystal.length / np.maximum(c, 1e-12),
                                np.where(s > 0, self.crystal.radius / np.maximum(s, 1e-12), np.inf))
        e1 = scattered_energy(e0, cos)
        self._deposit(model, e1, weight * klein_nishina(e0, cos), length, h, cells)

    def _deposit(self, model, e1: np.ndarray, p: np.ndarray, length: np.ndarray, h: float, cells: np.ndarray):
        """Photons of e1 entering the crystal, p each, over a chord `length`: what they leave."""
        from tessik.detector.model import compton_edge

        mu = np.interp(np.log(np.maximum(e1, 1.0)), self.log_grid, self.tables[self.crystal.material.name][0])
        p = p * -np.expm1(-mu * length)
        whole = p * model.kept(e1)
        n = cells.size
        cells += np.bincount(np.clip((e1 / h).astype(np.int64), 0, n - 1), weights=whole, minlength=n)
        # The rest spread evenly up to the Compton edge of E', on 16 points each.
        part = p - whole
        u = (np.arange(16) + 0.5) / 16.0
        t = (compton_edge(e1)[:, None] * u[None, :]).ravel()
        cells += np.bincount(np.clip((t / h).astype(np.int64), 0, n - 1),
                             weights=np.repeat(part / 16.0, 16), minlength=n)

    def _slab(self, model, e0: float, kept: float, h: float, cells: np.ndarray) -> None:
        """Single Compton scattering in the slab back into the crystal (the backscatter peak)."""
        from tessik.detector.model import klein_nishina, scattered_energy

        material, thickness, position, radius = self.slab
        crystal = self.crystal
        R, H, d = crystal.radius, crystal.length, crystal.distance
        z = position - self.dead_layer                         # the slab's near face, active crystal's axis
        mu0, mu_c = self._mu(material, e0)
        mu_crystal = float(np.interp(math.log(max(e0, 1.0)), self.log_grid, self.tables[crystal.material.name][0]))
        if d is None:
            if z < H:
                return                                         # a beam meets no slab in front of the crystal
            rho, w = self.slab_nodes(0.0, min(R, radius))
            flux = np.full(rho.size, 1.0 / (math.pi * R * R))   # per photon on the face
            eta_in = np.ones(rho.size)
            dir_in = np.stack([np.zeros(rho.size), np.ones(rho.size)])
            shadow = np.full(rho.size, kept * math.exp(-mu_crystal * H))
        else:
            rho, w = self.slab_nodes(0.0, radius)
            dz = z + d
            dist = np.hypot(rho, dz)
            eta_in = abs(dz) / dist
            flux = eta_in / (4.0 * math.pi * dist * dist)
            dir_in = np.stack([rho / dist, dz / dist])
            # Rays to a slab behind cross the crystal where they pass within its radius at its back face.
            through = (dz > 0) & (rho * (H + d) / dz < R)
            shadow = np.where(through, kept * np.exp(-mu_crystal * H / eta_in), 1.0)
        # Towards the crystal's centre.
        out = np.stack([-rho, np.full(rho.size, 0.5 * H - z)])
        dist_out = np.hypot(out[0], out[1])
        out = out / dist_out
        eta_out = np.abs(out[1])
        cos = np.sum(dir_in * out, axis=0)
        e1 = scattered_energy(e0, cos)
        mu1 = np.interp(np.log(np.maximum(e1, 1.0)), self.log_grid, self.tables[material.name][0])
        # Klein-Nishina per steradian, normalised over the sphere.
        norm = 2.0 * math.pi * float(np.sum(klein_nishina(e0, self.cos_sphere) * self.w_sphere))
        per_sr = klein_nishina(e0, cos) / norm
        rate = mu0 + mu1 * eta_in / eta_out
        emerge = mu_c * per_sr / rate * -np.expm1(-rate * thickness / eta_in)
        sin_axis = np.sqrt(np.maximum(1.0 - eta_out * eta_out, 0.0))
        area = math.pi * R * R * eta_out + 2.0 * R * H * sin_axis     # the crystal seen from the ring
        solid = area / (dist_out * dist_out)
        chord = math.pi * R * R * H / area                            # the mean chord across that view
        p = flux * shadow * emerge * solid * (2.0 * math.pi * rho * w)
        self._deposit(model, e1, p, chord, h, cells)

    @staticmethod
    def slab_nodes(low: float, high: float):
        x, w = np.polynomial.legendre.leggauss(64)
        return 0.5 * (high - low) * x + 0.5 * (high + low), 0.5 * (high - low) * w

    def apply(self, model, out, e0: float, h: float) -> None:
        """Attenuate `out` (a Breakdown) by the front layers and add what the housing scatters in."""
        from tessik.detector.model import _smooth, klein_nishina

        g = model.geometry
        depth = 0.0
        scatter = 0.0
        for material, t in self.front:
            mu, mu_c = self._mu(material, e0)
            depth += mu * t
            scatter += mu_c * t * math.exp(-0.5 * mu * t)
        kept = math.exp(-depth)
        if self.crystal.distance is None and self.dead_layer > 0.0:
            # A beam over the whole face: the share on the dead ring at the rim is lost to it.
            kept *= (self.crystal.radius / (self.crystal.radius + self.dead_layer)) ** 2
        out.interaction *= kept
        out.lines = [(e, p * kept, what) for e, p, what in out.lines]
        out.continuum = out.continuum * kept
        cells = np.zeros(out.continuum.size)
        reach = g.solid_angle()
        # Klein-Nishina's angular distribution, normalised over the sphere.
        norm = float(np.sum(klein_nishina(e0, self.cos_sphere) * self.w_sphere))
        # Forward from the front layers, backward from the slab behind, in one pass.
        weights = np.zeros(2 * self.cos_forward.size)
        weights[:self.cos_forward.size] = reach * scatter * self.w_half / norm
        if self.back is not None:
            material, t = self.back
            mu, mu_c = self._mu(material, e0)
            through = max(reach * kept - out.interaction, 0.0)
            weights[self.cos_forward.size:] = through * -math.expm1(-mu * t) * mu_c / mu * self.w_half / norm
        if np.any(weights > 0.0):
            self._into_crystal(model, e0, self.cos_both, weights, h, cells)
        if self.slab is not None:
            self._slab(model, e0, kept, h, cells)
        cells = _smooth(cells, max(2.0, 0.01 * e0) / h)
        out.outside = cells if out.outside is None else out.outside + cells
        out.surroundings += float(np.sum(cells))


def housing_term(material: str, crystal, housing) -> HousingTerm | None:
    """The term of `housing` ("typical", None for the bare crystal, or a simulate.Housing)."""
    from tessik.detector import simulate as sim

    h = sim._housing(material, housing)
    if h == sim.BARE:
        return None
    sim.check_layers(h, crystal.diameter, crystal.length)
    slab = None
    if h.slab is not None:
        sim.check_slab(h, crystal.length)
        sl = h.slab
        if crystal.distance is not None and -crystal.distance <= sl.position < 0.0:
            raise ValueError(f"housing.slab: the analytic model needs the slab behind the detector or beyond the "
                             f"source (position >= 0 or < -distance), got position {sl.position!r}")
        slab = (sim._material(sl.material, "housing.slab.material"), float(sl.thickness), float(sl.position),
                float(sl.radius))
    front = []
    for name, thickness, what in (("reflector", h.reflector, h.reflector_material), ("can", h.can, h.can_material)):
        if thickness > 0.0:
            front.append((sim._material(what, f"housing.{name}_material"), float(thickness)))
    if h.dead_layer > 0.0:
        front.append((crystal.material, float(h.dead_layer)))
    back = None
    if h.back > 0.0:
        back = (sim._material(h.back_material, "housing.back_material"), float(h.back))
    return HousingTerm(crystal, front, back, sim._describe(h), float(h.dead_layer), slab)
