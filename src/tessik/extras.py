"""How to install an optional extra, said in one place for every message that needs one.

tessik is installed from its source tree or from a wheel built there, not
from an index, so the hint names the packages an extra stands for as well as
the extra itself.
"""

# The packages of each extra of pyproject.toml, as pip takes them.
PACKAGES = {
    "plot": "matplotlib",
    "scipy": "scipy",
    "dask": "'dask[array]' distributed h5py zarr",
    "formats": "sandiaspecutils",
    "xarray": "xarray h5netcdf",
}


def install_hint(extra: str) -> str:
    """'pip install PACKAGES (the EXTRA extra; ...)', for a message that names what is missing."""
    return (f"pip install {PACKAGES[extra]} (the {extra!r} extra; from tessik's source tree: "
            f"pip install '.[{extra}]')")
