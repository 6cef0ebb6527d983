"""A plain Monte Carlo of photons in a bare cylinder: the reference the analytic detector model is
checked against.

Same physics data (the XCOM tables of tessik.detector), none of the model's approximations:
every photon is followed until it leaves or is absorbed; Compton angles are drawn from
Klein-Nishina by rejection; photoabsorption in a K shell emits the K X-ray (isotropic) with the
fluorescence yield; pair production deposits E - 1022 keV and starts two back-to-back 511 keV
photons.  Electrons deposit where they are made.  A beam parallel to the axis, spread uniformly
over the front face, or an on-axis point source (photons that miss the front face are not
followed, as in the model)."""

import math

import numpy as np

from tessik.detector import materials as mat
from tessik.detector.model import MC2, klein_nishina


def _attenuation(material, energy):
    a = mat.linear_attenuation(material, energy)
    photo, compton, pair = a["photoelectric"], a["incoherent"], a["pair"]
    return photo, compton, pair, a["photo_by_element"]


def _distance_out(pos, direction, radius, length):
    x, y, z = pos.T
    u, v, w = direction.T
    a = u * u + v * v
    b = x * u + y * v
    c = x * x + y * y - radius * radius
    with np.errstate(divide="ignore", invalid="ignore"):
        side = np.where(a > 0, (-b + np.sqrt(np.maximum(b * b - a * c, 0.0))) / a, np.inf)
        top = np.where(w > 0, (length - z) / w, np.where(w < 0, -z / w, np.inf))
    return np.maximum(np.minimum(side, top), 0.0)


def _isotropic(rng, n):
    w = rng.uniform(-1.0, 1.0, n)
    phi = rng.uniform(0.0, 2.0 * math.pi, n)
    s = np.sqrt(1.0 - w * w)
    return np.stack([s * np.cos(phi), s * np.sin(phi), w], axis=1)


def _rotate(direction, cos, phi):
    u, v, w = direction.T
    sin = np.sqrt(np.maximum(1.0 - cos * cos, 0.0))
    out = np.empty_like(direction)
    near_pole = np.abs(w) > 0.99999
    t = np.sqrt(np.maximum(1.0 - w * w, 1e-300))
    out[:, 0] = u * cos + sin * (u * w * np.cos(phi) - v * np.sin(phi)) / t
    out[:, 1] = v * cos + sin * (v * w * np.cos(phi) + u * np.sin(phi)) / t
    out[:, 2] = w * cos - sin * np.cos(phi) * t
    pole = np.stack([sin * np.cos(phi), sin * np.sin(phi), np.sign(w) * cos], axis=1)
    out[near_pole] = pole[near_pole]
    return out / np.linalg.norm(out, axis=1, keepdims=True)


def compton_scatter(rng, e, scattered):
    """The cosines of the photons that scatter (1 for the others), Klein-Nishina by rejection (the density
    is at most 2), and the energies the photons keep."""
    cos = np.ones(e.size)
    todo = np.flatnonzero(scattered)
    while todo.size:
        c = rng.uniform(-1.0, 1.0, todo.size)
        ok = rng.uniform(0.0, 2.0, todo.size) < klein_nishina(e[todo], c)
        cos[todo[ok]] = c[ok]
        todo = todo[~ok]
    return cos, e / (1.0 + (e / MC2) * (1.0 - cos))


def simulate(material_name, diameter, length, energy, n, *, distance=None, seed=1):
    """Deposited energy of each of n photons sent at the crystal (0 for those that pass)."""
    rng = np.random.default_rng(seed)
    material = mat.MATERIALS[material_name]
    radius = 0.5 * diameter
    if distance is None:
        r = radius * np.sqrt(rng.uniform(0.0, 1.0, n))
        phi = rng.uniform(0.0, 2.0 * math.pi, n)
        pos = np.stack([r * np.cos(phi), r * np.sin(phi), np.zeros(n)], axis=1)
        direction = np.tile([0.0, 0.0, 1.0], (n, 1))
    else:
        # Directions into the front face's cone, uniform in solid angle.
        cos_max = distance / math.hypot(distance, radius)
        w = rng.uniform(cos_max, 1.0, n)
        phi = rng.uniform(0.0, 2.0 * math.pi, n)
        s = np.sqrt(1.0 - w * w)
        direction = np.stack([s * np.cos(phi), s * np.sin(phi), w], axis=1)
        reach = distance / w
        pos = direction * reach[:, None] - np.array([0.0, 0.0, distance])
        pos[:, 2] = 0.0
    owner = np.arange(n)
    e = np.full(n, float(energy))
    deposited = np.zeros(n)
    k_lines = {z: (mat.K_SHELL[z], mat.k_edge(z)) for z, _ in material.atoms if z in mat.K_SHELL}
    while owner.size:
        photo, compton, pair, by_element = _attenuation(material, np.maximum(e, 1.0))
        total = photo + compton + pair
        step = -np.log(rng.uniform(size=e.size)) / total
        out = step >= _distance_out(pos, direction, radius, length)
        keep = ~out
        owner, e, pos, direction = owner[keep], e[keep], pos[keep], direction[keep]
        step, photo, compton, pair, total = step[keep], photo[keep], compton[keep], pair[keep], total[keep]
        by_element = {z: t[keep] for z, t in by_element.items()}
        pos = pos + direction * step[:, None]
        u = rng.uniform(size=e.size) * total
        is_photo, is_compton = u < photo, (u >= photo) & (u < photo + compton)
        is_pair = ~(is_photo | is_compton)
        new_e = np.zeros(e.size)
        new_dir = direction.copy()
        # Photoabsorption, with a K X-ray that carries on.
        xray = np.zeros(e.size)
        pick = rng.uniform(size=e.size) * photo
        below = np.zeros(e.size)
        for z, ((k_alpha, k_beta, yield_k, beta), (edge, jump)) in k_lines.items():
            mine = is_photo & (pick >= below) & (pick < below + by_element[z]) & (e > edge)
            below = below + by_element[z]
            fluoresce = mine & (rng.uniform(size=e.size) < (1.0 - 1.0 / jump) * yield_k)
            xray = np.where(fluoresce, np.where(rng.uniform(size=e.size) < beta, k_beta, k_alpha), xray)
        np.add.at(deposited, owner[is_photo], (e - xray)[is_photo])
        new_e = np.where(is_photo, xray, new_e)
        iso = _isotropic(rng, e.size)
        new_dir[is_photo] = iso[is_photo]
        cos, after = compton_scatter(rng, e, is_compton)
        np.add.at(deposited, owner[is_compton], (e - after)[is_compton])
        new_e = np.where(is_compton, after, new_e)
        rotated = _rotate(direction, cos, rng.uniform(0.0, 2.0 * math.pi, e.size))
        new_dir[is_compton] = rotated[is_compton]
        # Pair production: the kinetic energy stays, two 511 keV photons back to back.
        np.add.at(deposited, owner[is_pair], (e - 2.0 * MC2)[is_pair])
        new_e = np.where(is_pair, MC2, new_e)
        new_dir[is_pair] = iso[is_pair]
        twin = np.flatnonzero(is_pair)
        owner = np.concatenate([owner, owner[twin]])
        pos = np.concatenate([pos, pos[twin]])
        new_e = np.concatenate([new_e, np.full(twin.size, MC2)])
        new_dir = np.concatenate([new_dir, -new_dir[twin]])
        # Photons below 1 keV are absorbed where they are.
        low = (new_e > 0) & (new_e < 1.0)
        np.add.at(deposited, owner[low], new_e[low])
        alive = new_e >= 1.0
        owner, e, pos, direction = owner[alive], new_e[alive], pos[alive], new_dir[alive]
    return deposited
