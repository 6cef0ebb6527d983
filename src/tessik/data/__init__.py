"""Example files that ship with tessik, for the documentation and for trying the command lines.

``co60_cs137_nai.spe``: a 600 s spectrum of Cs-137 and Co-60 check sources
on a 3"x3" NaI(Tl) detector, 1024 channels of 2.93 keV, in the IAEA SPE
format (``$SPEC_ID``, ``$MEAS_TIM``, ``$DATA``, ``$MCA_CAL``).  It is
simulated (``docs/tools/make_example_spe.py`` in the source tree says how):
photopeaks with the resolution FWHM^2 = 20 + 2.8 E + 0.0008 E^2 keV^2, their
Compton continua and backscatter peaks, the Ba K x-rays at 32 keV and the
room's K-40 line and continuum.

``eu152_hpge_7cm.spe``: a measured spectrum, not simulated: Eu-152 on an HPGe
detector (ORTEC Maestro 7.01, detector 9480), the source at 7 cm, 16384
channels, 2289 s live and 2454 s real time, measured on 2018-09-13, with its
energy and shape calibrations in the file.  It comes unchanged from the
examples of the ``curie`` package (J. Morrell, MIT licence, notice in
``LICENSE-eu152_hpge_7cm.txt`` beside it).  The source's activity is not
certified: curie's examples quote 3.7e4 Bq on 2009-01-01.

``python -m tessik.data`` prints the path of the example spectrum.
"""

from __future__ import annotations

from importlib import resources
from pathlib import Path

__all__ = ["EXAMPLE_SPECTRUM", "EU152_SPECTRUM", "path", "example_spectrum", "eu152_spectrum"]

EXAMPLE_SPECTRUM = "co60_cs137_nai.spe"
EU152_SPECTRUM = "eu152_hpge_7cm.spe"


def path(name: str) -> Path:
    """The path of the shipped file `name` (the package is installed as files, never zipped)."""
    file = resources.files(__name__).joinpath(name)
    if not file.is_file():
        shipped = sorted(f.name for f in resources.files(__name__).iterdir() if not f.name.endswith((".py", "__")))
        raise FileNotFoundError(f"tessik.data has no file {name!r}; it ships {', '.join(shipped)}")
    return Path(str(file))


def example_spectrum() -> Path:
    """The path of the example SPE spectrum, ``co60_cs137_nai.spe``."""
    return path(EXAMPLE_SPECTRUM)


def eu152_spectrum() -> Path:
    """The path of the measured Eu-152 HPGe spectrum, ``eu152_hpge_7cm.spe``."""
    return path(EU152_SPECTRUM)
