"""Electron escape and bremsstrahlung for the analytic detector model.

An electron of kinetic energy T set free in the crystal (a photoelectron, a Compton electron,
a pair's electron or positron) deposits all of T only if its track stays inside and the
bremsstrahlung it radiates is absorbed.  Both take events out of the full-energy peak.

Escape.  An electron whose track of length L starts at a distance x < L from a plane surface,
in an isotropic direction, crosses it with probability (1 - x / L) / 2; over points spread
through the volume with a density rho (per cm^3, relative to the mean) near the surface, the
escaping fraction is sum over faces of rho_face A_face L / (4 V).  The track's reach L is the
CSDA range R(T) (`tessik.detector.simulate.electron_tables`: Bethe's collision stopping power
as ICRU Report 37, 1984, writes it) times a detour factor, the mean depth an electron reaches
over its CSDA range, which multiple scattering keeps well below 1 in a medium of Z around 50.
DETOUR = 0.5 is a round value of that kind, not fitted: with it the model takes 1.2 to 1.7
times the peak the reference simulation's condensed history takes (docs/reference-simulation.md),
the term's known bias.  A surface's radius of curvature well above R(T) is assumed
(R(1.5 MeV) is 3 mm in NaI).

Bremsstrahlung.  The electron radiates the share Y(T) of T (the radiative yield of
`tessik.detector.simulate.electron_tables`: Bethe and Heitler's radiative stopping power over
the collision one of ICRU Report 37), in Kramers' thick-target spectrum, energy per unit photon
energy proportional to T - k (H. A. Kramers, Phil. Mag. 46 (1923) 836), so dN/dk =
2 Y (T - k) / (T k).  A photon of energy k takes the event out of the peak unless it stays
and is absorbed whole, 1 - (1 - e(k)) F(k) with e its escape from a point spread through the
volume and F the crystal's internal absorption (the model's).  Expected numbers stand for
probabilities: both are a few per cent.

Where the events go: an escaping electron leaves with T q^(1/n) for q uniform on 0 ... 1
(straight tracks from points spread evenly in depth leave residual ranges uniform on
0 ... L; R grows about as T^n with n = 1.3 from 0.3 to 1.5 MeV in NaI), and a bremsstrahlung photon that escapes
takes its k, in proportion to dN/dk e(k).
"""

from __future__ import annotations

import functools
import math

import numpy as np

from tessik.detector import materials as mat

DETOUR = 0.5
RANGE_POWER = 1.3
# Kinetic energies of the tables, keV.
GRID = np.geomspace(1.0, 20000.0, 241)
# The smallest energy carried off that takes an event out of the peak (the peak's width in
# deposited energy); photons of lower energy are absorbed within microns anyway.
K_LOW = 1.0


@functools.cache
def tables(material_name: str) -> tuple[np.ndarray, np.ndarray]:
    """(CSDA range in cm, radiative yield) of the crystal `material_name` on GRID."""
    from tessik.detector.simulate import electron_tables

    return electron_tables(mat.MATERIALS[material_name], GRID)


class ElectronLoss:
    """The probability that an electron of energy T leaves less than T in one crystal."""

    def __init__(self, material_name: str, radius: float, length: float, escape_at, absorbed):
        ranges, yields = tables(material_name)
        self.log_grid = np.log(GRID)
        self.reach = DETOUR * ranges
        self.yields = yields
        self.radius, self.length = radius, length
        self.volume = math.pi * radius * radius * length
        # Bremsstrahlung's loss per unit of Y T on GRID: int_klo^T 2 (T - k) / (T^2 k) (1 - (1 - e) F) dk,
        # on 48 Gauss-Legendre nodes in ln k.
        x, w = np.polynomial.legendre.leggauss(48)
        t = GRID[GRID > 2.0 * K_LOW][:, None]
        a, b = math.log(K_LOW), np.log(t)
        k = np.exp(0.5 * (b - a) * x[None, :] + 0.5 * (b + a))
        # dN/dk dk = 2 (T - k) / T^2 dlnk per unit of Y T.
        density = 2.0 * (t - k) / (t * t) * 0.5 * (b - a) * w[None, :]
        lost = np.zeros(GRID.size)
        lost[GRID > 2.0 * K_LOW] = np.sum(density * (1.0 - (1.0 - escape_at(k)) * absorbed(k)), axis=1) * t[:, 0]
        self.brems_per_yield = lost
        self._escape_at = escape_at

    def uniform_faces(self) -> float:
        return 2.0 * math.pi * self.radius * (self.radius + self.length)

    def beam_faces(self, mu: float) -> float:
        """sum rho A for points where a beam along the axis, attenuated by mu, interacts first."""
        h, r = self.length, self.radius
        if mu * h < 1e-8:
            return self.uniform_faces()
        scale = mu * h / -math.expm1(-mu * h)          # rho at the front face over the mean
        return math.pi * r * r * scale * (1.0 + math.exp(-mu * h)) + 2.0 * math.pi * r * h

    def loss(self, energy, faces: float) -> tuple[np.ndarray, np.ndarray]:
        """(electron escape, bremsstrahlung) probabilities of electrons of `energy` keV."""
        lt = np.log(np.maximum(np.asarray(energy, dtype=np.float64), GRID[0]))
        reach = np.interp(lt, self.log_grid, self.reach)
        brems = np.interp(lt, self.log_grid, self.yields * self.brems_per_yield)
        return np.minimum(faces * reach / (4.0 * self.volume), 0.5), np.minimum(brems, 1.0)

    def shape(self, energy: float, electron: float, brems: float, h: float, n_cells: int) -> np.ndarray:
        """Where events of incident `energy` that lose to electrons deposit, per fine cell of h keV,
        weighted by their electron and bremsstrahlung probabilities."""
        out = np.zeros(n_cells)
        if brems > 0.0 and energy > 2.0 * K_LOW:
            k = np.geomspace(K_LOW, energy, 257)
            km = np.sqrt(k[:-1] * k[1:])
            w = (energy - km) / km * np.diff(k) * self._escape_at(km)
            if np.sum(w) > 0.0:
                idx = np.clip(((energy - km) / h).astype(np.int64), 0, n_cells - 1)
                out += np.bincount(idx, weights=w / np.sum(w) * brems, minlength=n_cells)
                brems = 0.0
        # What the bremsstrahlung's spectrum cannot hold (the lowest energies) goes with the electrons.
        electron += brems
        if electron > 0.0:
            q = (np.arange(256) + 0.5) / 256.0
            left = energy - energy * q ** (1.0 / RANGE_POWER)
            idx = np.clip((left / h).astype(np.int64), 0, n_cells - 1)
            out += np.bincount(idx, weights=np.full(q.size, electron / q.size), minlength=n_cells)
        return out
