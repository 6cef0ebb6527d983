"""The detector model evaluated the plain way, to check the fast paths of DetectorModel against.

`ReferenceModel` is DetectorModel with its escape probabilities summed over all
quadrature nodes by np.sum on the full (direction, depth, radius, azimuth) array
and with each incident energy's cross sections looked up on its own, row by row:
the same physics, with none of the batching, the in-place exponentials or the
matrix-vector sums.
"""

import numpy as np

from tessik.detector.model import DetectorModel, _Geometry, scattered_energy


class _ReferenceGeometry(_Geometry):
    def escape(self, lengths, mu):
        mu = np.asarray(mu, dtype=np.float64).reshape(-1, 1, 1, 1) if np.ndim(mu) else float(mu)
        return np.sum(np.exp(-mu * lengths) * self.weights()[None], axis=(1, 2, 3))


class ReferenceModel(DetectorModel):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.geometry = _ReferenceGeometry(self.crystal)

    def _uniform_escape(self, mu):
        g = self.geometry
        weights = g.weights()[None]
        mu = np.atleast_1d(np.asarray(mu, np.float64))
        out = np.empty(mu.size)
        for i, m in enumerate(mu):
            out[i] = g.isotropic(np.sum(np.exp(-m * g.uniform) * weights, axis=(1, 2, 3)))
        return out

    def _prefetch(self, bins):
        pass

    def _row_coefficients(self, e0):
        return self.attenuation(np.concatenate(([e0], scattered_energy(e0, self.geometry.cos))))
