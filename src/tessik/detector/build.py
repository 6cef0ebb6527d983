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
    response = cls._owned(offsets, indices, values, bins, channels)
    return response._described(metadata(
        "detector model", detector=model.crystal.describe(), material=model.crystal.material.name,
        diameter_cm=model.crystal.diameter, length_cm=model.crystal.length, distance_cm=model.crystal.distance,
        surroundings=model.surroundings,
        resolution="none: the deposited energies" if law is None else law.describe(),
        resolution_law=None if law is None else law.as_metadata(),
        data_source=mat.data_source(), units="keV, per photon from the source"))
