"""Spectrum unfolding with detector responses.

`tessik.Response` holds a detector response with its energy axes,
`tessik.unfold` unfolds measured counts with it by ML-EM (stopping rules in
`tessik.stop`, uncertainties by bootstrap or linear propagation, every option
in one `tessik.UnfoldOptions`), and the four exact routines it builds on are
in `tessik.utils.numerics.native.deconvolution`.
"""

__all__ = ["History", "HistoryLimitWarning", "LineFit", "Response", "Unfolding", "UnfoldOptions", "lines",
           "nuclides", "options", "stop", "unfold", "__version__"]

# Imported on first use, so that importing the deconvolution module alone
# (tessik.utils.numerics.native.deconvolution) loads neither NumPy nor the
# engine through this package: its own import checks stay its own.
_HOMES = {"History": "tessik.unfolding", "Response": "tessik.response", "Unfolding": "tessik.unfolding",
          "unfold": "tessik.unfolding", "stop": "tessik.stop", "options": "tessik.options",
          "UnfoldOptions": "tessik.options", "HistoryLimitWarning": "tessik.options",
          "nuclides": "tessik.nuclides", "lines": "tessik.line_fit", "LineFit": "tessik.line_fit"}
_MODULES = ("stop", "options", "nuclides")


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tessik")
    except PackageNotFoundError:    # a source tree on sys.path that was never installed
        return "0+unknown"


__version__ = _version()


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'tessik' has no attribute {name!r}")
    from importlib import import_module

    module = import_module(home)
    value = module if name in _MODULES else getattr(module, name)
    globals()[name] = value
    return value


def __dir__():
    # The public names and the module's own dunders (__all__, __doc__, ...,
    # which tools such as Sphinx's autosummary look for), none of the helpers.
    dunders = {name for name in globals() if name.startswith("__") and name.endswith("__")}
    return sorted(set(__all__) | dunders)
