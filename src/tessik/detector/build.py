"""Response.detector: the analytic model as a Response with its metadata."""

from __future__ import annotations

import numpy as np

from tessik import _validate as v
from tessik.detector import materials as mat
from tessik.detector.model import DetectorModel
from tessik.detector.resolution import law as as_law


def metadata(kind: str, **items) -> dict:
    from tessik.response import _version

    out = {"kind": kind, "version": _version()}
    out.update({k: val for k, val in items.items() if val is not None})
    return out


def detector(cls, material, diameter, length, *, bins, resolution, channels=None, distance=None,
             surroundings=0.0, cell=1.0, threads=0):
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
                          surroundings=float(surroundings), cell=float(cell))
    # Row blocks into compressed rows as they come: a 4096 x 4096 response never sits
    # whole in memory as a dense table.
    offsets, indices, values = [np.zeros(1, np.int64)], [], []
    for dense in model.response_rows(bins, channels, law, threads=threads):
        rows, cols = np.nonzero(dense)
        counts = np.bincount(rows, minlength=dense.shape[0])
        offsets.append(offsets[-1][-1] + np.cumsum(counts))
        indices.append(cols.astype(np.int32))
        values.append(dense[rows, cols])
    response = cls._owned(np.concatenate(offsets), np.concatenate(indices) if indices else np.zeros(0, np.int32),
                          np.concatenate(values) if values else np.zeros(0), bins, channels)
    return response._described(metadata(
        "detector model", detector=model.crystal.describe(), material=model.crystal.material.name,
        diameter_cm=model.crystal.diameter, length_cm=model.crystal.length, distance_cm=model.crystal.distance,
        surroundings=model.surroundings,
        resolution="none: the deposited energies" if law is None else law.describe(),
        resolution_law=None if law is None else law.as_metadata(),
        data_source=mat.data_source(), units="keV, per photon from the source"))
