"""tessik-unfold's output as an xarray dataset in a NetCDF (HDF5) file: -o result.nc or result.h5.

The dataset holds the estimate and its std on the bins' energies, the
measured counts and the refolded means on the channels' energies (each axis
with its unit), the passes and the rule that stopped each spectrum, and as
attributes every setting of the run and the file's metadata (live and real
time, start, calibration): what xarray.open_dataset, h5py or any NetCDF
reader takes, where the CSV keeps the settings in one comment line.

xarray and a NetCDF engine (h5netcdf, or netCDF4) are the `xarray` extra,
imported only for such an output, and asked for before any work is done.
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

from tessik.cli.common import EXIT_USAGE, Failure

# The names of the files written as a dataset; any other is CSV.
SUFFIXES = (".nc", ".nc4", ".h5", ".hdf5")
# The engines that write NetCDF-4 (HDF5) files, the first one installed is used.
ENGINES = ("h5netcdf", "netCDF4")


def is_dataset(path: Path | None) -> bool:
    return path is not None and Path(path).suffix.lower() in SUFFIXES


def engine(option: str, path: Path) -> str:
    """The NetCDF engine to write with, or a refusal (status 2) that says what to install."""
    import importlib.util

    from tessik.extras import install_hint

    if importlib.util.find_spec("xarray") is None:
        raise Failure(f"{option} {path}: a NetCDF/HDF5 output needs xarray, which is not installed "
                      f"({install_hint('xarray')})", EXIT_USAGE)
    for name in ENGINES:
        if importlib.util.find_spec(name) is not None:
            return name
    raise Failure(f"{option} {path}: a NetCDF/HDF5 output needs h5netcdf or netCDF4, neither is installed "
                  f"({install_hint('xarray')})", EXIT_USAGE)


def _attribute(value):
    """A value as a NetCDF attribute takes it: numbers, text, or arrays of them (None is left out)."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, (int, float, str, np.integer, np.floating)):
        return value
    if isinstance(value, (list, tuple, np.ndarray)):
        array = np.asarray(value)
        return array if array.dtype.kind in "iuf" else [str(v) for v in value]
    return str(value)


def dataset_bytes(*, names: list[str], bins: np.ndarray, channels: np.ndarray, unit: str, estimate: np.ndarray,
                  std: np.ndarray | None, counts: np.ndarray, refolded: np.ndarray, passes, stopped_by,
                  attributes: dict, engine_name: str) -> bytes:
    """The bytes of the NetCDF file of one run's result (estimate (k, n), counts and refolded (k, m))."""
    import xarray

    k = len(names)
    one = k == 1

    def dims(axis):
        return (axis,) if one else ("spectrum", axis)

    def rows(array):
        array = np.asarray(array, dtype=np.float64)
        return array.reshape(-1, array.shape[-1])[0] if one else array.reshape(k, -1)

    variables = {
        "estimate": (dims("energy"), rows(estimate),
                     {"long_name": "unfolded counts per bin", "units": "counts"}),
        "counts": (dims("channel_energy"), rows(counts), {"long_name": "measured counts per channel",
                                                          "units": "counts"}),
        "refolded": (dims("channel_energy"), rows(refolded),
                     {"long_name": "the estimate folded with the response: the mean counts it predicts",
                      "units": "counts"}),
        "passes": ((() if one else ("spectrum",)), np.asarray(passes, dtype=np.int64).reshape(-1)[0] if one
                   else np.asarray(passes, dtype=np.int64).reshape(-1), {"long_name": "ML-EM passes run"}),
        "stopped_by": ((() if one else ("spectrum",)),
                       str(np.asarray(stopped_by, dtype=object).reshape(-1)[0]) if one
                       else np.asarray([str(s) for s in np.asarray(stopped_by, dtype=object).reshape(-1)]),
                       {"long_name": "what ended the passes"}),
    }
    if std is not None:
        variables["std"] = (dims("energy"), rows(std), {"long_name": "one standard deviation of each bin",
                                                        "units": "counts"})
    coords = {"energy": ("energy", np.asarray(bins, dtype=np.float64),
                         {"long_name": "energy of the bin", "units": unit}),
              "channel_energy": ("channel_energy", np.asarray(channels, dtype=np.float64),
                                 {"long_name": "energy of the channel", "units": unit})}
    if not one:
        coords["spectrum"] = ("spectrum", np.asarray(names, dtype=str))
    kept = {key: _attribute(value) for key, value in attributes.items()}
    dataset = xarray.Dataset(variables, coords=coords,
                             attrs={key: value for key, value in kept.items() if value is not None})
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "result.nc"
        dataset.to_netcdf(path, engine=engine_name)
        return path.read_bytes()
