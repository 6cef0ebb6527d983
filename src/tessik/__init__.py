"""Spectrum unfolding with detector responses.

`tessik.Response` holds a detector response with its energy axes,
`tessik.unfold` unfolds measured counts with it by ML-EM (stopping rules in
`tessik.stop`, uncertainties by bootstrap or linear propagation), and the
four exact routines it builds on are in
`tessik.utils.numerics.native.deconvolution`.
"""

import importlib

__all__ = ["History", "Response", "Unfolding", "stop", "unfold"]

# Imported on first use, so that importing the deconvolution module alone
# (tessik.utils.numerics.native.deconvolution) loads neither NumPy nor the
# engine through this package: its own import checks stay its own.
_HOMES = {"History": "tessik.unfolding", "Response": "tessik.response", "Unfolding": "tessik.unfolding",
          "unfold": "tessik.unfolding", "stop": "tessik.stop"}


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'tessik' has no attribute {name!r}")
    module = importlib.import_module(home)
    value = module if name == "stop" else getattr(module, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
